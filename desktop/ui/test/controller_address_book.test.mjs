import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { AddressBook, BOOK_KEY, mergeImport, exportText, exportFileName, recordConnection } from '../src/controller/address_book.js';
import { createSecretBox } from '../src/controller/secret_box.js';
import { readConnectForm } from '../src/controller/connect_form.js';

function memoryStorage(initial = {}) {
  const m = new Map(Object.entries(initial));
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), map: m };
}
// The key as the browser keeps it: one non-extractable CryptoKey, stored as the object itself.
function memoryKeyStore() {
  let key;
  return { get: async () => key, put: async (k) => { key = k; }, peek: () => key };
}

test('the connect form: dashes removed from the ID, ID length 9, the password by the one password rule', () => {
  const cases = [
    ['123-456-789', '12-34', { id: '123456789', pin: '12-34' }],
    [' 123456789 ', 'abcd', { id: '123456789', pin: 'abcd' }],
    ['12345678', 'abcd', { error: 'err_invalid_remote_id' }],
    ['', 'abcd', { error: 'err_invalid_remote_id' }],
    ['abcdefghi', 'abcd', { id: 'abcdefghi', pin: 'abcd' }], // only the length is checked
    ['123456789', 'abc', { error: 'err_password_too_short' }],
    ['123456789', '  ', { error: 'err_invalid_pin' }],
    ['123456789', '--ab-c', { id: '123456789', pin: '--ab-c' }],
    ['123456789', ' ab ', { error: 'err_password_too_short' }],
  ];
  for (const [id, pin, out] of cases) assert.deepEqual(readConnectForm(id, pin), out, `${id} / ${pin}`);
});

test('recording connections keeps places, times and passwords', () => {
  let book = recordConnection([], '111111111', ' pw1 ', '2026-01-01T00:00:00.000Z');
  book = recordConnection(book, '222222222', '', '2026-01-02T00:00:00.000Z');
  assert.deepEqual(book.map((r) => r.id), ['222222222', '111111111']);
  book = recordConnection(book, '111111111', '', '2026-01-03T00:00:00.000Z');
  assert.deepEqual(book.map((r) => r.id), ['222222222', '111111111']);
  assert.deepEqual(book[1], { id: '111111111', name: '111111111', password: 'pw1', lastConnected: '2026-01-03T00:00:00.000Z' });
});

test('import merges by id, replaces wholesale, takes only typed known fields, refuses a non-list', () => {
  const book = [{ id: 'a', name: 'A', password: 'secret', lastConnected: '2026-01-01T00:00:00.000Z' }];
  const merged = mergeImport(book, [
    { id: 'a', name: 'A2' },
    { id: 'b', name: 7, password: ['x'], lastConnected: 'not a date', onclick: 'alert(1)' },
    { name: 'no id' },
    { id: 42 },
    null,
    'text',
    { id: 'c', password: 'enc:v1:AAAA:BBBB' },
  ]);
  assert.deepEqual(merged, [
    { id: 'a', name: 'A2', password: '' },
    { id: 'b', name: 'b', password: '' },
    { id: 'c', name: 'c', password: '' },
  ]);
  for (const bad of [{}, 'x', null, 3]) assert.throws(() => mergeImport(book, bad), /Invalid format/);
  assert.throws(() => mergeImport(book, new Array(10001).fill({ id: 'x' })), /Too many/);
});

test('export leaves passwords out unless asked, and names the file by the UTC date', () => {
  const book = [{ id: 'a', name: 'A', password: 'pw', lastConnected: '2026-01-01T00:00:00.000Z' }];
  assert.equal(JSON.parse(exportText(book, false))[0].password, '');
  assert.equal(JSON.parse(exportText(book, true))[0].password, 'pw');
  assert.match(exportText(book, false), /^\[\n {2}\{\n {4}"id"/);
  assert.equal(exportFileName(new Date('2026-03-04T23:59:00Z')), 'Zavro_address_book_2026-03-04.json');
});

test('saved passwords are sealed at rest, legacy plain ones are re-sealed, and a fresh load opens them', async () => {
  const legacy = JSON.stringify([{ id: '111111111', name: 'office', password: 'hunter22', lastConnected: '2026-01-01T00:00:00.000Z' }]);
  const storage = memoryStorage({ [BOOK_KEY]: legacy });
  const keys = memoryKeyStore();
  const box = createSecretBox(webcrypto.subtle, keys);
  const book = new AddressBook({ storage, box });
  await book.load();
  assert.equal(book.get('111111111').password, 'hunter22');
  const stored = storage.getItem(BOOK_KEY);
  assert.ok(!stored.includes('hunter22'), stored);
  assert.match(JSON.parse(stored)[0].password, /^enc:v1:[A-Za-z0-9+/=]+:[A-Za-z0-9+/=]+$/);
  assert.equal(keys.peek().extractable, false);

  await book.record('222222222', 'p@ss-word');
  await book.importText(JSON.stringify([{ id: '333333333', password: 'imported!' }]));
  const all = storage.getItem(BOOK_KEY);
  for (const plain of ['hunter22', 'p@ss-word', 'imported!']) assert.ok(!all.includes(plain), plain);

  const again = new AddressBook({ storage, box: createSecretBox(webcrypto.subtle, keys) });
  await again.load();
  assert.deepEqual(again.records.map((r) => [r.id, r.password]), [['222222222', 'p@ss-word'], ['111111111', 'hunter22'], ['333333333', 'imported!']]);

  // Another device's key cannot open them: they are dropped, nothing breaks.
  const stranger = new AddressBook({ storage: memoryStorage({ [BOOK_KEY]: all }), box: createSecretBox(webcrypto.subtle, memoryKeyStore()) });
  await stranger.load();
  assert.deepEqual(stranger.records.map((r) => r.password), ['', '', '']);
});

test('without WebCrypto passwords are kept for the page only, never written', async () => {
  const storage = memoryStorage({ [BOOK_KEY]: JSON.stringify([{ id: '1', password: 'plain-old' }]) });
  const book = new AddressBook({ storage, box: null });
  await book.load();
  assert.equal(book.get('1').password, 'plain-old');
  assert.equal(JSON.parse(storage.getItem(BOOK_KEY))[0].password, '');
  await book.record('2', 'typed');
  assert.ok(!storage.getItem(BOOK_KEY).includes('typed'));
});

test('book edits: rename to blanks gives the id back; delete removes every copy; an unreadable book counts as empty', async () => {
  const storage = memoryStorage({ [BOOK_KEY]: '{not json' });
  const book = new AddressBook({ storage, box: null });
  assert.deepEqual(await book.load(), []);
  await book.record('123456789', '');
  await book.rename('123456789', '   ');
  assert.equal(book.get('123456789').name, '123456789');
  await book.rename('123456789', ' Home ');
  assert.equal(book.get('123456789').name, 'Home');
  await book.remove('123456789');
  assert.equal(storage.getItem(BOOK_KEY), '[]');
  await assert.rejects(book.importText('{}'), /Invalid format/);
  await assert.rejects(book.importText('[' + 'x'.repeat(1024 * 1024) + ']'), /Invalid format/);
});
