// The desktop program end to end: its real window, page, bridge, tray and profile under Xvfb.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  APP,
  X11_CLOSE,
  makeSandbox,
  mapState,
  sleep,
  startApp,
  startTray,
  startXvfb,
  waitFor,
  x,
} from './harness.mjs';

const invoke = (page, command, args) =>
  page.evaluate(
    ([c, a]) =>
      window.__ZVR__.invoke(c, a).then(
        (value) => ({ ok: true, value }),
        (error) => ({ ok: false, error }),
      ),
    [command, args],
  );

describe('desktop program with a tray', { timeout: 240000, skip: !APP && 'ZVR_DESKTOP_EXE is not set' }, () => {
  let xvfb;
  let tray;
  let sandbox;
  let app;

  before(async () => {
    xvfb = await startXvfb();
    tray = await startTray(xvfb.display);
    sandbox = makeSandbox();
    app = await startApp(xvfb.display, sandbox);
  });

  after(async () => {
    await app?.stop();
    await tray?.stop();
    await xvfb?.stop();
    if (sandbox) fs.rmSync(sandbox.root, { recursive: true, force: true });
  });

  test('the page comes from the embedded table with its types', async () => {
    const { page } = app;
    const state = await page.evaluate(async () => {
      const xhr = (url) =>
        new Promise((resolve) => {
          const r = new XMLHttpRequest();
          r.open('GET', url);
          r.onload = () => resolve({ status: r.status, type: r.getResponseHeader('content-type'), text: r.responseText });
          r.onerror = () => resolve({ failed: true });
          r.send();
        });
      await document.fonts.ready;
      return {
        secure: window.isSecureContext,
        origin: location.origin,
        version: document.getElementById('version').textContent,
        background: getComputedStyle(document.body).backgroundColor,
        font: (await document.fonts.load('16px Outfit')).length > 0,
        locale: await xhr('./locales/en.json'),
        missing: await xhr('./locales/xx.json'),
        privacy: await xhr('./privacy.html'),
      };
    });
    assert.equal(state.secure, true);
    assert.equal(state.origin, 'zvr://app');
    assert.match(state.version, /^v8\.1\.1 \(([0-9a-f]{7}|unknown)\)$/);
    // The palette follows the system's colour scheme; either way the page paints its own background.
    assert.notEqual(state.background, 'rgba(0, 0, 0, 0)');
    assert.equal(state.font, true, 'the bundled Outfit face loads');
    assert.equal(state.locale.status, 200);
    assert.equal(state.locale.type, 'application/json');
    assert.equal(JSON.parse(state.locale.text).status_online, 'Online');
    assert.deepEqual(state.missing, { failed: true });
    assert.equal(state.privacy.type, 'text/html');
    assert.match(state.privacy.text, /<title>Privacy Mode<\/title>/);
    assert.doesNotMatch(state.privacy.text, /<script/);
  });

  test('commands answer with their result or their argument error', async () => {
    const { page } = app;
    const info = await invoke(page, 'get_build_info');
    assert.equal(info.ok, true);
    assert.deepEqual(Object.keys(info.value), ['build_time', 'git_commit', 'version']);
    assert.equal(info.value.version, '8.1.1');
    assert.deepEqual(await invoke(page, 'get_app_product_name'), { ok: true, value: 'Zavro_Vesk' });
    assert.deepEqual(await invoke(page, 'start_native_signaling', { myId: '123456789' }), {
      ok: false,
      error: 'invalid args `pin` for command `start_native_signaling`: missing field `pin`',
    });
    assert.deepEqual(await invoke(page, 'trigger_network_simulation', { rttMs: -5, lossRate: 0, isRelay: false }), {
      ok: false,
      error: 'invalid args `rttMs` for command `trigger_network_simulation`: invalid value: integer `-5`, expected u32',
    });
    assert.deepEqual(await invoke(page, 'save_received_file', { name: 'a.bin', bytes: [1, 2, 300] }), {
      ok: false,
      error: 'invalid args `bytes` for command `save_received_file`: invalid value: integer `300`, expected u8',
    });
    assert.deepEqual(await invoke(page, 'Get_build_info'), { ok: false, error: 'command Get_build_info not found' });
    assert.deepEqual(await invoke(page, 'has_active_file_transfer_channel'), { ok: true, value: false });
  });

  test('events reach listeners in order, past an overflow, until they unlisten', async () => {
    const { page } = app;
    const result = await page.evaluate(async () => {
      const zvr = window.__ZVR__;
      const first = [];
      const second = [];
      const statuses = [];
      // Only this test's own events count: the program's signaling (no relay to reach here) logs
      // and reports its status on the same events, at times a busy machine moves into this test.
      const ours = (line) => /^[abc] \d+$/.test(line);
      const stopFirst = await zvr.listen('native-signaling-log', (e) => ours(e.payload) && first.push(e.payload));
      await zvr.listen('native-signaling-log', (e) => ours(e.payload) && second.push(e.payload));
      await zvr.listen('native-signaling-status', (e) => e.payload === 'test-status' && statuses.push(e.payload));
      const until = (pred) =>
        new Promise((resolve, reject) => {
          const end = Date.now() + 60000; // generous: the renderer may wait its turn on a busy machine
          const tick = () => (pred() ? resolve() : Date.now() > end ? reject(new Error('timeout')) : setTimeout(tick, 10));
          tick();
        });

      // Within what the bus holds: every event, in order.
      await zvr.invoke('test_emit_logs', { count: 300, prefix: 'a' });
      await until(() => first.length === 300);
      const inOrder = first.every((line, i) => line === `a ${i}`);

      // 2,000 at once overflow the bus: the bridge skips what it lost and goes on.
      await zvr.invoke('test_emit_logs', { count: 2000, prefix: 'b' });
      await until(() => first.at(-1) === 'b 1999');
      const burst = first.slice(300).map((l) => Number(l.split(' ')[1]));
      const increasing = burst.every((n, i) => i === 0 || n > burst[i - 1]);
      await zvr.invoke('test_emit_status', { status: 'test-status' });
      await until(() => statuses.length === 1);

      await stopFirst();
      const before = first.length;
      await zvr.invoke('test_emit_logs', { count: 5, prefix: 'c' });
      await until(() => second.at(-1) === 'c 4');
      return { inOrder, burstLength: burst.length, increasing, statuses, afterUnlisten: first.length - before };
    });
    assert.equal(result.inOrder, true);
    assert.ok(result.burstLength >= 512, `got ${result.burstLength} of the burst`);
    assert.equal(result.increasing, true);
    assert.deepEqual(result.statuses, ['test-status']);
    assert.equal(result.afterUnlisten, 0, 'no delivery after unlisten');
  });

  test('events emitted by core code keep their payload as written', async () => {
    const got = await app.page.evaluate(async () => {
      const seen = [];
      const stop = await window.__ZVR__.listen('native-video-status', (e) => seen.push(e));
      await window.__ZVR__.invoke('test_emit_page_event', { event: 'native-video-status', payload: '{"b":1,"a":[2]}' });
      const end = Date.now() + 5000;
      while (!seen.length && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
      await stop();
      return seen.map((e) => ({ event: e.event, keys: Object.keys(e.payload), payload: e.payload }));
    });
    assert.deepEqual(got, [{ event: 'native-video-status', keys: ['b', 'a'], payload: { b: 1, a: [2] } }]);
  });

  test('a reload starts the bridge afresh: no listener or answer of the old page reaches the new one', async () => {
    const { page } = app;
    // The old page subscribes in one order and leaves 20 calls waiting when it goes.
    await page.evaluate(async () => {
      await window.__ZVR__.listen('native-video-status', () => {});
      await window.__ZVR__.listen('native-signaling-log', () => {});
      for (let i = 0; i < 20; i++) window.__ZVR__.invoke('test_hold', { key: 'old' });
    });
    await page.reload();
    await waitFor('the reloaded page', () => page.evaluate(() => document.documentElement.dataset.ready === 'true'));
    // The new page makes the same number of calls, so its handler and call numbers are the old ones.
    const got = await page.evaluate(async () => {
      const zvr = window.__ZVR__;
      const logs = [];
      const video = [];
      await zvr.listen('native-signaling-log', (e) => logs.push(e.payload));
      await zvr.listen('native-video-status', (e) => video.push(e.event));
      const calls = Array.from({ length: 20 }, () => zvr.invoke('test_hold', { key: 'new' }));
      // The old page's calls answer now, while the new page's same-numbered calls wait.
      await zvr.invoke('test_release', { key: 'old' });
      await zvr.invoke('test_emit_logs', { count: 3, prefix: 'reload' });
      const end = Date.now() + 60000;
      while (!logs.includes('reload 2') && Date.now() < end) await new Promise((r) => setTimeout(r, 10));
      await zvr.invoke('test_release', { key: 'new' });
      return { answers: await Promise.all(calls), logs: logs.filter((l) => l.startsWith('reload ')), video };
    });
    assert.deepEqual(got.answers, Array(20).fill('new'));
    assert.deepEqual(got.logs, ['reload 0', 'reload 1', 'reload 2'], 'each event once, to its own listener');
    assert.deepEqual(got.video, [], 'no event reaches a listener of another event');
  });

  test('other framework commands are refused and a foreign origin gets no access', async () => {
    const { page } = app;
    assert.deepEqual(await invoke(page, 'plugin:window|set_title', { value: 'x' }), {
      ok: false,
      error: 'plugin:window|set_title not allowed for window `main`',
    });
    assert.deepEqual(await invoke(page, 'plugin:event|listen', { event: 'bad name!', handler: 1 }), {
      ok: false,
      error: 'invalid event name `bad name!`: only letters, digits, `-`, `/`, `:` and `_` are allowed',
    });
    // A frame of another origin sees neither the bridge nor the channel transport.
    const framed = await page.evaluate(
      () =>
        new Promise((resolve) => {
          addEventListener('message', (e) => resolve(e.data), { once: true });
          const f = document.createElement('iframe');
          f.sandbox = 'allow-scripts';
          f.srcdoc =
            '<script>let p; try { p = typeof parent.__ZVR__ } catch (e) { p = "blocked" }' +
            'parent.postMessage({ origin: location.origin, zvr: typeof window.__ZVR__, qt: typeof qt, parent: p }, "*")<\/script>';
          document.body.append(f);
        }),
    );
    assert.deepEqual(framed, { origin: 'null', zvr: 'undefined', qt: 'undefined', parent: 'blocked' });
  });

  test('addresses outside the app open in the system browser, never in the window', async () => {
    const { page } = app;
    const server = http.createServer((req, res) => res.end('<title>elsewhere</title>'));
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const target = `http://127.0.0.1:${server.address().port}/page`;
    try {
      await page.evaluate((url) => {
        location.href = url;
      }, target);
      await page.evaluate(() => window.open('https://example.invalid/popup'));
      await page.evaluate(() => {
        location.href = 'file:///etc/hostname';
      });
      const opened = await waitFor('two addresses handed to the system browser', () => {
        const text = fs.existsSync(sandbox.opened) ? fs.readFileSync(sandbox.opened, 'utf8') : '';
        const lines = text.trim().split('\n').filter(Boolean);
        return lines.length >= 2 && lines;
      });
      await sleep(300);
      assert.deepEqual(opened.sort(), [target, 'https://example.invalid/popup'].sort());
      assert.equal(page.url(), 'zvr://app/index.html');
      assert.equal(await page.evaluate(() => typeof window.__ZVR__), 'object');
    } finally {
      server.close();
    }
  });

  test('start at login switches an XDG autostart entry', async () => {
    const { page } = app;
    const entry = path.join(sandbox.config, 'autostart', 'zavro.desktop');
    // The page turns start at login on once, at its first launch.
    for (let i = 0; i < 200 && !fs.existsSync(entry); i++) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(await invoke(page, 'plugin:autostart|is_enabled'), { ok: true, value: true });
    assert.deepEqual(await invoke(page, 'plugin:autostart|disable'), { ok: true, value: null });
    assert.deepEqual(await invoke(page, 'plugin:autostart|is_enabled'), { ok: true, value: false });
    assert.deepEqual(await invoke(page, 'plugin:autostart|enable'), { ok: true, value: null });
    assert.ok(fs.readFileSync(entry, 'utf8').includes(`\nExec="${fs.realpathSync(APP)}"\n`));
    assert.deepEqual(await invoke(page, 'plugin:autostart|is_enabled'), { ok: true, value: true });
    assert.deepEqual(await invoke(page, 'plugin:autostart|disable'), { ok: true, value: null });
    assert.equal(fs.existsSync(entry), false);
    assert.deepEqual(await invoke(page, 'plugin:autostart|is_enabled'), { ok: true, value: false });
  });

  test('a panic in a task is reported and the program goes on', async () => {
    const { page } = app;
    const report = path.join(sandbox.home, 'Desktop', 'Zavro-panic.log');
    assert.deepEqual(await invoke(page, 'test_panic'), { ok: false, error: '指令執行時發生未預期的錯誤: test_panic' });
    // The report is whole once its backtrace is closed. Finding source lines is bounded to a few
    // seconds in the program; the wait allows for a loaded machine on top of that.
    const text = await waitFor('the panic report', () => {
      const t = fs.existsSync(report) && fs.readFileSync(report, 'utf8');
      return t && t.endsWith('\n]') && t;
    }, 45000);
    assert.match(text, /^Panic occurred: PanicInfo \{ payload: Any \{ \.\. \}, location: Location \{ file: "/);
    assert.match(text, /\nBacktrace:\nBacktrace \[\n/);
    assert.match(text, /fail_deep_inside/);
    assert.deepEqual(await invoke(page, 'get_app_product_name'), { ok: true, value: 'Zavro_Vesk' });
  });

  test('an alert is shown in a box of the window and the page goes on; a second one takes the box over', async () => {
    const { page } = app;
    const before = new Set(await app.viewableWindows());
    // With a modal box the script would stop at the first alert and this evaluate would not return.
    assert.equal(await page.evaluate(() => { alert('First notice'); alert('Second notice'); return 'went on'; }), 'went on');
    const boxes = await waitFor('the notice box', async () => {
      const fresh = (await app.viewableWindows()).filter((id) => !before.has(id));
      return fresh.length ? fresh : null;
    });
    assert.equal(boxes.length, 1, 'one box for both alerts');
    assert.equal((await x(xvfb.display, 'xdotool', 'getwindowname', boxes[0])).trim(), 'Zavro');
    await x(xvfb.display, X11_CLOSE, boxes[0]);
    await waitFor('the box to close', async () => !(await app.viewableWindows()).includes(boxes[0]));
    assert.equal(await page.evaluate(() => 1 + 1), 2);
  });

  test('the window keeps its minimum size; close hides it and the tray brings it back', async () => {
    const { display } = xvfb;
    const win = await app.windowId();
    assert.ok(win, 'the main window exists');
    const hints = await x(display, 'xprop', '-id', win, 'WM_NORMAL_HINTS');
    assert.match(hints, /program specified minimum size: 800 by 600/);
    const geometry = await x(display, 'xwininfo', '-id', win);
    assert.match(geometry, /Width: 1100\n/);
    assert.match(geometry, /Height: 720\n/);

    // The icon sits in the tray before the window is closed, so closing hides rather than minimises.
    const icon = await waitFor('the tray icon', () => app.trayIconId());
    await x(display, X11_CLOSE, win);
    await waitFor('the window to hide', async () => (await mapState(display, win)) === 'IsUnMapped');
    assert.equal(app.proc.exitCode, null, 'the program keeps running');

    // A left click on the tray icon brings the window back.
    await x(display, 'xdotool', 'mousemove', '--window', icon, '5', '5', 'click', '1');
    await waitFor('the window to show', async () => (await mapState(display, win)) === 'IsViewable');

    // So does the menu's show item.
    await x(display, X11_CLOSE, win);
    await waitFor('the window to hide', async () => (await mapState(display, win)) === 'IsUnMapped');
    await app.chooseTrayMenuItem(icon, 0, 2);
    await waitFor('the window to show', async () => (await mapState(display, win)) === 'IsViewable');
  });

  test('local storage survives a restart', async () => {
    const value = `kept-${Date.now()}`;
    await app.page.evaluate((v) => localStorage.setItem('zvr-e2e', v), value);
    const { code } = await app.stop();
    assert.equal(code, 0);
    app = await startApp(xvfb.display, sandbox);
    assert.equal(await app.page.evaluate(() => localStorage.getItem('zvr-e2e')), value);
  });

  test('the tray menu quit item ends the program with exit code 0', async () => {
    const { display } = xvfb;
    const icon = await waitFor('the tray icon', () => app.trayIconId());
    await app.chooseTrayMenuItem(icon, 1, 2);
    const { code, signal } = await app.exited;
    assert.deepEqual({ code, signal }, { code: 0, signal: null });
  });
});

describe('desktop program without a tray', { timeout: 60000, skip: !APP && 'ZVR_DESKTOP_EXE is not set' }, () => {
  let xvfb;
  let sandbox;
  let app;

  before(async () => {
    xvfb = await startXvfb();
    sandbox = makeSandbox();
    app = await startApp(xvfb.display, sandbox);
  });

  after(async () => {
    await app?.stop();
    await xvfb?.stop();
    if (sandbox) fs.rmSync(sandbox.root, { recursive: true, force: true });
  });

  test('close minimises the window instead of hiding it', async () => {
    const win = await app.windowId();
    // The window asks the window manager to iconify it (fails when the close is ignored or the
    // window hides); with no window manager here, it then simply stays on screen.
    await x(xvfb.display, X11_CLOSE, win, '--expect-iconify');
    assert.equal(await mapState(xvfb.display, win), 'IsViewable');
    assert.equal(app.proc.exitCode, null);
    assert.deepEqual(await invoke(app.page, 'get_app_product_name'), { ok: true, value: 'Zavro_Vesk' });
  });
});
