// Loaded as a classic script before the page's modules when a test plays the desktop window: a
// stand-in for the program's bridge. Commands answer from `__bridge.answers` (a value, a function
// of the arguments, {error} to fail, or 'hold' to stay pending until the test settles it), and
// events reach the listeners in the bridge's envelope {event, id, payload}.
(() => {
  const b = { calls: [], answers: {}, handlers: new Map(), pending: new Map(), seq: 0 };
  window.__bridge = b;
  window.__ZVR__ = {
    invoke(command, args) {
      b.calls.push({ command, args, at: performance.now() });
      const a = b.answers[command];
      if (a === 'hold') return new Promise((resolve, reject) => b.pending.set(command, { resolve, reject }));
      if (a && typeof a === 'object' && 'error' in a) return Promise.reject(new Error(a.error));
      return Promise.resolve(typeof a === 'function' ? a(args) : a ?? null);
    },
    listen(event, handler) {
      if (!b.handlers.has(event)) b.handlers.set(event, []);
      b.handlers.get(event).push(handler);
      return Promise.resolve(() => {});
    },
  };
  b.emit = (event, payload) => {
    b.seq += 1;
    for (const h of b.handlers.get(event) ?? []) h({ event, id: b.seq, payload });
  };
  b.settle = (command, error, value = null) => {
    const p = b.pending.get(command);
    b.pending.delete(command);
    if (error) p.reject(new Error(error));
    else p.resolve(value);
  };
})();
