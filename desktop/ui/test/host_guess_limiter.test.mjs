import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createGuessLimiter } from '../src/host/guess_limiter.js';

test('five wrong passwords within a minute lock one source out; the lockout doubles', () => {
  const l = createGuessLimiter();
  let now = 0;
  for (let i = 0; i < 4; i++) l.recordFailure('a', (now += 1000));
  assert.equal(l.isBlocked('a', now), false);
  l.recordFailure('a', (now += 1000));
  assert.equal(l.blockedFor('a', now), 60_000);
  assert.equal(l.isBlocked('b', now), false, 'other sources go on');
  now += 60_000;
  assert.equal(l.isBlocked('a', now), false);
  for (let i = 0; i < 5; i++) l.recordFailure('a', (now += 10));
  assert.equal(l.blockedFor('a', now), 120_000, 'second lockout is twice as long');
});

test('failures spread over more than a minute do not add up', () => {
  const l = createGuessLimiter();
  let now = 0;
  for (let i = 0; i < 12; i++) l.recordFailure('a', (now += 15_000));
  assert.equal(l.isBlocked('a', now), false);
});

test('twenty failures from many sources lock everyone out; success clears only its source', () => {
  const l = createGuessLimiter();
  for (let i = 0; i < 19; i++) l.recordFailure(`id${i}`, 1000 + i);
  assert.equal(l.isBlocked('fresh', 1100), false);
  l.recordFailure('id19', 1100);
  assert.equal(l.isBlocked('fresh', 1101), true);
  assert.equal(l.isBlocked('fresh', 1100 + 60_000), false);
  const l2 = createGuessLimiter();
  for (let i = 0; i < 4; i++) l2.recordFailure('a', i);
  l2.recordSuccess('a');
  l2.recordFailure('a', 10);
  assert.equal(l2.isBlocked('a', 11), false, 'a verified password forgets earlier failures');
});

test('the number of tracked sources stays bounded', () => {
  const l = createGuessLimiter({ maxTracked: 100, global: Infinity });
  for (let i = 0; i < 10_000; i++) l.recordFailure(`id${i}`, i);
  // The newest sources are still tracked, so their guesses still count.
  for (let i = 0; i < 4; i++) l.recordFailure('id9999', 10_000 + i);
  assert.equal(l.isBlocked('id9999', 10_010), true);
});
