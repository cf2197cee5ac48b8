import { test } from 'node:test';
import assert from 'node:assert/strict';
import QRCode from 'qrcode';
import { createRemoteInputForwarder } from '../src/pairing/remote_input.js';
import { buildInputPacket, createCounters, body, EV } from '../src/controller/packets.js';
import { drawSdpQr, QR_OPTIONS } from '../src/pairing/sdp_qr.js';
import { sdpFromField } from '../src/pairing/sdp_field.js';

const seq = (p) => new DataView(p.buffer, p.byteOffset).getUint32(0);
const summary = (list) => list.map((p) => `${p[12].toString(16)}#${seq(p)}`);

test('forwarded input: every pairing opens with a reset numbered 0 and numbers each stream afresh', async () => {
  // The offering page's own numbers, already high, and mixed on two channels.
  const sender = createCounters();
  sender.reliable = 900;
  sender.transient = 5000;
  const packets = [
    buildInputPacket(EV.MouseMove, body.mouseMove(0.1, 0.1), sender),
    buildInputPacket(EV.MouseDown, body.mouseButton(1, 0.1, 0.1), sender),
    buildInputPacket(EV.MouseMove, body.mouseMove(0.2, 0.2), sender),
    buildInputPacket(EV.MouseUp, body.mouseButton(1, 0.2, 0.2), sender),
  ];
  for (let pairing = 0; pairing < 2; pairing += 1) {
    const delivered = [];
    const forward = createRemoteInputForwarder(async (p) => {
      delivered.push(p);
    }, () => 1234);
    await Promise.all([...packets, new Uint8Array(5)].map((p) => forward(p)));
    assert.deepEqual(summary(delivered), ['ff#0', '1#1', '2#1', '1#2', '3#2'], `pairing ${pairing + 1}`);
    assert.deepEqual(Array.from(delivered[1].subarray(13)), Array.from(packets[0].subarray(13)), 'bodies pass unchanged');
  }
  assert.equal(seq(packets[0]), 5001, "the received packet itself is not rewritten");
});

test('forwarded input keeps arrival order even when a delivery is slow, and a failed one does not stop the rest', async () => {
  const delivered = [];
  let first = true;
  const forward = createRemoteInputForwarder(async (p) => {
    if (first) {
      first = false;
      await new Promise((r) => setImmediate(r));
      throw new Error('busy');
    }
    delivered.push(p[12]);
  });
  const counters = createCounters();
  const a = forward(buildInputPacket(EV.KeyDown, body.key(65, 0), counters));
  const b = forward(buildInputPacket(EV.KeyUp, body.key(65, 0), counters));
  await assert.rejects(a, /busy/);
  await b;
  assert.deepEqual(delivered, [EV.KeyUp]);
});

function fakeCanvas() {
  const ctx = {
    clearRect() {},
    createImageData: (w, h) => ({ data: new Uint8ClampedArray(w * h * 4) }),
    putImageData() {},
  };
  return { width: 0, height: 0, style: {}, getContext: () => ctx };
}

test('the offer QR: drawn at 200 px level L for a normal SDP, hidden with a warning when the SDP is too long', async () => {
  const toCanvas = (c, text, o) => QRCode.toCanvas(c, text, o);
  const sdp = 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n' + 'a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\r\n'.repeat(8);
  const ok = { container: { style: { display: 'none' } }, canvas: fakeCanvas(), toCanvas, log: () => assert.fail('no warning') };
  assert.equal(await drawSdpQr(sdp, ok), true);
  assert.equal(ok.container.style.display, 'flex');
  assert.equal(ok.canvas.width, 200);
  assert.equal(QR_OPTIONS.errorCorrectionLevel, 'L');

  // Random text barely compresses: past a version-40 code's capacity at level L.
  let noise = '';
  for (let i = 0; i < 4000; i += 1) noise += String.fromCharCode(33 + Math.floor(Math.random() * 90));
  const warnings = [];
  const long = { container: { style: { display: 'flex' } }, canvas: fakeCanvas(), toCanvas, log: (m, level) => warnings.push([m, level]) };
  assert.equal(await drawSdpQr(`v=0\r\na=x:${noise}\r\n`, long), false);
  assert.equal(long.container.style.display, 'none');
  assert.equal(warnings.length, 1);
  assert.match(warnings[0][0], /^\[QR\] SDP QR code 生成失敗:/);
  assert.equal(warnings[0][1], 'warn');
});

test('a pasted SDP gets back the final line break that trimming took, with CRLF lines', () => {
  assert.equal(sdpFromField('  v=0\no=- 1\na=x\n\n'), 'v=0\r\no=- 1\r\na=x\r\n');
  assert.equal(sdpFromField('v=0\r\na=x'), 'v=0\r\na=x\r\n');
  assert.equal(sdpFromField(' \n\t'), '');
});
