// The program's window receiving files as a controller, and saving what its page downloads: the
// real program under Xvfb driven over its remote-debugging port, the real host session in the
// transfer harness, loopback only.
// ZVR_WINDOW_TRANSFER_MIB sets the size of the large receive (default 256 MiB, about 45 s on a loaded
// machine; 1 GiB passes too but takes over three minutes there). From 256 MiB up the test also
// checks that the memory of the page and of the program stays bounded, whatever the size: below
// fixed ceilings that lie far under the file's size.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { MiB, fileSha, memoryOf, startWindowPair, writePatternFile } from './window_driver.mjs';
import { waitFor } from '../desktop/harness.mjs';

const SIZE = Number(process.env.ZVR_WINDOW_TRANSFER_MIB || 256) * MiB;
// Growth allowed while a file streams through (the page holds the sender's window and the pieces
// being written; the program its network buffers and the pieces on their way to the disk).
const PAGE_CEILING_MIB = 96;
const PROGRAM_CEILING_MIB = 160;
const fixture = JSON.parse(fs.readFileSync(new URL('../../fixtures/transfer_page_events.json', import.meta.url), 'utf8'));

let w;
before(async () => {
  w = await startWindowPair();
});
after(async () => {
  await w?.close();
});

const shown = () => w.page.evaluate(() => window.__windowTransfer.shown());

test('a large host file reaches the window whole, written to disk while the page stays small', { timeout: 900000 }, async () => {
  const file = path.join(w.host.home, 'large.bin');
  const want = await writePatternFile(file, SIZE, 7);
  const before = memoryOf(w.app.proc.pid);
  let peak = { ...before };
  let sampling = true;
  const sampler = (async () => {
    while (sampling) {
      const m = memoryOf(w.app.proc.pid);
      peak = { program: Math.max(peak.program, m.program), renderer: Math.max(peak.renderer, m.renderer) };
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  const t0 = Date.now();
  const sent = await w.host.call('send_file', { path: file });
  const secs = (Date.now() - t0) / 1000;
  sampling = false;
  await sampler;
  assert.equal(sent.ok, true, sent.error);
  const saved = path.join(w.received, 'large.bin');
  assert.equal(fs.statSync(saved).size, SIZE);
  assert.equal(await fileSha(saved), want);
  assert.deepEqual(fs.readdirSync(w.received).filter((n) => n.endsWith('.part')), [], 'no partial file left');
  const s = await shown();
  assert.equal(s.status, 'complete');
  assert.equal(s.detail, `Saved to: ${saved}`);
  const grew = (k) => (peak[k] - before[k]) / MiB;
  console.log(`window receive ${SIZE / MiB} MiB: ${(SIZE / MiB / secs).toFixed(1)} MiB/s; growth: page ${grew('renderer').toFixed(0)} MiB, program ${grew('program').toFixed(0)} MiB`);
  // Bounded memory, measurable only well above the processes' own noise.
  assert.ok(before.renderer > 0, 'the web engine\'s renderer process was found');
  if (SIZE >= 256 * MiB) assert.ok(grew('renderer') < PAGE_CEILING_MIB, `page grew ${grew('renderer')} MiB`);
  if (SIZE >= 256 * MiB) assert.ok(grew('program') < PROGRAM_CEILING_MIB, `program grew ${grew('program')} MiB`);
  fs.rmSync(file);
});

// A request to the program's loopback writer from outside the page; resolves to its status.
function request(url, { origin = 'zvr://app', method = 'POST', body = 'abcd' } = {}) {
  return new Promise((resolve, reject) => {
    const headers = origin ? { origin } : {};
    const req = http.request(url, { method, headers }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('the program\'s writer takes pieces only from its own page, with the file\'s key, within the file', async () => {
  const open = (name, size) => w.page.evaluate(([n, s]) => window.__ZVR__.invoke('open_received_file', { name: n, size: s }), [name, size]);
  const pageWrite = (url, offset, text) => w.page.evaluate(async ([u, o, t]) => {
    const res = await fetch(`${u}?offset=${o}`, { method: 'POST', body: new Blob([t]) });
    return res.status;
  }, [url, offset, text]);
  const finish = (handle) => w.page.evaluate((h) => window.__ZVR__.invoke('finish_received_file', { handle: h }).catch((e) => `failed: ${e}`), handle);

  const file = await open('guarded.bin', 8);
  const wrongKey = file.url.replace(/[^/]+$/, '0'.repeat(36));
  const otherHandle = file.url.replace(`/received/${file.handle}/`, `/received/${file.handle + 100}/`);
  for (const [what, url, options, status] of [
    ['another origin', `${file.url}?offset=0`, { origin: 'http://127.0.0.1:8000' }, 403],
    ['no origin', `${file.url}?offset=0`, { origin: null }, 403],
    ['a wrong key', `${wrongKey}?offset=0`, {}, 403],
    ['another handle', `${otherHandle}?offset=0`, {}, 403],
    ['no offset', file.url, {}, 404],
    ['a read', `${file.url}?offset=0`, { method: 'GET', body: undefined }, 404],
  ]) assert.equal(await request(url, options), status, what);
  assert.equal(await pageWrite(file.url, 4, 'efgh'), 204);
  assert.equal(await pageWrite(file.url, 0, 'abcd'), 204);
  const saved = await finish(file.handle);
  assert.equal(fs.readFileSync(saved, 'utf8'), 'abcdefgh', 'nothing but the page\'s pieces was written');

  // A piece beyond the declared size drops the file: it can never be completed.
  const over = await open('over.bin', 8);
  assert.equal(await pageWrite(over.url, 6, 'wxyz'), 500);
  assert.match(await finish(over.handle), /^failed: /);
  assert.deepEqual(fs.readdirSync(w.received).filter((n) => n.endsWith('.part')), [], 'no partial file left');
});

test('a flood of silent connections to the writer never keeps the page\'s pieces out', async () => {
  const file = await w.page.evaluate(() => window.__ZVR__.invoke('open_received_file', { name: 'flooded.bin', size: 40 * 1000 }));
  // 256 connections from this user that send nothing, each opened again as soon as the writer lets it go.
  const port = Number(new URL(file.url).port);
  let flooding = true;
  let reopened = 0;
  const sockets = new Set();
  const silent = () => {
    const s = net.connect(port, '127.0.0.1');
    sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => {
      sockets.delete(s);
      if (!flooding) return;
      reopened += 1;
      silent();
    });
  };
  for (let i = 0; i < 256; i++) silent();
  try {
    // The page's own pieces, written as its receive writes them, in batches while the flood turns over.
    const statuses = [];
    for (let batch = 0; batch < 4; batch++) {
      const turned = reopened + 200;
      await waitFor('the silent connections let go and opened again', () => reopened >= turned, 60000);
      statuses.push(...await w.page.evaluate(async ([u, first]) => {
        const out = [];
        for (let i = first; i < first + 10; i++) {
          const res = await fetch(`${u}?offset=${i * 1000}`, { method: 'POST', body: new Blob([new Uint8Array(1000).fill(48 + (i % 10))]) });
          out.push(res.status);
        }
        return out;
      }, [file.url, batch * 10]));
    }
    const took = statuses.filter((s) => s === 204).length;
    console.log(`pieces in under 256 silent churning connections: ${took}/40 (${reopened} reopened meanwhile)`);
    assert.equal(took, 40, statuses.join(' '));
  } finally {
    flooding = false;
    for (const s of sockets) s.destroy();
  }
  const saved = await w.page.evaluate((h) => window.__ZVR__.invoke('finish_received_file', { handle: h }), file.handle);
  const want = Array.from({ length: 40 }, (_, i) => String(i % 10).repeat(1000)).join('');
  assert.equal(fs.readFileSync(saved, 'utf8'), want);
});

test('the native events, as the bridge delivers them, show what the host received', async () => {
  const [received] = fixture.events;
  await w.page.evaluate((e) => window.__ZVR__.invoke('test_emit_page_event', { event: e.event, payload: JSON.stringify(e.payload) }), received);
  const s = await waitFor('the received file shown', async () => ((await shown()).title.endsWith('report.pdf') ? shown() : null));
  assert.deepEqual(s, { status: 'complete', title: 'Received: report.pdf', detail: `Saved to: ${received.payload.path}` });
});

test('the address-book export writes a new file into Downloads each time', async () => {
  const name = await w.page.evaluate(() => `Zavro_address_book_${new Date().toISOString().slice(0, 10)}.json`);
  const again = name.replace('.json', ' (1).json');
  for (const expected of [name, again]) {
    await w.page.evaluate(() => document.getElementById('btn-export-device-book').click());
    const file = path.join(w.downloads, expected);
    await waitFor(`${expected} written`, () => fs.existsSync(file) && fs.statSync(file).size > 0 && JSON.parse(fs.readFileSync(file, 'utf8')), 60000);
    assert.ok(Array.isArray(JSON.parse(fs.readFileSync(file, 'utf8'))));
  }
});

test('an address-book export the program cannot save is shown as failed', async () => {
  const keep = `${w.downloads}.kept`;
  fs.renameSync(w.downloads, keep);
  fs.writeFileSync(w.downloads, 'not a folder');
  // The window's alert is a box of the program's own; the page's call is what is checked here.
  await w.page.evaluate(() => {
    window.__alerts = [];
    window.__realAlert = window.alert;
    window.alert = (text) => window.__alerts.push(text);
  });
  try {
    await w.page.evaluate(() => document.getElementById('btn-export-device-book').click());
    await waitFor('the failure shown', () => w.page.evaluate(() => window.__alerts.length > 0), 60000);
    assert.deepEqual(await w.page.evaluate(() => window.__alerts), ['Export failed']);
  } finally {
    await w.page.evaluate(() => { window.alert = window.__realAlert; });
    fs.rmSync(w.downloads, { force: true });
    fs.renameSync(keep, w.downloads);
  }
});

test('a received file that cannot be saved anywhere is shown as failed, and the host is not told it was saved', async () => {
  // Downloads becomes a plain file: the program's writer, its one-piece save and the download all fail.
  const keep = `${w.downloads}.kept`;
  fs.renameSync(w.downloads, keep);
  fs.writeFileSync(w.downloads, 'not a folder');
  try {
    const file = path.join(w.host.home, 'nowhere.txt');
    fs.writeFileSync(file, 'bytes that find no place');
    const sending = w.host.call('send_file', { path: file });
    const s = await waitFor('the failure shown', async () => ((await shown()).status === 'failed' ? shown() : null), 60000);
    assert.match(s.title, /^Transfer failed: nowhere\.txt$/);
    assert.match(s.detail, /^Transfer failed: /);
    assert.equal((await w.host.call('cancel')).ok, true);
    assert.equal((await sending).ok, false, 'the host never heard "complete"');
  } finally {
    fs.rmSync(w.downloads, { force: true });
    fs.renameSync(keep, w.downloads);
  }
});

test('the files a page was receiving are released when it reloads', async () => {
  const open = (name, size) => w.page.evaluate(([n, s]) => window.__ZVR__.invoke('open_received_file', { name: n, size: s }).catch((e) => `failed: ${e}`), [name, size]);
  const partials = () => fs.readdirSync(w.received).filter((n) => n.endsWith('.part'));
  const before = partials().length;
  for (let i = 0; i < 4; i++) assert.equal(typeof (await open(`held${i}.bin`, 8)).url, 'string');
  assert.equal(partials().length, before + 4);
  assert.match(await open('fifth.bin', 8), /too many files/);
  // The page reloads with its four files unfinished: the new page can receive again at once.
  await w.page.reload();
  await waitFor('the reloaded page', () => w.page.evaluate(() => typeof window.__ZVR__ === 'object').catch(() => false));
  const again = await open('again.bin', 4);
  assert.equal(typeof again.url, 'string', String(again));
  await waitFor('the reloaded page\'s files released', () => partials().length === before + 1, 60000);
});
