// The host's identity on the page: which device ID it logs in under at start-up, and what the
// panel says when the relay refuses that ID or the program has no device key, in every language.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { signalingBadge } from '../src/host/panel.js';
import { LANGUAGES } from '../src/i18n.js';
import { loadDeviceId } from '../src/roles.js';
import { deferredWaitMs, loginRetrySeconds, retryTimeText, setSignalingStatus, signalingRetryAt, signalingState, signalingStatus, stateAfterMessage } from '../src/signaling.js';

const memory = (initial = {}) => {
  const items = new Map(Object.entries(initial));
  return { getItem: (k) => (items.has(k) ? items.get(k) : null), setItem: (k, v) => items.set(k, String(v)), items };
};
const quiet = { error: () => {} };

test('device ID: the program keeps it before the first login and its copy wins; failures fall back to the page', async () => {
  const cases = [
    // [what, local storage, what the program keeps (null: none yet), result, kept on disk after]
    ['first start: the new ID is kept on disk', {}, null, '111222333', '111222333'],
    ['local storage lost its late write: the disk copy wins', {}, '444555666', '444555666', '444555666'],
    ['an older page ID is kept as it is', { Zavro_my_id: '777888999' }, null, '777888999', '777888999'],
    ['both differ: the disk copy wins', { Zavro_my_id: '777888999' }, '444555666', '444555666', '444555666'],
  ];
  for (const [what, initial, onDisk, expected, keptAfter] of cases) {
    const storage = memory(initial);
    let disk = onDisk;
    const asked = [];
    const keep = async (id) => {
      asked.push(id);
      disk ??= id;
      return disk;
    };
    const id = await loadDeviceId({ storage, keep, make: () => '111222333', log: quiet });
    assert.equal(id, expected, what);
    assert.equal(disk, keptAfter, what);
    assert.equal(asked.length, 1, what);
    assert.equal(storage.items.get('Zavro_my_id'), expected, `${what}: local storage follows`);
  }

  // The program cannot keep it (or answers nonsense): the page's ID, and the failure is logged.
  const errors = [];
  for (const keep of [async () => { throw new Error('disk full'); }, async () => 'not an id']) {
    const id = await loadDeviceId({ storage: memory({ Zavro_my_id: '123123123' }), keep, log: { error: (...a) => errors.push(a) } });
    assert.equal(id, '123123123');
  }
  assert.equal(errors.length, 1);

  // Browser mode: no program; a page that cannot keep its key logs in under a fresh ID too.
  assert.equal(await loadDeviceId({ storage: memory({ Zavro_my_id: '123123123' }) }), '123123123');
  assert.equal(await loadDeviceId({ storage: memory({ Zavro_my_id: '123123123' }), canKeepKey: false, make: () => '999000111' }), '999000111');
  const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('denied'); } };
  assert.equal(await loadDeviceId({ storage: broken, make: () => '999000111' }), '999000111');
});

test('panel: a refused ID and a missing key read as their own states, with the way out, in every language', () => {
  assert.deepEqual(signalingBadge('online'), { text: 'status_online', look: 'status-active' });
  assert.deepEqual(signalingBadge('connecting'), { text: 'status_connecting', look: 'status-connecting' });
  assert.deepEqual(signalingBadge('offline'), { text: 'status_offline', look: 'status-inactive' });
  const refused = signalingBadge('id_refused');
  assert.equal(refused.look, 'status-inactive');
  assert.equal(refused.newId, true, 'a new ID is offered');
  const noKey = signalingBadge('no_device_key');
  assert.equal(noKey.look, 'status-inactive');
  assert.ok(!noKey.newId, 'a new ID would not help without a key');

  const read = (code) => JSON.parse(fs.readFileSync(new URL(`../locales/${code}.json`, import.meta.url), 'utf8'));
  const en = read('en');
  for (const [code] of LANGUAGES) {
    const table = read(code);
    for (const key of [refused.text, refused.notice, noKey.text, noKey.notice, 'btn_new_device_id']) {
      assert.ok(typeof table[key] === 'string' && table[key].trim() !== '', `${code} ${key}`);
      if (code !== 'en') assert.notEqual(table[key], en[key], `${code} ${key} is still English`);
    }
    // The notice names the ID ({0}) and the relay operator's command for it ({1}, the same ID).
    assert.ok(table[refused.notice].includes('{0}'), `${code}: the ID`);
    assert.ok(table[refused.notice].includes('--release {1}'), `${code}: the release command`);
    assert.ok(table[noKey.notice].includes('~/.local/state/zavro'), `${code}: where the key file lives`);
  }
});

test('a login the relay takes later: its own state with the time it is tried again, in every language', () => {
  // The relay's answer, as the page's own socket reads it and as the native client reports it.
  const relay = 'Login refused: too many new devices from this network, try again in 6 s';
  assert.equal(loginRetrySeconds(relay), 6);
  assert.equal(loginRetrySeconds('Login refused: no room for new devices, try again in 3600 s'), 3600);
  for (const other of ['Login refused: ID belongs to another device', 'Target offline', 'Login refused: try again in soon s', 'try again in 6 s', null])
    assert.equal(loginRetrySeconds(other), null, String(other));
  assert.equal(stateAfterMessage({ type: 'error', message: relay }), 'login_deferred:6');
  assert.equal(signalingState('login_deferred:42'), 'login_deferred');
  assert.equal(signalingState('login_deferred:'), 'offline');
  setSignalingStatus('login_deferred:42', 1_000_000);
  assert.equal(signalingStatus(), 'login_deferred');
  assert.equal(signalingRetryAt(), 1_042_000);
  setSignalingStatus('online');
  assert.equal(signalingRetryAt(), null);

  // The relay's time, then up to a tenth more (a second at least); never sooner, never past an hour and a tenth.
  for (const [named, low, high] of [[6000, 6000, 7000], [60_000, 60_000, 66_000], [0, 1000, 2000], [1e9, 3_600_000, 3_960_000]]) {
    assert.equal(deferredWaitMs(named, () => 0), low);
    assert.equal(deferredWaitMs(named, () => 1), high);
  }

  // Connecting, not offline: it comes online by itself, and the notice says when.
  const deferred = signalingBadge('login_deferred');
  assert.equal(deferred.look, 'status-connecting');
  assert.ok(!deferred.newId, 'the ID is not lost: no new one is offered');
  const at = new Date(2026, 0, 2, 20, 41, 5).getTime();
  assert.match(retryTimeText(at, 'en'), /41:05/);
  const read = (code) => JSON.parse(fs.readFileSync(new URL(`../locales/${code}.json`, import.meta.url), 'utf8'));
  const en = read('en');
  for (const [code] of LANGUAGES) {
    const text = read(code)[deferred.notice];
    assert.ok(typeof text === 'string' && text.includes('{0}'), `${code}: the time`);
    if (code !== 'en') assert.notEqual(text, en[deferred.notice], `${code} is still English`);
    assert.match(retryTimeText(at, code), /41/, `${code}: the time as the language writes it`);
  }
});
