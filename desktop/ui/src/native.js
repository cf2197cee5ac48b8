// The native side of the page, when it runs inside the desktop program: command calls, event
// listening and the choice between desktop mode (host and controller) and browser mode.
const bridge = typeof window !== 'undefined' ? window.__ZVR__ : undefined;

// Desktop mode needs the program's bridge and an agent that is not a phone or tablet; a tablet
// that reports itself as a Mac (more than two touch points) is a browser even inside a webview.
export function detectDesktop({ hasBridge, userAgent = '', maxTouchPoints = 0 }) {
  if (!hasBridge) return false;
  const ua = userAgent.toLowerCase();
  if (['iphone', 'ipad', 'ipod', 'android'].some((w) => ua.includes(w))) return false;
  if (ua.includes('macintosh') && maxTouchPoints > 2) return false;
  return true;
}

export function isWindowsAgent(userAgent = '') {
  const ua = userAgent.toLowerCase();
  return /\bwindows\b/.test(ua) || ['win64', 'win32', 'wow64'].some((w) => ua.includes(w));
}

export const isNative =
  typeof navigator !== 'undefined' &&
  detectDesktop({
    hasBridge: Boolean(bridge),
    userAgent: navigator.userAgent,
    maxTouchPoints: navigator.maxTouchPoints || 0,
  });

export function setEnvironmentClasses() {
  if (typeof document === 'undefined') return;
  const root = document.documentElement;
  root.classList.toggle('shell-desktop', isNative);
  root.classList.toggle('os-windows', isWindowsAgent(navigator.userAgent));
}

// Resolves to the command's JSON result; rejects with the native error text.
export function invoke(command, args = {}) {
  if (!bridge) return Promise.reject(new Error('not running inside the desktop program'));
  return bridge.invoke(command, args);
}

// Resolves to a function that stops the delivery.
export function listen(event, handler) {
  if (!bridge) return Promise.resolve(() => {});
  return bridge.listen(event, handler);
}
