// The controller's binary input packets: a 12-byte big-endian header (sequence number, sender
// time as two u32 words, high first), the event type byte and the event body.
export const EV = Object.freeze({
  MouseMove: 0x01,
  MouseDown: 0x02,
  MouseUp: 0x03,
  MouseScroll: 0x04,
  KeyDown: 0x05,
  KeyUp: 0x06,
  MouseRelativeMove: 0x07,
  TextInput: 0x08,
  PenMove: 0x09,
  ResetState: 0xff,
});

export const MOD = Object.freeze({ Shift: 1, Control: 2, Alt: 4, Meta: 8 });

const TRANSIENT = new Set([EV.MouseMove, EV.MouseScroll, EV.MouseRelativeMove, EV.PenMove]);

// Pointer motion, wheel and pen samples may be dropped; everything else must arrive.
export function isTransient(type) {
  return TRANSIENT.has(type);
}

// One counter per class; the host checks that each channel's numbers only increase.
export function createCounters() {
  return { reliable: 0, transient: 0 };
}

export function resetCounters(counters) {
  counters.reliable = 0;
  counters.transient = 0;
}

export function buildInputPacket(type, body, counters, nowMs = Date.now()) {
  const cls = isTransient(type) ? 'transient' : 'reliable';
  counters[cls] = (counters[cls] + 1) >>> 0;
  const packet = new Uint8Array(13 + body.length);
  const view = new DataView(packet.buffer);
  const now = Math.max(0, Math.floor(nowMs));
  view.setUint32(0, counters[cls]);
  view.setUint32(4, Math.floor(now / 2 ** 32) >>> 0);
  view.setUint32(8, now % 2 ** 32);
  packet[12] = type;
  packet.set(body, 13);
  return packet;
}

export function packetType(packet) {
  return packet[12];
}

export function setSequence(packet, seq) {
  new DataView(packet.buffer, packet.byteOffset, packet.byteLength).setUint32(0, seq >>> 0);
}

export function clamp01(v) {
  if (!Number.isFinite(v)) return 0;
  return Math.min(1, Math.max(0, v));
}

// Wheel deltas beyond i16 are clamped, not wrapped (a wrap would reverse the direction).
export function clampI16(v) {
  if (!Number.isFinite(v)) return 0;
  return Math.min(32767, Math.max(-32768, Math.round(v)));
}

function finiteOr0(v) {
  return Number.isFinite(v) ? v : 0;
}

function writer(size) {
  const bytes = new Uint8Array(size);
  return { bytes, view: new DataView(bytes.buffer) };
}

export const body = {
  mouseMove(x, y) {
    const w = writer(8);
    w.view.setFloat32(0, clamp01(x));
    w.view.setFloat32(4, clamp01(y));
    return w.bytes;
  },
  mouseButton(button, x, y) {
    const w = writer(9);
    w.view.setUint8(0, button);
    w.view.setFloat32(1, clamp01(x));
    w.view.setFloat32(5, clamp01(y));
    return w.bytes;
  },
  scroll(dx, dy) {
    const w = writer(4);
    w.view.setInt16(0, clampI16(dx));
    w.view.setInt16(2, clampI16(dy));
    return w.bytes;
  },
  key(vk, modifiers) {
    const w = writer(3);
    w.view.setUint16(0, vk & 0xffff);
    w.view.setUint8(2, modifiers & 0xff);
    return w.bytes;
  },
  relativeMove(dx, dy) {
    const w = writer(8);
    w.view.setFloat32(0, finiteOr0(dx));
    w.view.setFloat32(4, finiteOr0(dy));
    return w.bytes;
  },
  text(text) {
    return new TextEncoder().encode(text);
  },
  pen(x, y, pressure, tiltX, tiltY) {
    const w = writer(12);
    w.view.setFloat32(0, clamp01(x));
    w.view.setFloat32(4, clamp01(y));
    w.view.setUint16(8, Math.round(clamp01(pressure) * 65535));
    const tilt = (t) => Math.round(Math.min(90, Math.max(-90, finiteOr0(t))));
    w.view.setInt8(10, tilt(tiltX));
    w.view.setInt8(11, tilt(tiltY));
    return w.bytes;
  },
  empty() {
    return new Uint8Array(0);
  },
};

// Modifier bits of a keyboard or pointer event.
export function modifiersOf(e) {
  return (e.shiftKey ? MOD.Shift : 0) | (e.ctrlKey ? MOD.Control : 0) | (e.altKey ? MOD.Alt : 0) | (e.metaKey ? MOD.Meta : 0);
}
