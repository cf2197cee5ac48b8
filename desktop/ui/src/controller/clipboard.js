// The page's clipboard: local reads and writes (the program's clipboard in the desktop window, else
// the browser's) and the sync over the current connection's "clipboard" channel.
import { invoke, isNative } from '../native.js';
import { log } from '../log_panel.js';
import { t } from '../i18n.js';
import { createClipboardSync, toastPreview } from '../pairing/clipboard_sync.js';

const errText = (err) => (err && err.message ? err.message : String(err));

export async function readLocalClipboard() {
  if (isNative) {
    try {
      return String((await invoke('read_clipboard')) ?? '');
    } catch (err) {
      log(`[clipboard] readLocalClipboard shell error: ${errText(err)}`, 'warn');
    }
  }
  if (typeof navigator !== 'undefined' && navigator.clipboard && navigator.clipboard.readText) {
    try {
      return await navigator.clipboard.readText();
    } catch (err) {
      log(`[clipboard] readLocalClipboard browser error: ${errText(err)}`, 'warn');
    }
  }
  return '';
}

export async function writeLocalClipboard(text) {
  if (isNative) {
    try {
      await invoke('write_clipboard', { text });
      return;
    } catch (err) {
      log(`[clipboard] writeLocalClipboard shell error: ${errText(err)}`, 'warn');
    }
  }
  if (typeof navigator !== 'undefined' && navigator.clipboard && navigator.clipboard.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  throw new Error('Clipboard API not supported');
}

// A remote text that could not be written here waits in a toast for a tap (a user gesture,
// which the browser's clipboard may need). One at a time; the text is shown as text only.
let toast = null;
export function offerClipboardToast(text) {
  if (typeof document === 'undefined') return;
  if (toast) toast.remove();
  const el = document.createElement('div');
  el.id = 'clipboard-toast';
  Object.assign(el.style, {
    position: 'fixed', left: '50%', bottom: '80px', transform: 'translateX(-50%)', zIndex: '9999',
    background: 'rgba(15, 23, 42, 0.92)', color: '#fff', padding: '10px 16px', borderRadius: '10px',
    cursor: 'pointer', maxWidth: '90vw', textAlign: 'center',
  });
  const line = document.createElement('div');
  line.append(t('clip_toast_remote_copy'));
  const strong = document.createElement('b');
  strong.textContent = toastPreview(text);
  line.append(strong);
  const hint = document.createElement('div');
  hint.style.fontSize = '12px';
  hint.textContent = t('clip_toast_tap_hint');
  el.append(line, hint);
  toast = el;
  const close = () => {
    el.remove();
    if (toast === el) toast = null;
  };
  const idle = setTimeout(close, 6000);
  el.addEventListener('click', async () => {
    clearTimeout(idle);
    try {
      await writeLocalClipboard(text);
      el.textContent = t('clip_toast_pasted');
      setTimeout(close, 1500);
    } catch {
      close();
    }
  });
  document.body.append(el);
}

const sync = createClipboardSync({
  readLocal: readLocalClipboard,
  writeLocal: writeLocalClipboard,
  offerInToast: offerClipboardToast,
  log,
  t: (key, preview) => `${t(key)} ${preview}`,
  isDesktop: isNative,
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (id) => clearInterval(id),
  document: typeof document !== 'undefined' ? document : null,
});

// Handlers of a "clipboard" channel, from the call's own channels, the channel dispatch or a pairing.
export function installClipboardChannel(channel, call) {
  call.slots.clipboard = channel;
  channel.onopen = () => {
    call.slots.clipboard = channel;
    sync.onOpen(channel);
  };
  channel.onclose = () => {
    if (call.slots.clipboard === channel) call.slots.clipboard = null;
    sync.onClose(channel);
  };
  channel.onmessage = (e) => {
    // A replaced connection's channel no longer writes this page's clipboard.
    if (call.slots.clipboard !== channel) return;
    sync.onMessage(e.data);
  };
  // A channel announced by the other side may be open already: its open event has passed.
  if (channel.readyState === 'open') channel.onopen();
}

export const pushClipboardToHost = () => sync.push();
export const requestClipboardFromHost = () => sync.request();
