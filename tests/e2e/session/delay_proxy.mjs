// A UDP forwarder on loopback that holds every datagram for a while in each direction, so a
// session between two loopback peers has a real round-trip time, and that can drop everything for
// a while (an outage). The controller is told only the forwarder's address; the host learns the
// controller as whatever address its checks arrive from.
import { createSocket } from 'node:dgram';

export async function startDelayProxy(oneWayMs) {
  const socket = createSocket('udp4');
  let target = null;
  let client = null;
  let dropping = false;
  let dropped = 0;
  // Datagrams still held when the forwarder closes are dropped, not sent on a closed socket (a
  // busy machine runs their timers late).
  const held = new Set();
  let closed = false;
  socket.on('message', (msg, from) => {
    if (!target) return;
    if (dropping) {
      dropped += 1;
      return;
    }
    const fromTarget = from.address === target.address && from.port === target.port;
    if (!fromTarget) client = { address: from.address, port: from.port };
    const to = fromTarget ? client : target;
    if (!to) return;
    const send = () => {
      if (!closed) socket.send(msg, to.port, to.address, () => {});
    };
    if (oneWayMs > 0) {
      const timer = setTimeout(() => {
        held.delete(timer);
        send();
      }, oneWayMs);
      held.add(timer);
    } else {
      send();
    }
  });
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  const port = socket.address().port;
  return {
    port,
    // A route for connect() (the host's candidate as the page gets it): the host's first UDP candidate on loopback becomes the forwarder's
    // target and is handed on with the forwarder's port; every other candidate is dropped.
    route(c) {
      // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> ...
      const parts = (c.candidate ?? '').split(' ');
      if (target || parts.length < 8 || parts[2].toUpperCase() !== 'UDP' || parts[4] !== '127.0.0.1') return null;
      target = { address: parts[4], port: Number(parts[5]) };
      parts[5] = String(port);
      return { ...c, candidate: parts.join(' ') };
    },
    // A new call: the next host candidate routed becomes the target.
    retarget() {
      target = null;
      client = null;
    },
    // While on, every datagram either way is dropped; returns how many were dropped so far.
    drop(on) {
      dropping = on;
      return dropped;
    },
    close: () => {
      closed = true;
      held.forEach(clearTimeout);
      held.clear();
      socket.close();
    },
  };
}
