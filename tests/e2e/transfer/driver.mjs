// Drives chromium (running the page's transfer cores) against the transfer host harness: used by
// the end-to-end test and by the file-transfer benchmark.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const here = path.dirname(fileURLToPath(import.meta.url));
const HARNESS = process.env.ZVR_TRANSFER_HARNESS;
const UI_DIR = process.env.ZVR_UI_DIR ?? path.join(here, '../../../desktop/ui');
export const MiB = 1024 * 1024;
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
];

export function patternBytes(n, seed = 1) {
  const out = new Uint8Array(n);
  let x = (seed * 2654435761 + 1) >>> 0;
  for (let i = 0; i < n; i += 1) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}
export const sha = (b) => createHash('sha256').update(b).digest('hex');

// The host harness with its own HOME (so Downloads is private to the test).
export class Host {
  constructor() {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'zvr-home-'));
    this.proc = spawn(HARNESS, [], {
      env: { ...process.env, HOME: this.home, XDG_CONFIG_HOME: path.join(this.home, '.config'), ZVR_ICE_LOCAL_ADDRESSES: '127.0.0.1' },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.nextId = 1;
    this.pending = new Map();
    this.events = [];
    this.log = [];
    this.waiters = [];
    for (const stream of [this.proc.stdout, this.proc.stderr]) {
      let buf = '';
      stream.on('data', (d) => {
        buf += d.toString();
        let i;
        while ((i = buf.indexOf('\n')) >= 0) {
          this.line(buf.slice(0, i));
          buf = buf.slice(i + 1);
        }
      });
    }
    this.exited = new Promise((r) => this.proc.on('exit', r));
  }
  line(line) {
    const at = line.indexOf('@@');
    if (at >= 0) {
      const msg = JSON.parse(line.slice(at + 2));
      if (msg.id !== undefined && this.pending.has(msg.id)) {
        this.pending.get(msg.id)(msg);
        this.pending.delete(msg.id);
      } else if (msg.event) {
        this.events.push(msg);
      }
    } else {
      this.log.push(line);
    }
    if (process.env.ZVR_TEST_VERBOSE) console.error('host| ' + line);
    this.waiters = this.waiters.filter((w) => !w());
  }
  call(cmd, args = {}) {
    const id = this.nextId++;
    this.proc.stdin.write(JSON.stringify({ id, cmd, ...args }) + '\n');
    return new Promise((resolve) => this.pending.set(id, resolve));
  }
  until(pred, what, ms = 60000) {
    if (pred()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}\n${this.log.slice(-20).join('\n')}`)), ms);
      this.waiters.push(() => {
        if (!pred()) return false;
        clearTimeout(timer);
        resolve();
        return true;
      });
    });
  }
  received() { return this.events.filter((e) => e.event === 'file-transfer-received').map((e) => e.payload); }
  async quit() {
    this.proc.stdin.write(JSON.stringify({ cmd: 'quit' }) + '\n');
    await this.exited;
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

export async function poll(page, fn, arg, pred, what, ms = 60000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await page.evaluate(fn, arg);
    if (pred(last)) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}: ${JSON.stringify(last)}`);
}


// A browser page connected to a fresh host; every file channel open.
export async function connectPair() {
  assert.ok(HARNESS, 'ZVR_TRANSFER_HARNESS must name the host harness');
  const { build } = await import(path.join(UI_DIR, 'node_modules/esbuild/lib/main.js'));
  const out = await build({ entryPoints: [path.join(here, 'page_entry.js')], bundle: true, write: false, format: 'esm', target: 'chrome102' });
  const html = `<!doctype html><meta charset="utf-8"><script type="module">${out.outputFiles[0].text}</script>`;
  const server = createServer((req, res) => { res.setHeader('content-type', 'text/html'); res.end(html); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, timeout: 30000 });
  const host = new Host();
  const page = await (await browser.newContext()).newPage();
  await page.goto(origin);
  await page.waitForFunction(() => typeof window.makeController === 'function');
  const offer = await page.evaluate(() => window.makeController());
  const res = await host.call('offer', { sdp: offer });
  assert.equal(res.ok, true, res.error);
  await page.evaluate((sdp) => window.setAnswer(sdp), res.value);
  let seen = 0;
  let busy = false;
  const pump = setInterval(async () => {
    if (busy) return;
    busy = true;
    try {
      const cands = host.events.filter((e) => e.event === 'native-ice-candidate');
      const fresh = cands.slice(seen);
      seen = cands.length;
      for (const e of fresh) await page.evaluate((c) => window.addCandidate(c), e.payload).catch(() => {});
      for (const c of await page.evaluate(() => window.takeCandidates()).catch(() => [])) await host.call('candidate', { candidate: c });
    } finally {
      busy = false;
    }
  }, 50);
  try {
    await poll(page, () => window.openState(), null, (s) => s.every((x) => x === 'open'), 'file channels open');
  } finally {
    clearInterval(pump);
  }
  await host.until(() => host.log.some((l) => l.includes('Split control channel is ready')), 'host control channel');
  const close = async () => {
    await host.quit();
    await browser.close();
    server.close();
  };
  return { host, page, browser, close };
}
