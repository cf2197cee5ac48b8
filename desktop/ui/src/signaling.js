// Signaling from the page: the native client's events (desktop mode) or the page's own WebSocket
// (browser mode), one send operation, and the dispatcher of incoming messages.
import { t } from './i18n.js';
import { logSnapshot } from './log_panel.js';
import { invoke, isNative, listen } from './native.js';
import { controllerHooks, hostRole, identity } from './roles.js';
import { createHostFlow } from './host/flow.js';
import { readTurnList } from './host/turn.js';

export const DEFAULT_SIGNALING_URL = 'wss://signal.zavro.app/ws';
const KEEPALIVE_MS = 15_000;
const SUSPEND_MS = 25_000;

// ---- Messages ----
const FIELD_ORDER = {
  login: ['type', 'id', 'key'],
  ping: ['type'],
  error: ['type', 'target', 'message'],
  login_required: ['type', 'target', 'reason', 'platform'],
  answer: ['type', 'target', 'sdp', 'sessionId'],
  ice: ['type', 'target', 'candidate'],
  login_input: ['type', 'target', 'username', 'authPassword', 'loginPassword', 'sessionId'],
  custom_response_logs: ['type', 'target', 'source', 'logs'],
};

// The JSON text of a message: known types keep their key order; keys without a value are left
// out, except login_input's sessionId, which is null when there is none.
export function messageText(message) {
  const order = FIELD_ORDER[message.type];
  if (!order) return JSON.stringify(message);
  const out = {};
  for (const key of order) {
    const v = message[key];
    if (v !== undefined && v !== null) out[key] = v;
    else if (message.type === 'login_input' && key === 'sessionId') out[key] = null;
  }
  for (const [key, v] of Object.entries(message)) if (!(key in out) && v !== undefined && !order.includes(key)) out[key] = v;
  return JSON.stringify(out);
}

// ---- Device key ----
const DEVICE_KEY_STORAGE = 'Zavro_device_key';
const DEVICE_KEY_FORM = /^[0-9a-f]{64}$/;

const randomBytes = (bytes) => crypto.getRandomValues(bytes);
const newKey = (random) => Array.from(random(new Uint8Array(32)), (b) => b.toString(16).padStart(2, '0')).join('');
let pageLoadKey = null;

// The device key kept in local storage (made and kept first when there is none); null when the
// storage cannot keep one.
export function storedDeviceKey(storage = globalThis.localStorage, random = randomBytes) {
  try {
    const stored = storage.getItem(DEVICE_KEY_STORAGE);
    if (typeof stored === 'string' && DEVICE_KEY_FORM.test(stored)) return stored;
    const key = newKey(random);
    storage.setItem(DEVICE_KEY_STORAGE, key);
    return storage.getItem(DEVICE_KEY_STORAGE) === key ? key : null;
  } catch {
    return null;
  }
}

// The page's device key: 256 random bits made once and kept in local storage, sent with every
// login of the page's own socket so that the relay keeps this page's ID for this browser alone.
// Never logged. Without usable storage: a key of this page load alone (which then also logs in
// under an ID of its own, see the page's start-up), never a login without a key.
export function deviceKey(storage = globalThis.localStorage, random = randomBytes) {
  const kept = storedDeviceKey(storage, random);
  if (kept !== null) return kept;
  pageLoadKey ??= newKey(random);
  return pageLoadKey;
}

// ---- Status ----
// 'online' only once the relay has answered the login; 'id_refused': the relay refused the login
// because the ID belongs to another device; 'no_device_key': the program can neither read nor make
// its device key and does not log in; 'login_deferred': the relay takes the login later, and the
// client tries again by itself (the native client says "login_deferred:N", N seconds from now).
export const SIGNALING_STATES = ['connecting', 'online', 'offline', 'id_refused', 'no_device_key', 'login_deferred'];
export const LOGIN_REFUSED_ID_BOUND = 'Login refused: ID belongs to another device';
const DEFERRED = /^login_deferred:([0-9]{1,7})$/;
export const signalingState = (text) => (SIGNALING_STATES.includes(text) ? text : DEFERRED.test(text) ? 'login_deferred' : 'offline');

// The relay's refusal of a login it takes later ("Login refused: ..., try again in N s"): N, or null.
export function loginRetrySeconds(message) {
  const m = typeof message === 'string' ? /^Login refused.*try again in ([0-9]{1,6}) s$/.exec(message) : null;
  return m ? Number(m[1]) : null;
}

let status = 'offline';
let retryAt = null; // when a deferred login is tried again (ms since the epoch)
const statusListeners = [];
export function onSignalingStatus(fn) {
  statusListeners.push(fn);
  fn(status);
}
export function setSignalingStatus(next, now = Date.now()) {
  status = signalingState(next);
  const seconds = DEFERRED.exec(next)?.[1];
  retryAt = seconds === undefined ? null : now + Number(seconds) * 1000;
  for (const fn of statusListeners) fn(status);
}
export const signalingRetryAt = () => retryAt;

// The state an incoming message of the page's own socket shows: the relay's answer to the login.
export function stateAfterMessage(msg) {
  if (msg?.type !== 'error' || typeof msg.message !== 'string' || !msg.message.startsWith('Login refused')) return 'online';
  const retry = loginRetrySeconds(msg.message);
  if (retry !== null) return `login_deferred:${retry}`;
  return msg.message === LOGIN_REFUSED_ID_BOUND ? 'id_refused' : 'offline';
}
export const signalingStatus = () => status;

// The time of day a deferred login is tried again, as the page's language writes it.
export const retryTimeText = (at, locale = undefined) =>
  at === null ? '' : new Date(at).toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit', second: '2-digit' });

// ---- Own WebSocket (browser mode) ----
let socket = null;
let reconnectTimer = null;
let keepAliveTimer = null;
let reconnectDelay = 5;
let lastTick = 0;
let sessionViewShowing = () => false;

export const nextReconnectDelay = (delay) => Math.min(delay * 2, 60);
// The wait before a deferred login is tried again: the relay's time (1 s to 1 h) and up to a tenth
// more (at least a second), drawn at random.
export const deferredWaitMs = (namedMs, random = Math.random) => {
  const named = Math.min(Math.max(namedMs, 1000), 3_600_000);
  return Math.round(named + random() * Math.max(1000, named / 10));
};

const socketOpen = () => socket !== null && socket.readyState === WebSocket.OPEN;
// Whether the page's own WebSocket (browser mode) is open now.
export const signalingSocketOpen = () => socketOpen();

export function signalingEndpoint() {
  const configured = typeof window !== 'undefined' ? window.__SIGNALING_URL__ : undefined;
  return typeof configured === 'string' && configured !== '' ? configured : DEFAULT_SIGNALING_URL;
}

export function openSignalingSocket() {
  clearTimeout(reconnectTimer);
  reconnectTimer = null;
  if (socket && (socket.readyState === WebSocket.OPEN || socket.readyState === WebSocket.CONNECTING)) {
    console.log('[Signaling] Existing WebSocket is still active; skipping duplicate init.');
    return;
  }
  const url = signalingEndpoint();
  console.log(t('log_sig_trying'), url);
  setSignalingStatus('connecting');
  const ws = new WebSocket(url);
  socket = ws;
  ws.onopen = () => {
    console.log(t('log_sig_connected_logging_in'));
    // Still connecting: online once the relay has answered (the pong to the first ping at the latest).
    ws.send(messageText({ type: 'login', id: identity.myId, key: deviceKey() }));
    reconnectDelay = 5;
    lastTick = Date.now();
    clearInterval(keepAliveTimer);
    keepAliveTimer = setInterval(() => {
      const now = Date.now();
      if (now - lastTick > SUSPEND_MS) {
        console.warn(t('log_sig_timer_delay'));
        ws.close();
        return;
      }
      lastTick = now;
      if (ws.readyState === WebSocket.OPEN) ws.send(messageText({ type: 'ping' }));
    }, KEEPALIVE_MS);
    ws.send(messageText({ type: 'ping' }));
  };
  ws.onmessage = (event) => {
    let msg;
    try {
      msg = JSON.parse(event.data);
    } catch {
      return;
    }
    if (signalingStatus() !== 'id_refused') setSignalingStatus(stateAfterMessage(msg));
    dispatchSignal(msg);
  };
  ws.onclose = () => {
    const deferred = signalingStatus() === 'login_deferred' ? signalingRetryAt() : null;
    console.warn(`[Signaling] WebSocket 已斷線，${reconnectDelay}秒後重新嘗試...`);
    if (signalingStatus() !== 'id_refused' && deferred === null) setSignalingStatus('offline');
    if (socket !== ws) return;
    socket = null;
    clearInterval(keepAliveTimer);
    keepAliveTimer = null;
    if (reconnectTimer === null) {
      // A deferred login comes back at the relay's time, a little spread so a batch does not return at once.
      const wait = deferred !== null ? deferredWaitMs(deferred - Date.now()) : reconnectDelay * 1000;
      reconnectTimer = setTimeout(openSignalingSocket, wait);
      if (deferred === null) reconnectDelay = nextReconnectDelay(reconnectDelay);
    }
  };
  ws.onerror = (event) => {
    console.error('[Signaling] 連線錯誤:', event?.type ?? event);
    setSignalingStatus('offline');
  };
}

// Focus and visibility bring a browser page's connection back after sleep.
export function installBrowserSignalingHandlers({ isSessionViewShowing, getFileChannel }) {
  sessionViewShowing = isSessionViewShowing;
  window.addEventListener('focus', () => {
    if (sessionViewShowing()) return;
    if (!socketOpen()) {
      console.log(t('log_sig_focus_reconnect'));
      openSignalingSocket();
    } else {
      console.log('[Signaling] 網頁控制端獲得焦點，發送 ping 驗證連線...');
      socket.send(messageText({ type: 'ping' }));
    }
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState !== 'visible') return;
    if (sessionViewShowing()) getFileChannel();
    else if (!socketOpen()) {
      console.log(t('log_sig_visible_reconnect'));
      openSignalingSocket();
    }
  });
}

// ---- Sending ----
export async function sendSignal(message) {
  const text = messageText(message);
  if (socketOpen()) {
    socket.send(text);
    return;
  }
  if (isNative) {
    await invoke('send_custom_signaling_message', { message: text });
    return;
  }
  throw new Error('signaling_offline');
}

// ---- Routing of incoming messages ----
const emptyCandidate = (c) => c === undefined || c === null || c === 'null' || c === '';

// Decides where a message goes. Pure: `host` is the host role's state, `owns` the controller's claim.
// Returns { to, warn? } with to one of: host-offer, host-ice, controller, login-required,
// login-result, logs-reply, logs-refused, server-error, ignore.
export function routeMessage(msg, { host, owns, loginTarget = null }) {
  switch (msg.type) {
    case 'offer':
      return { to: 'host-offer' };
    case 'answer':
      return owns(msg) ? { to: 'controller' } : { to: 'ignore', warn: '[WebRTC] Ignoring answer while signalingState=null' };
    case 'ice': {
      if (emptyCandidate(msg.candidate)) return { to: 'ignore' };
      if (owns(msg)) return { to: 'controller' };
      const call = host.checking?.get(msg.source) ?? (msg.source === host.peerId && host.peerId ? host : null);
      if (!call) {
        return { to: 'ignore', warn: `[WebRTC] Ignoring ICE from ${msg.source ?? 'an unknown sender'}; no call with it` };
      }
      if (typeof msg.sessionId === 'string' && msg.sessionId !== '' && call.sessionId !== '' && msg.sessionId !== call.sessionId) {
        return { to: 'ignore', warn: `[WebRTC] Ignoring stale ICE for session ${msg.sessionId}; current=${call.sessionId}` };
      }
      return { to: 'host-ice' };
    }
    case 'login_required':
      return owns(msg) ? { to: 'login-required' } : { to: 'ignore', warn: `[WebRTC] Ignoring login_required from ${msg.source}` };
    case 'login_result':
      return loginTarget !== null && msg.source === loginTarget ? { to: 'login-result' } : { to: 'ignore' };
    case 'custom_request_logs':
      return host.verifiedPeer !== '' && msg.source === host.verifiedPeer
        ? { to: 'logs-reply' }
        : { to: 'logs-refused', warn: `[Signaling] Log request from ${msg.source ?? '?'} refused: not the controller of the current session` };
    case 'error':
      return owns(msg) ? { to: 'controller' } : { to: 'server-error' };
    default:
      return { to: 'ignore' };
  }
}

let hostFlow = null;
let loginHandlers = { onLoginRequired: () => {}, onLoginResult: () => {}, loginTarget: () => null };

// Called once at start-up with the host-login modal's handlers.
export function setupDispatcher({ onLoginRequired, onLoginResult, loginTarget, alert = (m) => window.alert(m) }) {
  loginHandlers = { onLoginRequired, onLoginResult, loginTarget };
  hostFlow = createHostFlow({
    isDesktop: isNative,
    invoke,
    send: sendSignal,
    role: hostRole,
    turnServers: readTurnList,
    log: { info: console.log, warn: console.warn, error: console.error },
    alert,
    t,
  });
  return hostFlow;
}

export function getHostFlow() {
  return hostFlow;
}

function logIncoming(msg) {
  if (msg.type === 'login_input') console.log('[Signaling] 收到:', { type: msg.type, source: msg.source });
  else console.log('[Signaling] 收到:', msg);
}

export async function dispatchSignal(msg) {
  if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
  logIncoming(msg);
  const route = routeMessage(msg, { host: hostRole, owns: (m) => controllerHooks.owns(m), loginTarget: loginHandlers.loginTarget() });
  if (route.warn) console.warn(route.warn);
  switch (route.to) {
    case 'host-offer':
      await hostFlow?.handleOffer({ source: msg.source, sdp: msg.sdp, pin: msg.pin, sessionId: msg.sessionId });
      break;
    case 'host-ice':
      await hostFlow?.handleIce(msg.source, typeof msg.candidate === 'string' ? msg.candidate : JSON.stringify(msg.candidate));
      break;
    case 'controller':
      if (msg.type === 'error') console.error('[Signaling] 伺服器錯誤:', msg.message);
      controllerHooks.handle(msg);
      break;
    case 'login-required':
      controllerHooks.handle(msg);
      loginHandlers.onLoginRequired(msg);
      break;
    case 'login-result':
      loginHandlers.onLoginResult(msg);
      break;
    case 'logs-reply':
      try {
        await sendSignal({ type: 'custom_response_logs', target: msg.source, source: identity.myId, logs: logSnapshot() });
      } catch (err) {
        console.warn('[Signaling] 發送遠端日誌回覆失敗:', err);
      }
      break;
    case 'server-error':
      console.error('[Signaling] 伺服器錯誤:', msg.message);
      break;
    default:
      break;
  }
}

// ---- Native path (desktop mode) ----
export async function startNativeSignalingPath() {
  console.log(t('log_sig_shell_native_reg'));
  await Promise.all([
    listen('native-signaling-log', (e) => console.log(typeof e.payload === 'string' ? e.payload : JSON.stringify(e.payload))),
    listen('native-signaling-message', (e) => {
      try {
        const msg = typeof e.payload === 'string' ? JSON.parse(e.payload) : e.payload;
        // The status comes from the native client alone: a message is no sign the login was taken.
        dispatchSignal(msg).catch((err) => console.error('[Signaling] 處理 Native bridge 訊息失敗:', err));
      } catch (err) {
        console.error('[Signaling] 處理 Native bridge 訊息失敗:', err);
      }
    }),
    listen('native-signaling-connected', () => setSignalingStatus('online')),
    listen('native-signaling-disconnected', () => setSignalingStatus('offline')),
    listen('native-signaling-status', (e) => {
      const s = signalingState(e.payload);
      setSignalingStatus(e.payload); // with its retry time, for a deferred login
      if (s === 'connecting') console.log(t('log_sig_native_trying'));
      else if (s === 'online') console.log(t('log_sig_native_connected'));
      else if (s === 'offline') console.warn(t('log_sig_native_disconnected'));
      else if (s === 'login_deferred') console.warn(`[Signaling] ${t('signaling_login_deferred_help', retryTimeText(signalingRetryAt()))}`);
      else console.warn(`[Signaling] ${t(`status_${s}`)}: ${t(`signaling_${s}_help`, identity.myId, identity.myId)}`);
    }),
  ]);
  try {
    await invoke('start_native_signaling', { myId: identity.myId, pin: '' });
    console.log(t('log_sig_native_delegate_success'));
  } catch (err) {
    console.error(t('log_sig_native_delegate_fail'), err);
  }
}
