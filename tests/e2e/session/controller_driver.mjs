// Drives a browser controller against the host harness: used by the browser tests and by the
// connection benchmark.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { readFileSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export { chromium };
const here = dirname(fileURLToPath(import.meta.url));
export const HARNESS = process.env.ZVR_SESSION_HARNESS;
export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--autoplay-policy=no-user-gesture-required',
];

// The host process: commands in, "@@" JSON lines and log lines out.
export class Host {
  constructor(harness = HARNESS, args = [], extraEnv = {}) {
    this.home = extraEnv.HOME ?? mkdtempSync(join(tmpdir(), 'zvr-home-'));
    this.proc = spawn(harness, args, {
      env: { ...process.env, ...extraEnv, ZVR_ICE_LOCAL_ADDRESSES: '127.0.0.1', HOME: this.home },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.nextId = 1;
    this.pending = new Map();
    this.events = [];
    this.log = [];
    this.waiters = [];
    const onLine = (line) => {
      // A report may follow part of a log line that another thread of the host was writing.
      const at = line.indexOf('@@');
      if (at >= 0) {
        if (at > 0) this.log.push(line.slice(0, at));
        const msg = JSON.parse(line.slice(at + 2));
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
  until(pred, what, ms = 60000) {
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

// The default bound is for a starved machine; a poll ends as soon as its condition holds.
export async function pollPage(page, fn, arg, pred, what, ms = 60000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await page.evaluate(fn, arg);
    if (pred(last)) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}: ${JSON.stringify(last).slice(0, 2000)}`);
}


// Serves the controller page on loopback; returns { server, origin }.
export async function serveController() {
  const html = readFileSync(join(here, 'controller.html'));
  const server = createServer((req, res) => { res.setHeader('content-type', 'text/html'); res.end(html); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

// One controller page in its own browser context, wired to the host: candidates both ways,
// queued until the other side has its description. With `route`, the host's candidates reach the
// page only as route(candidate) gives them (null drops one), the answer loses its own candidates,
// and the page's stay with the page: the host learns the controller from its checks alone.
// `viewport` sizes the page (the browser's default is 1280x720).
export async function connect(browser, origin, host, { id = 'c1', foveated = false, remoteId, route, viewport } = {}) {
  const context = await browser.newContext(viewport ? { viewport } : {});
  await context.grantPermissions(['camera', 'microphone'], { origin });
  const page = await context.newPage();
  const fromPage = [];
  let answered = false;
  await page.exposeFunction('__onCandidate', (_id, c) => {
    if (route) return;
    if (answered) host.call('candidate', { candidate: c }); else fromPage.push(c);
  });
  const toPage = [];
  let pageReady = false;
  host.onEvent((e) => {
    if (e.event !== 'native-ice-candidate') return;
    if (route) {
      const routed = route(e.payload);
      if (routed === null) return;
      e = { ...e, payload: routed };
    }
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
  const answer = route ? res.value.split('\r\n').filter((l) => !l.startsWith('a=candidate:')).join('\r\n') : res.value;
  await page.evaluate(([i, sdp]) => window.setAnswer(i, sdp), [id, answer]);
  pageReady = true;
  for (const c of toPage.splice(0)) await page.evaluate(([i, c]) => window.addCandidate(i, c), [id, c]);
  answered = true;
  for (const c of fromPage.splice(0)) {
    const r = await host.call('candidate', { candidate: c });
    assert.equal(r.ok, true, `candidate refused: ${r.error}`);
  }
  return { context, page, offer, answer: res.value, answerMs, t0 };
}

