// Short messages in the page's toast area: fade in, stay for their time, fade out and go.
// kind: 'info' | 'success' | 'warn' | 'error' (all share the one look; the kind is a class).
const FADE_MS = 300;

function area() {
  let box = document.getElementById('toast-area');
  if (!box) {
    box = document.createElement('div');
    box.id = 'toast-area';
    document.body.append(box);
  }
  return box;
}

// `content` is text, or a node built by the caller from DOM APIs (never markup).
export function showToast(content, kind = 'info', durationMs = 3000) {
  if (typeof document === 'undefined') return null;
  const el = document.createElement('div');
  el.className = `toast toast-${kind}`;
  el.setAttribute('role', 'status');
  if (content instanceof Node) el.append(content);
  else el.textContent = String(content);
  area().append(el);
  requestAnimationFrame(() => el.classList.add('toast-visible'));
  const close = () => {
    el.classList.remove('toast-visible');
    el.classList.add('toast-leaving');
    setTimeout(() => el.remove(), FADE_MS);
  };
  setTimeout(close, durationMs);
  return { element: el, close };
}
