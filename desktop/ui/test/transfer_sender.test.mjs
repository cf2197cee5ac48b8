import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Sender, TransferFailed } from '../src/transfer/sender.js';
import { Receiver } from '../src/transfer/receiver.js';
import { parseFrame } from '../src/transfer/frame.js';
import { fakeChannel, fakeClock, patternBytes, sha256 } from './transfer_helpers.mjs';

function memoryFile(bytes, name = 'f.bin') {
  return { name, size: bytes.length, lastModified: 7, read: async (o, n) => bytes.subarray(o, o + n) };
}

function setup() {
  const clock = fakeClock();
  const events = [];
  const records = [];
  let n = 0;
  const tx = new Sender({
    now: clock.now, sleep: clock.sleep, display: (r) => records.push(r), raise: (e) => events.push(e),
    log: () => {}, newId: () => `id${(n += 1)}`, isPhone: false,
  });
  return { tx, clock, events, records };
}

// Connects a sender's channels to a receiver, message by message (frames as they are sent).
function wire(tx, channels, control) {
  const saved = [];
  const rx = new Receiver({
    now: () => 0,
    send: (ch, obj) => { queueMicrotask(() => route(obj)); return true; },
    display: () => {}, openSink: null, fail: () => {}, log: () => {},
    saveInMemory: async (name, bytes) => { saved.push(bytes); return 'saved'; },
    savedSelectedText: () => '',
  });
  function route(obj) {
    if (obj.action === 'resume') tx.onResume(obj);
    else if (obj.action === 'progress') tx.onProgress(obj);
    else if (obj.action === 'complete') tx.onComplete(obj);
    else if (obj.action === 'cancel') tx.onCancel(obj);
  }
  for (const ch of channels) {
    ch.onSend = (m) => {
      if (m instanceof Uint8Array) rx.data(m);
      else if (m.action === 'start') rx.start(m, control);
      else if (m.action === 'end') rx.end(m);
      else if (m.action === 'cancel') rx.cancel(m);
    };
  }
  return { rx, saved };
}

test('a file crosses three lanes byte-exact, resuming where the receiver stands', async () => {
  const { tx } = setup();
  const control = fakeChannel('file-transfer-control');
  const lanes = [0, 1, 2].map((i) => fakeChannel(`file-transfer-data-${i}`));
  const { saved } = wire(tx, [control, ...lanes], control);
  const data = patternBytes(3 * 1024 * 1024 + 17);
  await tx.sendFile(memoryFile(data), control, lanes);
  assert.equal(sha256(saved[0]), sha256(data));
  // Round robin by send count.
  assert.ok(lanes.every((l) => l.frames().length > 0));
  assert.equal(control.frames().length, 0);
});

test('resume offsets beyond the size, zero-byte files and no resume at all', async () => {
  const { tx, clock } = setup();
  const ch = fakeChannel();
  ch.onSend = (m) => {
    if (m.action === 'start') queueMicrotask(() => tx.onResume({ id: m.id, offset: 10 ** 9 }));
    if (m.action === 'end') queueMicrotask(() => tx.onComplete({ id: m.id, path: 'p' }));
  };
  await tx.sendFile(memoryFile(new Uint8Array(5)), ch, []);
  assert.equal(ch.frames().length, 0);
  assert.deepEqual(ch.texts().map((m) => m.action), ['start', 'end']);
  await tx.sendFile(memoryFile(new Uint8Array(0)), ch, []);
  assert.equal(ch.frames().length, 0);

  const silent = fakeChannel();
  silent.onSend = (m) => { if (m.action === 'end') queueMicrotask(() => tx.onComplete({ id: m.id })); };
  const t0 = clock.t;
  await tx.sendFile(memoryFile(new Uint8Array(3)), silent, []);
  assert.ok(clock.t - t0 >= 30000);
  assert.equal(parseFrame(silent.frames()[0]).offset, 0);
});

test('the window waits for acknowledgements and the chunk size never exceeds the channel', async () => {
  const { tx, events } = setup();
  const ch = fakeChannel();
  ch.__zvrMaxMessageSize = 16 * 1024;
  ch.onSend = (m) => { if (m.action === 'start') queueMicrotask(() => tx.onResume({ id: m.id, offset: 0 })); };
  const data = patternBytes(3 * 1024 * 1024);
  await assert.rejects(tx.sendFile(memoryFile(data), ch, []), (e) => e instanceof TransferFailed && e.reason === 'file_transfer_stalled');
  const sent = ch.frames().reduce((s, f) => s + parseFrame(f).payload.length, 0);
  assert.ok(sent >= 512 * 1024 && sent < 512 * 1024 + 16368, `sent ${sent}`);
  assert.ok(ch.frames().every((f) => parseFrame(f).payload.length <= 16368));
  assert.deepEqual(events, ['file-transfer-transport-stalled', 'file-transfer-channel-reset-needed']);
});

test('a cancel from the receiver stops the file and sends nothing more', async () => {
  const { tx } = setup();
  const ch = fakeChannel();
  let frames = 0;
  ch.onSend = (m) => {
    if (m.action === 'start') queueMicrotask(() => tx.onResume({ id: m.id, offset: 0 }));
    if (m instanceof Uint8Array && (frames += 1) === 2) tx.onCancel({ action: 'cancel' });
  };
  await assert.rejects(tx.sendFile(memoryFile(patternBytes(400000)), ch, []), (e) => e.reason === 'aborted');
  assert.equal(ch.frames().length, 2);
  assert.equal(ch.texts().at(-1).action, 'cancel');
});

test('a closed lane stalls the transfer', async () => {
  const { tx, events } = setup();
  const control = fakeChannel('file-transfer-control');
  const lanes = [fakeChannel('a'), fakeChannel('b')];
  control.onSend = (m) => { if (m.action === 'start') queueMicrotask(() => tx.onResume({ id: m.id, offset: 0 })); };
  lanes[0].onSend = () => { lanes[1].readyState = 'closed'; };
  await assert.rejects(tx.sendFile(memoryFile(patternBytes(200000)), control, lanes), (e) => e.reason === 'file_transfer_stalled');
  assert.ok(events.includes('file-transfer-transport-stalled'));
});
