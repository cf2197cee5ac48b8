// The host ends a call with "session_end" on a system-control channel: the controller stops for
// good, whatever its link-health tick and rebuild rules would otherwise do.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Call, PONG_TIMEOUT_MS, REBUILD_MIN_INTERVAL_MS, GRACE_MS, RESTART_WAIT_MS } from '../src/controller/call.js';
import { fakeClock } from './timer_clock.mjs';

class FakePc {
  constructor() {
    this.connectionState = 'new';
    this.iceConnectionState = 'new';
    this.signalingState = 'stable';
    this.channels = [];
    this.closed = false;
  }
  createDataChannel(label) {
    const c = { label, readyState: 'connecting', bufferedAmount: 0, sent: [], send(m) { this.sent.push(m); } };
    this.channels.push(c);
    return c;
  }
  addTransceiver() {}
  async createOffer() { return { type: 'offer', sdp: 'v=0 offer' }; }
  async setLocalDescription(d) { this.localDescription = d; this.signalingState = 'have-local-offer'; }
  restartIce() {}
  close() { this.closed = true; }
  channel(label) { return this.channels.find((c) => c.label === label); }
  set(state) {
    this.connectionState = state;
    this.iceConnectionState = state;
    this.oniceconnectionstatechange?.();
    this.onconnectionstatechange?.();
  }
  // Every channel open, and the host's own system-control announced.
  up() {
    this.set('connected');
    for (const c of this.channels) c.readyState = 'open';
    this.hostChannel = { label: 'system-control', readyState: 'open', send() {} };
    this.ondatachannel({ channel: this.hostChannel });
  }
}

function setup() {
  const clock = fakeClock();
  const pcs = [];
  const offers = [];
  const events = [];
  const call = new Call({
    ...clock,
    isNative: true,
    signalingOpen: () => true,
    iceServers: [],
    createPeerConnection: () => {
      const pc = new FakePc();
      pcs.push(pc);
      return pc;
    },
    sendSignal: async (m) => {
      if (m.type === 'offer') offers.push(m);
    },
    log: (m, level = 'info') => events.push(['log', level, m]),
    uuid: (() => {
      let n = 0;
      return () => `session-${++n}`;
    })(),
    pickerActive: () => false,
    saveToBook: () => {},
    ensureFileChannel: () => {},
    onTrack: () => {},
    channelHandlers: { input: (ch, label, c) => { c.slots[label === 'input-control' ? 'inputControl' : 'inputUnreliable'] = ch; }, clipboard: () => {}, file: () => {} },
    ui: {
      t: (k) => k,
      connectLabel: () => {},
      connectEnabled: () => {},
      greyView: () => {},
      resetPrivacy: () => {},
      alert: (text) => events.push(['alert', text]),
      showFailure: (key) => events.push(['failure', key]),
      toast: (text) => events.push(['toast', text]),
      pulseNetwork: () => {},
      hideSessionView: () => events.push(['view-ended']),
      stopRemoteMedia: () => {},
    },
  });
  const has = (...e) => events.some((x) => JSON.stringify(x.slice(0, e.length)) === JSON.stringify(e));
  return { call, clock, pcs, offers, events, has };
}

const deliver = (channel, message) => channel.onmessage({ data: typeof message === 'string' ? message : JSON.stringify(message) });
// Long enough for every rule that could call again: the pong age, the rebuild spacing, the grace
// period and the restart wait, with the health tick running each second as the page runs it.
const LONG_MS = Math.max(PONG_TIMEOUT_MS, REBUILD_MIN_INTERVAL_MS, GRACE_MS, RESTART_WAIT_MS) * 3;
async function tickFor(s, ms) {
  for (let t = 0; t < ms; t += 1000) {
    s.call.healthTick();
    await s.clock.advance(1000);
  }
}

test('session_end on either system-control channel ends the call for good, whatever the reason', async () => {
  const cases = [
    ['host', { type: 'session_end', reason: 'replaced' }],
    ['host', { type: 'session_end', reason: 'disconnected' }],
    ['own', { type: 'session_end', reason: 'disconnected' }],
    ['host', { type: 'session_end', reason: 'something new' }],
    ['host', { type: 'session_end' }],
  ];
  for (const [on, message] of cases) {
    const what = `${on}: ${JSON.stringify(message)}`;
    const s = setup();
    await s.call.startCall('123456789', '1234');
    const pc = s.pcs[0];
    pc.up();
    // A pong was counted, so a silent link would rebuild after 7 s.
    deliver(pc.channel('system-control'), { type: 'input_pong', sentAt: 1 });
    assert.ok(s.call.lastPong > 0, what);
    const own = pc.channel('system-control');
    deliver(on === 'host' ? pc.hostChannel : own, message);

    assert.equal(pc.closed, true, what);
    assert.equal(s.call.pc, null, what);
    assert.equal(s.call.target, null, what);
    assert.equal(s.call.pin, null, what);
    assert.ok(s.has('view-ended'), what);
    // A takeover is told on the connect form, where the person is left; any other end as a toast.
    const replaced = message.reason === 'replaced';
    assert.equal(s.has('failure', 'err_session_replaced'), replaced, what);
    assert.equal(s.has('toast', 'toast_session_ended_by_host'), !replaced, what);
    // The host ended it: the page does not answer with a disconnect of its own.
    assert.ok(!own.sent.some((m) => JSON.parse(m).type === 'session_disconnect'), what);

    // The browser's own view of the dead link arrives later; nothing calls the host again.
    pc.set('disconnected');
    pc.set('failed');
    await tickFor(s, LONG_MS);
    assert.equal(s.call.rebuildInteractiveTransport('input heartbeat timed out while the WebRTC connection looked connected'), false, what);
    assert.equal(s.offers.length, 1, what);
    assert.equal(s.pcs.length, 1, what);
    assert.ok(!s.has('alert'), what);
    assert.equal(s.events.filter((e) => e[0] === 'failure' || e[0] === 'toast').length, 1, `${what}: one message`);
  }
});

test('a session_end from a replaced call changes nothing in the current one', async () => {
  const s = setup();
  await s.call.startCall('123456789', '1234');
  const old = s.pcs[0];
  old.up();
  await s.call.startCall('123456789', '1234');
  const cur = s.pcs[1];
  cur.up();
  for (const ch of [old.hostChannel, old.channel('system-control')]) deliver(ch, { type: 'session_end', reason: 'replaced' });
  assert.equal(s.call.pc, cur);
  assert.equal(cur.closed, false);
  assert.equal(s.call.target, '123456789');
  assert.equal(s.call.pin, '1234');
  assert.ok(!s.has('toast'));
  assert.ok(!s.has('view-ended'));
  // The current call still ends on its own host's word.
  deliver(cur.hostChannel, { type: 'session_end', reason: 'disconnected' });
  assert.equal(s.call.pc, null);
  assert.equal(cur.closed, true);
});
