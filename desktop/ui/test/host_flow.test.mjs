// The host's answer to offers: password rules, the native guard's outcomes, lock probe, candidate order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHostFlow, MAX_CANDIDATE_CHARS, MAX_CHECKING, REJECT_BROWSER, REJECT_PASSWORD, REJECT_STORE_UNAVAILABLE, rejectLimited } from '../src/host/flow.js';

// `guard` stands for the native password guard: it answers the check and knows the verified session.
// `check` (optional) replaces the guard's answer, e.g. with one that waits.
function harness({ password = 'right', locked = null, isDesktop = true, answerFails = false, outcome = null, blockedForMs = 0, check = null, known = [], now = () => 0 } = {}) {
  const calls = [];
  const sent = [];
  const logs = [];
  const alerts = [];
  const guard = { verified: null };
  const role = { peerId: '', sessionId: '', queue: [], answerSent: false, verifiedPeer: '', checking: new Map() };
  const invoke = async (command, args) => {
    calls.push([command, args]);
    switch (command) {
      case 'check_offer_password': {
        const o = check ? await check(args) : outcome ?? (args.password === password ? 'verified' : 'wrong');
        if (o === 'verified') guard.verified = args.source;
        return o;
      }
      case 'password_guard_status':
        return { verifiedSource: guard.verified, blockedForMs, known: known.includes(args.source), verifiedSessionId: null };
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
    turnServers: () => [{ urls: 'turn:127.0.0.1:3478', username: 'u', credential: 'c' }],
    log: { info: (...a) => logs.push(a.join(' ')), warn: (...a) => logs.push(a.join(' ')), error: (...a) => logs.push(a.join(' ')) },
    alert: (m) => alerts.push(m),
    t: (k) => k,
    now,
  });
  return { flow, calls, sent, logs, alerts, role, guard, verifies: () => calls.filter(([c]) => c === 'check_offer_password').length };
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
  assert.deepEqual(h.calls, [['check_offer_password', { source: '222333444', sessionId: 's1', password: 'wrong' }]]);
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
});

test('the verified controller is forgotten only when its own session ends', async () => {
  const h = harness();
  await h.flow.handleOffer(offer('right'));
  // The same controller calls again: the replaced session's close must not forget it.
  await h.flow.handleOffer(offer('right', { sessionId: 's2' }));
  await h.flow.sessionState('closed');
  assert.equal(h.role.verifiedPeer, '222333444', 'the replaced session ended, not its own');
  await h.flow.sessionState('connected');
  h.guard.verified = null; // the native side saw the verified session itself end
  await h.flow.sessionState('failed');
  assert.equal(h.role.verifiedPeer, '', 'its own session ended');
});

test('a locked host sends login_required first and still answers', async () => {
  for (const [probe, reason, platform] of [
    [{ locked: true, platform: 'macos' }, 'macos_locked_password_supported', 'macos'],
    [{ locked: true, platform: 'linux' }, 'linux_locked_password_supported', 'linux'],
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

test("the guard's outcomes: a limited source is told the seconds left, an unreadable store has its own text", async () => {
  for (const [outcome, blockedForMs, message, logged] of [
    ['wrong', 0, REJECT_PASSWORD, 'log_webrtc_pwd_mismatch'],
    ['refused', 59_001, 'Connection rejected: Too many attempts, try again in 60 s', 'Too many wrong passwords from 222333444'],
    ['refused', 0, rejectLimited(1), 'Too many wrong passwords'],
    ['unavailable', 0, REJECT_STORE_UNAVAILABLE, 'secure storage is locked or unreachable'],
  ]) {
    const h = harness({ outcome, blockedForMs });
    assert.equal(await h.flow.handleOffer(offer('right')), 'rejected', outcome);
    assert.deepEqual(h.sent, [{ type: 'error', target: '222333444', message }], outcome);
    assert.ok(h.logs.some((l) => l.includes(logged)), `${outcome}: ${h.logs}`);
    assert.equal(h.role.verifiedPeer, '');
    assert.ok(!h.calls.some(([c]) => c === 'handle_remote_offer_as_host'));
  }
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
    { peerId: h.role.peerId, sessionId: h.role.sessionId, verifiedPeer: h.role.verifiedPeer, checking: h.role.checking.size },
    { peerId: '222333444', sessionId: 's1', verifiedPeer: '222333444', checking: 0 },
  );
  await h.flow.forwardNativeCandidate({ candidate: 'local' });
  assert.equal(h.sent.at(-1).target, '222333444', 'local candidates never go to the unverified controller');
  const passed = h.calls.filter(([c]) => c === 'add_ice_candidate_to_native').map(([, a]) => a.candidateStr);
  assert.deepEqual(passed, []);
});

// A guard whose answers the test releases: check(args) waits until release(source) is called.
function heldChecks(password = 'right') {
  const waiting = [];
  return {
    check: (args) => new Promise((resolve) => waiting.push({ args, resolve })),
    release(source) {
      const i = waiting.findIndex((w) => w.args.source === source);
      assert.ok(i >= 0, `a check from ${source} is waiting`);
      const [w] = waiting.splice(i, 1);
      w.resolve(w.args.password === password ? 'verified' : 'wrong');
    },
    releaseAll() {
      for (const w of waiting.splice(0)) w.resolve(w.args.password === password ? 'verified' : 'wrong');
    },
    count: () => waiting.length,
  };
}
const tick = () => new Promise((r) => setImmediate(r));
const OWNER = '222333444';

test("strangers' wrong offers during the owner's check never drop the owner's offer or its candidates", async () => {
  const held = heldChecks();
  const h = harness({ check: held.check });
  const owner = h.flow.handleOffer(offer('right', { sessionId: 'own' }));
  await h.flow.handleIce(OWNER, '{"candidate":"o1"}');
  const strangers = [];
  for (let i = 0; i < 10; i++) {
    const source = String(500000000 + i);
    strangers.push(h.flow.handleOffer(offer('guess', { source, sessionId: `x${i}` })));
    await h.flow.handleIce(source, '{"candidate":"stranger"}');
    await tick();
    // Interleaved: some strangers are answered before the owner, some after.
    if (i % 2 === 0) held.release(source);
    if (i === 5) await h.flow.handleIce(OWNER, '{"candidate":"o2"}');
  }
  held.release(OWNER);
  for (let i = 1; i < 10; i += 2) held.release(String(500000000 + i));
  assert.equal(await owner, 'answered');
  assert.deepEqual(await Promise.all(strangers), Array(10).fill('rejected'));
  assert.deepEqual(h.sent.filter((m) => m.type === 'answer'), [{ type: 'answer', target: OWNER, sdp: 'v=0 answer', sessionId: 'own' }]);
  assert.equal(h.sent.filter((m) => m.type === 'error').length, 10);
  assert.ok(h.sent.every((m) => m.type !== 'error' || m.target !== OWNER));
  const passed = h.calls.filter(([c]) => c === 'add_ice_candidate_to_native').map(([, a]) => a.candidateStr);
  assert.deepEqual(passed, ['{"candidate":"o1"}', '{"candidate":"o2"}']);
  assert.deepEqual([h.role.peerId, h.role.sessionId, h.role.verifiedPeer, h.role.checking.size], [OWNER, 'own', OWNER, 0]);
});

test("a controller's newer offer replaces only its own earlier one", async () => {
  const held = heldChecks();
  const h = harness({ check: held.check });
  const first = h.flow.handleOffer(offer('right', { sessionId: 'a' }));
  const second = h.flow.handleOffer(offer('right', { sessionId: 'b' }));
  await tick();
  held.release(OWNER);
  held.release(OWNER);
  assert.deepEqual([await first, await second], ['superseded', 'answered']);
  assert.deepEqual(h.sent.map((m) => [m.type, m.sessionId]), [['answer', 'b']]);
});

test("past the checking slots a stranger's offer is dropped unchecked and unanswered, a known controller's is checked", async () => {
  const held = heldChecks();
  const h = harness({ check: held.check, known: [OWNER] });
  const waiting = [];
  for (let i = 0; i < MAX_CHECKING; i++) waiting.push(h.flow.handleOffer(offer('guess', { source: String(600000000 + i) })));
  await tick();
  assert.equal(held.count(), MAX_CHECKING);
  assert.equal(await h.flow.handleOffer(offer('right', { source: '777777777' })), 'rejected');
  assert.equal(held.count(), MAX_CHECKING, 'the stranger was never checked');
  assert.deepEqual(h.sent, [], 'nor answered');
  // The owner is checked all the same, and a source already waiting replaces its own offer.
  const owner = h.flow.handleOffer(offer('right', { sessionId: 'own' }));
  const again = h.flow.handleOffer(offer('guess', { source: '600000000' }));
  await tick();
  assert.equal(held.count(), MAX_CHECKING + 2);
  held.release(OWNER);
  assert.equal(await owner, 'answered');
  held.releaseAll();
  assert.deepEqual(await Promise.all([...waiting, again]), Array(MAX_CHECKING + 1).fill('rejected'));
  assert.equal(h.role.checking.size, 0);
});

test("a refusal the guard leaves unanswered sends nothing; the seconds left come with the check", async () => {
  for (const outcome of ['wrong', 'refused', 'unavailable']) {
    const h = harness({ check: async () => ({ outcome, answer: false, blockedForMs: 0 }) });
    assert.equal(await h.flow.handleOffer(offer('guess')), 'rejected');
    assert.deepEqual(h.sent, [], outcome);
  }
  const h = harness({ check: async () => ({ outcome: 'refused', answer: true, blockedForMs: 4_200 }), blockedForMs: 99_000 });
  await h.flow.handleOffer(offer('guess'));
  assert.deepEqual(h.sent, [{ type: 'error', target: OWNER, message: rejectLimited(5) }]);
  assert.ok(!h.calls.some(([c]) => c === 'password_guard_status'), 'no second question to the guard');
});

test('a candidate text longer than any candidate is never queued nor passed on', async () => {
  const h = harness();
  const pending = h.flow.handleOffer(offer('right'));
  await h.flow.handleIce(OWNER, `{"candidate":"${'a'.repeat(MAX_CANDIDATE_CHARS)}"}`);
  await h.flow.handleIce(OWNER, '{"candidate":"ok"}');
  assert.equal(await pending, 'answered');
  await h.flow.handleIce(OWNER, 'x'.repeat(255_000));
  const passed = h.calls.filter(([c]) => c === 'add_ice_candidate_to_native').map(([, a]) => a.candidateStr);
  assert.deepEqual(passed, ['{"candidate":"ok"}']);
});

test('a browser page answers a flood of offers at a bounded pace', async () => {
  let clock = 0;
  const h = harness({ isDesktop: false, now: () => clock });
  for (let i = 0; i < 100; i++) await h.flow.handleOffer(offer('x', { source: String(500000000 + i) }));
  assert.equal(h.sent.length, 10, 'the burst');
  clock += 2000;
  for (let i = 0; i < 100; i++) await h.flow.handleOffer(offer('x', { source: String(500000000 + i) }));
  assert.equal(h.sent.length, 20, 'five a second after it');
});

test('a locked or unreachable store is logged once until the store answers again', async () => {
  let outcome = 'unavailable';
  const h = harness({ check: async () => outcome });
  const logged = () => h.logs.filter((l) => l.includes('locked or unreachable')).length;
  for (let i = 0; i < 3; i++) await h.flow.handleOffer(offer('right'));
  assert.equal(logged(), 1);
  outcome = 'wrong';
  await h.flow.handleOffer(offer('x'));
  outcome = 'unavailable';
  await h.flow.handleOffer(offer('right'));
  assert.equal(logged(), 2);
  assert.deepEqual(new Set(h.sent.filter((m) => m.target === OWNER).map((m) => m.message)), new Set([REJECT_STORE_UNAVAILABLE, REJECT_PASSWORD]));
});
