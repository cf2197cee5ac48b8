// The custom TURN list kept in local storage under "custom_turn_servers".
export const TURN_STORAGE_KEY = 'custom_turn_servers';

const isUrlList = (urls) => typeof urls === 'string' || (Array.isArray(urls) && urls.every((u) => typeof u === 'string'));

// The usable entries of a stored text: objects whose `urls` is a text or a list of texts.
export function parseTurnList(text, onError = () => {}) {
  if (text === null || text === undefined) return [];
  let list;
  try {
    list = JSON.parse(text);
  } catch (err) {
    onError(err);
    return [];
  }
  if (!Array.isArray(list)) return [];
  return list.filter((e) => e && typeof e === 'object' && !Array.isArray(e) && isUrlList(e.urls));
}

export function readTurnList(storage = localStorage) {
  return parseTurnList(storage.getItem(TURN_STORAGE_KEY), (err) => console.error('Failed to parse custom TURN servers', err));
}

// Checks a list typed into the editor before it is stored, so that a bad entry cannot break every
// later call: the text must be a JSON list of entries; a turn:/turns: URL needs a username and a
// credential; the browser must accept the whole list. Returns { ok, value } or { ok: false, error }
// where error is 'json' (not a list) or 'entry' (rejected entry, with the browser's message).
export function checkTurnList(text, makePeerConnection) {
  let list;
  try {
    list = JSON.parse(text);
  } catch {
    return { ok: false, error: 'json' };
  }
  if (!Array.isArray(list)) return { ok: false, error: 'json' };
  for (const entry of list) {
    if (!entry || typeof entry !== 'object' || Array.isArray(entry) || !isUrlList(entry.urls)) {
      return { ok: false, error: 'json' };
    }
    const urls = typeof entry.urls === 'string' ? [entry.urls] : entry.urls;
    const needsAuth = urls.some((u) => /^turns?:/i.test(u.trim()));
    if (needsAuth && (typeof entry.username !== 'string' || typeof entry.credential !== 'string')) {
      return { ok: false, error: 'json' };
    }
  }
  if (makePeerConnection && list.length) {
    try {
      makePeerConnection({ iceServers: list }).close();
    } catch (err) {
      return { ok: false, error: 'entry', detail: err?.message ?? String(err) };
    }
  }
  return { ok: true, value: JSON.stringify(list) };
}
