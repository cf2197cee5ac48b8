// The host status poll: twice a second while a native session runs, rarely with nobody connected,
// at once after a state change or a simulation, never two calls at a time.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { IDLE_STATUS_POLL_MS, STATUS_POLL_MS, createStatusPoll } from '../src/host/panel.js';
import { fakeClock, flush } from './timer_clock.mjs';

const STATUS = { target_fps: 30, color_format: 'color_yuv420', bitrate_limit_kbps: 8000, rtt_ms: 12, packet_loss_rate: 0.01, connection_type: 'P2PDirect' };

function harness({ answer = async () => STATUS } = {}) {
  const clock = fakeClock();
  const calls = [];
  const painted = [];
  const errors = [];
  let inFlight = 0;
  let most = 0;
  const poll = createStatusPoll({
    fetchStatus: async () => {
      calls.push(clock.now());
      inFlight += 1;
      most = Math.max(most, inFlight);
      try {
        return await answer();
      } finally {
        inFlight -= 1;
      }
    },
    paint: (f) => painted.push(f),
    onError: (err) => errors.push(String(err)),
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
  });
  return { clock, calls, painted, errors, poll, most: () => most };
}

test('nobody connected: one look at start, then one every idle period; a session brings the fast cadence back', async () => {
  const h = harness();
  h.poll.start();
  await h.clock.advance(0);
  assert.equal(h.calls.length, 1);
  assert.deepEqual(h.painted[0], { fps: '30 fps', colorKey: 'color_yuv420', bitrate: '8.0 Mbps', rtt: '12 ms', loss: '1.0%', protocolKey: 'protocol_p2p' });
  await h.clock.advance(IDLE_STATUS_POLL_MS - 1);
  assert.equal(h.calls.length, 1, 'no call in between');
  await h.clock.advance(1);
  assert.equal(h.calls.length, 2);

  // The states as the program's event carries them.
  for (const state of ['new', 'connecting', 'connected']) h.poll.sessionState(state);
  await h.clock.advance(0);
  const atConnect = h.calls.length;
  assert.equal(atConnect, 3, 'one look at once for the states that came together');
  await h.clock.advance(10 * STATUS_POLL_MS);
  assert.equal(h.calls.length, atConnect + 10, 'twice a second while connected');
  h.poll.sessionState('disconnected');
  await h.clock.advance(4 * STATUS_POLL_MS);
  assert.equal(h.calls.length, atConnect + 15, 'a dropped link is still a session');

  h.poll.sessionState('closed');
  await h.clock.advance(0);
  const atClose = h.calls.length;
  await h.clock.advance(IDLE_STATUS_POLL_MS - 1);
  assert.equal(h.calls.length, atClose, 'idle again after the session closed');
  h.poll.sessionState('failed');
  h.poll.changed();
  await h.clock.advance(0);
  assert.equal(h.most(), 1, 'never two calls at a time');
});

test('a look asked for during a call comes after it; a failing call keeps the cadence', async () => {
  let release;
  let failNext = false;
  const h = harness({
    answer: () => {
      if (failNext) {
        failNext = false;
        return Promise.reject(new Error('engine busy'));
      }
      return new Promise((r) => (release = () => r(STATUS)));
    },
  });
  h.poll.start();
  await h.clock.advance(0);
  assert.equal(h.calls.length, 1);
  h.poll.changed(); // a simulation sent while the first call is still out
  h.poll.changed();
  await h.clock.advance(STATUS_POLL_MS);
  assert.equal(h.calls.length, 1, 'no second call while one is out');
  failNext = true;
  release();
  await flush();
  await h.clock.advance(0);
  assert.equal(h.calls.length, 2, 'the asked-for look follows at once');
  assert.deepEqual(h.errors, ['Error: engine busy']);
  await h.clock.advance(IDLE_STATUS_POLL_MS);
  assert.equal(h.calls.length, 3, 'and the idle cadence goes on');
  assert.equal(h.most(), 1);
});
