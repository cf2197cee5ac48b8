// The page's style sheets: nothing runs forever and nothing blurs at draw time. With software
// compositing one backdrop blur costs hundreds of milliseconds per frame, and an endless animation
// keeps the window drawing (and, on a streamed screen, the capture encoding) with nobody looking.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

const src = new URL('../src/', import.meta.url).pathname;
const sheets = (dir) => readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
  e.isDirectory() ? sheets(join(dir, e.name)) : e.name.endsWith('.css') ? [join(dir, e.name)] : []);

test('no endless animation and no draw-time blur in any style sheet', () => {
  const files = sheets(src);
  assert.ok(files.length > 3, 'the style sheets were found');
  const bad = [];
  for (const file of files) {
    const css = readFileSync(file, 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
    for (const [what, re] of [
      ['endless animation', /\binfinite\b/],
      ['backdrop blur', /backdrop-filter\s*:/],
      ['filter blur', /(?:^|[;{\s])filter\s*:[^;}]*blur\(/],
    ]) {
      if (re.test(css)) bad.push(`${file.slice(src.length)}: ${what}`);
    }
  }
  assert.deepEqual(bad, []);
});
