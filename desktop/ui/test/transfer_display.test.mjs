// The transfer display layer: the texts a person sees in every language, the desktop window's
// native events in the bridge's real shape, a cancel while waiting for the receiver, the picker
// opening once, the buffered amount, and the window's native file sink.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { LANGUAGES, setLoadedTable, t } from '../src/i18n.js';
import { cancelLabelOf, detailOf, detailText, isActive, titleOf } from '../src/transfer/view.js';
import { installNativeListeners, receivedRecord } from '../src/transfer/native_listeners.js';
import { Sender } from '../src/transfer/sender.js';
import { Receiver } from '../src/transfer/receiver.js';
import { bindPickTriggers, inputSettings, APPLE_TOUCH_TYPES } from '../src/transfer/picking.js';
import { IN_FLIGHT, openNativeSink, PIECE_BYTES } from '../src/transfer/native_sink.js';
import { fakeChannel, fakeClock, patternBytes, sha256 } from './transfer_helpers.mjs';

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const fixture = JSON.parse(fs.readFileSync(path.join(root, 'tests/fixtures/transfer_page_events.json'), 'utf8'));
const locale = (code) => JSON.parse(fs.readFileSync(path.join(root, `desktop/ui/locales/${code}.json`), 'utf8'));

test('every shown transfer text, in every language, has its values filled in', () => {
  const statuses = ['preparing', 'transferring', 'complete', 'cancelled', 'failed'];
  const details = [undefined, 'file_transfer_waiting_receiver', 'file_transfer_resuming', 'file_transfer_buffered',
    'file_transfer_waiting_network', 'file_transfer_remote_received', 'file_transfer_waiting_remote_save',
    'file_transfer_remote_saved', 'file_transfer_stalled', 'file_transfer_channel_closed', 'file_transfer_native_streaming'];
  try {
    for (const [code] of LANGUAGES) {
      setLoadedTable(code, locale(code));
      const shown = [];
      for (const direction of ['send', 'receive']) {
        for (const status of statuses) {
          for (const detail of details) {
            const rec = { id: 'x', name: 'a.txt', direction, transferred: 3 << 20, total: 8 << 20, status, detail, detailArg: 65536 };
            shown.push(titleOf(rec, t), detailOf(rec, t, 1024), cancelLabelOf(rec, t));
            assert.ok(titleOf(rec, t).endsWith(': a.txt'), `${code} ${titleOf(rec, t)}`);
          }
        }
      }
      // What a receive reports to the sender as `path`, and the queue's lines.
      shown.push(t('file_transfer_saved_to', '/home/u/Downloads/Zavro-transfers/a.txt'), t('file_transfer_browser_download'),
        t('file_transfer_browser_saved_selected'), t('file_transfer_queue_count', 2), t('file_transfer_queue_more', 3),
        t('file_transfer_sending'), t('file_transfer_send_selected'), t('file_transfer_too_large'),
        t('file_transfer_too_large_to_send'));
      for (const text of shown) {
        assert.ok(!text.includes('{') && !text.includes('file_transfer_') && !text.includes('btn_'), `${code}: ${text}`);
      }
      assert.ok(t('file_transfer_saved_to', '/p/a.txt').includes('/p/a.txt'), code);
      assert.ok(detailOf({ status: 'transferring', detail: 'file_transfer_buffered', detailArg: 3 << 20, transferred: 0 }, t).includes('3.0 MB'), code);
    }
  } finally {
    setLoadedTable('en', {});
  }
});

// Records outlive a language switch: they keep keys and arguments, and only outside texts (an
// error of the program, a path text of the peer) stay as they came, never looked up as keys.
test('a shown record says its detail in the language chosen after it was made', async () => {
  const rx = new Receiver({
    now: () => 0, send: (ch, m) => { ch.send(JSON.stringify(m)); return true; }, display: (r) => made.push(r),
    openSink: null, saveInMemory: async (_, bytes) => ({ key: 'file_transfer_saved_to', args: [`/p/${bytes.length}.bin`] }),
    savedSelectedText: () => '', textOf: (d) => detailText(d, t), fail: () => {}, log: () => {},
  });
  const made = [];
  const ch = fakeChannel('file-transfer-control');
  await rx.start({ action: 'start', id: 'r', name: 'in.bin', size: 0 }, ch);
  await rx.end({ id: 'r' });
  const { sender, shown: sent, ch: out, file } = sendSetup();
  out.onSend = (m) => {
    if (m.action === 'start') queueMicrotask(() => sender.onResume({ id: m.id, offset: 0 }));
    if (m.action === 'end') queueMicrotask(() => sender.onComplete({ id: m.id, path: 'file_transfer_failed' }));
  };
  await sender.sendFile(file(new Uint8Array(0)), out, []);
  const cases = [
    ['progress', { status: 'transferring', detail: 'file_transfer_buffered', detailArg: 3 << 20 }, (tb) => tb.file_transfer_buffered.replace('{0}', '3.0 MB')],
    ['failure with a key', { status: 'failed', detail: 'file_transfer_channel_closed' }, (tb) => tb.file_transfer_channel_closed],
    ['failure with a key for its cause', { status: 'failed', detail: { key: 'file_transfer_failed', cause: 'file_transfer_too_large_to_send' } },
      (tb) => `${tb.file_transfer_failed}: ${tb.file_transfer_too_large_to_send}`],
    ['failure with an outside text', { status: 'failed', detail: { key: 'file_transfer_failed', text: 'No space left on device' } },
      (tb) => `${tb.file_transfer_failed}: No space left on device`],
    ['native receive', receivedRecord({ payload: { name: 'a.txt', path: '/p/a.txt', size: 1 } }, 1), (tb) => tb.file_transfer_saved_to.replace('{0}', '/p/a.txt')],
    ['page receive', made.at(-1), (tb) => tb.file_transfer_saved_to.replace('{0}', '/p/0.bin')],
    ['peer path text', sent.at(-1), () => 'file_transfer_failed'],
  ];
  // The sender was told where the file went in the language of that moment.
  assert.equal(ch.texts().find((m) => m.action === 'complete').path, 'Saved to: /p/0.bin');
  assert.deepEqual([made.at(-1).status, sent.at(-1).status], ['complete', 'complete']);
  try {
    for (const code of ['en', 'de', 'ja', 'en']) {
      const table = locale(code);
      setLoadedTable(code, table);
      for (const [what, rec, expected] of cases) {
        assert.equal(detailOf({ transferred: 0, total: 0, ...rec }, t), expected(table), `${code}: ${what}`);
      }
    }
    assert.notEqual(locale('de').file_transfer_saved_to, locale('en').file_transfer_saved_to);
  } finally {
    setLoadedTable('en', {});
  }
});

test('the window\'s native events, in the bridge\'s envelope, show the file, its size and where it went', async () => {
  const handlers = new Map();
  const shown = [];
  await installNativeListeners({
    listen: async (event, fn) => { handlers.set(event, fn); return () => {}; },
    display: (rec) => shown.push(rec), current: () => shown.at(-1) ?? null, now: () => 42, tr: t, log: () => {},
  });
  for (const e of fixture.events) {
    assert.deepEqual(Object.keys({ event: e.event, id: 7, payload: e.payload }), fixture.envelope);
    handlers.get(e.event)({ event: e.event, id: 7, payload: e.payload });
  }
  const [received, progress] = shown;
  assert.deepEqual(received, {
    id: 'native-receive-42', name: 'report.pdf', direction: 'receive', transferred: 2048, total: 2048, status: 'complete',
    detail: { key: 'file_transfer_saved_to', args: ['/home/user/Downloads/Zavro-transfers/report.pdf'] },
  });
  assert.equal(titleOf(received, t), 'Received: report.pdf');
  assert.equal(detailOf(received, t), 'Saved to: /home/user/Downloads/Zavro-transfers/report.pdf');
  assert.equal(progress.name, 'big.iso');
  assert.equal(progress.id, fixture.events[1].payload.id);
  assert.deepEqual([progress.transferred, progress.total, progress.status], [524288, 1048576, 'transferring']);
  // A bare payload (the shape the listeners once assumed) shows nothing made up from it.
  assert.equal(receivedRecord(fixture.events[0].payload, 1, t).name, 'download.bin');
});

function sendSetup() {
  const clock = fakeClock();
  const shown = [];
  const sender = new Sender({
    now: clock.now, sleep: clock.sleep, display: (r) => shown.push(r), raise: () => {}, log: () => {},
    newId: () => 'f1', isPhone: false,
  });
  const ch = fakeChannel('file-transfer');
  const file = (bytes) => ({ name: 'a.bin', size: bytes.length, read: async (o, n) => bytes.subarray(o, o + n) });
  return { clock, shown, sender, ch, file };
}

test('a cancel while waiting for the receiver ends the send: nothing shows it running again, no end is sent', async () => {
  for (const size of [0, 100000]) {
    const { shown, sender, ch, file } = sendSetup();
    const sending = sender.sendFile(file(patternBytes(size)), ch, []);
    while (!shown.some((r) => r.detail === 'file_transfer_waiting_receiver')) await new Promise((r) => setImmediate(r));
    // The page's cancel button: the id joins the cancelled set, the file is aborted.
    const cut = shown.length;
    sender.onCancel({ id: 'f1' });
    sender.abort();
    await assert.rejects(sending, (err) => err.reason === 'cancelled');
    assert.deepEqual(shown.slice(cut).filter(isActive), [], `size ${size}`);
    assert.deepEqual(ch.texts().map((m) => m.action), ['start'], `size ${size}`);
    assert.equal(ch.frames().length, 0);
  }
});

test('while sending, the display shows the bytes still queued for the network', async () => {
  const { shown, sender, ch, file } = sendSetup();
  const bytes = patternBytes(3 << 20);
  const rx = new Receiver({
    now: () => 0, send: (c, m) => { sender[`on${m.action[0].toUpperCase()}${m.action.slice(1)}`]?.(m); return true; },
    display: () => {}, openSink: null, saveInMemory: async () => 'saved', savedSelectedText: () => '', fail: () => {}, log: () => {},
  });
  ch.onSend = (m) => {
    if (m instanceof Uint8Array) void rx.data(m);
    else if (m.action === 'start') void rx.start(m, ch);
    else if (m.action === 'end') void rx.end(m);
  };
  await sender.sendFile(file(bytes), ch, []);
  const buffered = shown.filter((r) => r.detail === 'file_transfer_buffered');
  assert.ok(buffered.length > 0);
  assert.ok(buffered.some((r) => r.detailArg > 0), 'some bytes were shown as queued');
  assert.ok(buffered.every((r) => Number.isFinite(r.detailArg) && r.detailArg >= 0));
});

// A small element tree with bubbling clicks and keys: enough for the picker's bindings.
function fakeDocument() {
  const el = (tag, parent, id) => ({
    tagName: tag.toUpperCase(), parent, id, listeners: {},
    addEventListener(type, fn) { (this.listeners[type] ??= []).push(fn); },
    closest(sel) {
      const tags = sel.split(',').map((s) => s.trim().toUpperCase());
      for (let n = this; n; n = n.parent) if (tags.includes(n.tagName)) return n;
      return null;
    },
  });
  const zone = el('div', null, 'file-drop-zone');
  const button = el('button', zone, 'btn-pick-transfer-files');
  const direct = el('button', null, 'btn-file-transfer-direct');
  const byId = { 'file-drop-zone': zone, 'btn-pick-transfer-files': button, 'btn-file-transfer-direct': direct };
  const fire = (target, type, extra = {}) => {
    const e = { type, target, key: extra.key, preventDefault() {} };
    for (let n = target; n; n = n.parent) for (const fn of n.listeners[type] ?? []) fn(e);
  };
  return { getElementById: (id) => byId[id] ?? null, zone, button, direct, fire };
}

test('each way of opening the picker opens it once', () => {
  const cases = [
    ['click on the button inside the drop zone', (d) => d.fire(d.button, 'click'), 1],
    ['click on the drop zone', (d) => d.fire(d.zone, 'click'), 1],
    ['click on the session toolbar button', (d) => d.fire(d.direct, 'click'), 1],
    ['Enter on the drop zone', (d) => d.fire(d.zone, 'keydown', { key: 'Enter' }), 1],
    ['Space on the drop zone', (d) => d.fire(d.zone, 'keydown', { key: ' ' }), 1],
    ['Enter on the button (the engine clicks it)', (d) => { d.fire(d.button, 'keydown', { key: 'Enter' }); d.fire(d.button, 'click'); }, 1],
    ['another key on the drop zone', (d) => d.fire(d.zone, 'keydown', { key: 'a' }), 0],
  ];
  for (const [what, act, opens] of cases) {
    const doc = fakeDocument();
    let count = 0;
    bindPickTriggers(doc, () => { count += 1; });
    act(doc);
    assert.equal(count, opens, what);
  }
  const iphone = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)';
  const mac = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)';
  assert.deepEqual(inputSettings(iphone, 5), { multiple: false, accept: APPLE_TOUCH_TYPES });
  assert.deepEqual(inputSettings(mac, 5), { multiple: false, accept: APPLE_TOUCH_TYPES });
  assert.deepEqual(inputSettings('Mozilla/5.0 (Linux; Android 14)', 5), { multiple: false, accept: '' });
  assert.deepEqual(inputSettings(mac, 0), { multiple: true, accept: '' });
});

test('the window\'s native sink hands the file over in ordered pieces and cleans up after a failure', async () => {
  const size = PIECE_BYTES * 3 + 12345;
  const bytes = patternBytes(size, 9);
  const calls = [];
  const posts = [];
  let failWrites = false;
  let inFlight = 0;
  let mostInFlight = 0;
  const deps = {
    post: async (url, parts) => {
      inFlight += 1;
      mostInFlight = Math.max(mostInFlight, inFlight);
      await new Promise((r) => setImmediate(r));
      inFlight -= 1;
      if (failWrites) throw new Error('disk full');
      posts.push({ url, piece: Buffer.concat(parts.map((p) => Buffer.from(p))) });
    },
    invoke: async (cmd, args) => {
      calls.push({ cmd, ...args });
      if (cmd === 'open_received_file') return { handle: 3, url: 'http://127.0.0.1:9/received/3/key' };
      if (cmd === 'finish_received_file') return '/dl/a.bin';
      return null;
    },
  };
  const sink = await openNativeSink(deps, 'a.bin', size);
  // Chunks arrive out of order across lanes; every chunk is given once.
  const chunk = 61424;
  const offsets = [];
  for (let o = 0; o < size; o += chunk) offsets.push(o);
  for (let i = 0; i + 2 < offsets.length; i += 3) [offsets[i], offsets[i + 2]] = [offsets[i + 2], offsets[i]];
  for (const o of offsets) await sink.write(o, bytes.subarray(o, Math.min(size, o + chunk)));
  assert.equal(await sink.close(), '/dl/a.bin');
  let at = 0;
  const joined = [];
  for (const p of posts.sort((a, b) => Number(a.url.split('=')[1]) - Number(b.url.split('=')[1]))) {
    assert.equal(p.url, `http://127.0.0.1:9/received/3/key?offset=${at}`);
    assert.ok(p.piece.length <= PIECE_BYTES + chunk);
    joined.push(p.piece);
    at += p.piece.length;
  }
  assert.equal(sha256(Buffer.concat(joined)), sha256(bytes));
  assert.ok(mostInFlight <= IN_FLIGHT, `${mostInFlight} pieces at once`);
  assert.deepEqual(calls.map((c) => c.cmd), ['open_received_file', 'finish_received_file']);

  calls.length = 0;
  failWrites = true;
  const bad = await openNativeSink(deps, 'b.bin', size);
  await assert.rejects(async () => {
    for (let o = 0; o < size; o += chunk) await bad.write(o, bytes.subarray(o, Math.min(size, o + chunk)));
    await bad.close();
  }, /disk full/);
  await new Promise((r) => setImmediate(r));
  assert.ok(calls.some((c) => c.cmd === 'abort_received_file'), 'the partial file is removed');
  assert.ok(!calls.some((c) => c.cmd === 'finish_received_file'));
});
