import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  accelerate,
  clampPan,
  createTouchState,
  inertiaStep,
  reduceTouch,
  LEFT,
  RIGHT,
} from '../src/touch/gestures.js';
import { isLiveLatin, mirrorActions, plainInputActions } from '../src/touch/soft_keyboard_text.js';

const view = { width: 1000, height: 500 };
const container = { width: 1000, height: 500 };

// Runs a script of [time ms, event] steps; returns every effect with the time it was made.
function run(steps, extra = {}) {
  let state = createTouchState();
  const out = [];
  for (const [now, ev] of steps) {
    const r = reduceTouch(state, ev, { now, view, container, ...extra });
    state = r.state;
    for (const e of r.effects) out.push({ now, ...e });
  }
  return { state, effects: out };
}

const one = (x, y) => [{ x, y }];
const two = (x1, y1, x2, y2) => [
  { x: x1, y: y1 },
  { x: x2, y: y2 },
];
const three = (dx) => [
  { x: 100 + dx, y: 100 },
  { x: 150 + dx, y: 100 },
  { x: 200 + dx, y: 100 },
];
const start = (t) => ({ type: 'start', touches: t });
const move = (t) => ({ type: 'move', touches: t });
const end = (point, rest = []) => ({ type: 'end', touches: rest, point });

const buttons = (fx) =>
  fx.filter((e) => e.type === 'button').map((e) => `${e.down ? 'down' : 'up'}${e.button}${e.delay ? `+${e.delay}` : ''}`);
const keys = (fx) => fx.filter((e) => e.type === 'key').map((e) => `${e.down ? 'down' : 'up'}${e.vk}/${e.mods}`);

test('one-finger gestures', async (t) => {
  const cases = [
    {
      name: 'a quick tap is a left click released 45 ms later',
      steps: [[0, start(one(100, 100))], [80, end({ x: 101, y: 100 })]],
      buttons: [`down${LEFT}`, `up${LEFT}+45`],
    },
    {
      name: 'a long press released in place is a right click',
      steps: [[0, start(one(100, 100))], [350, { type: 'longpress' }], [500, end({ x: 100, y: 100 })]],
      buttons: [`down${RIGHT}`, `up${RIGHT}+80`],
    },
    {
      name: 'a long press then a move of more than 6 px is a left drag',
      steps: [
        [0, start(one(100, 100))],
        [350, { type: 'longpress' }],
        [400, move(one(110, 100))],
        [450, move(one(140, 100))],
        [500, end({ x: 140, y: 100 })],
      ],
      buttons: [`down${LEFT}`, `up${LEFT}`],
    },
    {
      name: 'a move of more than 8 px before 350 ms cancels the long press',
      steps: [
        [0, start(one(100, 100))],
        [100, move(one(120, 100))],
        [350, { type: 'longpress' }],
        [500, end({ x: 120, y: 100 })],
      ],
      buttons: [],
    },
    {
      name: 'a second tap within 350 ms and 40 px that moves becomes a drag, not a double click',
      steps: [
        [0, start(one(100, 100))],
        [60, end({ x: 100, y: 100 })],
        [200, start(one(110, 100))],
        [230, move(one(130, 100))],
        [300, end({ x: 130, y: 100 })],
      ],
      buttons: [`down${LEFT}`, `up${LEFT}+45`, `down${LEFT}`, `up${LEFT}`],
    },
    {
      name: 'two quick taps are a double click',
      steps: [
        [0, start(one(100, 100))],
        [60, end({ x: 100, y: 100 })],
        [200, start(one(102, 100))],
        [260, end({ x: 102, y: 100 })],
      ],
      buttons: [`down${LEFT}`, `up${LEFT}+45`, `down${LEFT}`, `up${LEFT}+60`],
    },
    {
      name: 'a slow lift is no click',
      steps: [[0, start(one(100, 100))], [500, end({ x: 100, y: 100 })]],
      buttons: [],
    },
    {
      name: 'a cancelled touch releases both buttons',
      steps: [[0, start(one(100, 100))], [50, { type: 'cancel' }]],
      buttons: [`up${LEFT}`, `up${RIGHT}`],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => assert.deepEqual(buttons(run(c.steps).effects), c.buttons));
  }
});

test('a finger moves the cursor like a touchpad, after the slop, clamped to the picture', () => {
  const small = run([[0, start(one(100, 100))], [10, move(one(104, 100))]]);
  assert.equal(small.effects.filter((e) => e.type === 'move').length, 0);

  const r = run([[0, start(one(100, 100))], [10, move(one(110, 100))], [20, move(one(120, 100))]]);
  const moves = r.effects.filter((e) => e.type === 'move');
  assert.equal(moves.length, 2);
  assert.equal(moves[0].x, 0.5); // the first move past the slop only sets the origin
  assert.ok(Math.abs(moves[1].x - (0.5 + accelerate(10) / 1000)) < 1e-9);

  const far = run([[0, start(one(0, 0))], [10, move(one(10, 0))], [20, move(one(5000, 0))]]);
  assert.equal(far.state.cursor.x, 1);
});

test('two fingers: tap is a right click, a swipe scrolls and leaves decaying inertia', () => {
  const tap = run([[0, start(two(100, 100, 200, 100))], [100, end({ x: 0, y: 0 })]]);
  assert.deepEqual(buttons(tap.effects), [`down${RIGHT}`, `up${RIGHT}+60`]);

  const swipe = run([
    [0, start(two(100, 100, 200, 100))],
    [16, move(two(100, 120, 200, 120))],
    [32, move(two(100, 140, 200, 140))],
    [48, end({ x: 0, y: 0 })],
  ]);
  const scrolls = swipe.effects.filter((e) => e.type === 'scroll');
  assert.deepEqual(
    scrolls.map((e) => [e.dx, e.dy]),
    [
      [0, 30],
      [0, 30],
    ],
  );
  const inertia = swipe.effects.find((e) => e.type === 'inertia');
  assert.ok(inertia && inertia.vy === 30);
  assert.equal(buttons(swipe.effects).length, 0);

  let v = { vx: inertia.vx, vy: inertia.vy };
  let frames = 0;
  for (;;) {
    const step = inertiaStep(v);
    frames += 1;
    v = step;
    if (step.done) break;
  }
  assert.ok(frames > 10 && frames < 200);
});

test('a pinch zooms between 1 and 5 and never pans at zoom 1', () => {
  const out = run([[0, start(two(400, 250, 600, 250))], [20, move(two(0, 250, 2000, 250))]]);
  assert.equal(out.state.zoom, 5);
  const back = run([
    [0, start(two(300, 250, 700, 250))],
    [20, move(two(480, 300, 520, 300))],
  ]);
  assert.equal(back.state.zoom, 1);
  assert.deepEqual(back.state.pan, { x: 0, y: 0 });
  assert.deepEqual(clampPan({ x: 5000, y: -5000 }, 2, view, container), { x: 500, y: -250 });
  // The pan limit comes from the unzoomed picture: the displayed one is already zoomed.
  const zoomed = { width: 2000, height: 1000 };
  const r = run([[0, start(two(400, 250, 600, 250))], [20, move(two(300, 250, 900, 250))]], { view: zoomed, base: view });
  assert.equal(r.state.zoom, 3);
  assert.deepEqual(r.state.pan, { x: 100, y: 0 });
  const far = run([[0, start(two(400, 250, 600, 250))], [20, move(two(1300, 250, 1900, 250))]], { view: zoomed, base: view });
  assert.deepEqual(far.state.pan, { x: 1000, y: 0 });
});

test('three fingers: a swipe switches desktops once per gesture, a tap opens the overview', () => {
  const swipe = run([
    [0, start(three(0))],
    [20, move(three(60))],
    [40, move(three(300))],
    [60, end({ x: 0, y: 0 })],
  ]);
  assert.deepEqual(keys(swipe.effects), ['down17/2', 'down37/2', 'up37/2', 'up17/0']);
  const left = run([[0, start(three(0))], [20, move(three(-80))], [60, end({ x: 0, y: 0 })]]);
  assert.deepEqual(keys(left.effects), ['down17/2', 'down39/2', 'up39/2', 'up17/0']);
  const tap = run([[0, start(three(0))], [100, end({ x: 0, y: 0 })]]);
  assert.deepEqual(keys(tap.effects), ['down17/2', 'down38/2', 'up38/2', 'up17/0']);
});

test('a second finger releases a running one-finger drag', () => {
  const r = run([
    [0, start(one(100, 100))],
    [350, { type: 'longpress' }],
    [400, move(one(120, 100))],
    [450, start(two(120, 100, 200, 100))],
  ]);
  assert.deepEqual(buttons(r.effects), [`down${LEFT}`, `up${LEFT}`]);
});

test('soft keyboard text', () => {
  assert.deepEqual(plainInputActions('insertText', 'a', 0), [{ type: 'text', text: 'a' }]);
  assert.deepEqual(plainInputActions('insertText', 'a', 2), [{ type: 'keyDownUp', vk: 65, mods: 2 }]);
  assert.deepEqual(plainInputActions('deleteContentBackward', null, 0), [{ type: 'tap', vk: 8, mods: 0 }]);
  assert.deepEqual(plainInputActions('insertParagraph', null, 0), [{ type: 'tap', vk: 13, mods: 0 }]);
  // Composing Latin text: each removed character is one Backspace, then the new tail.
  assert.deepEqual(mirrorActions('hello', 'help'), [
    { type: 'tap', vk: 8, mods: 0 },
    { type: 'tap', vk: 8, mods: 0 },
    { type: 'text', text: 'p' },
  ]);
  assert.equal(isLiveLatin('café “x”…'), true);
  assert.equal(isLiveLatin('日本'), false);
});
