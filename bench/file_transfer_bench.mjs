// File throughput on loopback against the raw data-channel throughput of the same connection
// (same message size, no protocol), both ways, and the host's memory while it streams a large
// file. Run by hand in a network namespace of its own:
//   unshare --net bash -c 'ip link set lo up; ZVR_TRANSFER_HARNESS=build/tests/e2e/session/zvr_session_host_harness \
//     node bench/file_transfer_bench.mjs [MiB per run, default 64] [large file MiB, default 1024]'
// Receiving into the page, the program's window against a browser, per size: throughput, the
// page process's memory growth and the CPU seconds per GiB (program or browser with all its
// processes); also needs ZVR_DESKTOP_EXE (the program built with its test commands) and Xvfb:
//     ... node bench/file_transfer_bench.mjs receive [MiB ...; default 64 1024 4096]
// (ZVR_RECEIVE_INTO=window or =browser runs one side only).
import fs from 'node:fs';
import path from 'node:path';
import { MiB, connectPair, patternBytes } from '../tests/e2e/transfer/driver.mjs';

const rate = (bytes, ms) => (bytes / MiB / (ms / 1000)).toFixed(1);

if (process.argv[2] === 'receive') {
  await receiveBench(process.argv.slice(3).map(Number).filter((n) => n > 0));
  process.exit(0);
}

const size = Number(process.argv[2] ?? 64) * MiB;
const largeSize = Number(process.argv[3] ?? 1024) * MiB;

function rssKiB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/);
  return m ? Number(m[1]) : 0;
}

const { host, page, close } = await connectPair();
try {
  // Browser -> host.
  const rawUpMs = await page.evaluate((n) => window.rawUp(n), size);
  const up = await page.evaluate((n) => window.sendPattern('bench-up.bin', n, 9), size);
  if (!up.ok) throw new Error(`upload failed: ${up.reason}`);
  console.log(`browser -> host: raw ${rate(size, rawUpMs)} MiB/s, file ${rate(size, up.ms)} MiB/s, ratio ${(rawUpMs / up.ms * 100).toFixed(0)} %`);

  // Host -> browser (the page's receiver discards, so nothing large is held in the browser).
  await page.evaluate(() => { window.t.discard = true; });
  const raw = await host.call('raw', { bytes: size });
  const file = path.join(host.home, 'bench-down.bin');
  fs.writeFileSync(file, patternBytes(size, 10));
  const t0 = Date.now();
  const down = await host.call('send_file', { path: file });
  const downMs = Date.now() - t0;
  if (!down.ok) throw new Error(`download failed: ${down.error}`);
  console.log(`host -> browser: raw ${rate(size, raw.value)} MiB/s, file ${rate(size, downMs)} MiB/s, ratio ${(raw.value / downMs * 100).toFixed(0)} %`);

  // Host memory while it streams a large file (sparse on disk, read whole by the sender).
  const large = path.join(host.home, 'bench-large.bin');
  fs.closeSync(fs.openSync(large, 'w'));
  fs.truncateSync(large, largeSize);
  const samples = [];
  const sampler = setInterval(() => samples.push(rssKiB(host.proc.pid)), 200);
  const before = rssKiB(host.proc.pid);
  const t1 = Date.now();
  const big = await host.call('send_file', { path: large });
  clearInterval(sampler);
  if (!big.ok) throw new Error(`large send failed: ${big.error}`);
  console.log(`host -> browser ${largeSize / MiB} MiB: ${rate(largeSize, Date.now() - t1)} MiB/s; host RSS before ${(before / 1024).toFixed(0)} MiB, ` +
    `peak ${(Math.max(...samples) / 1024).toFixed(0)} MiB, last ${(samples.at(-1) / 1024).toFixed(0)} MiB`);
} finally {
  await close();
}

// Sends a sparse file of `bytes` from the host and watches `pid` (the receiving program or browser).
async function timedReceive(host, pid, bytes, memoryOf, cpuSecondsOf) {
  const file = path.join(host.home, `recv-${bytes}.bin`);
  fs.closeSync(fs.openSync(file, 'w'));
  fs.truncateSync(file, bytes);
  const before = memoryOf(pid);
  let peak = before.renderer;
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      peak = Math.max(peak, memoryOf(pid).renderer);
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  const cpu0 = cpuSecondsOf(pid);
  const t0 = Date.now();
  const r = await host.call('send_file', { path: file });
  const ms = Date.now() - t0;
  const cpu = cpuSecondsOf(pid) - cpu0;
  sampling = false;
  await sampler;
  fs.rmSync(file);
  if (!r.ok) throw new Error(`receive of ${bytes} bytes failed: ${r.error}`);
  return { rate: rate(bytes, ms), grew: ((peak - before.renderer) / MiB).toFixed(0), cpuPerGiB: (cpu / (bytes / 1024 / MiB)).toFixed(1) };
}

// The browser's main process: the child of this process that runs the browser playwright launched.
function browserPid() {
  const kids = [];
  for (const task of fs.readdirSync('/proc/self/task')) {
    try {
      kids.push(...fs.readFileSync(`/proc/self/task/${task}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number));
    } catch {
      // the thread ended meanwhile
    }
  }
  const pid = kids.find((p) => {
    try {
      return /chromium/.test(fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0')[0]);
    } catch {
      return false;
    }
  });
  if (!pid) throw new Error('the browser process was not found');
  return pid;
}

async function receiveBench(sizes) {
  const { memoryOf, cpuSecondsOf, startWindowPair } = await import('../tests/e2e/transfer/window_driver.mjs');
  if (!sizes.length) sizes = [64, 1024, 4096];
  const line = (where, mib, m) => console.log(`${where} ${mib} MiB: ${m.rate} MiB/s, page memory +${m.grew} MiB, ${m.cpuPerGiB} CPU s/GiB`);
  const into = (process.env.ZVR_RECEIVE_INTO ?? 'window,browser').split(',');
  if (into.includes('window')) await receiveIntoWindow(sizes, line, memoryOf, cpuSecondsOf, startWindowPair);
  if (into.includes('browser')) await receiveIntoBrowser(sizes, line, memoryOf, cpuSecondsOf);
}

async function receiveIntoWindow(sizes, line, memoryOf, cpuSecondsOf, startWindowPair) {
  const w = await startWindowPair();
  try {
    // The page's path to the disk alone (no connection): the ceiling of a receive into the window.
    const ms = await w.page.evaluate(writeThroughProgram, 256 * MiB);
    console.log(`window page -> program writer alone, 256 MiB: ${rate(256 * MiB, ms)} MiB/s`);
    fs.rmSync(path.join(w.received, 'writer-bench.bin'), { force: true });
    for (const mib of sizes) {
      line('window', mib, await timedReceive(w.host, w.app.proc.pid, mib * MiB, memoryOf, cpuSecondsOf));
      fs.rmSync(path.join(w.received, `recv-${mib * MiB}.bin`), { force: true });
    }
  } finally {
    await w.close();
  }
}

// Runs in the window's page: `size` bytes written as the page's receive writes them (4 MiB pieces,
// two at a time), opened and finished through the program's commands. Answers the milliseconds.
async function writeThroughProgram(size) {
  const piece = new Uint8Array(4 * 1024 * 1024).fill(7);
  const started = performance.now();
  const file = await window.__ZVR__.invoke('open_received_file', { name: 'writer-bench.bin', size });
  const post = async (offset) => {
    const res = await fetch(`${file.url}?offset=${offset}`, { method: 'POST', body: new Blob([piece.subarray(0, Math.min(piece.length, size - offset))]) });
    if (!res.ok) throw new Error(await res.text());
  };
  let next = 0;
  const worker = async () => {
    while (next < size) {
      const at = next;
      next += piece.length;
      await post(at);
    }
  };
  await Promise.all([worker(), worker()]);
  await window.__ZVR__.invoke('finish_received_file', { handle: file.handle });
  return performance.now() - started;
}

async function receiveIntoBrowser(sizes, line, memoryOf, cpuSecondsOf) {
  // The browser's page writes through a sink that keeps nothing (a browser saves through its own
  // download flow or a picked file, which a headless run cannot show).
  const { host, page, close } = await connectPair();
  try {
    await page.evaluate(() => { window.t.discard = true; });
    const pid = browserPid();
    for (const mib of sizes) line('browser', mib, await timedReceive(host, pid, mib * MiB, memoryOf, cpuSecondsOf));
  } finally {
    await close();
  }
}
