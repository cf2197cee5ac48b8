// The test controller page: its own peer connection with the file channels, driven by the
// page's transfer cores (bundled from desktop/ui/src/transfer by the test).
import { Sender } from '../../../desktop/ui/src/transfer/sender.js';
import { Receiver } from '../../../desktop/ui/src/transfer/receiver.js';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const hex = (buf) => [...new Uint8Array(buf)].map((b) => b.toString(16).padStart(2, '0')).join('');

export function patternBytes(n, seed = 1) {
  const out = new Uint8Array(n);
  let x = (seed * 2654435761 + 1) >>> 0;
  for (let i = 0; i < n; i += 1) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

const t = { lanes: [], saved: {}, log: [], resumes: [], frames: 0, onFrame: null, rawBytes: 0, discard: false, events: [] };
// What the page saw of a receive, in order: the start, the resume it answered, the first chunk.
const note = (what) => t.events.push({ what, at: performance.now() });
window.t = t;

function sendJson(ch, obj) {
  if (!ch || ch.readyState !== 'open') return false;
  ch.send(JSON.stringify(obj));
  return true;
}

t.sender = new Sender({
  now: () => Date.now(), sleep, display: () => {}, raise: (e) => t.log.push(`raise ${e}`),
  log: (m) => t.log.push(m), newId: () => crypto.randomUUID(), isPhone: false,
});
t.receiver = new Receiver({
  now: () => Date.now(), send: sendJson, display: () => {},
  // The benchmark streams files too large to hold: a sink that drops what it is given.
  openSink: async () => (t.discard ? { write: async () => {}, close: async () => {}, abort: () => {} } : null),
  saveInMemory: async (name, bytes) => {
    t.saved[name] = { size: bytes.length, sha: hex(await crypto.subtle.digest('SHA-256', bytes)) };
    return `saved ${name}`;
  },
  savedSelectedText: () => '', fail: (rec, key) => t.log.push(`fail ${key}`), log: (m) => t.log.push(m),
});

function onControl(ch, data) {
  if (typeof data === 'string') {
    const msg = JSON.parse(data);
    if (msg.action === 'start') {
      note('start');
      void t.receiver.start(msg, ch).then(() => note('resume'));
    }
    else if (msg.action === 'end') t.receiver.end(msg);
    else if (msg.action === 'resume') { t.resumes.push(msg.offset); t.sender.onResume(msg); }
    else if (msg.action === 'progress') t.sender.onProgress(msg);
    else if (msg.action === 'complete') t.sender.onComplete(msg);
    else if (msg.action === 'cancel') { t.sender.onCancel(msg); t.receiver.cancel(msg); t.log.push('remote cancel'); }
    return;
  }
  t.rawBytes += data.byteLength;
  t.receiver.data(new Uint8Array(data));
}

function lane(label) {
  const ch = t.pc.createDataChannel(label, { ordered: true });
  ch.binaryType = 'arraybuffer';
  ch.bufferedAmountLowThreshold = 65536;
  ch.onmessage = (e) => {
    if (t.events.at(-1)?.what === 'resume') note('first chunk');
    t.receiver.data(new Uint8Array(e.data));
  };
  ch.onclose = () => t.sender.channelClosed(ch);
  const send = ch.send.bind(ch);
  ch.send = (d) => { send(d); if (typeof d !== 'string') { t.frames += 1; t.onFrame?.(ch); } };
  t.lanes.push(ch);
  return ch;
}

window.makeController = async () => {
  t.pc = new RTCPeerConnection({ iceServers: [] });
  for (const [key, label] of [['single', 'file-transfer'], ['control', 'file-transfer-control']]) {
    const ch = t.pc.createDataChannel(label, { ordered: true });
    ch.binaryType = 'arraybuffer';
    ch.onmessage = (e) => onControl(ch, e.data);
    t[key] = ch;
  }
  for (let i = 0; i < 3; i += 1) lane(`file-transfer-data-${i}`);
  t.candidates = [];
  t.pc.onicecandidate = (e) => { if (e.candidate) t.candidates.push(JSON.stringify(e.candidate.toJSON())); };
  const offer = await t.pc.createOffer();
  await t.pc.setLocalDescription(offer);
  return offer.sdp;
};
window.setAnswer = (sdp) => t.pc.setRemoteDescription({ type: 'answer', sdp });
window.addCandidate = (c) => t.pc.addIceCandidate(c);
window.takeCandidates = () => t.candidates.splice(0);
window.openState = () => [t.single, t.control, ...t.lanes].map((c) => c.readyState);

// Fresh lanes after losing some, as the page's recovery does.
window.recoverLanes = async () => {
  t.lanes = t.lanes.filter((l) => l.readyState === 'open');
  const now = Date.now();
  for (let i = 0; t.lanes.length < 3; i += 1) lane(`file-transfer-data-recovery-${now}-${i}`);
  while (t.lanes.some((l) => l.readyState !== 'open')) await sleep(20);
};

// Sends `size` pattern bytes as `name`; `closeLaneAfter` frames closes the second lane.
window.sendPattern = async (name, size, seed, closeLaneAfter = 0) => {
  const bytes = patternBytes(size, seed);
  const file = { name, size, lastModified: 1000 + seed, read: async (o, n) => bytes.subarray(o, o + n) };
  t.frames = 0;
  t.onFrame = closeLaneAfter ? () => { if (t.frames === closeLaneAfter) t.lanes[1].close(); } : null;
  const started = performance.now();
  try {
    await t.sender.sendFile(file, t.control, t.lanes.filter((l) => l.readyState === 'open'));
    return { ok: true, ms: performance.now() - started };
  } catch (err) {
    return { ok: false, reason: err.reason ?? String(err) };
  } finally {
    t.onFrame = null;
  }
};
window.cancelReceive = () => t.receiver.userCancel(t.control);
window.receiving = () => (t.receiver.active ? t.receiver.active.pieces.received : null);

// Benchmark baseline: `total` bytes unframed on the first lane with the sender's back-pressure,
// until the browser's buffer has drained. Answers the milliseconds.
window.rawUp = async (total) => {
  const ch = t.lanes[0];
  const msg = new Uint8Array(61440).fill(0x55);
  msg[0] = 0; // not a frame
  const started = performance.now();
  for (let sent = 0; sent < total; sent += msg.length) {
    ch.send(msg);
    while (ch.bufferedAmount > 256 * 1024) await new Promise((r) => { ch.onbufferedamountlow = r; });
  }
  while (ch.bufferedAmount > 0) await sleep(1);
  return performance.now() - started;
};
