// Offer to answer on the host, and offer to "connected" as the browser sees it, over 20 runs on
// loopback against a real chromium. Run it in a network namespace of its own:
//   unshare --net bash -c 'ip link set lo up; \
//     node bench/session_connect_bench.mjs build/tests/e2e/session/zvr_session_host_harness 20'
import { Host, CHROMIUM_ARGS, chromium, pollPage, serveController, connect } from '../tests/e2e/session/controller_driver.mjs';

const harness = process.argv[2] ?? 'build/tests/e2e/session/zvr_session_host_harness';
const runs = Number(process.argv[3] ?? 20);
const pct = (v, p) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.round(p * (v.length - 1)))];

const { server, origin } = await serveController();
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
const host = new Host(harness);
const answer = [], connected = [];
try {
  for (let i = 0; i <= runs; i++) {
    const id = `b${i}`;
    const { context, page, answerMs, t0 } = await connect(browser, origin, host, { id });
    const s = await pollPage(page, (x) => window.state(x), id, (s) => s.stateTimes.connected, 'connected', 20000);
    if (i > 0) {  // the first session warms up GStreamer and the DTLS certificate
      answer.push(answerMs);
      connected.push(s.stateTimes.connected - t0);
    } else {
      console.log(`first session: answer ${answerMs} ms, connected ${s.stateTimes.connected - t0} ms`);
    }
    await context.close();
  }
  console.log(`offer to answer (host, via harness): p50 ${pct(answer, 0.5)} ms, p95 ${pct(answer, 0.95)} ms`);
  console.log(`offer to connected (browser):        p50 ${pct(connected, 0.5)} ms, p95 ${pct(connected, 0.95)} ms`);
} finally {
  await host.quit();
  await browser.close();
  server.close();
}
