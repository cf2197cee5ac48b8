// The edge auto-pan's frame loop asks for frames only while it has something to do.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createFrameLoop } from '../src/touch/frame_loop.js';

function frames() {
  const queue = [];
  let now = 0;
  return {
    frame: (fn) => queue.push(fn),
    get pending() {
      return queue.length;
    },
    // Runs the frames asked for so far, `ms` apart.
    run(ms = 16) {
      now += ms;
      for (const fn of queue.splice(0)) fn(now);
    },
  };
}

test('the loop runs while active, ends by itself, and a wake starts it once', () => {
  const f = frames();
  let active = false;
  const steps = [];
  const loop = createFrameLoop({ active: () => active, step: (dt) => steps.push(dt), frame: f.frame });

  loop.wake();
  assert.equal(f.pending, 0, 'nothing zoomed: no frame asked for');

  active = true;
  loop.wake();
  loop.wake();
  assert.equal(f.pending, 1, 'a second wake does not start a second loop');
  f.run(16);
  f.run(20);
  f.run(500);
  // The first frame counts as one 60th of a second; a long gap counts as at most 50 ms.
  assert.deepEqual(steps.map((s) => Math.round(s * 1000)), [17, 20, 50]);

  active = false;
  f.run();
  assert.equal(f.pending, 0, 'no longer active: the loop ended');
  assert.equal(loop.running, false);
  assert.equal(steps.length, 3);

  active = true;
  loop.wake();
  f.run(1000);
  assert.equal(Math.round(steps[3] * 1000), 17, 'a restarted loop does not count the pause');
});
