// The help modal's content: every language has its own tab names and both bodies, written in the
// same small markup vocabulary as the English ones, with the same sections.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { LANGUAGES } from '../src/i18n.js';
import { HELP, helpFor } from '../src/help/content.js';

const TAGS = new Set(['h4', 'p', 'ul', 'li', 'code']);

// Tags in order; fails on any other tag, attribute, entity or unbalanced nesting.
function structure(html) {
  const stack = [];
  const out = [];
  for (const m of html.matchAll(/<(\/?)([a-z0-9]+)([^>]*)>/gi)) {
    const [, close, name, rest] = m;
    assert.ok(TAGS.has(name), `tag <${name}>`);
    assert.equal(rest, '', `attributes on <${name}>`);
    if (close) assert.equal(stack.pop(), name, `</${name}> closes another element`);
    else stack.push(name);
    out.push(close + name);
  }
  assert.deepEqual(stack, [], 'unclosed elements');
  assert.doesNotMatch(html.replace(/<\/?[a-z0-9]+>/gi, ''), /[<>]/, 'stray angle bracket');
  return out.join(' ');
}

test('every language has its own tab names and both bodies, shaped like the English ones', () => {
  assert.deepEqual(Object.keys(HELP).sort(), LANGUAGES.map(([c]) => c).sort());
  const shape = { controls: structure(HELP.en.controls), privacy: structure(HELP.en.privacy) };
  const tabNames = new Set();
  for (const [code] of LANGUAGES) {
    for (const tab of ['controls', 'privacy']) {
      const { tabName, body } = helpFor(code, tab);
      assert.ok(HELP[code][tab], `${code} ${tab} has its own body`);
      assert.equal(structure(body), shape[tab], `${code} ${tab} sections`);
      if (code !== 'en') assert.notEqual(body, HELP.en[tab], `${code} ${tab} is translated`);
      tabNames.add(`${code}:${tabName}`);
    }
    assert.match(HELP[code].controls, /<code>Downloads\/Zavro-transfers<\/code>/, `${code} names the receive folder`);
  }
  assert.ok(tabNames.has('th:วิธีใช้งาน') && tabNames.has('ru:Приватность') && tabNames.has('ms:Panduan'));
});

test('an unknown language gets the English help', () => {
  assert.deepEqual(helpFor('fr', 'privacy'), { tabName: 'Privacy', body: HELP.en.privacy });
});
