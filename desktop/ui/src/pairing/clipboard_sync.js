// Clipboard sync over a "clipboard" data channel. One last-synced text serves both directions, so a
// text just received from the other side is never pushed back to it.
//   deps: {readLocal(): Promise<string>, writeLocal(text): Promise<void>, offerInToast(text), log(text, level),
//          t(key, ...args), isDesktop, setInterval, clearInterval, document}
export const CLIPBOARD_POLL_MS = 1500;
const PREVIEW = 40;

export function createClipboardSync(deps) {
  let channel = null;
  let lastSynced = '';
  let cleanup = null;

  const isOpen = () => channel !== null && channel.readyState === 'open';

  function send(text) {
    lastSynced = text;
    channel.send(JSON.stringify({ type: 'clipboard_push', text }));
    deps.log(deps.t('log_clip_push_client', text.slice(0, PREVIEW)));
  }

  async function push() {
    if (!isOpen()) return;
    try {
      const text = await deps.readLocal();
      // Compared when the read returns: a slow native read may overlap the next poll.
      if (text && text !== lastSynced && isOpen()) send(text);
    } catch (err) {
      deps.log(`[clipboard] pushClipboardToHost error: ${err}`, 'warn');
    }
  }

  function request() {
    if (!isOpen()) return;
    try {
      channel.send(JSON.stringify({ type: 'clipboard_request' }));
    } catch (err) {
      deps.log(`[clipboard] requestClipboardFromHost error: ${err}`, 'warn');
    }
  }

  function runCleanup() {
    const c = cleanup;
    cleanup = null;
    if (c) c();
  }

  function onOpen(ch) {
    channel = ch;
    deps.log('[clipboard] DataChannel opened');
    const previous = cleanup;
    cleanup = null;
    if (previous) previous();
    const onCopy = (e) => {
      try {
        const text = e.clipboardData?.getData('text/plain') ?? '';
        if (text && isOpen()) send(text);
      } catch {
        // A copy that cannot be read is not synced.
      }
    };
    deps.document?.addEventListener('copy', onCopy);
    const timer = deps.isDesktop ? deps.setInterval(push, CLIPBOARD_POLL_MS) : null;
    cleanup = () => {
      deps.document?.removeEventListener('copy', onCopy);
      if (timer !== null) deps.clearInterval(timer);
    };
  }

  // Only the current channel's close stops the copy listener and the poll: a replaced connection's
  // channel may close after the new one opened.
  function onClose(ch) {
    if (channel === ch) {
      channel = null;
      runCleanup();
    }
    deps.log('[clipboard] DataChannel closed');
  }

  async function onMessage(data) {
    let msg;
    try {
      msg = JSON.parse(typeof data === 'string' ? data : new TextDecoder().decode(data));
    } catch {
      return;
    }
    if (!msg || msg.type !== 'clipboard_push' || typeof msg.text !== 'string' || !msg.text) return;
    deps.log(`[clipboard] 收到被控端剪貼簿: ${msg.text.slice(0, PREVIEW)}`);
    lastSynced = msg.text;
    try {
      await deps.writeLocal(msg.text);
    } catch {
      deps.offerInToast(msg.text);
    }
  }

  return {
    push,
    request,
    onOpen,
    onClose,
    onMessage,
    isOpen,
    get lastSynced() {
      return lastSynced;
    },
  };
}

// The toast's first line shows at most 30 characters of a remote text.
export function toastPreview(text) {
  const chars = Array.from(text);
  return chars.length > 30 ? `${chars.slice(0, 30).join('')}…` : text;
}
