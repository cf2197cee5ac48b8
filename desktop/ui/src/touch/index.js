// Touch on the session view: the gesture reducer's effects carried out on the page (packets, the
// delayed releases, the long-press timer, haptics, zoom and pan, scroll inertia, edge auto-pan), and
// the soft keyboard.
import './touch.css';
import { EV, body } from '../controller/packets.js';
import { containRect, videoToClient } from '../controller/geometry.js';
import { log } from '../log_panel.js';
import { reduceTouch, createTouchState, clampPan, inertiaStep, TOUCH } from './gestures.js';
import { createSoftKeyboard } from './soft_keyboard.js';
import { createFrameLoop } from './frame_loop.js';

const EDGE_FRACTION = 0.08;
const EDGE_PAN_PX_PER_S = 700;
const ZOOM_EPSILON = 1.01;

/*
 * view (from the session view):
 *   video, state ({cursor, lastSent, lock, pendingAbs, inside, moved}), send(type, body), flush(),
 *   schedule() (flush on the next frame), rect() (the displayed picture), placeIndicator(x, y),
 *   showSelection(), hideSelection(), haptic(level), locked()
 */
export function bindTouchLayer(view) {
  const { video } = view;
  let gesture = createTouchState(view.state.cursor);
  let longPress = null;
  let inertia = null;
  let keyboardOffset = 0;

  // The picture as laid out, before zoom and pan, and its container.
  const baseRect = () => containRect({ left: 0, top: 0, width: video.clientWidth, height: video.clientHeight }, video.videoWidth, video.videoHeight);
  const containerSize = () => {
    const c = video.parentElement;
    return { width: c ? c.clientWidth : window.innerWidth, height: c ? c.clientHeight : window.innerHeight };
  };

  function applyTransform(offset = keyboardOffset) {
    keyboardOffset = offset;
    video.style.transformOrigin = 'center center';
    video.style.transform = `translate(${gesture.pan.x}px, ${gesture.pan.y + keyboardOffset}px) scale(${gesture.zoom})`;
  }

  const keyboard = createSoftKeyboard({
    send: view.send,
    haptic: view.haptic,
    applyTransform,
    cursorWindowY: () => {
      const r = view.rect();
      return r.height > 0 ? videoToClient(r, view.state.cursor.x, view.state.cursor.y).y : null;
    },
  });

  const later = (ms, fn) => (ms ? setTimeout(fn, ms) : fn());

  function stopInertia() {
    if (inertia !== null) cancelAnimationFrame(inertia);
    inertia = null;
  }
  function startInertia(v) {
    stopInertia();
    let velocity = v;
    const frame = () => {
      const step = inertiaStep(velocity);
      if (step.dx !== 0 || step.dy !== 0) view.send(EV.MouseScroll, body.scroll(step.dx, step.dy));
      velocity = { vx: step.vx, vy: step.vy };
      inertia = step.done ? null : requestAnimationFrame(frame);
    };
    inertia = requestAnimationFrame(frame);
  }

  function carryOut(effects) {
    for (const fx of effects) {
      switch (fx.type) {
        case 'button':
          later(fx.delay, () => view.send(fx.down ? EV.MouseDown : EV.MouseUp, body.mouseButton(fx.button, fx.x, fx.y)));
          break;
        case 'move':
          view.state.pendingAbs = { x: fx.x, y: fx.y };
          if (fx.flush) view.flush();
          else view.schedule();
          view.placeIndicator(fx.x, fx.y);
          break;
        case 'scroll':
          view.send(EV.MouseScroll, body.scroll(fx.dx, fx.dy));
          break;
        case 'key':
          later(fx.delay, () => view.send(fx.down ? EV.KeyDown : EV.KeyUp, body.key(fx.vk, fx.mods)));
          break;
        case 'haptic':
          view.haptic(fx.level);
          break;
        case 'log':
          log(fx.text);
          break;
        case 'timer':
          if (longPress !== null) clearTimeout(longPress);
          longPress = fx.arm ? setTimeout(() => {
            longPress = null;
            dispatch({ type: 'longpress' });
          }, TOUCH.longPressMs) : null;
          break;
        case 'toolbar':
          if (fx.show) view.showSelection();
          else view.hideSelection();
          break;
        case 'transform':
          applyTransform();
          edgePan.wake();
          view.placeIndicator(view.state.cursor.x, view.state.cursor.y);
          break;
        case 'inertia':
          startInertia({ vx: fx.vx, vy: fx.vy });
          break;
        case 'stopInertia':
          stopInertia();
          break;
        case 'closeKeyboard':
          keyboard.close();
          break;
        case 'keyboardOffset':
          keyboard.updateOffset();
          break;
        default:
          break;
      }
    }
  }

  function dispatch(ev, endedOnBar = false) {
    // The mouse may have moved the cursor since the last touch.
    gesture.cursor = { ...view.state.cursor };
    const r = view.rect();
    const { state, effects } = reduceTouch(gesture, ev, {
      now: performance.now(),
      view: { width: r.width, height: r.height },
      base: baseRect(),
      container: containerSize(),
      keyboardOpen: keyboard.isOpen,
      fieldFocused: keyboard.fieldFocused(),
      endedOnBar,
    });
    gesture = state;
    view.state.cursor = { ...state.cursor };
    view.state.lastSent = { ...state.lastSent };
    view.state.lock = { ...state.cursor };
    carryOut(effects);
  }

  const points = (list) => Array.from(list, (t) => ({ x: t.clientX, y: t.clientY }));
  const onBar = (e) => e.target instanceof Element && Boolean(e.target.closest('#mobile-keyboard-bar'));

  video.addEventListener('touchstart', (e) => {
    e.preventDefault();
    view.state.inside = true;
    dispatch({ type: 'start', touches: points(e.touches) });
  }, { passive: false });
  video.addEventListener('touchmove', (e) => {
    e.preventDefault();
    view.state.moved = true;
    dispatch({ type: 'move', touches: points(e.touches) });
  }, { passive: false });
  video.addEventListener('touchend', (e) => {
    e.preventDefault();
    const lifted = e.changedTouches[0];
    dispatch({ type: 'end', touches: points(e.touches), point: lifted ? { x: lifted.clientX, y: lifted.clientY } : undefined }, onBar(e));
  }, { passive: false });
  video.addEventListener('touchcancel', (e) => {
    e.preventDefault();
    dispatch({ type: 'cancel' });
  }, { passive: false });

  // Edge auto-pan: a zoomed picture follows a cursor that nears a window edge. Animation frames,
  // not video frames: a still remote screen sends no frames, and the pan must go on. A pointer
  // move or a pinch wakes the loop; it ends once the picture is no longer zoomed or shown.
  const edgePan = createFrameLoop({
    active: () => gesture.zoom > ZOOM_EPSILON && Boolean(video.srcObject),
    frame: (fn) => requestAnimationFrame(fn),
    step(dt) {
      if (!view.state.inside || !view.state.moved) return;
      const p = view.locked() ? view.state.lock : view.state.cursor;
      const at = videoToClient(view.rect(), p.x, p.y);
      const w = window.innerWidth;
      const h = window.innerHeight;
      const d = EDGE_PAN_PX_PER_S * dt;
      let { x, y } = gesture.pan;
      if (at.x < w * EDGE_FRACTION) x += d;
      else if (at.x > w * (1 - EDGE_FRACTION)) x -= d;
      if (at.y < h * EDGE_FRACTION) y += d;
      else if (at.y > h * (1 - EDGE_FRACTION)) y -= d;
      if (x !== gesture.pan.x || y !== gesture.pan.y) {
        gesture = { ...gesture, pan: clampPan({ x, y }, gesture.zoom, baseRect(), containerSize()) };
        applyTransform();
        if (!view.locked()) view.placeIndicator(view.state.cursor.x, view.state.cursor.y);
      }
    },
  });

  keyboard.bind();
  return { keyboard, get gesture() { return gesture; }, wakePan: () => edgePan.wake() };
}
