// The address book's cards and buttons. Cards are built with DOM calls and closures; record
// texts reach the page as text only.
import { log } from '../log_panel.js';
import { t } from '../i18n.js';
import { isNative, listen } from '../native.js';
import { downloadBlob } from '../transfer/download.js';
import { exportFileName, exportText } from './address_book.js';

const $ = (id) => document.getElementById(id);
const textOr = (key, fallback) => {
  const v = t(key);
  return v && v !== key ? v : fallback;
};

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, props);
  e.append(...children);
  return e;
}

export function createBookView(book, { connect }) {
  function draw() {
    const list = $('device-book-list');
    const empty = $('device-book-empty-msg');
    if (!list) return;
    list.replaceChildren();
    if (empty) empty.style.display = book.records.length ? 'none' : 'block';
    for (const r of book.records) list.append(card(r));
  }

  function card(r) {
    const c = el('div', { className: 'device-card' });
    c.dataset.id = r.id;
    const name = el('div', { className: 'device-card-name', contentEditable: 'true', title: t('device_book_name_placeholder'), textContent: r.name });
    name.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        name.blur();
      }
    });
    name.addEventListener('blur', async () => {
      await book.rename(r.id, name.textContent);
      name.textContent = book.get(r.id)?.name ?? r.id;
    });
    const id = el('div', { className: 'device-card-id', textContent: r.id });
    const pw = el('input', { type: 'password', className: 'device-card-password', placeholder: t('access_pin_placeholder'), autocomplete: 'off', value: r.password });
    pw.setAttribute('aria-label', t('access_pin_label'));
    pw.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        pw.blur();
      }
    });
    pw.addEventListener('blur', () => book.setPassword(r.id, pw.value));
    const when = r.lastConnected ? `${t('device_book_last_connected')} ${new Date(r.lastConnected).toLocaleString()}` : t('device_book_never');
    const last = el('div', { className: 'device-card-last', textContent: when });
    const go = el('button', { type: 'button', className: 'btn device-card-connect', textContent: t('device_book_connect') });
    go.addEventListener('click', () => deviceBookConnect(r.id, pw.value));
    const del = el('button', { type: 'button', className: 'btn btn-danger device-card-delete', textContent: t('device_book_delete') });
    del.addEventListener('click', () => deviceBookDelete(r.id));
    c.append(name, id, el('label', { className: 'device-card-pw' }, pw), last, el('div', { className: 'device-card-actions' }, go, del));
    return c;
  }

  async function deviceBookConnect(id, fieldValue) {
    const rec = book.get(id);
    $('remote-id-input').value = id;
    const password = (fieldValue || '').trim() || (rec && rec.password) || '';
    if (password) {
      $('access-pin-input').value = password;
      await book.record(id, password);
      draw();
    }
    connect();
  }

  async function deviceBookDelete(id) {
    await book.remove(id);
    draw();
  }

  function toggleDeviceBook() {
    const content = $('device-book-content');
    const icon = $('device-book-toggle-icon');
    const open = content.style.display === 'none' || content.style.display === '';
    content.style.display = open ? 'block' : 'none';
    if (icon) icon.style.transform = open ? 'rotate(180deg)' : '';
  }

  async function exportBook() {
    // Saved passwords leave the device only when the user says so.
    const withPasswords = book.records.some((r) => r.password) && window.confirm(textOr('device_book_export_passwords', 'Include the saved passwords in the exported file?'));
    const name = exportFileName();
    const file = new File([exportText(book.records, withPasswords)], name, { type: 'application/json' });
    if (navigator.canShare && navigator.canShare({ files: [file] })) {
      try {
        await navigator.share({ files: [file], title: 'Zavro Address Book' });
        return;
      } catch (err) {
        if (err && err.name === 'AbortError') return;
        console.warn('[DeviceBook] Web Share files failed, fallback to download/text:', err);
      }
    }
    try {
      // In the desktop window this waits for the program's word on the save: a failed save fails here.
      await downloadBlob(file, name, { isNative, listen, revokeMs: 1000 });
    } catch (err) {
      log(`[DeviceBook] Export download failed: ${err?.message ?? err}`, 'error');
      window.alert(textOr('export_failed', 'Export failed'));
    }
  }

  async function importBook(input) {
    const f = input.files && input.files[0];
    if (!f) return;
    try {
      await book.importText(await f.text());
      draw();
    } catch (err) {
      log(`Failed to parse imported JSON ${err && err.message ? err.message : err}`, 'error');
      window.alert(t('alert_import_failed_json'));
    } finally {
      input.value = '';
    }
  }

  function bind() {
    $('btn-export-device-book')?.addEventListener('click', exportBook);
    const input = $('input-import-device-book');
    $('btn-import-device-book')?.addEventListener('click', () => input.click());
    input?.addEventListener('change', () => importBook(input));
    $('device-book-header')?.addEventListener('click', toggleDeviceBook);
    // The window globals other parts of the page name.
    const cardPassword = (id) => {
      const c = [...document.querySelectorAll('.device-card')].find((x) => x.dataset.id === id);
      const f = c && c.querySelector('.device-card-password');
      return f ? f.value : '';
    };
    Object.assign(window, { deviceBookConnect: (id) => deviceBookConnect(id, cardPassword(id)), deviceBookDelete, toggleDeviceBook });
  }

  return { draw, bind };
}
