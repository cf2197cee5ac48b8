// The built page as a browser controller (Debian's chromium), through the real relay on loopback:
// against the host harness for sessions that work, and against a stand-in host in a second page
// whose answer lets no candidate through for one that fails. What the person sees: the failure on
// the connect form in their language, the session toolbar in the language of the moment, and
// nothing of a session left over the form once it has ended; a controller taken over by another,
// told so on its form and given its pointer back.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { startRelayProcess, stopProcess as stop, waitFor } from '../desktop/harness.mjs';
import { CHROMIUM_ARGS, HARNESS, Host } from './controller_driver.mjs';

const RELAY = process.env.ZVR_RELAY_BIN;
const DIST = process.env.ZVR_PAGE_DIST;
const locale = (code) => JSON.parse(fs.readFileSync(new URL(`../../../desktop/ui/locales/${code}.json`, import.meta.url), 'utf8'));

// The stand-in host: logs in under its ID and answers every offer with a picture, but lets no
// candidate through either way, so no candidate pair can ever work.
const HOST_PAGE = `<!doctype html><meta charset="utf-8"><title>stand-in host</title><canvas width="320" height="180"></canvas>
<script>
window.host = async (url, myId) => {
  const canvas = document.querySelector('canvas');
  const g = canvas.getContext('2d');
  let n = 0;
  setInterval(() => { g.fillStyle = n++ % 2 ? '#c33' : '#3c3'; g.fillRect(0, 0, 320, 180); }, 50);
  const stream = canvas.captureStream(20);
  const ws = new WebSocket(url);
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = () => reject(new Error('socket error')); });
  window.offers = 0;
  let pc = null;
  let chain = Promise.resolve();
  ws.onmessage = (e) => {
    const m = JSON.parse(e.data);
    chain = chain.then(async () => {
      if (m.type === 'offer') {
        window.offers++;
        pc?.close();
        pc = new RTCPeerConnection({ iceServers: [] });
        const reply = (msg) => ws.send(JSON.stringify({ ...msg, target: m.source, sessionId: m.sessionId }));
        await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
        const video = pc.getTransceivers().find((t) => t.receiver.track.kind === 'video');
        video.direction = 'sendonly';
        await video.sender.replaceTrack(stream.getVideoTracks()[0]);
        const answer = await pc.createAnswer();
        await pc.setLocalDescription(answer);
        reply({ type: 'answer', sdp: answer.sdp });
      }
    });
  };
  ws.send(JSON.stringify({ type: 'login', id: myId }));
};
</script>`;

async function startRelay(origin) {
  return startRelayProcess(RELAY, ['--allow-origin', origin]);
}

describe('the page as controller: failures, languages and the end of a session', { timeout: 240000, skip: (!RELAY || !DIST || !HARNESS) && 'ZVR_RELAY_BIN, ZVR_PAGE_DIST and ZVR_SESSION_HARNESS are needed' }, () => {
  const s = {};
  let origin;

  before(async () => {
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.woff2': 'font/woff2' };
    s.web = http.createServer((req, res) => {
      const url = new URL(req.url, 'http://x');
      if (url.pathname.startsWith('/page/')) {
        const rel = path.normalize(decodeURIComponent(url.pathname.slice('/page/'.length)) || 'index.html');
        const file = path.join(DIST, rel);
        if (!rel.startsWith('..') && fs.existsSync(file) && fs.statSync(file).isFile()) {
          return res.setHeader('content-type', types[path.extname(file)] ?? 'application/octet-stream').end(fs.readFileSync(file));
        }
        return res.writeHead(404).end();
      }
      res.setHeader('content-type', 'text/html').end(HOST_PAGE);
    });
    await new Promise((r) => s.web.listen(0, '127.0.0.1', r));
    origin = `http://127.0.0.1:${s.web.address().port}`;
    s.relay = await startRelay(origin);
    s.chromium = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, timeout: 30000 });
  });

  after(async () => {
    await s.chromium?.close().catch(() => {});
    await stop(s.relay?.proc);
    s.web?.close();
  });

  // A controller page in the given language, in a context of their own.
  async function open(lang) {
    const context = await s.chromium.newContext({ viewport: { width: 1280, height: 720 } });
    const page = await context.newPage();
    page.on('dialog', (d) => d.dismiss()); // an alert would block the page; none is expected
    await page.addInitScript(([url, code]) => {
      window.__SIGNALING_URL__ = url;
      if (!sessionStorage.getItem('zvr-test-lang-set')) {
        sessionStorage.setItem('zvr-test-lang-set', '1');
        localStorage.setItem('Zavro_lang', code);
      }
    }, [s.relay.url, lang]);
    await page.goto(`${origin}/page/index.html`);
    await page.waitForFunction((code) => document.documentElement.dataset.ready === 'true' && document.documentElement.lang === code, lang);
    await waitFor('the page to be online', () => page.evaluate(() => document.getElementById('val-signaling-status')?.classList.contains('status-active')), 60000);
    return { context, page };
  }

  const connect = async (page, hostId) => {
    await page.fill('#remote-id-input', hostId);
    await page.fill('#access-pin-input', 'Rt-5913-pin');
    await page.click('#btn-connect');
  };
  const text = (page, sel) => page.evaluate((q) => document.querySelector(q)?.textContent ?? null, sel);
  const shown = (page, sel) => page.evaluate((q) => {
    const el = document.querySelector(q);
    return Boolean(el) && !el.hidden && getComputedStyle(el).display !== 'none';
  }, sel);
  const switchLanguage = async (page, code) => {
    await page.selectOption('#language-select', code);
    await page.waitForFunction((c) => document.documentElement.lang === c, code);
  };

  test('a connection no candidate pair can carry: the failure and its likely cause on the connect form, in the page\'s language', async () => {
    const { context, page } = await open('th');
    const host = await context.newPage();
    await host.goto(origin);
    await host.evaluate(([u, id]) => window.host(u, id), [s.relay.url, '400000001']);
    const th = locale('th');
    const de = locale('de');
    try {
      await connect(page, '400-000-001');
      await waitFor('the stand-in host to answer', () => host.evaluate(() => window.offers === 1));
      // Connect time-out, then the restart's wait: about 25 s.
      await waitFor('the failure on the connect form', () => shown(page, '#connect-failure'), 90000);
      assert.equal(await text(page, '#txt-connect-failure'), th.err_rtc_failed);
      assert.equal(await text(page, '#txt-connect-failure-cause'), th.err_rtc_failed_no_path);
      assert.equal(await shown(page, '#remote-video-container'), false, 'the session view has closed');
      assert.equal(await shown(page, '.glass-container'), true, 'the form is back');
      assert.equal(await page.evaluate(() => document.getElementById('btn-connect').disabled), false);
      // The message is kept as its keys: a language switch re-renders it.
      await switchLanguage(page, 'de');
      assert.equal(await text(page, '#txt-connect-failure'), de.err_rtc_failed);
      assert.equal(await text(page, '#txt-connect-failure-cause'), de.err_rtc_failed_no_path);
      assert.equal(await page.getAttribute('#btn-connect-failure-close', 'aria-label'), de.btn_dismiss);
      await page.click('#btn-connect-failure-close');
      assert.equal(await shown(page, '#connect-failure'), false);
    } finally {
      await context.close();
    }
  });

  test('a controller taken over is told so on its form, in every language, and gets its pointer back', async () => {
    const host = new Host(HARNESS, ['--xvfb', '--signaling', '400000003'], { ZVR_SIGNALING_URL: s.relay.url });
    await host.until(() => host.events.some((e) => e.event === 'signaling-status' && e.payload === 'online'), 'host online');
    const first = await open('ko');
    const second = await open('ru');
    const playing = (page) => page.waitForFunction(() => (document.getElementById('remote-video')?.videoWidth ?? 0) > 0, null, { timeout: 60000 });
    const lockedOnVideo = (page) => page.evaluate(() => document.pointerLockElement?.id ?? null);
    try {
      await connect(first.page, '400-000-003');
      await playing(first.page);
      // A press on the picture takes the pointer, as a person's click does.
      await first.page.click('#remote-video');
      await waitFor('the pointer lock on the video', async () => (await lockedOnVideo(first.page)) === 'remote-video', 10000);

      await connect(second.page, '400-000-003');
      await playing(second.page);
      await waitFor('the first page back on its form', () => shown(first.page, '#connect-failure'), 30000);
      assert.equal(await shown(first.page, '#remote-video-container'), false, 'the session view has closed');
      assert.equal(await lockedOnVideo(first.page), null, 'the pointer is free for the form');
      assert.equal(await text(first.page, '#txt-connect-failure'), locale('ko').err_session_replaced);
      assert.equal(await text(first.page, '#txt-connect-failure-cause'), '');
      // The message is kept as its key: every language shows its own text.
      const codes = fs.readdirSync(new URL('../../../desktop/ui/locales/', import.meta.url)).filter((f) => f.endsWith('.json')).map((f) => f.slice(0, -5));
      assert.equal(codes.length, 11);
      for (const code of codes) {
        await switchLanguage(first.page, code);
        assert.equal(await text(first.page, '#txt-connect-failure'), locale(code).err_session_replaced, code);
      }
      // The page that took over is still in its session.
      assert.equal(await shown(second.page, '#remote-video-container'), true);
      assert.equal(await shown(second.page, '#connect-failure'), false);
    } finally {
      await first.context.close();
      await second.context.close();
      await host.quit();
    }
  });

  test('the session toolbar follows a language switch between sessions; a session leaves no cursor or figures behind', async () => {
    const host = new Host(HARNESS, ['--xvfb', '--signaling', '400000002'], { ZVR_SIGNALING_URL: s.relay.url });
    await host.until(() => host.events.some((e) => e.event === 'signaling-status' && e.payload === 'online'), 'host online');
    const { context, page } = await open('ja');
    const ja = locale('ja');
    const th = locale('th');
    const toolbar = (p) => p.evaluate(() => ({
      leave: document.getElementById('btn-session-disconnect').textContent,
      keyboard: document.getElementById('btn-toggle-keyboard-float').textContent,
      files: document.getElementById('txt-btn-file-transfer-direct').textContent,
      filesTitle: document.getElementById('btn-file-transfer-direct').title,
      paste: document.getElementById('txt-sel-paste').textContent,
      del: document.getElementById('txt-sel-delete').textContent,
    }));
    const expected = (tb) => ({
      leave: `🚪 ${tb.ui_btn_logout}`, keyboard: `⌨️ ${tb.ui_keyboard}`, files: tb.file_transfer_pick_local,
      filesTitle: tb.file_transfer_pick_local_title, paste: tb.ui_sel_paste, del: tb.ui_sel_delete,
    });
    const playing = () => page.waitForFunction(() => (document.getElementById('remote-video')?.videoWidth ?? 0) > 0 &&
      document.getElementById('session-toolbar').style.display === 'flex', null, { timeout: 60000 });
    const leave = async () => {
      await page.click('#btn-toolbar-toggle');
      await page.click('#btn-session-disconnect');
      await page.waitForFunction(() => document.getElementById('remote-video-container').style.display === 'none');
    };
    try {
      await connect(page, '400-000-002');
      await playing();
      assert.deepEqual(await toolbar(page), expected(ja));
      await waitFor('the drawn cursor over the picture', () => shown(page, '#remote-cursor-indicator'), 60000);
      await waitFor('the measured quality', async () => [ja.quality_excellent, ja.quality_fair, ja.quality_poor].includes(await text(page, '#quality-label')), 60000);
      await waitFor('a measured frame rate', async () => / fps$/.test(await text(page, '#val-metric-actual-fps') ?? ''), 60000);

      await leave();
      assert.equal(await shown(page, '#remote-cursor-indicator'), false, 'no cursor over the connect form');
      assert.deepEqual(await page.evaluate(() => ['val-metric-actual-fps', 'val-metric-actual-bitrate', 'quality-label'].map((id) => document.getElementById(id).textContent)),
        ['-', '-', '-'], 'the figures are those of no session');

      await switchLanguage(page, 'th');
      await connect(page, '400-000-002');
      await playing();
      assert.deepEqual(await toolbar(page), expected(th));
      await waitFor('the measured quality in Thai', async () => [th.quality_excellent, th.quality_fair, th.quality_poor].includes(await text(page, '#quality-label')), 60000);
      await leave();
    } catch (err) {
      if (process.env.ZVR_TEST_VERBOSE) console.error((await page.evaluate(() => [...document.querySelectorAll('#debug-overlay > *')].map((d) => d.textContent))).join('\n'));
      throw err;
    } finally {
      await context.close();
      await host.quit();
    }
  });
});
