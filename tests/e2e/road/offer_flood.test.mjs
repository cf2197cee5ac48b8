// Strangers who know only a host's ID flood it with wrong-password offers, ten a second, while its
// owner calls five times: every call of the owner connects, and the strangers are told they are
// limited. Real relay on loopback, the desktop program as host, chromium pages on both sides.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  chromium, CHROMIUM_ARGS, HOST_PASSWORD, QUADRANTS, startRelay, startHost, openPage, pageTexts, connectThroughForm, waitFor,
  waitUntil, sampleVideo,
} from './road.mjs';

let relay, host, browser;
before(async () => {
  relay = await startRelay();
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

async function callOnce(page, n) {
  await connectThroughForm(page, host.id, HOST_PASSWORD);
  await waitFor(page, sampleVideo, QUADRANTS.map((q) => q.at), near, `the host's picture on call ${n}`, 60000);
  const before = (host.output().match(/Client logout received; active host session closed/g) ?? []).length;
  await page.click('#btn-toolbar-toggle');
  await page.click('#btn-session-disconnect');
  await waitUntil(`the host to see call ${n} end`,
    () => (host.output().match(/Client logout received; active host session closed/g) ?? []).length > before, 60000);
}

test("ten wrong offers a second from strangers never keep the owner out", async () => {
  const owner = await openPage(browser, relay);
  const strangers = await browser.newContext();
  try {
    // The owner has called before: the host knows this controller.
    await callOnce(owner.page, 0);

    const flood = await strangers.newPage();
    await flood.goto(relay.origin);
    await flood.evaluate(startFlood, { wsUrl: relay.wsUrl, target: host.id, ids: ['555000111', '555000222', '555000333'], rate: 10 });
    // The flood reaches the host and is answered before the owner calls again.
    await waitFor(flood, () => window.__replies.filter((r) => r.includes('Too many attempts, try again in')).length, null,
      (n) => n > 0, 'a stranger told it is limited', 60000);

    for (let n = 1; n <= 5; n++) await callOnce(owner.page, n);

    const { sent, replies } = await flood.evaluate(() => ({ sent: window.__sent, replies: window.__replies }));
    assert.ok(sent >= 50, `the strangers sent ${sent} offers`);
    const limited = replies.filter((r) => /Connection rejected: Too many attempts, try again in \d+ s/.test(r));
    assert.ok(limited.length > 0);
    assert.ok(!replies.some((r) => r.includes('"type":"answer"')), 'no stranger was answered');
    assert.deepEqual(owner.dialogs, []);

    // A newcomer with the right password while the strangers have spent the allowance of unknown
    // controllers: its button says it is limited, with the seconds left, not that it mistyped.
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
