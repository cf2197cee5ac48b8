// The host's refusals as the controller's connect button shows them, in every language.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { LANGUAGES, fill, lookup } from '../src/i18n.js';
import { rejectionNotice } from '../src/controller/rejection.js';
import { REJECT_BROWSER, REJECT_PASSWORD, REJECT_STORE_UNAVAILABLE, rejectLimited } from '../src/host/flow.js';

const table = (code) => JSON.parse(fs.readFileSync(new URL(`../locales/${code}.json`, import.meta.url), 'utf8'));
const shown = (message, t) => {
  const n = rejectionNotice(message);
  return n && fill(lookup(n.key, t), n.args);
};

test('a limited attempt shows the seconds left, apart from a wrong password, in every language', () => {
  for (const [code] of LANGUAGES) {
    const t = table(code);
    const limited = shown(rejectLimited(37), t);
    const wrong = shown(REJECT_PASSWORD, t);
    const storage = shown(REJECT_STORE_UNAVAILABLE, t);
    assert.ok(limited.includes('37') && !limited.includes('{0}'), `${code}: ${limited}`);
    assert.equal(wrong, lookup('err_rejected', t), code);
    assert.equal(shown(REJECT_BROWSER, t), wrong, code);
    assert.equal(new Set([limited, wrong, storage]).size, 3, `${code}: three different texts`);
    assert.equal(shown(rejectLimited(3600), t).includes('3600'), true, code);
  }
});

test('other server errors and look-alike texts', () => {
  assert.deepEqual(rejectionNotice('Target offline'), { key: 'err_target_offline', args: [] });
  for (const other of ['Login refused: ID belongs to another device', '', undefined, 'Rate limited']) {
    assert.equal(rejectionNotice(other), null, String(other));
  }
  // Only the host's exact form carries a number to show; anything else is a plain refusal.
  for (const odd of ['Connection rejected: Too many attempts, try again in soon s', `${rejectLimited(5)} extra`, rejectLimited('9'.repeat(40))]) {
    assert.deepEqual(rejectionNotice(odd), { key: 'err_rejected', args: [] }, odd);
  }
});
