// The soft-keyboard bar: a row of latching modifiers and special keys, and a hidden text field that
// calls up the device's keyboard; what is typed there goes to the host, compositions of Latin text live.
import { EV, body } from '../controller/packets.js';
import { log } from '../log_panel.js';
import {
  ZERO_WIDTH_SPACE, VK_ENTER, stripZeroWidth, isLiveLatin, mirrorActions, plainInputActions,
} from './soft_keyboard_text.js';

const $ = (id) => document.getElementById(id);
const REOPEN_GUARD_MS = 300;
const BLUR_CLOSE_MS = 300;
const KEY_RELEASE_MS = 20;
const BAR_FALLBACK_PX = 100;
const MARGIN_PX = 24;

// view: { send(type, body), cursorWindowY() → px | null, haptic(level), applyTransform(offsetPx) }
export function createSoftKeyboard(view) {
  const bar = $('mobile-keyboard-bar');
  const field = $('mobile-keyboard-input');
  const row = $('mobile-modkey-row');
  const state = { open: false, lastOpen: -Infinity, latched: new Map(), composing: false, mirrored: '', live: false, cursorY: null, offset: 0 };
  const bits = () => [...state.latched.values()].reduce((a, m) => a | m.bit, 0);
  const keyDown = (vk, mods) => view.send(EV.KeyDown, body.key(vk, mods));
  const keyUp = (vk, mods) => view.send(EV.KeyUp, body.key(vk, mods));

  function run(actions) {
    for (const a of actions) {
      if (a.type === 'text') view.send(EV.TextInput, body.text(a.text));
      else {
        keyDown(a.vk, a.mods);
        keyUp(a.vk, a.type === 'tap' ? 0 : a.mods);
      }
    }
  }
  const resetField = () => {
    if (field) field.value = ZERO_WIDTH_SPACE;
  };

  function updateOffset() {
    const vv = window.visualViewport;
    const container = $('remote-video-container');
    if (container) Object.assign(container.style, { top: '0px', height: '100%' });
    const active = state.open || document.activeElement === field;
    if (!vv || !bar || !active) {
      if (bar) Object.assign(bar.style, { top: '', bottom: '0px' });
      state.offset = 0;
      view.applyTransform(0);
      return;
    }
    const barHeight = bar.offsetHeight || BAR_FALLBACK_PX;
    const barTop = vv.offsetTop + vv.height - barHeight;
    Object.assign(bar.style, { position: 'fixed', top: `${barTop}px`, bottom: '' });
    const p = state.cursorY ?? window.innerHeight * 0.45;
    const shift = p - (barTop - MARGIN_PX);
    const limit = window.innerHeight - vv.height + barHeight;
    state.offset = shift > 0 ? -Math.min(shift, limit) : 0;
    view.applyTransform(state.offset);
    window.scrollTo(0, 0);
  }

  function open() {
    if (!bar || !field) return;
    const now = performance.now();
    if (now - state.lastOpen < REOPEN_GUARD_MS) return;
    state.lastOpen = now;
    state.open = true;
    Object.assign(bar.style, { display: 'flex', visibility: 'visible', opacity: '1', pointerEvents: 'auto' });
    state.cursorY = view.cursorWindowY();
    field.focus({ preventScroll: true });
    resetField();
    updateOffset();
  }

  function close({ blur = true } = {}) {
    if (!bar || !field) return;
    state.open = false;
    for (const [button, m] of state.latched) {
      keyUp(m.vk, 0);
      button.classList.remove('modkey-active');
    }
    state.latched.clear();
    Object.assign(bar.style, { visibility: 'hidden', opacity: '0', pointerEvents: 'none' });
    state.cursorY = null;
    updateOffset();
    if (blur) field.blur();
  }

  function onKeyButton(e) {
    const button = e.currentTarget;
    e.preventDefault();
    e.stopPropagation();
    if (button.dataset.mod !== undefined) {
      const vk = Number(button.dataset.mod);
      const bit = Number(button.dataset.bit);
      if (state.latched.has(button)) {
        state.latched.delete(button);
        keyUp(vk, 0);
        button.classList.remove('modkey-active');
      } else {
        state.latched.set(button, { vk, bit });
        keyDown(vk, bit);
        button.classList.add('modkey-active');
      }
    } else if (button.dataset.key !== undefined) {
      const vk = Number(button.dataset.key);
      const mods = bits();
      keyDown(vk, mods);
      setTimeout(() => keyUp(vk, mods), KEY_RELEASE_MS);
    }
    view.haptic('light');
  }

  function bind() {
    if (!bar || !field) return;
    resetField();
    for (const button of row ? row.querySelectorAll('button') : []) button.addEventListener('pointerdown', onKeyButton);
    for (const ev of ['touchstart', 'touchend', 'pointerup', 'click']) bar.addEventListener(ev, (e) => e.stopPropagation());
    field.addEventListener('compositionstart', () => {
      state.composing = true;
      state.mirrored = '';
      state.live = false;
    });
    const mirrorNow = () => {
      const text = stripZeroWidth(field.value);
      if (!isLiveLatin(text)) return;
      run(mirrorActions(state.mirrored, text));
      state.mirrored = text;
      state.live = true;
    };
    field.addEventListener('compositionupdate', () => setTimeout(() => state.composing && mirrorNow(), 0));
    field.addEventListener('compositionend', (e) => {
      state.composing = false;
      const text = stripZeroWidth(e.data ?? field.value);
      if (state.live) run(mirrorActions(state.mirrored, text));
      else if (text) view.send(EV.TextInput, body.text(text));
      state.mirrored = '';
      state.live = false;
      resetField();
    });
    field.addEventListener('input', (e) => {
      if (state.composing || e.isComposing) return;
      run(plainInputActions(e.inputType, e.data, bits()));
      resetField();
    });
    field.addEventListener('keydown', (e) => {
      if (e.isComposing || e.keyCode === 229) return;
      if (e.key === 'Enter') {
        e.preventDefault();
        run([{ type: 'tap', vk: VK_ENTER, mods: 0 }]);
      }
    });
    field.addEventListener('blur', () => {
      const openedAt = state.lastOpen;
      setTimeout(() => {
        if (state.open && state.lastOpen === openedAt && document.activeElement !== field) {
          log('[Keyboard] soft keyboard closed after the field lost focus');
          close({ blur: false });
        }
      }, BLUR_CLOSE_MS);
    });
    if (window.visualViewport) {
      window.visualViewport.addEventListener('resize', updateOffset);
      window.visualViewport.addEventListener('scroll', updateOffset);
      updateOffset();
    }
    window.addEventListener('zvr-toggle-soft-keyboard', () => (state.open ? close() : open()));
  }

  return {
    bind,
    open,
    close,
    updateOffset,
    get isOpen() {
      return state.open;
    },
    fieldFocused: () => Boolean(field) && document.activeElement === field,
    get offset() {
      return state.offset;
    },
  };
}
