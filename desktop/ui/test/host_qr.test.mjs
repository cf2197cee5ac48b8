// The device-ID code: level M, one module of quiet zone, and it reads back as the exact text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import QRCode from 'qrcode';
import jsQR from 'jsqr';
import { ID_QR_OPTIONS, connectCodeText } from '../src/host/panel.js';

function render(qr, margin, scale) {
  const n = qr.modules.size;
  const side = (n + 2 * margin) * scale;
  const rgba = new Uint8ClampedArray(side * side * 4).fill(255);
  for (let y = 0; y < n; y++) {
    for (let x = 0; x < n; x++) {
      if (!qr.modules.get(y, x)) continue;
      for (let dy = 0; dy < scale; dy++) {
        for (let dx = 0; dx < scale; dx++) {
          const i = (((y + margin) * scale + dy) * side + (x + margin) * scale + dx) * 4;
          rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
        }
      }
    }
  }
  return { rgba, side };
}

test('the device-ID code decodes to the exact text', () => {
  assert.equal(ID_QR_OPTIONS.errorCorrectionLevel, 'M');
  assert.equal(ID_QR_OPTIONS.margin, 1);
  assert.equal(ID_QR_OPTIONS.width, 160);
  const text = connectCodeText('123-456-789');
  assert.equal(text, 'Zavro://connect/123-456-789');
  const qr = QRCode.create(text, { errorCorrectionLevel: ID_QR_OPTIONS.errorCorrectionLevel });
  assert.equal(qr.version, 2, 'the smallest version that holds the text at level M');
  const { rgba, side } = render(qr, ID_QR_OPTIONS.margin, 6);
  assert.equal(jsQR(rgba, side, side)?.data, text);
});
