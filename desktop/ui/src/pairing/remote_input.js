// Input packets that reach the answering side of an offline pairing go on to the native input.
// The host checks one replay number per stream (transient and reliable events) across the whole
// process, so the packets are numbered again here for each pairing, and every pairing opens with a
// ResetState numbered 0, which sets the host's numbers back: a second pairing, whose own numbers
// start low again, is then never taken for a replay.
import { EV, isTransient, packetType, setSequence } from '../controller/packets.js';

export const HEADER_BYTES = 13;

export function resetPacket(nowMs) {
  const packet = new Uint8Array(HEADER_BYTES);
  const view = new DataView(packet.buffer);
  const now = Math.max(0, Math.floor(nowMs));
  view.setUint32(0, 0);
  view.setUint32(4, Math.floor(now / 2 ** 32) >>> 0);
  view.setUint32(8, now % 2 ** 32);
  packet[12] = EV.ResetState;
  return packet;
}

// Returns number(bytes) → the packets to hand over, in order ([] for one too short to be a packet).
export function createRemoteInputNumbering(now = Date.now) {
  const counters = { reliable: 0, transient: 0 };
  let opened = false;
  return (bytes) => {
    if (!bytes || bytes.length < HEADER_BYTES) return [];
    const out = [];
    if (!opened) {
      opened = true;
      out.push(resetPacket(now()));
    }
    const packet = Uint8Array.from(bytes);
    const stream = isTransient(packetType(packet)) ? 'transient' : 'reliable';
    counters[stream] = (counters[stream] + 1) >>> 0;
    setSequence(packet, counters[stream]);
    out.push(packet);
    return out;
  };
}

// One forwarder per pairing: numbers each packet and hands them to `deliver` (the native command)
// strictly one after another, in arrival order, whatever the channel.
export function createRemoteInputForwarder(deliver, now = Date.now) {
  const number = createRemoteInputNumbering(now);
  let chain = Promise.resolve();
  return (bytes) => {
    const packets = number(bytes);
    const run = chain.then(async () => {
      for (const p of packets) await deliver(p);
    });
    chain = run.catch(() => {});
    return run;
  };
}
