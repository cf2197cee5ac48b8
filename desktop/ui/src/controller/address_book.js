// The address book: hosts this device connected to, kept in local storage as a JSON list.
// Saved passwords are encrypted at rest (secret_box.js); in memory the book holds them in clear.
import { SEALED_PREFIX } from './secret_box.js';

export const BOOK_KEY = 'Zavro_device_book';
const MAX_ID = 64;
const MAX_NAME = 256;
const MAX_PASSWORD = 1024;
export const MAX_IMPORT_BYTES = 1024 * 1024;
export const MAX_IMPORT_RECORDS = 10000;

const text = (v, max) => (typeof v === 'string' && v.length <= max ? v : null);

// Only known fields of the right type; null when the record has no usable id.
export function sanitizeRecord(raw) {
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const id = text(raw.id, MAX_ID);
  if (!id) return null;
  const rec = { id, name: text(raw.name, MAX_NAME) || id, password: (text(raw.password, MAX_PASSWORD) || '').trim() };
  const last = text(raw.lastConnected, 64);
  if (last && !Number.isNaN(Date.parse(last))) rec.lastConnected = last;
  return rec;
}

export function parseBook(raw) {
  if (typeof raw !== 'string' || raw === '') return [];
  let value;
  try {
    value = JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value.map(sanitizeRecord).filter(Boolean);
}

// A connection to `id` that reached "connected": the record moves nowhere; a new one goes first.
export function recordConnection(book, id, password, nowIso) {
  const pw = (password || '').trim();
  const found = book.find((r) => r.id === id);
  if (found) {
    found.lastConnected = nowIso;
    if (pw) found.password = pw;
    return book;
  }
  return [{ id, name: id, password: pw, lastConnected: nowIso }, ...book];
}

export function removeRecord(book, id) {
  return book.filter((r) => r.id !== id);
}

export function renameRecord(book, id, name) {
  const r = book.find((x) => x.id === id);
  if (r) r.name = (name || '').trim().slice(0, MAX_NAME) || r.id;
  return book;
}

export function setRecordPassword(book, id, password) {
  const r = book.find((x) => x.id === id);
  const pw = (password || '').trim().slice(0, MAX_PASSWORD);
  if (!r || r.password === pw) return false;
  r.password = pw;
  return true;
}

// Merge by id: imported entries replace the record wholesale or are appended; entries without a
// usable id are skipped. A value that is not a list is refused whole.
export function mergeImport(book, value) {
  if (!Array.isArray(value)) throw new Error('Invalid format');
  if (value.length > MAX_IMPORT_RECORDS) throw new Error('Too many records');
  const out = book.slice();
  for (const raw of value) {
    const rec = sanitizeRecord(raw);
    if (!rec) continue;
    if (rec.password.startsWith(SEALED_PREFIX)) rec.password = ''; // sealed elsewhere: unreadable here
    const i = out.findIndex((r) => r.id === rec.id);
    if (i >= 0) out[i] = rec;
    else out.push(rec);
  }
  return out;
}

export function exportText(book, includePasswords) {
  return JSON.stringify(
    book.map((r) => {
      const o = { id: r.id, name: r.name, password: includePasswords ? r.password : '' };
      if (r.lastConnected) o.lastConnected = r.lastConnected;
      return o;
    }),
    null,
    2,
  );
}

export function exportFileName(now = new Date()) {
  return `Zavro_address_book_${now.toISOString().slice(0, 10)}.json`;
}

// The book with its storage: `box` encrypts and decrypts passwords (null: none are persisted).
export class AddressBook {
  constructor({ storage, box, log = () => {} }) {
    this.storage = storage;
    this.box = box;
    this.log = log;
    this.records = [];
  }

  async load() {
    let raw = null;
    try {
      raw = this.storage.getItem(BOOK_KEY);
    } catch {
      raw = null;
    }
    const records = parseBook(raw);
    let legacy = false;
    for (const r of records) {
      if (!r.password) continue;
      if (r.password.startsWith(SEALED_PREFIX)) {
        try {
          r.password = this.box ? await this.box.open(r.password) : '';
        } catch {
          this.log('[DeviceBook] a saved password could not be decrypted; it is dropped', 'warn');
          r.password = '';
        }
      } else {
        legacy = true; // plain text from before encryption: sealed (or dropped) by the save below
      }
    }
    this.records = records;
    if (legacy) await this.save();
    return this.records;
  }

  async save() {
    const stored = [];
    for (const r of this.records) {
      let password = '';
      if (r.password && this.box) {
        try {
          password = await this.box.seal(r.password);
        } catch (err) {
          this.log(`[DeviceBook] password not saved: ${err && err.message ? err.message : err}`, 'warn');
        }
      }
      const o = { id: r.id, name: r.name, password };
      if (r.lastConnected) o.lastConnected = r.lastConnected;
      stored.push(o);
    }
    this.storage.setItem(BOOK_KEY, JSON.stringify(stored));
  }

  async record(id, password, now = new Date()) {
    this.records = recordConnection(this.records, id, password, now.toISOString());
    await this.save();
  }

  async remove(id) {
    this.records = removeRecord(this.records, id);
    await this.save();
  }

  async rename(id, name) {
    renameRecord(this.records, id, name);
    await this.save();
  }

  async setPassword(id, password) {
    if (setRecordPassword(this.records, id, password)) await this.save();
  }

  async importText(text) {
    if (typeof text !== 'string' || text.length > MAX_IMPORT_BYTES) throw new Error('Invalid format');
    this.records = mergeImport(this.records, JSON.parse(text));
    await this.save();
  }

  get(id) {
    return this.records.find((r) => r.id === id) || null;
  }
}
