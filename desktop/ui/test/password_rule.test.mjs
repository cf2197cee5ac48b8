// The unattended password rule, against the table `zvr_desktop --set-password` is tested with too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { checkPassword, refusalKey } from '../src/password_rule.js';
import { readConnectForm } from '../src/controller/connect_form.js';
import { BUILTIN_EN } from '../src/i18n_en.js';

const { cases } = JSON.parse(fs.readFileSync(new URL('./password_rule_cases.json', import.meta.url), 'utf8'));
const en = JSON.parse(fs.readFileSync(new URL('../locales/en.json', import.meta.url), 'utf8'));

test('the shared table: what the host panel stores and the connect form sends', () => {
  assert.ok(cases.length > 0);
  for (const c of cases) {
    const expected = 'stored' in c ? { password: c.stored } : { refused: c.refused };
    assert.deepEqual(checkPassword(c.typed), expected, JSON.stringify(c.typed));
    // The connect form refuses what the rule refuses, with the rule's message, and sends what it keeps.
    const form = readConnectForm('123-456-789', c.typed);
    if ('stored' in c) assert.deepEqual(form, { id: '123456789', pin: c.stored });
    else assert.deepEqual(form, { error: c.typed.trim() ? refusalKey(c.refused) : 'err_invalid_pin' });
  }
});

test('each refusal has its message, naming the limit the command line names', () => {
  assert.match(en[refusalKey('too_short')], /at least 4 characters/);
  assert.match(en[refusalKey('too_long')], /1024 bytes/);
  assert.equal(BUILTIN_EN[refusalKey('too_short')], en[refusalKey('too_short')]);
});
