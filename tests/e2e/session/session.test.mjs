// A real browser as controller against the host session, over loopback only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const HARNESS = process.env.ZVR_SESSION_HARNESS;
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--autoplay-policy=no-user-gesture-required',
];

// The host process: commands in, "@@" JSON lines and log lines out.
class Host {
  constructor() {
    this.proc = spawn(HARNESS, [], {
      env: { ...process.env, ZVR_ICE_LOCAL_ADDRESSES: '127.0.0.1', HOME: mkdtempSync(join(tmpdir(), 'zvr-home-')) },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.nextId = 1;
    this.pending = new Map();
    this.events = [];
    this.log = [];
    this.waiters = [];
    const onLine = (line) => {
      if (line.startsWith('@@')) {
        const msg = JSON.parse(line.slice(2));
        if (msg.id !== undefined && this.pending.has(msg.id)) {
          this.pending.get(msg.id)(msg);
          this.pending.delete(msg.id);
        } else if (msg.event) {
          this.events.push(msg);
          for (const l of this.eventListeners ?? []) l(msg);
        }
      } else {
        this.log.push(line);
      }
      if (process.env.ZVR_TEST_VERBOSE) console.error('host| ' + line);
      this.waiters = this.waiters.filter((w) => !w());
    };
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      let buf = '';
      stream.on('data', (d) => {
        buf += d.toString();
        let i;
        while ((i = buf.indexOf('\n')) >= 0) {
          onLine(buf.slice(0, i));
          buf = buf.slice(i + 1);
        }
      });
    }
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => {
      this.exitStatus = { code, signal };
      if (code !== 0) this.log.push(`host exited: code ${code} signal ${signal}`);
      if (process.env.ZVR_TEST_VERBOSE) console.error(`host| exited code ${code} signal ${signal}`);
      resolve(this.exitStatus);
    }));
  }
  onEvent(fn) { (this.eventListeners ??= []).push(fn); }
  call(cmd, args = {}) {
    const id = this.nextId++;
    this.proc.stdin.write(JSON.stringify({ id, cmd, ...args }) + '\n');
    return new Promise((resolve) => this.pending.set(id, resolve));
  }
  // Resolves once pred() holds, checked on every line; rejects after `ms`.
  until(pred, what, ms = 15000) {
    if (pred()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}\n` + this.log.slice(-30).join('\n'))), ms);
      this.waiters.push(() => {
        if (!pred()) return false;
        clearTimeout(timer);
        resolve();
        return true;
      });
    });
  }
  hasLog(text) { return this.log.some((l) => l.includes(text)); }
  states() { return this.events.filter((e) => e.event === 'native-webrtc-state').map((e) => e.payload); }
  async quit() {
    this.proc.stdin.write(JSON.stringify({ cmd: 'quit' }) + '\n');
    return this.exited;
  }
}

async function pollPage(page, fn, arg, pred, what, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await page.evaluate(fn, arg);
    if (pred(last)) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}: ${JSON.stringify(last).slice(0, 2000)}`);
}

let server, origin, browser;
before(async () => {
  assert.ok(HARNESS, 'ZVR_SESSION_HARNESS must name the host harness');
  const html = readFileSync(join(here, 'controller.html'));
  server = createServer((req, res) => { res.setHeader('content-type', 'text/html'); res.end(html); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  origin = `http://127.0.0.1:${server.address().port}`;
  // playwright gives the browser a fresh profile directory of its own.
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, timeout: 30000 });
});
after(async () => {
  await browser?.close();
  server?.close();
});

// One controller page in its own browser context, wired to the host: candidates both ways,
// queued until the other side has its description.
async function connect(host, { id = 'c1', foveated = false, remoteId, browserOverride } = {}) {
  const context = await (browserOverride ?? browser).newContext();
  await context.grantPermissions(['camera', 'microphone'], { origin });
  const page = await context.newPage();
  const fromPage = [];
  let answered = false;
  await page.exposeFunction('__onCandidate', (_id, c) => {
    if (answered) host.call('candidate', { candidate: c }); else fromPage.push(c);
  });
  const toPage = [];
  let pageReady = false;
  host.onEvent((e) => {
    if (e.event !== 'native-ice-candidate') return;
    if (pageReady) page.evaluate(([i, c]) => window.addCandidate(i, c), [id, e.payload]).catch(() => {});
    else toPage.push(e.payload);
  });
  await page.goto(origin);
  const offer = await page.evaluate(([i, f]) => window.makeController(i, { foveated: f }), [id, foveated]);
  if (process.env.ZVR_TEST_VERBOSE) (await import('node:fs')).writeFileSync(`/tmp/zvr-offer-${id}.sdp`, offer);
  const t0 = Date.now();
  const res = await host.call('offer', { sdp: offer, ...(remoteId !== undefined ? { remoteId } : {}) });
  const answerMs = Date.now() - t0;
  assert.equal(res.ok, true, `answer failed: ${res.error}`);
  await page.evaluate(([i, sdp]) => window.setAnswer(i, sdp), [id, res.value]);
  pageReady = true;
  for (const c of toPage.splice(0)) await page.evaluate(([i, c]) => window.addCandidate(i, c), [id, c]);
  answered = true;
  for (const c of fromPage.splice(0)) {
    const r = await host.call('candidate', { candidate: c });
    assert.equal(r.ok, true, `candidate refused: ${r.error}`);
  }
  return { context, page, offer, answer: res.value, answerMs, t0 };
}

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
    const status = await host.call('candidate', { candidate: '{"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host","sdpMid":"0"}' });
    assert.equal(status.error, 'PeerConnection 尚未建立');
    await context.close();
  } finally {
    await host.quit();
  }
});

test('a second offer replaces the first session, whose connection is closed', async () => {
  const host = new Host();
  try {
    const first = await connect(host, { id: 'a' });
    await waitState(first.page, (s) => s.pc === 'connected', 'first connected', 'a');
    const second = await connect(host, { id: 'b', foveated: true });
    assert.equal(second.answer.split('\r\n').filter((l) => l.startsWith('m=video')).length, 2);
    await waitState(second.page, (s) => s.pc === 'connected', 'second connected', 'b');
    await host.until(() => host.hasLog('[WebRTC] 已關閉上一條殘留 session，確保單一 active 連線'), 'old session closed');
    await host.until(() => host.hasLog('（舊/非當前 session，忽略不影響活躍旗標）'), 'old session state ignored');
    // The second session is the active one: its channels work.
    await second.page.evaluate(() => window.send('b', 'system-control', JSON.stringify({ type: 'input_ping', sentAt: 'x' })));
    await waitState(second.page, (s) => (s.messages['system-control'] ?? []).length >= 1, 'pong on second', 'b');
    await first.context.close();
    await second.context.close();
  } finally {
    await host.quit();
  }
});

test('a bad offer is refused and leaves the active session untouched', async () => {
  const host = new Host();
  try {
    const first = await connect(host);
    await waitState(first.page, (s) => s.pc === 'connected', 'connected');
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

test('the controller\'s browser is killed: the host notices and ends the session', async () => {
  const host = new Host();
  const server = await chromium.launchServer({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  try {
    const own = await chromium.connect(server.wsEndpoint());
    const { page } = await connect(host, { browserOverride: own });
    await waitState(page, (s) => s.pc === 'connected', 'connected');
    await host.until(() => host.states().includes('connected'), 'host connected');
    const killedAt = Date.now();
    server.process().kill('SIGKILL');
    // libnice's keep-alive checks fail the pair after about 50 s; its timers cannot be shortened.
    await host.until(() => ['failed', 'closed'].includes(host.states().at(-1)), 'host noticed the vanished controller', 90000);
    console.log(`# host noticed the vanished controller after ${Date.now() - killedAt} ms (states: ${host.states().join(',')})`);
    await host.until(() => host.states().at(-1) === 'closed', 'failed connection closed by the host');
  } finally {
    await server.close().catch(() => {});
    await host.quit();
  }
});
