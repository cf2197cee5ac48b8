// Every language table: flat texts, known keys, the English placeholders, markup only where allowed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { LANGUAGES } from '../src/i18n.js';
import { BUILTIN_EN } from '../src/i18n_en.js';
import { ENGLISH_FALLBACK_KEYS, LOCALE_KEYS, MARKUP_KEYS } from './locale_keys.mjs';

const dir = new URL('../locales/', import.meta.url);
const read = (file) => JSON.parse(fs.readFileSync(new URL(file, dir), 'utf8'));
const placeholders = (text) => (text.match(/\{\d\}/g) ?? []).sort().join(',');
const KEYS = new Set(LOCALE_KEYS);
const en = read('en.json');

export function problems(table) {
  const out = [];
  if (!table || typeof table !== 'object' || Array.isArray(table)) return ['not a JSON object'];
  for (const [key, text] of Object.entries(table)) {
    if (typeof text !== 'string') out.push(`${key}: not a text`);
    else if (!KEYS.has(key)) out.push(`${key}: unknown key`);
    else {
      const reference = en[key] ?? BUILTIN_EN[key];
      if (reference !== undefined && placeholders(text) !== placeholders(reference)) out.push(`${key}: placeholders differ from English`);
      if (/<[a-z/!]/i.test(text) && !MARKUP_KEYS.includes(key)) out.push(`${key}: markup`);
    }
  }
  return out;
}

test('the key set has its 303 keys', () => {
  assert.equal(KEYS.size, 303);
});

test('every locale file passes the checks, and there is one per language', () => {
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.json')).sort();
  assert.deepEqual(files, LANGUAGES.map(([code]) => `${code}.json`).sort());
  for (const file of files) assert.deepEqual(problems(read(file)), [], file);
});

test('English and Traditional Chinese cover the whole key set', () => {
  const expected = [...LOCALE_KEYS].sort();
  for (const file of ['en.json', 'zh-TW.json']) {
    assert.deepEqual(Object.keys(read(file)).sort(), expected, file);
    assert.ok(Object.values(read(file)).every((v) => v !== ''), `${file} has no empty text`);
  }
  for (const k of Object.keys(BUILTIN_EN)) assert.ok(KEYS.has(k), `built-in ${k}`);
});

test('the nine other languages cover every text a user sees, with none left empty or in English', () => {
  const expected = LOCALE_KEYS.filter((k) => !ENGLISH_FALLBACK_KEYS.includes(k)).sort();
  // Texts that read the same in a language as in English (names, formats, loanwords).
  const sameAsEnglish = new Set(['diag_dns', 'remote_id_placeholder', 'color_yuv420', 'encryption_gcu', 'status_online', 'status_offline',
    'metric_protocol', 'host.pwd_show', 'btn_show', 'privacy_mode', 'ui_export_json', 'ui_import_json', 'sim_relay', 'protocol_relay']);
  for (const [code] of LANGUAGES.filter(([c]) => c !== 'en' && c !== 'zh-TW')) {
    const table = read(`${code}.json`);
    const missing = expected.filter((k) => !(k in table));
    assert.deepEqual(missing, [], `${code} misses`);
    for (const [k, v] of Object.entries(table)) {
      assert.notEqual(v.trim(), '', `${code} ${k} is empty`);
      if (!sameAsEnglish.has(k) && !k.startsWith('log_status_')) assert.notEqual(v, en[k], `${code} ${k} is still English`);
    }
  }
});

test('the checks catch each kind of fault', () => {
  assert.deepEqual(problems([]), ['not a JSON object']);
  assert.deepEqual(problems({ status_online: 1 }), ['status_online: not a text']);
  assert.deepEqual(problems({ nope: 'x' }), ['nope: unknown key']);
  assert.deepEqual(problems({ log_sig_native_offer_rejected: 'from {0}' }), ['log_sig_native_offer_rejected: placeholders differ from English']);
  assert.deepEqual(problems({ status_online: '<img src=x onerror=alert(1)>' }), ['status_online: markup']);
  assert.deepEqual(problems({ ui_turn_guide_html: '<b>ok</b>' }), []);
});
