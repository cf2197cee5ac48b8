// A real browser as controller against the host session, over loopback only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Host, CHROMIUM_ARGS, HARNESS, chromium, pollPage, serveController, connect as connectWith } from './controller_driver.mjs';
import { startDelayProxy } from './delay_proxy.mjs';
import { spawnRelay } from '../desktop/harness.mjs';

let server, origin, browser;
before(async () => {
  assert.ok(HARNESS, 'ZVR_SESSION_HARNESS must name the host harness');
  ({ server, origin } = await serveController());
  // playwright gives the browser a fresh profile directory of its own.
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, timeout: 30000 });
});
after(async () => {
  await browser?.close();
  server?.close();
});

// The harness paints its Xvfb screen in four quadrants; their centres and colours.
const QUADRANTS = [
  { at: [320, 180], rgb: [255, 0, 0] },
  { at: [960, 180], rgb: [0, 255, 0] },
  { at: [320, 540], rgb: [0, 0, 255] },
  { at: [960, 540], rgb: [255, 255, 255] },
];
const connect = (host, opts = {}) => connectWith(opts.browserOverride ?? browser, origin, host, opts);
const st = (page, id = 'c1') => page.evaluate((i) => window.state(i), id);
const waitState = (page, pred, what, id = 'c1', ms) => pollPage(page, (i) => window.state(i), id, pred, what, ms);

test('a browser controller connects, every channel is dispatched and answered', async () => {
  const host = new Host();
  try {
    const { page, offer, answer, context } = await connect(host);
    // The answer follows the offer's m-line order and payload types; media is sent, not received.
    const offerVideoPt = offer.match(/a=fmtp:(\d+) .*packetization-mode=1;profile-level-id=42e01f/)[1];
    const mlines = answer.split('\r\n').filter((l) => l.startsWith('m='));
    const offerMlines = offer.split('\r\n').filter((l) => l.startsWith('m='));
    assert.deepEqual(mlines.map((l) => l.split(' ')[0]), offerMlines.map((l) => l.split(' ')[0]));
    assert.match(answer, /a=group:BUNDLE/);
    assert.match(mlines.find((l) => l.startsWith('m=video')), new RegExp(` ${offerVideoPt}\\b`));
    assert.match(answer, new RegExp(`a=rtpmap:${offerVideoPt} H264/90000`));
    const sections = answer.split(/\r\nm=/);
    for (const s of sections.filter((s) => s.startsWith('video') || s.startsWith('audio'))) assert.match(s, /a=sendonly/);

    await waitState(page, (s) => s.pc === 'connected', 'browser connected');
    await host.until(() => host.states().includes('connected'), 'host connected');

    const labels = ['input-control', 'input-unreliable', 'system-control', 'clipboard', 'file-transfer',
      'file-transfer-control', 'file-transfer-data-0', 'file-transfer-data-1', 'file-transfer-data-2'];
    await host.until(() => labels.every((l) => host.hasLog(`Native 接收到 DataChannel: ${l}`)), 'every label dispatched');
    await waitState(page, (s) => Object.values(s.open).every((v) => v === 'open'), 'channels open');

    // The host's own system-control channel: the monitor list, then host_info.
    const hostMsgs = (await waitState(page, (s) => (s.messages['host:system-control'] ?? []).length >= 2, 'host channel messages'))
      .messages['host:system-control'].map((m) => JSON.parse(m));
    assert.deepEqual(hostMsgs.map((m) => m.type), ['monitor_list', 'host_info']);
    assert.equal(hostMsgs[1].os, 'linux');

    // input_ping is answered on the controller's channel with its sentAt unchanged.
    await page.evaluate(() => window.send('c1', 'system-control', JSON.stringify({ type: 'input_ping', sentAt: 1234.5 })));
    const pong = await waitState(page, (s) => (s.messages['system-control'] ?? []).length >= 1, 'input_pong');
    assert.deepEqual(JSON.parse(pong.messages['system-control'][0]), { sentAt: 1234.5, type: 'input_pong' });

    // Input messages reach the input handler and are counted.
    await page.evaluate(() => window.send('c1', 'input-control', 'xx'));
    await host.until(() => host.hasLog('[input-control] 收到第 1 筆訊息，長度=2'), 'input message logged');
    await page.evaluate(() => window.send('c1', 'file-transfer-data-1', 'x'));

    // Clipboard both ways.
    await page.evaluate(() => window.send('c1', 'clipboard', JSON.stringify({ type: 'clipboard_push', text: 'héllo' })));
    await host.until(() => host.events.some((e) => e.event === 'clipboard-written' && e.payload === 'héllo'), 'clipboard written');
    await host.call('set_clipboard', { text: 'from host' });
    await waitState(page, (s) => (s.messages.clipboard ?? []).some((m) => JSON.parse(m).text === 'from host'), 'host clipboard pushed');

    // The tracks were negotiated: the browser has a video and an audio receiver of the host's stream.
    const s = await st(page);
    assert.deepEqual(s.tracks.map((t) => t.kind).sort(), ['audio', 'video']);
    assert.ok(s.tracks.every((t) => t.streams.includes('webrtc-host')), JSON.stringify(s.tracks));

    // session_disconnect ends the session on the host.
    await page.evaluate(() => window.send('c1', 'system-control', JSON.stringify({ type: 'session_disconnect', reason: 'bye' })));
    await host.until(() => host.hasLog('[WebRTC] Client logout received; active host session closed'), 'logout handled');
    await host.until(() => host.states().at(-1) === 'closed', 'host closed');
    await waitState(page, ended, 'the controller\'s channels and transport closed after its logout');
    const status = await host.call('candidate', { candidate: '{"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host","sdpMid":"0"}' });
    assert.equal(status.error, 'PeerConnection 尚未建立');
    await context.close();
  } finally {
    await host.quit();
  }
});

test('the host\'s screen reaches the browser as decoded H.264', async () => {
  const host = new Host(HARNESS, ['--xvfb']);
  try {
    const { page, context } = await connect(host);
    await waitState(page, (s) => s.pc === 'connected', 'connected');
    const v = await pollPage(page, (i) => window.videoStats(i), 'c1', (v) => v.framesDecoded >= 3, 'decoded frames', 60000);
    // Xvfb's 1280x720 screen, never upscaled.
    assert.equal(v.frameWidth, 1280, JSON.stringify(v));
    assert.equal(v.frameHeight, 720, JSON.stringify(v));

    // The picture is the painted screen: each quadrant's centre keeps its colour through capture,
    // colour conversion, 4:2:0 subsampling and H.264 (small shifts allowed).
    const points = QUADRANTS.map((q) => q.at);
    const near = (got) => got && got.colours.every((c, i) => c.every((ch, k) => Math.abs(ch - QUADRANTS[i].rgb[k]) <= 40));
    const shown = await pollPage(page, ([i, p]) => window.sampleVideo(i, p), ['c1', points], near, 'painted quadrants in the video', 60000);
    assert.deepEqual([shown.width, shown.height], [1280, 720]);

    // The still screen keeps its stream going with repeats of the settled picture, which the
    // browser decodes as they come without dropping any, and which are not key frames: a host
    // that sends key frames by itself on a still screen (periodically, or for repeats) sends one
    // every repeat or two. A loaded machine may cost a key frame now and then (a browser starved
    // of CPU asks for one; the host restarts the picture after an access unit it had to drop, or
    // when the rate control changes the bitrate), so the count allows a third of the repeats.
    const settled = await pollPage(page, (i) => window.videoStats(i), 'c1', (w) => w.framesDecoded > v.framesDecoded, 'more decoded frames', 60000);
    const still = await pollPage(page, (i) => window.videoStats(i), 'c1', (w) => w.framesDecoded >= settled.framesDecoded + 6, 'repeats of the still screen', 90000);
    const frames = still.framesDecoded - settled.framesDecoded;
    const keys = still.keyFramesDecoded - settled.keyFramesDecoded;
    const asked = still.keyRequests - settled.keyRequests;
    assert.ok(keys <= asked + Math.floor(frames / 3), `key frames on a still screen: ${JSON.stringify({ settled, still })}`);
    assert.equal(still.framesDropped, settled.framesDropped, JSON.stringify({ settled, still }));
    await context.close();
  } finally {
    await host.quit();
  }
});

test('input packets on input-control move the X pointer where the monitor mapping says', async () => {
  const host = new Host(HARNESS, ['--xvfb']);
  try {
    const { page, context } = await connect(host);
    await waitState(page, (s) => s.pc === 'connected' && s.open['input-control'] === 'open', 'input-control open');
    // Fractions of the 1280x720 monitor; 1.0 is its last pixel, out-of-range values are clamped.
    const cases = [
      [0.25, 0.5, 320, 360],
      [0, 0, 0, 0],
      [1, 1, 1279, 719],
      [0.5, 0.75, 640, 540],
      [1.5, -0.5, 1279, 0],
    ];
    let seq = 0;
    for (const [x, y, px, py] of cases) {
      seq += 1;
      await page.evaluate(([s, x, y]) => window.sendBytes('c1', 'input-control', window.mouseMovePacket(s, x, y)), [seq, x, y]);
      const end = Date.now() + 10000;
      let at;
      for (;;) {
        at = (await host.call('pointer')).value;
        if ((at.x === px && at.y === py) || Date.now() > end) break;
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.deepEqual(at, { x: px, y: py }, `move to (${x}, ${y})`);
    }
    // A replayed sequence number is refused: the pointer stays where it is.
    await page.evaluate(() => window.sendBytes('c1', 'input-control', window.mouseMovePacket(1, 0.25, 0.5)));
    await host.until(() => host.hasLog('packet rejected'), 'replayed packet rejected');
    assert.deepEqual((await host.call('pointer')).value, { x: 1279, y: 0 });
    await context.close();
  } finally {
    await host.quit();
  }
});

test('through the signaling relay: answer, candidates both ways and the session', async () => {
  const relayBin = process.env.ZVR_RELAY_BIN;
  assert.ok(relayBin, 'ZVR_RELAY_BIN must name the relay');
  const relay = spawnRelay(relayBin, ['--listen', '127.0.0.1:0', '--allow-origin', origin], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let buf = '';
    relay.stdout.on('data', (d) => {
      buf += d.toString();
      const m = buf.match(/listening on [^:]+:(\d+)/);
      if (m) resolve(Number(m[1]));
    });
    relay.on('exit', () => reject(new Error('relay exited')));
  });
  const url = `ws://127.0.0.1:${port}/ws`;
  const host = new Host(HARNESS, ['--signaling', '111111111'], { ZVR_SIGNALING_URL: url });
  try {
    await host.until(() => host.events.some((e) => e.event === 'signaling-status' && e.payload === 'online'), 'host online');
    const context = await browser.newContext();
    await context.grantPermissions(['camera', 'microphone'], { origin });
    const page = await context.newPage();
    await page.goto(origin);
    await page.evaluate(([u]) => window.callThroughRelay('r1', u, '222222222', '111111111'), [url]);
    const s = await waitState(page, (s) => s.pc === 'connected' && s.open['system-control'] === 'open', 'connected through the relay', 'r1');
    // The host's candidates went to the controller through signaling, not to the page.
    assert.ok(s.relayReceived.includes('answer'));
    assert.ok(s.relayReceived.includes('ice'), JSON.stringify(s.relayReceived));
    assert.ok(host.hasLog('Native 信令已發送本機 ICE Candidate 至 222222222'));
    assert.ok(!host.events.some((e) => e.event === 'native-ice-candidate'));
    assert.ok(!host.events.some((e) => e.event === 'candidate-failed'), JSON.stringify(host.events));
    await page.evaluate(() => window.send('r1', 'system-control', JSON.stringify({ type: 'input_ping', sentAt: 7 })));
    await waitState(page, (s) => (s.messages['system-control'] ?? []).length >= 1, 'pong through the relay session', 'r1');
    await context.close();
  } finally {
    await host.quit();
    relay.kill();
  }
});

test('a second offer replaces the first session, whose connection is closed; the new one keeps streaming', async () => {
  const host = new Host(HARNESS, ['--xvfb']);
  try {
    const first = await connect(host, { id: 'a' });
    await waitState(first.page, (s) => s.pc === 'connected', 'first connected', 'a');
    const second = await connect(host, { id: 'b', foveated: true });
    assert.equal(second.answer.split('\r\n').filter((l) => l.startsWith('m=video')).length, 2);
    await waitState(second.page, (s) => s.pc === 'connected', 'second connected', 'b');
    await host.until(() => host.hasLog('[WebRTC] 已關閉上一條殘留 session，確保單一 active 連線'), 'old session closed');
    await host.until(() => host.hasLog('（舊/非當前 session，忽略不影響活躍旗標）'), 'old session state ignored');
    // The second session is the active one: its channels work.
    await waitState(second.page, (s) => s.open['system-control'] === 'open', 'second\'s system-control open', 'b');
    await second.page.evaluate(() => window.send('b', 'system-control', JSON.stringify({ type: 'input_ping', sentAt: 'x' })));
    await waitState(second.page, (s) => (s.messages['system-control'] ?? []).length >= 1, 'pong on second', 'b');
    // Its video keeps coming after the old session's end: frames decoded after the old one closed.
    const v = await pollPage(second.page, (i) => window.videoStats(i), 'b', (v) => v.framesDecoded >= 1, 'second decodes', 60000);
    await pollPage(second.page, (i) => window.videoStats(i), 'b', (w) => w.framesDecoded >= v.framesDecoded + 3, 'second keeps decoding', 60000);
    await first.context.close();
    await second.context.close();
  } finally {
    await host.quit();
  }
});

// Chromium sends nothing when a page with an open connection goes away; the page closes it on
// "pagehide", and the host sees the end in its transport (the SCTP abort and DTLS close_notify).
test('the controller closes its page: the host ends the session at once', async () => {
  const host = new Host();
  try {
    const before = dispatchedOn(host);
    const { page, context } = await connect(host, { id: 'p' });
    await inUse(host, page, 'p', before);
    const closedAt = Date.now();
    await page.close();
    // Not the ~50 s of failing consent checks.
    await host.until(() => host.states().at(-1) === 'closed', 'the host\'s session closed', CLOSE_LIMIT_MS);
    console.log(`# host ended the session ${Date.now() - closedAt} ms after the controller's page closed`);
    // The line follows once the host's own close has finished.
    await host.until(() => host.hasLog('[WebRTC] The controller closed the connection; session ended'), 'the session-end line');
    assert.ok(!host.log.some((l) => l.includes('GStreamer error')), host.log.slice(-20).join('\n'));
    // The slot is free: a candidate has no connection to go to.
    const r = await host.call('candidate', { candidate: '{"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host","sdpMid":"0"}' });
    assert.equal(r.error, 'PeerConnection 尚未建立');
    await context.close();
  } finally {
    await host.quit();
  }
});

test('a bad offer is refused and leaves the active session untouched', async () => {
  const host = new Host();
  try {
    const first = await connect(host);
    // Connected, and the channel the check below uses open (a loaded machine opens it later).
    await waitState(first.page, (s) => s.pc === 'connected' && s.open['system-control'] === 'open', 'connected');
    for (const sdp of ['garbage', 'v=0\r\ns=-\r\n']) {
      const r = await host.call('offer', { sdp });
      assert.equal(r.ok, false);
      assert.match(r.error, /invalid SDP/);
    }
    const bad = await host.call('candidate', { candidate: '{"sdpMid":"0"}' });
    assert.match(bad.error, /^JSON 解析失敗: /);
    const nul = await host.call('candidate', { candidate: 'null' });
    assert.equal(nul.ok, true);
    assert.equal(nul.value, null);
    await first.page.evaluate(() => window.send('c1', 'system-control', JSON.stringify({ type: 'input_ping' })));
    const s = await waitState(first.page, (s) => (s.messages['system-control'] ?? []).length >= 1, 'still answered');
    assert.deepEqual(JSON.parse(s.messages['system-control'][0]), { sentAt: null, type: 'input_pong' });
    await first.context.close();
  } finally {
    await host.quit();
  }
});

// When the host ends a session, the browser's channels close from the host's side at once; left
// to ICE they would stay "open" for 5-7 s.
const CLOSE_LIMIT_MS = 2000;
const allClosed = (s) => Object.keys(s.open).length > 0 && Object.values(s.open).every((v) => v === 'closed');
const allOpen = (s) => s.pc === 'connected' && Object.values(s.open).every((v) => v === 'open');
const dispatchedOn = (host) => host.log.filter((l) => l.includes('Native 接收到 DataChannel: ')).length;
// A browser reports its channels open before the host has read their openings; a session in use
// has them on both sides.
async function inUse(host, page, id, before) {
  await waitState(page, allOpen, 'channels open', id);
  const labels = Object.keys((await st(page, id)).open).length;
  await host.until(() => dispatchedOn(host) >= before + labels, 'every channel dispatched on the host');
}

// The host also closes the transport: the browser's DTLS transport, and the SCTP association over
// it, report "closed" at once (its connection state follows only when its ICE consent checks fail).
const ended = (s) => allClosed(s) && s.sctp === 'closed' && s.dtls === 'closed';
// Before any channel closes, the controller has the host's reason on both system-control
// channels (its own and the host's), exactly once each.
function toldFirst(s, reason) {
  const firstClose = s.journal.findIndex((e) => e.closed);
  assert.ok(firstClose > 0, JSON.stringify(s.journal));
  const notice = JSON.stringify({ reason, type: 'session_end' });
  const before = s.journal.slice(0, firstClose).filter((e) => e.message === notice).map((e) => e.key).sort();
  assert.deepEqual(before, ['host:system-control', 'system-control'], JSON.stringify(s.journal));
  assert.equal(s.journal.filter((e) => e.message === notice).length, 2);
}

test('the host ends a session: disconnect and replacement tell the controller why, then close its channels and transport at once', async () => {
  const host = new Host();
  try {
    let before = dispatchedOn(host);
    const first = await connect(host, { id: 'a' });
    await inUse(host, first.page, 'a', before);
    // Replaced by a newer offer.
    before = dispatchedOn(host);
    const second = await connect(host, { id: 'b' });
    await inUse(host, second.page, 'b', before);
    toldFirst(await waitState(first.page, ended, 'replaced session\'s channels and transport closed', 'a', CLOSE_LIMIT_MS + 5000), 'replaced');
    // Disconnected by the host.
    const asked = Date.now();
    assert.equal((await host.call('disconnect')).ok, true);
    toldFirst(await waitState(second.page, ended, 'disconnected session\'s channels and transport closed', 'b', CLOSE_LIMIT_MS), 'disconnected');
    console.log(`# browser saw every channel closed ${Date.now() - asked} ms after the host's disconnect`);
    // Quitting with a live session ends it too, and the host exits normally.
    before = dispatchedOn(host);
    const third = await connect(host, { id: 'c' });
    await inUse(host, third.page, 'c', before);
    assert.deepEqual(await host.quit(), { code: 0, signal: null });
    toldFirst(await waitState(third.page, ended, 'channels and transport closed by the quit', 'c', CLOSE_LIMIT_MS), 'disconnected');
    await first.context.close();
    await second.context.close();
    await third.context.close();
  } finally {
    if (!host.exitStatus) await host.quit();
  }
});

test('ended sessions leave the host\'s descriptors and threads where one session left them', async () => {
  const host = new Host();
  // Closed sessions release their threads and sockets shortly after the close: read until stable.
  const settled = async () => {
    let last = (await host.call('resources')).value;
    for (let i = 0; i < 100; i++) {
      await new Promise((r) => setTimeout(r, 100));
      const now = (await host.call('resources')).value;
      if (now.fds === last.fds && now.threads === last.threads) return now;
      last = now;
    }
    return last;
  };
  const session = async (id) => {
    const before = dispatchedOn(host);
    const { page, context } = await connect(host, { id });
    await inUse(host, page, id, before);
    await host.call('disconnect');
    await waitState(page, ended, 'channels and transport closed', id);
    await context.close();
  };
  try {
    await session('w0');
    const one = await settled();
    for (let i = 1; i <= 6; i++) await session(`w${i}`);
    let after;
    const end = Date.now() + 10000;
    do {
      after = await settled();
    } while ((after.fds > one.fds || after.threads > one.threads) && Date.now() < end);
    console.log(`# after 1 session: ${JSON.stringify(one)}; after 7: ${JSON.stringify(after)}`);
    assert.ok(after.fds <= one.fds && after.threads <= one.threads, `after 1: ${JSON.stringify(one)}, after 7: ${JSON.stringify(after)}`);
  } finally {
    await host.quit();
  }
});

test('a live session\'s statistics reach the link monitor and its choice of quality', async () => {
  // 50 ms each way: the controller's reports give a round trip of about 100 ms, above the 80 ms
  // where the host lowers its bitrate from 12000 kbit/s.
  const proxy = await startDelayProxy(50);
  const host = new Host(HARNESS, ['--xvfb']);
  try {
    const before = (await host.call('status')).value;
    assert.equal(before.rtt_ms, 10);
    assert.equal(before.bitrate_limit_kbps, 12000);
    const { page, context } = await connect(host, { route: proxy.route });
    await waitState(page, (s) => s.pc === 'connected', 'connected through the delaying forwarder', 'c1', 60000);
    let status;
    const end = Date.now() + 30000;
    while (Date.now() < end) {
      status = (await host.call('status')).value;
      if (status.rtt_ms >= 90) break;
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.ok(status.rtt_ms >= 90, JSON.stringify(status));
    // The quality follows the measured link (a loaded machine may add to the round trip).
    assert.equal(status.bitrate_limit_kbps, status.rtt_ms > 180 ? 8000 : 10000, JSON.stringify(status));
    await context.close();
  } finally {
    await host.quit();
    proxy.close();
  }
});
