// Two pages pair by hand-carried SDP with no server at all; the answering page's session view takes
// touch input from the real page's touch events (CDP) and sends it over the pairing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { existsSync, readFileSync } from 'node:fs';
import { join, normalize, extname } from 'node:path';
import zlib from 'node:zlib';
import { chromium, CHROMIUM_ARGS } from '../session/controller_driver.mjs';
import jsQR from '../../../desktop/ui/node_modules/jsqr/dist/jsQR.js';

const DIST = process.env.ZVR_PAIRING_DIST;
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.woff2': 'font/woff2', '.svg': 'image/svg+xml', '.png': 'image/png' };

// A static server for the built page; nothing answers signaling.
function serve(dist) {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const file = join(dist, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dist) || !existsSync(file) || (path !== '/' && path.endsWith('/'))) {
      res.writeHead(path === '/blank.html' ? 200 : 404, { 'content-type': 'text/html' });
      res.end('<!doctype html><title>blank</title>');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

let browser;
let server;
let origin;

before(async () => {
  if (!DIST || !existsSync(join(DIST, 'index.html'))) throw new Error(`no built page at ${DIST} (ZVR_PAIRING_DIST)`);
  server = await serve(DIST);
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, timeout: 30000 });
});

after(async () => {
  await browser?.close();
  server?.close();
});

// A page of its own context; its alerts are collected and dismissed.
async function openPage(path = '/', viewport = { width: 1280, height: 720 }, extra = {}) {
  const context = await browser.newContext({ viewport, ...extra });
  // Chromium gathers loopback candidates only for an origin with camera and microphone access.
  await context.grantPermissions(['clipboard-read', 'clipboard-write', 'camera', 'microphone'], { origin });
  const page = await context.newPage();
  const dialogs = [];
  if (process.env.ZVR_TEST_VERBOSE) page.on('console', (m) => console.error(`page| ${m.type()} ${m.text()}`));
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  // No signaling server: the page's socket is pointed at a closed loopback port.
  await page.addInitScript(() => {
    window.__SIGNALING_URL__ = 'ws://127.0.0.1:9/ws';
  });
  await page.goto(origin + path);
  if (path === '/') await page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
  return { context, page, dialogs };
}

const texts = JSON.parse(readFileSync(new URL('../../../desktop/ui/locales/en.json', import.meta.url), 'utf8'));
const waitDialog = (side, text) => side.page.waitForFunction(() => true).then(async () => {
  const end = Date.now() + 20000;
  while (!side.dialogs.includes(text)) {
    if (Date.now() > end) throw new Error(`no alert "${text}"; saw ${JSON.stringify(side.dialogs)}`);
    await side.page.waitForTimeout(25);
  }
});
const logHas = (side, text) => side.page.waitForFunction((s) => document.getElementById('debug-overlay')?.textContent.includes(s), text, { timeout: 20000 });

async function setLanguageEn(side) {
  await side.page.evaluate(() => localStorage.setItem('Zavro_lang', 'en'));
  await side.page.reload();
  await side.page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
}

test('two pages pair by hand-carried SDP, with no server, and exchange a clipboard message', async () => {
  const a = await openPage();
  const b = await openPage();
  try {
    await setLanguageEn(a);
    await setLanguageEn(b);
    for (const side of [a, b]) {
      await side.page.click('#chk-offline-sdp-mode');
      await side.page.waitForSelector('#offline-sdp-panel', { state: 'visible' });
    }
    await a.page.click('#btn-gen-local-sdp');
    await waitDialog(a, texts.alert_sdp_success);
    const offer = await a.page.inputValue('#txt-local-sdp');
    assert.match(offer, /^v=0/);
    assert.match(offer, /a=candidate/, 'the offer carries its candidates');
    assert.doesNotMatch(offer, /m=(video|audio)/, 'a pairing carries no media');
    // The QR code is drawn: the container shows and the canvas holds dark modules.
    await a.page.waitForSelector('#sdp-qr-container', { state: 'visible' });
    // The drawn code reads back and inflates to the offer, byte for byte.
    const img = await a.page.evaluate(() => {
      const c = document.getElementById('sdp-qr-canvas');
      return { w: c.width, h: c.height, data: Array.from(c.getContext('2d').getImageData(0, 0, c.width, c.height).data) };
    });
    assert.deepEqual([img.w, img.h], [200, 200]);
    const code = jsQR(Uint8ClampedArray.from(img.data), img.w, img.h)?.data;
    assert.ok(code && code.startsWith('Zavro://sdp/'), `a pairing code: ${code}`);
    const fromQr = zlib.inflateRawSync(Buffer.from(code.slice('Zavro://sdp/'.length), 'base64url')).toString('utf8');
    assert.equal(fromQr.replace(/\r\n/g, '\n'), offer.replace(/\r\n/g, '\n'));

    await b.page.fill('#txt-remote-sdp', offer);
    await b.page.click('#btn-apply-remote-sdp');
    await waitDialog(b, texts.alert_answer_generated);
    const answer = await b.page.inputValue('#txt-local-sdp');
    assert.match(answer, /^v=0/);
    assert.equal(await b.page.isVisible('#sdp-qr-container'), false, 'no code is drawn for an answer');

    await a.page.fill('#txt-remote-sdp', answer);
    await a.page.click('#btn-apply-remote-sdp');
    await waitDialog(a, texts.alert_sdp_applied);
    await logHas(a, '[clipboard] DataChannel opened');
    await logHas(b, '[clipboard] DataChannel opened');

    // A copy in one page reaches the other over the pairing's clipboard channel.
    await a.page.evaluate(() => {
      const data = new DataTransfer();
      data.setData('text/plain', 'paired hello');
      document.dispatchEvent(new ClipboardEvent('copy', { clipboardData: data }));
    });
    await logHas(b, '[clipboard] 收到被控端剪貼簿: paired hello');

    // An empty remote field is refused.
    await b.page.fill('#txt-remote-sdp', '   ');
    await b.page.click('#btn-apply-remote-sdp');
    await waitDialog(b, texts.alert_sdp_empty);
  } finally {
    await a.context.close();
    await b.context.close();
  }
});

// The other side, made by hand in a blank page: an offer with a canvas video and the input
// channels; it records every input packet that arrives.
async function offerWithVideo(page) {
  return page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 320;
    canvas.height = 180;
    const g = canvas.getContext('2d');
    let n = 0;
    setInterval(() => {
      n += 1;
      g.fillStyle = n % 2 ? '#336699' : '#336698';
      g.fillRect(0, 0, 320, 180);
    }, 50);
    const stream = canvas.captureStream(20);
    const pc = new RTCPeerConnection();
    window.received = [];
    const channels = [['input-control', { ordered: true }], ['input-unreliable', { ordered: false, maxRetransmits: 0 }], ['clipboard', { ordered: true }]];
    for (const [label, opts] of channels) {
      const ch = pc.createDataChannel(label, opts);
      ch.binaryType = 'arraybuffer';
      ch.onmessage = (e) => {
        if (!(e.data instanceof ArrayBuffer)) return;
        const b = new Uint8Array(e.data);
        window.received.push({ label, type: b[12], first: b[13], body: Array.from(b.subarray(13)) });
      };
    }
    pc.addTrack(stream.getVideoTracks()[0], stream);
    const gathered = new Promise((resolve) => {
      pc.onicecandidate = (e) => {
        if (!e.candidate) resolve();
      };
    });
    await pc.setLocalDescription(await pc.createOffer());
    await gathered;
    window.pc = pc;
    return pc.localDescription.sdp;
  });
}

test('touches and the soft keyboard on the real page reach the paired side: a tap, a two-finger tap, typing', async () => {
  const other = await openPage('/blank.html');
  const a = await openPage('/', { width: 800, height: 600 }, { hasTouch: true });
  try {
    await setLanguageEn(a);
    const offer = await offerWithVideo(other.page);
    await a.page.click('#chk-offline-sdp-mode');
    await a.page.fill('#txt-remote-sdp', offer);
    await a.page.click('#btn-apply-remote-sdp');
    await waitDialog(a, texts.alert_answer_generated);
    const answer = await a.page.inputValue('#txt-local-sdp');
    await other.page.evaluate((sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp }), answer);
    await a.page.waitForFunction(() => {
      const v = document.getElementById('remote-video');
      return v && v.videoWidth > 0 && document.getElementById('remote-video-container').style.display !== 'none';
    }, null, { timeout: 20000 });
    await logHas(a, '[DataChannel] input-control');

    const box = await a.page.evaluate(() => {
      const r = document.getElementById('remote-video').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    });
    const cdp = await a.context.newCDPSession(a.page);
    const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points.map(([x, y], id) => ({ x, y, id })) });
    // Button `b`'s down and up packets: how many so far, and those after `since` once there are two.
    const seen = (button) => other.page.evaluate((b) =>
      window.received.filter((p) => p.label === 'input-control' && (p.type === 2 || p.type === 3) && p.first === b).length, button);
    const clicks = (button, since, timeout) => other.page.waitForFunction(([b, n]) => {
      const r = window.received.filter((p) => p.label === 'input-control' && (p.type === 2 || p.type === 3) && p.first === b).slice(n);
      return r.length >= 2 ? r.map((p) => p.type) : null;
    }, [button, since], { timeout }).then((h) => h.jsonValue());
    // A tap is one only when the page handles its end within a few hundred milliseconds of its
    // start; a renderer starved of CPU may handle them further apart (no tap, so no click). The
    // touch is made again then, a few times: what counts is that a tap the page sees clicks.
    const tap = async (points, button) => {
      for (let attempt = 1; ; attempt++) {
        const since = await seen(button);
        await touch('touchStart', points);
        await touch('touchEnd', []);
        try {
          return await clicks(button, since, 15000);
        } catch (err) {
          if (attempt >= 4) throw err;
        }
      }
    };

    assert.deepEqual(await tap([[box.x, box.y]], 1), [2, 3], 'a tap is MouseDown and MouseUp of the left button');
    assert.deepEqual(await tap([[box.x - 30, box.y], [box.x + 30, box.y]], 2), [2, 3], 'a two-finger tap is a right click');

    // The soft keyboard: the session's keyboard button opens the bar and its field.
    await a.page.evaluate(() => window.dispatchEvent(new CustomEvent('zvr-toggle-soft-keyboard')));
    await a.page.waitForFunction(() => document.activeElement?.id === 'mobile-keyboard-input');
    // Key and text packets on the reliable channel, once there are `count` of them.
    const keyPackets = (count) => other.page.waitForFunction((n) => {
      const k = window.received.filter((p) => p.label === 'input-control' && [5, 6, 8].includes(p.type));
      return k.length >= n ? k.map((p) => [p.type, ...p.body]) : null;
    }, count, { timeout: 60000 }).then((h) => h.jsonValue());
    await a.page.keyboard.type('a');
    assert.deepEqual(await keyPackets(1), [[8, 0x61]], 'a plain letter is one TextInput');
    await a.page.click('#mobile-modkey-row [data-mod="17"]');
    await a.page.keyboard.type('a');
    assert.deepEqual((await keyPackets(4)).slice(1), [[5, 0, 17, 2], [5, 0, 65, 2], [6, 0, 65, 2]],
      'latched Control: KeyDown 17, then A with the Control bit');
    assert.equal(await a.page.getAttribute('#mobile-modkey-row [data-mod="17"]', 'class'), 'modkey modkey-active');
    // Closing the keyboard releases the latched modifier.
    await a.page.evaluate(() => window.dispatchEvent(new CustomEvent('zvr-toggle-soft-keyboard')));
    assert.deepEqual((await keyPackets(5))[4], [6, 0, 17, 0]);
  } finally {
    await a.context.close();
    await other.context.close();
  }
});
