import { test } from 'node:test';
import assert from 'node:assert/strict';
import zlib from 'node:zlib';
import { makeSdpCode, SDP_CODE_PREFIX } from '../src/pairing/sdp_code.js';
import { createClipboardSync, toastPreview } from '../src/pairing/clipboard_sync.js';

const sdp = [
  'v=0',
  'o=- 4611731400430051336 2 IN IP4 127.0.0.1',
  's=-',
  't=0 0',
  'a=group:BUNDLE 0',
  'm=application 9 UDP/DTLS/SCTP webrtc-datachannel',
  'a=ice-ufrag:Zx+/',
  'a=fingerprint:sha-256 ' + 'AB:'.repeat(31) + 'CD',
  '',
].join('\r\n');

test('the pairing code inflates back to the SDP, with or without the deflate-raw stream', async () => {
  const decode = (code) => {
    assert.ok(code.startsWith(SDP_CODE_PREFIX));
    const body = code.slice(SDP_CODE_PREFIX.length);
    assert.doesNotMatch(body, /[+/=]/);
    return zlib.inflateRawSync(Buffer.from(body, 'base64url')).toString('utf8');
  };
  assert.equal(decode(await makeSdpCode(sdp)), sdp);
  const saved = globalThis.CompressionStream;
  globalThis.CompressionStream = undefined;
  try {
    assert.equal(decode(await makeSdpCode(sdp + 'a=x:é\r\n')), sdp + 'a=x:é\r\n');
  } finally {
    globalThis.CompressionStream = saved;
  }
});

function fakeChannel() {
  return { readyState: 'open', sent: [], send(m) { this.sent.push(JSON.parse(m)); } };
}

function harness(local = { text: '' }, isDesktop = true) {
  const written = [];
  const toasts = [];
  let poll = null;
  const sync = createClipboardSync({
    readLocal: async () => local.text,
    writeLocal: async (text) => {
      if (local.failWrite) throw new Error('denied');
      written.push(text);
      local.text = text;
    },
    offerInToast: (text) => toasts.push(text),
    log: () => {},
    t: (k, a) => `${k} ${a}`,
    isDesktop,
    setInterval: (fn) => ((poll = fn), 1),
    clearInterval: () => (poll = null),
    document: null,
  });
  return { sync, written, toasts, local, poll: () => poll && poll() };
}

test('clipboard: one push per distinct text, no echo of a received text', async () => {
  const h = harness({ text: 'hello' });
  const ch = fakeChannel();
  h.sync.onOpen(ch);
  await h.poll();
  await h.poll();
  await h.poll();
  assert.deepEqual(ch.sent, [{ type: 'clipboard_push', text: 'hello' }]);

  await h.sync.onMessage(JSON.stringify({ type: 'clipboard_push', text: 'from host' }));
  assert.deepEqual(h.written, ['from host']);
  await h.poll();
  assert.equal(ch.sent.length, 1, 'a received text is not pushed back');

  await h.sync.onMessage(JSON.stringify({ type: 'clipboard_push', text: '' }));
  await h.sync.onMessage('not json');
  assert.deepEqual(h.written, ['from host']);

  h.sync.onClose(ch);
  assert.equal(h.poll(), null, 'closing stops the poll');
});

test('clipboard: a text that cannot be written locally is offered in the toast, cut to 30 characters', async () => {
  const h = harness({ text: '', failWrite: true });
  h.sync.onOpen(fakeChannel());
  const long = 'x'.repeat(31);
  await h.sync.onMessage(JSON.stringify({ type: 'clipboard_push', text: long }));
  assert.deepEqual(h.toasts, [long]);
  assert.equal(toastPreview(long), 'x'.repeat(30) + '…');
  assert.equal(toastPreview('short'), 'short');
});

test('clipboard: in a browser there is no poll; a copy in the page pushes once per text, the open one only', async () => {
  const listeners = new Map();
  const doc = {
    addEventListener: (type, fn) => listeners.set(fn, type),
    removeEventListener: (type, fn) => listeners.delete(fn),
  };
  let intervals = 0;
  const sync = createClipboardSync({
    readLocal: async () => 'local',
    writeLocal: async () => {},
    offerInToast: () => {},
    log: () => {},
    t: (k) => k,
    isDesktop: false,
    setInterval: () => ((intervals += 1), 1),
    clearInterval: () => {},
    document: doc,
  });
  const first = fakeChannel();
  const second = fakeChannel();
  sync.onOpen(first);
  sync.onOpen(second);
  assert.equal(intervals, 0, 'no poll in a browser');
  assert.equal(listeners.size, 1, 'one copy listener, however many channels opened');
  const copy = [...listeners.keys()][0];
  copy({ clipboardData: { getData: () => 'copied' } });
  assert.deepEqual(second.sent, [{ type: 'clipboard_push', text: 'copied' }]);
  assert.deepEqual(first.sent, []);
  sync.onClose(first); // an older channel closing leaves the open one and its listener in place
  assert.equal(listeners.size, 1);
  await sync.push();
  assert.deepEqual(second.sent.map((m) => m.text), ['copied', 'local']);
  sync.onClose(second);
  assert.equal(listeners.size, 0);
});
