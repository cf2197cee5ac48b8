import { test } from 'node:test';
import assert from 'node:assert/strict';
import { encodeFrame, parseFrame, maxPayloadFor, sanitizeFileName } from '../src/transfer/frame.js';

test('frames carry 64-bit offsets and reject short, foreign or overlong headers', () => {
  const f = encodeFrame(2 ** 40 + 5, new Uint8Array([1, 2, 3]));
  assert.deepEqual([...f.subarray(0, 4)], [0x5a, 0x41, 0x56, 0x52]);
  const p = parseFrame(f);
  assert.equal(p.offset, 2 ** 40 + 5);
  assert.deepEqual([...p.payload], [1, 2, 3]);
  const extra = new Uint8Array([...f, 9, 9]);
  assert.deepEqual([...parseFrame(extra).payload], [1, 2, 3]);
  assert.equal(parseFrame(f.subarray(0, 15)), null);
  const foreign = f.slice();
  foreign[0] = 0x41;
  assert.equal(parseFrame(foreign), null);
  const overlong = f.slice();
  overlong[15] = 4;
  assert.equal(parseFrame(overlong), null);
});

test('largest payload follows the maximum message size', () => {
  assert.equal(maxPayloadFor(undefined), 61424);
  assert.equal(maxPayloadFor(16 * 1024), 16368);
  assert.equal(maxPayloadFor(262144), 61424);
  assert.equal(maxPayloadFor(100), 1024);
});

test('file names are cleaned', () => {
  const cases = [
    ['a\tb.txt', 'a_b.txt'], ['C:\\temp\\a.txt', 'a.txt'], ['../x/y.txt', 'y.txt'], ['..', 'download.bin'],
    ['', 'download.bin'], ['a\u0085b', 'a_b'], ['<b>.html', '_b_.html'], [null, 'download.bin'],
  ];
  for (const [input, out] of cases) assert.equal(sanitizeFileName(input), out, String(input));
  const long = sanitizeFileName('文'.repeat(100) + '.txt');
  assert.ok(new TextEncoder().encode(long).length <= 200);
  assert.ok(long.endsWith('.txt'));
});
