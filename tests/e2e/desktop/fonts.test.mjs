// Every character of the page's own texts (locales, HTML, scripts) is drawn by an installed font:
// chromium draws each one with the page's font stack and its pixels are compared with those of
// a character no font has (a missing glyph, the "empty box"). Runs against the system's fonts only.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { chromium } from 'playwright-core';

const UI = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../desktop/ui');

function filesUnder(dir, ext) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).filter((f) => f.endsWith(ext)).map((f) => path.join(dir, f));
}

// Visible characters of the page's texts: letters, marks, symbols, punctuation (no spaces or
// format characters, which draw nothing anyway).
function pageCharacters() {
  const files = [
    ...filesUnder(path.join(UI, 'locales'), '.json'),
    ...filesUnder(UI, '.html').filter((f) => !f.includes('node_modules')),
    ...filesUnder(path.join(UI, 'src'), '.js'),
  ];
  const chars = new Set();
  for (const f of files) {
    for (const ch of fs.readFileSync(f, 'utf8')) {
      if (/[\p{L}\p{M}\p{N}\p{P}\p{S}]/u.test(ch) && ch.codePointAt(0) > 0x20) chars.add(ch);
    }
  }
  return [...chars];
}

// The page's font stack (style.css), with the bundled Latin face absent: installed fonts only.
const FONT_STACK = "system-ui, sans-serif";

test('the page\'s texts have a glyph in an installed font', { timeout: 120000 }, async () => {
  const chars = pageCharacters();
  assert.ok(chars.length > 50, `found only ${chars.length} characters in the page's texts`);
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'], timeout: 30000 });
  try {
    const page = await browser.newPage();
    const missing = await page.evaluate(
      ({ chars, stack }) => {
        const size = 40;
        const canvas = document.createElement('canvas');
        canvas.width = canvas.height = size * 2;
        const ctx = canvas.getContext('2d', { willReadFrequently: true });
        const draw = (ch) => {
          ctx.clearRect(0, 0, canvas.width, canvas.height);
          ctx.font = `${size}px ${stack}`;
          ctx.fillStyle = '#000';
          ctx.textBaseline = 'middle';
          ctx.fillText(ch, 4, size);
          return ctx.getImageData(0, 0, canvas.width, canvas.height).data.join(',');
        };
        // U+0378 is unassigned: whatever any font draws for it is the missing-glyph picture.
        const box = draw('\u0378');
        const probe = [
          ['unassigned', '\u0379'],
          ['Latin', 'A'],
          ['CJK', '設'],
          ['Hangul', '한'],
          ['Kana', 'あ'],
          ['Thai', 'ก'],
          ['emoji', '\u{1F5A5}'],
        ].map(([name, ch]) => [name, draw(ch) === box]);
        return { probe: Object.fromEntries(probe), missing: chars.filter((ch) => draw(ch) === box) };
      },
      { chars, stack: FONT_STACK },
    );
    // The detector itself: it flags a character no font has and passes each script's sample.
    assert.deepEqual(missing.probe, {
      unassigned: true,
      Latin: false,
      CJK: false,
      Hangul: false,
      Kana: false,
      Thai: false,
      emoji: false,
    });
    const list = missing.missing.map((ch) => `${ch} U+${ch.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}`);
    assert.deepEqual(list, [], 'characters drawn as empty boxes');
  } finally {
    await browser.close();
  }
});
