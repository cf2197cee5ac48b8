// The road of a connection through the page's own UI, over loopback only: the relay serves the
// built page, chromium opens it in browser mode, a person's clicks and keys drive it, and the
// desktop program answers through the relay from its own display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, mkdtempSync, readFileSync, existsSync } from 'node:fs';
import { createHash, randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  chromium, CHROMIUM_ARGS, HOST_PASSWORD, QUADRANTS, startRelay, startHost, openPage, pageTexts,
  connectThroughForm, waitFor, waitUntil, sampleVideo, screenToClient,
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

const sha = (b) => createHash('sha256').update(b).digest('hex');
const near = (got) => got && got.colours.every((c, i) => c.every((ch, k) => Math.abs(ch - QUADRANTS[i].rgb[k]) <= 40));
const viewShown = () => {
  const c = document.getElementById('remote-video-container');
  return Boolean(c) && getComputedStyle(c).display !== 'none';
};

test('connect by ID and password, see the host, move its pointer, type on it, disconnect', async () => {
  const { context, page, dialogs } = await openPage(browser, relay);
  try {
    await connectThroughForm(page, host.id, HOST_PASSWORD);
    // The host's painted screen plays in the session view.
    const shown = await waitFor(page, sampleVideo, QUADRANTS.map((q) => q.at), near, 'painted quadrants in the session view', 60000);
    assert.deepEqual([shown.width, shown.height], [1280, 720]);
    assert.equal(await page.evaluate(viewShown), true);
    assert.deepEqual(dialogs, []);

    // A mouse move over the picture puts the host's X pointer on that point of its screen.
    for (const target of [[320, 540], [1000, 100]]) {
      const at = await page.evaluate(screenToClient, target);
      await page.mouse.move(at.x, at.y);
      const end = Date.now() + 10000;
      let p;
      do {
        p = await host.pointer();
        if (Math.abs(p.x - target[0]) <= 2 && Math.abs(p.y - target[1]) <= 2) break;
        await new Promise((r) => setTimeout(r, 50));
      } while (Date.now() < end);
      assert.ok(Math.abs(p.x - target[0]) <= 2 && Math.abs(p.y - target[1]) <= 2, `pointer at ${JSON.stringify(p)}, wanted ${target}`);
    }

    // Typed keys reach the host's focused X window as text.
    await page.keyboard.type('road 42');
    const end = Date.now() + 10000;
    let typed = '';
    while (Date.now() < end && typed !== 'road 42') {
      typed = await host.typedText();
      if (typed !== 'road 42') await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(typed, 'road 42');

    // The address book recorded the host; its password is not in storage in the clear.
    const stored = await page.evaluate(() => localStorage.getItem('Zavro_device_book'));
    assert.match(stored, new RegExp(host.id));
    assert.ok(!stored.includes(HOST_PASSWORD), stored);

    // Disconnect from the session toolbar: the host hears it at once, the page is back at its panel.
    await page.click('#btn-toolbar-toggle');
    await page.click('#btn-session-disconnect');
    // How fast it arrives is measured by bench/page_road_bench.mjs; here it must arrive.
    await host.untilOutput('[WebRTC] Client logout received; active host session closed', 'host saw the disconnect', 60000);
    assert.equal(await page.evaluate(viewShown), false);
  } finally {
    await context.close();
  }
});

test('clipboard both ways: a paste in the session sends the page\'s text first; the host\'s new text reaches the page', async () => {
  const { context, page } = await openPage(browser, relay);
  try {
    await connectThroughForm(page, host.id, HOST_PASSWORD);
    await waitFor(page, sampleVideo, QUADRANTS.map((q) => q.at), near, 'picture', 60000);
    await page.evaluate(() => navigator.clipboard.writeText('from the page ✓'));
    await page.keyboard.press('Control+V');
    const end = Date.now() + 10000;
    let got = '';
    while (Date.now() < end && got !== 'from the page ✓') {
      got = await host.clipboard();
      if (got !== 'from the page ✓') await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(got, 'from the page ✓');
    await host.setClipboard('from the host ✓');
    await waitFor(page, () => navigator.clipboard.readText(), null, (t) => t === 'from the host ✓', 'host text in the page\'s clipboard');
  } finally {
    await context.close();
  }
});

test('files both ways through the session view: a picked file lands in the host\'s Downloads, a host file downloads in the page', async () => {
  const { context, page, dialogs } = await openPage(browser, relay);
  try {
    // Headless chromium has no save dialog to answer: the page takes its download flow.
    await page.evaluate(() => Object.defineProperty(window, 'showSaveFilePicker', { value: undefined, configurable: true }));
    await connectThroughForm(page, host.id, HOST_PASSWORD);
    await waitFor(page, sampleVideo, QUADRANTS.map((q) => q.at), near, 'picture', 60000);

    // Up: picked with the session toolbar's file button, sent from the session view's queue.
    const up = randomBytes(3 * 1024 * 1024 + 123);
    await page.click('#btn-toolbar-toggle');
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#btn-file-transfer-direct')]);
    await chooser.setFiles({ name: 'road up.bin', mimeType: 'application/octet-stream', buffer: up });
    const inView = '#remote-video-container';
    await page.waitForSelector(`${inView} [data-transfer-queue]:not([hidden])`);
    assert.match(await page.textContent(`${inView} [data-transfer-queue-list]`), /road up\.bin/);
    await page.click(`${inView} [data-transfer-queue-send]`);
    const saved = join(host.home, 'Downloads', 'Zavro-transfers', 'road up.bin');
    await waitUntil('the file in the host\'s Downloads', () => existsSync(saved), 60000);
    assert.equal(sha(readFileSync(saved)), sha(up));
    await waitFor(page, (sel) => document.querySelector(`${sel} [data-transfer-progress]`)?.dataset.transferStatus, inView,
      (s) => s === 'complete', 'the session view shows the send complete', 60000);

    // Down: the host sends a file; the page receives it and hands it to its download flow.
    const down = randomBytes(2 * 1024 * 1024 + 7);
    const file = join(host.home, 'road down.bin');
    writeFileSync(file, down);
    const downloaded = page.waitForEvent('download', { timeout: 30000 });
    const sent = host.sendFile(file);
    const dl = await downloaded;
    assert.equal(dl.suggestedFilename(), 'road down.bin');
    assert.equal(sha(readFileSync(await dl.path())), sha(down));
    const outcome = await sent;
    assert.equal(outcome.ok, true, outcome.error);
    await waitFor(page, (sel) => document.querySelector(`${sel} [data-transfer-progress]`)?.dataset.transferStatus, inView,
      (s) => s === 'complete', 'the session view shows the receive complete');
    assert.deepEqual(dialogs, []);
  } finally {
    await context.close();
  }
});

test('a wrong password shows the rejection and no session starts', async () => {
  const { context, page } = await openPage(browser, relay);
  try {
    const texts = await pageTexts(page);
    const rejected = texts.err_rejected ?? 'err_rejected';
    await connectThroughForm(page, host.id, 'not-the-password');
    await waitFor(page, () => document.getElementById('txt-btn-connect').textContent, null, (s) => s === rejected, 'rejection on the button', 60000);
    assert.equal(await page.evaluate(() => document.getElementById('btn-connect').disabled), false);
    assert.equal(await page.evaluate(viewShown), false);
  } finally {
    await context.close();
  }
});

test('an imported address book with a hostile id shows it as text and runs nothing', async () => {
  const { context, page } = await openPage(browser, relay);
  try {
    const dir = mkdtempSync(join(tmpdir(), 'zvr-road-'));
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const file = join(dir, 'book.json');
    writeFileSync(file, JSON.stringify([{ id: hostile, name: '<script>window.__pwned=2</script>', password: 'x"><b>' }, { id: 5 }]));
    await page.setInputFiles('#input-import-device-book', file);
    const card = await waitFor(page, () => [...document.querySelectorAll('#device-book-list .device-card')].map((c) => ({
      id: c.querySelector('.device-card-id')?.textContent,
      name: c.querySelector('.device-card-name')?.textContent,
      elements: c.querySelectorAll('img, script, b').length,
    })), null, (cards) => cards.length === 1, 'one imported card');
    assert.deepEqual(card, [{ id: hostile, name: '<script>window.__pwned=2</script>', elements: 0 }]);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.ok(!(await page.evaluate(() => localStorage.getItem('Zavro_device_book'))).includes('x"><b>'));
  } finally {
    await context.close();
  }
});

// The host tells the replaced controller why its session ended; without that notice the old page's
// heartbeat times out and its rebuild takes the host back from the second controller.
test('a second controller replaces the first, whose view ends without taking the host back', async () => {
  const a = await openPage(browser, relay);
  const b = await openPage(browser, relay);
  try {
    await connectThroughForm(a.page, host.id, HOST_PASSWORD);
    await waitFor(a.page, sampleVideo, QUADRANTS.map((q) => q.at), near, 'first controller sees the host', 60000);
    await connectThroughForm(b.page, host.id, HOST_PASSWORD);
    await waitFor(b.page, sampleVideo, QUADRANTS.map((q) => q.at), near, 'second controller sees the host', 60000);
    await waitFor(a.page, viewShown, null, (shown) => shown === false, 'first controller back at its panel', 60000);
    // The second one keeps the host: nobody called again.
    assert.deepEqual([a.offers.length, b.offers.length], [1, 1]);
    assert.equal(await b.page.evaluate(viewShown), true);
  } finally {
    await a.context.close();
    await b.context.close();
  }
});

test('after a disconnect the same page connects again and sees the host', async () => {
  const { context, page } = await openPage(browser, relay);
  try {
    for (let round = 0; round < 2; round++) {
      await connectThroughForm(page, host.id, HOST_PASSWORD);
      await waitFor(page, sampleVideo, QUADRANTS.map((q) => q.at), near, `picture, round ${round}`, 60000);
      await page.click('#btn-toolbar-toggle');
      await page.click('#btn-session-disconnect');
      await waitFor(page, viewShown, null, (shown) => shown === false, 'back at the panel');
    }
  } finally {
    await context.close();
  }
});

// Bounded on its own: a stuck restart fails here and leaves the file's time to its clean-up.
test('the host goes away: the page leaves the session view, then calls the restarted host', { timeout: 240000 }, async () => {
  const { context, page, dialogs } = await openPage(browser, relay);
  try {
    await connectThroughForm(page, host.id, HOST_PASSWORD);
    await waitFor(page, sampleVideo, QUADRANTS.map((q) => q.at), near, 'picture', 60000);
    const texts = await pageTexts(page);
    await host.kill();
    // Whichever comes first: ICE fails and its restart does not repair it (the failure on the
    // connect form), or the silent heartbeat makes the page call again and the relay answers "Target offline".
    await waitFor(page, viewShown, null, (shown) => shown === false, 'back at the panel', 60000);
    const { label, failure } = await page.evaluate(() => ({
      label: document.getElementById('txt-btn-connect').textContent,
      failure: document.getElementById('connect-failure').hidden ? null : document.getElementById('txt-connect-failure').textContent,
    }));
    assert.ok(failure === texts.err_rtc_failed || label === texts.err_target_offline, `${JSON.stringify(dialogs)} / ${failure} / ${label}`);
    const id = host.id;
    await host.start();
    assert.equal(host.id, id, 'the restarted program keeps its device ID');
    await connectThroughForm(page, host.id, HOST_PASSWORD);
    await waitFor(page, sampleVideo, QUADRANTS.map((q) => q.at), near, 'picture from the restarted host', 60000);
  } finally {
    await context.close();
  }
});

// Last: the host's display does not come back.
test('the host\'s X server goes away: the page is told the session ended before the program stops', async () => {
  const { context, page } = await openPage(browser, relay);
  try {
    await connectThroughForm(page, host.id, HOST_PASSWORD);
    await waitFor(page, sampleVideo, QUADRANTS.map((q) => q.at), near, 'picture', 60000);
    const texts = await pageTexts(page);
    // Toasts go after a few seconds: every one shown is kept.
    await page.evaluate(() => {
      window.__toasts = [];
      new MutationObserver(() => {
        for (const el of document.querySelectorAll('.toast')) {
          if (!window.__toasts.includes(el.textContent)) window.__toasts.push(el.textContent);
        }
      }).observe(document.body, { childList: true, subtree: true });
    });
    const { app } = host;
    await host.stopDisplay();
    let timer;
    await Promise.race([app.exited, new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('the program did not stop without its display')), 30000);
    })]).finally(() => clearTimeout(timer));
    host.app = null;
    await app.browser.close().catch(() => {});
    await waitFor(page, () => window.__toasts, null, (t) => t.includes(texts.toast_session_ended_by_host),
      'the host\'s notice that it ended the session', 60000);
    await waitFor(page, viewShown, null, (shown) => shown === false, 'back at the panel');
    assert.match(app.output(), /ending the session first/);
  } finally {
    await context.close();
  }
});
