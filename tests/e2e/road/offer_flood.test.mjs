// Strangers who know only a host's ID flood it with wrong-password offers from twenty IDs, five a
// second each, while its owner calls five times: every call of the owner connects, the strangers
// are told they are limited at a pace the relay never cuts short, and the host's own messages are
// never dropped. Real relay on loopback, the desktop program as host, chromium pages on both sides.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  chromium, CHROMIUM_ARGS, HOST_PASSWORD, QUADRANTS, startRelay, startHost, openPage, pageTexts, connectThroughForm, waitFor,
  waitUntil, sampleVideo,
} from './road.mjs';

let relay, host, browser;
before(async () => {
  // Every stranger ID is new to the relay and all come from one address.
  relay = await startRelay(undefined, ['--new-ids-per-minute', '1000']);
  host = await startHost({ wsUrl: relay.wsUrl });
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, timeout: 30000 });
});
after(async () => {
  await browser?.close();
  await host?.quit();
  relay?.stop();
});

const near = (got) => got && got.colours.every((c, i) => c.every((ch, k) => Math.abs(ch - QUADRANTS[i].rgb[k]) <= 40));

// A few stranger IDs, each on its own socket with its own key, sending offers in turn at `rate`.
function startFlood({ wsUrl, target, ids, rate }) {
  window.__replies = [];
  const key = () => Array.from(crypto.getRandomValues(new Uint8Array(32)), (b) => b.toString(16).padStart(2, '0')).join('');
  const sockets = ids.map((id) => {
    const ws = new WebSocket(wsUrl);
    ws.onopen = () => ws.send(JSON.stringify({ type: 'login', id, key: key() }));
    ws.onmessage = (e) => window.__replies.push(String(e.data));
    return ws;
  });
  let n = 0;
  window.__sent = 0;
  window.__flood = setInterval(() => {
    const ws = sockets[n % sockets.length];
    n += 1;
    if (ws.readyState !== WebSocket.OPEN) return;
    ws.send(JSON.stringify({ type: 'offer', target, sdp: 'v=0\r\n', pin: `guess-${n}`, sessionId: `flood-${n}` }));
    window.__sent += 1;
  }, 1000 / rate);
}

// Seconds from the connect button to the host's picture, per call (reported, not asserted).
const callSeconds = [];

async function callOnce(page, n) {
  const started = Date.now();
  await connectThroughForm(page, host.id, HOST_PASSWORD);
  await waitFor(page, sampleVideo, QUADRANTS.map((q) => q.at), near, `the host's picture on call ${n}`, 60000);
  callSeconds.push((Date.now() - started) / 1000);
  const before = (host.output().match(/Client logout received; active host session closed/g) ?? []).length;
  await page.click('#btn-toolbar-toggle');
  await page.click('#btn-session-disconnect');
  await waitUntil(`the host to see call ${n} end`,
    () => (host.output().match(/Client logout received; active host session closed/g) ?? []).length > before, 60000);
}

test("twenty strangers at five wrong offers a second each never keep the owner out", async () => {
  const owner = await openPage(browser, relay);
  const strangers = await browser.newContext();
  try {
    // The owner has called before: the host knows this controller.
    await callOnce(owner.page, 0);

    // What the relay tells the host when it drops one of the host's messages.
    let cutShort = 0;
    host.app.page.on('console', (m) => {
      if (m.text().includes('Rate limit exceeded')) cutShort += 1;
    });
    const flood = await strangers.newPage();
    await flood.goto(relay.origin);
    const ids = Array.from({ length: 20 }, (_, i) => String(555000100 + i));
    const floodStart = Date.now();
    await flood.evaluate(startFlood, { wsUrl: relay.wsUrl, target: host.id, ids, rate: ids.length * 5 });
    // The flood reaches the host and is answered before the owner calls again.
    await waitFor(flood, () => window.__replies.filter((r) => r.includes('Too many attempts, try again in')).length, null,
      (n) => n > 0, 'a stranger told it is limited', 60000);

    for (let n = 1; n <= 5; n++) await callOnce(owner.page, n);

    const { sent, replies } = await flood.evaluate(() => {
      clearInterval(window.__flood);
      return { sent: window.__sent, replies: window.__replies };
    });
    const floodSeconds = (Date.now() - floodStart) / 1000;
    console.error(`# ${sent} stranger offers in ${floodSeconds.toFixed(1)} s; ${replies.length} replies; the owner's calls took ${callSeconds.map((c) => c.toFixed(1)).join(', ')} s`);
    assert.ok(sent >= 200, `the strangers sent ${sent} offers`);
    const limited = replies.filter((r) => /Connection rejected: Too many attempts, try again in \d+ s/.test(r));
    assert.ok(limited.length > 0);
    assert.ok(!replies.some((r) => r.includes('"type":"answer"')), 'no stranger was answered');
    // The host answers strangers at its own pace (a burst of ten, then five a second), far below
    // the relay's fifty messages a second per connection.
    assert.ok(replies.length <= 10 + 5 * floodSeconds + 5, `${replies.length} replies in ${floodSeconds} s`);
    assert.equal(cutShort, 0, 'the relay never cut the host short');
    assert.deepEqual(owner.dialogs, []);

    // A newcomer with the right password once the flood has stopped, while the strangers have spent
    // the allowance of unknown controllers: its button says it is limited, with the seconds left,
    // not that it mistyped.
    const newcomer = await openPage(browser, relay);
    try {
      const texts = await pageTexts(newcomer.page);
      const [head, tail] = texts.err_rejected_limited.split('{0}');
      await connectThroughForm(newcomer.page, host.id, HOST_PASSWORD);
      const shown = await waitFor(newcomer.page, () => document.getElementById('txt-btn-connect').textContent, null,
        (t) => t.startsWith(head) && t.endsWith(tail), 'the limited notice on the button', 60000);
      const seconds = Number(shown.slice(head.length, shown.length - tail.length));
      assert.ok(Number.isInteger(seconds) && seconds >= 1 && seconds <= 3600, shown);
    } finally {
      await newcomer.context.close();
    }
  } finally {
    await strangers.close();
    await owner.context.close();
  }
});
