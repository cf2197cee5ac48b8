// What the program costs when nothing happens: its window shown on the display it would stream,
// nobody connected; then one session on that still screen, the program's own page as controller.
// Every process of the program is listed with its share of a core, and the session's received
// frame rate shows whether anything on the screen (the window included) keeps the capture encoding.
//   node bench/idle/run.mjs [--build build] [--seconds 20] [--settle 5] [--audio] [--threads 4]
// --audio: a private sound server with a silent output, whose sound the host sends as on a desktop.
import { readFileSync, readdirSync, existsSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';

const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : def;
};
const BUILD = arg('build', 'build');
const APP = arg('app', join(BUILD, 'desktop/zvr_desktop'));
const RELAY = arg('relay', join(BUILD, 'server/zvr_relay'));
const DIST = arg('dist', join(BUILD, 'desktop/ui-dist'));
const SECONDS = Number(arg('seconds', 20));
const SETTLE = Number(arg('settle', 5));
const AUDIO = process.argv.includes('--audio');
const TOP = Number(arg('threads', 4)); // how many of each process's busiest threads are listed
const PASSWORD = 'idle-bench-pass';
const TICK = Number(spawnSync('getconf', ['CLK_TCK']).stdout.toString().trim() || 100);

for (const [what, path] of [['program', APP], ['relay', RELAY], ['built page', join(DIST, 'index.html')]]) {
  if (!existsSync(path)) {
    console.error(`idle: no ${what} at ${path} (build first: bash scripts/setup.sh)`);
    process.exit(2);
  }
}
// The harness reads these from the environment when it loads.
process.env.ZVR_DESKTOP_EXE = APP;
process.env.ZVR_RELAY_BIN = RELAY;
const {
  makeSandbox, mapState, setPassword, startApp, startBus, startKeyring, startXvfb, stopProcess, tempDir,
} = await import('../../tests/e2e/desktop/harness.mjs');
const { CHROMIUM_ARGS, chromium, connectThroughForm, openPage, startRelay, waitFor } = await import('../../tests/e2e/road/road.mjs');
const { startPulse } = await import('../private_pulse.mjs');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// /proc/<pid>/stat: name, parent and CPU seconds (user + system).
function stat(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const name = text.slice(text.indexOf('(') + 1, text.lastIndexOf(')'));
    const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { pid, name, ppid: Number(f[1]), cpu: (Number(f[11]) + Number(f[12])) / TICK };
  } catch {
    return null;
  }
}
// The process and everything below it, each with a label that tells the web engine's kinds apart.
function tree(root) {
  const all = readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map(Number).map(stat).filter(Boolean);
  const out = [];
  const walk = (pid) => {
    const s = all.find((p) => p.pid === pid);
    if (!s) return;
    let label = s.name;
    try {
      const type = /--type=([\w-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' '));
      if (type) label += ` (${type[1]})`;
    } catch {
      // gone meanwhile
    }
    out.push({ pid, label });
    for (const c of all.filter((p) => p.ppid === pid)) walk(c.pid);
  };
  walk(root);
  return out;
}
// The threads of a process: CPU seconds and context switches (wake-ups) by thread ID, with their names.
function threads(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`).map((tid) => {
      try {
        const text = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
        const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
        const status = readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8');
        const switches = [...status.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)/gm)].reduce((n, m) => n + Number(m[1]), 0);
        return { tid, name: text.slice(text.indexOf('(') + 1, text.lastIndexOf(')')), cpu: (Number(f[11]) + Number(f[12])) / TICK, switches };
      } catch {
        return null;
      }
    }).filter(Boolean);
  } catch {
    return [];
  }
}
// Share of a core of each process of the tree over `seconds`, its busiest threads, and the threads
// that wake most often (what keeps an idle program from sleeping, however little each wake costs).
async function cpuOver(root, seconds) {
  const procs = tree(root);
  const before = new Map(procs.map((p) => [p.pid, { cpu: stat(p.pid)?.cpu ?? 0, threads: threads(p.pid) }]));
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  return procs.map((p) => {
    const b = before.get(p.pid);
    const all = threads(p.pid).map((t) => {
      const was = b.threads.find((x) => x.tid === t.tid);
      return { name: t.name, share: (t.cpu - (was ? was.cpu : 0)) / wall, wakes: (t.switches - (was ? was.switches : 0)) / wall };
    });
    const busy = all.filter((t) => t.share >= 0.002).sort((x, y) => y.share - x.share).slice(0, TOP);
    const waking = all.filter((t) => t.wakes >= 1).sort((x, y) => y.wakes - x.wakes).slice(0, TOP + 1);
    return { ...p, share: ((stat(p.pid)?.cpu ?? b.cpu) - b.cpu) / wall, busy, waking, wakes: all.reduce((n, t) => n + t.wakes, 0) };
  });
}
function print(title, rows) {
  const total = rows.reduce((s, r) => s + r.share, 0);
  const wakes = rows.reduce((s, r) => s + r.wakes, 0);
  console.log(`\n${title}: ${(total * 100).toFixed(2)} % of a core in all, ${wakes.toFixed(0)} wake-ups/s`);
  for (const r of rows) {
    const busy = r.busy.map((t) => `${t.name} ${(t.share * 100).toFixed(1)}`).join(', ');
    console.log(`  ${String(r.pid).padStart(7)}  ${(r.share * 100).toFixed(2).padStart(6)} %  ${r.label}${busy ? `  [${busy}]` : ''}`);
    if (r.waking.length) console.log(`           wake-ups/s: ${r.waking.map((t) => `${t.name} ${t.wakes.toFixed(0)}`).join(', ')}`);
  }
  return total;
}
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

const dir = tempDir('idle-bench');
const stops = [() => rmSync(dir, { recursive: true, force: true })];
let app = null;
let browser = null;
try {
  const xvfb = await startXvfb({ screen: '1920x1080x24' });
  stops.push(() => xvfb.stop());
  const bus = await startBus(dir);
  stops.push(() => stopProcess(bus.proc));
  const keyringDir = tempDir('idle-keyring');
  stops.push(() => rmSync(keyringDir, { recursive: true, force: true }));
  const keyring = await startKeyring(bus.address, keyringDir);
  stops.push(() => stopProcess(keyring));
  const relay = await startRelay(DIST);
  stops.push(() => relay.stop());
  const sandbox = makeSandbox();
  stops.push(() => rmSync(sandbox.root, { recursive: true, force: true }));
  const pulse = AUDIO ? await startPulse() : null;
  if (pulse) stops.push(() => pulse.stop());
  const env = {
    ...(pulse ? { PULSE_SERVER: pulse.env.PULSE_SERVER } : {}),
    DBUS_SESSION_BUS_ADDRESS: bus.address,
    ZVR_SIGNALING_URL: relay.wsUrl,
    ZVR_ICE_SERVERS_OVERRIDE: '[]',
    ZVR_ICE_LOCAL_ADDRESSES: '127.0.0.1',
  };
  const set = await setPassword(xvfb.display, sandbox, PASSWORD, { env });
  if (set.code !== 0) throw new Error(`--set-password failed: ${set.output}`);
  app = await startApp(xvfb.display, sandbox, { env });
  const { page } = app;
  await waitFor(page, () => document.getElementById('val-signaling-status').classList.contains('status-active'), null, Boolean, 'the program online', 30000);
  const hostId = await page.evaluate(() => localStorage.getItem('Zavro_my_id'));
  const win = await app.windowId();
  const shown = win ? await mapState(xvfb.display, win) : 'no window';
  // The debugging connection goes before measuring: the page's console would travel over it.
  await app.browser.close().catch(() => {});
  console.log(`program window: ${shown}${pulse ? '; sound: a silent output' : ''}; load average ${load()}; ${SECONDS} s per measurement after ${SETTLE} s`);

  await sleep(SETTLE * 1000);
  const idle = print('window shown, nobody connected', await cpuOver(app.proc.pid, SECONDS));

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  const ctl = await openPage(browser, relay);
  await connectThroughForm(ctl.page, hostId, PASSWORD);
  await waitFor(ctl.page, () => document.getElementById('remote-video')?.videoWidth ?? 0, null, (w) => w > 0, 'the session view playing', 30000);
  await sleep(SETTLE * 1000);
  const frames = () => ctl.page.evaluate(() => document.getElementById('remote-video').getVideoPlaybackQuality().totalVideoFrames);
  const f0 = await frames();
  const t0 = Date.now();
  const session = print('one session, still screen', await cpuOver(app.proc.pid, SECONDS));
  const fps = ((await frames()) - f0) / ((Date.now() - t0) / 1000);
  console.log(`  frames shown by the controller: ${fps.toFixed(2)} per second`);
  console.log(`\nsummary: idle ${(idle * 100).toFixed(2)} %, session ${(session * 100).toFixed(2)} %, ${fps.toFixed(2)} fps; load average ${load()}`);
  await ctl.context.close();
} finally {
  await browser?.close().catch(() => {});
  if (app) {
    app.proc.kill('SIGTERM');
    await stopProcess(app.proc);
  }
  while (stops.length) {
    try {
      await stops.pop()();
    } catch {
      // the rest still go
    }
  }
}
