import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { EV, body, buildInputPacket, createCounters } from '../src/controller/packets.js';
import { createInputSender } from '../src/controller/input_sender.js';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const golden = JSON.parse(fs.readFileSync(path.join(root, 'tests/fixtures/input_packets.json'), 'utf8'));
const hex = (u8) => Buffer.from(u8).toString('hex');

test('the writer produces the golden packets the host decodes', () => {
  assert.ok(golden.packets.length > 0);
  for (const g of golden.packets) {
    const { type, body: fn, args } = g.writer;
    const transient = [1, 4, 7, 9].includes(type);
    const counters = { reliable: transient ? 0 : g.seq - 1, transient: transient ? g.seq - 1 : 0 };
    assert.equal(hex(buildInputPacket(type, body[fn](...args), counters, g.timestamp_ms)), g.hex, g.name);
  }
});

test('each class numbers its own packets from 1, and hostile values never wrap', () => {
  const c = createCounters();
  const seq = (p) => new DataView(p.buffer).getUint32(0);
  assert.equal(seq(buildInputPacket(EV.MouseMove, body.mouseMove(0, 0), c, 0)), 1);
  assert.equal(seq(buildInputPacket(EV.MouseDown, body.mouseButton(1, 0, 0), c, 0)), 1);
  assert.equal(seq(buildInputPacket(EV.MouseScroll, body.scroll(0, 0), c, 0)), 2);
  assert.equal(seq(buildInputPacket(EV.KeyUp, body.key(65, 0), c, 0)), 2);
  const view = (u8) => new DataView(u8.buffer);
  assert.deepEqual([view(body.scroll(Infinity, NaN)).getInt16(0), view(body.scroll(Infinity, NaN)).getInt16(2)], [0, 0]);
  assert.equal(view(body.scroll(-1e9, 0)).getInt16(0), -32768);
  assert.equal(view(body.mouseMove(NaN, 2)).getFloat32(0), 0);
  assert.equal(view(body.mouseMove(NaN, 2)).getFloat32(4), 1);
  assert.equal(view(body.pen(0, 0, 7, 0, 0)).getUint16(8), 65535);
});

function channel(readyState = 'open', bufferedAmount = 0) {
  return { readyState, bufferedAmount, sent: [], send(p) { this.sent.push(p); } };
}

function harness({ control = channel(), unreliable = channel() } = {}) {
  let t = 0;
  const logs = [];
  const rebuilds = [];
  const call = { slots: { inputControl: control, inputUnreliable: unreliable }, counters: createCounters(), rebuild: (r) => rebuilds.push(r) };
  const sender = createInputSender(call, { log: (m, l) => logs.push([l, m]), now: () => t });
  return { sender, call, logs, rebuilds, control, unreliable, tick: (ms) => { t += ms; } };
}
const seqOf = (p) => new DataView(p.buffer).getUint32(0);

test('the sender routes by class and by backlog', () => {
  // Transient events go unreliable; reliable ones on input-control.
  let h = harness();
  h.sender.event(EV.MouseMove, body.mouseMove(0.5, 0.5));
  h.sender.event(EV.KeyDown, body.key(65, 0));
  assert.equal(h.unreliable.sent.length, 1);
  assert.equal(h.control.sent.length, 1);

  // Without input-unreliable a move takes the next reliable number and goes on input-control.
  h = harness({ unreliable: null });
  h.sender.event(EV.KeyDown, body.key(65, 0));
  h.sender.event(EV.MouseMove, body.mouseMove(0.1, 0.1));
  assert.deepEqual(h.control.sent.map(seqOf), [1, 2]);

  const cases = [
    // [what, control, unreliable, type, sent on control, sent unreliable, rebuild]
    ['unreliable above 4 KiB drops a move', channel(), channel('open', 4097), EV.MouseMove, 0, 0, false],
    ['reliable above 8 KiB drops a move', channel('open', 8193), null, EV.MouseMove, 0, 0, false],
    ['reliable above 8 KiB still takes a key', channel('open', 8193), null, EV.KeyDown, 1, 0, false],
    ['reliable above 64 KiB refuses a key and asks for a rebuild', channel('open', 65537), null, EV.KeyDown, 0, 0, true],
    ['a closed control channel drops a key', channel('closed'), channel(), EV.KeyDown, 0, 0, false],
    ['a closing unreliable channel sends the move reliably', channel(), channel('closing'), EV.MouseScroll, 1, 0, false],
  ];
  for (const [what, control, unreliable, type, onControl, onUnreliable, rebuild] of cases) {
    h = harness({ control, unreliable });
    const b = type === EV.KeyDown ? body.key(65, 0) : type === EV.MouseScroll ? body.scroll(1, 1) : body.mouseMove(0, 0);
    h.sender.event(type, b);
    assert.equal(control.sent.length, onControl, what);
    assert.equal(unreliable ? unreliable.sent.length : 0, onUnreliable, what);
    assert.deepEqual(h.rebuilds, rebuild ? ['input-control queue exceeded 65536 bytes'] : [], what);
  }
});

test('backlog warnings share one limiter of one per 2 s; the closed-channel warning names the state', () => {
  const h = harness({ control: channel('open', 9000), unreliable: channel('open', 5000) });
  h.sender.event(EV.MouseMove, body.mouseMove(0, 0));
  h.sender.event(EV.PenMove, body.pen(0, 0, 0, 0, 0));
  h.call.slots.inputUnreliable = null;
  h.sender.event(EV.MouseMove, body.mouseMove(0, 0));
  assert.equal(h.logs.length, 1);
  assert.match(h.logs[0][1], /^\[Input\] unreliable backlog 5000 bytes; dropping stale transient event 0x01$/);
  h.tick(2000);
  h.sender.event(EV.MouseMove, body.mouseMove(0, 0));
  assert.equal(h.logs.length, 2);
  assert.match(h.logs[1][1], /reliable backlog 9000 bytes; dropping transient event 0x01/);

  const closed = harness({ control: channel('connecting') });
  closed.sender.event(EV.ResetState, body.empty());
  assert.deepEqual(closed.logs, [['warn', '[Input] 可靠通道未開啟，丟棄事件 0xff (state=connecting)']]);
});
