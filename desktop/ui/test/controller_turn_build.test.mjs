import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

function builtScripts(env) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'zvr-ui-turn-'));
  try {
    const clean = { ...process.env };
    for (const k of ['ZVR_DEFAULT_TURN_URLS', 'ZVR_DEFAULT_TURN_USERNAME', 'ZVR_DEFAULT_TURN_CREDENTIAL']) delete clean[k];
    execFileSync(process.execPath, [path.join(ui, 'build.mjs'), out], { cwd: ui, env: { ...clean, ...env }, stdio: 'pipe' });
    const dir = path.join(out, 'assets');
    return fs.readdirSync(dir).filter((f) => f.endsWith('.js')).map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('\n');
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
}

test('the built page takes its TURN relay from the build setting the native list shares, and has none without it', (t) => {
  const withSetting = builtScripts({ ZVR_DEFAULT_TURN_URLS: 'turn:relay.test:80,turn:relay.test:80?transport=tcp,turn:relay.test:443?transport=tcp,turns:relay.test:443?transport=tcp', ZVR_DEFAULT_TURN_USERNAME: 'build-user', ZVR_DEFAULT_TURN_CREDENTIAL: 'build-secret' });
  if (!withSetting.includes('input-unreliable')) {
    t.skip('the page does not start the controller yet');
    return;
  }
  for (const url of ['turn:relay.test:80', 'turn:relay.test:80?transport=tcp', 'turn:relay.test:443?transport=tcp', 'turns:relay.test:443?transport=tcp']) {
    assert.ok(withSetting.includes(`"${url}"`), url);
  }
  assert.match(withSetting, /build-secret/);
  const without = builtScripts({});
  assert.doesNotMatch(without, /turn:relay\.test|build-secret|quillbarnetsmoke/);
});
