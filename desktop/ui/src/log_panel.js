// The log panel: the page's console lines and the native side's lines, redacted, translated into
// the selected language, at most 100 lines. level: 'info' | 'success' | 'warn' | 'error'.
import { BUILTIN_EN } from './i18n_en.js';
import { fill, t as translate } from './i18n.js';

export const MAX_LINES = 100;
export const SNAPSHOT_LINES = 35;

// ---- Redaction: no secret reaches a log line, the console or a log snapshot. ----
const SECRET_KEYS = new Set(['pin', 'authpassword', 'loginpassword', 'password', 'credential', 'credentials']);
const SDP_KEEP = 48;
const MAX_DEPTH = 8;
// What a peer sends reaches the log cut short: a text value inside a logged object keeps its head,
// and a whole line its first MAX_LINE_CHARS characters (a flood of large messages must not become
// a flood of large lines, in the panel, the console or the program's log).
export const MAX_VALUE_CHARS = 512;
export const MAX_LINE_CHARS = 2000;
const shorten = (text, keep) => (text.length > keep ? `${text.slice(0, keep)}…(${text.length} chars)` : text);

const isSecretKey = (key) => SECRET_KEYS.has(String(key).toLowerCase());
const shortSdp = (sdp) => (sdp.length > SDP_KEEP ? `${sdp.slice(0, SDP_KEEP)}…(${sdp.length} chars)` : sdp);

// A copy of `value` with every secret replaced by "***" (at any depth) and SDP texts shortened.
export function redact(value, depth = 0, seen = new Set()) {
  if (value === null || typeof value !== 'object') {
    if (typeof value !== 'string') return value;
    return depth > 0 ? shorten(redactText(value), MAX_VALUE_CHARS) : redactText(value);
  }
  if (depth >= MAX_DEPTH || seen.has(value)) return '[…]';
  seen.add(value);
  let out;
  if (Array.isArray(value)) out = value.map((v) => redact(v, depth + 1, seen));
  else {
    out = {};
    for (const [k, v] of Object.entries(value)) {
      if (isSecretKey(k)) out[k] = v === undefined || v === null || v === '' ? v : '***';
      else if (k === 'sdp' && typeof v === 'string') out[k] = shortSdp(v);
      else out[k] = redact(v, depth + 1, seen);
    }
  }
  seen.delete(value);
  return out;
}

// The same for secrets inside a text: JSON written into a string, once or escaped a second time.
const NAMES = '(?:pin|authPassword|loginPassword|password|credentials?)';
const TEXT_SECRETS = [
  // "pin": "..." (a JSON string: escapes are backslash + one character)
  new RegExp(`("${NAMES}"\\s*:\\s*)"(?:[^"\\\\]|\\\\.)*"`, 'gi'),
  // \"pin\": \"...\" (JSON inside a JSON string: a quote of the value is \\\", a backslash \\\\)
  new RegExp(`(\\\\"${NAMES}\\\\"\\s*:\\s*)\\\\"(?:[^"\\\\]|\\\\{4}|\\\\{3}"|\\\\{2}[^"\\\\])*\\\\"`, 'gi'),
  // numbers, plain or escaped
  new RegExp(`((?:\\\\)?"${NAMES}(?:\\\\)?"\\s*:\\s*)-?[0-9][0-9.eE+-]*`, 'gi'),
];
const sdpInText = /(\\?"sdp\\?"\s*:\s*\\?")((?:[^"\\]|\\(?!")){48})(?:[^"\\]|\\(?!"))*/g;
export function redactText(text) {
  let out = String(text);
  for (const re of TEXT_SECRETS) out = out.replace(re, (_, head) => `${head}"***"`);
  return out.replace(sdpInText, (_, head, kept) => `${head}${kept}…`);
}

// ---- Turning console arguments into one raw message. ----
export function argToText(arg) {
  if (arg instanceof Error) return `${arg.name}: ${arg.message}\n${arg.stack ?? ''}`;
  if (arg !== null && typeof arg === 'object') {
    try {
      return JSON.stringify(redact(arg));
    } catch {
      return String(arg);
    }
  }
  return String(arg);
}

// Redacted first, then cut: a cut must never leave half a secret that the redaction no longer sees.
export function rawMessage(args) {
  return shorten(redactText(args.map(argToText).join(' ')), MAX_LINE_CHARS);
}

// ---- Translation of known log lines into the selected language. ----
const STATUS_WORDS = new Set([
  'connected', 'disconnected', 'checking', 'checking.', 'completed', 'completed.', 'stable', 'failed', 'failed.',
  'connecting', 'gathering', 'closed', 'closed.', 'new', 'video', 'audio',
]);
const rest = (msg) => {
  const i = msg.indexOf(':');
  return i < 0 ? '' : msg.slice(i + 1).trim();
};
const after = (msg, marker) => {
  const i = msg.indexOf(marker);
  return i < 0 ? '' : msg.slice(i + marker.length).trim();
};
const between = (msg, start, end) => {
  const i = msg.indexOf(start);
  if (i < 0) return null;
  const j = msg.indexOf(end, i + start.length);
  return j < 0 ? null : msg.slice(i + start.length, j);
};
const any = (...needles) => (msg) => needles.some((n) => msg.includes(n));
const all = (...needles) => (msg) => needles.every((n) => msg.includes(n));

// Each rule: [matches(msg), render(msg, t)]; render may return null to go on with the next rule.
const RULES = [
  [any('[WebRTC] 收到遠端視訊軌道:', '[WebRTC] Received remote track:'), (m, t) => t('log_webrtc_received_track', statusWord(rest(m), t))],
  [any('[WebRTC] ICE Connection State:'), (m, t) => t('log_webrtc_ice_state', statusWord(rest(m), t))],
  [any('[WebRTC] Connection State:', '[WebRTC] 連線狀態:'), (m, t) => t('log_webrtc_conn_state', statusWord(rest(m), t))],
  [any('[WebRTC] ICE Gathering State:'), (m, t) => t('log_webrtc_gather_state', statusWord(rest(m), t))],
  [any('[WebRTC] Signaling State:'), (m, t) => t('log_webrtc_sig_state', statusWord(rest(m), t))],
  [any('[WebRTC] Negotiation Needed', '[WebRTC] 需要協商'), (m, t) => t('log_webrtc_negotiation')],
  [any('[WebRTC] 視訊播放失敗:', '[WebRTC] Video Playback Failed:'), (m, t) => t('log_webrtc_play_failed', rest(m))],
  [any('[WebRTC-Native] 狀態變更:', '[WebRTC-Native] State Changed:'), (m, t) => t('log_webrtc_native_state', rest(m))],
  [any('[WebRTC-Video] 影像處理發生問題:', '[WebRTC-Video] Video capture/encode error:'), (m, t) => t('log_webrtc_video_error', rest(m))],
  [(m) => /\[video\] encoded frame size:/i.test(m), (m, t) => {
    const d = /\[video\] encoded frame size:\s*(\d+)/i.exec(m);
    return d ? t('log_video_encoded_frame', d[1]) : null;
  }],
  [any('[Video] 傳送視訊幀失敗:', '[Video] Failed to send frame:'), (m, t) => t('log_video_send_failed', rest(m))],
  [any('[Video] 傳送視訊幀逾時 (網路擁塞)', '[Video] Frame transmission timed out'), (m, t) => t('log_video_send_timeout')],
  [any('[input-control] simulate failed:'), (m, t) => t('log_input_simulate_failed', after(m, 'failed:'))],
  [any('[security input-control] packet rejected:'), (m, t) => t('log_input_rejected', after(m, 'rejected:'))],
  [any('[input-unreliable] simulate failed:'), (m, t) => t('log_input_unreliable_failed', after(m, 'failed:'))],
  [all('收到來自', '的 Offer，進行驗證'), (m, t) => t('log_sig_native_offer_received', between(m, '收到來自 ', ' 的 Offer') ?? '?')],
  [any('成功處理 Offer，正在回傳 Answer 至'), (m, t) => t('log_sig_native_offer_success', between(m, '回傳 Answer 至 ', '...') ?? '?')],
  [all('拒絕來自', '的連線：'), (m, t) => {
    const who = between(m, '拒絕來自 ', ' 的連線：');
    return who === null ? t('log_sig_native_offer_rejected', '?', '') : t('log_sig_native_offer_rejected', who, after(m, ' 的連線：'));
  }],
  [any('PIN 碼或固定密碼不符'), (m, t) => t('log_sig_native_offer_rejected', between(m, '來自 ', ' 的連線') ?? '?', 'PIN mismatch')],
  [all('收到來自', '的 ICE Candidate，套用中'), (m, t) => t('log_sig_native_ice_received', between(m, '收到來自 ', ' 的 ICE') ?? '?')],
  [any('已成功加入遠端 ICE Candidate'), (m, t) => t('log_sig_native_ice_applied')],
  [any('套用 ICE Candidate 失敗:'), (m, t) => t('log_sig_native_ice_failed', after(m, '失敗:'))],
  [any('心跳接收超時', '主動判定斷線'), (m, t) => t('log_sig_native_watchdog')],
  [any('自動重連自癒以更新路由'), (m, t) => t('log_sig_native_selfheal')],
  [any('Native 信令已發送本機 ICE Candidate 至'), (m, t) => t('log_sig_native_forward_candidate', m.includes('至 ') ? after(m, '至 ') : '?')],
  [any('個 ICE Candidate，套用中'), (m, t) => t('log_sig_native_ice_received', `${between(m, '收到 ', ' 個') ?? '?'} candidates`)],
  [any('單指長按，觸發右鍵點擊與震動', '[Gesture] Long press'), (m, t) => `[Gesture] ${t('log_gesture_long_press')}`],
  [any('觸控被取消，重置狀態，釋放滑鼠按鍵', '[Gesture] Touch cancelled'), (m, t) => `[Gesture] ${t('log_gesture_cancelled')}`],
  [any('失去焦點或切換分頁，發送 ResetState', '[Input] Focus lost'), (m, t) => `[Input] ${t('log_input_focus_lost')}`],
  [any('滑鼠指標已鎖定', '[Pointer Lock] Locked'), (m, t) => `[Pointer Lock] ${t('pointer_lock_tooltip')}`],
  [any('滑鼠指標已解鎖', '[Pointer Lock] Unlocked'), (m, t) => `[Pointer Lock] ${t('log_status_disconnected')}`],
  [any('使用者手動觸發信令重連', 'User manually triggered'), (m, t) => `[Signaling] ${t('log_sig_manual_reconnect')}`],
  [any('已連線，正在登入', 'Connected, logging in'), (m, t) => `[Signaling] ${t('log_sig_connected_logging_in')}`],
  [any('WebSocket 已斷線，5 秒後重新嘗試', 'WebSocket disconnected, retrying'), (m, t) => `[Signaling] ${t('log_sig_disconnected_retry')}`],
  [any('[Signaling] 連線錯誤:', '[Signaling] Connection error:'), (m, t) => `[Signaling] ${t('log_sig_connection_error', rest(m))}`],
  [any('[Signaling] 伺服器錯誤:', '[Signaling] Server error:'), (m, t) => `[Signaling] ${t('log_sig_server_error', rest(m))}`],
  [any('[Native] 嘗試連線至信令伺服器'), (m, t) => t('log_sig_native_connecting')],
  [any('[Native] 已成功連線並登入信令伺服器'), (m, t) => t('log_sig_native_connected')],
  [any('[Native] 與信令伺服器連線已斷開'), (m, t) => t('log_sig_native_disconnected')],
  [any('已成功委託 Native 後端啟動信令客戶端'), (m, t) => t('log_sig_native_start_success')],
  [any('啟動 Native 信令失敗:'), (m, t) => t('log_sig_native_start_failed', after(m, '失敗:'))],
  [any('偵測為 Shell 桌面環境，註冊 Native 後端信令維護'), (m, t) => `[Signaling] ${t('log_sig_shell_native_delegation')}`],
  [any('網頁控制端獲得焦點，且信令未連線，立即重建連線'), (m, t) => `[Signaling] ${t('log_sig_web_focus_reconnect')}`],
  [any('網頁控制端獲得焦點，發送 ping 驗證連線'), (m, t) => `[Signaling] ${t('log_sig_web_focus_ping')}`],
  [any('網頁控制端頁面恢復可見，且信令未連線，立即重建連線'), (m, t) => `[Signaling] ${t('log_sig_web_visible_reconnect')}`],
  [any('[Native] 已成功建立 WebSocket 連線', '[Native] Successfully established WebSocket'), (m, t) => t('log_native_ws_connected')],
  [any('[Native] 登入成功，ID:'), (m, t) => t('log_native_login_success', m.includes('ID: ') ? after(m, 'ID: ') : '?')],
];

function statusWord(word, t) {
  const w = word.trim().toLowerCase();
  return STATUS_WORDS.has(w) ? t(`log_status_${w.replace(/\.$/, '')}`) : word;
}

const builtinT = (key, ...args) => fill(BUILTIN_EN[key] || key, args);

// The text shown for a raw message; unchanged when no rule matches or a rule throws.
export function translateLog(raw, t = builtinT) {
  try {
    for (const [matches, render] of RULES) {
      if (!matches(raw)) continue;
      const shown = render(raw, t);
      if (shown !== null) return shown;
    }
  } catch {
    // an untranslated line is still written
  }
  return raw;
}

const pad = (n, w = 2) => String(n).padStart(w, '0');
export function timeText(d) {
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

export const LEVEL_COLOURS = { log: '#0f0', warn: '#ff0', error: '#f00' };

// The lines, oldest first, each { raw, time, colour, text }; at most `max` kept.
export class LogLines {
  constructor(max = MAX_LINES) {
    this.max = max;
    this.lines = [];
  }
  add(raw, level, date, t) {
    const line = { raw, time: timeText(date), colour: LEVEL_COLOURS[level] ?? LEVEL_COLOURS.log, text: '' };
    line.text = `[${line.time}] ${translateLog(raw, t)}`;
    this.lines.push(line);
    const dropped = [];
    while (this.lines.length > this.max) dropped.push(this.lines.shift());
    return { line, dropped };
  }
  retranslate(t) {
    for (const line of this.lines) line.text = `[${line.time}] ${translateLog(line.raw, t)}`;
  }
  snapshot(n = SNAPSHOT_LINES) {
    return this.lines.slice(-n).map((l) => l.text);
  }
  clear() {
    this.lines = [];
  }
}

// ---- The page's console, mirrored into the panel. ----
const store = new LogLines();
const elements = new Map(); // line → <div>
let panel = null;
let onError = null;
let busy = false;

function overlay() {
  if (!panel && typeof document !== 'undefined') panel = document.getElementById('debug-overlay');
  return panel;
}

function currentT() {
  return typeof window !== 'undefined' && typeof window.t === 'function' ? translate : builtinT;
}

function render(line) {
  const box = overlay();
  if (!box) return;
  const div = document.createElement('div');
  div.className = 'log-line';
  div.style.color = line.colour;
  div.textContent = line.text;
  elements.set(line, div);
  box.append(div);
}

function record(level, args) {
  const raw = rawMessage(args);
  const { line, dropped } = store.add(raw, level, new Date(), currentT());
  for (const old of dropped) {
    elements.get(old)?.remove();
    elements.delete(old);
  }
  render(line);
  const box = overlay();
  if (box) box.scrollTop = box.scrollHeight;
  if (level === 'error' && onError) onError();
  return raw;
}

// Replaces console.log/warn/error. Each call still reaches the console (with secrets redacted) and
// then the panel; a console call made while a line is being written goes to the console only.
export function installConsoleCapture({ onErrorLine } = {}) {
  onError = onErrorLine ?? null;
  const original = { log: console.log.bind(console), warn: console.warn.bind(console), error: console.error.bind(console) };
  for (const level of ['log', 'warn', 'error']) {
    console[level] = (...args) => {
      if (busy) {
        original[level](...args.map((a) => (typeof a === 'string' ? redactText(a) : argToText(a))));
        return;
      }
      busy = true;
      try {
        const raw = rawMessage(args);
        original[level](raw);
        record(level, args);
      } catch (err) {
        original.error('log panel failed:', err);
      } finally {
        busy = false;
      }
    };
  }
}

export function retranslateLogs() {
  store.retranslate(currentT());
  for (const line of store.lines) {
    const div = elements.get(line);
    if (div) div.textContent = line.text;
  }
}

export function logSnapshot(n = SNAPSHOT_LINES) {
  return store.snapshot(n);
}

export function clearLogs() {
  store.clear();
  for (const div of elements.values()) div.remove();
  elements.clear();
}

export function log(message, level = 'info') {
  (level === 'error' ? console.error : level === 'warn' ? console.warn : console.log)(message);
}
