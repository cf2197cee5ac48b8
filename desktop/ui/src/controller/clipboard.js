// Clipboard text over the call's "clipboard" channel: what paste and copy in the session need.
import { invoke, isNative } from '../native.js';
import { log } from '../log_panel.js';

let lastSynced = '';

async function readLocal() {
  if (isNative) return String((await invoke('read_clipboard')) ?? '');
  return navigator.clipboard ? navigator.clipboard.readText() : '';
}

async function writeLocal(text) {
  if (isNative) return invoke('write_clipboard', { text });
  if (navigator.clipboard) return navigator.clipboard.writeText(text);
  return undefined;
}

const isOpen = (ch) => Boolean(ch) && ch.readyState === 'open';

export function installClipboardChannel(channel, call) {
  call.slots.clipboard = channel;
  channel.onopen = () => log('[clipboard] DataChannel opened');
  channel.onmessage = async (e) => {
    let msg;
    try {
      msg = JSON.parse(typeof e.data === 'string' ? e.data : new TextDecoder().decode(e.data));
    } catch {
      return;
    }
    if (!msg || msg.type !== 'clipboard_push' || typeof msg.text !== 'string') return;
    lastSynced = msg.text;
    try {
      await writeLocal(msg.text);
    } catch (err) {
      log(`[clipboard] write failed: ${err && err.message ? err.message : err}`, 'warn');
    }
  };
}

export async function pushClipboardToHost(call) {
  const ch = call.slots.clipboard;
  if (!isOpen(ch)) return;
  try {
    const text = await readLocal();
    if (!text || text === lastSynced) return;
    lastSynced = text;
    ch.send(JSON.stringify({ type: 'clipboard_push', text }));
  } catch (err) {
    log(`[clipboard] pushClipboardToHost error: ${err && err.message ? err.message : err}`, 'warn');
  }
}

export function requestClipboardFromHost(call) {
  const ch = call.slots.clipboard;
  if (!isOpen(ch)) return;
  try {
    ch.send(JSON.stringify({ type: 'clipboard_request' }));
  } catch (err) {
    log(`[clipboard] requestClipboardFromHost error: ${err && err.message ? err.message : err}`, 'warn');
  }
}
