import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Call, parseCandidate } from '../src/controller/call.js';
import { buildIceServers, parseCustomTurnServers } from '../src/controller/ice_servers.js';
import { routeMessage, signalingSocketOpen } from '../src/signaling.js';
import { fakeClock, flush } from './timer_clock.mjs';

function fakeChannel(label) {
  return { label, readyState: 'connecting', bufferedAmount: 0, sent: [], send(m) { this.sent.push(m); } };
}

class FakePc {
  constructor() {
    this.connectionState = 'new';
    this.iceConnectionState = 'new';
    this.iceGatheringState = 'new';
    this.signalingState = 'stable';
    this.channels = [];
    this.transceivers = [];
    this.closed = false;
    this.restarts = 0;
    this.added = [];
  }
  createDataChannel(label, opts) {
    const c = fakeChannel(label);
    c.opts = opts;
    this.channels.push(c);
    return c;
  }
  addTransceiver(kind, init) { this.transceivers.push([kind, init.direction]); }
  async createOffer() { return { type: 'offer', sdp: 'v=0 offer' }; }
  async setLocalDescription(d) { this.localDescription = d; this.signalingState = 'have-local-offer'; }
  async setRemoteDescription(d) { this.remoteDescription = d; this.signalingState = 'stable'; }
  async addIceCandidate(c) { this.added.push(c); }
  restartIce() { this.restarts += 1; }
  close() { this.closed = true; this.connectionState = 'closed'; }
  channel(label) { return this.channels.find((c) => c.label === label); }
  addEventListener(type, fn) { (this.listeners ??= []).push([type, fn]); }
  emit(type, e = {}) { for (const [t, fn] of this.listeners ?? []) if (t === type) fn(e); }
  set(conn, ice = conn) {
    this.connectionState = conn;
    this.iceConnectionState = ice;
    this.oniceconnectionstatechange?.();
    this.onconnectionstatechange?.();
  }
}

function setup({ picker = false, signalingOpen = true, isNative = false } = {}) {
  const clock = fakeClock();
  const pcs = [];
  const sent = [];
  const events = [];
  const env = {
    ...clock,
    isNative,
    signalingOpen: () => signalingOpen,
    iceServers: [],
    createPeerConnection: () => {
      const pc = new FakePc();
      pcs.push(pc);
      return pc;
    },
    sendSignal: async (m) => {
      sent.push(m);
    },
    log: (m, level = 'info') => events.push(['log', level, m]),
    uuid: (() => {
      let n = 0;
      return () => `session-${++n}`;
    })(),
    pickerActive: () => picker,
    saveToBook: (target) => events.push(['save', target]),
    ensureFileChannel: () => events.push(['ensure-file']),
    onTrack: () => {},
    channelHandlers: { input: (ch, label, c) => { c.slots[label === 'input-control' ? 'inputControl' : 'inputUnreliable'] = ch; }, clipboard: () => {}, file: () => {} },
    ui: {
      t: (k, ...a) => [k, ...a].join(' '),
      connectLabel: (k) => events.push(['label', k]),
      connectEnabled: (on) => events.push(['enabled', on]),
      greyView: (on) => events.push(['grey', on]),
      resetPrivacy: () => events.push(['privacy-off']),
      alert: (text) => events.push(['alert', text]),
      showFailure: (key, cause) => events.push(['failure', key, cause]),
      pulseNetwork: () => events.push(['pulse']),
      hideSessionView: () => events.push(['view-ended']),
      stopRemoteMedia: () => events.push(['media-stopped']),
      toast: (text) => events.push(['toast', text]),
    },
  };
  const call = new Call(env);
  const has = (...e) => events.some((x) => JSON.stringify(x.slice(0, e.length)) === JSON.stringify(e));
  const count = (...e) => events.filter((x) => JSON.stringify(x.slice(0, e.length)) === JSON.stringify(e)).length;
  return { call, clock, pcs, sent, events, has, count, picker: (v) => { picker = v; } };
}

test('a call creates its channels and transceivers in order and sends one offer', async () => {
  const s = setup();
  assert.equal(await s.call.startCall('123456789', '1234'), true);
  const pc = s.pcs[0];
  assert.deepEqual(pc.channels.map((c) => c.label), ['input-control', 'input-unreliable', 'system-control', 'file-transfer',
    'file-transfer-control', 'file-transfer-data-0', 'file-transfer-data-1', 'file-transfer-data-2', 'clipboard']);
  assert.deepEqual(pc.channel('input-control').opts, { ordered: true, maxPacketLifeTime: 500 });
  assert.deepEqual(pc.channel('input-unreliable').opts, { ordered: false, maxRetransmits: 0 });
  assert.equal(pc.channel('input-control').bufferedAmountLowThreshold, 1024);
  assert.deepEqual(pc.transceivers, [['video', 'recvonly'], ['audio', 'recvonly']]);
  assert.deepEqual(s.sent, [{ type: 'offer', target: '123456789', pin: '1234', sdp: 'v=0 offer', sessionId: 'session-1' }]);
  assert.equal(pc.__zvrSessionId, 'session-1');
});

test('signaling closed in a browser: the offline alert and back to the panel', async () => {
  let s = setup({ signalingOpen: false });
  assert.equal(await s.call.startCall('123456789', '1234'), false);
  assert.ok(s.has('alert', 'err_signaling_offline'));
  assert.ok(s.has('view-ended'));
  assert.equal(s.pcs.length, 0);
  // The same when only the send finds the socket closed.
  s = setup();
  s.call.env.sendSignal = async () => {
    throw new Error('signaling_offline');
  };
  assert.equal(await s.call.startCall('123456789', '1234'), false);
  assert.ok(s.has('alert', 'err_signaling_offline'));
  assert.ok(s.pcs[0].closed);
});

test('an offer that cannot be sent: the alert with the error, back to the panel, the connection closed', async () => {
  const s = setup();
  s.call.env.sendSignal = async () => {
    throw new Error('socket write failed');
  };
  assert.equal(await s.call.startCall('123456789', '1234'), false);
  assert.ok(s.has('alert', 'alert_connect_failedsocket write failed'));
  assert.ok(s.has('view-ended'));
  assert.ok(s.pcs[0].closed);
  assert.equal(s.call.pc, null);
});

test('the connect timer fails an unconnected call after 15 s, then the restart wait ends it', async () => {
  const s = setup();
  await s.call.startCall('123456789', '1234');
  await s.clock.advance(14999);
  assert.equal(s.pcs[0].restarts, 0);
  await s.clock.advance(1);
  assert.ok(s.has('log', 'warn', '[WebRTC] 連線逾時 (15秒未成功建立)'));
  assert.equal(s.pcs[0].restarts, 1);
  await s.clock.advance(10000);
  // Never connected: no network path is the likely cause.
  assert.ok(s.has('failure', 'err_rtc_failed', 'err_rtc_failed_no_path'));
  assert.ok(s.has('pulse'));
  assert.ok(s.has('view-ended'));
});

test('"connected" saves the book, clears the grey and asks for the file channel; a login_required stops the timer', async () => {
  const s = setup();
  await s.call.startCall('123456789', '1234');
  s.pcs[0].set('connected');
  assert.ok(s.has('label', 'conn_connected'));
  assert.ok(s.has('enabled', true));
  assert.ok(s.has('save', '123456789'));
  assert.ok(s.has('grey', false) && s.has('ensure-file'));
  const again = setup();
  await again.call.startCall('123456789', '1234');
  await again.call.handleSignal({ type: 'login_required', source: '123456789' });
  await again.clock.advance(60000);
  assert.equal(again.pcs[0].restarts, 0);
});

test('ICE failure: one restart; restored within 10 s it stays; a second "failed" while pending fails at once', async () => {
  let s = setup();
  await s.call.startCall('123456789', '1234');
  const pc = s.pcs[0];
  pc.set('connected');
  pc.set('failed');
  assert.equal(pc.restarts, 1);
  assert.ok(s.has('privacy-off') && s.has('grey', true));
  pc.set('connected');
  await s.clock.advance(10000);
  assert.ok(s.has('log', 'info', '[WebRTC] ICE Restart succeeded, connection restored.'));
  assert.ok(!s.has('alert') && !s.has('failure'));

  s = setup();
  await s.call.startCall('123456789', '1234');
  s.pcs[0].set('connected');
  s.pcs[0].set('failed');
  s.call.handleConnectionState('failed');
  // It had connected: the path was lost.
  assert.equal(s.count('failure', 'err_rtc_failed', 'err_rtc_failed_lost'), 1);
  assert.ok(s.has('view-ended'));
  await s.clock.advance(10000);
  assert.equal(s.count('failure'), 1); // the pending restart's timer is gone
});

test("a new call while the old connection's restart or grace wait runs: neither decides about the new call", async () => {
  for (const [what, drop] of [['restart', 'failed'], ['grace', 'disconnected']]) {
    const s = setup();
    await s.call.startCall('123456789', '1234');
    s.pcs[0].set('connected');
    s.pcs[0].set(drop);
    assert.equal(s.pcs[0].restarts, drop === 'failed' ? 1 : 0, what);
    await s.clock.advance(7500);
    await s.call.startCall('123456789', '1234'); // the connect form, or a rebuild
    const fresh = s.pcs[1];
    fresh.set('connecting', 'checking');
    // Past the end of the old waits (2.5 s and 12.5 s away), short of the new call's own 15 s.
    await s.clock.advance(14999);
    assert.ok(!s.has('failure') && !s.has('alert'), `${what}: no failure`);
    assert.equal(s.count('view-ended'), 0, `${what}: the view stays`);
    assert.equal(s.call.pc, fresh, what);
    assert.equal(fresh.restarts, 0, what);
    // The new call's own connect timer still runs.
    await s.clock.advance(1);
    assert.equal(fresh.restarts, 1, what);
  }
});

test('with a file picker open a failure waits 180 s before deciding', async () => {
  const s = setup({ picker: true });
  await s.call.startCall('123456789', '1234');
  const pc = s.pcs[0];
  pc.set('connected');
  pc.set('failed');
  assert.equal(pc.restarts, 0);
  s.picker(false);
  await s.clock.advance(179999);
  assert.equal(pc.restarts, 0);
  await s.clock.advance(1);
  assert.equal(pc.restarts, 1);
});

test('"disconnected": restored within the grace leaves the view; an open channel rebuilds; none ends the view', async () => {
  // Back to connected within 20 s: nothing ends, the filter is removed.
  let s = setup();
  await s.call.startCall('123456789', '1234');
  let pc = s.pcs[0];
  pc.set('connected');
  pc.set('disconnected');
  await s.clock.advance(5000);
  pc.set('connected');
  await s.clock.advance(30000);
  assert.ok(!s.has('view-ended'));
  assert.deepEqual(s.events.filter((e) => e[0] === 'grey').at(-1), ['grey', false]);

  // Still disconnected after 20 s with input-control open: one new call to the same host.
  s = setup();
  await s.call.startCall('123456789', '1234');
  pc = s.pcs[0];
  pc.set('connected');
  pc.channel('input-control').readyState = 'open';
  pc.set('disconnected');
  await s.clock.advance(20000);
  assert.equal(s.pcs.length, 2);
  assert.ok(pc.closed);
  assert.equal(s.sent.filter((m) => m.type === 'offer').length, 2);
  assert.equal(s.sent.at(-1).target, '123456789');
  assert.equal(s.sent.at(-1).pin, '1234');

  // Nothing open: back to the panel without a message.
  s = setup();
  await s.call.startCall('123456789', '1234');
  s.pcs[0].set('connected');
  s.pcs[0].set('disconnected');
  await s.clock.advance(20000);
  assert.ok(s.has('view-ended'));
  assert.ok(!s.has('alert') && !s.has('failure'));
});

test("a rebuild trigger while the page's own socket is down keeps the call", async () => {
  const s = setup();
  await s.call.startCall('123456789', '1234');
  // The socket drops: the guard as the page wires it reads the real socket state (none here).
  s.call.env.signalingOpen = signalingSocketOpen;
  s.call.env.sendSignal = async () => {
    throw new Error('signaling_offline');
  };
  const pc = s.pcs[0];
  pc.set('connected');
  pc.channel('input-control').readyState = 'open';
  assert.equal(s.call.rebuildInteractiveTransport('video stalled'), false);
  pc.set('disconnected');
  await s.clock.advance(20000);
  await flush();
  assert.equal(s.call.pc, pc, 'the live call stays');
  assert.equal(pc.closed, false);
  assert.equal(s.pcs.length, 1);
  assert.ok(!s.has('alert') && !s.has('failure') && !s.has('view-ended'));
});

test('a sourceless "Target offline" during a connected call changes nothing', async () => {
  const s = setup();
  await s.call.startCall('123456789', '1234');
  const pc = s.pcs[0];
  await s.call.handleSignal({ type: 'answer', source: '123456789', sdp: 'v=0 answer' });
  pc.set('connected');
  const offline = { type: 'error', message: 'Target offline' };
  assert.equal(s.call.owns(offline), false);
  const host = { peerId: '', sessionId: '', verifiedPeer: '', pending: null };
  assert.equal(routeMessage(offline, { host, owns: (m) => s.call.owns(m) }).to, 'server-error');
  assert.equal(s.call.pc, pc);
  assert.equal(pc.closed, false);
  // The host's own offline notice still ends the call.
  assert.equal(s.call.owns({ type: 'error', source: '123456789', message: 'Target offline' }), true);
});

test('rebuilds: one per 15 s, then allowed again; none for a pairing without a PIN', async () => {
  const s = setup();
  await s.call.startCall('123456789', '1234');
  s.pcs[0].set('connected');
  assert.equal(s.call.rebuildInteractiveTransport('first'), true);
  await flush();
  assert.equal(s.call.rebuildInteractiveTransport('second'), false);
  await s.clock.advance(14000);
  assert.equal(s.call.rebuildInteractiveTransport('third'), false);
  assert.equal(s.pcs.length, 2);
  await s.clock.advance(1001);
  assert.equal(s.call.rebuildInteractiveTransport('fourth'), true);
  await flush();
  assert.equal(s.pcs.length, 3);

  const manual = setup();
  manual.call.target = 'manual';
  manual.call.pc = new FakePc();
  manual.call.pc.connectionState = 'connected';
  manual.call.healthTick();
  assert.equal(manual.call.rebuildInteractiveTransport('x'), false);
});

test('a replaced call: the host is told, sequence counters restart, and the old connection is fenced', async () => {
  const s = setup();
  await s.call.startCall('123456789', '1234');
  const old = s.pcs[0];
  old.set('connected');
  old.channel('system-control').readyState = 'open';
  s.call.counters.reliable = 7;
  s.call.counters.transient = 9;
  await s.call.startCall('987654321', '5678');
  assert.deepEqual(old.channel('system-control').sent.map((m) => JSON.parse(m)), [{ type: 'session_disconnect', reason: 'replaced by a new call' }]);
  assert.ok(old.closed);
  assert.deepEqual(s.call.counters, { reliable: 0, transient: 0 });
  // The old connection's late events change nothing, and its candidates are not sent.
  const before = s.events.length;
  const sentBefore = s.sent.length;
  old.connectionState = 'connected';
  old.onconnectionstatechange();
  old.onicecandidate({ candidate: { candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ host' } });
  assert.equal(s.events.filter((e) => e[0] !== 'log').length, s.events.slice(0, before).filter((e) => e[0] !== 'log').length);
  assert.equal(s.sent.length, sentBefore);
  // The current one's candidates go to its target with its session id; the end is "null".
  s.pcs[1].onicecandidate({ candidate: { toJSON() { return { candidate: 'c' }; } } });
  s.pcs[1].onicecandidate({ candidate: null });
  await flush();
  assert.deepEqual(s.sent.slice(-2).map((m) => [m.target, m.candidate, m.sessionId]), [['987654321', '{"candidate":"c"}', 'session-2'], ['987654321', 'null', 'session-2']]);
});

test('a closing page closes its connection without a goodbye and nothing rebuilds the call', async () => {
  const s = setup();
  s.call.pageClosing();  // no call: nothing to do
  await s.call.startCall('123456789', '1234');
  const pc = s.pcs[0];
  pc.set('connected');
  pc.channel('system-control').readyState = 'open';
  s.call.pageClosing();
  // The connection's own end tells the host; a message could not leave before the page goes.
  assert.ok(pc.closed);
  assert.deepEqual(pc.channel('system-control').sent, []);
  assert.equal(s.call.pc, null);
  assert.ok(s.has('view-ended'));
  s.call.healthTick();
  assert.equal(s.call.rebuildInteractiveTransport('test'), false);
  await s.clock.advance(60000);
  assert.equal(s.pcs.length, 1);
});

test('ICE gathering still running after 4 s sends one end-of-candidates', async () => {
  const s = setup();
  await s.call.startCall('123456789', '1234');
  const pc = s.pcs[0];
  pc.iceGatheringState = 'gathering';
  pc.onicegatheringstatechange();
  await s.clock.advance(4000);
  assert.deepEqual(s.sent.filter((m) => m.type === 'ice'), [{ type: 'ice', target: '123456789', candidate: 'null', sessionId: 'session-1' }]);
});

test('answers and candidates: fenced by source and session, queued until the answer', async () => {
  const s = setup();
  await s.call.startCall('123456789', '1234');
  const pc = s.pcs[0];
  const cases = [
    [{ type: 'answer', source: '123456789', sdp: 'a', sessionId: 'session-1' }, true],
    [{ type: 'answer', source: '123456789', sdp: 'a' }, true],
    [{ type: 'answer', source: '123456789', sdp: 'a', sessionId: 'stale' }, false],
    [{ type: 'answer', source: '555555555', sdp: 'a' }, false],
    [{ type: 'ice', source: '123456789', candidate: 'null' }, true],
    [{ type: 'error', message: 'Target offline' }, true],
    [{ type: 'error', source: '123456789', message: 'Connection rejected: Invalid Password' }, true],
    [{ type: 'error', message: 'other' }, false],
    [{ type: 'offer', source: '123456789' }, false],
  ];
  for (const [msg, owned] of cases) assert.equal(s.call.owns(msg), owned, JSON.stringify(msg));

  await s.call.handleSignal({ type: 'ice', source: '123456789', candidate: '{"candidate":"c1","sdpMid":"0"}' });
  await s.call.handleSignal({ type: 'ice', source: '123456789', candidate: '' });
  assert.deepEqual(pc.added, []);
  await s.call.handleSignal({ type: 'answer', source: '123456789', sdp: 'v=0 answer' });
  assert.deepEqual(pc.remoteDescription, { type: 'answer', sdp: 'v=0 answer' });
  await s.call.handleSignal({ type: 'ice', source: '123456789', candidate: 'candidate:2 1 udp 1 127.0.0.1 9 typ host' });
  assert.deepEqual(pc.added, [{ candidate: 'c1', sdpMid: '0' }, { candidate: 'candidate:2 1 udp 1 127.0.0.1 9 typ host' }]);
  // A second answer in "stable" is ignored.
  await s.call.handleSignal({ type: 'answer', source: '123456789', sdp: 'again' });
  assert.equal(pc.remoteDescription.sdp, 'v=0 answer');
  assert.equal(parseCandidate('{"foo":1}'), null);
});

test('system-control: two slots; the page speaks and counts pongs on its own, the host\'s brings monitors and host info', async () => {
  const s = setup();
  await s.call.startCall('123456789', '1234');
  const pc = s.pcs[0];
  const mine = pc.channel('system-control');
  mine.readyState = 'open';
  const hosts = fakeChannel('system-control');
  hosts.readyState = 'open';
  pc.ondatachannel({ channel: hosts });
  hosts.onmessage({ data: '{"type":"input_pong"}' });
  assert.equal(s.call.lastPong, 0);
  hosts.onmessage({ data: '{"type":"monitor_list","monitors":[{"index":0}],"current":0}' });
  hosts.onmessage({ data: '{"type":"host_info","os":"linux"}' });
  hosts.onmessage({ data: 'not json' });
  mine.onmessage({ data: '{"type":"input_pong","sentAt":1}' });
  assert.equal(s.call.hostOs, 'linux');
  assert.deepEqual(s.call.monitors, [{ index: 0 }]);
  assert.ok(s.call.lastPong > 0);
  assert.ok(s.events.some((e) => e[1] === 'warn' && e[2].startsWith('[system-control] JSON parse error:')));
  s.call.setFileTransferPriority(true);
  s.call.disconnectCall('user session logout');
  assert.deepEqual(mine.sent.map((m) => JSON.parse(m).type), ['file_transfer_priority', 'session_disconnect']);
  assert.deepEqual(hosts.sent, []);
});

test('the health tick pings every 2 s, rebuilds on a silent host, a closed input channel or a stuck backlog', async () => {
  const s = setup();
  await s.call.startCall('123456789', '1234');
  const pc = s.pcs[0];
  pc.set('connected');
  const sys = pc.channel('system-control');
  const input = pc.channel('input-control');
  sys.readyState = 'open';
  input.readyState = 'open';
  for (let i = 0; i < 4; i++) {
    s.call.healthTick();
    await s.clock.advance(1000);
  }
  assert.equal(sys.sent.length, 2);
  assert.equal(s.pcs.length, 1);
  // Backlog above 64 KiB for more than 2.5 s.
  input.bufferedAmount = 70000;
  for (let i = 0; i < 4; i++) {
    s.call.healthTick();
    await s.clock.advance(1000);
  }
  await flush();
  assert.ok(s.events.some((e) => e[2] === '[WebRTC] Rebuilding stalled interactive transport: input-control backlog stuck at 70000 bytes'));
  assert.equal(s.pcs.length, 2);

  const h = setup();
  await h.call.startCall('123456789', '1234');
  h.pcs[0].set('connected');
  h.call.lastPong = h.clock.now();
  await h.clock.advance(7001);
  h.call.healthTick();
  assert.ok(h.events.some((e) => e[2] === '[WebRTC] Rebuilding stalled interactive transport: input heartbeat timed out while the WebRTC connection looked connected'));

  const c = setup();
  await c.call.startCall('123456789', '1234');
  c.pcs[0].set('connected');
  c.call.healthTick();
  assert.ok(c.events.some((e) => e[2] === '[WebRTC] Rebuilding stalled interactive transport: input-control channel is connecting while ICE is connected'));
});

test('the ICE list: defaults, then only well-formed custom entries', () => {
  const storage = (v) => ({ getItem: () => v });
  const logs = [];
  const defaults = buildIceServers(storage(null), (m) => logs.push(m));
  assert.ok(defaults.every((e) => typeof e.urls === 'string' || Array.isArray(e.urls)));
  assert.ok(!JSON.stringify(defaults).includes('credential'), 'no credential without the build setting');
  for (const raw of [null, '', '{}', '"x"', '[']) assert.deepEqual(parseCustomTurnServers(raw), []);
  const custom = [{ urls: 'turn:a:3478', username: 'u', credential: 'c' }, { urls: 5 }, { nope: 1 }, 'x', { urls: ['stun:b'] }];
  const list = buildIceServers(storage(JSON.stringify(custom)), (m) => logs.push(m));
  assert.deepEqual(list.slice(defaults.length), [custom[0], custom[4]]);
  assert.deepEqual(logs, ['[ICE] Loaded 2 custom TURN server(s)']);
});

test('an offline pairing replaces a call: the old connection closes, candidates stay off signaling, only an answer takes input', async () => {
  const s = setup();
  await s.call.startCall('123456789', '1234');
  const old = s.pcs[0];
  const gathered = [];
  const offerPc = s.call.startManual('offer', (pc) => gathered.push(pc));
  s.call.createChannels(offerPc, { systemControl: false });
  assert.equal(old.closed, true, 'the replaced call is closed');
  assert.equal(s.call.target, 'manual');
  assert.equal(s.call.pin, null);
  assert.equal(s.call.sessionId, '');
  assert.deepEqual(offerPc.channels.map((c) => c.label), ['input-control', 'input-unreliable', 'file-transfer',
    'file-transfer-control', 'file-transfer-data-0', 'file-transfer-data-1', 'file-transfer-data-2', 'clipboard']);
  assert.deepEqual(offerPc.transceivers, []);
  assert.equal(s.call.answersPairing(), false, 'the offering side forwards no input');

  const before = s.sent.length;
  offerPc.onicecandidate({ candidate: { candidate: 'candidate:1 1 udp 1 127.0.0.1 9 typ host' } });
  offerPc.iceGatheringState = 'gathering';
  offerPc.onicegatheringstatechange();
  offerPc.emit('icecandidate', { candidate: null });
  offerPc.iceGatheringState = 'complete';
  offerPc.emit('icegatheringstatechange');
  await s.clock.advance(60000);
  await flush();
  assert.equal(s.sent.length, before, 'nothing goes to signaling');
  assert.deepEqual(gathered, [offerPc], 'the end of gathering is reported once');

  // Late states of the replaced connection change nothing; the pairing's own do.
  old.set('failed');
  assert.equal(s.count('failure'), 0);
  const answerPc = s.call.startManual('answer', () => {});
  assert.equal(offerPc.closed, true);
  assert.equal(s.call.answersPairing(), true);
  assert.equal(s.call.answersPairing(offerPc), false);
  answerPc.set('connected');
  assert.ok(!s.has('save', 'manual'), 'a pairing is never written to the address book');
  s.call.healthTick();
  assert.equal(s.call.rebuildInteractiveTransport('test'), false, 'a pairing is never rebuilt');
  assert.equal(s.pcs.length, 3);
  s.call.disconnectCall('user');
  assert.equal(s.call.answersPairing(answerPc), false);
});

// An outage as the page lives it: the heartbeat ticks every second while the connection is down.
async function outage(s, pc, ms, { back = true } = {}) {
  pc.set('disconnected');
  for (let t = 0; t < ms; t += 1000) {
    s.call.healthTick();
    await s.clock.advance(1000);
  }
  if (back) pc.set('connected');
  s.call.healthTick();
  await flush();
}

async function liveCall(s) {
  await s.call.startCall('123456789', '1234');
  const pc = s.pcs[0];
  pc.set('connected');
  const sys = pc.channel('system-control');
  sys.readyState = 'open';
  pc.channel('input-control').readyState = 'open';
  s.call.healthTick();
  sys.onmessage({ data: '{"type":"input_pong","sentAt":1}' });
  return pc;
}

test('an outage the host outlives resumes the same call, and the heartbeat waits from the reconnection', async () => {
  for (const ms of [3000, 8000]) {
    const s = setup();
    const pc = await liveCall(s);
    await outage(s, pc, ms);
    // The last pong is older than the heartbeat's 7 s, but the connection has only just come back.
    assert.equal(s.pcs.length, 1, `${ms} ms: no rebuild`);
    assert.equal(s.call.pc, pc, `${ms} ms`);
    assert.ok(!s.events.some((e) => e[0] === 'log' && e[2].startsWith('[WebRTC] Rebuilding')), `${ms} ms`);
    // A host that stays mute afterwards is still found out by the heartbeat.
    for (let i = 0; i < 8; i++) {
      await s.clock.advance(1000);
      s.call.healthTick();
    }
    await flush();
    assert.equal(s.pcs.length, 2, `${ms} ms: the heartbeat rebuilds a mute host`);
  }
});

test("a call whose host's side is gone is built again: after the host's limit, once signaling can carry it", async () => {
  // Down past the host's limit: a new offer to the same host with the stored password.
  let s = setup();
  let pc = await liveCall(s);
  await outage(s, pc, 13000, { back: false });
  assert.equal(s.pcs.length, 2);
  assert.ok(pc.closed);
  assert.deepEqual(s.sent.filter((m) => m.type === 'offer').map((m) => [m.target, m.pin]), [['123456789', '1234'], ['123456789', '1234']]);
  assert.ok(s.events.some((e) => e[0] === 'log' && /^\[WebRTC\] Rebuilding stalled interactive transport: no word from the host for 1[23] s/.test(e[2])));
  assert.ok(!s.has('failure') && !s.has('view-ended'));

  // Signaling down meanwhile: the call waits, and the offer goes once the socket is back.
  let open = true;
  s = setup();
  s.call.env.signalingOpen = () => open;
  pc = await liveCall(s);
  open = false;
  await outage(s, pc, 16000, { back: false });
  assert.equal(s.pcs.length, 1);
  assert.equal(s.call.pc, pc);
  open = true;
  s.call.healthTick();
  await flush();
  assert.equal(s.pcs.length, 2);

  // A file picker open: its own grace decides, not the rebuild.
  s = setup({ picker: true });
  pc = await liveCall(s);
  await outage(s, pc, 16000, { back: false });
  assert.equal(s.pcs.length, 1);

  // A call that never connected is not rebuilt.
  s = setup();
  await s.call.startCall('123456789', '1234');
  s.pcs[0].set('checking');
  for (let i = 0; i < 14; i++) {
    s.call.healthTick();
    await s.clock.advance(1000);
  }
  assert.equal(s.pcs.length, 1);
});

test("the host closing the page's channel without a session_end rebuilds at once; with one, nothing does", async () => {
  let s = setup();
  let pc = await liveCall(s);
  const sys = pc.channel('system-control');
  sys.readyState = 'closed';
  sys.onclose();
  await flush();
  assert.equal(s.pcs.length, 2);
  assert.ok(s.has('log', 'warn', '[WebRTC] Rebuilding stalled interactive transport: the host closed the session without ending it'));

  s = setup();
  pc = await liveCall(s);
  const mine = pc.channel('system-control');
  mine.onmessage({ data: '{"type":"session_end","reason":"disconnected"}' });
  mine.readyState = 'closed';
  mine.onclose();
  s.call.healthTick();
  await s.clock.advance(60000);
  assert.equal(s.pcs.length, 1);
  assert.ok(s.has('view-ended'));
});

test('a failed ICE restart of a call that was up builds the call again', async () => {
  const s = setup();
  const pc = await liveCall(s);
  pc.set('failed');
  assert.equal(pc.restarts, 1);
  await s.clock.advance(10000);
  await flush();
  assert.equal(s.pcs.length, 2);
  assert.ok(!s.has('failure') && !s.has('view-ended'));
});
