// Languages: the selected locale table, the built-in English table and the translator `t`.
import { BUILTIN_EN } from './i18n_en.js';

export const LANGUAGES = [
  ['zh-TW', '繁體中文'],
  ['zh-CN', '简体中文'],
  ['en', 'English'],
  ['ja', '日本語'],
  ['ko', '한국어'],
  ['de', 'Deutsch'],
  ['th', 'ไทย'],
  ['id', 'Bahasa Indonesia'],
  ['ms', 'Bahasa Melayu'],
  ['ru', 'Русский'],
  ['es', 'Español'],
];
export const LANG_STORAGE_KEY = 'Zavro_lang';
const CODES = new Set(LANGUAGES.map(([code]) => code));

let loaded = {};
let current = 'en';

// "{0}", "{1}"... replaced once each. A replacer function keeps "$&" and friends in the argument literal.
export function fill(text, args) {
  let out = String(text);
  args.forEach((arg, i) => {
    out = out.replace(`{${i}}`, () => String(arg));
  });
  return out;
}

// Loaded text if not empty, else built-in English if not empty, else the key itself.
export function lookup(key, table = loaded, builtin = BUILTIN_EN) {
  const own = Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
  if (typeof own === 'string' && own !== '') return own;
  const en = Object.prototype.hasOwnProperty.call(builtin, key) ? builtin[key] : undefined;
  if (typeof en === 'string' && en !== '') return en;
  return key;
}

export function t(key, ...args) {
  return fill(lookup(key), args);
}

// For keys that may have no text anywhere: the caller's fallback instead of the bare key.
export function tOr(key, fallback, ...args) {
  const text = t(key, ...args);
  return text === key || text === '' ? fallback : text;
}

export function pickLanguage(stored) {
  return CODES.has(stored) ? stored : 'en';
}

export function currentLanguage() {
  return current;
}

// Installs a table that already passed parsing (used by loadLanguage and by tests).
export function setLoadedTable(code, table) {
  loaded = table;
  current = code;
}

function xhrText(url) {
  return new Promise((resolve, reject) => {
    const r = new XMLHttpRequest();
    r.open('GET', url);
    r.onload = () => (r.status === 200 || (r.status === 0 && r.responseText) ? resolve(r.responseText) : reject(new Error(`HTTP ${r.status}`)));
    r.onerror = () => reject(new Error(`cannot load ${url}`));
    r.send();
  });
}

// The desktop window serves the page over the program's own scheme, where this engine's fetch()
// refuses to load and prints the refusal on the program's terminal; XMLHttpRequest loads it cleanly.
export function loadsWithFetch(url, base) {
  const { protocol } = new URL(url, base);
  return protocol === 'http:' || protocol === 'https:';
}

export async function fetchText(url, base = document.baseURI) {
  if (!loadsWithFetch(url, base)) return xhrText(url);
  const res = await fetch(url);
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  return res.text();
}

export function parseTable(text) {
  const table = JSON.parse(text);
  if (!table || typeof table !== 'object' || Array.isArray(table)) throw new Error('a language table must be a JSON object');
  const clean = {};
  for (const [k, v] of Object.entries(table)) if (typeof v === 'string') clean[k] = v;
  return clean;
}

const appliers = [];
// Runs after every language load and apply (re-labels state-dependent texts).
export function onLanguageApplied(fn) {
  appliers.push(fn);
}

// Sets the texts of every element that names its key: data-i18n (text), data-i18n-placeholder,
// data-i18n-title, data-i18n-aria-label; data-i18n-html only for markup keys of embedded tables.
const MARKUP_KEYS = new Set(['ui_turn_guide_html']);
export function applyTexts(root = document) {
  for (const el of root.querySelectorAll('[data-i18n]')) {
    const text = t(el.dataset.i18n);
    if (el.textContent !== text) el.textContent = text;
  }
  for (const el of root.querySelectorAll('[data-i18n-placeholder]')) el.placeholder = t(el.dataset.i18nPlaceholder);
  for (const el of root.querySelectorAll('[data-i18n-title]')) el.title = t(el.dataset.i18nTitle);
  for (const el of root.querySelectorAll('[data-i18n-aria-label]')) el.setAttribute('aria-label', t(el.dataset.i18nAriaLabel));
  for (const el of root.querySelectorAll('[data-i18n-html]')) {
    const key = el.dataset.i18nHtml;
    if (MARKUP_KEYS.has(key)) el.innerHTML = t(key); // locale files are embedded assets
  }
  for (const fn of appliers) {
    try {
      fn();
    } catch (err) {
      console.error('[i18n] apply failed:', err);
    }
  }
}

// Loads ./locales/<code>.json; on failure the previous table and texts stay.
export async function loadLanguage(code) {
  try {
    const table = parseTable(await fetchText(`./locales/${code}.json`));
    setLoadedTable(code, table);
    document.documentElement.lang = code;
  } catch (err) {
    console.error(t('log_lang_load_failed'), code, err);
  }
  applyTexts();
}

export async function setupLanguages() {
  const select = document.getElementById('language-select');
  const code = pickLanguage(localStorage.getItem(LANG_STORAGE_KEY));
  if (select) {
    select.replaceChildren(
      ...LANGUAGES.map(([c, label]) => {
        const o = document.createElement('option');
        o.value = c;
        o.textContent = label;
        return o;
      }),
    );
    select.value = code;
    select.addEventListener('change', () => {
      localStorage.setItem(LANG_STORAGE_KEY, select.value);
      loadLanguage(select.value);
    });
  }
  await loadLanguage(code);
}
