// The host's device ID in the real desktop program with the real relay on loopback: the ID kept on
// disk wins over the page's, a relay that holds the ID for another device's key is shown in the
// panel and the terminal as its own state (never as online), and a new ID is the way out.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { APP, makeSandbox, startApp, startRelayProcess, startXvfb, stopProcess as stop, waitFor } from '../desktop/harness.mjs';

const RELAY = process.env.ZVR_RELAY_BIN;
const en = JSON.parse(fs.readFileSync(new URL('../../../desktop/ui/locales/en.json', import.meta.url), 'utf8'));

async function startRelay() {
  return startRelayProcess(RELAY, ['--state', '']);
}

// Logs in under `id` with `key` over a bare WebSocket, as another device would, and answers the
// relay's first reply to the ping that follows (the pong, or its refusal).
function loginAs(port, id, key) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const frame = (text) => {
      const data = Buffer.from(text);
      const mask = crypto.randomBytes(4);
      const head = Buffer.from([0x81, 0x80 | data.length]);
      return Buffer.concat([head, mask, Buffer.from(data.map((b, i) => b ^ mask[i % 4]))]);
    };
    let buf = Buffer.alloc(0);
    let upgraded = false;
    sock.on('connect', () => {
      sock.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
    });
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      if (!upgraded) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        if (!/^HTTP\/1\.1 101/.test(buf.toString('latin1', 0, end))) return reject(new Error('no upgrade'));
        upgraded = true;
        buf = buf.subarray(end + 4);
        sock.write(frame(JSON.stringify({ type: 'login', id, key })));
        sock.write(frame(JSON.stringify({ type: 'ping' })));
      }
      if (buf.length >= 2 && buf.length >= 2 + (buf[1] & 0x7f)) {
        resolve(buf.toString('utf8', 2, 2 + (buf[1] & 0x7f)));
        sock.destroy();
      }
    });
    sock.on('error', reject);
  });
}

describe('the device ID of the host', { timeout: 200000, skip: (!APP || !RELAY) && 'ZVR_DESKTOP_EXE and ZVR_RELAY_BIN are needed' }, () => {
  const services = {};
  const ID = '321654987';

  before(async () => {
    services.xvfb = await startXvfb();
    services.relay = await startRelay();
    // Another device's key holds the ID at the relay.
    assert.equal(await loginAs(services.relay.port, ID, 'f'.repeat(64)), '{"type":"pong"}');
    services.sandbox = makeSandbox();
    const state = path.join(services.sandbox.home, '.local', 'state', 'zavro');
    fs.mkdirSync(state, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(state, 'device-id'), `${ID}\n`, { mode: 0o600 });
    services.state = state;
    services.host = await startApp(services.xvfb.display, services.sandbox, {
      env: { ZVR_SIGNALING_URL: `ws://127.0.0.1:${services.relay.port}/ws`, ZVR_ICE_SERVERS_OVERRIDE: '[]' },
    });
  });

  after(async () => {
    await services.host?.browser?.close().catch(() => {});
    await stop(services.host?.proc);
    await stop(services.relay?.proc);
    await services.xvfb?.stop();
    if (services.sandbox) fs.rmSync(services.sandbox.root, { recursive: true, force: true });
  });

  test('a refused ID reads as its own state with the way out, and a new ID brings the host online', async () => {
    const { page } = services.host;
    const panel = () => page.evaluate(() => ({
      id: document.getElementById('val-my-id').textContent,
      stored: localStorage.getItem('Zavro_my_id'),
      badge: document.getElementById('val-signaling-status').textContent,
      online: document.getElementById('val-signaling-status').classList.contains('status-active'),
      notice: document.getElementById('txt-signaling-notice')?.textContent ?? '',
      noticeShown: document.getElementById('signaling-notice')?.style.display !== 'none',
    }));
    // The ID kept on disk is the page's.
    assert.equal((await panel()).id, '321-654-987');
    assert.equal((await panel()).stored, ID);

    const refused = await waitFor('the refused state', async () => {
      const p = await panel();
      return p.badge === en.status_id_refused ? p : null;
    }, 30000);
    assert.equal(refused.online, false);
    assert.ok(refused.noticeShown);
    assert.equal(refused.notice, en.signaling_id_refused_help.replace('{0}', ID).replace('{1}', ID));
    // The terminal says so in plain words.
    await waitFor('the terminal line', () => services.host.output().includes(
      `[Native Signaling] Error: login refused: the relay says ID ${ID} belongs to another device.`), 60000);

    // Qt WebEngine's engine predates playwright's actionability checks: drive the DOM directly.
    await page.evaluate(() => document.getElementById('btn-new-device-id').click());
    const online = await waitFor('online under a new ID', async () => {
      const p = await panel();
      return p.online ? p : null;
    }, 30000);
    assert.notEqual(online.stored, ID);
    assert.match(online.stored, /^\d{9}$/);
    assert.equal(online.id.replaceAll('-', ''), online.stored);
    assert.equal(online.noticeShown, false);
    assert.equal(fs.readFileSync(path.join(services.state, 'device-id'), 'utf8'), `${online.stored}\n`);
    assert.equal(fs.statSync(path.join(services.state, 'device-id')).mode & 0o777, 0o600);
    // The new ID is this host's now: another device's key cannot take it.
    assert.equal(await loginAs(services.relay.port, online.stored, 'f'.repeat(64)),
      '{"message":"Login refused: ID belongs to another device","type":"error"}');
  });
});
