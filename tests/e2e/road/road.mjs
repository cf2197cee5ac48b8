// The pieces of the road tests, shared with the page benchmarks: the relay serving the built page,
// the host, and a browser page driven through its own UI.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Host, CHROMIUM_ARGS, chromium } from '../session/controller_driver.mjs';

export { chromium, CHROMIUM_ARGS };
export const DIST = process.env.ZVR_ROAD_DIST;
export const HOST_ID = '111111111';
export const HOST_PASSWORD = 'roadpass42'; // the form removes dashes from passwords

// The four painted quadrants of the host's screen: centres and colours.
export const QUADRANTS = [
  { at: [320, 180], rgb: [255, 0, 0] },
  { at: [960, 180], rgb: [0, 255, 0] },
  { at: [320, 540], rgb: [0, 0, 255] },
  { at: [960, 540], rgb: [255, 255, 255] },
];

async function freePort() {
  const s = createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// The relay on loopback, serving `dist` and accepting its own origin.
export async function startRelay(dist = DIST) {
  if (!dist || !existsSync(join(dist, 'index.html'))) throw new Error(`no built page at ${dist} (ZVR_ROAD_DIST)`);
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const proc = spawn(process.env.ZVR_RELAY_BIN, ['--listen', `127.0.0.1:${port}`, '--allow-origin', origin, '--static', dist], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const log = [];
  await new Promise((resolve, reject) => {
    let buf = '';
    const onData = (d) => {
      buf += d.toString();
      log.push(d.toString());
      if (/listening on/.test(buf)) resolve();
    };
    proc.stdout.on('data', onData);
    proc.stderr.on('data', (d) => log.push(d.toString()));
    proc.on('exit', (code) => reject(new Error(`relay exited (${code}): ${log.join('')}`)));
  });
  return { origin, wsUrl: `ws://127.0.0.1:${port}/ws`, log, stop: () => proc.kill() };
}

// The host that answers. Today a native host on its own Xvfb (road_host.cpp); the desktop program
// takes its place here once its page answers offers. It must offer: until(pred, what, ms), hasLog,
// events, pointer() → {x, y}, typedText() → text, clipboard() → text, setClipboard(text), quit().
export async function startHost({ wsUrl, id = HOST_ID, password = HOST_PASSWORD }) {
  // Its own HOME and XDG config, so that received files land in a private Downloads folder.
  const home = mkdtempSync(join(tmpdir(), 'zvr-road-home-'));
  const host = new Host(process.env.ZVR_ROAD_HOST, ['--id', id, '--password', password], {
    ZVR_SIGNALING_URL: wsUrl, HOME: home, XDG_CONFIG_HOME: join(home, '.config'),
  });
  await host.until(() => host.events.some((e) => e.event === 'signaling-status' && e.payload === 'online'), 'host online', 30000);
  host.pointer = async () => (await host.call('pointer')).value;
  host.typedText = async () => (await host.call('text')).value;
  host.clipboard = async () => (await host.call('clipboard')).value;
  host.setClipboard = async (text) => host.call('set_clipboard', { text });
  host.sendFile = async (path) => host.call('send_file', { path });
  return host;
}

// A fresh browser context on the relay's page; resolves once the page's own socket has logged in.
export async function openPage(browser, relay) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: relay.origin });
  const page = await context.newPage();
  const dialogs = [];
  if (process.env.ZVR_TEST_VERBOSE) page.on('console', (m) => console.error(`page| ${m.type()} ${m.text()}`));
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  // The relay may name its own endpoint in the page; where it does not, the test does.
  await page.addInitScript((url) => {
    if (!window.__SIGNALING_URL__) window.__SIGNALING_URL__ = url;
  }, relay.wsUrl);
  const loggedIn = new Promise((resolve) => {
    page.on('websocket', (ws) => ws.on('framesent', (f) => {
      if (typeof f.payload === 'string' && f.payload.includes('"type":"login"')) resolve();
    }));
  });
  await page.goto(relay.origin);
  await loggedIn;
  return { context, page, dialogs };
}

// The page's texts in its language, from the built locale files.
export async function pageTexts(page, dist = DIST) {
  const lang = await page.evaluate(() => document.getElementById('language-select')?.value || localStorage.getItem('Zavro_lang') || 'en');
  const file = join(dist, 'locales', `${lang}.json`);
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : {};
}

// Through the form: ID with dashes as a person types it, the password, the button.
export async function connectThroughForm(page, id, password) {
  await page.fill('#remote-id-input', `${id.slice(0, 3)}-${id.slice(3, 6)}-${id.slice(6)}`);
  await page.fill('#access-pin-input', password);
  await page.click('#btn-connect');
}

export async function waitFor(page, fn, arg, pred, what, ms = 20000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await page.evaluate(fn, arg);
    if (pred(last)) return last;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}: ${JSON.stringify(last).slice(0, 1000)}`);
}

// The colours of the session view's picture at points of the host's screen.
export function sampleVideo(points) {
  const v = document.getElementById('remote-video');
  if (!v || !v.videoWidth) return null;
  const c = document.createElement('canvas');
  c.width = v.videoWidth;
  c.height = v.videoHeight;
  const g = c.getContext('2d');
  g.drawImage(v, 0, 0);
  const colours = points.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
  return { width: v.videoWidth, height: v.videoHeight, colours };
}

// Where a point of the host's screen lies on the page (object-fit "contain").
export function screenToClient([sx, sy]) {
  const v = document.getElementById('remote-video');
  const r = v.getBoundingClientRect();
  const A = v.videoWidth / v.videoHeight;
  let w = r.width;
  let h = r.height;
  if (r.width / r.height > A) w = r.height * A;
  else h = r.width / A;
  const left = r.left + (r.width - w) / 2;
  const top = r.top + (r.height - h) / 2;
  return { x: left + (sx / v.videoWidth) * w, y: top + (sy / v.videoHeight) * h };
}
