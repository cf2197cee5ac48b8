import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fill, lookup, pickLanguage, setLoadedTable, t, tOr, parseTable } from '../src/i18n.js';

test('fallback chain: loaded text, else built-in English, else the key', () => {
  const builtin = { a: 'A-en', b: 'B-en', c: '' };
  const loaded = { a: 'A-zh', b: '', c: '' };
  for (const [key, expected] of [['a', 'A-zh'], ['b', 'B-en'], ['c', 'c'], ['missing', 'missing'], ['toString', 'toString']]) {
    assert.equal(lookup(key, loaded, builtin), expected, key);
  }
});

test('placeholders: first occurrence each, arguments kept literally', () => {
  assert.equal(fill('{0} and {1} and {0}', ['x', 'y']), 'x and y and {0}');
  assert.equal(fill('error: {0}', ['$& $1 $$ <b>']), 'error: $& $1 $$ <b>');
  setLoadedTable('en', { k: 'got {0}' });
  assert.equal(t('k', '$`'), 'got $`');
  assert.equal(t('status_online'), 'Online', 'built-in English fills what the table lacks');
});

test('keys no table holds use the caller fallback', () => {
  setLoadedTable('en', {});
  assert.equal(tOr('export_failed', 'Export failed'), 'Export failed');
  assert.equal(tOr('status_online', 'x'), 'Online');
});

test('language choice: one of the eleven codes, else English', () => {
  for (const [stored, code] of [['zh-TW', 'zh-TW'], ['es', 'es'], ['fr', 'en'], [null, 'en'], ['', 'en'], ['EN', 'en']]) {
    assert.equal(pickLanguage(stored), code, String(stored));
  }
});

test('a language table must be a flat object; non-text values are dropped', () => {
  assert.deepEqual(parseTable('{"a":"x","b":1,"c":{"d":"e"}}'), { a: 'x' });
  for (const bad of ['[]', '"x"', 'null', '{']) assert.throws(() => parseTable(bad), bad);
});
