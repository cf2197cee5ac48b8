// Where incoming signaling messages go, and how the page writes its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deviceKey, messageText, nextReconnectDelay, routeMessage, signalingState, stateAfterMessage, storedDeviceKey } from '../src/signaling.js';

const host = { peerId: '222333444', sessionId: 's1', verifiedPeer: '222333444' };
const controllerCall = (m) => m.source === '555666777' && (m.sessionId === undefined || m.sessionId === 'c1');
const ice = (extra) => ({ type: 'ice', candidate: '{"candidate":"x"}', ...extra });

test('routing table: host and controller calls kept apart, stale and foreign messages dropped', () => {
  const cases = [
    ['offer from anyone goes to the host flow', { type: 'offer', source: '1' }, host, 'host-offer'],
    ['ice of the host call', ice({ source: '222333444', sessionId: 's1' }), host, 'host-ice'],
    ['ice of the host call without sessionId', ice({ source: '222333444' }), host, 'host-ice'],
    ['ice with a stale sessionId', ice({ source: '222333444', sessionId: 's0' }), host, 'ignore'],
    ['ice while the host has no session ID', ice({ source: '222333444', sessionId: 'zz' }), { ...host, sessionId: '' }, 'host-ice'],
    ['ice from a stranger', ice({ source: '123123123' }), host, 'ignore'],
    ['ice before any offer', ice({ source: '222333444' }), { peerId: '', sessionId: '', verifiedPeer: '' }, 'ignore'],
    ['ice of an offer being checked', ice({ source: '123123123', sessionId: 'n1' }), { ...host, checking: new Map([['123123123', { peerId: '123123123', sessionId: 'n1' }]]) }, 'host-ice'],
    ['stale ice of an offer being checked', ice({ source: '123123123', sessionId: 'n0' }), { ...host, checking: new Map([['123123123', { peerId: '123123123', sessionId: 'n1' }]]) }, 'ignore'],
    ['ice of the controller call', ice({ source: '555666777', sessionId: 'c1' }), host, 'controller'],
    ['empty candidate', ice({ source: '222333444', candidate: '' }), host, 'ignore'],
    ['"null" candidate', ice({ source: '222333444', candidate: 'null' }), host, 'ignore'],
    ['null candidate', ice({ source: '222333444', candidate: null }), host, 'ignore'],
    ['answer of the controller call', { type: 'answer', source: '555666777', sessionId: 'c1' }, host, 'controller'],
    ['stale answer', { type: 'answer', source: '555666777', sessionId: 'old' }, host, 'ignore'],
    ['answer nobody waits for', { type: 'answer', source: '222333444' }, host, 'ignore'],
    ['login_required of the controller call', { type: 'login_required', source: '555666777' }, host, 'login-required'],
    ['login_required from a stranger', { type: 'login_required', source: '1' }, host, 'ignore'],
    ['log request from the verified controller', { type: 'custom_request_logs', source: '222333444' }, host, 'logs-reply'],
    ['log request from a stranger', { type: 'custom_request_logs', source: '123123123' }, host, 'logs-refused'],
    ['log request with no verified session', { type: 'custom_request_logs', source: '222333444' }, { ...host, verifiedPeer: '' }, 'logs-refused'],
    ['log request without source', { type: 'custom_request_logs' }, { ...host, verifiedPeer: '' }, 'logs-refused'],
    ['error of the controller call', { type: 'error', source: '555666777', message: 'Connection rejected: Invalid Password' }, host, 'controller'],
    ['other error', { type: 'error', message: 'Target offline' }, host, 'server-error'],
    ['pong', { type: 'pong' }, host, 'ignore'],
    ['unknown type', { type: 'surprise' }, host, 'ignore'],
  ];
  for (const [name, msg, state, to] of cases) {
    assert.equal(routeMessage(msg, { host: state, owns: controllerCall }).to, to, name);
  }
  const stale = routeMessage(ice({ source: '222333444', sessionId: 's0' }), { host, owns: controllerCall });
  assert.equal(stale.warn, '[WebRTC] Ignoring stale ICE for session s0; current=s1');
});

test('login_result only from the host the login modal talks to', () => {
  const msg = { type: 'login_result', source: '555666777', success: true };
  assert.equal(routeMessage(msg, { host, owns: () => false, loginTarget: '555666777' }).to, 'login-result');
  assert.equal(routeMessage(msg, { host, owns: () => false, loginTarget: null }).to, 'ignore');
  assert.equal(routeMessage({ ...msg, source: '1' }, { host, owns: () => false, loginTarget: '555666777' }).to, 'ignore');
});

test('messages keep their key order and leave out keys without a value', () => {
  assert.equal(messageText({ sessionId: undefined, sdp: 'x', target: '1', type: 'answer' }), '{"type":"answer","target":"1","sdp":"x"}');
  assert.equal(messageText({ type: 'login', id: '123456789' }), '{"type":"login","id":"123456789"}');
  assert.equal(
    messageText({ type: 'login_input', target: '1', authPassword: 'a', loginPassword: 'b', sessionId: null }),
    '{"type":"login_input","target":"1","authPassword":"a","loginPassword":"b","sessionId":null}',
  );
  assert.equal(
    messageText({ logs: ['l'], source: '2', target: '1', type: 'custom_response_logs' }),
    '{"type":"custom_response_logs","target":"1","source":"2","logs":["l"]}',
  );
});

test('reconnect waits 5, 10, 20, 40, then 60 s', () => {
  const delays = [5];
  while (delays.length < 7) delays.push(nextReconnectDelay(delays.at(-1)));
  assert.deepEqual(delays, [5, 10, 20, 40, 60, 60, 60]);
});

test('device key: made once, kept, sent with the login; without storage a key of the page load, never none', () => {
  const memory = () => {
    const items = new Map();
    return { getItem: (k) => (items.has(k) ? items.get(k) : null), setItem: (k, v) => items.set(k, String(v)), items };
  };
  const store = memory();
  let calls = 0;
  const random = (bytes) => {
    calls += 1;
    return bytes.fill(0xab);
  };
  const key = deviceKey(store, random);
  assert.equal(key, 'ab'.repeat(32));
  assert.equal(deviceKey(store, random), key, 'the stored key is reused');
  assert.equal(calls, 1);
  store.items.set('Zavro_device_key', 'not a key');
  assert.match(deviceKey(store, (b) => b.fill(1)), /^(01){32}$/, 'a damaged value is replaced');
  const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => {} };
  const readOnly = { getItem: () => null, setItem: () => {} };
  for (const storage of [broken, readOnly]) assert.equal(storedDeviceKey(storage, random), null);
  const pageKey = deviceKey(broken, (b) => b.fill(2));
  assert.match(pageKey, /^(02){32}$/, 'no storage: a fresh key all the same');
  assert.equal(deviceKey(readOnly, random), pageKey, 'and the same one at every login of this page load');

  assert.equal(messageText({ type: 'login', id: '123456789', key }), `{"type":"login","id":"123456789","key":"${key}"}`);
  assert.equal(messageText({ type: 'login', id: '123456789', key: null }), '{"type":"login","id":"123456789"}');
});

test("signaling states: only the relay's answer to the login makes the page online; a bound ID is its own state", () => {
  for (const s of ['connecting', 'online', 'offline', 'id_refused', 'no_device_key']) assert.equal(signalingState(s), s);
  for (const s of ['', 'Online', 'refused', null, undefined, 3]) assert.equal(signalingState(s), 'offline');
  assert.equal(stateAfterMessage({ type: 'error', message: 'Login refused: ID belongs to another device' }), 'id_refused');
  assert.equal(stateAfterMessage({ type: 'pong' }), 'online');
  assert.equal(stateAfterMessage({ type: 'error', message: 'Target offline' }), 'online');
  assert.equal(stateAfterMessage({ type: 'error', message: 'Login refused: ID already in use' }), 'offline');
});
