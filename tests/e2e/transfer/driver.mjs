// Drives chromium (running the page's transfer cores) against the transfer host harness: used by
// the end-to-end test and by the file-transfer benchmark.
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { Host as HarnessHost, pollPage } from '../session/controller_driver.mjs';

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
export class Host extends HarnessHost {
  constructor() {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zvr-home-'));
    super(HARNESS, [], { HOME: home, XDG_CONFIG_HOME: path.join(home, '.config') });
  }
  until(pred, what, ms = 60000) { return super.until(pred, what, ms); }
  received() { return this.events.filter((e) => e.event === 'file-transfer-received').map((e) => e.payload); }
  async quit() {
    await super.quit();
    fs.rmSync(this.home, { recursive: true, force: true });
  }
}

export const poll = (page, fn, arg, pred, what, ms = 60000) => pollPage(page, fn, arg, pred, what, ms);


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
