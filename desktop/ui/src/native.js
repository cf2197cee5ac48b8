// The native side of the page, when it runs inside the desktop program.
const bridge = typeof window !== 'undefined' ? window.__ZVR__ : undefined;

export const isNative = Boolean(bridge);

export function invoke(command, args = {}) {
  if (!bridge) return Promise.reject(new Error('not running inside the desktop program'));
  return bridge.invoke(command, args);
}

// Resolves to a function that stops the delivery.
export function listen(event, handler) {
  if (!bridge) return Promise.resolve(() => {});
  return bridge.listen(event, handler);
}
