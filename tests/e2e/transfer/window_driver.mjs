// The desktop program's window as a controller of the transfer host harness: its page gets a peer
// connection with the file channels (announced as the controller's call announces them), so the
// page's own transfer code receives and the program writes the files. Used by the window's
// end-to-end test and by the file-transfer benchmark.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { makeSandbox, startApp, startXvfb } from '../desktop/harness.mjs';
import { Host } from './driver.mjs';

export const MiB = 1024 * 1024;

// A file of `size` pseudo-random bytes written in pieces; resolves to its sha-256.
export async function writePatternFile(file, size, seed = 1) {
  const hash = createHash('sha256');
  const fd = fs.openSync(file, 'w');
  const piece = Buffer.alloc(4 * MiB);
  let x = (seed * 2654435761 + 1) >>> 0;
  try {
    for (let done = 0; done < size; done += piece.length) {
      const n = Math.min(piece.length, size - done);
      for (let i = 0; i < n; i += 4) {
        x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
        piece.writeUInt32LE(x, i);
      }
      const part = piece.subarray(0, n);
      hash.update(part);
      fs.writeSync(fd, part);
    }
  } finally {
    fs.closeSync(fd);
  }
  return hash.digest('hex');
}

export function fileSha(file) {
  return new Promise((resolve, reject) => {
    const hash = createHash('sha256');
    fs.createReadStream(file, { highWaterMark: 4 * MiB }).on('data', (d) => hash.update(d)).on('end', () => resolve(hash.digest('hex'))).on('error', reject);
  });
}

// Children started by any thread of process `p`.
function childrenOf(p) {
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${p}/task`);
  } catch {
    return [];
  }
  const out = [];
  for (const t of tasks) {
    try {
      out.push(...fs.readFileSync(`/proc/${p}/task/${t}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number));
    } catch {
      // the thread ended meanwhile
    }
  }
  return out;
}

// Resident memory (bytes) of the program and of its web engine's renderer processes.
export function memoryOf(pid) {
  const rss = (p) => {
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${p}/status`, 'utf8'));
      return m ? Number(m[1]) * 1024 : 0;
    } catch {
      return 0;
    }
  };
  const all = [];
  for (const queue = [pid]; queue.length;) {
    const p = queue.shift();
    all.push(p);
    queue.push(...childrenOf(p));
  }
  let renderer = 0;
  for (const p of all.slice(1)) {
    let cmd = '';
    try {
      cmd = fs.readFileSync(`/proc/${p}/cmdline`, 'utf8');
    } catch {
      continue;
    }
    if (cmd.includes('--type=renderer')) renderer += rss(p);
  }
  return { program: rss(pid), renderer };
}

// CPU seconds (user + system) of the program and all its descendants.
export function cpuSecondsOf(pid) {
  const tick = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;
  let total = 0;
  for (const queue = [pid]; queue.length;) {
    const p = queue.shift();
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      total += (Number(f[11]) + Number(f[12])) / tick;
      queue.push(...childrenOf(p));
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

// Runs in the window's page: a connection with the five file channels, each announced to the
// page's transfer code the way the controller's call announces its channels.
function pageController() {
  const pc = new RTCPeerConnection({ iceServers: [] });
  const labels = ['file-transfer', 'file-transfer-control', 'file-transfer-data-0', 'file-transfer-data-1', 'file-transfer-data-2'];
  const channels = labels.map((label) => {
    const ch = pc.createDataChannel(label, { ordered: true });
    window.dispatchEvent(new CustomEvent('zvr-file-channel', { detail: { channel: ch, label, pc } }));
    return ch;
  });
  const candidates = [];
  pc.onicecandidate = (e) => { if (e.candidate) candidates.push(JSON.stringify(e.candidate.toJSON())); };
  window.__windowTransfer = {
    pc, channels, candidates,
    openState: () => channels.map((c) => c.readyState),
    shown: () => {
      const el = document.querySelector('#file-transfer-panel [data-transfer-progress]');
      return { status: el?.dataset.transferStatus ?? null, title: el?.querySelector('[data-transfer-filename]')?.textContent ?? '', detail: el?.querySelector('[data-transfer-detail]')?.textContent ?? '' };
    },
  };
  return pc.createOffer().then((offer) => pc.setLocalDescription(offer).then(() => offer.sdp));
}

// The program (its own HOME under a sandbox, Xvfb) connected to a fresh host harness.
export async function startWindowPair() {
  const xvfb = await startXvfb();
  const sandbox = makeSandbox();
  const app = await startApp(xvfb.display, sandbox, {
    env: {
      QTWEBENGINE_CHROMIUM_FLAGS: '--allow-loopback-in-peer-connection --disable-features=WebRtcHideLocalIpsWithMdns',
      ZVR_ICE_SERVERS_OVERRIDE: '[]',
    },
  });
  const host = new Host();
  const { page } = app;
  const offer = await page.evaluate(pageController);
  const res = await host.call('offer', { sdp: offer });
  if (!res.ok) throw new Error(`offer refused: ${res.error}`);
  await page.evaluate((sdp) => window.__windowTransfer.pc.setRemoteDescription({ type: 'answer', sdp }), res.value);
  let seen = 0;
  const end = Date.now() + 60000;
  for (;;) {
    const cands = host.events.filter((e) => e.event === 'native-ice-candidate');
    for (const e of cands.slice(seen)) await page.evaluate((c) => window.__windowTransfer.pc.addIceCandidate(c), e.payload).catch(() => {});
    seen = cands.length;
    for (const c of await page.evaluate(() => window.__windowTransfer.candidates.splice(0))) await host.call('candidate', { candidate: c });
    const state = await page.evaluate(() => window.__windowTransfer.openState());
    if (state.every((s) => s === 'open')) break;
    if (Date.now() > end) throw new Error(`file channels did not open: ${state}\n${app.output().slice(-2000)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  await host.until(() => host.log.some((l) => l.includes('Split control channel is ready')), 'host control channel');
  const downloads = path.join(sandbox.home, 'Downloads');
  return {
    app, host, page, sandbox, downloads,
    received: path.join(downloads, 'Zavro-transfers'),
    async close() {
      await host.quit().catch(() => {});
      await app.stop();
      await xvfb.stop();
      fs.rmSync(sandbox.root, { recursive: true, force: true });
    },
  };
}
