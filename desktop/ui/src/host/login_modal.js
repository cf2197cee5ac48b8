// The host-login modal: this page controls a host that sits at its login screen (login_required);
// the user sends the unattended password and the OS login credentials as login_input.
import { controllerHooks } from '../roles.js';
import { sendSignal } from '../signaling.js';

const $ = (id) => document.getElementById(id);
const state = { target: null, sessionId: null, password: '', platform: '', reason: '' };

export const ASCII_ALNUM = /^[A-Za-z0-9]+$/;

export function loginDescription(platform) {
  const p = platform ? ` (${platform})` : '';
  if (platform === 'macos') return `macOS 主機目前處於鎖定狀態${p}。請輸入 Zavro 值守密碼與 macOS 登入密碼解鎖，或在畫面中直接點擊並輸入密碼。`;
  if (platform === 'windows') return `Windows 主機目前處於鎖定狀態${p}。請輸入 Zavro 值守密碼與 Windows 登入憑證進行解鎖。`;
  return `主機目前處於系統登入/鎖定畫面${p}。請輸入 Zavro 值守密碼與系統登入密碼。`;
}

// The status text that stops a submit, or null when the fields may be sent.
export function checkLoginFields({ authPassword, loginPassword, username, platform, reason }) {
  if (!authPassword || !loginPassword) return 'Both password fields are required.';
  if (platform === 'windows' && reason === 'windows_locked_password_supported') {
    if ((username && !ASCII_ALNUM.test(username)) || !ASCII_ALNUM.test(loginPassword)) {
      return 'Windows lock-screen auto login supports only letters and digits for reliable keyboard-layout-independent input.';
    }
  }
  return null;
}

const setStatus = (text) => ($('host-login-status').textContent = text);
const callEnded = () => {
  const s = controllerHooks.connectionState();
  return !s || s === 'disconnected' || s === 'failed';
};

export function openHostLogin(msg) {
  state.target = typeof msg.source === 'string' ? msg.source : null;
  const sid = controllerHooks.sessionId?.();
  state.sessionId = typeof sid === 'string' && sid !== '' ? sid : null;
  state.password = controllerHooks.callPin?.() || '';
  state.platform = typeof msg.platform === 'string' ? msg.platform : '';
  state.reason = typeof msg.reason === 'string' ? msg.reason : '';
  $('host-login-desc').textContent = loginDescription(state.platform);
  setStatus('');
  for (const id of ['host-login-auth-password', 'host-login-username', 'host-login-password']) $(id).value = '';
  $('host-login-auth-row').style.display = '';
  $('host-login-username-row').style.display = state.platform === 'macos' ? 'none' : '';
  $('host-login-password-row').style.display = '';
  const btn = $('btn-submit-host-login');
  btn.style.display = '';
  btn.disabled = false;
  $('host-login-modal').style.display = 'flex';
  setTimeout(() => $('host-login-auth-password').focus(), 50);
}

export function closeHostLogin() {
  Object.assign(state, { target: null, sessionId: null, password: '', platform: '', reason: '' });
  $('host-login-modal').style.display = 'none';
  if (callEnded()) controllerHooks.endSessionView();
}

async function submit() {
  if (state.target === null) return;
  const authPassword = $('host-login-auth-password').value;
  const loginPassword = $('host-login-password').value;
  const username = $('host-login-username').value.trim() || undefined;
  const problem = checkLoginFields({ authPassword, loginPassword, username, platform: state.platform, reason: state.reason });
  if (problem) {
    setStatus(problem);
    return;
  }
  if (!state.password) state.password = authPassword;
  const btn = $('btn-submit-host-login');
  btn.disabled = true;
  setStatus('Sending login input...');
  try {
    await sendSignal({ type: 'login_input', target: state.target, username, authPassword, loginPassword, sessionId: state.sessionId });
  } catch (err) {
    btn.disabled = false;
    setStatus(`Failed to send login input: ${err instanceof Error ? err.message : String(err)}`);
  }
}

export function handleLoginResult(msg) {
  $('btn-submit-host-login').disabled = false;
  const message = typeof msg.message === 'string' && msg.message !== '' ? msg.message : null;
  if (msg.success === true) {
    setStatus(message ?? '登入憑證已送出，正在等待主機解鎖與桌面 Session...');
    const target = state.target;
    const password = state.password;
    setTimeout(() => {
      closeHostLogin();
      if (callEnded() && target && password) controllerHooks.startCall(target, password);
    }, 2000);
  } else {
    setStatus(`登入失敗: ${message ?? '未知錯誤'}`);
  }
}

export const loginTarget = () => state.target;

export function setupHostLoginModal() {
  $('btn-submit-host-login')?.addEventListener('click', submit);
  $('btn-close-host-login')?.addEventListener('click', closeHostLogin);
}
