// No raw key on screen in any language: every key the page's sources name (translator calls,
// data-i18n attributes, key tables) resolves to a text through the loaded table or the built-in
// English one, for each of the eleven locale files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { LANGUAGES, lookup, parseTable } from '../src/i18n.js';
import { BUILTIN_EN } from '../src/i18n_en.js';
import { LOCALE_KEYS } from './locale_keys.mjs';

const root = new URL('../', import.meta.url);
const read = (rel) => fs.readFileSync(new URL(rel, root), 'utf8');
const tables = Object.fromEntries(LANGUAGES.map(([code]) => [code, parseTable(read(`locales/${code}.json`))]));

// Calls whose first arguments are keys: the translators and the helpers that translate what they are given.
const KEY_CALLS = ['t', 'tr', 'tOr', 'textOr', 'translate', 'builtinT', 'notice', 'showFailure', 'connectLabel'];
const KEY_SHAPE = /^[a-z][a-z0-9]*(?:[_.][a-z0-9]+)+$/;
const known = new Set([...LOCALE_KEYS, ...Object.keys(BUILTIN_EN), ...Object.values(tables).flatMap((tb) => Object.keys(tb))]);

// The keys one source text uses, statically: literals inside a key call (both arms of a choice
// too), every data-i18n attribute, key-named properties, and any literal that is a known key.
// A template such as `log_status_${word}` stands for every known key with that prefix.
export function keysIn(text) {
  const out = new Set();
  const literal = /(['"`])([^'"`\n$]+)\1/g;
  const calls = new RegExp(`(?<![\\w.$])(?:${KEY_CALLS.join('|')})\\(([^()]*)\\)`, 'g');
  for (const [, args] of text.matchAll(calls)) {
    const first = args.split(',')[0];
    for (const [, , s] of first.matchAll(literal)) if (KEY_SHAPE.test(s)) out.add(s);
    for (const [, prefix] of first.matchAll(/`([a-z][a-z0-9_.]*_)\$\{/g)) for (const k of known) if (k.startsWith(prefix)) out.add(k);
  }
  for (const [, , s] of text.matchAll(/data-i18n(?:-[a-z-]+)?=(["'])([^"']+)\1/g)) out.add(s);
  for (const [, , s] of text.matchAll(/\b\w*(?:[kK]ey|error)\s*[:=]\s*(['"])([^'"]+)\1/g)) if (KEY_SHAPE.test(s)) out.add(s);
  for (const [, , s] of text.matchAll(literal)) if (known.has(s)) out.add(s);
  return out;
}

function sources() {
  const files = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(new URL(dir, root), { withFileTypes: true })) {
      const rel = path.posix.join(dir, e.name);
      if (e.isDirectory()) walk(rel);
      else if (/\.(js|html)$/.test(e.name)) files.push(rel);
    }
  };
  walk('src');
  walk('partials');
  files.push('index.html');
  return files.filter((f) => f !== 'src/i18n_en.js');
}

// key → the files that use it.
function usedKeys() {
  const used = new Map();
  for (const file of sources()) {
    for (const key of keysIn(read(file))) used.set(key, [...(used.get(key) ?? []), file]);
  }
  return used;
}

// For one table: the keys that would show as themselves (or as nothing).
export function unresolved(keys, table) {
  return [...keys].filter((k) => {
    const text = lookup(k, table, BUILTIN_EN);
    return text === k || text.trim() === '';
  });
}

test('every key the page uses has a text in every language', () => {
  const used = usedKeys();
  assert.ok(used.size > 250, `the scan found only ${used.size} keys`);
  const raw = {};
  for (const [code, table] of Object.entries(tables)) {
    const keys = unresolved(used.keys(), table).map((k) => `${k} (${used.get(k).join(', ')})`);
    if (keys.length) raw[code] = keys;
  }
  assert.deepEqual(raw, {}, 'raw keys on screen, by language');
});

test('the scan finds keys in each way the page names them, and a missing text is caught', () => {
  const found = keysIn([
    "t('ui_sel_copy'); tr(pin ? 'btn_hide' : 'btn_show', size); textOr('device_book_export_passwords', 'Include?');",
    '<button data-i18n-aria-label="ui_more_info"></button><span data-i18n="btn_connect"></span>',
    "const LABELS = { failed: 'conn_failed' }; return { error: 'err_invalid_pin' }; const causeKey = 'err_rtc_failed_lost';",
    "t(`log_status_${word}`); invoke('get_build_info'); t(key); const msg = { type: 'file_transfer_priority' };",
  ].join('\n'));
  for (const k of ['ui_sel_copy', 'btn_hide', 'btn_show', 'device_book_export_passwords', 'ui_more_info', 'btn_connect',
    'conn_failed', 'err_invalid_pin', 'err_rtc_failed_lost', 'log_status_connected', 'log_status_video']) {
    assert.ok(found.has(k), k);
  }
  for (const k of ['get_build_info', 'file_transfer_priority', 'Include?']) assert.ok(!found.has(k), k);
  assert.deepEqual(unresolved(['status_online', 'no_such_key', 'quality_fair'], { status_online: 'Online', quality_fair: ' ' }), ['no_such_key', 'quality_fair']);
  // The built-in English text stands in for a key the table leaves out or leaves empty.
  assert.deepEqual(unresolved(['log_sig_trying', 'btn_close'], { btn_close: '' }), []);
});
