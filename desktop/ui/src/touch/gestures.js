// Touch gestures on the session view, as a pure reducer: (state, touch event, clock) → new state and a
// list of effects. The DOM layer feeds it touch events and the long-press timer and carries out the
// effects (packets, delayed releases, haptics, logs, transform); nothing here touches the page.
//
// Events:  {type: 'start' | 'move', touches: [{x, y}]}          every finger on the view after the event
//          {type: 'end', touches: [{x, y}], point: {x, y}}      remaining fingers, and the lifted one
//          {type: 'cancel'}
//          {type: 'longpress'}                                  the 350 ms timer armed by a 'timer' effect fired
// Context: {now (ms), view: {width, height} (displayed picture), base: {width, height} (the picture
//           unzoomed; view when missing), container: {width, height},
//           keyboardOpen, fieldFocused, endedOnBar}
// Effects: {type: 'button', down, button, x, y, delay?} {type: 'move', x, y, flush}
//          {type: 'scroll', dx, dy} {type: 'key', down, vk, mods, delay?} {type: 'haptic', level}
//          {type: 'log', text} {type: 'timer', arm: bool} {type: 'toolbar', show: bool}
//          {type: 'transform'} {type: 'inertia', vx, vy} {type: 'stopInertia'}
//          {type: 'closeKeyboard'} {type: 'keyboardOffset'}

export const LEFT = 1;
export const RIGHT = 2;

export const TOUCH = Object.freeze({
  slop: 5,
  longPressMs: 350,
  longPressCancel: 8,
  dragStart: 6,
  doubleTapMs: 350,
  doubleTapPx: 40,
  tapMs: 450,
  tapPx: 12,
  doubleClickMs: 350,
  doubleClickPx: 35,
  twoTapMs: 350,
  twoTapPx: 10,
  pinchPx: 30,
  scrollFactor: 1.5,
  inertiaDecay: 0.95,
  inertiaStop: 0.1,
  swipePx: 50,
  threeTapMs: 350,
  minZoom: 1,
  maxZoom: 5,
});

const VK_CONTROL = 17;
const VK_LEFT = 37;
const VK_UP = 38;
const VK_RIGHT = 39;
const MOD_CONTROL = 2;

const LOG = {
  longPress: '[Gesture] 單指長按激活 (原地抬起送出右鍵 / 繼續滑動進入框選拖曳)',
  longPressDrag: '[Gesture] 長按後移動 -> 進入拖曳/框選模式 (MouseDown Left)',
  doubleTapDrag: '[Gesture] 雙擊拖曳模式激活',
  longPressRight: '[Gesture] 單指長按原地放開 -> 送出原生右鍵選單',
  secondClick: '[Gesture] 雙擊第二擊發送完成',
  release: '[Gesture] 多指轉換：釋放單指拖曳殘留的左鍵，避免誤判',
  twoTap: '[Gesture] 雙指輕點，發送右鍵釋放完成',
  swipeRight: '[Gesture] 三指向右滑動，觸發切換至左邊桌面',
  swipeLeft: '[Gesture] 三指向左滑動，觸發切換至右邊桌面',
  threeTap: '[Gesture] 三指輕點，觸發 Mission Control',
  cancel: '[Gesture] 觸控被取消，重置狀態，釋放滑鼠按鍵',
};

const dist = (a, b) => Math.hypot(a.x - b.x, a.y - b.y);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const midpoint = (t) => ({ x: (t[0].x + t[1].x) / 2, y: (t[0].y + t[1].y) / 2 });
const spreadOf = (t) => dist(t[0], t[1]);
const centroid = (t) => ({
  x: t.reduce((s, p) => s + p.x, 0) / t.length,
  y: t.reduce((s, p) => s + p.y, 0) / t.length,
});

// Touchpad-like acceleration of one axis' delta in px.
export function accelerate(d) {
  const a = Math.abs(d);
  if (a < 4) return d;
  if (a < 14) return d * (1 + ((a - 4) / 10) * 0.75);
  return d * Math.min(1.75 + (a - 14) * 0.025, 2.4);
}

// Largest pan (each direction) that keeps a zoomed picture covering its container.
export function clampPan(pan, zoom, view, container) {
  if (zoom <= 1) return { x: 0, y: 0 };
  const maxX = Math.max(0, (view.width * zoom - container.width) / 2);
  const maxY = Math.max(0, (view.height * zoom - container.height) / 2);
  return { x: clamp(pan.x, -maxX, maxX), y: clamp(pan.y, -maxY, maxY) };
}

// One animation frame of scroll inertia: the scroll to send and the decayed velocity.
export function inertiaStep({ vx, vy }) {
  const next = { vx: vx * TOUCH.inertiaDecay, vy: vy * TOUCH.inertiaDecay };
  return {
    dx: Math.round(vx),
    dy: Math.round(vy),
    ...next,
    done: Math.abs(next.vx) < TOUCH.inertiaStop && Math.abs(next.vy) < TOUCH.inertiaStop,
  };
}

function freshGesture() {
  return {
    fingers: 0,
    start: null,
    origin: null,
    startTime: 0,
    longPressPending: false,
    longPressArmed: false,
    drag: false,
    dragPath: 0,
    doubleTapCandidate: false,
    moved: false,
    rightClickDone: false,
    two: null,
    three: null,
  };
}

export function createTouchState(cursor = { x: 0.5, y: 0.5 }) {
  return {
    ...freshGesture(),
    prevTap: null,
    cursor: { ...cursor },
    lastSent: { ...cursor },
    zoom: 1,
    pan: { x: 0, y: 0 },
    velocity: { vx: 0, vy: 0 },
  };
}

function click(fx, s, button, releaseAfter) {
  fx.push({ type: 'button', down: true, button, x: s.cursor.x, y: s.cursor.y });
  fx.push({ type: 'button', down: false, button, x: s.cursor.x, y: s.cursor.y, delay: releaseAfter });
}

function chord(fx, arrow) {
  fx.push({ type: 'key', down: true, vk: VK_CONTROL, mods: MOD_CONTROL });
  fx.push({ type: 'key', down: true, vk: arrow, mods: MOD_CONTROL });
  fx.push({ type: 'key', down: false, vk: arrow, mods: MOD_CONTROL, delay: 50 });
  fx.push({ type: 'key', down: false, vk: VK_CONTROL, mods: 0, delay: 50 });
  fx.push({ type: 'haptic', level: 'medium' });
}

// Leaves a one-finger drag (or the button of a long-press right click) before a multi-finger gesture.
function releaseOneFinger(fx, s) {
  if (s.drag || s.rightClickDone) {
    fx.push({ type: 'button', down: false, button: LEFT, x: s.lastSent.x, y: s.lastSent.y });
    fx.push({ type: 'log', text: LOG.release });
  }
  if (s.longPressPending || s.longPressArmed) fx.push({ type: 'timer', arm: false });
  Object.assign(s, {
    longPressPending: false,
    longPressArmed: false,
    drag: false,
    dragPath: 0,
    doubleTapCandidate: false,
    moved: false,
    rightClickDone: false,
  });
}

function onStart(s, ev, ctx, fx) {
  const touches = ev.touches;
  fx.push({ type: 'toolbar', show: false }, { type: 'stopInertia' });
  s.fingers = Math.max(s.fingers, touches.length);
  if (touches.length === 1) {
    const p = touches[0];
    Object.assign(s, {
      start: { ...p },
      origin: { ...p },
      startTime: ctx.now,
      moved: false,
      drag: false,
      dragPath: 0,
      longPressArmed: false,
      rightClickDone: false,
      longPressPending: true,
      lastSent: { ...s.cursor },
    });
    s.doubleTapCandidate =
      s.prevTap !== null &&
      ctx.now - s.prevTap.time <= TOUCH.doubleTapMs &&
      dist(p, s.prevTap) <= TOUCH.doubleTapPx;
    fx.push({ type: 'timer', arm: true });
  } else if (touches.length === 2) {
    releaseOneFinger(fx, s);
    const mid = midpoint(touches);
    s.two = {
      spread: spreadOf(touches),
      mid,
      origin: { ...mid },
      zoom: s.zoom,
      pan: { ...s.pan },
      startTime: ctx.now,
      pinch: false,
      moved: false,
      lastScrollAt: null,
    };
    s.velocity = { vx: 0, vy: 0 };
  } else if (touches.length >= 3) {
    releaseOneFinger(fx, s);
    s.three = { centroid: centroid(touches), startTime: ctx.now, swipeDone: false };
  }
}

function moveOneFinger(s, p, ctx, fx) {
  const fromStart = dist(p, s.start);
  if (fromStart > TOUCH.longPressCancel && !s.drag && !s.longPressArmed && s.longPressPending) {
    s.longPressPending = false;
    fx.push({ type: 'timer', arm: false });
  }
  if (s.rightClickDone) return;
  if (!s.moved && !s.drag) {
    if (fromStart <= TOUCH.slop) return;
    s.moved = true;
    s.origin = { ...p };
  }
  if (!s.drag && fromStart > TOUCH.dragStart && (s.longPressArmed || s.doubleTapCandidate)) {
    s.drag = true;
    fx.push({ type: 'button', down: true, button: LEFT, x: s.cursor.x, y: s.cursor.y });
    fx.push({ type: 'log', text: s.longPressArmed ? LOG.longPressDrag : LOG.doubleTapDrag });
  }
  const dx = accelerate(p.x - s.origin.x);
  const dy = accelerate(p.y - s.origin.y);
  const axis = (v, d, size) => {
    const next = v + d / size;
    return clamp(Number.isFinite(next) ? next : 0.5, 0, 1);
  };
  s.cursor = { x: axis(s.cursor.x, dx, ctx.view.width), y: axis(s.cursor.y, dy, ctx.view.height) };
  if (s.drag) s.dragPath += Math.hypot(p.x - s.origin.x, p.y - s.origin.y);
  s.origin = { ...p };
  s.lastSent = { ...s.cursor };
  fx.push({ type: 'move', x: s.cursor.x, y: s.cursor.y, flush: s.drag });
}

function moveTwoFingers(s, touches, ctx, fx) {
  const two = s.two;
  fx.push({ type: 'timer', arm: false });
  const mid = midpoint(touches);
  const spread = spreadOf(touches);
  if (dist(mid, two.mid) > TOUCH.twoTapPx || Math.abs(spread - two.spread) > TOUCH.twoTapPx) two.moved = true;
  if (Math.abs(spread - two.spread) > TOUCH.pinchPx) two.pinch = true;
  if (two.pinch) {
    s.zoom = clamp((two.zoom * spread) / (two.spread || 1), TOUCH.minZoom, TOUCH.maxZoom);
    const pan = { x: two.pan.x + mid.x - two.mid.x, y: two.pan.y + mid.y - two.mid.y };
    s.pan = clampPan(pan, s.zoom, ctx.base ?? ctx.view, ctx.container);
    fx.push({ type: 'transform' });
    return;
  }
  const dx = Math.round((mid.x - two.origin.x) * TOUCH.scrollFactor);
  const dy = Math.round((mid.y - two.origin.y) * TOUCH.scrollFactor);
  if (dx === 0 && dy === 0) return;
  fx.push({ type: 'scroll', dx, dy });
  const gap = two.lastScrollAt === null ? -1 : ctx.now - two.lastScrollAt;
  if (gap > 0 && gap < 100) s.velocity = { vx: (dx * 16) / gap, vy: (dy * 16) / gap };
  two.lastScrollAt = ctx.now;
  two.origin = { x: two.origin.x + dx / TOUCH.scrollFactor, y: two.origin.y + dy / TOUCH.scrollFactor };
}

function moveThreeFingers(s, touches, fx) {
  const three = s.three;
  if (three.swipeDone || touches.length < 3) return;
  const c = centroid(touches);
  const dx = c.x - three.centroid.x;
  const dy = c.y - three.centroid.y;
  if (Math.abs(dx) > TOUCH.swipePx && Math.abs(dx) > Math.abs(dy)) {
    three.swipeDone = true;
    chord(fx, dx > 0 ? VK_LEFT : VK_RIGHT);
    fx.push({ type: 'log', text: dx > 0 ? LOG.swipeRight : LOG.swipeLeft });
  }
}

function endOneFinger(s, point, ctx, fx) {
  if (ctx.keyboardOpen && !ctx.fieldFocused && !ctx.endedOnBar) fx.push({ type: 'closeKeyboard' });
  const secondClick = () => {
    click(fx, s, LEFT, 60);
    fx.push({ type: 'haptic', level: 'medium' }, { type: 'log', text: LOG.secondClick });
    fx.push({ type: 'toolbar', show: true });
    s.prevTap = null;
  };
  if (s.longPressArmed && !s.drag) {
    click(fx, s, RIGHT, 80);
    fx.push({ type: 'haptic', level: 'heavy' }, { type: 'log', text: LOG.longPressRight });
    s.rightClickDone = true;
  } else if (s.rightClickDone) {
    // The long press already answered this touch.
  } else if (s.drag) {
    fx.push({ type: 'move', x: s.cursor.x, y: s.cursor.y, flush: true });
    fx.push({ type: 'button', down: false, button: LEFT, x: s.cursor.x, y: s.cursor.y });
    if (s.dragPath > TOUCH.longPressCancel) fx.push({ type: 'toolbar', show: true });
  } else if (s.doubleTapCandidate && !s.moved) {
    secondClick();
  } else {
    const isTap =
      ctx.now - s.startTime <= TOUCH.tapMs && dist(point, s.start) < TOUCH.tapPx && s.fingers === 1 && !s.moved;
    if (isTap) {
      const prev = s.prevTap;
      if (prev && ctx.now - prev.time <= TOUCH.doubleClickMs && dist(point, prev) <= TOUCH.doubleClickPx) {
        secondClick();
      } else {
        fx.push({ type: 'move', x: s.cursor.x, y: s.cursor.y, flush: true });
        fx.push({ type: 'button', down: true, button: LEFT, x: s.cursor.x, y: s.cursor.y });
        fx.push({ type: 'haptic', level: 'light' });
        fx.push({ type: 'button', down: false, button: LEFT, x: s.cursor.x, y: s.cursor.y, delay: 45 });
        s.prevTap = { time: ctx.now, x: point.x, y: point.y };
        if (ctx.keyboardOpen) fx.push({ type: 'keyboardOffset' });
      }
    }
  }
}

function endTwoFingers(s, ctx, fx) {
  const two = s.two;
  if (!two) return;
  if (ctx.now - two.startTime <= TOUCH.twoTapMs && !two.pinch && !two.moved) {
    click(fx, s, RIGHT, 60);
    fx.push({ type: 'log', text: LOG.twoTap }, { type: 'haptic', level: 'heavy' });
  } else if (!two.pinch) {
    const { vx, vy } = s.velocity;
    if (Math.abs(vx) > TOUCH.inertiaStop || Math.abs(vy) > TOUCH.inertiaStop) fx.push({ type: 'inertia', vx, vy });
  }
}

function endThreeFingers(s, ctx, fx) {
  const three = s.three;
  if (three && !three.swipeDone && ctx.now - three.startTime <= TOUCH.threeTapMs) {
    chord(fx, VK_UP);
    fx.push({ type: 'log', text: LOG.threeTap });
  }
}

function onEnd(s, ev, ctx, fx) {
  if (ev.touches.length === 1) {
    // A lifted finger leaves one behind: that one carries on from where it is.
    s.origin = { ...ev.touches[0] };
    if (s.two) s.two.origin = { ...ev.touches[0] };
    return;
  }
  if (ev.touches.length > 0) return;
  if (s.fingers === 1) endOneFinger(s, ev.point ?? s.origin ?? s.start, ctx, fx);
  else if (s.fingers === 2) endTwoFingers(s, ctx, fx);
  else if (s.fingers >= 3) endThreeFingers(s, ctx, fx);
  if (s.longPressPending && !s.longPressArmed) fx.push({ type: 'timer', arm: false });
  Object.assign(s, freshGesture());
}

export function reduceTouch(state, ev, ctx) {
  const s = structuredClone(state);
  const fx = [];
  switch (ev.type) {
    case 'start':
      onStart(s, ev, ctx, fx);
      break;
    case 'move':
      if (s.fingers === 1 && ev.touches.length === 1 && s.start) moveOneFinger(s, ev.touches[0], ctx, fx);
      else if (s.fingers === 2 && s.two && ev.touches.length >= 2) moveTwoFingers(s, ev.touches, ctx, fx);
      else if (s.fingers >= 3 && s.three) moveThreeFingers(s, ev.touches, fx);
      break;
    case 'end':
      onEnd(s, ev, ctx, fx);
      break;
    case 'longpress':
      if (s.longPressPending && s.fingers === 1) {
        s.longPressPending = false;
        s.longPressArmed = true;
        fx.push({ type: 'haptic', level: 'medium' }, { type: 'log', text: LOG.longPress });
      }
      break;
    case 'cancel':
      fx.push({ type: 'log', text: LOG.cancel }, { type: 'timer', arm: false });
      fx.push({ type: 'button', down: false, button: LEFT, x: s.cursor.x, y: s.cursor.y });
      fx.push({ type: 'button', down: false, button: RIGHT, x: s.cursor.x, y: s.cursor.y });
      Object.assign(s, freshGesture());
      break;
    default:
      break;
  }
  return { state: s, effects: fx };
}
