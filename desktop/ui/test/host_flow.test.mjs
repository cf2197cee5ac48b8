// The host's answer to offers: password rules, guess limit, lock probe, candidate order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHostFlow, REJECT_BROWSER, REJECT_PASSWORD } from '../src/host/flow.js';
import { createGuessLimiter } from '../src/host/guess_limiter.js';

function harness({ password = 'right', locked = null, isDesktop = true, answerFails = false } = {}) {
  const calls = [];
  const sent = [];
  const logs = [];
  const alerts = [];
  let clock = 1_000_000;
  const role = { peerId: '', sessionId: '', queue: [], answerSent: false, verifiedPeer: '', pending: null };
  const invoke = async (command, args) => {
    calls.push([command, args]);
    switch (command) {
      case 'verify_static_password':
        return args.password === password;
      case 'check_host_screen_locked':
        return locked ?? { locked: false };
      case 'handle_remote_offer_as_host':
        if (answerFails) throw new Error('no encoder');
        return 'v=0 answer';
      default:
        return null;
    }
  };
  const flow = createHostFlow({
    isDesktop,
    invoke,
    send: async (m) => sent.push(m),
    role,
    limiter: createGuessLimiter(),
    turnServers: () => [{ urls: 'turn:127.0.0.1:3478', username: 'u', credential: 'c' }],
    log: { info: (...a) => logs.push(a.join(' ')), warn: (...a) => logs.push(a.join(' ')), error: (...a) => logs.push(a.join(' ')) },
    alert: (m) => alerts.push(m),
    t: (k) => k,
    now: () => clock,
  });
  return { flow, calls, sent, logs, alerts, role, advance: (ms) => (clock += ms), verifies: () => calls.filter(([c]) => c === 'verify_static_password').length };
}

const offer = (pin, extra = {}) => ({ source: '222333444', sdp: 'v=0 offer', pin, sessionId: 's1', ...extra });

test('offers without a usable password are rejected without asking the keyring', async () => {
  for (const pin of [undefined, null, '', 42]) {
    const h = harness();
    assert.equal(await h.flow.handleOffer(offer(pin)), 'rejected');
    assert.equal(h.verifies(), 0, `pin ${pin}`);
    assert.deepEqual(h.sent, [{ type: 'error', target: '222333444', message: REJECT_PASSWORD }]);
  }
});

test('a wrong password is checked, rejected with the fixed text and never answered', async () => {
  const h = harness();
  assert.equal(await h.flow.handleOffer(offer('wrong')), 'rejected');
  assert.deepEqual(h.calls, [['verify_static_password', { password: 'wrong' }]]);
  assert.deepEqual(h.sent, [{ type: 'error', target: '222333444', message: REJECT_PASSWORD }]);
  assert.equal(h.role.verifiedPeer, '');
  assert.ok(!h.logs.some((l) => l.includes('wrong')), 'the password is not logged');
});

test('the right password: answer echoes the session, queued candidates follow in order', async () => {
  const h = harness();
  const pending = h.flow.handleOffer(offer('right'));
  // Candidates arriving while the native side works are queued; empty ones never pass.
  for (const c of ['{"candidate":"a"}', 'null', '', '{"candidate":"b"}']) await h.flow.handleIce('222333444', c);
  assert.equal(await pending, 'answered');
  await h.flow.handleIce('222333444', '{"candidate":"c"}');
  await h.flow.handleIce('222333444', 'null');
  await h.flow.handleIce('123123123', '{"candidate":"stranger"}');
  assert.deepEqual(h.sent, [{ type: 'answer', target: '222333444', sdp: 'v=0 answer', sessionId: 's1' }]);
  const offerCall = h.calls.find(([c]) => c === 'handle_remote_offer_as_host');
  assert.deepEqual(offerCall[1], {
    offerSdp: 'v=0 offer',
    turnServers: [{ urls: 'turn:127.0.0.1:3478', username: 'u', credential: 'c' }],
    remoteId: '222333444',
  });
  const passed = h.calls.filter(([c]) => c === 'add_ice_candidate_to_native').map(([, a]) => a.candidateStr);
  assert.deepEqual(passed, ['{"candidate":"a"}', '{"candidate":"b"}', '{"candidate":"c"}']);
  assert.equal(h.role.verifiedPeer, '222333444');
  h.flow.sessionState('closed');
  assert.equal(h.role.verifiedPeer, '', 'a closed session leaves no verified controller');
});

test('a locked host sends login_required first and still answers', async () => {
  for (const [probe, reason, platform] of [
    [{ locked: true, platform: 'macos' }, 'macos_locked_password_supported', 'macos'],
    [{ locked: true, platform: 'linux' }, 'windows_locked_password_supported', 'linux'],
    [{ locked: true }, 'windows_locked_password_supported', 'desktop'],
  ]) {
    const h = harness({ locked: probe });
    assert.equal(await h.flow.handleOffer(offer('right')), 'answered');
    assert.deepEqual(h.sent.map((m) => m.type), ['login_required', 'answer']);
    assert.deepEqual(h.sent[0], { type: 'login_required', target: '222333444', reason, platform });
    assert.ok(h.calls.some(([c]) => c === 'wake_display'));
  }
});

test('a browser page never hosts', async () => {
  const h = harness({ isDesktop: false });
  assert.equal(await h.flow.handleOffer(offer('right')), 'rejected');
  assert.deepEqual(h.calls, []);
  assert.deepEqual(h.sent, [{ type: 'error', target: '222333444', message: REJECT_BROWSER }]);
});

test('a failing native answer alerts and sends nothing', async () => {
  const h = harness({ answerFails: true });
  assert.equal(await h.flow.handleOffer(offer('right')), 'failed');
  assert.deepEqual(h.sent, []);
  assert.deepEqual(h.alerts, ['alert_handle_remote_offer_failedno encoder']);
});

test('the sixth wrong password in a minute is refused without a check, then even the right one', async () => {
  const h = harness();
  for (let i = 0; i < 5; i++) await h.flow.handleOffer(offer(`guess${i}`));
  assert.equal(h.verifies(), 5);
  await h.flow.handleOffer(offer('guess5'));
  await h.flow.handleOffer(offer('right'));
  assert.equal(h.verifies(), 5, 'no keyring check while locked out');
  assert.ok(h.sent.every((m) => m.message === REJECT_PASSWORD), 'the same text, so a guesser cannot tell');
  // Another controller is not locked out by this one.
  assert.equal(await h.flow.handleOffer(offer('right', { source: '999888777' })), 'answered');
  h.advance(61_000);
  assert.equal(await h.flow.handleOffer(offer('right')), 'answered', 'the lockout ends');
});

test('native candidates go to the current controller as ice', async () => {
  const h = harness();
  await h.flow.forwardNativeCandidate({ candidate: 'x' });
  assert.deepEqual(h.sent, [], 'nobody to send to before an offer');
  await h.flow.handleOffer(offer('right'));
  await h.flow.forwardNativeCandidate({ candidate: 'x', sdpMid: '0' });
  assert.deepEqual(h.sent.at(-1), { type: 'ice', target: '222333444', candidate: '{"candidate":"x","sdpMid":"0"}' });
});

test('an offer with a wrong password leaves the running session alone', async () => {
  const h = harness();
  await h.flow.handleOffer(offer('right'));
  const pending = h.flow.handleOffer(offer('wrong', { source: '123123123', sessionId: 'x' }));
  await h.flow.handleIce('123123123', '{"candidate":"stranger"}');
  assert.equal(await pending, 'rejected');
  assert.deepEqual(
    { peerId: h.role.peerId, sessionId: h.role.sessionId, verifiedPeer: h.role.verifiedPeer, pending: h.role.pending },
    { peerId: '222333444', sessionId: 's1', verifiedPeer: '222333444', pending: null },
  );
  await h.flow.forwardNativeCandidate({ candidate: 'local' });
  assert.equal(h.sent.at(-1).target, '222333444', 'local candidates never go to the unverified controller');
  const passed = h.calls.filter(([c]) => c === 'add_ice_candidate_to_native').map(([, a]) => a.candidateStr);
  assert.deepEqual(passed, []);
});
