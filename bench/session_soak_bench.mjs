// A hundred host sessions in a row against a real chromium, each connected with its picture
// flowing and then ended by the host: the host's open descriptors, threads and resident memory
// after 1, 10, 20, 50 and 100 sessions. Target: descriptors and threads after 100 equal those after 1,
// memory within a few MB of it. Run it in a network namespace of its own:
//   unshare --net bash -c 'ip link set lo up; \
//     node bench/session_soak_bench.mjs build/tests/e2e/session/zvr_session_host_harness 100'
import { Host, CHROMIUM_ARGS, chromium, pollPage, serveController, connect } from '../tests/e2e/session/controller_driver.mjs';

const harness = process.argv[2] ?? 'build/tests/e2e/session/zvr_session_host_harness';
const runs = Number(process.argv[3] ?? 100);
const marks = new Set([1, 10, 20, 50, runs]);

const { server, origin } = await serveController();
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
const host = new Host(harness, ['--xvfb']);
const rows = [];
// Descriptors and threads of ended sessions go away shortly after the close: read until two
// reads agree.
async function settled() {
  let last = (await host.call('resources')).value;
  for (let i = 0; i < 50; i++) {
    await new Promise((r) => setTimeout(r, 100));
    const now = (await host.call('resources')).value;
    if (now.fds === last.fds && now.threads === last.threads) return now;
    last = now;
  }
  return last;
}
try {
  for (let i = 1; i <= runs; i++) {
    const id = `s${i}`;
    const { context, page } = await connect(browser, origin, host, { id });
    await pollPage(page, (x) => window.state(x), id, (s) => s.pc === 'connected', 'connected', 20000);
    await pollPage(page, (x) => window.videoStats(x), id, (v) => v.framesDecoded >= 3, 'decoded frames', 20000);
    await host.call('disconnect');
    await pollPage(page, (x) => window.state(x), id, (s) => Object.values(s.open).every((v) => v === 'closed'), 'channels closed', 20000);
    await context.close();
    if (marks.has(i)) {
      const r = await settled();
      rows.push({ sessions: i, ...r });
      console.log(`after ${String(i).padStart(3)} sessions: ${r.fds} fds, ${r.threads} threads, ${(r.rssKb / 1024).toFixed(1)} MB`);
    }
  }
  const first = rows[0];
  const last = rows.at(-1);
  console.log(`growth from session 1 to ${last.sessions}: ${last.fds - first.fds} fds, ${last.threads - first.threads} threads, ` +
              `${((last.rssKb - first.rssKb) / 1024).toFixed(1)} MB (${((last.rssKb - first.rssKb) / (last.sessions - 1)).toFixed(0)} kB per session)`);
} finally {
  await host.quit();
  await browser.close();
  server.close();
}
