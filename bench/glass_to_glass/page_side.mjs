// The browser's side of each change, per round and viewer: how long the decoded frame waited for the
// page's frame callback after it was presented, how long the browser held it after its last packet
// arrived, the receiver's jitter-buffer wait per frame, and how much of the page's main thread went
// to long tasks (≥ 50 ms) meanwhile.
const pct = (v, p) => (v.length ? [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(p * v.length))] : NaN);
const two = (v) => (v.length ? `${pct(v, 0.5).toFixed(1)} / ${pct(v, 0.95).toFixed(1)}` : '-');

// In the viewer's page: a running sum of long-task time.
function watchLongTasks() {
  window.longTaskMs = 0;
  try {
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.longTaskMs += e.duration;
    }).observe({ type: 'longtask' });
  } catch {
    window.longTaskMs = NaN; // no long-task timing in this browser
  }
}

export function createPageSide() {
  const rows = [];
  return {
    attach: (page) => page.evaluate(watchLongTasks),
    longTaskMs: (page) => page.evaluate(() => window.longTaskMs),
    note(round, sys, scen, r) {
      rows.push({ round, sys, scen, held: r.held, callback: r.callback ?? [], jitterMs: r.jitterMs, longMsPerS: r.longMsPerS });
    },
    print(log = console.log) {
      if (!rows.length) return;
      log('\nin the browser, per round (ms, p50 / p95): held after the last packet, presented → frame callback; jitter buffer per frame (ms); long tasks of the main thread');
      log('round  system       scenario         held           callback       jitter buffer  long tasks ms/s');
      const one = (v) => (Number.isFinite(v) ? v.toFixed(1) : '-');
      for (const r of rows) {
        log(`${String(r.round).padStart(5)}  ${r.sys.padEnd(12)} ${r.scen.padEnd(15)}  ${two(r.held).padEnd(13)}  ${two(r.callback).padEnd(13)}  ${one(r.jitterMs).padEnd(13)}  ${one(r.longMsPerS)}`);
      }
    },
  };
}
