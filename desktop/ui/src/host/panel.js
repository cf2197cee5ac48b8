// The host control panel (desktop mode): signaling badge and reconnect, device ID with copy and QR,
// unattended password, permissions, first run, network indicator, TURN editor, privacy and
// start-at-login switches, status poll, smart quality with the simulator, and diagnostics.
import QRCode from 'qrcode';
import { currentLanguage, onLanguageApplied, t, tOr } from '../i18n.js';
import { invoke, isNative, listen } from '../native.js';
import { checkPassword, refusalKey } from '../password_rule.js';
import { DEVICE_ID_STORAGE, identity, makeDeviceId, showId } from '../roles.js';
import { onSignalingStatus, retryTimeText, signalingRetryAt } from '../signaling.js';
import { showToast } from '../toast.js';
import { TURN_STORAGE_KEY, checkTurnList } from './turn.js';

const $ = (id) => document.getElementById(id);
const on = (id, event, fn) => $(id)?.addEventListener(event, fn);
const errorText = (err) => (err instanceof Error ? err.message : String(err));
const show = (el, visible, display = '') => {
  if (el) el.style.display = visible ? display : 'none';
};

// ---- Signaling badge and reconnect ----
// What the badge shows for a signaling state, and the notice under it with the way out. Pure.
export function signalingBadge(state) {
  switch (state) {
    case 'connecting':
      return { text: 'status_connecting', look: 'status-connecting' };
    case 'online':
      return { text: 'status_online', look: 'status-active' };
    case 'id_refused':
      return { text: 'status_id_refused', look: 'status-inactive', notice: 'signaling_id_refused_help', newId: true };
    case 'no_device_key':
      return { text: 'status_no_device_key', look: 'status-inactive', notice: 'signaling_no_device_key_help' };
    case 'login_deferred':
      // It comes online by itself: connecting, with the time it tries again.
      return { text: 'status_connecting', look: 'status-connecting', notice: 'signaling_login_deferred_help', retryTime: true };
    default:
      return { text: 'status_offline', look: 'status-inactive' };
  }
}

let badgeState = 'offline';

// The notice row under the badge, made on first use (text only).
function signalingNotice() {
  const existing = $('signaling-notice');
  if (existing) return existing;
  const row = $('val-signaling-status')?.closest('.info-row');
  if (!row) return null;
  const box = document.createElement('div');
  box.id = 'signaling-notice';
  box.className = 'warning-banner';
  box.style.display = 'none';
  const text = document.createElement('span');
  text.id = 'txt-signaling-notice';
  const button = document.createElement('button');
  button.id = 'btn-new-device-id';
  button.type = 'button';
  button.className = 'btn btn-secondary';
  button.addEventListener('click', () => renewDeviceId().catch((err) => console.error('[Identity] no new device ID:', err)));
  box.append(text, button);
  row.after(box);
  return box;
}

export function paintSignalingBadge(state) {
  badgeState = state;
  const badge = $('val-signaling-status');
  if (!badge) return;
  const shown = signalingBadge(state);
  badge.classList.remove('status-active', 'status-inactive', 'status-connecting');
  badge.classList.add(shown.look);
  badge.textContent = t(shown.text);
  const box = shown.notice ? signalingNotice() : $('signaling-notice');
  if (!box) return;
  show(box, Boolean(shown.notice), 'flex');
  if (!shown.notice) return;
  $('txt-signaling-notice').textContent = shown.retryTime
    ? t(shown.notice, retryTimeText(signalingRetryAt(), currentLanguage()))
    : t(shown.notice, identity.myId, identity.myId);
  const button = $('btn-new-device-id');
  button.textContent = t('btn_new_device_id');
  show(button, Boolean(shown.newId));
}

function relabelBadge() {
  paintSignalingBadge(badgeState);
}

// The way out of a refused ID: a new ID, kept on disk first, then a login under it.
async function renewDeviceId() {
  const id = await invoke('keep_device_id', { id: makeDeviceId(), renew: true });
  if (typeof id !== 'string' || !/^[0-9]{9}$/.test(id)) throw new Error('the program kept no device ID');
  try {
    localStorage.setItem(DEVICE_ID_STORAGE, id);
  } catch {
    // The program's copy is the one read at the next start.
  }
  identity.myId = id;
  const shownId = $('val-my-id');
  if (shownId) shownId.textContent = showId(id);
  console.log(`[Identity] new device ID ${showId(id)}`);
  await invoke('start_native_signaling', { myId: id, pin: '' });
}

export function setupReconnectButton() {
  const btn = $('btn-reconnect-signaling');
  btn?.addEventListener('click', async () => {
    console.log(t('log_sig_manual_reconnect'));
    btn.textContent = '✓';
    try {
      await invoke('start_native_signaling', { myId: identity.myId, pin: '' });
      setTimeout(() => (btn.textContent = '🔄'), 1000);
    } catch (err) {
      console.error(t('log_sig_reconnect_failed'), err);
      btn.textContent = '❌';
      setTimeout(() => (btn.textContent = '🔄'), 1500);
    }
  });
}

// ---- Device ID: copy and QR ----
export const connectCodeText = (shownId) => `Zavro://connect/${shownId}`;

// Level M, smallest version, best mask (the encoder's defaults), one module of quiet zone.
export const ID_QR_OPTIONS = { errorCorrectionLevel: 'M', margin: 1, width: 160, color: { dark: '#000000', light: '#ffffff' } };

export async function drawIdQr(canvas, shownId) {
  await QRCode.toCanvas(canvas, connectCodeText(shownId), ID_QR_OPTIONS);
}

export function setupIdButtons({ writeClipboard }) {
  const idText = () => $('val-my-id')?.textContent ?? '';
  on('btn-copy-id', 'click', async () => {
    const btn = $('btn-copy-id');
    try {
      await writeClipboard(idText());
      btn.textContent = '✓';
      setTimeout(() => (btn.textContent = '📋'), 1500);
    } catch (err) {
      console.error('複製 ID 失敗:', err);
    }
  });
  const popup = $('id-qr-popup');
  on('btn-qr-id', 'click', async () => {
    const shown = idText();
    if (!shown || shown === 'Loading...') return;
    if (popup.classList.contains('show')) {
      popup.classList.remove('show');
      return;
    }
    try {
      await drawIdQr($('id-qr-canvas'), shown);
      popup.classList.add('show');
    } catch (err) {
      console.error('QR code failed:', err);
    }
  });
  // A click outside the popup and its button closes it before it reaches its target.
  document.addEventListener(
    'click',
    (e) => {
      if (!popup?.classList.contains('show')) return;
      if (popup.contains(e.target) || $('btn-qr-id')?.contains(e.target)) return;
      popup.classList.remove('show');
      e.stopPropagation();
      e.preventDefault();
    },
    true,
  );
}

// ---- Unattended password ----
// Resolves to whether a password is stored; undefined when the check failed (the badge stays).
export async function refreshPasswordBadge() {
  const badge = $('static-pwd-status-badge');
  try {
    const has = (await invoke('check_has_static_password')) === true;
    badge.textContent = has ? 'Configured (Secure)' : 'Not Set';
    badge.classList.toggle('status-active', has);
    badge.classList.toggle('status-inactive', !has);
    show($('btn-delete-static-pwd'), has);
    return has;
  } catch (err) {
    console.warn('檢查固定密碼狀態失敗:', err);
    return undefined;
  }
}

// The password may be stored by another path than this panel (`zvr_desktop --set-password`, a
// keyring tool): the badge is read again when the secret store reports a change and whenever the
// window is shown again, and a stored password also closes the first-run prompt.
export async function recheckPassword() {
  if ((await refreshPasswordBadge()) !== true) return;
  localStorage.setItem('Zavro_first_run_done', '1');
  show($('first-run-modal'), false);
}

// The visibility button says what a press does, in the page's language (its key is kept on the
// button, so a language switch relabels it).
function labelVisibility(plain) {
  const button = $('btn-toggle-static-pwd');
  if (!button) return;
  button.dataset.i18n = plain ? 'btn_hide' : 'btn_show';
  button.textContent = t(button.dataset.i18n);
}

function hidePasswordField() {
  const field = $('input-static-pwd');
  field.value = '';
  field.type = 'password';
  labelVisibility(false);
}

export async function setupPasswordControls() {
  labelVisibility(false);
  on('btn-toggle-static-pwd', 'click', () => {
    const field = $('input-static-pwd');
    const plain = field.type === 'password';
    field.type = plain ? 'text' : 'password';
    labelVisibility(plain);
  });
  on('btn-set-static-pwd', 'click', async () => {
    const typed = $('input-static-pwd').value;
    if (!typed.trim()) {
      window.alert(t('alert_input_static_password'));
      return;
    }
    const { password, refused } = checkPassword(typed);
    if (refused) {
      window.alert(t(refusalKey(refused)));
      return;
    }
    try {
      await invoke('set_static_password', { password });
      hidePasswordField();
      await refreshPasswordBadge();
      showToast(t('toast_static_password_success'), 'success');
    } catch (err) {
      window.alert(t('alert_set_static_password_fail') + errorText(err));
    }
  });
  on('btn-delete-static-pwd', 'click', async () => {
    if (!window.confirm(tOr('confirm_delete_static_password', 'Are you sure you want to delete the unattended password?'))) return;
    try {
      await invoke('delete_static_password');
      hidePasswordField();
      await refreshPasswordBadge();
      showToast(tOr('toast_delete_static_password_success', 'Unattended password deleted successfully.'), 'success');
    } catch (err) {
      window.alert(tOr('alert_delete_static_password_fail', 'Failed to delete password: ') + errorText(err));
    }
  });
  listen('static-password-changed', () => recheckPassword()).catch((err) => console.warn('static-password-changed:', err));
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') recheckPassword();
  });
  await refreshPasswordBadge();
}

// ---- First run ----
export async function setupFirstRun() {
  if (!isNative || localStorage.getItem('Zavro_first_run_done') === '1') return;
  const modal = $('first-run-modal');
  on('btn-first-run-go', 'click', () => {
    show(modal, false);
    localStorage.setItem('Zavro_first_run_done', '1');
    const field = $('input-static-pwd');
    field?.scrollIntoView({ behavior: 'smooth', block: 'center' });
    setTimeout(() => field?.focus(), 400);
  });
  on('btn-first-run-skip', 'click', () => show(modal, false));
  let has;
  try {
    has = (await invoke('check_has_static_password')) === true;
  } catch (err) {
    console.warn('[FirstRun] 無法檢查密碼狀態:', err);
    return;
  }
  if (has) localStorage.setItem('Zavro_first_run_done', '1');
  else show(modal, true, 'flex');
}

// ---- Modals that close on their close button and backdrop ----
export function wireModal(id, closeId) {
  const modal = $(id);
  if (!modal) return;
  on(closeId, 'click', () => show(modal, false));
  modal.addEventListener('click', (e) => {
    if (e.target === modal) show(modal, false);
  });
}

// ---- Permissions ----
// The banner and the guide speak of the host's own system: on Linux, of its X11 session.
const LINUX_PERMISSION_TEXTS = {
  'txt-permission-warning': 'err_linux_permissions_missing',
  'txt-perm-modal-desc': 'perm_modal_desc_linux',
  'txt-perm-modal-step-1': 'perm_modal_step_1_linux',
  'txt-perm-modal-step-2': 'perm_modal_step_2_linux',
  'txt-perm-modal-step-3': 'perm_modal_step_3_linux',
};
export function usePlatformPermissionTexts(platform, root = document) {
  if (platform !== 'linux') return;
  for (const [id, key] of Object.entries(LINUX_PERMISSION_TEXTS)) {
    const el = root.getElementById(id);
    if (!el) continue;
    el.dataset.i18n = key; // a later language switch keeps the system's own texts
    el.textContent = t(key);
  }
}

export async function checkPermissions() {
  let granted;
  try {
    granted = (await invoke('check_macos_permissions')) === true;
  } catch (err) {
    console.error('Failed to check macOS permissions:', err);
    return;
  }
  const banner = $('permission-warning-banner');
  const modal = $('permission-modal');
  on('btn-fix-permissions', 'click', () => show(modal, true, 'flex'));
  wireModal('permission-modal', 'btn-perm-modal-close');
  on('btn-perm-modal-trigger', 'click', async () => {
    try {
      if ((await invoke('check_macos_permissions')) === true) {
        show(banner, false);
        show(modal, false);
        window.alert('Permissions granted successfully! Application is ready.');
      } else {
        window.alert('Permissions still missing. Please ensure they are checked in macOS System Settings.');
      }
    } catch (err) {
      console.error('Failed to recheck macOS permissions:', err);
    }
  });
  if (!granted) {
    // The lock probe names the host's system.
    const probe = await invoke('check_host_screen_locked').catch(() => null);
    usePlatformPermissionTexts(probe?.platform);
    console.warn('macOS permissions are missing. Native prompt should have appeared.');
    show(banner, true, 'flex');
  }
}

// ---- Network indicator ----
function paintHealth(colour, textKey, descKey, fixVisible) {
  const dot = $('network-health-indicator');
  if (dot) dot.style.background = colour;
  const label = $('network-health-text');
  if (label) {
    label.dataset.i18n = textKey;
    label.textContent = t(textKey);
    label.style.color = colour;
  }
  const desc = $('network-health-desc');
  if (desc) {
    desc.dataset.i18n = descKey;
    desc.textContent = t(descKey);
  }
  show($('btn-fix-network'), fixVisible);
}

export function paintNetworkHealth(result) {
  if (result?.has_tailscale === true) paintHealth('#10b981', 'net_health_excellent', 'desc_tailscale_detected', false);
  else if (result?.has_ipv6 === true) paintHealth('#fbbf24', 'net_health_good', 'desc_ipv6_detected', true);
  else paintHealth('#ef4444', 'net_health_poor', 'desc_nat_warning', true);
}

async function checkNetworkHealth(paint) {
  try {
    const result = await invoke('check_network_health');
    if (paint) paintNetworkHealth(result);
  } catch (err) {
    console.warn('Network health check failed:', err);
  }
}

export function setupNetworkHealth() {
  if (isNative) {
    checkNetworkHealth(false);
    setInterval(() => checkNetworkHealth(true), 60_000);
  }
  on('btn-fix-network', 'click', () => show($('tailscale-guide-modal'), true, 'flex'));
  wireModal('tailscale-guide-modal', 'btn-ts-guide-close');
}

export function showBrowserNetworkState() {
  paintHealth('#10b981', 'net_health_web_client', 'desc_web_client_info', true);
}

// ---- Custom TURN editor ----
export function setupTurnEditor() {
  const area = $('ta-custom-turn');
  if (!area) return;
  area.value = localStorage.getItem(TURN_STORAGE_KEY) ?? '';
  on('btn-save-turn', 'click', () => {
    const text = area.value.trim();
    if (text === '') localStorage.removeItem(TURN_STORAGE_KEY);
    else {
      const checked = checkTurnList(text, (config) => new RTCPeerConnection(config));
      if (!checked.ok) {
        if (checked.detail) console.warn('[ICE] Custom TURN list refused:', checked.detail);
        window.alert(t('alert_turn_json_error'));
        return;
      }
      localStorage.setItem(TURN_STORAGE_KEY, checked.value);
    }
    showToast(t('toast_turn_saved'), 'success');
    setTimeout(() => location.reload(), 1000);
  });
}

// ---- Privacy and start at login ----
export function setupPrivacySwitch() {
  const box = $('chk-privacy-mode');
  box?.addEventListener('change', async () => {
    if (!isNative) {
      box.checked = !box.checked;
      return;
    }
    try {
      console.log(await invoke('toggle_privacy_mode', { enable: box.checked }));
    } catch (err) {
      console.error('切換隱私模式失敗:', err);
      box.checked = !box.checked;
    }
  });
}

export async function setupAutostartSwitch() {
  if (!isNative) return;
  const box = $('chk-autostart');
  let autostart;
  let enabled;
  try {
    autostart = await import('../autostart.js');
    enabled = (await autostart.isEnabled()) === true;
  } catch {
    console.warn('無法載入或取得 autostart 狀態');
    return;
  }
  if (localStorage.getItem('Zavro_autostart_initialized') === null) {
    localStorage.setItem('Zavro_autostart_initialized', '1');
    if (!enabled) {
      try {
        await autostart.enable();
        console.log('[autostart] Default enabled on first launch');
        enabled = true;
      } catch (err) {
        console.warn('[autostart] Auto-enable failed:', err);
      }
    }
  }
  box.checked = enabled;
  box.addEventListener('change', async () => {
    try {
      if (box.checked) {
        await autostart.enable();
        console.log('[autostart] Enabled on boot');
      } else {
        await autostart.disable();
        console.log('[autostart] Disabled on boot');
      }
    } catch (err) {
      console.error('切換開機啟動失敗:', err);
      box.checked = !box.checked;
    }
  });
}

// ---- Metrics: host status, twice a second while a session runs ----
export function formatStatus(s) {
  return {
    fps: `${s.target_fps} fps`,
    colorKey: s.color_format === 'color_yuv444' ? 'color_yuv444' : 'color_yuv420',
    bitrate: `${(Number(s.bitrate_limit_kbps) / 1000).toFixed(1)} Mbps`,
    rtt: `${s.rtt_ms} ms`,
    loss: `${(Number(s.packet_loss_rate) * 100).toFixed(1)}%`,
    protocolKey: s.connection_type === 'P2PDirect' ? 'protocol_p2p' : 'protocol_relay',
  };
}

// Writes only a changed text: the same text written again still repaints the window, twice a
// second, and on a streamed screen makes the capture encode.
function setText(id, text) {
  const el = $(id);
  if (el && el.textContent !== text) el.textContent = text;
}

function setKeyed(id, key) {
  const el = $(id);
  if (!el) return;
  if (el.dataset.i18n !== key) el.dataset.i18n = key;
  setText(id, t(key));
}

function paintStatus(f) {
  setText('val-metric-fps', f.fps);
  setKeyed('val-metric-color', f.colorKey);
  setText('val-metric-bitrate', f.bitrate);
  setText('val-metric-rtt', f.rtt);
  setText('val-metric-loss', f.loss);
  setKeyed('val-metric-protocol', f.protocolKey);
  setKeyed('val-metric-encryption', 'encryption_gcu');
}

export const STATUS_POLL_MS = 500;
export const IDLE_STATUS_POLL_MS = 15_000;
const SESSION_ENDED = new Set(['closed', 'failed']);

// The status moves with a session (its measured link, the quality chosen for it) and with the
// simulator. With nobody connected a twice-a-second call would wake the page and the program for
// nothing: the poll follows the native session's states, looks once after each state change and
// each simulation, and otherwise rarely (a session whose state was missed still shows up).
// deps: { fetchStatus() → Promise<status>, paint(formatted), onError(err), setTimeout, clearTimeout }
export function createStatusPoll(deps) {
  let live = false;
  let timer = null;
  let running = false;
  let again = false;
  const arm = (ms) => {
    if (timer !== null) deps.clearTimeout(timer);
    timer = deps.setTimeout(tick, ms);
  };
  async function tick() {
    timer = null;
    running = true;
    try {
      deps.paint(formatStatus(await deps.fetchStatus()));
    } catch (err) {
      deps.onError(err);
    } finally {
      running = false;
    }
    arm(again ? 0 : live ? STATUS_POLL_MS : IDLE_STATUS_POLL_MS);
    again = false;
  }
  // A look now (after the one under way, if any); the cadence follows from then on.
  const soon = () => {
    if (running) again = true;
    else arm(0);
  };
  return {
    start: soon,
    sessionState(state) {
      live = !SESSION_ENDED.has(state);
      soon();
    },
    changed: soon,
  };
}

let statusPoll = null;

export function startStatusPoll() {
  if (!isNative) return;
  statusPoll = createStatusPoll({
    fetchStatus: () => invoke('get_connection_status'),
    paint: paintStatus,
    onError: (err) => {
      if (!String(err).includes('not found')) console.error('狀態輪詢出錯:', err);
    },
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id),
  });
  listen('native-webrtc-state', (e) => statusPoll.sessionState(String(e.payload))).catch((err) => console.warn('native-webrtc-state:', err));
  statusPoll.start();
}

// ---- Smart quality and the simulator ----
export const simulationArgs = (rtt, loss, relay) => ({ rttMs: Math.round(Number(rtt)), lossRate: Number(loss) / 100, isRelay: Boolean(relay) });

export function setupSimulator() {
  const rtt = $('sim-rtt');
  const loss = $('sim-loss');
  const relay = $('chk-sim-relay');
  const send = async () => {
    $('val-sim-rtt').textContent = `${rtt.value} ms`;
    $('val-sim-loss').textContent = `${loss.value}%`;
    if (!isNative) return;
    try {
      await invoke('trigger_network_simulation', simulationArgs(rtt.value, loss.value, relay.checked));
      statusPoll?.changed(); // the metrics panel shows the simulated link
    } catch (err) {
      console.error('trigger_network_simulation failed:', err);
    }
  };
  rtt?.addEventListener('input', send);
  loss?.addEventListener('input', send);
  relay?.addEventListener('change', send);
  return send;
}

export function setupSmartQuality(sendSimulation) {
  const box = $('chk-smart-auto');
  const apply = () => {
    const acc = $('simulator-accordion');
    if (box.checked) {
      acc?.classList.remove('open');
      show($('auto-status-indicator'), true);
      $('sim-rtt').value = '10';
      $('sim-loss').value = '0';
      $('chk-sim-relay').checked = false;
      sendSimulation();
    } else {
      acc?.classList.add('open');
      show($('auto-status-indicator'), false);
    }
  };
  box.checked = true;
  box.addEventListener('change', apply);
  apply();
}

// ---- Diagnostics ----
let lastDiagnostic = null;

function paintDiagnostic() {
  const suggest = $('val-diag-suggest');
  if (!lastDiagnostic) {
    if (suggest) suggest.textContent = t('diag_initial_desc');
    return;
  }
  const d = lastDiagnostic;
  const dns = $('val-diag-dns');
  dns.textContent = d.stun_dns_resolved === true ? t('diag_dns_success') : t('diag_dns_failed');
  dns.className = d.stun_dns_resolved === true ? 'text-success' : 'text-danger';
  const nat = $('val-diag-nat');
  nat.textContent = t(String(d.nat_type));
  nat.className = d.nat_type === 'nat_restricted' ? 'text-danger' : 'text-success';
  suggest.textContent = t(String(d.suggested_action));
}

export function setupDiagnostics() {
  on('btn-run-diagnostic', 'click', async () => {
    $('val-diag-dns').textContent = t('diag_status_checking');
    $('val-diag-nat').textContent = t('diag_status_checking');
    if (!isNative) {
      window.alert(t('alert_web_diag_unsupported'));
      return;
    }
    try {
      lastDiagnostic = await invoke('run_connection_diagnostic');
      paintDiagnostic();
    } catch (err) {
      window.alert(t('alert_diag_failed') + t(errorText(err)));
    }
  });
  paintDiagnostic();
}

export function setupPanelLanguage() {
  onLanguageApplied(() => {
    relabelBadge();
    paintDiagnostic();
  });
  onSignalingStatus(paintSignalingBadge);
}
