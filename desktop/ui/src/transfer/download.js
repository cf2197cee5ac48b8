// Downloads the page starts for a file it holds. In the desktop window the program saves each
// download into the user's Downloads folder and reports how it went with the event
// "page-download" {url, state: "started" | "completed" | "failed", path, error}; the answer here
// is that real outcome. A browser reports nothing: there the file counts as handed over.
export const START_LIMIT_MS = 15000;

const waiters = new Map();
let listening = null;

function onDownloadEvent(envelope) {
  const p = envelope?.payload ?? {};
  const w = typeof p.url === 'string' ? waiters.get(p.url) : undefined;
  if (!w) return;
  if (p.state === 'started') {
    clearTimeout(w.timer);
    return;
  }
  waiters.delete(p.url);
  clearTimeout(w.timer);
  if (p.state === 'completed' && typeof p.path === 'string') w.resolve({ path: p.path });
  else w.reject(new Error(typeof p.error === 'string' && p.error ? p.error : 'the download failed'));
}

// Resolves to {path} (desktop window) or {} (browser); rejects when the save failed. In a
// browser the object address is released `revokeMs` after the click.
export async function downloadBlob(blob, name, { isNative, listen, revokeMs = 30000 }) {
  const url = URL.createObjectURL(blob);
  const click = () => {
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
  };
  if (!isNative) {
    click();
    setTimeout(() => URL.revokeObjectURL(url), revokeMs);
    return {};
  }
  listening ??= listen('page-download', onDownloadEvent).catch((err) => {
    listening = null;
    throw err;
  });
  try {
    await listening;
    return await new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        waiters.delete(url);
        reject(new Error('the download did not start'));
      }, START_LIMIT_MS);
      waiters.set(url, { resolve, reject, timer });
      click();
    });
  } finally {
    URL.revokeObjectURL(url);
  }
}
