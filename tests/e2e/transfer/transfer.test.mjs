// File transfer both ways between chromium running the page's transfer cores and the real host
// session, over loopback only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const HARNESS = process.env.ZVR_TRANSFER_HARNESS;
const UI_DIR = process.env.ZVR_UI_DIR ?? path.join(here, '../../../desktop/ui');
const MiB = 1024 * 1024;
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
];

function patternBytes(n, seed = 1) {
  const out = new Uint8Array(n);
  let x = (seed * 2654435761 + 1) >>> 0;
  for (let i = 0; i < n; i += 1) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}
const sha = (b) => createHash('sha256').update(b).digest('hex');

// The host harness with its own HOME (so Downloads is private to the test).
class Host {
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

async function poll(page, fn, arg, pred, what, ms = 60000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await page.evaluate(fn, arg);
    if (pred(last)) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}: ${JSON.stringify(last)}`);
}

let browser, server, origin, host, page;
before(async () => {
  assert.ok(HARNESS, 'ZVR_TRANSFER_HARNESS must name the host harness');
  const { build } = await import(path.join(UI_DIR, 'node_modules/esbuild/lib/main.js'));
  const out = await build({ entryPoints: [path.join(here, 'page_entry.js')], bundle: true, write: false, format: 'esm', target: 'chrome102' });
  const html = `<!doctype html><meta charset="utf-8"><script type="module">${out.outputFiles[0].text}</script>`;
  server = createServer((req, res) => { res.setHeader('content-type', 'text/html'); res.end(html); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, timeout: 30000 });
  host = new Host();
  page = await (await browser.newContext()).newPage();
  await page.goto(origin);
  await page.waitForFunction(() => typeof window.makeController === 'function');
  const offer = await page.evaluate(() => window.makeController());
  const res = await host.call('offer', { sdp: offer });
  assert.equal(res.ok, true, res.error);
  await page.evaluate((sdp) => window.setAnswer(sdp), res.value);
  // Candidates both ways until every channel is open.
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
});
after(async () => {
  await host?.quit();
  await browser?.close();
  server?.close();
});

const downloads = () => path.join(host.home, 'Downloads', 'Zavro-transfers');

test('20 MiB browser to host arrives byte-exact', async () => {
  const r = await page.evaluate(([s]) => window.sendPattern('up.bin', s, 1), [20 * MiB]);
  assert.equal(r.ok, true, JSON.stringify(r));
  await host.until(() => host.received().some((x) => x.name === 'up.bin'), 'host saved up.bin');
  assert.equal(sha(fs.readFileSync(path.join(downloads(), 'up.bin'))), sha(patternBytes(20 * MiB, 1)));
  console.log(`browser -> host: ${(20 / (r.ms / 1000)).toFixed(1)} MiB/s`);
});

test('20 MiB host to browser arrives byte-exact', async () => {
  const file = path.join(host.home, 'down.bin');
  fs.writeFileSync(file, patternBytes(20 * MiB, 2));
  const t0 = Date.now();
  const r = await host.call('send_file', { path: file });
  assert.equal(r.ok, true, r.error);
  const saved = await page.evaluate(() => window.t.saved['down.bin']);
  assert.deepEqual(saved, { size: 20 * MiB, sha: sha(patternBytes(20 * MiB, 2)) });
  console.log(`host -> browser: ${(20 / ((Date.now() - t0) / 1000)).toFixed(1)} MiB/s`);
});

test('a lane closed mid-way fails the attempt; new lanes resume to the right bytes', async () => {
  const size = 8 * MiB;
  const first = await page.evaluate(([s]) => window.sendPattern('lane.bin', s, 3, 40), [size]);
  assert.equal(first.ok, false);
  await page.evaluate(() => window.recoverLanes());
  const resumesBefore = await page.evaluate(() => window.t.resumes.length);
  const second = await page.evaluate(([s]) => window.sendPattern('lane.bin', s, 3), [size]);
  assert.equal(second.ok, true, JSON.stringify(second));
  const resumedAt = await page.evaluate((n) => window.t.resumes[n], resumesBefore);
  assert.ok(resumedAt > 0 && resumedAt < size, `resumed at ${resumedAt}`);
  await host.until(() => host.received().some((x) => x.name === 'lane.bin'), 'host saved lane.bin');
  assert.equal(sha(fs.readFileSync(path.join(downloads(), 'lane.bin'))), sha(patternBytes(size, 3)));
});

test('a cancel from either side stops a host send', async () => {
  const file = path.join(host.home, 'cancel.bin');
  fs.writeFileSync(file, patternBytes(64 * MiB, 4));
  // From the page: its receiver cancels once data flows.
  let sent = host.call('send_file', { path: file });
  await poll(page, () => window.receiving(), null, (n) => n !== null && n > 0, 'page receiving');
  await page.evaluate(() => window.cancelReceive());
  assert.equal((await sent).error, 'file_transfer_cancelled_by_user');
  // From the host: the page's receive ends and nothing is saved.
  sent = host.call('send_file', { path: file });
  await poll(page, () => window.receiving(), null, (n) => n !== null && n > 0, 'page receiving again');
  assert.equal((await host.call('cancel')).ok, true);
  assert.equal((await sent).error, 'file_transfer_cancelled_by_user');
  await poll(page, () => window.receiving(), null, (n) => n === null, 'page receive ended');
  assert.equal(await page.evaluate(() => window.t.saved['cancel.bin']), undefined);
});

test('a hostile file name lands cleaned inside the receive folder', async () => {
  const r = await page.evaluate(() => window.sendPattern('../../evil\u0001na:me.txt', 1000, 5));
  assert.equal(r.ok, true, JSON.stringify(r));
  await host.until(() => host.received().some((x) => x.name === 'evil_na_me.txt'), 'host saved the hostile name');
  assert.ok(fs.existsSync(path.join(downloads(), 'evil_na_me.txt')));
  assert.ok(!fs.existsSync(path.join(host.home, 'evil_na_me.txt')));
});
