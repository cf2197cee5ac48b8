// The program's window receiving files as a controller, and saving what its page downloads: the
// real program under Xvfb driven over its remote-debugging port, the real host session in the
// transfer harness, loopback only.
// ZVR_WINDOW_TRANSFER_MIB sets the size of the large receive (default 9 MiB: three pieces, and within the
// sender's wait for the saved notice on a loaded two-core machine);
// from 128 MiB up the test also checks that neither process held the file whole.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { MiB, fileSha, memoryOf, startWindowPair, writePatternFile } from './window_driver.mjs';
import { waitFor } from '../desktop/harness.mjs';

const SIZE = Number(process.env.ZVR_WINDOW_TRANSFER_MIB || 9) * MiB;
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
  // The file never sits whole in either process (measurable only well above the processes' noise).
  if (SIZE >= 128 * MiB) assert.ok(grew('renderer') < Math.min(SIZE / MiB / 2, 256), `page grew ${grew('renderer')} MiB`);
  if (SIZE >= 128 * MiB) assert.ok(grew('program') < Math.min(SIZE / MiB / 2, 256), `program grew ${grew('program')} MiB`);
  fs.rmSync(file);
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
    await waitFor(`${expected} written`, () => fs.existsSync(file) && fs.statSync(file).size > 0 && JSON.parse(fs.readFileSync(file, 'utf8')), 30000);
    assert.ok(Array.isArray(JSON.parse(fs.readFileSync(file, 'utf8'))));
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
