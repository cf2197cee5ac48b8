import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fill, lookup, pickLanguage, setLoadedTable, t, tOr, parseTable, fetchText } from '../src/i18n.js';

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

test('locale files: the program\'s own scheme loads without fetch(), web origins keep it', async (ctx) => {
  const calls = [];
  class FakeXhr {
    open(method, url) {
      calls.push(['xhr', url]);
    }
    send() {
      this.status = 0;
      this.responseText = '{"via":"xhr"}';
      this.onload();
    }
  }
  const { fetch: realFetch, XMLHttpRequest: realXhr } = globalThis;
  ctx.after(() => {
    globalThis.fetch = realFetch;
    globalThis.XMLHttpRequest = realXhr;
  });
  globalThis.XMLHttpRequest = FakeXhr;
  globalThis.fetch = async (url) => {
    calls.push(['fetch', url]);
    return { ok: true, status: 200, text: async () => '{"via":"fetch"}' };
  };
  const url = './locales/en.json';
  for (const [base, via] of [
    ['zvr://app/index.html', 'xhr'],
    ['http://127.0.0.1:21118/', 'fetch'],
    ['https://relay.example/app/', 'fetch'],
  ]) {
    calls.length = 0;
    assert.equal(await fetchText(url, base), `{"via":"${via}"}`, base);
    assert.deepEqual(calls, [[via, url]], base);
  }
  globalThis.fetch = async () => ({ ok: false, status: 404, text: async () => '' });
  await assert.rejects(fetchText(url, 'http://127.0.0.1:21118/'), /HTTP 404/);
});
