// The session view's input capture: mouse, pen, wheel and keyboard become input packets.
import { EV, MOD, body, modifiersOf } from './packets.js';
import { virtualKey, heldKeyName } from './keymap.js';
import { containRect, mapToVideo, videoToClient } from './geometry.js';
import { pushClipboardToHost, requestClipboardFromHost } from './clipboard.js';
import { log } from '../log_panel.js';
import { t } from '../i18n.js';
import { isNative } from '../native.js';
import { bindTouchLayer } from '../touch/index.js';

const BUTTONS = { 0: 1, 2: 2, 1: 3 }; // DOM button → packet button
const $ = (id) => document.getElementById(id);
const CURSOR_PATH = 'M1,1 L1,21 L6.4,15.6 L10.2,24.5 L13.4,23.1 L9.6,14.2 L16.5,14.2 Z';

export function haptic(kind) {
  if (!navigator.vibrate) return;
  navigator.vibrate(kind === 'heavy' ? 35 : kind === 'medium' ? [15, 30, 15] : 15);
}

export function createSessionView(call, sender) {
  const state = {
    setUp: false,
    toggleBound: false,
    cursor: { x: 0.5, y: 0.5 },
    lastSent: { x: 0.5, y: 0.5 },
    lock: { x: 0.5, y: 0.5 },
    pendingAbs: null,
    pendingRel: { dx: 0, dy: 0 },
    flushScheduled: false,
    held: new Set(),
    buttonsDown: 0,
    lockRefused: false,
    firstMoveAfterLock: false,
    inside: false,
    moved: false,
    drag: null,
    stroke: null,
    composing: false,
  };
  let video = null;
  let indicator = null;
  let touch = null;

  const shown = () => {
    const c = $('remote-video-container');
    return Boolean(c) && c.style.display !== 'none' && c.style.display !== '';
  };
  const rect = () => {
    const r = video.getBoundingClientRect();
    return containRect(r, video.videoWidth, video.videoHeight);
  };
  const hostModifier = () => (call.hostOs === 'windows' || call.hostOs === 'linux' ? { vk: 17, bit: MOD.Control } : { vk: 91, bit: MOD.Meta });
  const send = (type, b) => sender.event(type, b);
  const keyDown = (vk, mods) => send(EV.KeyDown, body.key(vk, mods));
  const keyUp = (vk, mods) => send(EV.KeyUp, body.key(vk, mods));
  const tap = (vk) => {
    keyDown(vk, 0);
    keyUp(vk, 0);
  };

  function placeIndicator(x, y) {
    if (!indicator || !video) return;
    const p = videoToClient(rect(), x, y);
    indicator.style.left = `${p.x}px`;
    indicator.style.top = `${p.y}px`;
    indicator.style.display = 'block';
  }

  function makeIndicator() {
    indicator = $('remote-cursor-indicator');
    if (indicator) return;
    indicator = document.createElement('div');
    indicator.id = 'remote-cursor-indicator';
    const size = isNative ? 22 : 32;
    Object.assign(indicator.style, {
      position: 'fixed', width: `${size}px`, height: `${size}px`, pointerEvents: 'none', zIndex: '1001', display: 'none',
    });
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 28 28');
    svg.setAttribute('width', '100%');
    svg.setAttribute('height', '100%');
    const outline = document.createElementNS(ns, 'path');
    outline.setAttribute('d', CURSOR_PATH);
    outline.setAttribute('fill', 'none');
    outline.setAttribute('stroke', '#1e293b');
    outline.setAttribute('stroke-width', '3');
    const arrow = document.createElementNS(ns, 'path');
    arrow.setAttribute('d', CURSOR_PATH);
    arrow.setAttribute('fill', '#ffffff');
    arrow.setAttribute('stroke', '#2563eb');
    arrow.setAttribute('stroke-width', '1.2');
    const dot = document.createElementNS(ns, 'circle');
    dot.setAttribute('cx', '1.5');
    dot.setAttribute('cy', '1.5');
    dot.setAttribute('r', '1.5');
    dot.setAttribute('fill', '#ef4444');
    svg.append(outline, arrow, dot);
    indicator.append(svg);
    document.body.append(indicator);
  }

  // --- moves ---------------------------------------------------------------------------------
  function flush() {
    state.flushScheduled = false;
    const { dx, dy } = state.pendingRel;
    if (dx !== 0 || dy !== 0) send(EV.MouseRelativeMove, body.relativeMove(dx, dy));
    if (state.pendingAbs) send(EV.MouseMove, body.mouseMove(state.pendingAbs.x, state.pendingAbs.y));
    state.pendingRel = { dx: 0, dy: 0 };
    state.pendingAbs = null;
  }
  function flushOrSchedule() {
    if (state.buttonsDown > 0) flush();
    else if (!state.flushScheduled) {
      state.flushScheduled = true;
      requestAnimationFrame(flush);
    }
  }
  const setPosition = (p) => {
    state.lastSent = { ...p };
    state.cursor = { ...p };
    state.lock = { ...p };
  };
  const locked = () => document.pointerLockElement === video;

  // --- selection toolbar ---------------------------------------------------------------------
  function hideSelection() {
    const bar = $('selection-action-toolbar');
    if (bar) bar.style.display = 'none';
  }
  function showSelection() {
    const bar = $('selection-action-toolbar');
    if (!bar || isNative || locked()) return;
    const p = videoToClient(rect(), state.lastSent.x, state.lastSent.y);
    const cx = Math.min(Math.max(p.x, 130), window.innerWidth - 130);
    let top = p.y > 110 ? p.y - 52 : Math.min(p.y + 34, window.innerHeight - 70);
    top = Math.max(top, 54);
    Object.assign(bar.style, { display: 'flex', left: `${cx}px`, top: `${top}px`, transform: 'translateX(-50%)' });
  }
  // Every text comes from the tables (the Chinese tables hold their own words for paste and
  // delete), so a language switch between sessions reaches the toolbar.
  function fillToolbarTexts() {
    const set = (id, text) => {
      const el = $(id);
      if (el) el.textContent = text;
    };
    const copy = t('copy_tooltip');
    set('txt-sel-copy', copy && copy !== 'copy_tooltip' ? copy : t('ui_sel_copy'));
    set('txt-sel-paste', t('ui_sel_paste'));
    set('txt-sel-delete', t('ui_sel_delete'));
    set('txt-btn-file-transfer-direct', t('file_transfer_pick_local'));
    const pick = $('btn-file-transfer-direct');
    if (pick) {
      pick.title = t('file_transfer_pick_local_title');
      pick.setAttribute('aria-label', t('file_transfer_pick_local_title'));
    }
    set('btn-toggle-keyboard-float', `⌨️ ${t('ui_keyboard')}`);
    set('btn-session-disconnect', `🚪 ${t('ui_btn_logout')}`);
  }
  const later = (ms, fn) => setTimeout(fn, ms);
  function modifiedTap(vk, delay) {
    const m = hostModifier();
    keyDown(m.vk, m.bit);
    keyDown(vk, m.bit);
    return new Promise((resolve) => later(delay, () => {
      keyUp(vk, m.bit);
      keyUp(m.vk, 0);
      resolve();
    }));
  }
  async function paste(delay) {
    try {
      await pushClipboardToHost(call);
    } catch {
      // the paste keystrokes go out all the same
    }
    await modifiedTap(86, delay);
  }

  function bindToolbars() {
    const stop = (el) => {
      if (!el) return;
      for (const ev of ['pointerdown', 'pointerup', 'touchstart', 'touchend', 'mousedown', 'click']) {
        el.addEventListener(ev, (e) => e.stopPropagation());
      }
    };
    stop($('selection-action-toolbar'));
    stop($('session-toolbar'));
    $('btn-sel-copy')?.addEventListener('click', () => {
      haptic('light');
      modifiedTap(67, 35).then(() => requestClipboardFromHost(call));
    });
    $('btn-sel-paste')?.addEventListener('click', () => {
      haptic('light');
      hideSelection();
      paste(35);
    });
    $('btn-sel-delete')?.addEventListener('click', () => {
      haptic('light');
      tap(8);
      hideSelection();
    });
    $('btn-sel-close')?.addEventListener('click', hideSelection);
    $('btn-session-disconnect')?.addEventListener('click', (e) => {
      e.stopPropagation();
      log('[RemoteSession] Session Disconnect clicked');
      call.disconnectCall('user session logout');
      call.endSessionView();
    });
    $('btn-toggle-keyboard-float')?.addEventListener('click', () => {
      window.dispatchEvent(new CustomEvent('zvr-toggle-soft-keyboard'));
    });
  }
  function bindToggle() {
    const btn = $('btn-toolbar-toggle');
    if (!btn || state.toggleBound) return;
    state.toggleBound = true;
    btn.addEventListener('click', (e) => {
      e.stopPropagation();
      const actions = $('toolbar-actions');
      const open = actions.style.display === 'flex';
      actions.style.display = open ? 'none' : 'flex';
      btn.textContent = open ? '⚙️' : '✕';
    });
  }

  // --- pointer -------------------------------------------------------------------------------
  function onPointerDown(e) {
    if (e.pointerType === 'touch') return;
    e.preventDefault();
    hideSelection();
    if (e.pointerType === 'pen') {
      state.stroke = { x: e.clientX, y: e.clientY, path: 0 };
      penSample(e);
      send(EV.MouseDown, body.mouseButton(1, state.lastSent.x, state.lastSent.y));
      return;
    }
    $('remote-video-container')?.focus({ preventScroll: true });
    try {
      video.setPointerCapture(e.pointerId);
    } catch {
      // capture is a comfort, not a need
    }
    if (!state.lockRefused && !locked() && video.requestPointerLock) {
      try {
        const r = video.requestPointerLock();
        if (r && r.catch) r.catch(() => {
          state.lockRefused = true;
        });
      } catch {
        state.lockRefused = true;
      }
    }
    const button = BUTTONS[e.button];
    if (!button) return;
    state.buttonsDown += 1;
    if (button === 1) state.drag = { x: e.clientX, y: e.clientY, path: 0 };
    if (!locked()) setPosition(mapToVideo(rect(), e.clientX, e.clientY));
    flush();
    send(EV.MouseDown, body.mouseButton(button, state.lastSent.x, state.lastSent.y));
  }
  function onPointerUp(e) {
    if (e.pointerType === 'touch') return;
    if (e.pointerType === 'pen') {
      penSample(e);
      send(EV.MouseUp, body.mouseButton(1, state.lastSent.x, state.lastSent.y));
      const s = state.stroke;
      state.stroke = null;
      if (s && Math.hypot(e.clientX - s.x, e.clientY - s.y) + s.path > 10) showSelection();
      return;
    }
    try {
      video.releasePointerCapture(e.pointerId);
    } catch {
      // not captured
    }
    const button = BUTTONS[e.button];
    if (!button) return;
    state.buttonsDown = Math.max(0, state.buttonsDown - 1);
    if (!locked()) setPosition(mapToVideo(rect(), e.clientX, e.clientY));
    flush();
    send(EV.MouseUp, body.mouseButton(button, state.lastSent.x, state.lastSent.y));
    const d = state.drag;
    if (button === 1 && d) {
      state.drag = null;
      if (Math.hypot(e.clientX - d.x, e.clientY - d.y) + d.path > 10) showSelection();
    }
  }
  function onPointerCancel(e) {
    if (e.pointerType === 'touch') return;
    if (e.pointerType === 'pen') {
      if (state.stroke) {
        state.stroke = null;
        send(EV.MouseUp, body.mouseButton(1, state.lastSent.x, state.lastSent.y));
      }
      return;
    }
    state.drag = null;
    state.buttonsDown = 0;
    try {
      video.releasePointerCapture(e.pointerId);
    } catch {
      // not captured
    }
    send(EV.MouseUp, body.mouseButton(1, state.lastSent.x, state.lastSent.y));
  }
  function penSample(e) {
    const p = mapToVideo(rect(), e.clientX, e.clientY);
    state.lastSent = { ...p };
    state.cursor = { ...p };
    placeIndicator(p.x, p.y);
    send(EV.PenMove, body.pen(p.x, p.y, e.pressure || 0, e.tiltX || 0, e.tiltY || 0));
  }
  function onPointerMove(e) {
    if (e.pointerType === 'touch') return;
    if (e.pointerType === 'pen') {
      e.preventDefault();
      if (state.stroke) state.stroke.path += Math.hypot(e.movementX || 0, e.movementY || 0);
      penSample(e);
      return;
    }
    state.moved = true;
    state.inside = true;
    touch?.wakePan();
    if (state.drag) state.drag.path += Math.hypot(e.movementX || 0, e.movementY || 0);
    if (locked()) {
      if (state.firstMoveAfterLock) {
        state.firstMoveAfterLock = false;
        return;
      }
      const r = rect();
      if (r.width <= 0 || r.height <= 0) return;
      const nx = Math.min(1, Math.max(0, state.lock.x + e.movementX / r.width));
      const ny = Math.min(1, Math.max(0, state.lock.y + e.movementY / r.height));
      state.pendingRel.dx += nx - state.lock.x;
      state.pendingRel.dy += ny - state.lock.y;
      state.lock = { x: nx, y: ny };
      state.lastSent = { x: nx, y: ny };
      state.cursor = { x: nx, y: ny };
      placeIndicator(nx, ny);
    } else {
      const p = mapToVideo(rect(), e.clientX, e.clientY);
      state.pendingAbs = p;
      setPosition(p);
      if (state.lockRefused) placeIndicator(p.x, p.y);
    }
    flushOrSchedule();
  }
  function onWheel(e) {
    e.preventDefault();
    send(EV.MouseScroll, body.scroll(-e.deltaX, -e.deltaY));
  }

  // --- keyboard ------------------------------------------------------------------------------
  const typing = () => {
    const a = document.activeElement;
    return Boolean(a) && (a.tagName === 'TEXTAREA' || a.tagName === 'INPUT');
  };
  function onKeyDown(e) {
    if (!shown() || typing() || e.isComposing || state.composing || e.keyCode === 229) return;
    if ((e.ctrlKey || e.metaKey) && !e.altKey && !e.shiftKey && (e.code === 'KeyV' || e.keyCode === 86)) {
      e.preventDefault();
      paste(20);
      return;
    }
    e.preventDefault();
    const name = heldKeyName(e);
    if (!e.repeat && state.held.has(name)) return;
    state.held.add(name);
    keyDown(virtualKey(e), modifiersOf(e));
  }
  function onKeyUp(e) {
    if (!shown() || typing() || e.isComposing || state.composing || e.keyCode === 229) return;
    e.preventDefault();
    state.held.delete(heldKeyName(e));
    keyUp(virtualKey(e), modifiersOf(e));
  }
  function onFocusLoss() {
    if (!shown()) return;
    state.held.clear();
    log('[Input] 失去焦點或切換分頁，發送 ResetState (0xFF) 清空被控端修飾鍵狀態');
    send(EV.ResetState, body.empty());
  }

  function bindInput() {
    video.addEventListener('pointerdown', onPointerDown);
    video.addEventListener('pointerup', onPointerUp);
    video.addEventListener('pointercancel', onPointerCancel);
    video.addEventListener('pointermove', onPointerMove);
    video.addEventListener('pointerleave', () => {
      state.inside = false;
    });
    video.addEventListener('pointerenter', () => {
      state.inside = true;
    });
    video.addEventListener('contextmenu', (e) => e.preventDefault());
    video.addEventListener('wheel', onWheel, { passive: false });
    document.addEventListener('pointerlockchange', () => {
      if (locked()) state.firstMoveAfterLock = true;
    });
    document.addEventListener('pointerlockerror', () => {
      state.lockRefused = true;
    });
    document.addEventListener('keydown', onKeyDown);
    document.addEventListener('keyup', onKeyUp);
    document.addEventListener('compositionstart', () => {
      state.composing = true;
    });
    document.addEventListener('compositionend', (e) => {
      state.composing = false;
      if (!shown() || typing()) return;
      if (e.data) send(EV.TextInput, body.text(e.data));
    });
    window.addEventListener('blur', onFocusLoss);
    document.addEventListener('visibilitychange', () => {
      if (document.hidden) onFocusLoss();
    });
  }

  return {
    state,
    // Called each time a main video track is attached.
    setup(videoElement) {
      video = videoElement;
      const bar = $('session-toolbar');
      if (bar) bar.style.display = 'flex';
      bindToggle();
      fillToolbarTexts();
      if (state.setUp) return;
      state.setUp = true;
      makeIndicator();
      bindToolbars();
      bindInput();
      touch = bindTouchLayer({
        video,
        state,
        send,
        flush,
        schedule: () => {
          if (!state.flushScheduled) {
            state.flushScheduled = true;
            requestAnimationFrame(flush);
          }
        },
        rect,
        placeIndicator,
        showSelection,
        hideSelection,
        haptic,
        locked,
      });
    },
    // The toolbar is re-labelled on every language switch, shown or not: it keeps no language of its own.
    refreshTexts: fillToolbarTexts,
    // The view is left, whatever ended it. The drawn cursor lives outside the view: it goes with
    // the view, and the next picture places it again. A pointer lock would stay on the hidden
    // video and keep every click from the connect form: it is given back.
    leave() {
      if (indicator) indicator.style.display = 'none';
      if (document.pointerLockElement) document.exitPointerLock();
    },
    placeIndicator,
    hideSelection,
    get touch() {
      return touch;
    },
    typeText(text) {
      if (text) send(EV.TextInput, body.text(text));
    },
  };
}
