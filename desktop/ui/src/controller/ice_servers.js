// The controller's ICE server list: built-in STUN services, the build's TURN relay (its credential
// is a build setting shared with the native default list, never a literal here), then the user's
// custom entries from local storage.
/* global __ZVR_DEFAULT_TURN__ */
const STUN = [
  { urls: ['stun:stun.l.google.com:19302', 'stun:stun1.l.google.com:19302'] },
  { urls: 'stun:stun.cloudflare.com:3478' },
];

function buildTurn() {
  const turn = typeof __ZVR_DEFAULT_TURN__ !== 'undefined' ? __ZVR_DEFAULT_TURN__ : null;
  const urls = turn && Array.isArray(turn.urls) ? turn.urls.filter((u) => typeof u === 'string' && u !== '') : [];
  if (urls.length === 0) return [];
  const entry = { urls };
  if (turn.username) entry.username = turn.username;
  if (turn.credential) entry.credential = turn.credential;
  return [entry];
}

export function defaultIceServers() {
  return [...STUN.map((e) => ({ ...e })), ...buildTurn()];
}

const validUrls = (u) => typeof u === 'string' || Array.isArray(u);

// Entries count only when they are objects with `urls` a text or a list; anything else yields none.
export function parseCustomTurnServers(raw, onError = () => {}) {
  if (raw === null || raw === undefined || raw === '') return [];
  let value;
  try {
    value = JSON.parse(raw);
  } catch (err) {
    onError(err);
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value.filter((e) => e !== null && typeof e === 'object' && !Array.isArray(e) && validUrls(e.urls));
}

export function buildIceServers(storage, log) {
  let raw = null;
  try {
    raw = storage.getItem('custom_turn_servers');
  } catch {
    raw = null;
  }
  const custom = parseCustomTurnServers(raw, (err) => console.error('Failed to parse custom TURN servers', err));
  if (custom.length > 0) log(`[ICE] Loaded ${custom.length} custom TURN server(s)`);
  return [...defaultIceServers(), ...custom];
}
