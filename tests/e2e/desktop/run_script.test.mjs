// The README's run command (scripts/run.sh) on what is built: it brings up relay, page and host on
// a machine without display, session bus or sound server, says where to go, stops cleanly on
// SIGTERM and on SIGINT to its own PID, refuses a taken port and leaves a user-set relay alone; a
// person's first session through it: the password set from another folder, the window telling
// the truth about it, a controller that hears the host, a terminal that stays quiet.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { chromium, CHROMIUM_ARGS } from '../session/controller_driver.mjs';
import { freePort, getJson, tempDir, waitFor } from './harness.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const BUILD = process.env.ZVR_BUILD_DIR;

function listening(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

function get(url) {
  return new Promise((resolve) => {
    http
      .get(url, (res) => {
        let body = '';
        res.on('data', (d) => (body += d));
        res.on('end', () => resolve({ status: res.statusCode, body }));
      })
      .on('error', () => resolve(null));
  });
}

// Every process below `pid`, from /proc.
function descendants(pid) {
  const parent = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const out = [];
  const walk = (p) => {
    for (const [child, pp] of parent) if (pp === p) out.push(child), walk(child);
  };
  walk(pid);
  return out;
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] !== 'Z';
  } catch {
    return false;
  }
};

// run.sh keeps its logs (relay.log, zavro.log, ...) in its build folder. Each run here gets a
// folder of its own linking to the built programs, so that neither the person's own run command
// nor another test run on the same build tree reads this run's lines or has its own overwritten.
const privateBuilds = [];
process.on('exit', () => privateBuilds.forEach((dir) => fs.rmSync(dir, { recursive: true, force: true })));
function privateBuild() {
  const dir = tempDir('run-build');
  privateBuilds.push(dir);
  for (const entry of fs.readdirSync(BUILD)) {
    if (!/\.log(\.\d+)?$/.test(entry)) fs.symlinkSync(path.join(BUILD, entry), path.join(dir, entry));
  }
  return dir;
}

function startScript(env, cwd = ROOT, build = privateBuild()) {
  const child = spawn('bash', [path.join(ROOT, 'scripts/run.sh')], {
    cwd,
    env: { ...env, ZVR_SKIP_BUILD: '1', ZVR_BUILD_DIR: build },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  return { child, exited, build, output: () => output };
}

// What each process below the script is doing, thread by thread: the state and kernel wait of
// every thread, so that a stop that hangs says where.
function processReport(pid) {
  const lines = [];
  for (const p of [pid, ...descendants(pid)]) {
    const read = (file) => {
      try {
        return fs.readFileSync(`/proc/${p}/${file}`, 'utf8');
      } catch {
        return '';
      }
    };
    const pending = /ShdPnd:\s*(\w+)/.exec(read('status'))?.[1];
    lines.push(`${p}: ${read('cmdline').split('\0').join(' ').trim()} (signals pending: ${pending})`);
    let tasks = [];
    try {
      tasks = fs.readdirSync(`/proc/${p}/task`);
    } catch {}
    for (const t of tasks) {
      const stat = read(`task/${t}/stat`);
      const state = stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
      const mask = (name) => new RegExp(`${name}:\\s*(\\w+)`).exec(read(`task/${t}/status`))?.[1];
      lines.push(`  ${t} ${read(`task/${t}/comm`).trim()} ${state} ${read(`task/${t}/wchan`)} blocked ${mask('SigBlk')} pending ${mask('SigPnd')}`);
    }
  }
  return lines.join('\n');
}

// The script's exit, or a failure after `ms` that says what was still running and what the
// program last logged.
async function exitWithin(run, ms) {
  let timer;
  const late = new Promise((r) => (timer = setTimeout(() => r(null), ms)));
  const result = await Promise.race([run.exited, late]);
  clearTimeout(timer);
  if (result) return result;
  let log = '';
  try {
    log = fs.readFileSync(path.join(run.build, 'zavro.log'), 'utf8').split('\n').slice(-40).join('\n');
  } catch {}
  assert.fail(`the script did not end within ${ms} ms\n${run.output()}\n--- processes\n${processReport(run.child.pid)}\n--- the program's log\n${log}`);
}

// The script and everything it started, whatever state a failed test left them in.
function killAll(run) {
  const left = descendants(run.child.pid);
  if (run.child.exitCode === null) run.child.kill('SIGKILL');
  for (const p of left) {
    try {
      process.kill(p, 'SIGKILL');
    } catch {}
  }
}

// No display, no session bus and no sound server, as on a fresh server.
function serverEnv() {
  const env = { ...process.env, LANG: 'C.UTF-8' };
  for (const name of ['DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'ZVR_SIGNALING_URL', 'ZVR_VERBOSE', 'PULSE_SERVER']) delete env[name];
  return env;
}

// A home nobody has used: the script, the program and the keyring start from nothing.
function freshHome() {
  const home = tempDir('run-home');
  fs.mkdirSync(path.join(home, 'runtime'), { mode: 0o700 });
  const env = { HOME: home, XDG_RUNTIME_DIR: path.join(home, 'runtime') };
  for (const [name, sub] of [['XDG_CONFIG_HOME', '.config'], ['XDG_DATA_HOME', '.local/share'], ['XDG_CACHE_HOME', '.cache'], ['XDG_STATE_HOME', '.local/state']]) {
    env[name] = path.join(home, sub);
  }
  return { home, env };
}

const skip = !BUILD && 'ZVR_BUILD_DIR is not set';

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`brings everything up headless and ${signal} to the script stops all of it with status 0`, { timeout: 90000, skip }, async () => {
    const port = await freePort();
    const run = startScript({ ...serverEnv(), ZVR_RELAY_PORT: String(port) });
    try {
      const id = await waitFor('the device ID', () => /Device ID: (\d{9}) \(/.exec(run.output())?.[1], 60000);
      const out = run.output();
      assert.match(out, new RegExp(`open http://127\\.0\\.0\\.1:${port}/ in a browser`));
      assert.match(out, /no display: the host runs on its own virtual display :\d+/);
      assert.doesNotMatch(out, /\[\d+:\d+:\d+\/\d+\.\d+:(INFO|WARNING|ERROR):/, 'no web-engine start-up log');
      assert.equal(id.length, 9);
      // The relay serves the page.
      const page = await get(`http://127.0.0.1:${port}/index.html`);
      assert.equal(page?.status, 200);
      // The printed password command works against the host's private secret store.
      const cmd = /set the unattended password \(in another terminal\): (.*)$/m.exec(out)[1];
      const set = spawnSync('bash', ['-c', cmd], { input: 'pass word\n', encoding: 'utf8', timeout: 30000 });
      assert.equal(set.status, 0, set.stderr);
      assert.equal(set.stdout, 'The unattended password is set.\n');
      assert.equal(set.stderr, '');

      const children = descendants(run.child.pid);
      assert.ok(children.length >= 4, `relay, Xvfb, bus, keyring and host: ${children.length}`);
      run.child.kill(signal);
      const { code } = await exitWithin(run, 30000);
      assert.equal(code, 0, run.output());
      await waitFor('every child to end', () => children.every((p) => !alive(p)), 60000);
      assert.equal(await listening(port), false);
    } finally {
      killAll(run);
    }
  });
}

test('a taken relay port stops the script at once with a message', { timeout: 30000, skip }, async () => {
  const server = net.createServer((s) => s.destroy());
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  const run = startScript({ ...serverEnv(), ZVR_RELAY_PORT: String(port) });
  try {
    const { code } = await exitWithin(run, 20000);
    assert.notEqual(code, 0);
    assert.match(run.output(), new RegExp(`port ${port} on 127\\.0\\.0\\.1 is already in use; choose another one`));
    assert.doesNotMatch(run.output(), /relay on/);
  } finally {
    killAll(run);
    server.close();
  }
});

// A signal that reaches the program while it is being started can be lost: the shell's child
// takes it just before it becomes the program. The stand-in below loses the first one the same
// way; a SIGTERM as soon as the script announces the program must still stop it, whichever
// side of the start the signal lands on, and leave nothing running.
test('a signal while the program is being started stops it, even when the first is lost', { timeout: 120000 }, async () => {
  const build = tempDir('run-fake-build');
  const standIn = path.join(build, 'desktop/zvr_desktop');
  fs.mkdirSync(path.join(build, 'desktop'));
  fs.writeFileSync(
    standIn,
    `#!/bin/bash\nterms=0\ntrap 'terms=$((terms + 1)); [ $terms -ge 2 ] && exit 0' TERM\n` +
      `echo 'Device ID: 123456789 (123-456-789)'\nwhile :; do sleep 0.05; done\n`,
    { mode: 0o755 },
  );
  const env = { ...serverEnv(), DISPLAY: ':0', DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent', ZVR_SIGNALING_URL: 'ws://127.0.0.1:9/ws' };
  // Its command line names the script's path (pgrep's own does not match the pattern).
  const standInsLeft = () => spawnSync('pgrep', ['-f', `^/bin/bash ${standIn}$`]).status === 0;
  try {
    for (let round = 0; round < 5; round++) {
      const run = startScript(env, ROOT, build);
      try {
        await waitFor('the script to start the program', () => run.output().includes('the device ID follows'), 60000);
        run.child.kill('SIGTERM');
        const { code } = await exitWithin(run, 20000);
        assert.equal(code, 0, run.output());
        assert.doesNotMatch(run.output(), /did not stop/);
        await waitFor('the stand-in to be gone', () => !standInsLeft(), 60000);
      } finally {
        killAll(run);
      }
    }
  } finally {
    spawnSync('pkill', ['-KILL', '-f', `^/bin/bash ${standIn}$`]);
    fs.rmSync(build, { recursive: true, force: true });
  }
});

test('a user-set relay is used as it is and no local relay starts', { timeout: 90000, skip }, async () => {
  const port = await freePort();
  const url = `ws://127.0.0.1:${port}/ws`;
  const run = startScript({ ...serverEnv(), ZVR_SIGNALING_URL: url, ZVR_RELAY_PORT: String(port) });
  try {
    await waitFor('the host to start', () => run.output().includes('the device ID follows'), 60000);
    assert.match(run.output(), new RegExp(`using the relay at ${url.replace(/[/.]/g, '\\$&')} \\(no local relay\\)`));
    assert.equal(await listening(port), false);
    run.child.kill('SIGTERM');
    assert.equal((await exitWithin(run, 30000)).code, 0, run.output());
  } finally {
    killAll(run);
  }
});

// Every RTCPeerConnection the controller page makes, for its statistics.
function keepPeerConnections() {
  const Original = window.RTCPeerConnection;
  window.__pcs = [];
  window.RTCPeerConnection = function (...args) {
    const pc = new Original(...args);
    window.__pcs.push(pc);
    return pc;
  };
  window.RTCPeerConnection.prototype = Original.prototype;
  Object.setPrototypeOf(window.RTCPeerConnection, Original); // its static methods
}

async function audioPacketsReceived() {
  let packets = 0;
  for (const pc of window.__pcs ?? []) {
    const stats = await pc.getStats();
    stats.forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'audio') packets += r.packetsReceived ?? 0;
    });
  }
  return packets;
}

test('a first session: password from another folder, the window shows it, the controller hears the host, the terminal stays quiet', { timeout: 180000, skip }, async () => {
  const port = await freePort();
  const cdp = await freePort();
  const { home, env: homeEnv } = freshHome();
  const elsewhere = tempDir('run-elsewhere');
  const run = startScript({
    ...serverEnv(),
    ...homeEnv,
    ZVR_RELAY_PORT: String(port),
    // Loopback is all this namespace has: the host offers it, and the browser below may use it.
    ZVR_ICE_LOCAL_ADDRESSES: '127.0.0.1',
    ZVR_ICE_SERVERS_OVERRIDE: '[]',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${cdp}`,
  }, elsewhere);
  let window;
  let browser;
  try {
    const id = await waitFor('the device ID', () => /^Device ID: (\d{9}) \(/m.exec(run.output())?.[1], 90000);
    assert.match(run.output(), /^run\.sh: no sound server: the host plays and sends the sound of its own \(PULSE_SERVER=unix:\/.*\)$/m);
    const display = /^run\.sh: no display: the host runs on its own virtual display (:\d+)$/m.exec(run.output())[1];
    assert.match(run.output(), new RegExp(`^run\\.sh: controllers see the virtual display ${display}: start programs there, e\\.g\\. DISPLAY=${display} PULSE_SERVER=`, 'm'));
    const log = /\(the program's log: (\/\S+)\)$/m.exec(run.output())?.[1];
    assert.ok(log && fs.readFileSync(log, 'utf8').includes(`Device ID: ${id}`), `the program's log at an absolute path: ${log}`);

    // The program's window, over its debugging port: no password yet, and it says so.
    await waitFor('the remote-debugging port', () => getJson(`http://127.0.0.1:${cdp}/json/version`), 60000);
    window = await chromium.connectOverCDP(`http://127.0.0.1:${cdp}`, { noDefaults: true });
    const panel = await waitFor('the main page', () => window.contexts().flatMap((c) => c.pages()).find((p) => p.url() === 'zvr://app/index.html'));
    const shown = () => panel.evaluate(() => ({
      badge: document.getElementById('static-pwd-status-badge').textContent,
      welcome: getComputedStyle(document.getElementById('first-run-modal')).display !== 'none',
    }));
    await waitFor('the panel to read the store', async () => (await shown()).welcome);
    assert.deepEqual(await shown(), { badge: 'Not Set', welcome: true });

    // The printed command works from another folder, in a shell that knows nothing of the run.
    const cmd = /set the unattended password \(in another terminal\): (.*)$/m.exec(run.output())[1];
    assert.match(cmd, / \/\S+\/desktop\/zvr_desktop --set-password$/, "an absolute path");
    const set = spawnSync('bash', ['-c', cmd], { cwd: elsewhere, input: ' pass word \n', encoding: 'utf8', timeout: 30000, env: serverEnv() });
    assert.equal(set.status, 0, set.stderr);
    assert.equal(set.stdout, 'The unattended password is set.\n');
    // The window learns of it without a restart, and the welcome prompt goes.
    await waitFor('the panel to show the password set', async () => (await shown()).badge === 'Configured (Secure)', 60000);
    assert.deepEqual(await shown(), { badge: 'Configured (Secure)', welcome: false });

    // A controller in a browser, through the relay's page, with the password as the rule keeps it.
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, timeout: 30000 });
    const page = await browser.newPage();
    await page.addInitScript(keepPeerConnections);
    await page.goto(`http://127.0.0.1:${port}/`);
    await page.fill('#remote-id-input', id);
    await page.fill('#access-pin-input', 'pass word');
    await page.click('#btn-connect');
    await waitFor('a controller connected, in the terminal', () => run.output().includes('run.sh: a controller connected\n'), 60000);
    await waitFor('audio packets at the controller', () => page.evaluate(audioPacketsReceived).then((n) => n > 0), 60000);
    // The controller goes away; the program is stopped with whatever is left of the session.
    await page.close();
    run.child.kill('SIGTERM');
    assert.equal((await exitWithin(run, 30000)).code, 0, run.output());
    // The terminal had only what a person needs; the rest went to the program's log.
    const allowed = /^(run\.sh: .*|Device ID: \d{9} \(\d{3}-\d{3}-\d{3}\)|zvr_desktop: running as root: .*)$/;
    const other = run.output().split('\n').filter((l) => l && !allowed.test(l));
    assert.deepEqual(other, [], run.output());
  } finally {
    await browser?.close().catch(() => {});
    await window?.close().catch(() => {});
    killAll(run);
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(elsewhere, { recursive: true, force: true });
  }
});

// The script on a fresh home with the unattended password set through its printed command: the
// device ID and the virtual display it printed.
async function startWithPassword(run, password) {
  const id = await waitFor('the device ID', () => /^Device ID: (\d{9}) \(/m.exec(run.output())?.[1], 90000);
  const display = /^run\.sh: no display: the host runs on its own virtual display (:\d+)$/m.exec(run.output())?.[1];
  const cmd = /set the unattended password \(in another terminal\): (.*)$/m.exec(run.output())[1];
  const set = spawnSync('bash', ['-c', cmd], { input: `${password}\n`, encoding: 'utf8', timeout: 30000, env: serverEnv() });
  assert.equal(set.status, 0, set.stderr);
  return { id, display };
}

// A controller through the relay's page, connected once the page shows the remote screen.
async function connect(page, port, id, password) {
  if (!page.url().startsWith(`http://127.0.0.1:${port}/`)) await page.goto(`http://127.0.0.1:${port}/`);
  await page.fill('#remote-id-input', id);
  await page.fill('#access-pin-input', password);
  await page.click('#btn-connect');
}

// What the terminal says about controllers coming and going, and about refused ones.
const CONTROLLER_LINE = /^run\.sh: (a controller connected|the controller disconnected|a new controller replaced the previous one)$/;
const REFUSAL_LINE = /^zvr_desktop: controller /;
const CONNECTED = 'run.sh: a controller connected';
const LEFT = 'run.sh: the controller disconnected';
const REPLACED = 'run.sh: a new controller replaced the previous one';
const dashed = (id) => `${id.slice(0, 3)}-${id.slice(3, 6)}-${id.slice(6)}`;
const english = JSON.parse(fs.readFileSync(path.join(ROOT, 'desktop/ui/locales/en.json'), 'utf8'));

test('the terminal tells of every controller: a refused password, a closed tab, a reload, a takeover and a killed browser', { timeout: 300000, skip }, async () => {
  const port = await freePort();
  const { home, env: homeEnv } = freshHome();
  const run = startScript({
    ...serverEnv(),
    ...homeEnv,
    ZVR_RELAY_PORT: String(port),
    ZVR_ICE_LOCAL_ADDRESSES: '127.0.0.1',
    ZVR_ICE_SERVERS_OVERRIDE: '[]',
  });
  let browser;
  let killable;
  const said = () => run.output().split('\n').filter((l) => CONTROLLER_LINE.test(l));
  const refusals = () => run.output().split('\n').filter((l) => REFUSAL_LINE.test(l));
  // The terminal has said `more` after what it said before, and nothing else about controllers (a
  // wrong or extra line fails at once, with the whole output).
  const told = [];
  const tells = async (what, ...more) => {
    told.push(...more);
    await waitFor(what, () => {
      const now = said();
      if (now.length > told.length || now.some((l, i) => l !== told[i])) {
        assert.fail(`${what}: the terminal said\n${now.join('\n')}\ninstead of\n${told.join('\n')}\n--- all of it\n${run.output()}`);
      }
      return now.length === told.length;
    }, 60000).catch((e) => assert.fail(`${e.message}\n--- the terminal\n${run.output()}`));
  };
  const formIdle = (page) => waitFor('the connect form to answer', () => page.evaluate(() => !document.getElementById('btn-connect').disabled), 60000);
  try {
    const { id } = await startWithPassword(run, 'pass word');
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, timeout: 30000 });
    // A wrong password, tried twice in a row: one line, with the controller's ID, never what it typed.
    const guesser = await browser.newPage();
    const firstTry = Date.now();
    await connect(guesser, port, id, 'not the one');
    await formIdle(guesser);
    await guesser.click('#btn-connect');
    await formIdle(guesser);
    const guesserId = await guesser.evaluate(() => localStorage.getItem('Zavro_my_id'));
    const refused = `zvr_desktop: controller ${dashed(guesserId)} refused: wrong password`;
    // Two checks within a few seconds of each other give one line (a starved machine may have
    // spaced them more: then there may be one for each).
    const spaced = Date.now() - firstTry >= 5000;
    await waitFor('the refusal in the terminal', () => refusals().length > 0, 30000);
    await guesser.close();
    // A controller closes its tab.
    const first = await browser.newPage();
    await connect(first, port, id, 'pass word');
    await tells('the first controller', CONNECTED);
    await first.close();
    await tells('the first controller to leave', LEFT);
    // The next one arrives, and reloads its page: it leaves, and comes back.
    const second = await browser.newPage();
    await connect(second, port, id, 'pass word');
    await tells('the second controller', CONNECTED);
    await second.reload();
    await tells('the reloaded page to leave', LEFT);
    await connect(second, port, id, 'pass word');
    await tells('the reloaded page to come back', CONNECTED);
    // Another controller, in a browser of its own, takes over: one line says so, and the page it
    // replaced is back on its connect form, which says why.
    killable = await chromium.launchServer({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, timeout: 30000 });
    const third = await (await chromium.connect(killable.wsEndpoint())).newPage();
    await connect(third, port, id, 'pass word');
    await tells('the controller taking over', REPLACED);
    await waitFor('the replaced page on its form', () => second.evaluate(() => !document.getElementById('connect-failure').hidden), 30000);
    assert.equal(await second.textContent('#txt-connect-failure'), english.err_session_replaced);
    // That browser is killed: the host notices the silence, and the terminal says only that it left.
    killable.process().kill('SIGKILL');
    await tells('the killed browser to leave', LEFT);
    run.child.kill('SIGTERM');
    assert.equal((await exitWithin(run, 30000)).code, 0, run.output());
    // Nothing more about controllers, no other line, and the password typed nowhere.
    assert.deepEqual(said(), told, run.output());
    if (spaced) assert.ok(refusals().length <= 2 && refusals().every((l) => l === refused), run.output());
    else assert.deepEqual(refusals(), [refused], run.output());
    const allowed = /^(run\.sh: .*|Device ID: \d{9} \(\d{3}-\d{3}-\d{3}\)|zvr_desktop: running as root: .*|zvr_desktop: controller \d{3}-\d{3}-\d{3} refused: wrong password)$/;
    const other = run.output().split('\n').filter((l) => l && !allowed.test(l));
    assert.deepEqual(other, [], run.output());
    assert.ok(!run.output().includes('not the one'));
  } finally {
    await browser?.close().catch(() => {});
    await killable?.close().catch(() => {});
    killAll(run);
    fs.rmSync(home, { recursive: true, force: true });
  }
});

// The virtual display has a window manager, as a desktop has: a program started there takes the
// keyboard when clicked, with the pointer and keys arriving through XTest as a controller's do.
test('a program on the virtual display takes the keyboard when clicked', { timeout: 120000, skip }, async () => {
  const port = await freePort();
  const { home, env: homeEnv } = freshHome();
  const run = startScript({ ...serverEnv(), ...homeEnv, ZVR_RELAY_PORT: String(port) });
  let term;
  try {
    await waitFor('the device ID', () => /^Device ID: \d{9} /m.test(run.output()), 90000);
    const display = /^run\.sh: no display: the host runs on its own virtual display (:\d+)$/m.exec(run.output())[1];
    const xdo = (...args) => spawnSync('xdotool', args, { encoding: 'utf8', env: { ...serverEnv(), DISPLAY: display } });
    const windowNamed = (name) => xdo('search', '--onlyvisible', '--name', `^${name}$`).stdout.trim().split('\n')[0];
    const program = await waitFor("the program's window", () => windowNamed('Zavro'), 60000);
    // The README's example, typing into a file.
    const typed = path.join(home, 'typed.txt');
    term = spawn('xterm', ['-title', 'typing-here', '-geometry', '60x10+1300+650', '-e', 'sh', '-c', 'cat >"$0"', typed], {
      env: { ...serverEnv(), DISPLAY: display },
      stdio: 'ignore',
    });
    const xterm = await waitFor('the xterm window', () => windowNamed('typing-here'), 60000);
    // A click gives a window the keyboard: first the program's (what is typed then is its own),
    // then the xterm's. Keys are sent once the focus has moved, as a person types after clicking.
    const focused = () => xdo('getwindowfocus').stdout.trim();
    const clickInto = async (win, what) => {
      assert.equal(xdo('mousemove', '--sync', '--window', win, '300', '40', 'click', '1').status, 0);
      await waitFor(what, () => focused() === win, 60000).catch(() =>
        assert.fail(`${what} did not get the keyboard with a click: it is with ${focused() || 'no window'}`));
    };
    await clickInto(program, "the program's window");
    xdo('type', '--delay', '20', 'not for the terminal');
    await clickInto(xterm, 'the xterm');
    xdo('type', '--delay', '20', 'typed here');
    xdo('key', 'Return');
    const text = () => (fs.existsSync(typed) ? fs.readFileSync(typed, 'utf8') : '');
    await waitFor('the line in the xterm', () => text().includes('\n'), 20000).catch(() => {});
    assert.equal(text(), 'typed here\n');
    run.child.kill('SIGTERM');
    assert.equal((await exitWithin(run, 30000)).code, 0, run.output());
  } finally {
    term?.kill();
    killAll(run);
    fs.rmSync(home, { recursive: true, force: true });
  }
});

// The install and build the first start runs, on a small project with stand-ins for apt (which
// cannot run here): the terminal follows the phases with counts and percentages, one line
// rewritten in place on a terminal, plain lines elsewhere; the log keeps the detail.
test('the install and build show their progress; the log keeps the detail', { timeout: 180000 }, async () => {
  const root = tempDir('run-setup');
  try {
    fs.mkdirSync(path.join(root, 'scripts'));
    fs.mkdirSync(path.join(root, 'bin'));
    fs.copyFileSync(path.join(ROOT, 'scripts/setup.sh'), path.join(root, 'scripts/setup.sh'));
    fs.writeFileSync(path.join(root, 'scripts/packages.txt'), '# three\npkg-a\npkg-b\npkg-c\n');
    const sources = [];
    for (let i = 0; i < 30; i++) {
      fs.writeFileSync(path.join(root, `f${i}.c`), `int f${i}(void) { return ${i}; }\n`);
      sources.push(`f${i}.c`);
    }
    fs.writeFileSync(path.join(root, 'CMakeLists.txt'),
      `cmake_minimum_required(VERSION 3.16)\nproject(small C)\nadd_library(small STATIC ${sources.join(' ')})\n`);
    // apt as it reports on its status descriptor, with its ordinary output between.
    const status = ['dlstatus:1:0.0000:Retrieving file 1 of 3', 'dlstatus:2:40.0000:Retrieving file 2 of 3',
      'dlstatus:3:80.0000:Retrieving file 3 of 3'];
    let pct = 0;
    for (const p of ['pkg-a', 'pkg-b', 'pkg-c']) {
      status.push(`Unpacking ${p} (1.0) ...`, `pmstatus:${p}:${(pct += 11.1).toFixed(4)}:Unpacking ${p} (amd64)`);
    }
    for (const p of ['pkg-a', 'pkg-b', 'pkg-c']) {
      status.push(`Setting up ${p} (1.0) ...`, `pmstatus:${p}:${(pct += 22.2).toFixed(4)}:Installed ${p} (amd64)`);
    }
    const stub = (name, body) => fs.writeFileSync(path.join(root, 'bin', name), `#!/bin/bash\n${body}\n`, { mode: 0o755 });
    stub('dpkg-query', 'exit 1');
    stub('sudo', 'exec "$@"');
    stub('apt-get', [
      'case " $* " in',
      '  *" update "*) exit 0 ;;',
      '  *" -s "*) printf "Inst %s (1.0 Debian [all])\\n" pkg-a pkg-b pkg-c ;;',
      `  *" install "*) printf '%s\\n' ${status.map((l) => `'${l}'`).join(' ')} ;;`,
      'esac',
    ].join('\n'));
    // Nothing of this build's own settings (its build folder among them).
    const env = Object.fromEntries(Object.entries(serverEnv()).filter(([k]) => !k.startsWith('ZVR_')));
    Object.assign(env, { PATH: `${path.join(root, 'bin')}:${process.env.PATH}`, ZVR_PACKAGES: 'run', ZVR_BUILD_JOBS: '2', ZVR_PROGRESS_FD: '3' });
    const setup = (shell) => spawnSync('bash', ['-c', shell], { cwd: root, env, encoding: 'utf8', timeout: 120000 });

    // Into a file: plain lines, a few per phase.
    let r = setup('bash scripts/setup.sh 3>progress.txt >setup.log 2>&1');
    const log = fs.readFileSync(path.join(root, 'setup.log'), 'utf8');
    assert.equal(r.status, 0, log);
    const lines = fs.readFileSync(path.join(root, 'progress.txt'), 'utf8');
    assert.doesNotMatch(lines, /\r/);
    assert.match(lines, /^ {2}packages: reading the package lists\n/);
    assert.match(lines, /\n {2}packages: downloading, 0 %\n {2}packages: downloading, 40 %\n {2}packages: downloading, 80 %\n/);
    assert.match(lines, /\n {2}packages: installing, 33 % \(0 of 3\)\n/);
    assert.match(lines, /\n {2}packages: installing, 99 % \(3 of 3\)\n {2}packages: 3 installed\n/);
    assert.match(lines, /\n {2}page tooling: ready\n {2}build: configuring\n/);
    const build = lines.split('\n').filter((l) => /^ {2}build: \d+ % \(\d+ of \d+ steps\)$/.test(l));
    assert.ok(build.length >= 5 && build.length <= 11, `one line per tenth of the build:\n${lines}`);
    assert.match(lines, /\n {2}build: 100 % \((\d+) of \1 steps\)\n {2}build: done\n$/);
    // The log has apt's and the build's own words, not apt's status lines.
    assert.match(log, /^Unpacking pkg-a \(1\.0\) \.\.\.$/m);
    assert.match(log, /^\[1\/\d+\] Building C object/m);
    assert.doesNotMatch(log, /pmstatus|dlstatus/);

    // On a terminal: one line per phase, rewritten in place; the next start has nothing to build.
    fs.rmSync(path.join(root, 'build'), { recursive: true });
    r = setup(`script -qec 'bash scripts/setup.sh 3>&1 >setup.log 2>&1' /dev/null`);
    assert.equal(r.status, 0, r.stdout);
    const shown = r.stdout;
    assert.match(shown, /\r\x1b\[K {2}build: \d+ % \(\d+ of \d+ steps\)\r\x1b\[K {2}build: \d+ %/);
    // What stays on the screen once each line has been rewritten for the last time.
    const screen = shown.split(/\r?\n/).map((l) => l.split('\r').pop().replace('\x1b[K', '')).filter(Boolean);
    assert.deepEqual(screen, ['  packages: 3 installed', '  page tooling: ready', '  build: done']);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
