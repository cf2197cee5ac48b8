// The built page served on loopback and shown in Debian's chromium in Thai, Japanese and Russian.
// For each language every character the page can show (its locale table, the help bodies, the texts
// on screen) is drawn into a canvas with the page's own font stacks and compared with the drawing of
// characters no font has: equal pixels mean the missing-glyph box. A screenshot of each language
// with its help open goes to $ZVR_PAGE_FONTS_SHOTS when set.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM_ARGS } from '../session/controller_driver.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.resolve(here, '../../../desktop/ui');
const LANGS = ['th', 'ja', 'ru'];
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
  '.woff2': 'font/woff2', '.svg': 'image/svg+xml', '.png': 'image/png' };

let home;
let server;
let origin;
let browser;
let page;
let controls;

// Assigned characters of scripts no installed font covers (fontconfig's own view), so that the
// check is shown to flag a real missing glyph, not only an unassigned code point.
function uncoveredCharacter() {
  for (const cp of [0x1c5a, 0x1e900, 0x11005, 0x16a0, 0xa9a0]) {
    const families = execFileSync('fc-list', [`:charset=${cp.toString(16)}`, 'family'], { encoding: 'utf8' }).trim();
    if (families === '') return String.fromCodePoint(cp);
  }
  return null;
}

before(async () => {
  home = fs.mkdtempSync(path.join(os.tmpdir(), 'zvr-fonts-'));
  const out = path.join(home, 'page');
  execFileSync(process.execPath, [path.join(ui, 'build.mjs'), out], { stdio: 'inherit' });
  server = http.createServer((req, res) => {
    const rel = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.resolve(out, rel);
    if (!file.startsWith(out + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: CHROMIUM_ARGS,
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'), XDG_CACHE_HOME: path.join(home, '.cache') },
    timeout: 30000,
  });
  page = await openPage();
  const realMissing = uncoveredCharacter();
  controls = ['\u0377', '\u0557', ...(realMissing ? [realMissing] : [])]; // present, unassigned, uncovered
});

after(async () => {
  await page?.close();
  await browser?.close();
  await new Promise((r) => (server ? server.close(r) : r()));
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

async function openPage() {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  // Signaling goes to a closed loopback port; nothing leaves this origin.
  await page.addInitScript(() => {
    window.__SIGNALING_URL__ = 'ws://127.0.0.1:9/ws';
  });
  await page.route('**/*', (route) => (route.request().url().startsWith(origin) ? route.continue() : route.abort()));
  await page.goto(`${origin}/index.html`, { waitUntil: 'domcontentloaded' });
  await page.waitForFunction(() => document.getElementById('language-select')?.options.length === 11);
  return page;
}

// Runs in the page: the characters of `texts` that each font stack draws as the missing-glyph box
// (or not at all), plus the same verdict for the control characters.
function findTofu({ texts, controls }) {
  const stacks = [getComputedStyle(document.body).fontFamily, getComputedStyle(document.getElementById('debug-overlay')).fontFamily];
  const canvas = document.createElement('canvas');
  canvas.width = 96;
  canvas.height = 64;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const draw = (s) => {
    ctx.clearRect(0, 0, 96, 64);
    ctx.fillText(s, 8, 44);
    const px = ctx.getImageData(0, 0, 96, 64).data;
    let ink = 0;
    let sum = 0;
    for (let i = 3; i < px.length; i += 4) {
      ink += px[i] > 0 ? 1 : 0;
      sum = (sum * 31 + px[i] + px[i - 1] * 7) >>> 0;
    }
    return { sig: `${ctx.measureText(s).width.toFixed(2)}:${ink}:${sum}`, ink };
  };
  // Unassigned code points and noncharacters: no font has them, so they show the box.
  const BOXES = ['\u0378', '\u0379', '\u0380', '\uFDD0', '\u{2FFFD}'];
  const skip = /[\s\p{Default_Ignorable_Code_Point}\p{Cc}]/u;
  const chars = [...new Set([...texts.join('')])].filter((c) => !skip.test(c));
  const segmenter = new Intl.Segmenter(undefined, { granularity: 'grapheme' });
  const graphemes = [...new Set(texts.flatMap((t) => [...segmenter.segment(t)].map((s) => s.segment)))]
    .filter((g) => [...g].length > 1 && !skip.test(g[0]));
  const out = { checked: chars.length, missing: [], controls: {} };
  for (const stack of stacks) {
    ctx.font = `32px ${stack}`;
    const boxes = new Set(BOXES.map((b) => draw(b).sig));
    const isBox = (s) => {
      const d = draw(s);
      return d.ink === 0 || boxes.has(d.sig);
    };
    for (const c of [...chars, ...graphemes]) if (isBox(c)) out.missing.push(`${stack}: ${c} U+${c.codePointAt(0).toString(16)}`);
    for (const c of controls) out.controls[`${stack}: ${c}`] = isBox(c);
  }
  return out;
}


for (const code of LANGS) {
  test(`${code}: every text is drawn by an installed font, with no missing glyphs`, async () => {
    const table = JSON.parse(fs.readFileSync(path.join(ui, 'locales', `${code}.json`), 'utf8'));
    await page.selectOption('#language-select', code);
    await page.waitForFunction(
      ([c, title]) => document.documentElement.lang === c && document.getElementById('txt-system-logs-title')?.textContent === title,
      [code, table.log_title_system_logs],
    );
    await page.evaluate(() => document.fonts.ready);
    // Both help tabs rendered in this language, as the help modal shows them.
    const help = await page.evaluate(() => {
      document.getElementById('btn-show-help').click();
      const out = [];
      for (const tab of ['controls', 'privacy']) {
        window.switchHelpTab(tab);
        out.push(document.getElementById('help-body').innerText, document.querySelector(`[data-help-tab="${tab}"]`).innerText);
      }
      return out;
    });
    const shots = process.env.ZVR_PAGE_FONTS_SHOTS;
    if (shots) {
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, `${code}.png`) });
    }
    await page.evaluate(() => document.getElementById('btn-close-help').click());
    const screen = await page.evaluate(() => document.body.innerText);
    const result = await page.evaluate(findTofu, { texts: [...Object.values(table), ...help, screen], controls });
    assert.deepEqual(result.missing.slice(0, 30), [], `${code}: ${result.missing.length} characters without a glyph`);
    assert.ok(result.checked > 40, `${code}: only ${result.checked} characters checked`);
    // The check itself: a covered letter passes, an unassigned one and an uncovered script are flagged.
    for (const [name, box] of Object.entries(result.controls)) {
      assert.equal(box, !name.endsWith('\u0377'), `${code} control ${name}`);
    }
  });
}
