import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

test('the page builds with every partial inlined', () => {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'zvr-ui-'));
  try {
    execFileSync(process.execPath, [path.join(ui, 'build.mjs'), out], { cwd: ui, stdio: 'pipe' });
    const html = fs.readFileSync(path.join(out, 'index.html'), 'utf8');
    assert.doesNotMatch(html, /#include/);
    assert.doesNotMatch(html, /%SCRIPT%|%STYLE%/);
    // The site icon a browser asks for is there and linked.
    assert.match(html, /<link rel="icon" href="\.\/favicon\.ico" \/>/);
    assert.ok(fs.statSync(path.join(out, 'favicon.ico')).size > 0);
    // Every input pattern is a valid expression as browsers compile it (with the v flag).
    for (const [, pattern] of html.matchAll(/\spattern="([^"]*)"/g)) assert.doesNotThrow(() => new RegExp(`^(?:${pattern})$`, 'v'), pattern);
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
});
