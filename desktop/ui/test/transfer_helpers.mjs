// Fakes for the transfer cores: a clock whose sleeps advance virtual time, and channels that
// record what is sent.
import { createHash } from 'node:crypto';

export function fakeClock() {
  const clock = { t: 0 };
  clock.now = () => clock.t;
  clock.sleep = (ms) => {
    clock.t += ms;
    return new Promise((resolve) => setImmediate(resolve));
  };
  return clock;
}

export function fakeChannel(label = 'file-transfer') {
  return {
    label, readyState: 'open', bufferedAmount: 0, sent: [], onSend: null,
    send(data) {
      if (this.readyState !== 'open') throw new Error('not open');
      this.sent.push(typeof data === 'string' ? JSON.parse(data) : data);
      this.onSend?.(this.sent[this.sent.length - 1]);
    },
    texts() { return this.sent.filter((m) => !(m instanceof Uint8Array)); },
    frames() { return this.sent.filter((m) => m instanceof Uint8Array); },
  };
}

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

export function patternBytes(n, seed = 1) {
  const out = new Uint8Array(n);
  let x = (seed * 2654435761 + 1) >>> 0;
  for (let i = 0; i < n; i += 1) {
    x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}
