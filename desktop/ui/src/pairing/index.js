// Offline pairing: two pages connect without the signaling server by carrying an SDP offer and its
// answer between them by hand (text, or a QR code of the offer).
import QRCode from 'qrcode';
import { t } from '../i18n.js';
import { log } from '../log_panel.js';
import { controllerCall } from '../controller/index.js';
import { writeLocalClipboard } from '../controller/clipboard.js';
import { drawSdpQr } from './sdp_qr.js';
import { sdpFromField } from './sdp_field.js';

const $ = (id) => document.getElementById(id);
const errText = (err) => (err && err.message ? err.message : String(err));

function showLocalSdp(sdp) {
  const field = $('txt-local-sdp');
  if (field) {
    field.value = sdp;
    field.select();
  }
  writeLocalClipboard(sdp).catch(() => {});
}

function qrTarget() {
  return { container: $('sdp-qr-container'), canvas: $('sdp-qr-canvas') };
}

async function generateOffer() {
  const call = controllerCall();
  if (!call) return;
  try {
    const qr = qrTarget();
    if (qr.container) qr.container.style.display = 'none';
    const pc = call.startManual('offer', (gatheredPc) => {
      if (call.pc !== gatheredPc) return; // replaced meanwhile
      const sdp = gatheredPc.localDescription.sdp;
      showLocalSdp(sdp);
      drawSdpQr(sdp, { ...qrTarget(), toCanvas: (c, text, o) => QRCode.toCanvas(c, text, o), log });
      window.alert(t('alert_sdp_success'));
    });
    call.createChannels(pc, { systemControl: false });
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
  } catch (err) {
    window.alert(t('alert_sdp_fail') + errText(err));
  }
}


async function applyRemoteSdp() {
  const text = sdpFromField($('txt-remote-sdp')?.value);
  if (!text) {
    window.alert(t('alert_sdp_empty'));
    return;
  }
  const call = controllerCall();
  if (!call) return;
  try {
    const current = call.pc;
    if (current && current.localDescription && current.localDescription.type === 'offer') {
      await current.setRemoteDescription({ type: 'answer', sdp: text });
      call.remoteDescriptionSet = true;
      window.alert(t('alert_sdp_applied'));
      return;
    }
    const qr = qrTarget();
    if (qr.container) qr.container.style.display = 'none';
    const pc = call.startManual('answer', (gatheredPc) => {
      if (call.pc !== gatheredPc) return;
      showLocalSdp(gatheredPc.localDescription.sdp);
      window.alert(t('alert_answer_generated'));
    });
    await pc.setRemoteDescription({ type: 'offer', sdp: text });
    call.remoteDescriptionSet = true;
    const answer = await pc.createAnswer();
    await pc.setLocalDescription(answer);
  } catch (err) {
    window.alert(t('alert_sdp_apply_fail') + errText(err));
  }
}

export function setupOfflinePairing() {
  const toggle = $('chk-offline-sdp-mode');
  const panel = $('offline-sdp-panel');
  if (toggle && panel) {
    toggle.addEventListener('change', () => {
      panel.style.display = toggle.checked ? 'flex' : 'none';
    });
  }
  $('btn-gen-local-sdp')?.addEventListener('click', generateOffer);
  $('btn-apply-remote-sdp')?.addEventListener('click', applyRemoteSdp);
}
