// A network outage under a live call, as a person on a bad network has it: the built page as
// controller (Debian's chromium) calls the host harness through the real relay, and every media
// packet between them passes the UDP forwarder, which drops everything for a while. The call must
// come back by itself: the same call where the host outlived the outage, a call the page built
// again where it did not.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { chromium } from 'playwright-core';
import { startRelayProcess, stopProcess as stop, waitFor } from '../desktop/harness.mjs';
import { CHROMIUM_ARGS, HARNESS, Host } from './controller_driver.mjs';
import { startDelayProxy } from './delay_proxy.mjs';

const RELAY = process.env.ZVR_RELAY_BIN;
const DIST = process.env.ZVR_PAGE_DIST;
const HOST_ID = '400000011';

// Put into the page before its own scripts: the host's candidates reach its connection only
// through the forwarder (as route() gives them), and the page's own candidates stay with the page,
// so that the host learns the page from its checks through the forwarder alone. Each answer
// starts a new call at the forwarder.
function routeThroughForwarder() {
  const Native = window.RTCPeerConnection;
  const strip = (sdp) => sdp.split('\r\n').filter((l) => !l.startsWith('a=candidate:')).join('\r\n');
  window.RTCPeerConnection = class extends Native {
    get localDescription() {
      const d = super.localDescription;
      return d && { type: d.type, sdp: strip(d.sdp) };
    }
    get onicecandidate() {
      return super.onicecandidate;
    }
    set onicecandidate(fn) {
      super.onicecandidate = fn && ((e) => {
        if (!e.candidate) fn(e);
      });
    }
    async setRemoteDescription(d) {
      if (d && d.type === 'answer') {
        await window.__zvrNewCall();
        d = { type: d.type, sdp: strip(d.sdp) };
      }
      return super.setRemoteDescription(d);
    }
    async addIceCandidate(c) {
      if (!c || !c.candidate) return super.addIceCandidate(c);
      const routed = await window.__zvrRoute(typeof c.toJSON === 'function' ? c.toJSON() : { ...c });
      if (routed) return super.addIceCandidate(routed);
      return undefined;
    }
  };
}

describe('a network outage under a live call', { timeout: 280000, skip: (!RELAY || !DIST || !HARNESS) && 'ZVR_RELAY_BIN, ZVR_PAGE_DIST and ZVR_SESSION_HARNESS are needed' }, () => {
  const s = {};

  before(async () => {
    const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.woff2': 'font/woff2' };
    s.web = http.createServer((req, res) => {
      const rel = path.normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname.slice(1)) || 'index.html');
      const file = path.join(DIST, rel);
      if (!rel.startsWith('..') && fs.existsSync(file) && fs.statSync(file).isFile()) {
        return res.setHeader('content-type', types[path.extname(file)] ?? 'application/octet-stream').end(fs.readFileSync(file));
      }
      return res.writeHead(404).end();
    });
    await new Promise((r) => s.web.listen(0, '127.0.0.1', r));
    s.origin = `http://127.0.0.1:${s.web.address().port}`;
    s.relay = await startRelayProcess(RELAY, ['--allow-origin', s.origin]);
    s.proxy = await startDelayProxy(0);
    s.host = new Host(HARNESS, ['--xvfb', '--signaling', HOST_ID], { ZVR_SIGNALING_URL: s.relay.url });
    await s.host.until(() => s.host.events.some((e) => e.event === 'signaling-status' && e.payload === 'online'), 'host online', 60000);
    s.chromium = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, timeout: 30000 });
    s.context = await s.chromium.newContext({ viewport: { width: 1280, height: 720 } });
    s.page = await s.context.newPage();
    s.page.on('dialog', (d) => d.dismiss()); // an alert would block the page; none is expected
    await s.page.exposeFunction('__zvrRoute', (c) => s.proxy.route(c));
    await s.page.exposeFunction('__zvrNewCall', () => s.proxy.retarget());
    await s.page.addInitScript((url) => {
      window.__SIGNALING_URL__ = url;
    }, s.relay.url);
    await s.page.addInitScript(routeThroughForwarder);
    await s.page.goto(`${s.origin}/index.html`);
    await s.page.waitForFunction(() => document.documentElement.dataset.ready === 'true');
    await waitFor('the page to be online', () => s.page.evaluate(() => document.getElementById('val-signaling-status')?.classList.contains('status-active')), 30000);
  });

  after(async () => {
    await s.context?.close().catch(() => {});
    await s.chromium?.close().catch(() => {});
    await s.host?.quit();
    await stop(s.relay?.proc);
    s.proxy?.close();
    s.web?.close();
  });

  // Frames the page has shown, whichever call brought them (the host repeats a still picture
  // every 2 s), and whether the view is live (not greyed for a lost connection).
  const view = () => s.page.evaluate(() => {
    const v = document.getElementById('remote-video');
    if (v && !window.__zvrFrames) {
      window.__zvrFrames = { n: 0 };
      const tick = () => {
        window.__zvrFrames.n += 1;
        v.requestVideoFrameCallback(tick);
      };
      v.requestVideoFrameCallback(tick);
    }
    return {
      frames: window.__zvrFrames?.n ?? 0,
      width: v?.videoWidth ?? 0,
      shown: document.getElementById('remote-video-container')?.style.display !== 'none',
      greyed: document.getElementById('remote-video-container')?.classList.contains('greyed') ?? true,
    };
  });
  // A call built again shows as the host's end of the old one or the start of a new one (a new
  // offer can replace the silent call before the host's own limit has ended it on a busy machine).
  const hostEnded = (from) => s.host.states().slice(from).some((st) => st === 'failed' || st === 'closed' || st === 'connecting');

  test('the call is up: a picture through the forwarder', async () => {
    await s.page.fill('#remote-id-input', HOST_ID);
    await s.page.fill('#access-pin-input', 'Rt-5913-pin');
    await s.page.click('#btn-connect');
    await s.host.until(() => s.host.states().includes('connected'), 'host connected', 60000);
    await waitFor('a picture', async () => {
      const v = await view();
      return v.width > 0 && v.frames >= 2 && !v.greyed;
    }, 60000);
  });

  // 3 s and 8 s: the host outlives them. 15 s: it does not (its limit is 8.5 s), and its close is
  // lost in the outage: the page builds the call again.
  for (const seconds of [3, 8, 15]) {
    test(`every packet dropped for ${seconds} s: the call comes back by itself`, async () => {
      const states = s.host.states().length;
      const before = s.proxy.drop(true);
      // The span under test, not a wait for an event: the outage itself.
      await new Promise((r) => setTimeout(r, seconds * 1000));
      const dropped = s.proxy.drop(false) - before;
      const backAt = Date.now();
      const framesAtEnd = (await view()).frames;
      assert.ok(dropped > 0, 'the outage dropped nothing: the call does not run through the forwarder');
      await waitFor('the picture to come back', async () => {
        const v = await view();
        return v.shown && !v.greyed && v.frames >= framesAtEnd + 2 && s.host.states().at(-1) === 'connected';
      }, 90000);
      const resumedMs = Date.now() - backAt;
      const rebuilt = hostEnded(states);
      console.log(`# outage ${seconds} s: ${dropped} datagrams dropped; the picture back ${resumedMs} ms after the network, ${rebuilt ? 'in a call the page built again' : 'in the same call'}`);
      // The host outlives a short outage: the same call, no second password check.
      if (seconds === 3) assert.equal(rebuilt, false, JSON.stringify(s.host.states().slice(states)));
      if (seconds === 15) assert.equal(rebuilt, true, JSON.stringify(s.host.states().slice(states)));
      assert.ok(await s.page.evaluate(() => document.getElementById('connect-failure')?.hidden !== false), 'no failure shown');
    });
  }
});
