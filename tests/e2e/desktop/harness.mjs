// Runs the real desktop program under a private Xvfb and drives its window through Qt WebEngine's
// remote-debugging port with playwright-core.
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';

const run = promisify(execFile);

export const APP = process.env.ZVR_DESKTOP_EXE;
export const X11_CLOSE = process.env.ZVR_X11_CLOSE;

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The default bound is for a starved machine (two suites at once on two cores), not a fast one:
// a wait ends as soon as its condition holds.
export async function waitFor(what, fn, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

export function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `zvr-${name}-`));
}

// Xvfb picks a free display itself and reports it on fd 3. Servers started at the same moment by
// parallel tests can race for one number; the loser exits and the next try takes another.
// -noreset: by default the server resets when its last client leaves, and a client connecting
// during that reset is refused (a tray host started just after a probe exits at once).
// scripts/test.sh gives each run private X sockets, so a display number is this run's alone.
export async function startXvfb({ screen = '1280x1024x24' } = {}) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await startXvfbOnce(screen);
    } catch (err) {
      if (attempt >= 5) throw err;
      await new Promise((r) => setTimeout(r, 100 * attempt));
    }
  }
}

async function startXvfbOnce(screen) {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    proc.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(`:${text.trim()}`);
    });
    proc.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return {
    display,
    async stop() {
      proc.kill('SIGTERM');
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
    },
  };
}

// A tray host for the display (XEmbed), so that the program shows its tray icon.
export async function startTray(display) {
  const proc = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '24'], {
    env: { ...process.env, DISPLAY: display },
    stdio: 'ignore',
  });
  let exited = null;
  proc.once('exit', (code, signal) => (exited = signal ?? code));
  // Ready once it owns the screen's tray selection; the program looks for it at start. A fresh
  // HOME makes its toolkit build its caches first, which takes long on a busy machine.
  await waitFor('the tray manager', async () => {
    if (exited !== null) throw new Error(`trayer exited (${exited}) before owning the tray`);
    try {
      await x(display, X11_CLOSE, '--tray-owner');
      return true;
    } catch {
      return false;
    }
  }, 60000);
  return {
    async stop() {
      proc.kill('SIGTERM');
      await new Promise((r) => (proc.exitCode !== null ? r() : proc.once('exit', r)));
    },
  };
}

export async function x(display, cmd, ...args) {
  const { stdout } = await run(cmd, args, { env: { ...process.env, DISPLAY: display } });
  return stdout;
}

// A port for a program that must be told one (it cannot report a port the system chose). It comes
// from below the range the system hands out for port 0 and for outgoing connections, so that the
// relays, browsers and ICE sockets of tests running beside this one cannot take it before the
// program binds it; it is free at the moment it is returned.
const OWN_PORTS = { from: 20000, to: 32000 };
export async function freePort() {
  for (let tries = 0; ; tries++) {
    const port = OWN_PORTS.from + Math.floor(Math.random() * (OWN_PORTS.to - OWN_PORTS.from));
    const free = await new Promise((resolve) => {
      const srv = net.createServer();
      srv.once('error', () => resolve(false));
      srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
    });
    if (free) return port;
    if (tries > 100) throw new Error('no free port below the ephemeral range');
  }
}

export function getJson(url) {
  return new Promise((resolve) => {
    http
      .get(url, (res) => {
        let body = '';
        res.on('data', (d) => (body += d));
        res.on('end', () => {
          try {
            resolve(JSON.parse(body));
          } catch {
            resolve(null);
          }
        });
      })
      .on('error', () => resolve(null));
  });
}

// Everything the program may write goes under `root`: home, configuration, profile.
export function makeSandbox() {
  const root = tempDir('desktop');
  const dirs = {
    root,
    home: path.join(root, 'home'),
    config: path.join(root, 'config'),
    profile: path.join(root, 'profile'),
    bin: path.join(root, 'bin'),
    opened: path.join(root, 'opened.txt'),
  };
  fs.mkdirSync(path.join(dirs.home, 'Desktop'), { recursive: true });
  fs.mkdirSync(dirs.bin);
  // Stands in for the system browser: records what the program asked it to open.
  fs.writeFileSync(path.join(dirs.bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${dirs.opened}'\n`, {
    mode: 0o755,
  });
  return dirs;
}

// Spawns the relay binary with `args` and a state file of its own, removed when it exits: never
// the user's own bindings (the relay's default), and never a file another relay holds (a running
// relay locks its file, so a second one on the same file refuses to start). An explicit `--state`
// in `args` wins.
export function spawnRelay(bin, args = [], options = {}) {
  let dir = null;
  if (!args.includes('--state')) {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zvr-relay-state-'));
    args = [...args, '--state', path.join(dir, 'bindings')];
  }
  const proc = spawn(bin, args, options);
  if (dir) proc.once('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return proc;
}

// Starts the relay binary on a free loopback port with `args`; resolves once it listens.
export async function startRelayProcess(bin, args = []) {
  const proc = spawnRelay(bin, ['--listen', '127.0.0.1:0', ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let buf = '';
    proc.stdout.on('data', (d) => {
      buf += d;
      const m = buf.match(/listening on [^:]+:(\d+)/);
      if (m) resolve(Number(m[1]));
    });
    proc.once('exit', () => reject(new Error('relay exited')));
  });
  return { proc, port, url: `ws://127.0.0.1:${port}/ws` };
}

// SIGTERM, and SIGKILL when a process has not gone after 15 s.
export function stopProcess(proc) {
  if (!proc || proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  proc.kill('SIGTERM');
  const timer = setTimeout(() => proc.kill('SIGKILL'), 15000);
  return new Promise((r) => proc.once('exit', () => r(clearTimeout(timer))));
}

// A private session bus. It allows eavesdropping, so that a test can watch the keyring's calls.
export async function startBus(dir) {
  const conf = path.join(dir, 'bus.conf');
  fs.writeFileSync(
    conf,
    '<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" ' +
      '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n' +
      `<busconfig><type>session</type><listen>unix:dir=${dir}</listen><policy context="default">` +
      '<allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy></busconfig>\n',
  );
  const proc = spawn('dbus-daemon', [`--config-file=${conf}`, '--print-address=1', '--nofork'], { stdio: ['ignore', 'pipe', 'inherit'] });
  const address = await new Promise((resolve, reject) => {
    let text = '';
    proc.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim());
    });
    proc.once('exit', () => reject(new Error('dbus-daemon exited')));
  });
  return { proc, address };
}

export async function nameOwned(address, name) {
  try {
    const { stdout } = await run('dbus-send', [`--bus=${address}`, '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', `string:${name}`]);
    return stdout.includes('boolean true');
  } catch {
    return false;
  }
}

// An unlocked secret store on the bus at `address`, its files under `dir`.
export async function startKeyring(address, dir) {
  fs.mkdirSync(path.join(dir, 'run'), { mode: 0o700 });
  const proc = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env: { ...process.env, HOME: dir, XDG_DATA_HOME: path.join(dir, 'data'), XDG_RUNTIME_DIR: path.join(dir, 'run'), DBUS_SESSION_BUS_ADDRESS: address },
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  proc.stdin.end('test-keyring-password');
  await waitFor('the keyring on the private bus', () => nameOwned(address, 'org.freedesktop.secrets'), 60000);
  return proc;
}

// The program's environment: everything under the sandbox, plus `extra` (bus, relay...).
function appEnv(display, sandbox, extra) {
  const env = {
    PATH: `${sandbox.bin}:${process.env.PATH}`,
    HOME: sandbox.home,
    XDG_CONFIG_HOME: sandbox.config,
    XDG_DATA_HOME: path.join(sandbox.root, 'data'),
    XDG_RUNTIME_DIR: sandbox.root,
    DISPLAY: display,
    QT_QPA_PLATFORM: 'xcb',
    ZVR_PROFILE_DIR: sandbox.profile,
    LANG: 'C.UTF-8',
    ...extra,
  };
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  return env;
}

// `zvr_desktop --set-password` with the password on standard input, as a person sets it up;
// resolves to its exit code and output.
export function setPassword(display, sandbox, password, { env = {} } = {}) {
  const proc = spawn(APP, ['--set-password'], { env: appEnv(display, sandbox, env), stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  proc.stdin.end(`${password}\n`);
  return new Promise((resolve) => proc.once('exit', (code) => resolve({ code, output })));
}

// The program on `display`, its page reached over CDP. `env`: more environment (a private bus,
// the relay's address...).
export async function startApp(display, sandbox, { env: extra = {} } = {}) {
  const port = await freePort();
  // Without a bus of its own the program's secret-store calls (its device key at the first login)
  // would reach a bus the toolkit autolaunches, whose keyring asks for a password in a window.
  const services = [];
  if (!extra.DBUS_SESSION_BUS_ADDRESS) {
    const dir = fs.mkdtempSync(path.join(sandbox.root, 'bus-'));
    const bus = await startBus(dir);
    services.push(bus.proc, await startKeyring(bus.address, fs.mkdtempSync(path.join(dir, 'keyring-'))));
    extra = { ...extra, DBUS_SESSION_BUS_ADDRESS: bus.address };
  }
  const env = appEnv(display, sandbox, { QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...extra });
  const proc = spawn(APP, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  proc.once('exit', () => services.forEach((p) => p.kill('SIGTERM')));
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const exited = new Promise((r) => proc.once('exit', (code, signal) => r({ code, signal })));

  // A program that never comes up says why: its exit and the end of its output go into the error.
  let gone = null;
  exited.then((e) => (gone = e));
  const lastOutput = () => `its output ended:\n${output.split('\n').slice(-40).join('\n')}`;
  await waitFor('the remote-debugging port', () => gone ?? getJson(`http://127.0.0.1:${port}/json/version`), 60000).catch((err) => {
    proc.kill('SIGKILL');
    throw new Error(`${err.message} (port ${port}, still running); ${lastOutput()}`);
  });
  if (gone) throw new Error(`the program exited before its page came up (${JSON.stringify(gone)}); ${lastOutput()}`);
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`, { noDefaults: true });
  const page = await waitFor('the main page', () =>
    browser.contexts().flatMap((c) => c.pages()).find((p) => p.url() === 'zvr://app/index.html'),
  );
  await waitFor('the page to be ready', () => page.evaluate(() => document.documentElement.dataset.ready === 'true'), 60000);

  return {
    proc,
    page,
    browser,
    exited,
    output: () => output,
    async windowId() {
      const ids = (await x(display, 'xdotool', 'search', '--pid', String(proc.pid))).trim().split('\n');
      for (const id of ids.filter(Boolean)) {
        if ((await x(display, 'xdotool', 'getwindowname', id)).trim() !== 'Zavro') continue;
        if (/WM_NORMAL_HINTS\(/.test(await x(display, 'xprop', '-id', id, 'WM_NORMAL_HINTS'))) return id;
      }
      return null;
    },
    // Viewable top-level windows of the program, e.g. to tell when a popup menu appeared.
    async viewableWindows() {
      const ids = (await x(display, 'xdotool', 'search', '--onlyvisible', '--pid', String(proc.pid)).catch(() => ''))
        .trim()
        .split('\n');
      return ids.filter(Boolean);
    },
    // Opens the tray icon's menu, waits until it is on screen and clicks its item `index` of
    // `count` (items share the menu's height evenly, give or take its margins).
    async chooseTrayMenuItem(icon, index, count) {
      const before = new Set(await this.viewableWindows());
      // On a starved machine a click can be lost between the tray and the program: a menu that has
      // not opened within a while is asked for again.
      let clickedAt = 0;
      const menu = await waitFor('the tray menu', async () => {
        const opened = (await this.viewableWindows()).find((id) => !before.has(id));
        if (opened) return opened;
        if (Date.now() - clickedAt > 10000) {
          await x(display, 'xdotool', 'mousemove', '--window', icon, '5', '5', 'click', '3');
          clickedAt = Date.now();
        }
        return null;
      }, 90000);
      const info = await x(display, 'xwininfo', '-id', menu);
      const width = Number(/Width: (\d+)/.exec(info)[1]);
      const height = Number(/Height: (\d+)/.exec(info)[1]);
      const y = Math.round((height * (index + 0.5)) / count);
      await x(display, 'xdotool', 'mousemove', '--window', menu, String(Math.round(width / 2)), String(y), 'click', '1');
    },
    async trayIconId() {
      const ids = (await x(display, 'xdotool', 'search', '--pid', String(proc.pid))).trim().split('\n');
      for (const id of ids) {
        // A window of the program may go away between the search and this look at it.
        const info = await x(display, 'xwininfo', '-id', id).catch(() => '');
        const width = Number(/Width: (\d+)/.exec(info)?.[1]);
        const height = Number(/Height: (\d+)/.exec(info)?.[1]);
        if (width <= 64 && height <= 64 && /IsViewable/.test(info)) return id;
      }
      return null;
    },
    async stop() {
      await browser.close().catch(() => {});
      if (proc.exitCode === null) proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 15000);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
  };
}

export async function mapState(display, id) {
  const info = await x(display, 'xwininfo', '-id', id);
  return /Map State: (\w+)/.exec(info)[1];
}
