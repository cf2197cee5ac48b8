// File transfer both ways between chromium running the page's transfer cores and the real host
// session, over loopback only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { MiB, connectPair, patternBytes, poll, sha } from './driver.mjs';

let pair, host, page;
before(async () => {
  pair = await connectPair();
  ({ host, page } = pair);
});
after(async () => {
  await pair?.close();
});
const downloads = () => path.join(host.home, 'Downloads', 'Zavro-transfers');

test('20 MiB browser to host arrives byte-exact', async () => {
  const r = await page.evaluate(([s]) => window.sendPattern('up.bin', s, 1), [20 * MiB]);
  assert.equal(r.ok, true, JSON.stringify(r));
  await host.until(() => host.received().some((x) => x.name === 'up.bin'), 'host saved up.bin');
  assert.equal(sha(fs.readFileSync(path.join(downloads(), 'up.bin'))), sha(patternBytes(20 * MiB, 1)));
  console.log(`browser -> host: ${(20 / (r.ms / 1000)).toFixed(1)} MiB/s`);
});

test('20 MiB host to browser arrives byte-exact', async () => {
  const file = path.join(host.home, 'down.bin');
  fs.writeFileSync(file, patternBytes(20 * MiB, 2));
  await page.evaluate(() => { window.t.events = []; });
  const t0 = Date.now();
  const r = await host.call('send_file', { path: file });
  assert.equal(r.ok, true, r.error);
  const saved = await page.evaluate(() => window.t.saved['down.bin']);
  assert.deepEqual(saved, { size: 20 * MiB, sha: sha(patternBytes(20 * MiB, 2)) });
  // The receiver answers the start at once and the host's first chunk follows that answer.
  const events = await page.evaluate(() => window.t.events);
  assert.deepEqual(events.map((e) => e.what), ['start', 'resume', 'first chunk']);
  console.log(`# host -> browser: start -> first chunk ${(events[2].at - events[0].at).toFixed(1)} ms`);
  console.log(`host -> browser: ${(20 / ((Date.now() - t0) / 1000)).toFixed(1)} MiB/s`);
});

test('a lane closed mid-way fails the attempt; new lanes resume to the right bytes', async () => {
  const size = 8 * MiB;
  const first = await page.evaluate(([s]) => window.sendPattern('lane.bin', s, 3, 40), [size]);
  assert.equal(first.ok, false);
  await page.evaluate(() => window.recoverLanes());
  const resumesBefore = await page.evaluate(() => window.t.resumes.length);
  const second = await page.evaluate(([s]) => window.sendPattern('lane.bin', s, 3), [size]);
  assert.equal(second.ok, true, JSON.stringify(second));
  const resumedAt = await page.evaluate((n) => window.t.resumes[n], resumesBefore);
  // The host keeps only the unbroken run of bytes from the start: when the closed lane held one
  // of the first pieces unsent (a loaded machine), that run is empty and the resume starts at 0.
  assert.ok(Number.isInteger(resumedAt) && resumedAt >= 0 && resumedAt < size, `resumed at ${resumedAt}`);
  console.log(`# resumed at ${resumedAt} of ${size}`);
  await host.until(() => host.received().some((x) => x.name === 'lane.bin'), 'host saved lane.bin');
  assert.equal(sha(fs.readFileSync(path.join(downloads(), 'lane.bin'))), sha(patternBytes(size, 3)));
});

test('a cancel from either side stops a host send', async () => {
  const file = path.join(host.home, 'cancel.bin');
  fs.writeFileSync(file, patternBytes(64 * MiB, 4));
  // From the page: its receiver cancels once data flows.
  let sent = host.call('send_file', { path: file });
  await poll(page, () => window.receiving(), null, (n) => n !== null && n > 0, 'page receiving');
  await page.evaluate(() => window.cancelReceive());
  assert.equal((await sent).error, 'file_transfer_cancelled_by_user');
  // From the host: the page's receive ends and nothing is saved.
  sent = host.call('send_file', { path: file });
  await poll(page, () => window.receiving(), null, (n) => n !== null && n > 0, 'page receiving again');
  assert.equal((await host.call('cancel')).ok, true);
  assert.equal((await sent).error, 'file_transfer_cancelled_by_user');
  await poll(page, () => window.receiving(), null, (n) => n === null, 'page receive ended');
  assert.equal(await page.evaluate(() => window.t.saved['cancel.bin']), undefined);
});

test('a hostile file name lands cleaned inside the receive folder', async () => {
  const r = await page.evaluate(() => window.sendPattern('../../evil\u0001na:me.txt', 1000, 5));
  assert.equal(r.ok, true, JSON.stringify(r));
  await host.until(() => host.received().some((x) => x.name === 'evil_na_me.txt'), 'host saved the hostile name');
  assert.ok(fs.existsSync(path.join(downloads(), 'evil_na_me.txt')));
  assert.ok(!fs.existsSync(path.join(host.home, 'evil_na_me.txt')));
});
