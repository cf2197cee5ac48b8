import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Receiver, MAX_KEPT_PARTIALS } from '../src/transfer/receiver.js';
import { encodeFrame } from '../src/transfer/frame.js';
import { fakeChannel, fakeClock, patternBytes, sha256 } from './transfer_helpers.mjs';

function setup(extra = {}) {
  const clock = fakeClock();
  const saved = [];
  const failures = [];
  const rx = new Receiver({
    now: clock.now,
    send: (ch, obj) => { if (ch.readyState !== 'open') return false; ch.send(JSON.stringify(obj)); return true; },
    display: () => {},
    openSink: null,
    saveInMemory: async (name, bytes) => { saved.push({ name, bytes }); return `Saved to: /x/${name}`; },
    savedSelectedText: () => 'Saved to the selected location',
    fail: (rec, key) => failures.push(key),
    log: () => {},
    ...extra,
  });
  return { rx, clock, saved, failures, ch: fakeChannel('file-transfer-control') };
}

const CHUNK = 1000;
const piece = (data, k) => encodeFrame(k * CHUNK, data.subarray(k * CHUNK, (k + 1) * CHUNK));

test('an interrupted receive resumes from its gap-free prefix and assembles by position', async () => {
  const { rx, saved, ch } = setup();
  const data = patternBytes(3 * CHUNK);
  await rx.start({ action: 'start', id: 'a', name: 'f.bin', size: data.length, fingerprint: 'fp' }, ch);
  await rx.data(piece(data, 0));
  await rx.data(piece(data, 2));
  assert.ok(rx.interrupt(ch));
  // Same fingerprint and size: resumes at the end of chunk 0, not after chunk 2.
  const ch2 = fakeChannel('file-transfer-control');
  await rx.start({ action: 'start', id: 'b', name: 'f.bin', size: data.length, fingerprint: 'fp' }, ch2);
  assert.deepEqual(ch2.texts()[0], { action: 'resume', id: 'b', offset: CHUNK });
  // The sender resumes on shifted boundaries (its chunk size changed): 700-byte pieces from 1000.
  for (let o = CHUNK; o < data.length; o += 700) await rx.data(encodeFrame(o, data.subarray(o, Math.min(o + 700, data.length))));
  await rx.end({ action: 'end', id: 'b' });
  assert.equal(saved.length, 1);
  assert.equal(sha256(saved[0].bytes), sha256(data));
  const complete = ch2.texts().at(-1);
  assert.deepEqual(complete, { action: 'complete', id: 'b', name: 'f.bin', path: 'Saved to: /x/f.bin', size: data.length });
  // Another size starts from zero.
  await rx.start({ action: 'start', id: 'c', name: 'f.bin', size: 10, fingerprint: 'fp2' }, ch);
  await rx.data(encodeFrame(0, new Uint8Array(4)));
  rx.interrupt(ch);
  await rx.start({ action: 'start', id: 'd', name: 'f.bin', size: 11, fingerprint: 'fp2' }, ch);
  assert.equal(ch.texts().at(-1).offset, 0);
});

test('end before the last chunk, headerless data and repeated offsets', async () => {
  const { rx, saved, ch } = setup();
  await rx.start({ action: 'start', id: 'e', name: 'x', size: 10 }, ch);
  await rx.data(new TextEncoder().encode('short')); // headerless, at 0
  const wrongMagic = new TextEncoder().encode('NOPE');
  await rx.data(encodeFrame(0, new TextEncoder().encode('ZZZZZ'))); // offset already written: skipped
  await rx.end({ action: 'end', id: 'e' });
  assert.equal(saved.length, 0);
  await rx.data(wrongMagic); // headerless at 5
  assert.equal(saved.length, 0);
  await rx.data(encodeFrame(9, new TextEncoder().encode('!?'))); // cut at the size; completes
  assert.equal(new TextDecoder().decode(saved[0].bytes), 'shortNOPE!');
});

test('resume beyond what is held and progress pacing', async () => {
  const { rx, clock, ch } = setup();
  await rx.start({ action: 'start', id: 'p', name: 'p', size: 200000 }, ch);
  await rx.data(encodeFrame(0, new Uint8Array(1000)));
  assert.equal(ch.texts().filter((m) => m.action === 'progress').length, 0);
  clock.t += 300;
  await rx.data(encodeFrame(1000, new Uint8Array(1000)));
  await rx.data(encodeFrame(2000, new Uint8Array(70000)));
  const progress = ch.texts().filter((m) => m.action === 'progress').map((m) => m.received);
  assert.deepEqual(progress, [2000, 72000]);
});

test('a ninth kept partial evicts the oldest; a cancel forgets its id', async () => {
  const { rx, ch } = setup();
  for (let i = 0; i <= MAX_KEPT_PARTIALS; i += 1) {
    await rx.start({ action: 'start', id: `k${i}`, name: 'n', size: 100, fingerprint: `fp${i}` }, ch);
    await rx.data(encodeFrame(0, new Uint8Array(10)));
    rx.interrupt(ch);
  }
  assert.equal(rx.kept.size, MAX_KEPT_PARTIALS);
  assert.equal(rx.kept.has('fp0'), false);
  rx.cancel({ action: 'cancel', id: 'k1' });
  assert.equal(rx.kept.has('fp1'), false);
  await rx.start({ action: 'start', id: 'z', name: 'n', size: 100, fingerprint: 'fp0' }, ch);
  assert.equal(ch.texts().at(-1).offset, 0);
});

test('in-memory receives above the cap fail at once with a cancel', async () => {
  const { rx, ch, failures } = setup({ memoryCap: 1000 });
  await rx.start({ action: 'start', id: 'big', name: 'big', size: 1001 }, ch);
  assert.deepEqual(ch.texts(), [{ action: 'cancel', id: 'big' }]);
  assert.deepEqual(failures, ['file_transfer_too_large']);
  assert.equal(rx.active, null);
});

test('a failed write fails the receive once: later chunks and the end change nothing', async () => {
  const errors = [];
  const written = [];
  let aborted = 0;
  const sink = {
    write: async (offset) => { if (offset >= 2 * CHUNK) throw new Error('disk full'); written.push(offset); },
    close: async () => 'saved',
    abort: () => { aborted += 1; },
  };
  const { rx, failures, ch } = setup({ openSink: async () => sink, log: (m, level) => { if (level === 'error') errors.push(m); } });
  const data = patternBytes(8 * CHUNK);
  await rx.start({ action: 'start', id: 'w', name: 'w.bin', size: data.length }, ch);
  // Every chunk is queued before the first write settles, as when lanes deliver a burst.
  await Promise.all(Array.from({ length: 8 }, (_, k) => rx.data(piece(data, k))));
  await rx.end({ action: 'end', id: 'w' });
  assert.deepEqual([failures, errors.length, aborted, written], [['file_transfer_failed'], 1, 1, [0, CHUNK]]);
  assert.equal(rx.active, null);
  assert.ok(!ch.texts().some((m) => m.action === 'complete'));
});
