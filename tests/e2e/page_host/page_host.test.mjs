// The page's host side in the real desktop program under Xvfb, with a private D-Bus and keyring and
// the real relay on loopback: the password is set through the panel, bare controllers (Debian's
// chromium) offer with right and wrong passwords, guessers are held off by the program's password
// guard (bursts, rotating IDs, remote-login requests, a page reload), and no password reaches any log.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import {
  APP, makeSandbox, nameOwned, startApp, startBus, startKeyring, startRelayProcess, startXvfb, stopProcess as stop, tempDir, waitFor,
} from '../desktop/harness.mjs';
import { CHROMIUM_ARGS } from '../session/controller_driver.mjs';
import jsQR from '../../../desktop/ui/node_modules/jsqr/dist/jsQR.js';

const RELAY = process.env.ZVR_RELAY_BIN;
const RIGHT = 'Rt-5913-pin';
const WRONG = 'Wr-7730-pin';
const REJECTED = 'Connection rejected: Invalid Password';
// A source the guard does not check now is told so, with the seconds left.
const LIMITED = /^Connection rejected: Too many attempts, try again in (\d+) s$/;
const LOGIN_REFUSED = 'Invalid Zavro unattended password.';

// Counts the Secret Service calls on the bus; a marker call orders the count after earlier calls.
function watchKeyring(address) {
  const proc = spawn('dbus-monitor', ['--address', address], { stdio: ['ignore', 'pipe', 'ignore'] });
  const w = { proc, secretCalls: 0, markers: new Set() };
  let buf = '';
  proc.stdout.on('data', (d) => {
    buf += d;
    let i;
    while ((i = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, i);
      buf = buf.slice(i + 1);
      if (/^method call .*interface=org\.freedesktop\.Secret\./.test(line)) w.secretCalls++;
      const m = /^method call .*member=NameHasOwner/.test(line) ? 'pending' : null;
      if (m) w.pendingMarker = true;
      else if (w.pendingMarker && /string "(zvr-marker-\d+)"/.test(line)) {
        w.markers.add(/string "(zvr-marker-\d+)"/.exec(line)[1]);
        w.pendingMarker = false;
      }
    }
  });
  let next = 0;
  w.settle = async () => {
    const marker = `zvr-marker-${next++}`;
    await nameOwned(address, marker);
    await waitFor('the monitor to see the marker', () => w.markers.has(marker), 60000);
  };
  return w;
}

// Every controller of these tests logs in from loopback, dozens of new IDs from one address: more
// than the relay lets one network bring at once.
async function startRelay(origin) {
  return startRelayProcess(RELAY, ['--allow-origin', origin, '--new-ids-per-minute', '1000']);
}

describe('the page as host', { timeout: 320000, skip: (!APP || !RELAY) && 'ZVR_DESKTOP_EXE and ZVR_RELAY_BIN are needed' }, () => {
  const services = {};
  let hostId;
  let ctl; // the controller page in chromium
  let perCheck = 0; // keyring calls of one password check

  const pageLog = () => services.host.page.evaluate(() => [...document.querySelectorAll('#debug-overlay .log-line')].map((d) => d.textContent));
  const peer = (name) => ctl.evaluate((n) => window.state(n), name);
  const waitPeer = (name, pred, what, ms = 20000) =>
    waitFor(what, async () => {
      const s = await peer(name);
      return pred(s) ? s : null;
    }, ms);
  const rejections = (s) => s.received.filter((m) => m.type === 'error' && m.source === hostId);
  // The host answers strangers at a pace of its own and is silent past it: a request whose answer is
  // the point is sent again, every half second, until one more of `replies` has come.
  const resendUntil = async (name, replies, send, what) => {
    const before = replies(await peer(name)).length;
    let sent = 0;
    return waitFor(what, async () => {
      const s = await peer(name);
      if (replies(s).length > before) return s;
      await send(sent++);
      await new Promise((r) => setTimeout(r, 500));
      return null;
    }, 30000);
  };
  const offerUntilRejected = (name, pin, sessionId, what) => resendUntil(name, rejections,
    (n) => ctl.evaluate(([p, h, pw, sid]) => window.offer(p, h, pw, sid, false), [name, hostId, pin, `${sessionId}-${n}`]), what);

  before(async () => {
    services.dir = tempDir('page-host');
    services.xvfb = await startXvfb();
    const bus = await startBus(services.dir);
    services.bus = bus.proc;
    services.keyring = await startKeyring(bus.address, fs.mkdtempSync(path.join(services.dir, 'keyring-')));
    services.monitor = watchKeyring(bus.address);

    const html = fs.readFileSync(new URL('./controller.html', import.meta.url));
    // The built page under /page/, as a browser controller opens it (browser mode).
    const dist = process.env.ZVR_PAGE_DIST;
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.woff2': 'font/woff2' };
    services.web = http.createServer((req, res) => {
      const url = new URL(req.url, 'http://x');
      if (dist && url.pathname.startsWith('/page/')) {
        const rel = path.normalize(decodeURIComponent(url.pathname.slice('/page/'.length)) || 'index.html');
        const file = path.join(dist, rel);
        if (!rel.startsWith('..') && fs.existsSync(file) && fs.statSync(file).isFile()) {
          return res.setHeader('content-type', types[path.extname(file)] ?? 'application/octet-stream').end(fs.readFileSync(file));
        }
        return res.writeHead(404).end();
      }
      res.setHeader('content-type', 'text/html').end(html);
    });
    await new Promise((r) => services.web.listen(0, '127.0.0.1', r));
    const origin = `http://127.0.0.1:${services.web.address().port}`;
    services.relay = await startRelay(origin);

    services.sandbox = makeSandbox();
    services.host = await startApp(services.xvfb.display, services.sandbox, {
      env: {
        DBUS_SESSION_BUS_ADDRESS: bus.address,
        ZVR_SIGNALING_URL: services.relay.url,
        ZVR_ICE_SERVERS_OVERRIDE: '[]',
        ZVR_ICE_LOCAL_ADDRESSES: '127.0.0.1',
      },
    });
    hostId = await services.host.page.evaluate(() => localStorage.getItem('Zavro_my_id'));
    assert.match(hostId, /^\d{9}$/);
    await waitFor('the host to be online', () => services.host.page.evaluate(() => document.getElementById('val-signaling-status').classList.contains('status-active')), 60000);

    services.chromium = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, timeout: 30000 });
    ctl = await services.chromium.newPage();
    await ctl.goto(origin);
  });

  after(async () => {
    await services.chromium?.close().catch(() => {});
    // The program does not yet end on SIGTERM while a session runs: end the session first.
    await services.host?.page
      .evaluate(() => window.__ZVR__.invoke('disconnect_active_webrtc_session'))
      .catch(() => {});
    await services.host?.browser.close().catch(() => {});
    await stop(services.host?.proc);
    await stop(services.relay?.proc);
    services.web?.close();
    await stop(services.monitor?.proc);
    await stop(services.keyring);
    await stop(services.bus);
    await services.xvfb?.stop();
    for (const d of [services.sandbox?.root, services.dir]) if (d) fs.rmSync(d, { recursive: true, force: true });
  });

  test('the unattended password is set through the panel', async () => {
    const { page } = services.host;
    // Qt WebEngine's engine predates playwright's actionability checks: drive the DOM directly.
    const click = (sel) => page.evaluate((q) => document.querySelector(q).click(), sel);
    // No password yet: the first-run prompt leads to the field.
    await waitFor('the first-run prompt', () => page.evaluate(() => document.getElementById('first-run-modal').style.display === 'flex'));
    await click('#btn-first-run-go');
    await page.evaluate((v) => (document.getElementById('input-static-pwd').value = v), `  ${RIGHT}  `);
    await click('#btn-set-static-pwd');
    await waitFor('the badge to show the password', () => page.evaluate(() => document.getElementById('static-pwd-status-badge').textContent === 'Configured (Secure)'));
    assert.equal(await page.evaluate(() => document.getElementById('input-static-pwd').value), '');
    assert.equal(await page.evaluate(() => document.getElementById('btn-delete-static-pwd').style.display), '');
    assert.equal(await page.evaluate(() => localStorage.getItem('Zavro_first_run_done')), '1');
  });

  test('the right password: the host answers and the session carries video', async () => {
    await ctl.evaluate(([u]) => window.join('good', u, '300000001'), [services.relay.url]);
    await ctl.evaluate(([h, p]) => window.offer('good', h, p, 'sess-1', true), [hostId, RIGHT]);
    const s = await waitPeer('good', (x) => x.received.some((m) => m.type === 'answer'), 'the answer');
    const answer = s.received.find((m) => m.type === 'answer');
    assert.equal(answer.source, hostId);
    assert.equal(answer.sessionId, 'sess-1');
    assert.match(answer.sdp, /^v=0/);
    await waitPeer('good', (x) => x.pc === 'connected' && x.framesDecoded > 0, 'connected with decoded video', 60000);
  });

  test('a wrong or empty password is rejected with its text', async () => {
    await ctl.evaluate(([u]) => window.join('wrong', u, '300000002'), [services.relay.url]);
    await services.monitor.settle();
    const start = services.monitor.secretCalls;
    await ctl.evaluate(([h, p]) => window.offer('wrong', h, p, 'w1', false), [hostId, WRONG]);
    await waitPeer('wrong', (x) => rejections(x).length === 1, 'the rejection');
    const lines = await pageLog();
    assert.ok(lines.some((l) => l.includes('"type":"offer"') && l.includes('"pin":"***"')), 'the offer was logged, redacted');
    await services.monitor.settle();
    const before = services.monitor.secretCalls;
    perCheck = before - start;
    await ctl.evaluate(([h]) => window.offer('wrong', h, '', 'w2', false), [hostId]);
    const s = await waitPeer('wrong', (x) => rejections(x).length === 2, 'the second rejection');
    assert.deepEqual(rejections(s).map((m) => m.message), [REJECTED, REJECTED]);
    assert.ok(!s.received.some((m) => m.type === 'answer'));
    await services.monitor.settle();
    assert.equal(services.monitor.secretCalls, before, 'no keyring call for an empty password');
  });

  test('after five wrong passwords the sixth is rejected without asking the keyring', async () => {
    await ctl.evaluate(([u]) => window.join('guesser', u, '300000003'), [services.relay.url]);
    await services.monitor.settle();
    const start = services.monitor.secretCalls;
    for (let i = 1; i <= 5; i++) {
      await ctl.evaluate(([h, p, n]) => window.offer('guesser', h, p, `g${n}`, false), [hostId, `${WRONG}${i}`, i]);
      await waitPeer('guesser', (x) => rejections(x).length === i, `rejection ${i}`);
    }
    await services.monitor.settle();
    const afterFive = services.monitor.secretCalls;
    assert.ok(afterFive > start, 'each checked password asks the keyring');
    await ctl.evaluate(([h, p]) => window.offer('guesser', h, p, 'g6', false), [hostId, `${WRONG}6`]);
    const s = await waitPeer('guesser', (x) => rejections(x).length === 6, 'rejection 6');
    const limited = LIMITED.exec(rejections(s)[5].message);
    assert.ok(limited, rejections(s)[5].message);
    assert.ok(Number(limited[1]) >= 1 && Number(limited[1]) <= 60, `${limited[1]} s left of a first lock-out`);
    await services.monitor.settle();
    assert.equal(services.monitor.secretCalls, afterFive, 'the sixth offer was not checked');
  });

  test('a log request from a stranger gets nothing; the verified controller gets the log', async () => {
    await ctl.evaluate(([u]) => window.join('stranger', u, '300000004'), [services.relay.url]);
    await ctl.evaluate(([h]) => window.send('stranger', { type: 'custom_request_logs', target: h }), [hostId]);
    await ctl.evaluate(() => window.roundTrip('stranger'));
    await waitFor('the host to refuse the request', async () => (await pageLog()).some((l) => l.includes('Log request from 300000004 refused')));
    await ctl.evaluate(([h]) => window.send('good', { type: 'custom_request_logs', target: h }), [hostId]);
    const good = await waitPeer('good', (x) => x.received.some((m) => m.type === 'custom_response_logs'), 'the log reply');
    const reply = good.received.find((m) => m.type === 'custom_response_logs');
    assert.equal(reply.source, hostId);
    assert.ok(Array.isArray(reply.logs) && reply.logs.length > 0 && reply.logs.length <= 35);
    assert.ok(!JSON.stringify(reply.logs).includes(RIGHT));
    const stranger = await peer('stranger');
    assert.ok(!stranger.received.some((m) => m.type === 'custom_response_logs'));
  });

  test('the ID code and a second language work in the program', async () => {
    const { page } = services.host;
    await page.evaluate(() => document.getElementById('btn-qr-id').click());
    await waitFor('the QR popup', () => page.evaluate(() => document.getElementById('id-qr-popup').classList.contains('show')));
    const img = await page.evaluate(() => {
      const c = document.getElementById('id-qr-canvas');
      return { w: c.width, h: c.height, data: Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data) };
    });
    assert.deepEqual([img.w, img.h], [160, 160]);
    const shown = await page.evaluate(() => document.getElementById('val-my-id').textContent);
    assert.equal(shown, `${hostId.slice(0, 3)}-${hostId.slice(3, 6)}-${hostId.slice(6)}`);
    assert.equal(jsQR(Uint8ClampedArray.from(img.data), img.w, img.h)?.data, `Zavro://connect/${shown}`);

    await page.evaluate(() => {
      const s = document.getElementById('language-select');
      s.value = 'zh-TW';
      s.dispatchEvent(new Event('change'));
    });
    await waitFor('the Traditional Chinese texts', () => page.evaluate(() => document.getElementById('val-signaling-status').textContent === '在線'));
    assert.equal(await page.evaluate(() => localStorage.getItem('Zavro_lang')), 'zh-TW');
    assert.equal(await page.evaluate(() => document.getElementById('txt-monitor-title').textContent), '監控數據');
    // The password's visibility button speaks it too, in both its states (the QR popup, which
    // takes the next click elsewhere to close, closed first).
    await page.evaluate(() => document.getElementById('btn-qr-id').click());
    assert.equal(await page.evaluate(() => document.getElementById('id-qr-popup').classList.contains('show')), false);
    const zhTW = JSON.parse(fs.readFileSync(new URL('../../../desktop/ui/locales/zh-TW.json', import.meta.url), 'utf8'));
    const visibility = () => page.evaluate(() => {
      const b = document.getElementById('btn-toggle-static-pwd');
      b.click();
      return [b.textContent, document.getElementById('input-static-pwd').type];
    });
    assert.equal(await page.evaluate(() => document.getElementById('btn-toggle-static-pwd').textContent), zhTW.btn_show);
    assert.deepEqual(await visibility(), [zhTW.btn_hide, 'text']);
    assert.deepEqual(await visibility(), [zhTW.btn_show, 'password']);
  });

  test('no password appears in the log panel, the debug log or the program output', async () => {
    const secrets = [RIGHT, WRONG];
    const lines = await pageLog();
    const debugLog = path.join(services.sandbox.home, 'Zavro-debug.log');
    const places = {
      panel: lines.join('\n'),
      debugLog: fs.existsSync(debugLog) ? fs.readFileSync(debugLog, 'utf8') : '',
      output: services.host.output(),
    };
    for (const [where, text] of Object.entries(places)) {
      for (const secret of secrets) assert.ok(!text.includes(secret), `${secret} found in ${where}`);
    }
  });

  test("a browser's own connect form reaches this program and its screen plays in the session view", { skip: !process.env.ZVR_PAGE_DIST && 'ZVR_PAGE_DIST is needed' }, async () => {
    const context = await services.chromium.newContext({ viewport: { width: 1280, height: 720 } });
    const origin = `http://127.0.0.1:${services.web.address().port}`;
    await context.grantPermissions(['camera', 'microphone'], { origin });
    const page = await context.newPage();
    try {
      await page.addInitScript((url) => (window.__SIGNALING_URL__ = url), services.relay.url);
      await page.goto(`${origin}/page/index.html`);
      await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
      await page.fill('#remote-id-input', `${hostId.slice(0, 3)}-${hostId.slice(3, 6)}-${hostId.slice(6)}`);
      await page.fill('#access-pin-input', RIGHT);
      await page.click('#btn-connect');
      await page.waitForFunction(() => (document.getElementById('remote-video')?.videoWidth ?? 0) > 0, null, { timeout: 30000 });
      await page.click('#btn-toolbar-toggle');
      await page.click('#btn-session-disconnect');
      await waitFor('the program to see the session end', () => services.host.output().includes('Client logout received; active host session closed'));
    } finally {
      await context.close();
    }
  });
  // From here on the shared budget of unknown IDs is spent: these run last.
  test('thirty wrong offers at once from one ID: no more checks than in a row, then its right password is refused', async () => {
    await ctl.evaluate(([u]) => window.join('burst', u, '300000010'), [services.relay.url]);
    await services.monitor.settle();
    const start = services.monitor.secretCalls;
    await ctl.evaluate(([h]) => {
      for (let i = 0; i < 30; i++) window.offer('burst', h, `Burst-${i}-pin`, `b${i}`, false);
    }, [hostId]);
    // Answered while the host's budget for strangers lasts (a burst of ten), then silence.
    await waitPeer('burst', (x) => rejections(x).length >= 10, 'ten rejections');
    const s = await offerUntilRejected('burst', RIGHT, 'b-right', 'the right password refused');
    await services.monitor.settle();
    assert.ok(perCheck > 0);
    assert.ok(services.monitor.secretCalls - start <= 5 * perCheck, `${services.monitor.secretCalls - start} keyring calls for the burst, ${perCheck} per check`);
    // At most five were checked (wrong); the rest, and the right password after them, were limited.
    assert.ok(rejections(s).length <= 31 + 60, `${rejections(s).length} rejections`);
    assert.ok(rejections(s).every((m) => m.message === REJECTED || LIMITED.test(m.message)), JSON.stringify(rejections(s)));
    assert.ok(rejections(s).filter((m) => m.message === REJECTED).length <= 5);
    assert.match(rejections(s).at(-1).message, LIMITED);
    assert.ok(!s.received.some((m) => m.type === 'answer'));
  });

  test('thirty wrong offers from thirty IDs, then the known controller connects with its password', async () => {
    const names = Array.from({ length: 30 }, (_, i) => `rot${i}`);
    await ctl.evaluate(async ([u, list]) => {
      await Promise.all(list.map((n, i) => window.join(n, u, String(300000100 + i))));
    }, [services.relay.url, names]);
    await ctl.evaluate(([h, list]) => {
      for (const n of list) window.offer(n, h, `Rot-${n}-pin`, n, false);
    }, [hostId, names]);
    // Some are answered at once; the host stays silent to the rest rather than crowd the relay.
    await waitFor('the first rejections', async () => {
      let answered = 0;
      for (const n of names) answered += rejections(await peer(n)).length;
      return answered >= 10;
    }, 20000);
    // A stranger is now refused even with the right password; the owner's known controller is not.
    await ctl.evaluate(([u]) => window.join('late', u, '300000200'), [services.relay.url]);
    const late = await offerUntilRejected('late', RIGHT, 'l1', 'the stranger refused');
    assert.match(rejections(late).at(-1).message, LIMITED);
    await ctl.evaluate(([h, p]) => window.offer('good', h, p, 'sess-2', true), [hostId, RIGHT]);
    await waitPeer('good', (x) => x.received.some((m) => m.type === 'answer' && m.sessionId === 'sess-2'), 'the answer to the known controller');
    await waitPeer('good', (x) => x.pc === 'connected' && x.framesDecoded > 0, 'connected with decoded video', 60000);
    // The call it replaced was its own: it is still the verified controller.
    const replies = (x) => x.received.filter((m) => m.type === 'custom_response_logs').length;
    const before = replies(await peer('good'));
    await ctl.evaluate(([h]) => window.send('good', { type: 'custom_request_logs', target: h }), [hostId]);
    await waitPeer('good', (x) => replies(x) === before + 1, 'the log reply after the second call');
  });

  test('remote login: a stranger is refused unchecked; the session\'s controller gets five checks, then none', async () => {
    const results = (x) => x.received.filter((m) => m.type === 'login_result');
    const login = (name, auth, sessionId) => ctl.evaluate(([n, h, a, sid]) => window.send(n, {
      type: 'login_input', target: h, username: '', authPassword: a, loginPassword: 'Acct-4410-pw', sessionId: sid,
    }), [name, hostId, auth, sessionId]);
    await ctl.evaluate(([u]) => window.join('intruder', u, '300000300'), [services.relay.url]);
    await services.monitor.settle();
    const start = services.monitor.secretCalls;
    // A stranger's refusal shares that answer budget, which the floods before may have left spent.
    for (let i = 1; i <= 6; i++) await resendUntil('intruder', results, () => login('intruder', RIGHT, 'sess-2'), `login result ${i}`);
    const intruder = results(await peer('intruder'));
    assert.ok(intruder.every((m) => m.success === false && m.message === LOGIN_REFUSED));
    await services.monitor.settle();
    assert.equal(services.monitor.secretCalls, start, 'no keyring call for a stranger');

    for (let i = 1; i <= 5; i++) {
      await login('good', `${WRONG}-login${i}`, 'sess-2');
      await waitPeer('good', (x) => results(x).length === i, `login result ${i} of the controller`);
    }
    await services.monitor.settle();
    const afterFive = services.monitor.secretCalls;
    assert.ok(afterFive > start, 'the session\'s controller is checked');
    await login('good', `${WRONG}-login6`, 'sess-2');
    const s = await waitPeer('good', (x) => results(x).length === 6, 'login result 6 of the controller');
    assert.ok(results(s).every((m) => m.success === false && m.message === LOGIN_REFUSED && m.sessionId === 'sess-2'));
    await services.monitor.settle();
    assert.equal(services.monitor.secretCalls, afterFive, 'the sixth was not checked');
  });

  test('a page reload does not reset the count', async () => {
    const { page } = services.host;
    await page.reload();
    await waitFor('the reloaded page', () => page.evaluate(() => document.documentElement.dataset.ready === 'true'), 60000);
    await waitFor('the host to be online again', () => page.evaluate(() => document.getElementById('val-signaling-status').classList.contains('status-active')), 60000);
    await services.monitor.settle();
    const start = services.monitor.secretCalls;
    // The controller locked out a moment ago, and a new ID while the shared budget is spent.
    await ctl.evaluate(([h, p]) => window.offer('good', h, p, 'sess-3', false), [hostId, RIGHT]);
    await waitPeer('good', (x) => rejections(x).length === 1, 'the locked-out controller refused');
    await ctl.evaluate(([u]) => window.join('fresh', u, '300000400'), [services.relay.url]);
    const fresh = await offerUntilRejected('fresh', RIGHT, 'f1', 'the new ID refused');
    assert.match(rejections(fresh).at(-1).message, LIMITED);
    await services.monitor.settle();
    assert.equal(services.monitor.secretCalls, start, 'nothing was checked');
  });
});
