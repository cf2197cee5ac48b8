// A controller that vanishes, one held still, one that merely idles and one that never connects,
// as the host sees them: a real browser against the host harness over loopback. Apart from the other session tests because they mostly
// wait, so that they run beside them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Host, CHROMIUM_ARGS, HARNESS, chromium, pollPage, serveController, connect as connectWith } from './controller_driver.mjs';
import { startDelayProxy } from './delay_proxy.mjs';

let server, origin, browser;
before(async () => {
  assert.ok(HARNESS, 'ZVR_SESSION_HARNESS must name the host harness');
  ({ server, origin } = await serveController());
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, timeout: 30000 });
});
after(async () => {
  await browser?.close();
  server?.close();
});

const connect = (host, opts = {}) => connectWith(opts.browserOverride ?? browser, origin, host, opts);
const waitState = (page, pred, what, id = 'c1', ms) => pollPage(page, (i) => window.state(i), id, pred, what, ms);
const allOpen = (s) => s.pc === 'connected' && Object.values(s.open).every((v) => v === 'open');

test('the controller\'s browser is killed: the host ends the session within seconds', async () => {
  const host = new Host();
  const server = await chromium.launchServer({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  try {
    const own = await chromium.connect(server.wsEndpoint());
    const { page } = await connect(host, { browserOverride: own });
    await waitState(page, (s) => s.pc === 'connected', 'connected');
    await host.until(() => host.states().includes('connected'), 'host connected');
    const killedAt = Date.now();
    server.process().kill('SIGKILL');
    // Nothing more comes from it: the host fails the connection and closes it, instead of waiting
    // about 50 s for the ICE keep-alive checks to give up.
    await host.until(() => host.states().includes('failed'), 'the host failed the connection', 30000);
    const failedMs = Date.now() - killedAt;
    await host.until(() => host.states().at(-1) === 'closed', 'the host closed the connection', 20000);
    const closedMs = Date.now() - killedAt;
    console.log(`# after the controller's browser was killed: failed at ${failedMs} ms, closed at ${closedMs} ms`);
    assert.deepEqual(host.states().slice(-2), ['failed', 'closed']);
    // The session ends within 10 s of the last packet, by the host's own clock: its limit of
    // silence (8.5 s) and its check (every 250 ms). The wall clock from the kill is only bounded
    // loosely, as a starved machine may run this process late.
    const line = host.log.find((l) => l.includes('[WebRTC] the peer has sent nothing for'));
    assert.ok(line, host.log.slice(-20).join('\n'));
    const silent = Number(/sent nothing for ([\d.]+) s/.exec(line)[1]);
    assert.ok(silent >= 8.5 && silent < 10, line);
    assert.ok(failedMs < 20000, `failed ${failedMs} ms after the kill`);
    // Its close does not wait long for a peer that is gone.
    assert.ok(closedMs - failedMs < 8000, `closed ${closedMs - failedMs} ms after the failure`);
    assert.ok(host.hasLog('ICE 狀態變更: Failed, 是否活躍: false'), host.log.slice(-20).join('\n'));
  } finally {
    await server.close().catch(() => {});
    await host.quit();
  }
});

test('a controller\'s browser held still for 6 s, as a starved machine holds it, keeps its session', async () => {
  const host = new Host();
  const server = await chromium.launchServer({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  // The browser leads a process group of its own: every process of it stops, the network's too.
  const group = -server.process().pid;
  try {
    const own = await chromium.connect(server.wsEndpoint());
    const { page } = await connect(host, { browserOverride: own });
    await waitState(page, allOpen, 'connected');
    await host.until(() => host.states().includes('connected'), 'host connected');
    process.kill(group, 'SIGSTOP');
    try {
      // The span under test, not a wait for an event: longer than the host's former limit.
      await new Promise((r) => setTimeout(r, 6000));
    } finally {
      process.kill(group, 'SIGCONT');
    }
    await page.evaluate(() => window.send('c1', 'system-control', JSON.stringify({ type: 'input_ping', sentAt: 1 })));
    await waitState(page, (s) => (s.messages['system-control'] ?? []).length >= 1, 'the session to answer again', 'c1', 30000);
    assert.ok(!host.states().includes('failed'), JSON.stringify(host.states()));
    assert.equal(host.states().at(-1), 'connected', JSON.stringify(host.states()));
    assert.ok(!host.hasLog('the peer has sent nothing'), host.log.slice(-20).join('\n'));
  } finally {
    try {
      process.kill(group, 'SIGCONT');
    } catch {
      // already gone
    }
    await server.close().catch(() => {});
    await host.quit();
  }
});

test('a connection no candidate pair can carry ends after 30 s, and the log says so', async () => {
  const host = new Host();
  try {
    // No candidate reaches either side: no pair can ever form.
    const { context, answerMs, t0 } = await connect(host, { route: () => null });
    const answeredAt = t0 + answerMs;
    await host.until(() => host.states().includes('failed'), 'the host to give the connection up', 90000);
    const failedMs = Date.now() - answeredAt;
    await host.until(() => host.states().at(-1) === 'closed', 'the host closed the connection', 20000);
    console.log(`# a connection that never connected: failed ${failedMs} ms after the answer`);
    assert.ok(failedMs >= 29000 && failedMs < 60000, `failed ${failedMs} ms after the answer`);
    assert.ok(!host.states().includes('connected'), JSON.stringify(host.states()));
    assert.ok(host.log.some((l) => /^\[WebRTC\] the connection did not connect within 30 s of the answer \(ICE \w+\): the connection has failed$/.test(l)),
      host.log.slice(-20).join('\n'));
    // Ended like any failed session: its capture, sound and the active flag stop with it.
    assert.ok(host.hasLog('WebRTC 狀態變更: Failed, 是否活躍: false（當前 session）'), host.log.slice(-20).join('\n'));
    await context.close();
  } finally {
    await host.quit();
  }
});

test('an idle controller behind a slow link keeps its session', async () => {
  // 150 ms each way; the page sends nothing (this controller has no pings) and the host no
  // picture (no display): only the browser's own reports reach the host.
  const proxy = await startDelayProxy(150);
  const host = new Host();
  try {
    const { page, context } = await connect(host, { route: proxy.route });
    await waitState(page, allOpen, 'connected through the delaying forwarder', 'c1', 20000);
    await host.until(() => host.states().includes('connected'), 'host connected');
    // The span under test, not a wait for an event: four times the host's limit of silence.
    await new Promise((r) => setTimeout(r, 20000));
    assert.equal(host.states().at(-1), 'connected', JSON.stringify(host.states()));
    assert.ok(!host.states().includes('failed'), JSON.stringify(host.states()));
    assert.ok(!host.hasLog('the peer has sent nothing'), host.log.slice(-20).join('\n'));
    await page.evaluate(() => window.send('c1', 'system-control', JSON.stringify({ type: 'input_ping', sentAt: 1 })));
    await waitState(page, (s) => (s.messages['system-control'] ?? []).length >= 1, 'the idle session still answers');
    await context.close();
  } finally {
    await host.quit();
    proxy.close();
  }
});
