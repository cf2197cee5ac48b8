// The controller's call: one peer connection to a host, its data channels, the exchange of
// candidates through signaling, the time-outs, the ICE restart, the grace periods and the rebuild
// of a stalled transport. Everything outside (DOM, signaling, timers, clock) comes in through
// `env`, so the state machine runs under a fake clock in tests.
import { createCounters, resetCounters } from './packets.js';

export const CONNECT_TIMEOUT_MS = 15000;
export const GATHERING_TIMEOUT_MS = 4000;
export const GRACE_MS = 20000;
export const PICKER_GRACE_MS = 180000;
export const RESTART_WAIT_MS = 10000;
export const REBUILD_MIN_INTERVAL_MS = 15000;
export const REBUILD_GUARD_MS = 10000;
export const PONG_TIMEOUT_MS = 7000;
// The host ends a session once it has heard nothing from the page for 8.5 s. A call that has
// heard nothing from its host for longer than this is gone at the host's end, whatever the browser
// still says: it is built again (a new offer with the stored password) instead of waiting for a
// connection that can no longer come back. Shorter outages resume the same call.
export const HOST_GONE_MS = 12000;
export const PING_INTERVAL_MS = 1500;
export const BACKLOG_LIMIT = 64 * 1024;
export const BACKLOG_STUCK_MS = 2500;

const isOpen = (ch) => Boolean(ch) && ch.readyState === 'open';
const CONNECTED_ICE = new Set(['connected', 'completed']);
const DROPS = new Set(['failed', 'disconnected', 'closed']);
const LABEL_KEYS = {
  connecting: 'conn_connecting',
  connected: 'conn_connected',
  disconnected: 'conn_disconnected',
  failed: 'conn_failed',
  closed: 'conn_closed',
};

export function emptySlots() {
  return {
    inputControl: null,
    inputUnreliable: null,
    systemControl: null, // the page's own: its messages go here, and the host answers here
    hostSystemControl: null, // the host's own: monitor list and host info arrive here
    clipboard: null,
    file: null,
    fileControl: null,
    lanes: [],
  };
}

function fallbackUuid(random) {
  return `${Date.now()}-${random()}`;
}

/*
 * env:
 *   now(), setTimeout(fn, ms), clearTimeout(id)
 *   createPeerConnection(iceServers) → RTCPeerConnection-like
 *   iceServers: list
 *   sendSignal(message) → Promise
 *   isNative, signalingOpen()
 *   log(message, level)
 *   uuid()
 *   pickerActive() → bool
 *   ui: { connectLabel(key), connectEnabled(bool), greyView(bool), resetPrivacy(), alert(text),
 *         showFailure(key, causeKey), toast(text), pulseNetwork(), hideSessionView(), stopRemoteMedia(),
 *         t(key, ...args) }
 *   saveToBook(target) (the PIN field's value is read by the book)
 *   channelHandlers: { input(channel, label, call), file(channel, label, call), clipboard(channel, call) }
 *   onTrack(event, call), ensureFileChannel()
 */
export class Call {
  constructor(env) {
    this.env = env;
    this.pc = null;
    this.target = null;
    this.pin = null;
    this.sessionId = '';
    this.slots = emptySlots();
    this.counters = createCounters();
    this.hostOs = '';
    this.monitors = [];
    this.currentMonitor = 0;
    this.lastPing = 0;
    this.lastPong = 0;
    this.heardAt = 0; // the host was last heard (a pong, or the connection coming up)
    this.backlogSince = 0;
    this.timers = { connect: null, gathering: null, grace: null, failedDeferral: null, restart: null };
    this.restartPending = false;
    this.everConnected = false; // this call's connection has been up at least once
    this.rebuilding = false;
    this.lastRebuild = 0;
    this.remoteCandidates = [];
    this.remoteDescriptionSet = false;
    this.pairing = null; // { role: 'offer' | 'answer', pc } while an offline pairing is current
  }

  // --- timers -------------------------------------------------------------------------------
  arm(name, ms, fn) {
    this.disarm(name);
    this.timers[name] = this.env.setTimeout(() => {
      this.timers[name] = null;
      fn();
    }, ms);
  }

  disarm(name) {
    if (this.timers[name] !== null) this.env.clearTimeout(this.timers[name]);
    this.timers[name] = null;
  }

  log(message, level = 'info') {
    this.env.log(message, level);
  }

  // --- call start ---------------------------------------------------------------------------
  async startCall(target, pin) {
    const { env } = this;
    if (!env.isNative && !env.signalingOpen()) {
      env.ui.alert(env.ui.t('err_signaling_offline'));
      this.endSessionView();
      return false;
    }
    // The previous connection's pending decisions judge a connection that is gone: left armed,
    // its restart wait would fail the new call while it is still connecting.
    this.disarm('restart');
    this.disarm('failedDeferral');
    this.disarm('grace');
    this.restartPending = false;
    try {
      this.pin = pin;
      const sessionId = env.uuid ? env.uuid() : fallbackUuid(Math.random);
      if (this.pc) this.disconnectCall('replaced by a new call');
      this.pairing = null;
      this.sessionId = sessionId;
      resetCounters(this.counters);
      this.lastPong = 0;
      this.lastPing = 0;
      this.heardAt = 0;
      this.target = target;
      const pc = env.createPeerConnection(env.iceServers);
      pc.__zvrSessionId = sessionId;
      this.installHandlers(pc);
      this.pc = pc;
      this.failureReported = false;
      this.everConnected = false;
      this.remoteCandidates = [];
      this.remoteDescriptionSet = false;
      this.createChannels(pc);
      pc.addTransceiver('video', { direction: 'recvonly' });
      pc.addTransceiver('audio', { direction: 'recvonly' });
      const offer = await pc.createOffer();
      await pc.setLocalDescription(offer);
      if (this.pc !== pc) return false; // replaced meanwhile
      await env.sendSignal({ type: 'offer', target, pin, sdp: pc.localDescription.sdp, sessionId });
      this.arm('connect', CONNECT_TIMEOUT_MS, () => {
        const cur = this.pc;
        if (cur && cur.connectionState !== 'connected' && !CONNECTED_ICE.has(cur.iceConnectionState)) {
          this.log('[WebRTC] 連線逾時 (15秒未成功建立)', 'warn');
          this.handleConnectionState('failed');
        }
      });
    } catch (err) {
      console.error('[WebRTC] startCall 嚴重錯誤:', err);
      // A half-made connection would keep gathering and sending candidates for nothing.
      if (this.pc && this.pc.__zvrSessionId === this.sessionId) this.disconnectCall('call start failed');
      const text = err && err.message ? err.message : String(err);
      // A signaling socket that is not open shows up here, as the send's "signaling_offline".
      env.ui.alert(text === 'signaling_offline' ? env.ui.t('err_signaling_offline') : env.ui.t('alert_connect_failed') + text);
      this.endSessionView();
      return false;
    }
    this.log(`${env.ui.t('log_webrtc_offer_sent')} ${target}`);
    return true;
  }

  // An offline pairing's connection: target "manual", no PIN and no session id, so the connect
  // timer, the link-health tick, the rebuild and the address book leave it alone. The connection it
  // replaces is closed: its host would otherwise keep a session nobody sees.
  // onGathered runs once, when candidate gathering has ended.
  startManual(role, onGathered) {
    const { env } = this;
    if (this.pc) this.disconnectCall('replaced by an offline pairing');
    this.disarm('connect');
    this.disarm('grace');
    this.disarm('restart');
    this.disarm('failedDeferral');
    this.restartPending = false;
    this.pin = null;
    this.sessionId = '';
    this.hostOs = '';
    resetCounters(this.counters);
    this.lastPong = 0;
    this.lastPing = 0;
    this.heardAt = 0;
    this.target = 'manual';
    const pc = env.createPeerConnection(env.iceServers);
    this.installHandlers(pc);
    this.pc = pc;
    this.pairing = { role, pc };
    this.failureReported = false;
    this.everConnected = false;
    this.remoteCandidates = [];
    this.remoteDescriptionSet = false;
    let gathered = false;
    const done = () => {
      if (gathered) return;
      gathered = true;
      onGathered(pc);
    };
    pc.addEventListener('icecandidate', (e) => {
      if (!e.candidate) done();
    });
    pc.addEventListener('icegatheringstatechange', () => {
      if (pc.iceGatheringState === 'complete') done();
    });
    return pc;
  }

  // True while `pc` is the current connection of an offline pairing that this page answered.
  answersPairing(pc = this.pc) {
    return Boolean(this.pairing) && this.pairing.role === 'answer' && this.pairing.pc === pc && this.pc === pc;
  }

  createChannels(pc, { systemControl = true } = {}) {
    const ch = (label, opts) => pc.createDataChannel(label, opts);
    const control = ch('input-control', { ordered: true, maxPacketLifeTime: 500 });
    control.bufferedAmountLowThreshold = 1024;
    this.env.channelHandlers.input(control, 'input-control', this);
    const unreliable = ch('input-unreliable', { ordered: false, maxRetransmits: 0 });
    unreliable.bufferedAmountLowThreshold = 0;
    this.env.channelHandlers.input(unreliable, 'input-unreliable', this);
    if (systemControl) this.installSystemControl(ch('system-control', { ordered: true }), true);
    this.createFileChannels(pc);
    const clip = ch('clipboard', { ordered: true });
    this.slots.clipboard = clip;
    this.env.channelHandlers.clipboard(clip, this);
  }

  createFileChannels(pc) {
    const labels = ['file-transfer', 'file-transfer-control', 'file-transfer-data-0', 'file-transfer-data-1', 'file-transfer-data-2'];
    for (const label of labels) this.adoptFileChannel(pc.createDataChannel(label, { ordered: true }), pc);
  }

  adoptFileChannel(channel, pc = this.pc) {
    const max = pc && pc.sctp ? pc.sctp.maxMessageSize : undefined;
    if (Number.isFinite(max) && max > 0) channel.__zvrMaxMessageSize = max;
    const { label } = channel;
    if (label === 'file-transfer') this.slots.file = channel;
    else if (label === 'file-transfer-control') this.slots.fileControl = channel;
    else this.slots.lanes.push(channel);
    this.env.channelHandlers.file(channel, label, this);
  }

  installHandlers(pc) {
    const current = () => this.pc === pc;
    pc.oniceconnectionstatechange = () => {
      const s = pc.iceConnectionState;
      this.log(`[WebRTC] ICE Connection State: ${s}`);
      if (!current()) return;
      if (['connected', 'completed', 'failed', 'disconnected', 'closed'].includes(s)) this.disarm('connect');
      this.reportFailure(s);
    };
    pc.onconnectionstatechange = () => {
      const s = pc.connectionState;
      this.log(`${this.env.ui.t('log_webrtc_state')} ${s}`);
      // A replaced connection's late states change nothing.
      if (!current()) return;
      if (['connected', 'failed', 'disconnected', 'closed'].includes(s)) this.disarm('connect');
      if (s === 'failed') this.reportFailure(s);
      else {
        this.failureReported = false;
        this.handleConnectionState(s);
      }
    };
    pc.onicegatheringstatechange = () => {
      const s = pc.iceGatheringState;
      this.log(`[WebRTC] ICE Gathering State: ${s}`);
      if (!current()) return;
      if (s === 'gathering') {
        // A pairing's candidates travel inside its SDP, never through signaling.
        if (this.target === 'manual') return;
        this.arm('gathering', GATHERING_TIMEOUT_MS, () => {
          if (pc.iceGatheringState === 'complete' || !current()) return;
          this.log('[WebRTC] ICE gathering timeout (4s), forcing end-of-candidates', 'warn');
          this.env.sendSignal({ type: 'ice', target: this.target, candidate: 'null', sessionId: pc.__zvrSessionId }).catch(() => {});
        });
      } else if (s === 'complete') {
        this.disarm('gathering');
      }
    };
    pc.onsignalingstatechange = () => this.log(`[WebRTC] Signaling State: ${pc.signalingState}`);
    pc.onnegotiationneeded = () => this.log('[WebRTC] Negotiation Needed');
    pc.onicecandidate = (e) => {
      if (!current() || !this.target || this.target === 'manual') return;
      const candidate = e.candidate ? JSON.stringify(e.candidate) : 'null';
      this.env
        .sendSignal({ type: 'ice', target: this.target, candidate, sessionId: pc.__zvrSessionId })
        .catch((err) => this.log(`[Signaling] 發送 ICE Candidate 失敗: ${err && err.message ? err.message : err}`, 'warn'));
    };
    pc.ondatachannel = (e) => {
      if (current()) this.dispatchDataChannel(e.channel);
    };
    pc.ontrack = (e) => {
      if (current()) this.env.onTrack(e, this);
    };
  }

  // ICE and the connection report one drop twice, back to back: that counts as one failure, so
  // the restart gets its chance; a failure after the restart began to check is a second one.
  reportFailure(state) {
    if (state !== 'failed') {
      this.failureReported = false;
      return;
    }
    if (this.failureReported) return;
    this.failureReported = true;
    this.handleConnectionState('failed');
  }

  // --- signaling of the call ----------------------------------------------------------------
  // Answers, candidates and errors from the host this page is calling.
  owns(msg) {
    if (!msg || typeof msg !== 'object' || !this.target) return false;
    const fromTarget = msg.source === this.target;
    const sameSession = msg.sessionId === undefined || msg.sessionId === null || msg.sessionId === this.sessionId;
    switch (msg.type) {
      case 'answer':
      case 'ice':
        return Boolean(this.pc) && fromTarget && sameSession;
      case 'login_required':
      case 'login_result':
        return fromTarget;
      case 'error':
        // The relay's own notices carry no source: a "Target offline" may answer any send of this
        // page (the host role's too), so it ends only an attempt still waiting for its answer.
        return fromTarget || (msg.source === undefined && msg.message === 'Target offline' && Boolean(this.pc) && !this.remoteDescriptionSet);
      default:
        return false;
    }
  }

  async handleSignal(msg) {
    const pc = this.pc;
    if (msg.type === 'answer') {
      if (!pc || pc.signalingState !== 'have-local-offer') {
        this.log(`[WebRTC] Ignoring answer while signalingState=${pc ? pc.signalingState : 'null'}`, 'warn');
        return;
      }
      try {
        await pc.setRemoteDescription({ type: 'answer', sdp: msg.sdp });
        if (this.pc !== pc) return;
        this.remoteDescriptionSet = true;
        this.log(this.env.ui.t('log_webrtc_answer_applied'));
        for (const c of this.remoteCandidates.splice(0)) {
          await pc.addIceCandidate(c).catch((err) => this.log(`[WebRTC] 從佇列加入 ICE Candidate 失敗: ${err}`, 'warn'));
        }
      } catch (err) {
        this.log(`[WebRTC] 處理 Answer 失敗: ${err && err.message ? err.message : err}`, 'error');
      }
    } else if (msg.type === 'ice') {
      const c = parseCandidate(msg.candidate);
      if (!c || !pc) return;
      if (this.remoteDescriptionSet) {
        await pc.addIceCandidate(c).catch((err) => this.log(`[WebRTC] 無法加入 ICE Candidate: ${err}`, 'warn'));
      } else {
        this.remoteCandidates.push(c);
      }
    } else if (msg.type === 'login_required') {
      this.disarm('connect');
    }
  }

  // --- data channels ------------------------------------------------------------------------
  dispatchDataChannel(channel) {
    const { label } = channel;
    if (label === 'input-control' || label === 'input-unreliable') {
      this.slots[label === 'input-control' ? 'inputControl' : 'inputUnreliable'] = channel;
      this.env.channelHandlers.input(channel, label, this);
    } else if (label === 'system-control') {
      this.installSystemControl(channel, false);
    } else if (label === 'file-transfer' || label === 'file-transfer-control' || label.startsWith('file-transfer-data-')) {
      this.adoptFileChannel(channel);
    } else if (label === 'clipboard') {
      this.slots.clipboard = channel;
      this.env.channelHandlers.clipboard(channel, this);
    } else {
      this.log(`[WebRTC] Received unhandled DataChannel: ${label}`);
    }
  }

  // Two slots: the host acts on session_disconnect, input_ping and file_transfer_priority only on
  // the channel the page made, and announces one of its own for the monitor list and host info.
  installSystemControl(channel, own) {
    this.slots[own ? 'systemControl' : 'hostSystemControl'] = channel;
    channel.onopen = () => this.log('[DataChannel] system-control 已開啟');
    channel.onclose = () => {
      this.log('[DataChannel] system-control 已關閉');
      // Still in its slot: the page did not close it. The host closed it without a word (a
      // session_end would have come first and emptied the slots): its side failed, having heard
      // nothing from this page for too long. The call is built again at once.
      if (own && this.slots.systemControl === channel && this.everConnected) {
        this.rebuildInteractiveTransport('the host closed the session without ending it');
      }
    };
    channel.onmessage = (e) => {
      // A replaced call's channels have left the slots: what they still deliver is stale.
      if (this.slots.systemControl !== channel && this.slots.hostSystemControl !== channel) return;
      if (typeof e.data !== 'string') return;
      let msg;
      try {
        msg = JSON.parse(e.data);
      } catch (err) {
        this.log(`[system-control] JSON parse error: ${err.message}`, 'warn');
        return;
      }
      if (!msg || typeof msg !== 'object') return;
      if (msg.type === 'host_info') {
        this.hostOs = typeof msg.os === 'string' ? msg.os : '';
        this.log(`[system-control] 被控端 OS: ${this.hostOs}`);
      } else if (msg.type === 'input_pong') {
        if (this.slots.systemControl === channel) {
          this.lastPong = this.env.now();
          this.heardAt = this.lastPong;
        }
      } else if (msg.type === 'monitor_list') {
        this.monitors = Array.isArray(msg.monitors) ? msg.monitors : [];
        this.currentMonitor = Number.isInteger(msg.current) ? msg.current : 0;
        this.log(`[system-control] 收到螢幕清單: ${JSON.stringify(this.monitors)}`);
      } else if (msg.type === 'session_end') {
        this.endedByHost(msg.reason);
      }
    };
  }

  sendSystemControl(message) {
    const ch = this.slots.systemControl;
    if (!isOpen(ch)) return false;
    ch.send(JSON.stringify(message));
    return true;
  }

  setFileTransferPriority(active) {
    try {
      this.sendSystemControl({ type: 'file_transfer_priority', active: Boolean(active) });
    } catch (err) {
      this.log(`[file-transfer] Failed to update transfer priority mode: ${err}`, 'warn');
    }
  }

  anyChannelOpen() {
    const s = this.slots;
    return [s.inputControl, s.inputUnreliable, s.systemControl, s.hostSystemControl, s.file, s.fileControl, s.clipboard, ...s.lanes].some(isOpen);
  }

  // --- ending -------------------------------------------------------------------------------
  disconnectCall(reason, { notifyHost = true } = {}) {
    this.log(`[WebRTC] Disconnecting current PeerConnection: ${reason}`);
    try {
      if (notifyHost) this.sendSystemControl({ type: 'session_disconnect', reason });
    } catch (err) {
      this.log(`[WebRTC] Failed to notify host before disconnect: ${err}`, 'warn');
    }
    const pc = this.pc;
    this.pc = null;
    this.pairing = null;
    if (pc) {
      try {
        pc.close();
      } catch (err) {
        this.log(`[WebRTC] Error closing peerConnection: ${err}`, 'error');
      }
    }
    this.slots = emptySlots();
    this.remoteCandidates = [];
    this.remoteDescriptionSet = false;
    this.sessionId = '';
    this.disarm('gathering');
    this.env.ui.stopRemoteMedia();
  }

  endSessionView() {
    this.hostOs = '';
    this.target = null;
    this.pin = null;
    this.sessionId = '';
    this.lastRebuild = 0;
    this.disarm('grace');
    this.disarm('connect');
    const { ui } = this.env;
    ui.connectEnabled(true);
    ui.hideSessionView();
  }

  // The host has ended the call (its user disconnected it, or a newer controller took it over).
  // Calling again would take the host back, so nothing may rebuild: the call's target and PIN go,
  // and every timer that could decide later. Any reason ends the call; the log says which.
  endedByHost(reason) {
    const known = reason === 'replaced' || reason === 'disconnected';
    this.log(`[WebRTC] Host ended the session: ${known ? reason : 'unknown reason'}`, 'warn');
    this.disarm('restart');
    this.disarm('failedDeferral');
    this.restartPending = false;
    this.disconnectCall(`host ended the session (${known ? reason : 'unknown reason'})`, { notifyHost: false });
    this.handleConnectionState('closed');
    const { ui } = this.env;
    // Taken over: said on the connect form, where the person now is, until they act on it.
    if (reason === 'replaced') ui.showFailure('err_session_replaced');
    else ui.toast(ui.t('toast_session_ended_by_host'));
  }

  // The page is going away (closed, reloaded, left). Its connection is closed on the way out: the
  // browser then aborts the association and ends DTLS, which the host sees at once; left open, the
  // host would stream to nobody until its ICE checks fail. Nothing may rebuild the call.
  pageClosing() {
    if (!this.pc) return;
    this.disarm('restart');
    this.disarm('failedDeferral');
    this.restartPending = false;
    this.disconnectCall('page closed', { notifyHost: false });
    this.endSessionView();
  }

  // Shown on the connect form, where the person is once the view has closed, with the likely
  // cause: a call that never connected found no network path; one that did has lost it.
  failSession() {
    const { ui } = this.env;
    ui.showFailure('err_rtc_failed', this.everConnected ? 'err_rtc_failed_lost' : 'err_rtc_failed_no_path');
    ui.pulseNetwork();
    this.endSessionView();
  }

  // --- the session state handler -----------------------------------------------------------
  handleConnectionState(state) {
    const { ui } = this.env;
    if (state === 'connected' || DROPS.has(state)) this.disarm('connect');
    if (LABEL_KEYS[state]) ui.connectLabel(LABEL_KEYS[state]);
    if (state === 'connected') {
      this.everConnected = true;
      // Back after an outage: the heartbeat's wait starts again from here, not from the last pong
      // before the outage.
      this.heardAt = this.env.now();
      if (this.lastPong > 0) this.lastPong = this.heardAt;
      ui.connectEnabled(true);
      if (this.target && this.target !== 'manual') this.env.saveToBook(this.target);
    }
    if (DROPS.has(state)) {
      ui.resetPrivacy();
      ui.greyView(true);
    } else if (state === 'connected') {
      this.disarm('failedDeferral');
      this.disarm('grace');
      ui.greyView(false);
      this.env.ensureFileChannel();
    }
    if (state === 'failed') this.onFailed();
    else if (state === 'disconnected') this.onDisconnected();
    else if (state === 'closed') this.endSessionView();
  }

  onFailed() {
    if (this.env.pickerActive()) {
      this.arm('failedDeferral', PICKER_GRACE_MS, () => {
        const pc = this.pc;
        if (pc && (pc.connectionState === 'failed' || pc.iceConnectionState === 'failed')) this.handleConnectionState('failed');
      });
      return;
    }
    const pc = this.pc;
    if (pc && !this.restartPending) {
      this.restartPending = true;
      this.log('[WebRTC] ICE failed, attempting ICE Restart...', 'warn');
      try {
        pc.restartIce();
      } catch (err) {
        this.log(`[WebRTC] restartIce: ${err}`, 'warn');
      }
      this.arm('restart', RESTART_WAIT_MS, () => {
        this.restartPending = false;
        const cur = this.pc;
        // Only a connection that is up again counts as restored; one still trying has failed.
        if (!cur || !(cur.connectionState === 'connected' || CONNECTED_ICE.has(cur.iceConnectionState))) {
          // A call that was up is built again rather than given up: the restart alone sends the
          // host no new offer.
          if (this.everConnected && this.rebuildInteractiveTransport('ICE restart did not restore the connection')) return;
          this.log('[WebRTC] ICE Restart failed after 10s, showing error.', 'warn');
          this.disarm('failedDeferral');
          this.failSession();
        } else {
          this.log('[WebRTC] ICE Restart succeeded, connection restored.');
        }
      });
      return;
    }
    this.restartPending = false;
    this.disarm('restart');
    this.disarm('failedDeferral');
    this.failSession();
  }

  onDisconnected() {
    const ms = this.env.pickerActive() ? PICKER_GRACE_MS : GRACE_MS;
    this.arm('grace', ms, () => {
      const pc = this.pc;
      if (pc && (pc.connectionState === 'connected' || CONNECTED_ICE.has(pc.iceConnectionState))) {
        this.handleConnectionState('connected');
      } else if (this.anyChannelOpen()) {
        this.log('[WebRTC] ICE disconnected but a DataChannel is still open; keeping the session and rebuilding media transport.', 'warn');
        this.rebuildInteractiveTransport('ICE disconnected while DataChannel remained open');
      } else {
        this.endSessionView();
      }
    });
  }

  // --- rebuild and link health -------------------------------------------------------------
  rebuildInteractiveTransport(reason) {
    const { env } = this;
    if (this.rebuilding || !this.target || !this.pin) return false;
    if (!env.isNative && !env.signalingOpen()) return false;
    const now = env.now();
    if (this.lastRebuild !== 0 && now - this.lastRebuild < REBUILD_MIN_INTERVAL_MS) return false;
    this.lastRebuild = now;
    this.rebuilding = true;
    this.log(`[WebRTC] Rebuilding stalled interactive transport: ${reason}`, 'warn');
    const done = () => env.setTimeout(() => {
      this.rebuilding = false;
    }, REBUILD_GUARD_MS);
    this.startCall(this.target, this.pin).then(done, done);
    return true;
  }

  healthTick() {
    const pc = this.pc;
    if (!pc || !this.target || !this.pin) return;
    const now = this.env.now();
    if (pc.connectionState !== 'connected' && !CONNECTED_ICE.has(pc.iceConnectionState)) {
      this.backlogSince = 0;
      // Down for longer than the host keeps a silent session: its side is gone, and the browser
      // would wait for it until its own checks give up. Tried again every tick until signaling
      // can carry the new offer (the network is back), one rebuild per REBUILD_MIN_INTERVAL_MS.
      if (this.everConnected && this.heardAt > 0 && now - this.heardAt > HOST_GONE_MS && !this.env.pickerActive()) {
        this.rebuildInteractiveTransport(`no word from the host for ${Math.round((now - this.heardAt) / 1000)} s: its side of the call has ended`);
      }
      return;
    }
    if (isOpen(this.slots.systemControl) && now - this.lastPing > PING_INTERVAL_MS) {
      this.lastPing = now;
      try {
        this.sendSystemControl({ type: 'input_ping', sentAt: now });
      } catch (err) {
        this.log(`[Input][Health] heartbeat send failed: ${err}`, 'warn');
      }
    }
    if (this.lastPong > 0 && now - this.lastPong > PONG_TIMEOUT_MS) {
      this.rebuildInteractiveTransport('input heartbeat timed out while the WebRTC connection looked connected');
      return;
    }
    const control = this.slots.inputControl;
    if (!isOpen(control)) {
      this.rebuildInteractiveTransport(`input-control channel is ${control ? control.readyState : 'null'} while ICE is connected`);
      return;
    }
    const amount = control.bufferedAmount;
    if (amount > BACKLOG_LIMIT) {
      if (this.backlogSince === 0) this.backlogSince = now;
      else if (now - this.backlogSince > BACKLOG_STUCK_MS) {
        this.rebuildInteractiveTransport(`input-control backlog stuck at ${amount} bytes`);
        this.backlogSince = now;
      }
    } else {
      this.backlogSince = 0;
    }
  }
}

// A candidate as signaling carries it: JSON text, a plain candidate line, or an object.
export function parseCandidate(value) {
  if (value === undefined || value === null || value === '' || value === 'null') return null;
  let c = value;
  if (typeof value === 'string') {
    try {
      c = JSON.parse(value);
    } catch {
      c = { candidate: value };
    }
  }
  if (!c || typeof c !== 'object') return null;
  if (!('candidate' in c) && !('sdpMid' in c) && !('sdpMLineIndex' in c)) return null;
  return c;
}
