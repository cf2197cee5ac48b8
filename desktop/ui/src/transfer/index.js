// File transfer in the page: the queue and progress display, picking and dropping, the file
// channels of the controller's connection and their handlers, and the native paths of the
// desktop window. Protocol logic lives in sender.js and receiver.js.
import './transfer.css';
import { invoke, isNative, listen } from '../native.js';
import { onLanguageApplied, t as tr } from '../i18n.js';
import { log } from '../log_panel.js';
import { maxPayloadFor, sanitizeFileName } from './frame.js';
import { Receiver, MAX_IN_MEMORY } from './receiver.js';
import { Sender, TransferFailed } from './sender.js';
import { formatSize, percentOf } from './format.js';
import { ChannelSet } from './channels.js';
import { cancelLabelOf, detailOf, detailText, isActive, titleOf } from './view.js';
import { installNativeListeners } from './native_listeners.js';
import { openNativeSink, postPiece } from './native_sink.js';
import { downloadBlob } from './download.js';
import { bindPickTriggers, inputSettings, isPhoneOrTablet, watchPickerFlag } from './picking.js';


const agent = typeof navigator !== 'undefined' ? navigator.userAgent : '';
const touchPoints = typeof navigator !== 'undefined' ? navigator.maxTouchPoints || 0 : 0;
const isPhone = isPhoneOrTablet(agent, touchPoints);

const state = {
  getFileChannel: () => null,
  recoveryWatch: null,
  attached: new WeakSet(),
  queue: [],
  queueSending: false,
  queueAbort: null,
  running: false,
  record: null,
  firstShown: new Map(),
  autoClose: null,
  priority: false,
  nativeSend: null, // the id of the file the program is sending for this page
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const newId = () => (globalThis.crypto?.randomUUID ? crypto.randomUUID() : `${Date.now()}-${Math.random()}`);
const isOpen = (ch) => Boolean(ch) && ch.readyState === 'open';
const chans = new ChannelSet();
const isStale = (ch) => chans.isStale(ch);
const raise = (name, detail) => window.dispatchEvent(new CustomEvent(name, { detail }));

function sendJson(ch, obj) {
  if (!isOpen(ch)) return false;
  try {
    ch.send(JSON.stringify(obj));
    return true;
  } catch (err) {
    log(`[file-transfer] Failed to send control message: ${err?.message ?? err}`, 'warn');
    return false;
  }
}

// ---- display ---------------------------------------------------------------------------------

export function display(rec) {
  clearTimeout(state.autoClose);
  state.record = rec;
  const active = isActive(rec);
  if (active !== state.priority) {
    state.priority = active;
    raise('file-transfer-priority-change', { active });
  }
  if (rec && !state.firstShown.has(rec.id)) state.firstShown.set(rec.id, { at: Date.now(), bytes: rec.transferred });
  for (const el of document.querySelectorAll('[data-transfer-progress]')) paintProgress(el, rec);
  if (rec?.status === 'complete') state.autoClose = setTimeout(() => { if (state.record === rec) display(null); }, 30000);
}

function rateOf(rec) {
  const first = state.firstShown.get(rec.id);
  const secs = first ? (Date.now() - first.at) / 1000 : 0;
  return secs >= 0.1 ? (rec.transferred - first.bytes) / secs : 0;
}

function paintProgress(el, rec) {
  const part = (name) => el.querySelector(`[data-transfer-${name}]`);
  if (!rec) {
    el.hidden = true;
    delete el.dataset.transferStatus;
    return;
  }
  el.hidden = false;
  el.dataset.transferStatus = rec.status;
  const pct = percentOf(rec.transferred, rec.total);
  if (part('filename')) part('filename').textContent = titleOf(rec, tr);
  if (part('pct')) part('pct').textContent = `${pct}%`;
  if (part('bar')) part('bar').style.width = `${pct}%`;
  if (part('detail')) part('detail').textContent = detailOf(rec, tr, isActive(rec) ? rateOf(rec) : 0);
  if (part('cancel-label')) part('cancel-label').textContent = cancelLabelOf(rec, tr);
}

function notice(key, extra) {
  const detail = extra ? { key, text: String(extra) } : key;
  const text = detailText(detail, tr);
  log(`[file-transfer] ${text}`, 'warn');
  const rec = state.record;
  if (isActive(rec)) {
    display({ ...rec, detail });
    return;
  }
  display(null);
  for (const el of document.querySelectorAll('[data-transfer-progress]')) {
    el.hidden = false;
    const part = (name) => el.querySelector(`[data-transfer-${name}]`);
    if (part('filename')) part('filename').textContent = text;
    if (part('pct')) part('pct').textContent = '0%';
    if (part('bar')) part('bar').style.width = '0%';
    if (part('detail')) part('detail').textContent = '';
  }
  setTimeout(() => { if (!state.record) display(null); }, 2500);
}

function paintQueue() {
  const sending = state.queueSending;
  document.body.classList.toggle('file-transfer-active-queue', sending && state.queue.length > 0);
  for (const el of document.querySelectorAll('[data-transfer-queue]')) {
    el.hidden = state.queue.length === 0;
    const part = (name) => el.querySelector(`[data-transfer-queue-${name}]`);
    if (part('title')) part('title').textContent = state.queue.length ? tr('file_transfer_queue_count', state.queue.length) : tr('file_transfer_queue_empty');
    if (part('size')) part('size').textContent = formatSize(state.queue.reduce((s, e) => s + (e.size || 0), 0));
    const list = part('list');
    if (list) {
      list.replaceChildren();
      for (const entry of state.queue.slice(0, 6)) {
        const li = document.createElement('li');
        li.textContent = `${entry.name} (${formatSize(entry.size)})`;
        list.append(li);
      }
      if (state.queue.length > 6) {
        const li = document.createElement('li');
        li.textContent = tr('file_transfer_queue_more', state.queue.length - 6);
        list.append(li);
      }
    }
    const send = part('send');
    if (send) {
      send.textContent = sending ? tr('file_transfer_sending') : tr('file_transfer_send_selected');
      send.disabled = sending || state.queue.length === 0;
    }
    if (part('clear')) part('clear').textContent = tr('file_transfer_cancel_selected');
  }
}

// ---- cores -----------------------------------------------------------------------------------

const sender = new Sender({
  now: () => Date.now(), sleep, display: (r) => display(r), raise: (e) => raise(e),
  log: (m, l) => log(m, l), newId, isPhone,
});

// An in-memory receive: the program saves it in the desktop window; otherwise, or when that
// fails, the page downloads it. In the window the download's real outcome is the answer.
async function saveInMemory(name, bytes) {
  if (isNative) {
    try {
      const path = await invoke('save_received_file', { name, bytes: Array.from(bytes) });
      return { key: 'file_transfer_saved_to', args: [path] };
    } catch (err) {
      log(`[file-transfer] Native save failed, falling back to browser download: ${err?.message ?? err}`, 'warn');
    }
  }
  const saved = await downloadBlob(new Blob([bytes]), name, { isNative, listen });
  return saved.path ? { key: 'file_transfer_saved_to', args: [saved.path] } : 'file_transfer_browser_download';
}

// Where a receive is written as it arrives: in the desktop window by the program, in a desktop
// browser into a file the user picks; null keeps it in memory.
async function openSink(name, size) {
  if (isNative) {
    try {
      const sink = await openNativeSink({ invoke, post: postPiece }, name, size);
      return { ...sink, close: async () => ({ key: 'file_transfer_saved_to', args: [await sink.close()] }) };
    } catch (err) {
      log(`[file-transfer] Native file sink unavailable, keeping the file in memory: ${err?.message ?? err}`, 'warn');
      return null;
    }
  }
  const desktop = !isPhone && !/mobile/i.test(navigator.userAgent) && typeof window.showSaveFilePicker === 'function';
  if (!desktop) return null;
  try {
    const handle = await window.showSaveFilePicker({ suggestedName: name });
    const writable = await handle.createWritable();
    return {
      write: (offset, bytes) => writable.write({ type: 'write', position: offset, data: bytes }),
      close: async () => { await writable.close(); },
      abort: () => { writable.abort().catch(() => {}); },
    };
  } catch (err) {
    log(`[file-transfer] Browser file sink unavailable, falling back to download flow: ${err?.message ?? err}`, 'warn');
    return null;
  }
}

const receiver = new Receiver({
  now: () => Date.now(),
  send: sendJson,
  display: (r) => display(r),
  openSink,
  saveInMemory,
  savedSelectedText: () => 'file_transfer_browser_saved_selected',
  // The sender is told where the file went in this page's language of the moment.
  textOf: (detail) => detailText(detail, tr),
  fail: (rec, key, error) => display({
    id: rec.id, name: rec.name, direction: 'receive', transferred: 0, total: rec.size, status: 'failed',
    detail: error ? { key, text: error } : key,
  }),
  log: (m, l) => log(m, l),
  memoryCap: MAX_IN_MEMORY,
});

// ---- channels --------------------------------------------------------------------------------

function onControlMessage(ch, data) {
  if (typeof data === 'string' && data.startsWith('{')) {
    let msg;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    switch (msg.action) {
      case 'start': void receiver.start(msg, ch); break;
      case 'end': void receiver.end(msg); break;
      case 'resume': sender.onResume(msg); break;
      case 'progress': onRemoteProgress(msg); break;
      case 'complete': sender.onComplete(msg); break;
      case 'cancel': onRemoteCancel(msg); break;
      default: break;
    }
    return;
  }
  onData(data);
}

function onData(data) {
  if (data instanceof ArrayBuffer) void receiver.data(new Uint8Array(data));
  else if (ArrayBuffer.isView(data)) void receiver.data(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
  else if (typeof Blob !== 'undefined' && data instanceof Blob) void data.arrayBuffer().then((b) => receiver.data(new Uint8Array(b)));
}

function onRemoteProgress(msg) {
  sender.onProgress(msg);
  // A progress the receiver sent before it saw our cancel, or one for an earlier attempt, is
  // news of a transfer that has ended: it must not bring that transfer back on screen.
  const cur = sender.current;
  if (!cur || cur.aborted || (typeof msg.id === 'string' && (msg.id !== cur.id || sender.cancelled.has(msg.id)))) return;
  const rec = state.record;
  const size = Number.isFinite(msg.size) ? msg.size : rec?.total;
  display({
    id: msg.id ?? rec?.id ?? `remote-progress-${Date.now()}`,
    name: typeof msg.name === 'string' ? sanitizeFileName(msg.name) : rec?.name ?? 'transfer',
    direction: 'send', transferred: Math.min(Math.max(Number(msg.received) || 0, 0), size ?? Infinity),
    total: size ?? msg.received, status: 'transferring', detail: 'file_transfer_remote_received',
  });
}

function onRemoteCancel(msg) {
  sender.onCancel(msg);
  receiver.cancel(msg);
  if (state.record) display({ ...state.record, status: 'cancelled', detail: undefined });
  else display(null);
}

// Gives a file channel its handlers once. kind: 'single' | 'control' | 'lane'.
export function attachFileChannel(ch, kind) {
  if (!ch || state.attached.has(ch)) return ch;
  state.attached.add(ch);
  ch.binaryType = 'arraybuffer';
  ch.bufferedAmountLowThreshold = 64 * 1024;
  if (kind === 'lane') {
    chans.place(ch, 'lane');
    ch.addEventListener('message', (e) => { if (!isStale(ch)) onData(e.data); });
    ch.addEventListener('error', (e) => log(`[file-transfer] Data lane error: ${e?.error?.message ?? e}`, 'warn'));
    ch.addEventListener('close', () => {
      chans.dropLane(ch);
      const used = sender.current?.lanes.includes(ch);
      sender.channelClosed(ch);
      // A replaced call's lanes close with it; the new call's channels carry the retry.
      if (used && !isStale(ch) && Date.now() - (state.userCancelAt ?? 0) > 1500) {
        raise('file-transfer-transport-stalled');
        raise('file-transfer-channel-reset-needed');
      }
    });
    return ch;
  }
  chans.place(ch, kind);
  ch.addEventListener('open', () => log('[file-transfer] DataChannel opened', 'info'));
  ch.addEventListener('message', (e) => { if (!isStale(ch)) onControlMessage(ch, e.data); });
  ch.addEventListener('error', (e) => {
    log(`[file-transfer] DataChannel error: ${e?.error?.message ?? e}`, 'warn');
    const rec = state.record;
    const sending = sender.current?.channel === ch;
    if (!sending || isStale(ch)) return;
    sender.channelClosed(ch);
    if (isActive(rec) && rec.direction === 'send') display({ ...rec, status: 'failed', detail: undefined });
  });
  ch.addEventListener('close', () => {
    log('[file-transfer] DataChannel closed', 'info');
    const rec = state.record;
    const sending = sender.current?.channel === ch;
    sender.channelClosed(ch);
    const interrupted = receiver.interrupt(ch);
    if (isStale(ch)) return;
    if ((sending || interrupted) && isActive(rec)) {
      display({ ...rec, status: 'failed', detail: 'file_transfer_channel_closed' });
    }
  });
  return ch;
}

// The controller's file channels on a peer connection: single, control and three lanes.
export function createFileChannels(pc) {
  const make = (label) => pc.createDataChannel(label, { ordered: true });
  adoptFileChannel(make('file-transfer'), pc);
  adoptFileChannel(make('file-transfer-control'), pc);
  for (let i = 0; i < 3; i += 1) adoptFileChannel(make(`file-transfer-data-${i}`), pc);
  return chans.single;
}

// A file channel of connection `pc` (the controller's call announces each one). A channel of
// another connection than the current one starts a new channel set: the old connection's
// channels are stale from then on and their messages and closures change nothing.
export function adoptFileChannel(ch, pc) {
  const before = chans.pc;
  const kind = chans.adopt(ch, pc);
  if (!kind) return null;
  if (chans.pc !== before) {
    clearTimeout(state.recoveryWatch);
    state.recoveryWatch = null;
  }
  return attachFileChannel(ch, kind);
}

// Lanes lost while the control channel lives are replaced by fresh recovery lanes; if the file
// channels are still not open 1.2 s later the call is rebuilt.
function ensureLanes() {
  const pc = chans.pc;
  const labels = chans.missingLanes(Date.now());
  if (!labels.length) return;
  for (const label of labels) {
    try {
      adoptFileChannel(pc.createDataChannel(label, { ordered: true }), pc);
    } catch (err) {
      log(`[file-transfer] Failed to create recovery lane: ${err?.message ?? err}`, 'warn');
      return;
    }
  }
  startRecoveryWatch();
}

function startRecoveryWatch() {
  if (state.recoveryWatch) return;
  const pc = chans.pc;
  state.recoveryWatch = setTimeout(() => {
    state.recoveryWatch = null;
    if (chans.pc === pc && chans.anyConnecting()) raise('file-transfer-recovery-timeout');
  }, 1200);
}

function currentChannel() {
  return chans.current();
}

function obtainChannel() {
  ensureLanes();
  const ch = state.getFileChannel?.();
  if (ch && !state.attached.has(ch)) adoptFileChannel(ch, null);
  if (isStale(ch)) return currentChannel();
  // Connecting, or just created by the getter: if it does not open soon the call is rebuilt.
  if (ch?.readyState === 'connecting') startRecoveryWatch();
  return currentChannel() ?? (isOpen(ch) ? ch : null);
}

async function waitForChannel(abort) {
  const until = Date.now() + 15000;
  while (Date.now() < until) {
    if (abort?.aborted) return null;
    const ch = obtainChannel();
    if (ch) return ch;
    await sleep(150);
  }
  return null;
}

// ---- queue and sending -----------------------------------------------------------------------

function enqueue(entries) {
  for (const e of entries) {
    if (!state.queue.some((q) => q.key === e.key)) state.queue.push(e);
  }
  paintQueue();
}

function browserEntry(file) {
  const lastModified = file.lastModified || 0;
  return { kind: 'browser', file, name: file.name, size: file.size, lastModified, key: `browser:${file.name}:${file.size}:${lastModified}` };
}

function nativeEntry(f) {
  return { kind: 'native', path: f.path, name: f.name, size: f.size, lastModified: f.lastModified, key: `native:${f.path}:${f.size}:${f.lastModified}` };
}

function readerOf(file) {
  return {
    name: file.name, size: file.size, lastModified: file.lastModified || 0,
    read: async (offset, length) => new Uint8Array(await file.slice(offset, offset + length).arrayBuffer()),
  };
}

async function sendQueue() {
  if (state.queueSending || state.queue.length === 0) return;
  state.queueSending = true;
  const abort = { aborted: false };
  state.queueAbort = abort;
  const copy = [...state.queue];
  paintQueue();
  const waiting = { id: `channel-${Date.now()}`, name: copy[0].name, direction: 'send', transferred: 0, total: copy[0].size, status: 'preparing', detail: 'file_transfer_waiting_receiver' };
  display(waiting);
  const hostChannel = () => isNative && invoke('has_active_file_transfer_channel').catch(() => false);
  try {
    let ch = obtainChannel();
    // The desktop window with no connection of its own (it is the host): the program holds the
    // controller's file channels, so the send starts there now instead of after the page's wait.
    if (!ch && isNative && !chans.anyConnecting() && await hostChannel()) {
      if (!abort.aborted) await nativePath(copy, abort);
      return;
    }
    ch ??= await waitForChannel(abort);
    if (abort.aborted) return;
    if (ch) {
      await browserPath(copy, ch, abort);
    } else if (await hostChannel()) {
      await nativePath(copy, abort);
    } else {
      display({ ...waiting, status: 'failed', detail: 'file_transfer_not_connected' });
    }
  } finally {
    state.queueSending = false;
    paintQueue();
  }
}

async function browserPath(entries, firstChannel, abort) {
  state.running = true;
  let ch = firstChannel;
  try {
    for (const entry of entries) {
      if (entry.kind !== 'browser') {
        // A file the program picked cannot travel on the page's own channel: the waiting record ends.
        log(`[file-transfer] ${tr('file_transfer_browser_required')}`, 'warn');
        display({ id: newId(), name: entry.name, direction: 'send', transferred: 0, total: entry.size, status: 'failed', detail: 'file_transfer_browser_required' });
        return;
      }
      for (let attempt = 1; ; attempt += 1) {
        try {
          const lanes = ch === chans.control ? chans.lanes.filter(isOpen) : [];
          await sender.sendFile(readerOf(entry.file), ch, lanes);
          state.queue = state.queue.filter((q) => q !== entry);
          paintQueue();
          break;
        } catch (err) {
          if (abort.aborted || (err instanceof TransferFailed && err.reason === 'cancelled')) return;
          if (attempt >= 3) {
            // An attempt stopped by a lost lane leaves its last "transferring" record behind.
            const rec = state.record;
            if (isActive(rec) && rec.direction === 'send') display({ ...rec, status: 'failed', detail: 'file_transfer_stalled' });
            return;
          }
          const waiting = { id: `reconnect-${Date.now()}`, name: entry.name, direction: 'send', transferred: 0, total: entry.size, status: 'preparing', detail: 'file_transfer_waiting_receiver' };
          display(waiting);
          ch = await waitForChannel(abort);
          if (!ch) {
            if (!abort.aborted) display({ ...waiting, status: 'failed', detail: 'file_transfer_not_connected' });
            return;
          }
        }
      }
    }
  } finally {
    state.running = false;
  }
}

// A send this page refuses itself: its reason is a text key, shown in whatever language is chosen.
class PageRefusal extends Error {
  constructor(key) {
    super(tr(key));
    this.key = key;
  }
}

// The program sends one file per command; a Cancel reaches it only for the file in flight. So the
// queue's abort is looked at before each file and once each command has answered: a file that
// ended just as Cancel went out has been sent, but nothing after it starts.
async function nativePath(entries, abort) {
  state.running = true;
  try {
    for (const entry of entries) {
      if (abort.aborted) return;
      const id = entry.kind === 'native' ? `native-path-${Date.now()}-${Math.random()}` : newId();
      state.nativeSend = id;
      try {
        if (entry.kind === 'native') {
          display({ id, name: entry.name, direction: 'send', transferred: 0, total: entry.size, status: 'preparing', detail: 'file_transfer_native_streaming' });
          await invoke('send_file_to_client', { path: entry.path });
        } else {
          if (entry.size > MAX_IN_MEMORY) throw new PageRefusal('file_transfer_too_large_to_send');
          display({ id, name: entry.name, direction: 'send', transferred: 0, total: entry.size, status: 'preparing' });
          const bytes = new Uint8Array(await entry.file.arrayBuffer());
          if (abort.aborted) return;
          display({ id, name: entry.name, direction: 'send', transferred: entry.size, total: entry.size, status: 'transferring' });
          await invoke('send_selected_file_to_client', { name: entry.name, bytes: Array.from(bytes) });
        }
        state.queue = state.queue.filter((q) => q !== entry);
        paintQueue();
        // Cancelled as it ended: the display the Cancel closed stays closed.
        if (abort.aborted) return;
        display({ id, name: entry.name, direction: 'send', transferred: entry.size, total: entry.size, status: 'complete', detail: 'file_transfer_remote_saved' });
      } catch (err) {
        const text = String(err?.message ?? err);
        if (abort.aborted || text.includes('file_transfer_cancelled_by_user')) {
          if (isActive(state.record) && state.record.direction === 'send') display(null);
          return;
        }
        log(`[file-transfer] Native path send failed: ${text}`, 'warn');
        const cause = err instanceof PageRefusal ? err.key : { text };
        display({ id, name: entry.name, direction: 'send', transferred: 0, total: entry.size, status: 'failed', detail: { key: 'file_transfer_failed', cause } });
        return;
      }
    }
  } finally {
    state.running = false;
    state.nativeSend = null;
  }
}

function userCancel() {
  const rec = state.record;
  const active = state.queueSending || state.running || isActive(rec);
  if (!active) {
    display(null);
    return;
  }
  state.userCancelAt = Date.now();
  if (isNative) invoke('cancel_active_file_transfer').catch((err) => log(`[file-transfer] Native transfer cancel failed: ${err?.message ?? err}`, 'warn'));
  if (state.queueAbort) state.queueAbort.aborted = true;
  const ch = currentChannel();
  if (rec && rec.direction === 'send' && isOpen(ch)) sendJson(ch, { action: 'cancel', id: rec.id });
  if (rec) sender.onCancel({ id: rec.id });
  if (sender.current) sender.onCancel({ id: sender.current.id });
  sender.abort();
  // The program's progress events still on their way belong to the cancelled send.
  state.nativeSend = null;
  receiver.userCancel(ch ?? receiver.active?.channel);
  state.running = false;
  display(null);
  paintQueue();
}

// ---- picking and dropping --------------------------------------------------------------------

function openBrowserPicker() {
  const input = document.createElement('input');
  input.type = 'file';
  const settings = inputSettings(agent, touchPoints);
  input.multiple = settings.multiple;
  if (settings.accept) input.accept = settings.accept;
  window.__fileTransferPickerActive = true;
  const clear = () => setTimeout(() => { window.__fileTransferPickerActive = false; }, 1200);
  input.addEventListener('change', () => {
    try {
      enqueue([...input.files].map(browserEntry));
    } catch (err) {
      log(`[file-transfer] Failed to process selected files: ${err?.message ?? err}`, 'warn');
      notice('file_transfer_failed', err?.message ?? err);
    }
    clear();
  });
  input.addEventListener('cancel', clear);
  input.click();
}

async function pick() {
  if (state.queueSending || state.running || isActive(state.record)) {
    notice('file_transfer_already_running');
    return;
  }
  if (!isNative || isPhone) return openBrowserPicker();
  const ch = state.getFileChannel?.();
  if (ch && ch.readyState !== 'closing' && ch.readyState !== 'closed') return openBrowserPicker();
  let hostChannel = false;
  try {
    hostChannel = await invoke('has_active_file_transfer_channel');
  } catch (err) {
    log(`[file-transfer] Native file channel check failed: ${err?.message ?? err}`, 'warn');
  }
  if (!hostChannel) {
    notice('file_transfer_not_connected');
    return;
  }
  try {
    const files = await invoke('pick_transfer_files');
    enqueue((Array.isArray(files) ? files : []).map(nativeEntry));
  } catch (err) {
    log(`[file-transfer] Native file picker failed: ${err?.message ?? err}`, 'warn');
    notice('file_transfer_failed', err?.message ?? err);
  }
}

function setupDrop() {
  const zone = document.getElementById('file-drop-zone');
  let depth = 0;
  const hasFiles = (e) => [...(e.dataTransfer?.types ?? [])].includes('Files');
  const setActive = (on) => {
    zone?.classList.toggle('file-drop-zone-active', on);
    document.body.classList.toggle('file-transfer-dragging', on);
  };
  window.addEventListener('dragenter', (e) => { if (hasFiles(e)) { depth += 1; setActive(true); } });
  window.addEventListener('dragleave', (e) => { if (hasFiles(e)) { depth = Math.max(0, depth - 1); if (!depth) setActive(false); } });
  window.addEventListener('dragover', (e) => { if (hasFiles(e)) e.preventDefault(); });
  window.addEventListener('drop', (e) => {
    if (!hasFiles(e)) return;
    e.preventDefault();
    depth = 0;
    setActive(false);
    enqueue([...e.dataTransfer.files].map(browserEntry));
  });
}

// ---- start -----------------------------------------------------------------------------------

export function setupFileTransfer(getFileChannel) {
  state.getFileChannel = getFileChannel ?? (() => null);
  window.addEventListener('zvr-file-channel', (e) => adoptFileChannel(e.detail?.channel, e.detail?.pc ?? null));
  bindPickTriggers(document, () => void pick());
  watchPickerFlag(window, document, { phone: isPhone });
  setupDrop();
  for (const el of document.querySelectorAll('[data-transfer-queue]')) {
    el.querySelector('[data-transfer-queue-send]')?.addEventListener('click', () => void sendQueue());
    for (const name of ['clear', 'close']) {
      el.querySelector(`[data-transfer-queue-${name}]`)?.addEventListener('click', () => {
        if (state.queueSending) userCancel();
        state.queue = [];
        paintQueue();
      });
    }
  }
  if (!window.__transferQueueEscBound) {
    window.__transferQueueEscBound = true;
    window.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape' || !state.queue.length) return;
      if (state.queueSending) userCancel();
      state.queue = [];
      paintQueue();
    });
  }
  for (const el of document.querySelectorAll('[data-transfer-cancel]')) el.addEventListener('click', userCancel);
  window.addEventListener('file-transfer-channel-reset-needed', () => {
    for (const lane of chans.lanes) if (lane.readyState === 'open' || lane.readyState === 'connecting') lane.close();
    chans.lanes = [];
    setTimeout(() => obtainChannel(), 500);
  });
  const viewport = window.visualViewport;
  const updateViewport = () => {
    if (!viewport) return;
    const bottom = Math.max(0, Math.ceil(window.innerHeight - viewport.height - viewport.offsetTop));
    document.documentElement.style.setProperty('--transfer-viewport-bottom', `${bottom}px`);
  };
  viewport?.addEventListener('resize', updateViewport);
  viewport?.addEventListener('scroll', updateViewport);
  window.addEventListener('orientationchange', () => setTimeout(updateViewport, 250));
  if (isNative) {
    void installNativeListeners({
      listen, display, current: () => state.record, now: () => Date.now(), log, sending: () => state.nativeSend !== null,
    });
  }
  // A new language relabels what is showing.
  onLanguageApplied(() => {
    for (const el of document.querySelectorAll('[data-transfer-progress]')) if (state.record) paintProgress(el, state.record);
    paintQueue();
  });
  paintQueue();
  display(null);
}

export { maxPayloadFor };
