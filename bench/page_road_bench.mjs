// Through the page's own UI, against the desktop program answering through the relay on loopback:
//   offer → "connected" and offer → first decoded frame in the session view, p50/p95 over N
//   connects after the first (compare bench/session_connect_bench.mjs, the bare controller);
//   input latency: a pointer move in the page → the host's X pointer there, p50/p95.
// Run by hand, in a network namespace of its own, after a build:
//   unshare --net bash -c 'ip link set lo up; ZVR_RELAY_BIN=build/server/zvr_relay \
//     ZVR_DESKTOP_EXE=build/desktop/zvr_desktop ZVR_ROAD_SCREEN=build/tests/e2e/road/zvr_road_screen \
//     ZVR_ROAD_DIST=build/desktop/ui-dist node bench/page_road_bench.mjs 20'
import {
  chromium, CHROMIUM_ARGS, HOST_PASSWORD, startRelay, startHost, openPage, pageTexts, connectThroughForm, waitFor, screenToClient,
} from '../tests/e2e/road/road.mjs';

const runs = Number(process.argv[2] ?? 20);
const pct = (v, p) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.round(p * (v.length - 1)))];
const fmt = (v) => `p50 ${pct(v, 0.5).toFixed(1)} ms, p95 ${pct(v, 0.95).toFixed(1)} ms (n=${v.length})`;

// In the page: when the offer left, and when the session view presented its first frame.
function instrument(connectedText) {
  window.__bench = { offerAt: 0, frameAt: 0, connectedAt: 0 };
  new MutationObserver(() => {
    const b = window.__bench;
    if (b.offerAt && !b.connectedAt && document.getElementById('txt-btn-connect').textContent === connectedText) b.connectedAt = performance.now();
  }).observe(document.getElementById('txt-btn-connect'), { childList: true, characterData: true, subtree: true });
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === 'string' && data.includes('"type":"offer"')) window.__bench = { offerAt: performance.now(), frameAt: 0, connectedAt: 0 };
    return send.call(this, data);
  };
  const watch = () => {
    const v = document.getElementById('remote-video');
    if (v && v.srcObject && v.__benchWatched !== v.srcObject) {
      v.__benchWatched = v.srcObject;
      v.requestVideoFrameCallback(() => {
        if (!window.__bench.frameAt) window.__bench.frameAt = performance.now();
      });
    }
    requestAnimationFrame(watch);
  };
  requestAnimationFrame(watch);
}

const relay = await startRelay();
const host = await startHost({ wsUrl: relay.wsUrl });
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
const firstFrame = [];
const connected = [];
const input = [];
try {
  const { page } = await openPage(browser, relay);
  const texts = await pageTexts(page);
  await page.evaluate(instrument, texts.conn_connected ?? 'conn_connected');
  for (let i = 0; i <= runs; i++) {
    await connectThroughForm(page, host.id, HOST_PASSWORD);
    const b = await waitFor(page, () => window.__bench, null, (x) => x.frameAt > 0, 'first frame', 30000);
    if (i > 0) {
      firstFrame.push(b.frameAt - b.offerAt);
      if (b.connectedAt) connected.push(b.connectedAt - b.offerAt);
    }
    else console.log(`first connect (warm-up): offer → first frame ${(b.frameAt - b.offerAt).toFixed(1)} ms`);
    if (i === runs) {
      // Input latency on the last session: alternate between two points of the host's screen.
      const points = [[200, 200], [1000, 600]];
      for (let k = 0; k < 60; k++) {
        const target = points[k % 2];
        // NaN while the view has no picture (a session rebuilt under load): wait for one.
        const at = await waitFor(page, screenToClient, target, (c) => Number.isFinite(c.x) && Number.isFinite(c.y), 'a picture to point at');
        const t0 = performance.now();
        await page.mouse.move(at.x, at.y);
        for (;;) {
          const p = await host.pointer();
          if (Math.abs(p.x - target[0]) <= 2 && Math.abs(p.y - target[1]) <= 2) break;
          if (performance.now() - t0 > 5000) throw new Error(`pointer never reached ${target}`);
        }
        if (k >= 10) input.push(performance.now() - t0);
      }
    }
    await page.click('#btn-toolbar-toggle');
    await page.click('#btn-session-disconnect');
    await waitFor(page, () => getComputedStyle(document.getElementById('remote-video-container')).display, null, (d) => d === 'none', 'panel');
  }
  console.log(`offer → "connected" in the page:          ${fmt(connected)}`);
  console.log(`offer → first decoded frame in the page: ${fmt(firstFrame)}`);
  console.log(`pointer move in the page → host X pointer: ${fmt(input)}`);
} finally {
  await browser.close();
  await host.quit();
  relay.stop();
}
