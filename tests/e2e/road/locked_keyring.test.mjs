// The host's keyring is locked after its password was set (a screen lock, a keyring tool), and
// strangers flood it with offers: no call on the bus ever asks the keyring to unlock (so no dialog
// can reach the host's screen), the strangers are told the storage is unavailable, and the owner,
// calling meanwhile, is told so too instead of waiting behind them. Real relay, the desktop program,
// its own gnome-keyring on a private bus watched by dbus-monitor, chromium pages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import {
  chromium, CHROMIUM_ARGS, HOST_PASSWORD, QUADRANTS, startRelay, startHost, openPage, pageTexts, connectThroughForm, waitFor,
  waitUntil, sampleVideo,
} from './road.mjs';

const run = promisify(execFile);
const UNAVAILABLE = 'Connection rejected: Host secure storage unavailable';

let relay, host, browser, monitor;
before(async () => {
  relay = await startRelay(undefined, ['--new-ids-per-minute', '1000']);
  host = await startHost({ wsUrl: relay.wsUrl });
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, timeout: 30000 });
});
after(async () => {
  monitor?.kill();
  await browser?.close();
  await host?.quit();
  relay?.stop();
});

// Every method call on the host's bus, as dbus-monitor prints them.
function watchBus(address) {
  const proc = spawn('dbus-monitor', ['--address', address], { stdio: ['ignore', 'pipe', 'ignore'] });
  const w = { proc, text: '', kill: () => proc.kill() };
  proc.stdout.on('data', (d) => (w.text += d));
  w.count = (re) => (w.text.match(re) ?? []).length;
  return w;
}

const gdbus = (...args) => run('gdbus', ['call', '--session', ...args], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: host.busAddress } });

const near = (got) => got && got.colours.every((c, i) => c.every((ch, k) => Math.abs(ch - QUADRANTS[i].rgb[k]) <= 40));

test('strangers at a locked keyring raise no unlock prompt; they and the owner are told it is unavailable', async () => {
  const owner = await openPage(browser, relay);
  const strangers = await browser.newContext();
  try {
    // The owner has called before: the host knows this controller.
    await connectThroughForm(owner.page, host.id, HOST_PASSWORD);
    await waitFor(owner.page, sampleVideo, QUADRANTS.map((q) => q.at), near, "the host's picture", 45000);
    await owner.page.click('#btn-toolbar-toggle');
    await owner.page.click('#btn-session-disconnect');
    await waitUntil('the call to end', () => host.output().includes('Client logout received; active host session closed'), 60000);

    monitor = watchBus(host.busAddress);
    // The monitor is watching once it shows a call of ours.
    await waitUntil('dbus-monitor to watch', async () => {
      await gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetId');
      return monitor.text.includes('member=GetId');
    }, 60000);
    await gdbus('--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets',
      '--method', 'org.freedesktop.Secret.Service.Lock', "['/org/freedesktop/secrets/collection/login']");
    // The lock changes the keyring's items, and the host's own panel reads its badge again, the
    // owner's local read, which may still ask to unlock: counted from after it.
    await waitUntil('the panel to read its badge again', () => host.app.page.evaluate(
      () => document.getElementById('static-pwd-status-badge').textContent === 'Not Set'), 60000);
    await gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetNameOwner', 'org.freedesktop.DBus');
    await waitUntil('the monitor to catch up', () => monitor.text.includes('member=GetNameOwner'), 60000);
    const panelUnlocks = monitor.count(/member=Unlock/g);
    const panelPrompts = monitor.count(/member=Prompt/g);

    // Eight stranger IDs, ten offers each, two a second per ID.
    const flood = await strangers.newPage();
    await flood.goto(relay.origin);
    await flood.evaluate(({ wsUrl, target }) => {
      window.__replies = [];
      const key = () => Array.from(crypto.getRandomValues(new Uint8Array(32)), (b) => b.toString(16).padStart(2, '0')).join('');
      const sockets = Array.from({ length: 8 }, (_, i) => {
        const ws = new WebSocket(wsUrl);
        ws.onopen = () => ws.send(JSON.stringify({ type: 'login', id: String(556000000 + Math.floor(Math.random() * 1e5) * 10 + i), key: key() }));
        ws.onmessage = (e) => window.__replies.push(String(e.data));
        return ws;
      });
      let n = 0;
      window.__sent = 0;
      window.__flood = setInterval(() => {
        if (n >= 80) return clearInterval(window.__flood);
        const ws = sockets[n % sockets.length];
        // A socket a starved page has not opened yet gets its offer on a later tick.
        if (ws.readyState !== WebSocket.OPEN) return;
        n += 1;
        ws.send(JSON.stringify({ type: 'offer', target, sdp: 'v=0\r\n', pin: `guess-${n}`, sessionId: `locked-${n}` }));
        window.__sent += 1;
      }, 1000 / 16);
    }, { wsUrl: relay.wsUrl, target: host.id });
    await waitFor(flood, () => window.__replies.filter((r) => r.includes('Host secure storage unavailable')).length, null,
      (n) => n > 0, 'a stranger told the storage is unavailable', 60000);

    // The owner calls meanwhile: told at once, the password not checked.
    const texts = await pageTexts(owner.page);
    const started = Date.now();
    await connectThroughForm(owner.page, host.id, HOST_PASSWORD);
    await waitFor(owner.page, () => document.getElementById('txt-btn-connect').textContent, null,
      (t) => t === texts.err_rejected_storage, 'the unavailable notice on the button', 60000);
    const ownerSeconds = (Date.now() - started) / 1000;

    await waitFor(flood, () => window.__sent, null, (n) => n >= 80, 'the strangers to send eighty offers', 60000);
    // Ordered after everything before it: a call of ours that the monitor shows.
    await gdbus('--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetNameOwner', 'org.freedesktop.secrets');
    await waitUntil('the monitor to catch up', () => monitor.text.includes('string "org.freedesktop.secrets"\n'), 60000);
    const replies = await flood.evaluate(() => window.__replies);
    console.error(`# 80 stranger offers: ${replies.length} replies; the owner was told in ${ownerSeconds.toFixed(1)} s; `
      + `${monitor.count(/member=SearchItems/g)} searches, ${monitor.count(/member=Unlock/g) - panelUnlocks} unlocks, `
      + `${monitor.count(/member=Prompt/g) - panelPrompts} prompts on the bus (the panel's own badge read: ${panelUnlocks} unlocks)`);
    assert.equal(monitor.count(/member=Unlock/g) - panelUnlocks, 0, 'no unlock asked');
    assert.equal(monitor.count(/member=Prompt/g) - panelPrompts, 0, 'no prompt shown');
    assert.ok(replies.some((r) => r.includes(UNAVAILABLE)));
    assert.ok(replies.every((r) => r.includes(UNAVAILABLE) || /Too many attempts, try again in \d+ s/.test(r)), JSON.stringify(replies));
    assert.deepEqual(owner.dialogs, []);
  } finally {
    await strangers.close();
    await owner.context.close();
  }
});
