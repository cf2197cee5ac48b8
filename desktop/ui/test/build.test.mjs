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
  } finally {
    fs.rmSync(out, { recursive: true, force: true });
  }
});
