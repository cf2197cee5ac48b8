// The pieces of the road tests, shared with the page benchmarks: the relay serving the built page,
// the desktop program as host on its own display, and a browser page driven through its own UI.
import { spawn, execFile } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { CHROMIUM_ARGS, chromium, pollPage } from '../session/controller_driver.mjs';
import {
  freePort, makeSandbox, setPassword, spawnRelay, startApp, startBus, startKeyring, startXvfb, stopProcess, tempDir,
  waitFor as waitUntil,
} from '../desktop/harness.mjs';

export { chromium, CHROMIUM_ARGS, waitUntil };
export const DIST = process.env.ZVR_ROAD_DIST;
export const HOST_PASSWORD = 'roadpass42';
const SCREEN = process.env.ZVR_ROAD_SCREEN;
const run = promisify(execFile);

// The four quadrants zvr_road_screen shows on the host's screen: centres and colours.
export const QUADRANTS = [
  { at: [320, 180], rgb: [255, 0, 0] },
  { at: [960, 180], rgb: [0, 255, 0] },
  { at: [320, 540], rgb: [0, 0, 255] },
  { at: [960, 540], rgb: [255, 255, 255] },
];

// The relay on loopback, serving `dist` and accepting its own origin; `extra`: more of its options.
export async function startRelay(dist = DIST, extra = []) {
  if (!dist || !existsSync(join(dist, 'index.html'))) throw new Error(`no built page at ${dist} (ZVR_ROAD_DIST)`);
  const port = await freePort();
  const origin = `http://127.0.0.1:${port}`;
  const proc = spawnRelay(process.env.ZVR_RELAY_BIN, ['--listen', `127.0.0.1:${port}`, '--allow-origin', origin, '--static', dist, ...extra], {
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

// The screen client (zvr_road_screen): its answers in order, one command at a time.
function startScreen(display) {
  const proc = spawn(SCREEN, [display], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = [];
  let buf = '';
  proc.stdout.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      lines.push(buf.slice(0, i));
      buf = buf.slice(i + 1);
    }
    while (waiters.length && lines.length) waiters.shift()(lines.shift());
  });
  const exited = new Promise((r) => proc.once('exit', r));
  const next = () => Promise.race([
    new Promise((resolve) => (lines.length ? resolve(lines.shift()) : waiters.push(resolve))),
    exited.then(() => { throw new Error('zvr_road_screen ended'); }),
  ]);
  let queue = Promise.resolve();
  // Each answer within 15 s, so a stuck client fails the case that asked instead of the whole file.
  const ask = (cmd) => (queue = queue.catch(() => {}).then(() => {
    proc.stdin.write(`${cmd}\n`);
    let timer;
    return Promise.race([
      next(),
      new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`zvr_road_screen did not answer ${cmd}`)), 60000); }),
    ]).finally(() => clearTimeout(timer));
  }));
  return { proc, ready: next(), ask };
}

// The host: the desktop program on a private 1280×720 Xvfb with its own bus, keyring and HOME,
// its unattended password set with `zvr_desktop --set-password` before it starts, logged in to
// the relay at `wsUrl`. What it does is watched on its display: the X pointer, the text typed into
// the focused window, the X clipboard; received files land in its HOME's Downloads folder.
export async function startHost({ wsUrl, password = HOST_PASSWORD }) {
  if (!SCREEN) throw new Error('ZVR_ROAD_SCREEN names no screen client');
  const dir = tempDir('road-host');
  const started = []; // stops, in reverse order
  const host = { app: null };
  const stopAll = async () => {
    if (host.app) await host.app.stop();
    host.app = null;
    while (started.length) await started.pop()();
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    const xvfb = await startXvfb({ screen: '1280x720x24' });
    started.push(() => xvfb.stop());
    const { display } = xvfb;
    const bus = await startBus(dir);
    started.push(() => stopProcess(bus.proc));
    host.busAddress = bus.address;
    mkdirSync(join(dir, 'keyring'));
    const keyring = await startKeyring(bus.address, join(dir, 'keyring'));
    started.push(() => stopProcess(keyring));
    const screen = startScreen(display);
    started.push(() => stopProcess(screen.proc));
    if ((await screen.ready) !== 'ready') throw new Error('zvr_road_screen did not start');
    const sandbox = makeSandbox();
    started.push(() => rmSync(sandbox.root, { recursive: true, force: true }));
    host.home = sandbox.home;

    const env = {
      DBUS_SESSION_BUS_ADDRESS: bus.address,
      ZVR_SIGNALING_URL: wsUrl,
      ZVR_ICE_SERVERS_OVERRIDE: '[]',
      ZVR_ICE_LOCAL_ADDRESSES: '127.0.0.1',
    };
    const set = await setPassword(display, sandbox, password, { env });
    if (set.code !== 0) throw new Error(`zvr_desktop --set-password failed (${set.code}): ${set.output}`);
    const xenv = { ...process.env, DISPLAY: display };
    const x = async (cmd, ...args) => (await run(cmd, args, { env: xenv })).stdout;

    // Starts the program (again: the same HOME, profile and device ID) and waits until it is online.
    host.start = async () => {
      host.app = await startApp(display, sandbox, { env });
      if (process.env.ZVR_TEST_VERBOSE) {
        for (const s of [host.app.proc.stdout, host.app.proc.stderr]) s.on('data', (d) => process.stderr.write(`host| ${d}`));
      }
      // Its window opens at start: the painted screen goes back on top, with the focus.
      if ((await screen.ask('raise')) !== 'raised') throw new Error('zvr_road_screen could not raise its windows');
      const { page } = host.app;
      await waitUntil('the host to be online', () => page.evaluate(() => document.getElementById('val-signaling-status').classList.contains('status-active')), 60000);
      host.id = await page.evaluate(() => localStorage.getItem('Zavro_my_id'));
      if (!/^\d{9}$/.test(host.id ?? '')) throw new Error(`the program shows no device ID: ${host.id}`);
    };
    // Gone at once, as when the machine loses power: no goodbye to anyone.
    host.kill = async () => {
      const { app } = host;
      host.app = null;
      // Killed before the debugging connection closes: closing first waits on a program that may be
      // too busy to answer.
      app.proc.kill('SIGKILL');
      await app.exited;
      await app.browser.close().catch(() => {});
    };
    // The X server ends under the running program (a session logging out, a crashed server).
    host.stopDisplay = () => xvfb.stop();
    host.output = () => host.app?.output() ?? '';
    host.untilOutput = (text, what, ms = 60000) => waitUntil(what, () => host.output().includes(text), ms);
    host.pointer = async () => {
      const at = JSON.parse(await screen.ask('pointer'));
      if (at.error) throw new Error(at.error);
      return at;
    };
    host.typedText = async () => JSON.parse(await screen.ask('text')).text;
    // The X clipboard's text; empty while nobody owns it.
    host.clipboard = () => x('xclip', '-selection', 'clipboard', '-o').catch(() => '');
    // xclip owns the clipboard with `text` until another client takes it (then it ends).
    host.setClipboard = async (text) => {
      const owner = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-i'], { env: xenv, stdio: ['pipe', 'ignore', 'ignore'] });
      started.push(() => stopProcess(owner));
      owner.stdin.end(text);
      await waitUntil('xclip to own the clipboard', async () => (await host.clipboard()) === text, 60000);
    };
    // A file to the controller, through the page's own command: resolves to {ok, error}.
    host.sendFile = (path) => host.app.page.evaluate(async (p) => {
      try {
        await window.__ZVR__.invoke('send_file_to_client', { path: p });
        return { ok: true };
      } catch (err) {
        return { ok: false, error: String(err?.message ?? err) };
      }
    }, path);
    host.quit = stopAll;
    await host.start();
    return host;
  } catch (err) {
    await stopAll().catch(() => {});
    throw err;
  }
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
  // The offers this page sent: how often it called.
  const offers = [];
  const loggedIn = new Promise((resolve) => {
    page.on('websocket', (ws) => ws.on('framesent', (f) => {
      if (typeof f.payload !== 'string') return;
      if (f.payload.includes('"type":"login"')) resolve();
      if (f.payload.includes('"type":"offer"')) offers.push(f.payload);
    }));
  });
  await page.goto(relay.origin);
  await loggedIn;
  return { context, page, dialogs, offers };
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

export const waitFor = (page, fn, arg, pred, what, ms = 20000) => pollPage(page, fn, arg, pred, what, ms);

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
