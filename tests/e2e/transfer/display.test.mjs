// What the page's transfer display shows, in chromium, in the states a person can get stuck in:
// the page's own transfer module on its markup; a second peer connection in the same page plays
// the remote end of the file channels; where the page runs as the desktop window, a stand-in for
// the program's bridge answers its commands and delivers its events in the bridge's envelope.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { here } from './driver.mjs';
import { CHROMIUM_ARGS, pollPage } from '../session/controller_driver.mjs';

const UI_DIR = process.env.ZVR_UI_DIR ?? path.join(here, '../../../desktop/ui');
const fixture = JSON.parse(fs.readFileSync(path.join(here, '../../fixtures/transfer_page_events.json'), 'utf8'));
const MARKUP = `
<div id="file-drop-zone" tabindex="0"><button id="btn-pick-transfer-files">Choose files</button></div>
<div data-transfer-queue hidden><span data-transfer-queue-title></span><span data-transfer-queue-size></span>
  <ul data-transfer-queue-list></ul><button data-transfer-queue-send></button><button data-transfer-queue-clear></button>
  <button data-transfer-queue-close></button></div>
<div data-transfer-progress hidden><span data-transfer-filename></span><span data-transfer-pct></span><div data-transfer-bar></div>
  <span data-transfer-detail></span><button data-transfer-cancel><span data-transfer-cancel-label></span></button></div>
<button id="btn-export-device-book">Export</button>`;

let browser, server, origin;
// The program's writer for received pieces, refusing every one as a full disk would.
const REFUSAL = 'No space left on device';
before(async () => {
  const { build } = await import(path.join(UI_DIR, 'node_modules/esbuild/lib/main.js'));
  const out = await build({ entryPoints: [path.join(here, 'display_entry.js')], bundle: true, write: false, format: 'esm',
    target: 'chrome102', loader: { '.css': 'empty' } });
  const bundle = out.outputFiles[0].text;
  const standin = fs.readFileSync(path.join(here, 'bridge_standin.js'), 'utf8');
  server = createServer((req, res) => {
    if (req.method === 'POST') {
      req.resume();
      req.on('end', () => { res.statusCode = 507; res.end(REFUSAL); });
      return;
    }
    const native = req.url.includes('window');
    res.setHeader('content-type', 'text/html');
    res.end(`<!doctype html><meta charset="utf-8"><body>${MARKUP}${native ? `<script>${standin}</script>` : ''}<script type="module">${bundle}</script>`);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS, timeout: 30000 });
});
after(async () => {
  await browser?.close();
  server?.close();
});

// A fresh page: the browser ('browser') or the desktop window with the bridge stand-in ('window').
async function open(kind, answers = {}) {
  const page = await (await browser.newContext()).newPage();
  page.on('pageerror', (err) => console.log(`page error: ${err.message}`));
  await page.goto(`${origin}/${kind}`);
  await page.waitForFunction(() => typeof window.tp?.connect === 'function');
  if (kind === 'window') await page.evaluate((a) => Object.assign(window.__bridge.answers, a), answers);
  return page;
}
const poll = (page, fn, arg, pred, what, ms = 60000) => pollPage(page, fn, arg, pred, what, ms);
const shown = (page) => page.evaluate(() => window.tp.shown());
const NATIVE_FILE = { name: 'disk.iso', path: '/home/u/disk.iso', size: 1048576, lastModified: 1700000000000 };
// Window answers for a host with a connected controller.
const HOST_ANSWERS = { has_active_file_transfer_channel: true, pick_transfer_files: [NATIVE_FILE] };

test('a progress that arrives after Cancel does not bring the send back (page channel)', async () => {
  const page = await open('browser');
  await page.evaluate(() => window.tp.connect());
  await page.evaluate(() => { window.tp.drop('up.bin', 3 << 20); window.tp.click('[data-transfer-queue-send]'); });
  const start = await poll(page, () => window.tp.remoteMsgs.find((m) => m.action === 'start'), null, Boolean, 'start at the remote');
  // The remote resumes and lets the page fill its window, then the person cancels.
  await page.evaluate((id) => window.tp.remote['file-transfer-control'].send(JSON.stringify({ action: 'resume', id, offset: 0 })), start.id);
  await poll(page, () => window.tp.shown().detail, null, (d) => d.startsWith('Remote received'), 'the page waiting for progress');
  await poll(page, () => window.tp.active(), null, Boolean, 'the priority flag on');
  await page.evaluate(() => window.tp.click('[data-transfer-cancel]'));
  // The remote sees the cancel once it has crossed the channel.
  await poll(page, (id) => window.tp.remoteMsgs.some((m) => m.action === 'cancel' && m.id === id), start.id, Boolean, 'the cancel at the remote');
  // The receiver's progress, sent before it saw the cancel, arrives now.
  await page.evaluate((id) => window.tp.remote['file-transfer-control'].send(JSON.stringify({ action: 'progress', id, name: 'up.bin', received: 327680, size: 3 << 20 })), start.id);
  await poll(page, () => window.tp.seen.control.some((m) => m.action === 'progress'), null, Boolean, 'the progress handled');
  assert.equal((await shown(page)).hidden, true);
  assert.equal(await page.evaluate(() => window.tp.active()), false, 'the priority flag is off');
  await page.close();
});

test('a native progress event in flight at Cancel does not bring the send back (window)', async () => {
  const page = await open('window', { ...HOST_ANSWERS, send_file_to_client: 'hold' });
  await page.evaluate(() => window.tp.click('#btn-pick-transfer-files'));
  await poll(page, () => document.querySelector('[data-transfer-queue-title]').textContent, null, (t) => t === '1 file(s) selected', 'the native file queued');
  await page.evaluate(() => window.tp.click('[data-transfer-queue-send]'));
  await poll(page, () => window.__bridge.pending.has('send_file_to_client'), null, Boolean, 'the program sending');
  const [, progress] = fixture.events;
  await page.evaluate((p) => window.__bridge.emit('file-transfer-send-progress', p), progress.payload);
  assert.equal((await shown(page)).status, 'transferring');
  await page.evaluate(() => window.tp.click('[data-transfer-cancel]'));
  // An event the program emitted before it saw the cancel, then the command's cancelled answer.
  await page.evaluate((p) => window.__bridge.emit('file-transfer-send-progress', { ...p, transferred: p.total }), progress.payload);
  assert.equal((await shown(page)).hidden, true);
  await page.evaluate(() => window.__bridge.settle('send_file_to_client', 'file_transfer_cancelled_by_user'));
  await poll(page, () => document.querySelector('[data-transfer-queue-send]').disabled, null, (d) => d === false, 'the queue idle');
  assert.equal((await shown(page)).hidden, true);
  assert.equal(await page.evaluate(() => window.tp.active()), false, 'the priority flag is off');
  assert.ok((await page.evaluate(() => window.__bridge.calls.map((c) => c.command))).includes('cancel_active_file_transfer'));
  await page.close();
});

test('a queue the program sends stops at the next file when Cancel meets the end of a file (window)', async () => {
  const files = [NATIVE_FILE, { ...NATIVE_FILE, name: 'b.iso', path: '/home/u/b.iso' }];
  const page = await open('window', { ...HOST_ANSWERS, pick_transfer_files: files, send_file_to_client: 'hold' });
  await page.evaluate(() => window.tp.click('#btn-pick-transfer-files'));
  await poll(page, () => document.querySelector('[data-transfer-queue-title]').textContent, null, (t) => t === '2 file(s) selected', 'two native files queued');
  await page.evaluate(() => window.tp.click('[data-transfer-queue-send]'));
  await poll(page, () => window.__bridge.pending.has('send_file_to_client'), null, Boolean, 'the program sending the first file');
  // Cancel goes out just as the program finishes the first file: its command answers success.
  await page.evaluate(() => {
    window.tp.click('[data-transfer-cancel]');
    window.__bridge.settle('send_file_to_client', null);
  });
  await poll(page, () => document.querySelector('[data-transfer-queue-send]').disabled, null, (d) => d === false, 'the queue idle');
  const sends = await page.evaluate(() => window.__bridge.calls.filter((c) => c.command === 'send_file_to_client').map((c) => c.args.path));
  assert.deepEqual(sends, ['/home/u/disk.iso'], 'the next file never started');
  assert.equal((await shown(page)).hidden, true, 'the display Cancel closed stays closed');
  assert.equal(await page.evaluate(() => window.tp.active()), false, 'the priority flag is off');
  // What was sent left the queue; the rest waits for the person.
  assert.equal(await page.evaluate(() => document.querySelector('[data-transfer-queue-title]').textContent), '1 file(s) selected');
  await page.close();
});

test('the window as host starts the program\'s send at once, not after the page\'s channel wait', async () => {
  const page = await open('window', { ...HOST_ANSWERS, send_file_to_client: 'hold' });
  await page.evaluate(() => {
    window.tp.getterCalls = [];
    window.tp.getter = () => { window.tp.getterCalls.push(performance.now()); return null; };
    window.tp.click('#btn-pick-transfer-files');
  });
  await poll(page, () => document.querySelector('[data-transfer-queue-send]').disabled, null, (d) => d === false, 'the native file queued');
  const clicked = await page.evaluate(() => {
    window.tp.getterCalls = [];
    window.__bridge.calls = [];
    window.tp.click('[data-transfer-queue-send]');
    return performance.now();
  });
  await poll(page, () => window.__bridge.pending.has('send_file_to_client'), null, Boolean, 'the program sending');
  const { calls, getterCalls } = await page.evaluate(() => ({ calls: window.__bridge.calls, getterCalls: window.tp.getterCalls }));
  const sendCall = calls.find((c) => c.command === 'send_file_to_client');
  console.log(`# window send: start -> the program's first byte ${(sendCall.at - clicked).toFixed(1)} ms`);
  // In order: one look for a page channel, the program asked for its channel, the send begun, with
  // no poll for a page channel in between.
  assert.deepEqual(calls.map((c) => c.command), ['has_active_file_transfer_channel', 'send_file_to_client']);
  assert.equal(getterCalls.length, 1);
  assert.ok(getterCalls[0] <= calls[0].at);
  await page.evaluate(() => window.__bridge.settle('send_file_to_client', null));
  await poll(page, () => window.tp.shown().status, null, (s) => s === 'complete', 'the send complete');
  await page.close();
});

test('a retry that finds no channel fails as not connected, and the priority flag goes off', { timeout: 120000 }, async () => {
  const page = await open('browser');
  await page.evaluate(() => window.tp.connect());
  await page.evaluate(() => { window.tp.drop('retry.bin', 1 << 20); window.tp.click('[data-transfer-queue-send]'); });
  await poll(page, () => window.tp.remoteMsgs.some((m) => m.action === 'start'), null, Boolean, 'start at the remote');
  // The connection goes away mid-send: the attempt fails and the retry waits for a channel.
  await page.evaluate(() => window.tp.remote.pc.close());
  // The attempt's own failure (its channel closed) shows first; the retry's is the last word.
  const s = await poll(page, () => window.tp.shown(), null, (x) => x.status !== 'failed' || x.detail !== 'File transfer channel closed. Please reconnect and retry.', 'the retry under way');
  assert.equal(s.detail, 'Waiting for receiver...');
  const end = await poll(page, () => window.tp.shown(), null, (x) => x.status !== 'preparing', 'the retry given up', 60000);
  assert.deepEqual([end.status, end.title, end.detail], ['failed', 'Transfer failed: retry.bin', 'Connect to a device first']);
  assert.equal(await page.evaluate(() => window.tp.active()), false);
  await page.close();
});

test('a channel the controller hands out that never opens is rebuilt after the recovery watch', async () => {
  const page = await open('browser');
  await page.evaluate(() => {
    // A connection that never completes: its channel stays "connecting".
    const stuck = new RTCPeerConnection().createDataChannel('file-transfer', { ordered: true });
    window.tp.rebuilds = 0;
    window.addEventListener('file-transfer-recovery-timeout', () => { window.tp.rebuilds += 1; });
    window.tp.getter = () => stuck;
    window.tp.drop('slow.bin', 1000);
    window.tp.click('[data-transfer-queue-send]');
  });
  await poll(page, () => window.tp.rebuilds, null, (n) => n > 0, 'the call rebuilt');
  await page.evaluate(() => window.tp.click('[data-transfer-cancel]'));
  await page.close();
});

test('a natively picked file on a page channel fails with its notice, not a waiting record', async () => {
  const page = await open('window', HOST_ANSWERS);
  await page.evaluate(() => window.tp.click('#btn-pick-transfer-files'));
  await poll(page, () => document.querySelector('[data-transfer-queue-send]').disabled, null, (d) => d === false, 'the native file queued');
  await page.evaluate(() => window.tp.connect());
  await page.evaluate(() => window.tp.click('[data-transfer-queue-send]'));
  await poll(page, () => window.tp.shown().status, null, (s) => s !== 'preparing', 'the send decided');
  const s = await shown(page);
  assert.deepEqual([s.status, s.title, s.detail], ['failed', 'Transfer failed: disk.iso', 'This connection requires browser-selected files.']);
  assert.equal(await page.evaluate(() => window.tp.active()), false);
  assert.equal((await page.evaluate(() => window.tp.remoteMsgs)).length, 0, 'nothing was sent');
  await page.close();
});

test('a pick while a receive is running is refused', async () => {
  const page = await open('browser');
  await page.evaluate(() => window.tp.connect());
  await page.evaluate(() => window.tp.remote['file-transfer-control'].send(JSON.stringify({ action: 'start', id: 'r1', name: 'in.bin', size: 1 << 20, protocol: 'offset-v1' })));
  await poll(page, () => window.tp.shown().status, null, (s) => s === 'preparing', 'the receive shown');
  let chooser = false;
  page.on('filechooser', () => { chooser = true; });
  await page.evaluate(() => window.tp.click('#btn-pick-transfer-files'));
  const s = await poll(page, () => window.tp.shown(), null, (x) => x.detail === 'A file transfer is already running.', 'the refusal shown');
  assert.equal(s.title, 'Receiving: in.bin');
  assert.equal(chooser, false);
  assert.notEqual(await page.evaluate(() => window.__fileTransferPickerActive), true);
  await page.close();
});

test('a write that fails during a receive in the window is one failure and one toast', async () => {
  const page = await open('window', { open_received_file: { handle: 1, url: `${origin}/received/1/key` } });
  await page.evaluate(() => window.tp.connect());
  const frames = await page.evaluate(() => window.tp.remoteSend('w1', 'big.bin', 12 << 20));
  await poll(page, () => window.tp.seen.data, null, (n) => n === frames, 'every chunk handled');
  await poll(page, () => window.__bridge.calls.some((c) => c.command === 'abort_received_file'), null, Boolean, 'the partial file dropped');
  const s = await poll(page, () => window.tp.shown(), null, (x) => x.status === 'failed', 'the failure shown');
  // Chunks already queued behind the failed one settle within a few turns of the event loop.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.equal(await page.evaluate(() => window.tp.toasts), 1);
  assert.equal(s.detail, `Transfer failed: ${REFUSAL}`);
  assert.equal(await page.evaluate(() => window.tp.active()), false);
  await page.close();
});

test('a shown transfer says its title and detail in the language chosen after it was shown', async () => {
  const locale = (code) => JSON.parse(fs.readFileSync(path.join(UI_DIR, `locales/${code}.json`), 'utf8'));
  const page = await open('window', { ...HOST_ANSWERS, send_file_to_client: 'hold' });
  const [received] = fixture.events;
  await page.evaluate((p) => window.__bridge.emit('file-transfer-received', p), received.payload);
  assert.equal((await shown(page)).detail, `Saved to: ${received.payload.path}`);
  for (const code of ['de', 'ja']) {
    const table = locale(code);
    await page.evaluate(([c, tb]) => window.tp.language(c, tb), [code, table]);
    assert.deepEqual(await shown(page), {
      hidden: false, status: 'complete', title: `${table.file_transfer_received}: ${received.payload.name}`,
      detail: table.file_transfer_saved_to.replace('{0}', received.payload.path),
    }, code);
  }
  // A failure the program reported keeps its own words behind the page's own.
  await page.evaluate(() => window.tp.click('#btn-pick-transfer-files'));
  await poll(page, () => document.querySelector('[data-transfer-queue-send]').disabled, null, (d) => d === false, 'the native file queued');
  await page.evaluate(() => window.tp.click('[data-transfer-queue-send]'));
  await poll(page, () => window.__bridge.pending.has('send_file_to_client'), null, Boolean, 'the program sending');
  await page.evaluate((r) => window.__bridge.settle('send_file_to_client', r), REFUSAL);
  await poll(page, () => window.tp.shown().status, null, (s) => s === 'failed', 'the failure shown');
  assert.equal((await shown(page)).detail, `${locale('ja').file_transfer_failed}: ${REFUSAL}`);
  await page.evaluate((tb) => window.tp.language('de', tb), locale('de'));
  assert.equal((await shown(page)).detail, `${locale('de').file_transfer_failed}: ${REFUSAL}`);
  await page.close();
});

test('an address-book export the program failed to save is shown as failed', async () => {
  const page = await open('window');
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); void d.dismiss(); });
  await page.evaluate(() => window.tp.click('#btn-export-device-book'));
  const url = await poll(page, () => window.tp.downloads[0], null, Boolean, 'the download started');
  await page.evaluate((u) => window.__bridge.emit('page-download', { url: u, state: 'failed', path: '', error: 'Downloads is not a folder' }), url);
  await poll(page, () => null, null, () => dialogs.length > 0, 'the failure shown');
  assert.deepEqual(dialogs, ['Export failed']);
  await page.close();
});
