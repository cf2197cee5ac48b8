// Glass-to-glass latency: from a paint on the host's X screen to the changed picture in a browser.
// Our host (the session harness, chromium as controller) and x11vnc + websockify + noVNC (default and
// tuned) read the same 1920x1080 Xvfb screen in one run, one system at a time, alternating by round.
// Scenarios: a flat grey screen still and under a moving box, and the same on a detailed desktop
// (a textured background, a textured box). Host CPU counts every process of a system (its
// children, such as websockify's per-connection one, and the X server, which does the copies
// each system's capture asks for).
// See bench/README.md for how to run it. G2G_TRACE=1 prints each change's split: paint → last
// packet in, → handed to the compositor, → shown. Every peer's output goes to its own file in the
// log folder (--log-dir, a new temporary one by default), and each cell's result is written there
// (cells.jsonl, and --json) as soon as it is measured: a run that fails late keeps what it measured
// and says why. A system that cannot be reached in one round is noted and the run goes on.
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { appendFileSync, createWriteStream, mkdirSync, readFileSync, readdirSync, existsSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, extname, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Host, CHROMIUM_ARGS, chromium, connect, pollPage, serveController } from '../../tests/e2e/session/controller_driver.mjs';
import { startRelay, connectThroughForm } from '../../tests/e2e/road/road.mjs';
import { freePort } from '../../tests/e2e/desktop/harness.mjs';
import { createPageSide } from './page_side.mjs';
import { startPulse } from '../private_pulse.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const arg = (name, def) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : def;
};
const BUILD = arg('build', 'build');
const HARNESS = arg('harness', join(BUILD, 'tests/e2e/session/zvr_session_host_harness'));
const PROBE = arg('probe', join(BUILD, 'bench/glass_to_glass_probe'));
const CHANGES = Number(arg('changes', 35)); // per system and round
const ROUNDS = Number(arg('rounds', 3));
const IDLE_SECONDS = Number(arg('idle-seconds', 30));
const RELAY = arg('relay', join(BUILD, 'server/zvr_relay'));
const DIST = arg('dist', join(BUILD, 'desktop/ui-dist'));
const SYSTEMS = (arg('systems', 'ours,page,vnc-default,vnc-tuned')).split(',');
const SCENARIOS = (arg('scenarios', 'still,motion,detailed,detailed-motion')).split(',');
const LOG_DIR = arg('log-dir', null) ?? mkdtempSync(join(tmpdir(), 'zvr-g2g-logs-'));
mkdirSync(LOG_DIR, { recursive: true });
const CELLS = join(LOG_DIR, 'cells.jsonl');
// --audio: the host also sends its sound (a private PulseAudio with a silent sink), as a desktop does.
const AUDIO = process.argv.includes('--audio');
// A stopped system that does not end within this long is killed.
const STOP_MS = 3000;
const PAGE_HOST_ID = '222333444';
const NOVNC = '/usr/share/novnc';
const MARK = { x: 0, y: 0, w: 128, h: 128, at: 64 };
const COLOURS = [
  ['ffffff', 255],
  ['000000', 0],
];
const MISS_MS = 2000;
const TICK = Number(spawnSync('getconf', ['CLK_TCK']).stdout.toString().trim() || 100);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (v, p) => (v.length ? [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(p * v.length))] : NaN);
const procStat = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  } catch {
    return null;
  }
};
const cpuSeconds = (pid) => {
  const f = procStat(pid);
  return f ? (Number(f[11]) + Number(f[12])) / TICK : 0;
};
// The processes and all their descendants, found now.
const withDescendants = (roots) => {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const f = procStat(name);
    if (!f) continue;
    const ppid = Number(f[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const all = new Set();
  const walk = (pid) => {
    if (all.has(pid)) return;
    all.add(pid);
    for (const c of children.get(pid) ?? []) walk(c);
  };
  roots.filter(Boolean).forEach(walk);
  return [...all];
};
// CPU seconds of a system's processes so far, by pid, so that one started in between counts from 0.
const cpuOf = (viewer) => new Map(withDescendants(viewer.cpuRoots()).map((p) => [p, cpuSeconds(p)]));
const cpuSince = (before, viewer) => {
  let total = 0;
  for (const [pid, now] of cpuOf(viewer)) total += now - (before.get(pid) ?? 0);
  return total;
};
// The X server is part of every system's count: it does the copies each capture asks for (the
// probe's painting is the same for all of them).
const xvfbPid = () => xvfb.proc.pid;
// Ends a process: SIGTERM, then SIGKILL if it is still there after STOP_MS.
const stop = (proc) => {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(() => proc.kill('SIGKILL'), STOP_MS);
    proc.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    proc.kill('SIGTERM');
  });
};

// A peer's output, appended to <log dir>/<name>.log under a line saying when and why it started.
const logStreams = new Map();
const peerLog = (name, why = '') => {
  if (!logStreams.has(name)) logStreams.set(name, createWriteStream(join(LOG_DIR, `${name}.log`), { flags: 'a' }));
  const stream = logStreams.get(name);
  stream.write(`---- ${new Date().toISOString()} ${why}\n`);
  return stream;
};
const logTo = (proc, name, why) => {
  const stream = peerLog(name, why);
  proc.stdout?.on('data', (d) => stream.write(d));
  proc.stderr?.on('data', (d) => stream.write(d));
  proc.once('exit', (code, signal) => stream.write(`---- ${new Date().toISOString()} exited (${signal ?? code})\n`));
};
// One line per measured cell (or failure), written at once.
const noteCell = (cell) => appendFileSync(CELLS, JSON.stringify({ at: new Date().toISOString(), ...cell }) + '\n');

const needs = [['harness', HARNESS], ['probe', PROBE], ['noVNC', NOVNC]];
if (SYSTEMS.includes('page')) needs.push(['relay', RELAY], ['built page', join(DIST, 'index.html')]);
for (const [what, path] of needs) {
  if (!existsSync(path)) {
    console.error(`glass_to_glass: no ${what} at ${path} (build with -DZVR_BUILD_BENCH=ON; packages in scripts/packages.txt)`);
    process.exit(2);
  }
}

// ---- the screen and the painter -----------------------------------------------------------
function startXvfb() {
  return new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
    });
    logTo(proc, 'xvfb', 'Xvfb 1920x1080');
    proc.stdio[3].once('data', (d) => resolve({ proc, display: `:${d.toString().trim()}` }));
    proc.once('exit', () => reject(new Error('Xvfb exited')));
  });
}

class Probe {
  constructor(display) {
    this.proc = spawn(PROBE, [], { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'pipe'] });
    const log = peerLog('probe', `probe on ${display}`);
    this.proc.stderr.on('data', (d) => log.write(d));
    this.waiting = [];
    let buf = '';
    this.proc.stdout.on('data', (d) => {
      buf += d;
      let i;
      while ((i = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, i);
        buf = buf.slice(i + 1);
        this.waiting.shift()?.(line);
      }
    });
  }
  cmd(text) {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.proc.stdin.write(text + '\n');
    });
  }
  // Paints and gives the time (ms since the epoch, fractional) at which the X server had it.
  async fill(hex, x, y, w, h) {
    const line = await this.cmd(`fill ${hex} ${x} ${y} ${w} ${h}`);
    return Number(line.split(' ')[1]) / 1000;
  }
}

// ---- the two viewers ----------------------------------------------------------------------
// Our host: the session harness on the shared screen, chromium's decoded frames read through
// requestVideoFrameCallback and VideoFrame.copyTo (drawImage would cost far more per frame).
function watchFrames({ at, selector }) {
  window.frames = [];
  const v = selector ? document.querySelector(selector) : window.ctls.g.video;
  const step = async (_now, meta) => {
    const t = performance.timeOrigin + performance.now();
    // When the frame's last packet arrived: what is left of the latency is the browser's own.
    const rx = meta?.receiveTime ? performance.timeOrigin + meta.receiveTime : null;
    v.requestVideoFrameCallback(step);
    try {
      const f = new VideoFrame(v);
      const sx = Math.floor((at * f.codedWidth) / 1920) & ~1;
      const sy = Math.floor((at * f.codedHeight) / 1080) & ~1;
      const rect = { x: sx, y: sy, width: 2, height: 2 };
      const buf = new Uint8Array(f.allocationSize({ rect }));
      const layout = await f.copyTo(buf, { rect });
      const fmt = f.format;
      f.close();
      let luma = buf[layout[0].offset];
      if (fmt === 'RGBA' || fmt === 'RGBX' || fmt === 'BGRA' || fmt === 'BGRX') luma = buf[1];
      else luma = Math.round(((luma - 16) * 255) / 219); // video range
      window.frames.push([t, luma, rx, meta ? performance.timeOrigin + meta.presentationTime : null]);
    } catch (e) {
      window.frameError = String(e);
    }
  };
  v.requestVideoFrameCallback(step);
}

async function videoStats(pcs) {
  const out = { bytes: 0, pli: 0, fir: 0, jitterDelay: 0, jitterEmitted: 0 };
  for (const pc of pcs) {
    (await pc.getStats()).forEach((r) => {
      if (r.type === 'inbound-rtp' && r.kind === 'video') {
        out.bytes += r.bytesReceived ?? 0;
        out.pli += r.pliCount ?? 0;
        out.fir += r.firCount ?? 0;
        out.jitterDelay += r.jitterBufferDelay ?? 0;
        out.jitterEmitted += r.jitterBufferEmittedCount ?? 0;
      }
    });
  }
  return out;
}

async function openOurs(browser, origin, host) {
  // The same window size as the program's page, so both draw the picture at one scale.
  const { context, page } = await connect(browser, origin, host, { id: 'g', viewport: { width: 1920, height: 1080 } });
  await pollPage(page, () => window.ctls.g.video?.videoWidth ?? 0, null, (w) => w > 0, 'video playing', 20000);
  await page.evaluate(watchFrames, { at: MARK.at });
  const stats = async () => page.evaluate(`(${videoStats})([window.ctls.g.pc])`);
  return { page, close: () => context.close(), stats, cpuRoots: () => [host.proc.pid, xvfbPid()] };
}

// The same host reached through the program's own page: the built page served by the relay, the
// connection made through its form, the picture read from its session view.
async function openPage(browser, relay, host) {
  const context = await browser.newContext({ viewport: { width: 1920, height: 1080 } });
  await context.grantPermissions(['camera', 'microphone'], { origin: relay.origin });
  const page = await context.newPage();
  await page.addInitScript((url) => {
    if (!window.__SIGNALING_URL__) window.__SIGNALING_URL__ = url;
    // The page keeps its connection to itself; the benchmark reads its counters.
    window.__pcs = [];
    const Native = window.RTCPeerConnection;
    window.RTCPeerConnection = function (...a) {
      const pc = new Native(...a);
      window.__pcs.push(pc);
      return pc;
    };
    window.RTCPeerConnection.prototype = Native.prototype;
    Object.setPrototypeOf(window.RTCPeerConnection, Native);
  }, relay.wsUrl);
  const loggedIn = new Promise((resolve) => {
    page.on('websocket', (ws) => ws.on('framesent', (f) => {
      if (typeof f.payload === 'string' && f.payload.includes('"type":"login"')) resolve();
    }));
  });
  await page.goto(relay.origin);
  await loggedIn;
  await connectThroughForm(page, PAGE_HOST_ID, 'unused-password');
  await pollPage(page, () => document.getElementById('remote-video')?.videoWidth ?? 0, null, (w) => w > 0, 'session view playing', 30000);
  await page.evaluate(watchFrames, { at: MARK.at, selector: '#remote-video' });
  const stats = async () => page.evaluate(`(${videoStats})(window.__pcs)`);
  return { page, close: () => context.close(), stats, cpuRoots: () => [host.proc.pid, xvfbPid()] };
}

async function openVnc(browser, origin, tuned, round) {
  // Free ports, not guessed ones: a port in use makes x11vnc or websockify exit at once.
  const rfbPort = await freePort();
  const wsPort = await freePort();
  const name = tuned ? 'vnc-tuned' : 'vnc-default';
  const x11vnc = spawn(
    'x11vnc',
    ['-display', process.env.G2G_DISPLAY, '-rfbport', String(rfbPort), '-localhost', '-nopw', '-shared', '-forever', '-quiet',
      ...(tuned ? ['-ncache', '0', '-wait', '5', '-defer', '5', '-nonap'] : [])],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  logTo(x11vnc, `${name}-x11vnc`, `round ${round} port ${rfbPort}`);
  const ws = spawn('websockify', [`127.0.0.1:${wsPort}`, `127.0.0.1:${rfbPort}`], { stdio: ['ignore', 'pipe', 'pipe'] });
  logTo(ws, `${name}-websockify`, `round ${round} port ${wsPort} → ${rfbPort}`);
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    await page.goto(`${origin}/vnc.html`);
    let connected = false;
    for (const end = Date.now() + 60000; !connected && Date.now() < end;) {
      if (x11vnc.exitCode !== null || ws.exitCode !== null) break;
      connected = await page.evaluate((u) => window.connectVnc(u).then(() => true, () => false), `ws://127.0.0.1:${wsPort}/`);
      if (!connected) await sleep(200);
    }
    if (!connected) {
      const gone = [[x11vnc, 'x11vnc'], [ws, 'websockify']].filter(([p]) => p.exitCode !== null).map(([p, n]) => `${n} exited (${p.exitCode})`);
      throw new Error(`noVNC did not connect${gone.length ? `: ${gone.join(', ')}` : ''} (see ${name}-*.log in ${LOG_DIR})`);
    }
  } catch (err) {
    await context.close().catch(() => {});
    await Promise.all([stop(x11vnc), stop(ws)]);
    throw err;
  }
  await pollPage(page, () => !!document.querySelector('#screen canvas')?.width, null, Boolean, 'vnc canvas');
  await page.evaluate(({ at }) => window.startDetector(at, at), MARK);
  const stats = async () => page.evaluate(() => ({ bytes: window.vncBytes, pli: 0, fir: 0, jitterDelay: 0, jitterEmitted: 0 }));
  return {
    page,
    stats,
    cpuRoots: () => [x11vnc.pid, ws.pid, xvfbPid()],
    close: async () => {
      await context.close();
      await Promise.all([stop(x11vnc), stop(ws)]);
    },
  };
}

// ---- one measurement ----------------------------------------------------------------------
const detailed = (scenario) => scenario.startsWith('detailed');
const moving = (scenario) => scenario.endsWith('motion');

async function measure(viewer, probe, scenario) {
  const frameCount = () => viewer.page.evaluate(() => window.frames.length);
  await probe.cmd(`background ${detailed(scenario) ? 'texture' : 'flat'}`);
  if (moving(scenario)) await probe.cmd('motion on');
  // Long enough for a detailed screen's first picture to settle.
  await sleep(detailed(scenario) ? 3000 : 1000);
  const cpu0 = cpuOf(viewer);
  const s0 = await viewer.stats();
  const t0 = Date.now();
  const lat = [];
  const held = [];
  const callback = [];
  const long0 = await pageSide.longTaskMs(viewer.page);
  let misses = 0;
  for (let k = 0; k < CHANGES; k++) {
    const [hex, luma] = COLOURS[k % 2];
    const from = await frameCount();
    const painted = await probe.fill(hex, MARK.x, MARK.y, MARK.w, MARK.h);
    let seen = null;
    const until = Date.now() + MISS_MS;
    while (Date.now() < until && seen === null) {
      const frames = await viewer.page.evaluate((n) => window.frames.slice(n), Math.max(0, from - 2));
      const hit = frames.find(([t, l]) => t >= painted && Math.abs(l - luma) < 40);
      if (hit) {
        seen = hit[0];
        if (hit[2]) held.push(hit[0] - hit[2]);
        if (hit[3]) callback.push(hit[0] - hit[3]);
        if (process.env.G2G_TRACE && hit[2]) console.error(`trace: total ${(hit[0] - painted).toFixed(1)} arrive ${(hit[2] - painted).toFixed(1)} present ${(hit[3] - hit[2]).toFixed(1)} callback ${(hit[0] - hit[3]).toFixed(1)}`);
      }
      else await sleep(20);
    }
    if (seen === null) {
      misses++;
      // A stream that stops showing changes: whether frames still come, and what they show.
      if (process.env.G2G_TRACE) {
        const state = await viewer.page.evaluate(() => ({ frames: window.frames.length, error: window.frameError ?? null, last: window.frames.slice(-2) }));
        console.error(`trace: miss at ${painted.toFixed(1)}: ${JSON.stringify(state)}`);
      }
    }
    else lat.push(seen - painted);
    // The screen stays still in between (apart from the moving box), at an uneven spacing.
    await sleep(400 + Math.random() * 400);
  }
  const secs = (Date.now() - t0) / 1000;
  const s1 = await viewer.stats();
  const cpu = cpuSince(cpu0, viewer);
  if (moving(scenario)) await probe.cmd('motion off');
  const longMsPerS = ((await pageSide.longTaskMs(viewer.page)) - long0) / secs;
  // The receiver's own jitter-buffer wait per frame (what a playout delay, such as holding the
  // picture for the sound, adds shows here).
  const emitted = s1.jitterEmitted - s0.jitterEmitted;
  const jitterMs = emitted > 0 ? ((s1.jitterDelay - s0.jitterDelay) * 1000) / emitted : NaN;
  return {
    lat, held, callback, longMsPerS, misses, jitterMs, cpu: cpu / secs, kbps: ((s1.bytes - s0.bytes) * 8) / secs / 1000,
    bytesPerChange: (s1.bytes - s0.bytes) / CHANGES, keyRequests: s1.pli + s1.fir - s0.pli - s0.fir,
  };
}

// A still screen for a while: what the stream costs when nothing changes.
async function idle(viewer, probe, background = 'flat') {
  await probe.cmd(`background ${background}`);
  await sleep(3000);
  const cpu0 = cpuOf(viewer);
  const s0 = await viewer.stats();
  await sleep(IDLE_SECONDS * 1000);
  const s1 = await viewer.stats();
  const cpu1 = cpuSince(cpu0, viewer);
  return { cpu: cpu1 / IDLE_SECONDS, kbps: ((s1.bytes - s0.bytes) * 8) / IDLE_SECONDS / 1000, keyRequestsPerMin: ((s1.pli + s1.fir - s0.pli - s0.fir) * 60) / IDLE_SECONDS };
}

// ---- the run ------------------------------------------------------------------------------
const pulse = AUDIO ? await startPulse() : null;
const xvfb = await startXvfb();
process.env.G2G_DISPLAY = xvfb.display;
const probe = new Probe(xvfb.display);
const vncHtml = readFileSync(join(here, 'vnc.html'));
const server = createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/vnc.html') {
    res.setHeader('content-type', 'text/html');
    return res.end(vncHtml);
  }
  if (url.pathname.startsWith('/novnc/')) {
    const file = normalize(join(NOVNC, url.pathname.slice('/novnc/'.length)));
    if (file.startsWith(NOVNC + '/') && existsSync(file)) {
      res.setHeader('content-type', extname(file) === '.js' ? 'text/javascript' : 'application/octet-stream');
      return res.end(readFileSync(file));
    }
  }
  res.statusCode = 404;
  res.end();
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const vncOrigin = `http://127.0.0.1:${server.address().port}`;
const ctl = await serveController();
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
console.error(`glass_to_glass: peers' output and each cell's result in ${LOG_DIR}`);
let relay = null;
if (SYSTEMS.includes('page')) {
  process.env.ZVR_RELAY_BIN = RELAY;
  relay = await startRelay(DIST);
  relay.logFile = peerLog('relay', `relay at ${relay.wsUrl}`);
}
const host = new Host(HARNESS, relay ? ['--signaling', PAGE_HOST_ID] : [], {
  DISPLAY: xvfb.display,
  HOME: mkdtempSync(join(tmpdir(), 'zvr-g2g-')),
  ...(relay ? { ZVR_SIGNALING_URL: relay.wsUrl } : {}),
  ...(pulse ? pulse.env : {}),
});
logTo(host.proc, 'host', `session harness on ${xvfb.display}`);
if (relay) await host.until(() => host.events.some((e) => e.event === 'signaling-status' && e.payload === 'online'), 'host online', 30000);

const results = {};
const add = (sys, scen, r) => {
  const k = `${sys}|${scen}`;
  results[k] ??= { lat: [], held: [], misses: 0, cpu: [], kbps: [], bytesPerChange: [], keyRequests: 0 };
  results[k].lat.push(...r.lat);
  results[k].held.push(...r.held);
  results[k].misses += r.misses;
  results[k].cpu.push(r.cpu);
  results[k].kbps.push(r.kbps);
  results[k].bytesPerChange.push(r.bytesPerChange);
  results[k].keyRequests += r.keyRequests;
};
const open = (sys, round) => {
  if (sys === 'ours') return openOurs(browser, ctl.origin, host);
  if (sys === 'page') return openPage(browser, relay, host);
  return openVnc(browser, vncOrigin, sys === 'vnc-tuned', round);
};
const failures = [];
// What is measured so far, with the failures, in --json after every cell.
const writeJson = () => {
  if (arg('json')) writeFileSync(arg('json'), JSON.stringify({ results, idleResults, failures }, null, 1));
};

const idleResults = {};
const pageSide = createPageSide();
try {
  for (let round = 0; round < ROUNDS; round++) {
    for (const sys of round % 2 ? [...SYSTEMS].reverse() : SYSTEMS) {
      let viewer = null;
      try {
        viewer = await open(sys, round + 1);
        await pageSide.attach(viewer.page);
        for (const scen of SCENARIOS) {
          const r = await measure(viewer, probe, scen);
          add(sys, scen, r);
          pageSide.note(round + 1, sys, scen, r);
          noteCell({ round: round + 1, system: sys, scenario: scen, n: r.lat.length, p50: pct(r.lat, 0.5), p95: pct(r.lat, 0.95), ...r });
          writeJson();
          console.error(`round ${round + 1} ${sys} ${scen}: p50 ${pct(r.lat, 0.5).toFixed(1)} ms, misses ${r.misses}`);
        }
        if (round === 0) {
          idleResults[sys] = await idle(viewer, probe);
          noteCell({ round: 1, system: sys, scenario: 'idle', ...idleResults[sys] });
          if (SCENARIOS.some(detailed)) {
            idleResults[`${sys} detailed`] = await idle(viewer, probe, 'texture');
            noteCell({ round: 1, system: sys, scenario: 'idle detailed', ...idleResults[`${sys} detailed`] });
          }
          writeJson();
        }
      } catch (err) {
        // One system that cannot be reached (or fails mid-way) costs its cells of this round, not the run.
        failures.push({ round: round + 1, system: sys, error: String(err?.message ?? err) });
        noteCell(failures.at(-1));
        writeJson();
        console.error(`round ${round + 1} ${sys}: FAILED: ${err?.message ?? err}`);
      } finally {
        await viewer?.close().catch(() => {});
      }
    }
  }
} finally {
  await browser.close();
  await host.quit();
  probe.proc.kill();
  xvfb.proc.kill();
  ctl.server.close();
  server.close();
  relay?.stop();
  relay?.logFile.end(relay.log.join(''));
  pulse?.stop();
}

const avg = (v) => v.reduce((a, b) => a + b, 0) / Math.max(v.length, 1);
console.log('\nglass to glass, ms (1920x1080 Xvfb, loopback)');
console.log('system       scenario         n    p50     p95     p99   misses  host CPU  kbit/s  B/change  key requests  in browser p50/p95');
for (const [k, r] of Object.entries(results)) {
  const [sys, scen] = k.split('|');
  console.log(
    `${sys.padEnd(12)} ${scen.padEnd(15)} ${String(r.lat.length).padStart(3)} ${pct(r.lat, 0.5).toFixed(1).padStart(6)} ${pct(r.lat, 0.95).toFixed(1).padStart(7)} ${pct(r.lat, 0.99).toFixed(1).padStart(7)} ${String(r.misses).padStart(6)} ${(avg(r.cpu) * 100).toFixed(1).padStart(7)} % ${avg(r.kbps).toFixed(0).padStart(7)} ${avg(r.bytesPerChange).toFixed(0).padStart(8)} ${String(r.keyRequests).padStart(7)}       ${r.held.length ? `${pct(r.held, 0.5).toFixed(1)} / ${pct(r.held, 0.95).toFixed(1)}` : '-'}`,
  );
}
pageSide.print();
console.log(`\nstill screen for ${IDLE_SECONDS} s`);
for (const [sys, r] of Object.entries(idleResults)) {
  console.log(`${sys.padEnd(21)} host CPU ${(r.cpu * 100).toFixed(2)} %  ${r.kbps.toFixed(1)} kbit/s  key requests ${r.keyRequestsPerMin.toFixed(1)}/min`);
}
for (const f of failures) console.log(`round ${f.round} ${f.system}: FAILED: ${f.error}`);
writeJson();
for (const stream of logStreams.values()) stream.end();
console.log(`\npeers' output and each cell: ${LOG_DIR}`);
if (failures.length) process.exitCode = 1;
