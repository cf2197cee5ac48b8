// The page's style sheets: nothing runs forever and nothing blurs at draw time. With software
// compositing one backdrop blur costs hundreds of milliseconds per frame, and an endless animation
// keeps the window drawing (and, on a streamed screen, the capture encoding) with nobody looking.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

const ui = new URL('../', import.meta.url).pathname;
const src = join(ui, 'src/');
const sheets = (dir) => readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
  e.isDirectory() ? sheets(join(dir, e.name)) : e.name.endsWith('.css') ? [join(dir, e.name)] : []);
// The pages' own style blocks too: the privacy mask is shown on the streamed screen itself.
const pages = ['index.html', 'privacy.html'].map((f) => join(ui, f));
const styleOf = (file) => {
  const text = readFileSync(file, 'utf8');
  return file.endsWith('.css') ? text : [...text.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)].map((m) => m[1]).join('\n');
};

test('no endless animation and no draw-time blur in any style sheet or page', () => {
  const files = [...sheets(src), ...pages];
  assert.ok(files.length > 5, 'the style sheets were found');
  assert.match(styleOf(join(ui, 'privacy.html')), /animation/, 'the pages\' style blocks are read');
  const bad = [];
  for (const file of files) {
    const css = styleOf(file).replace(/\/\*[\s\S]*?\*\//g, '');
    for (const [what, re] of [
      ['endless animation', /\binfinite\b/],
      ['backdrop blur', /backdrop-filter\s*:/],
      ['filter blur', /(?:^|[;{\s])filter\s*:[^;}]*blur\(/],
    ]) {
      if (re.test(css)) bad.push(`${file.slice(ui.length)}: ${what}`);
    }
  }
  assert.deepEqual(bad, []);
});
