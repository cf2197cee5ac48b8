// The custom TURN list (read and checked on save), the host-login modal's rules and the host's system texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { LANGUAGES, applyTexts, setLoadedTable } from '../src/i18n.js';
import { checkTurnList, parseTurnList } from '../src/host/turn.js';
import { checkLoginFields, loginDescription } from '../src/host/login_modal.js';
import { usePlatformPermissionTexts } from '../src/host/panel.js';

test('reading the stored list keeps entries with usable urls only', () => {
  const errors = [];
  const cases = [
    [null, []],
    ['not json', []],
    ['{"urls":"turn:a"}', []],
    ['[{"urls":"turn:a"},{"urls":["stun:b","turn:c"]},{"urls":5},null,"x",[],{"username":"u"}]', [{ urls: 'turn:a' }, { urls: ['stun:b', 'turn:c'] }]],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parseTurnList(text, (e) => errors.push(e)), expected, String(text));
  assert.equal(errors.length, 1, 'only text that is not JSON is reported');
});

test('saving: a list of complete entries that the browser accepts', () => {
  const accept = () => ({ close() {} });
  const refuse = () => {
    throw new Error('bad URL');
  };
  const cases = [
    ['[]', accept, { ok: true, value: '[]' }],
    ['{}', accept, { ok: false, error: 'json' }],
    ['[{"urls":"turn:1.2.3.4:3478"}]', accept, { ok: false, error: 'json' }], // a TURN URL needs credentials
    ['[{"urls":["stun:x"]}]', accept, { ok: true, value: '[{"urls":["stun:x"]}]' }],
    ['[{"urls":"turns:x:5349","username":"u","credential":"c"}]', accept, { ok: true, value: '[{"urls":"turns:x:5349","username":"u","credential":"c"}]' }],
    ['[{"urls":"nonsense"}]', refuse, { ok: false, error: 'entry', detail: 'bad URL' }],
    ['[{"urls":3}]', accept, { ok: false, error: 'json' }],
  ];
  for (const [text, pc, expected] of cases) assert.deepEqual(checkTurnList(text, pc), expected, text);
});

test('host login: both passwords, and letters and digits only for a locked Windows host', () => {
  const win = { platform: 'windows', reason: 'windows_locked_password_supported' };
  const cases = [
    [{ authPassword: '', loginPassword: 'x' }, 'Both password fields are required.'],
    [{ authPassword: 'a', loginPassword: '' }, 'Both password fields are required.'],
    [{ authPassword: 'a', loginPassword: 'p w!', platform: 'macos' }, null],
    [{ authPassword: 'a', loginPassword: 'abc123', username: 'me', ...win }, null],
    [{ authPassword: 'a', loginPassword: 'abc 123', ...win }, 'Windows lock-screen auto login supports only letters and digits for reliable keyboard-layout-independent input.'],
    [{ authPassword: 'a', loginPassword: 'abc', username: 'dómain', ...win }, 'Windows lock-screen auto login supports only letters and digits for reliable keyboard-layout-independent input.'],
  ];
  for (const [fields, expected] of cases) assert.equal(checkLoginFields(fields), expected, JSON.stringify(fields));
  assert.equal(loginDescription('macos'), 'macOS 主機目前處於鎖定狀態 (macos)。請輸入 Zavro 值守密碼與 macOS 登入密碼解鎖，或在畫面中直接點擊並輸入密碼。');
  assert.equal(loginDescription(''), '主機目前處於系統登入/鎖定畫面。請輸入 Zavro 值守密碼與系統登入密碼。');
});

test("the permission banner and guide speak of the host's own system", () => {
  const make = () => {
    const els = Object.fromEntries(['txt-permission-warning', 'txt-perm-modal-desc', 'txt-perm-modal-step-1', 'txt-perm-modal-step-2', 'txt-perm-modal-step-3', 'txt-perm-modal-step-4']
      .map((id) => [id, { dataset: { i18n: 'original' }, textContent: 'original' }]));
    return { els, root: { getElementById: (id) => els[id] ?? null } };
  };
  const mac = make();
  usePlatformPermissionTexts('macos', mac.root);
  assert.ok(Object.values(mac.els).every((e) => e.textContent === 'original' && e.dataset.i18n === 'original'));
  const linux = make();
  usePlatformPermissionTexts('linux', linux.root);
  assert.equal(linux.els['txt-permission-warning'].dataset.i18n, 'err_linux_permissions_missing');
  assert.match(linux.els['txt-permission-warning'].textContent, /Linux/);
  assert.match(linux.els['txt-perm-modal-step-1'].textContent, /X11/);
  assert.equal(linux.els['txt-perm-modal-step-4'].textContent, 'original', 'steps that hold everywhere stay');
  for (const e of Object.values(linux.els)) assert.doesNotMatch(e.textContent, /macOS|System Settings/);
});

test('the network indicator before its first check reads in the chosen language', () => {
  const html = fs.readFileSync(new URL('../index.html', import.meta.url), 'utf8');
  const tag = /<span id="network-health-text"[^>]*>/.exec(html)?.[0] ?? '';
  const key = /data-i18n="([^"]+)"/.exec(tag)?.[1];
  assert.ok(key, tag);
  const el = { dataset: { i18n: key }, textContent: 'Host Standby' };
  const root = { querySelectorAll: (sel) => (sel === '[data-i18n]' ? [el] : []) };
  const locale = (code) => JSON.parse(fs.readFileSync(new URL(`../locales/${code}.json`, import.meta.url), 'utf8'));
  const shown = new Set();
  try {
    for (const [code] of LANGUAGES) {
      setLoadedTable(code, locale(code));
      applyTexts(root);
      assert.notEqual(el.textContent, key, code);
      if (code !== 'en') assert.notEqual(el.textContent, 'Host Standby', code);
      shown.add(el.textContent);
    }
  } finally {
    setLoadedTable('en', {});
  }
  assert.ok(shown.has('Host Standby'), 'English keeps its text');
});
