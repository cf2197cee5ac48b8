// The controller: address book, connect form, call, session view, remote media and statistics.
import './controller.css';
import { invoke, isNative } from '../native.js';
import { log } from '../log_panel.js';
import * as i18n from '../i18n.js';

const { t } = i18n;
import { sendSignal, signalingSocketOpen } from '../signaling.js';
import { registerController } from '../roles.js';
import { showToast } from '../toast.js';
import { Call } from './call.js';
import { buildIceServers } from './ice_servers.js';
import { createInputSender } from './input_sender.js';
import { installInputChannel } from './input_channels.js';
import { installClipboardChannel } from './clipboard.js';
import { createRemoteInputForwarder } from '../pairing/remote_input.js';
import { createSessionView } from './session_view.js';
import { createMedia, startStatsLoop } from './media.js';
import { AddressBook } from './address_book.js';
import { browserSecretBox } from './secret_box.js';
import { createBookView } from './book_view.js';
import { createConnectForm, setConnectLabel } from './connect_form.js';
import { rejectionNotice } from './rejection.js';

const $ = (id) => document.getElementById(id);
const textOr = (key, fallback) => {
  const v = t(key);
  return v && v !== key ? v : fallback;
};
const isOpen = (ch) => Boolean(ch) && ch.readyState === 'open';
const isConnecting = (ch) => Boolean(ch) && ch.readyState === 'connecting';

let call = null;

// The controller's call, for the offline pairing that makes its connection current.
export function controllerCall() {
  return call;
}

// The answering side of a pairing hands the other page's input to the native input, numbered
// again for each pairing (one forwarder per connection).
const forwarders = new WeakMap();
const remoteInput = {
  acceptRemoteInput: (c) => c.answersPairing(),
  forwardRemoteInput: (c, bytes) => {
    const pc = c.pc;
    let forward = forwarders.get(pc);
    if (!forward) {
      forward = createRemoteInputForwarder((packet) => invoke('handle_remote_input', { data: Array.from(packet) }));
      forwarders.set(pc, forward);
    }
    return forward(bytes);
  },
};

function uuid() {
  if (globalThis.crypto && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `${Date.now()}-${Math.random()}`;
}

function hideSessionView() {
  const container = $('remote-video-container');
  if (container) {
    container.style.display = 'none';
    container.classList.remove('active', 'greyed');
  }
  const video = $('remote-video');
  if (video) {
    video.srcObject = null;
    Object.assign(video.style, { objectFit: 'contain', width: '100%', height: '100%' });
  }
  const panel = document.querySelector('.glass-container');
  if (panel) panel.style.display = 'flex';
  for (const id of ['session-toolbar', 'toolbar-actions', 'selection-action-toolbar']) {
    const el = $(id);
    if (el) el.style.display = 'none';
  }
  const toggle = $('btn-toolbar-toggle');
  if (toggle) toggle.textContent = '⚙️';
}

function resetPrivacy() {
  const box = $('chk-privacy-mode');
  if (!box || !box.checked) return;
  box.checked = false;
  invoke('toggle_privacy_mode', { enable: false }).catch((err) => log(`Failed to reset privacy mode: ${err}`, 'error'));
  log('[security] Connection dropped, privacy mode forcefully disabled to prevent lockout.', 'warn');
}

function pulseNetwork() {
  const b = $('btn-fix-network');
  if (!b || getComputedStyle(b).display === 'none') return;
  b.classList.add('pulse-highlight');
  setTimeout(() => b.classList.remove('pulse-highlight'), 5000);
}

// The file channel of the current call: the control channel once it and three lanes are open,
// else the single channel; re-created when the call is up but they are gone.
export function getFileChannel() {
  if (!call) return null;
  const s = call.slots;
  const lanesOpen = s.lanes.filter(isOpen).length;
  if (isOpen(s.fileControl) && lanesOpen === 3) return s.fileControl;
  if (isOpen(s.file)) return s.file;
  if (isConnecting(s.file) || isConnecting(s.fileControl)) return s.file || s.fileControl;
  const pc = call.pc;
  const up = pc && pc.signalingState !== 'closed' &&
    (['connected', 'connecting'].includes(pc.connectionState) || ['connected', 'completed'].includes(pc.iceConnectionState));
  if (up && call.target && call.pin) {
    s.lanes = s.lanes.filter((l) => isOpen(l) || isConnecting(l));
    call.createFileChannels(pc);
    return s.file;
  }
  return null;
}

export function setupController() {
  let book;
  let form;
  let view;
  let media;
  let stats;
  const ui = {
    t,
    alert: (text) => window.alert(text),
    showFailure: (key, causeKey) => form.showFailure(key, causeKey),
    toast: (text) => showToast(text, 'info'),
    connectLabel: (key) => setConnectLabel(key),
    connectEnabled: (on) => {
      const b = $('btn-connect');
      if (b) b.disabled = !on;
      if (on && call && !call.pc) setConnectLabel('btn_connect', textOr('btn_connect', 'Connect'));
    },
    greyView: (on) => $('remote-video-container')?.classList.toggle('greyed', on),
    resetPrivacy,
    pulseNetwork,
    hideSessionView: () => {
      hideSessionView();
      view.leave();
      stats?.reset();
      setConnectLabel('btn_connect', textOr('btn_connect', 'Connect'));
    },
    stopRemoteMedia: () => media.stopRemoteMedia(),
  };

  call = new Call({
    now: () => Date.now(),
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id),
    createPeerConnection: (iceServers) => new RTCPeerConnection({ iceServers }),
    iceServers: buildIceServers(localStorage, (m) => log(m)),
    sendSignal,
    isNative,
    signalingOpen: signalingSocketOpen, // a rebuild waits for the page's own socket to be back
    log,
    uuid,
    pickerActive: () => Boolean(window.__fileTransferPickerActive),
    ui,
    saveToBook: (target) => {
      book.record(target, $('access-pin-input')?.value ?? '').then(() => bookView.draw(), (err) => log(`[DeviceBook] ${err}`, 'warn'));
    },
    channelHandlers: {
      input: (ch, label, c) => installInputChannel(ch, label, c, remoteInput),
      clipboard: (ch, c) => installClipboardChannel(ch, c),
      // The file-transfer client attaches its handlers to every file channel announced here.
      // The connection goes along so that a replaced call's channels can be told apart.
      file: (ch, label, c) => window.dispatchEvent(new CustomEvent('zvr-file-channel', { detail: { channel: ch, label, pc: c ? c.pc : null } })),
    },
    onTrack: (e) => media.onTrack(e),
    ensureFileChannel: () => getFileChannel(),
  });

  const senderCall = { get slots() { return call.slots; }, counters: call.counters, rebuild: (r) => call.rebuildInteractiveTransport(r) };
  const input = createInputSender(senderCall, { log });
  view = createSessionView(call, input);
  media = createMedia(call, view);

  book = new AddressBook({ storage: localStorage, box: browserSecretBox(), log });
  form = createConnectForm(call);
  const bookView = createBookView(book, { connect: () => $('btn-connect')?.click() });
  form.bind();
  bookView.bind();
  book.load().then(() => bookView.draw(), (err) => {
    log(`[DeviceBook] ${err}`, 'warn');
    bookView.draw();
  });

  window.addEventListener('pagehide', () => call.pageClosing());
  window.addEventListener('file-transfer-priority-change', (e) => call.setFileTransferPriority(e.detail && e.detail.active));
  window.addEventListener('file-transfer-transport-stalled', () => call.rebuildInteractiveTransport('file transfer stalled and may have congested SCTP'));
  window.addEventListener('file-transfer-recovery-timeout', () => call.rebuildInteractiveTransport('file-transfer channel recovery did not open in time'));

  registerController({
    owns: (msg) => call.owns(msg),
    handle: (msg) => {
      if (msg.type === 'error') {
        const text = String(msg.message ?? ''); // the dispatcher has logged it
        // The host is gone or refused: its half-made connection has nobody to talk to.
        const notice = rejectionNotice(text);
        if (notice) {
          call.disconnectCall(text);
          call.endSessionView();
          form.notice(notice.key, ...notice.args);
        }
        return undefined;
      }
      return call.handleSignal(msg);
    },
    connectionState: () => (call.pc ? call.pc.connectionState : ''),
    startCall: (target, pin) => call.startCall(target, pin),
    endSessionView: () => call.endSessionView(),
    sessionId: () => call.sessionId || null,
    callPin: () => call.pin ?? '',
  });

  // A language switch re-labels what carries state (the PIN button) and the session's texts.
  if (typeof i18n.onLanguageApplied === 'function') {
    i18n.onLanguageApplied(() => {
      const pin = $('access-pin-input');
      const toggle = $('btn-toggle-pin');
      if (pin && toggle) toggle.textContent = t(pin.type === 'password' ? 'btn_show' : 'btn_hide');
      view.refreshTexts();
      form.refreshTexts();
      stats.retranslate();
      bookView.draw();
    });
  }
  stats = startStatsLoop(call);
}
