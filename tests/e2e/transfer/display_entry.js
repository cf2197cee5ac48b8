// The page's transfer display in a real browser: the page's own transfer module and the address
// book's export on the markup they look for, the console capture that turns error lines into
// toasts, and a second peer connection in the same page playing the remote end of the file
// channels.
import { installConsoleCapture } from '../../../desktop/ui/src/log_panel.js';
import { showToast } from '../../../desktop/ui/src/toast.js';
import { createFileChannels, setupFileTransfer } from '../../../desktop/ui/src/transfer/index.js';
import { encodeFrame } from '../../../desktop/ui/src/transfer/frame.js';
import { createBookView } from '../../../desktop/ui/src/controller/book_view.js';
import { applyTexts, setLoadedTable } from '../../../desktop/ui/src/i18n.js';

const tp = { priority: [], toasts: 0, seen: { control: [], data: 0 }, remoteMsgs: [], downloads: [], getter: null };
window.tp = tp;
installConsoleCapture({ onErrorLine: () => showToast('error', 'error', 5000) });
new MutationObserver((list) => {
  for (const m of list) for (const n of m.addedNodes) if (n.classList?.contains('toast-error')) tp.toasts += 1;
}).observe(document.body, { childList: true, subtree: true });
window.addEventListener('file-transfer-priority-change', (e) => tp.priority.push(e.detail.active));
// Downloads are recorded, not made.
document.addEventListener('click', (e) => {
  if (e.target instanceof HTMLAnchorElement && e.target.download) {
    tp.downloads.push(e.target.href);
    e.preventDefault();
  }
}, true);
setupFileTransfer(() => tp.getter?.() ?? null);
createBookView({ records: [] }, { connect: () => {} }).bind();

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The port, or null once the connection is up through announced candidates.
async function unannouncedPort(pc) {
  while (!['connected', 'completed'].includes(pc.iceConnectionState)) {
    for (const s of (await pc.getStats()).values()) {
      if (s.type === 'local-candidate' && s.protocol === 'udp' && ['0.0.0.0', '127.0.0.1'].includes(s.address) && s.port > 9) return s.port;
    }
    await sleep(20);
  }
  return null;
}

tp.shown = () => {
  const el = document.querySelector('[data-transfer-progress]');
  const part = (n) => el.querySelector(`[data-transfer-${n}]`).textContent;
  return { hidden: el.hidden, status: el.dataset.transferStatus ?? null, title: part('filename'), detail: part('detail') };
};
tp.active = () => tp.priority.at(-1) ?? false;

// The page's file channels on a connection whose other end is `tp.remote`.
tp.connect = async () => {
  const page = new RTCPeerConnection();
  const remote = new RTCPeerConnection();
  tp.remote = { lanes: [], pc: remote };
  remote.ondatachannel = ({ channel }) => {
    channel.binaryType = 'arraybuffer';
    if (channel.label.startsWith('file-transfer-data-')) tp.remote.lanes.push(channel);
    else {
      tp.remote[channel.label] = channel;
      channel.onmessage = (e) => { if (typeof e.data === 'string') tp.remoteMsgs.push(JSON.parse(e.data)); };
    }
  };
  const made = [];
  const create = page.createDataChannel.bind(page);
  page.createDataChannel = (label, opts) => {
    const ch = create(label, opts);
    made.push(ch);
    return ch;
  };
  createFileChannels(page);
  // Registered after the page's own handlers: a message seen here has been handled there.
  for (const ch of made) {
    ch.addEventListener('message', (e) => {
      if (typeof e.data === 'string') tp.seen.control.push(JSON.parse(e.data));
      else tp.seen.data += 1;
    });
  }
  // Candidates go across as they come, once the other side has its description (a loopback-only
  // machine never finishes gathering).
  const trickle = (from, to) => {
    const held = [];
    from.onicecandidate = (e) => { if (e.candidate) held.push(e.candidate); };
    return () => {
      from.onicecandidate = (e) => { if (e.candidate) void to.addIceCandidate(e.candidate).catch(() => {}); };
      for (const c of held.splice(0)) void to.addIceCandidate(c).catch(() => {});
    };
  };
  const toRemote = trickle(page, remote);
  const toPage = trickle(remote, page);
  await page.setLocalDescription(await page.createOffer());
  await remote.setRemoteDescription(page.localDescription);
  toRemote();
  await remote.setLocalDescription(await remote.createAnswer());
  await page.setRemoteDescription(remote.localDescription);
  toPage();
  // On a machine with loopback only, chromium listens on the any-address without announcing it:
  // the remote end is told that port on 127.0.0.1, and the page learns the remote from its checks.
  const port = await unannouncedPort(page);
  if (port) await remote.addIceCandidate({ candidate: `candidate:1 1 udp 2122260223 127.0.0.1 ${port} typ host`, sdpMid: '0', sdpMLineIndex: 0 });
  while (made.some((c) => c.readyState !== 'open') || tp.remote.lanes.length < 3 || !tp.remote['file-transfer-control']) await sleep(20);
  tp.page = page;
};

// A file of `size` zero bytes dropped on the page.
tp.drop = (name, size) => {
  const dt = new DataTransfer();
  dt.items.add(new File([new Uint8Array(size)], name, { lastModified: 1000 }));
  window.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, cancelable: true }));
};
tp.click = (selector) => document.querySelector(selector).click();
// The language picker's switch, with the table the test read from the locale file.
tp.language = (code, table) => { setLoadedTable(code, table); applyTexts(); };

// The remote end as a sender: start, then after the page's resume `size` bytes in frames over
// the lanes. Answers the number of frames sent.
tp.remoteSend = async (id, name, size) => {
  const control = tp.remote['file-transfer-control'];
  control.send(JSON.stringify({ action: 'start', id, name, size, fingerprint: `${name}-${size}-0`, protocol: 'offset-v1' }));
  while (!tp.remoteMsgs.some((m) => m.action === 'resume' && m.id === id)) await sleep(10);
  let frames = 0;
  const piece = new Uint8Array(61424);
  for (let offset = 0; offset < size; offset += piece.length) {
    const lane = tp.remote.lanes[frames % tp.remote.lanes.length];
    while (lane.bufferedAmount > 1 << 20) await sleep(5);
    lane.send(encodeFrame(offset, piece.subarray(0, Math.min(piece.length, size - offset))));
    frames += 1;
  }
  control.send(JSON.stringify({ action: 'end', id }));
  return frames;
};
