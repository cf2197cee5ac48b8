// The real program quits while a host session runs: SIGTERM (the same path as the tray's quit
// item) ends the session, waits for its loops and exits with code 0 instead of hanging.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { APP, makeSandbox, startApp, startXvfb } from '../desktop/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const OFFER = fs.readFileSync(path.join(here, '../../../core/tests/data/webrtc_browser_offer.sdp'), 'utf8');

let xvfb;
let sandbox;
before(async () => {
  if (!APP) return;
  xvfb = await startXvfb();
  sandbox = makeSandbox();
});
after(async () => {
  await xvfb?.stop();
  if (sandbox) fs.rmSync(sandbox.root, { recursive: true, force: true });
});

test('SIGTERM with a live host session ends it and exits with code 0', { skip: !APP && 'ZVR_DESKTOP_EXE is not set' }, async () => {
  const app = await startApp(xvfb.display, sandbox);
  try {
    const answer = await app.page.evaluate(
      (sdp) => window.__ZVR__.invoke('handle_remote_offer_as_host', { offerSdp: sdp, remoteId: '123456789' })
        .then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) })),
      OFFER,
    );
    assert.equal(answer.ok, true, answer.e);
    assert.match(answer.v, /^v=0/);
    // The session's capture loop now runs on the blocking pool until the session ends.
    app.proc.kill('SIGTERM');
    const timer = setTimeout(() => app.proc.kill('SIGKILL'), 20000);
    const result = await app.exited;
    clearTimeout(timer);
    assert.deepEqual(result, { code: 0, signal: null }, app.output().split('\n').slice(-20).join('\n'));
    assert.doesNotMatch(app.output(), /\[Shutdown\]/);
  } finally {
    await app.stop();
  }
});
