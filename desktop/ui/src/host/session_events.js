// The native session's page events: video status lines, peer-connection states and local
// candidates that the native side could not route itself.
import { invoke, listen } from '../native.js';
import { showToast } from '../toast.js';

const NOTICE_GAP_MS = 60_000;
let lastNotice = -Infinity;

function loggedOutNotice() {
  const box = document.createElement('div');
  for (const line of ['偵測到被控端可能已登出，遠端畫面已無法擷取。', '請改用「鎖定螢幕」而非「登出」；或於被控端啟用「自動登入」維持連線。']) {
    const p = document.createElement('p');
    p.textContent = line;
    box.append(p);
  }
  const btn = document.createElement('button');
  btn.type = 'button';
  btn.className = 'btn btn-secondary';
  btn.textContent = '開啟自動登入設定';
  btn.addEventListener('click', () => invoke('open_login_items_settings').catch((err) => console.warn('open_login_items_settings failed:', err)));
  box.append(btn);
  return box;
}

export function handleVideoStatus(payload, now = Date.now()) {
  const text = typeof payload === 'string' ? payload : JSON.stringify(payload);
  if (text.includes('[DIAG]')) {
    console.debug(`[WebRTC-Video] ${text}`);
    return;
  }
  console.error(`[WebRTC-Video] 影像處理發生問題: ${text}`);
  if (text.startsWith('LOGGED_OUT:') && now - lastNotice >= NOTICE_GAP_MS) {
    lastNotice = now;
    showToast(loggedOutNotice(), 'warn', 15_000);
  }
}

export async function listenSessionEvents(hostFlow) {
  await Promise.all([
    listen('native-video-status', (e) => handleVideoStatus(e.payload)),
    listen('native-webrtc-state', (e) => {
      console.log(`[WebRTC-Native] 狀態變更: ${e.payload}`);
      hostFlow.sessionState(e.payload);
    }),
    listen('native-ice-candidate', (e) => hostFlow.forwardNativeCandidate(e.payload)),
  ]);
}
