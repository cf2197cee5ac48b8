// Draws an offer's pairing code as a QR code; an SDP too long for the code leaves it hidden.
import { makeSdpCode } from './sdp_code.js';

export const QR_OPTIONS = Object.freeze({
  width: 200,
  margin: 1,
  errorCorrectionLevel: 'L',
  color: { dark: '#000000', light: '#ffffff' },
});

// toCanvas(canvas, text, options) → Promise (the qrcode package's); resolves to whether it was drawn.
export async function drawSdpQr(sdp, { container, canvas, toCanvas, log }) {
  if (!container || !canvas) return false;
  try {
    const code = await makeSdpCode(sdp);
    await toCanvas(canvas, code, QR_OPTIONS);
    container.style.display = 'flex';
    return true;
  } catch (err) {
    container.style.display = 'none';
    log(`[QR] SDP QR code 生成失敗: ${err && err.message ? err.message : err}`, 'warn');
    return false;
  }
}
