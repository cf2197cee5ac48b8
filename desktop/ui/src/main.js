// Page start-up: environment, build information, languages, device ID, then every panel and the
// signaling path of the mode.
import './style.css';
import { getFileChannel, setupController } from './controller/index.js';
import { setupHelpBubbles, setupHelpModal, switchHelpTab } from './help/index.js';
import { handleLoginResult, loginTarget, openHostLogin, setupHostLoginModal } from './host/login_modal.js';
import * as panel from './host/panel.js';
import { listenSessionEvents } from './host/session_events.js';
import { readTurnList } from './host/turn.js';
import { onLanguageApplied, setupLanguages, t } from './i18n.js';
import { clearLogs, installConsoleCapture, retranslateLogs } from './log_panel.js';
import { invoke, isNative, setEnvironmentClasses } from './native.js';
import { setupOfflinePairing } from './pairing/index.js';
import { writeLocalClipboard } from './controller/clipboard.js';
import { identity, loadDeviceId, showId } from './roles.js';
import { installBrowserSignalingHandlers, openSignalingSocket, setupDispatcher, startNativeSignalingPath, storedDeviceKey } from './signaling.js';
import { showToast } from './toast.js';
import { setupFileTransfer } from './transfer/index.js';

export const BUILT_IN_VERSION = '8.1.1';
export { invoke };

installConsoleCapture({ onErrorLine: () => showToast(t('toast_system_error'), 'error', 5000) });
setEnvironmentClasses();

const $ = (id) => document.getElementById(id);

// Elements of other areas labelled by id (their own markup may also carry data-i18n).
const ID_KEYS = {
  'txt-system-logs-title': 'log_title_system_logs',
  'lbl-offline-mode': 'offline_mode',
  'help-offline-sdp': 'help_offline_sdp',
  'btn-gen-local-sdp': 'offline_btn_gen',
  'txt-sdp-qr-hint': 'ui_sdp_qr_hint',
  'lbl-remote-sdp': 'offline_remote_label',
  'btn-apply-remote-sdp': 'offline_btn_apply',
  'txt-file-transfer-title': 'file_transfer_title',
  'txt-drop-zone-title': 'drop_zone_title',
  'txt-drop-zone': 'drop_zone',
  'txt-btn-pick-transfer-files': 'btn_pick_transfer_files',
  'txt-btn-cancel-transfer': 'btn_cancel_transfer',
  'txt-file-drop-overlay': 'file_transfer_drop_overlay',
  'pointer-lock-tooltip': 'pointer_lock_tooltip',
  'help-remote-id': 'help_remote_id',
  'help-access-pin': 'access_pin_help',
};
const ID_PLACEHOLDERS = { 'txt-local-sdp': 'offline_local_placeholder', 'txt-remote-sdp': 'offline_remote_placeholder' };

function applyIdTexts() {
  for (const [id, key] of Object.entries(ID_KEYS)) {
    const el = $(id);
    if (el && !el.dataset.i18n && el.textContent !== t(key)) el.textContent = t(key);
  }
  for (const [id, key] of Object.entries(ID_PLACEHOLDERS)) {
    const el = $(id);
    if (el) el.placeholder = t(key);
  }
  for (const el of document.querySelectorAll('[data-transfer-cancel-label]')) {
    const s = el.closest('[data-transfer-status]')?.dataset.transferStatus;
    el.textContent = t(s === 'complete' ? 'btn_close' : s === 'cancelled' || s === 'failed' ? 'btn_dismiss' : 'btn_cancel_transfer');
  }
}

// Build information in the title and every version label.
async function showBuildInfo() {
  let version = BUILT_IN_VERSION;
  let commit = '';
  if (isNative) {
    try {
      const info = await invoke('get_build_info');
      if (typeof info?.version === 'string' && info.version) version = info.version;
      if (typeof info?.git_commit === 'string') commit = info.git_commit;
    } catch (err) {
      console.warn('Build info unavailable:', err);
    }
  }
  const suffix = commit && commit !== 'unknown' ? ` (${commit})` : '';
  document.title = `Zavro v${version}${suffix}`;
  for (const el of document.querySelectorAll('.app-version')) el.textContent = `v${version}${suffix}`;
}

async function setupDeviceId() {
  const id = await loadDeviceId({
    storage: globalThis.localStorage,
    keep: isNative ? (proposed) => invoke('keep_device_id', { id: proposed, renew: false }) : null,
    canKeepKey: isNative || storedDeviceKey() !== null,
  });
  $('val-my-id').textContent = showId(id);
  if (id !== '') identity.myId = id;
}

function setupLogPanel() {
  const content = $('logs-content-wrapper');
  const arrow = $('logs-toggle-arrow');
  const clear = $('btn-clear-logs');
  const toggle = () => {
    const open = content.style.display === 'none';
    content.style.display = open ? 'flex' : 'none';
    arrow?.classList.toggle('open', open);
    if (clear) clear.style.display = open ? '' : 'none';
  };
  content.style.display = 'none';
  if (clear) clear.style.display = 'none';
  $('logs-header')?.addEventListener('click', (e) => {
    if (e.target instanceof Element && e.target.closest('#btn-clear-logs')) return;
    toggle();
  });
  clear?.addEventListener('click', (e) => {
    e.stopPropagation();
    clearLogs();
  });
  return toggle;
}

const writeClipboard = (text) => writeLocalClipboard(text);

async function start() {
  setEnvironmentClasses();
  await showBuildInfo();

  setupFileTransfer(getFileChannel);
  setupController();
  const hostFlow = setupDispatcher({ onLoginRequired: openHostLogin, onLoginResult: handleLoginResult, loginTarget });
  setupHostLoginModal();

  onLanguageApplied(applyIdTexts);
  onLanguageApplied(retranslateLogs);
  panel.setupPanelLanguage();
  await setupLanguages();

  if (isNative) await panel.checkPermissions();
  await setupDeviceId();

  panel.setupNetworkHealth();
  if (isNative) await listenSessionEvents(hostFlow);
  panel.setupPrivacySwitch();
  panel.setupAutostartSwitch();
  const sendSimulation = panel.setupSimulator();
  panel.setupReconnectButton();
  if (isNative) panel.setupPasswordControls();
  const toggleLogs = setupLogPanel();
  setupHelpModal();
  setupOfflinePairing();
  panel.setupDiagnostics();
  setupHelpBubbles();
  panel.setupIdButtons({ writeClipboard });
  panel.setupSmartQuality(sendSimulation);
  panel.setupTurnEditor();
  panel.setupFirstRun();
  panel.startStatusPoll();

  window.switchHelpTab = switchHelpTab;
  window.toggleSystemLogs = toggleLogs;
  window.clearSystemLogs = clearLogs;

  if (isNative) {
    console.log('[UI] Desktop mode: Host and Client UI both enabled.');
    const turns = readTurnList();
    if (turns.length) console.log(`[ICE] Loaded ${turns.length} custom TURN server(s)`);
  } else {
    for (const id of ['local-host-info-section', 'privacy-section']) {
      const el = $(id);
      if (el) el.style.display = 'none';
    }
    panel.showBrowserNetworkState();
    installBrowserSignalingHandlers({
      isSessionViewShowing: () => $('remote-video-container')?.classList.contains('active') ?? false,
      getFileChannel,
    });
  }
  document.documentElement.dataset.ready = 'true';
  if (isNative) await startNativeSignalingPath();
  else openSignalingSocket();

  if (!/android/i.test(navigator.userAgent) && window.visualViewport) {
    window.visualViewport.addEventListener('scroll', () => {
      if (window.visualViewport.offsetTop > 0) window.scrollTo(0, 0);
    });
  }
}

window.t = t;

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', () => start(), { once: true });
else start();
