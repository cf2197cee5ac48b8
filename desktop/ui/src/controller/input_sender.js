// Puts input packets on the call's two input channels: transient events go unreliable when they
// can and are dropped rather than queued behind a backlog; a reliable backlog asks for a rebuild.
import { buildInputPacket, isTransient, packetType, setSequence } from './packets.js';

export const UNRELIABLE_LIMIT = 4 * 1024;
export const RELIABLE_TRANSIENT_LIMIT = 8 * 1024;
export const RELIABLE_LIMIT = 64 * 1024;
const WARN_EVERY_MS = 2000;

const hex = (type) => type.toString(16).padStart(2, '0');
const isOpen = (ch) => Boolean(ch) && ch.readyState === 'open';

// call: { slots, counters, rebuild(reason) }; log(message, level); now() in ms.
export function createInputSender(call, { log, now = Date.now }) {
  let lastWarn = -Infinity;
  const warn = (msg) => {
    const t = now();
    if (t - lastWarn < WARN_EVERY_MS) return;
    lastWarn = t;
    log(msg, 'warn');
  };

  function send(packet) {
    const type = packetType(packet);
    const transient = isTransient(type);
    const unreliable = call.slots.inputUnreliable;
    if (transient && isOpen(unreliable)) {
      const amount = unreliable.bufferedAmount;
      if (amount > UNRELIABLE_LIMIT) {
        warn(`[Input] unreliable backlog ${amount} bytes; dropping stale transient event 0x${hex(type)}`);
        return false;
      }
      unreliable.send(packet);
      return true;
    }
    if (transient) {
      // Renumbered in the reliable stream, whose channel the host checks separately.
      call.counters.reliable = (call.counters.reliable + 1) >>> 0;
      setSequence(packet, call.counters.reliable);
    }
    const control = call.slots.inputControl;
    if (!isOpen(control)) {
      if (!transient) {
        log(`[Input] 可靠通道未開啟，丟棄事件 0x${hex(type)} (state=${control ? control.readyState : 'null'})`, 'warn');
      }
      return false;
    }
    const b = control.bufferedAmount;
    if (transient && b > RELIABLE_TRANSIENT_LIMIT) {
      warn(`[Input] reliable backlog ${b} bytes; dropping transient event 0x${hex(type)}`);
      return false;
    }
    if (b > RELIABLE_LIMIT) {
      warn(`[Input] reliable backlog ${b} bytes; rebuilding the transport before control becomes unresponsive`);
      call.rebuild(`input-control queue exceeded ${RELIABLE_LIMIT} bytes`);
      return false;
    }
    control.send(packet);
    return true;
  }

  return {
    send,
    // Builds and sends one event.
    event(type, body) {
      return send(buildInputPacket(type, body, call.counters, now()));
    },
  };
}
