import { test } from 'node:test';
import assert from 'node:assert/strict';
import { VK_TABLE, virtualKey, heldKeyName } from '../src/controller/keymap.js';
import { containRect, mapToVideo } from '../src/controller/geometry.js';

test('the DOM code table gives the Windows virtual keys', () => {
  const expected = {
    Backspace: 8, Tab: 9, Enter: 13, ShiftLeft: 16, ShiftRight: 16, ControlLeft: 17, ControlRight: 17, AltLeft: 18,
    AltRight: 18, Pause: 19, CapsLock: 20, Escape: 27, Space: 32, PageUp: 33, PageDown: 34, End: 35, Home: 36,
    ArrowLeft: 37, ArrowUp: 38, ArrowRight: 39, ArrowDown: 40, Insert: 45, Delete: 46, Digit0: 48, Digit9: 57,
    KeyA: 65, KeyZ: 90, MetaLeft: 91, MetaRight: 92, ContextMenu: 93, Numpad0: 96, Numpad9: 105, NumpadMultiply: 106,
    NumpadAdd: 107, NumpadSubtract: 109, NumpadDecimal: 110, NumpadDivide: 111, F1: 112, F12: 123, NumLock: 144,
    ScrollLock: 145, Semicolon: 186, Equal: 187, Comma: 188, Minus: 189, Period: 190, Slash: 191, Backquote: 192,
    BracketLeft: 219, Backslash: 220, BracketRight: 221, Quote: 222,
  };
  for (const [code, vk] of Object.entries(expected)) assert.equal(virtualKey({ code, keyCode: 0, key: '' }), vk, code);
  // 10 digits, 26 letters, 10 numpad digits, 12 function keys and the 52 others.
  assert.equal(Object.keys(VK_TABLE).length, 10 + 26 + 10 + 12 + 44);
  assert.equal(VK_TABLE.F13, undefined);
});

test('codes outside the table fall back to the legacy key code, then to the upper-cased character', () => {
  const cases = [
    [{ code: 'IntlBackslash', keyCode: 226, key: '<' }, 226],
    [{ code: 'Unidentified', keyCode: 0, key: 'é' }, 'É'.codePointAt(0)],
    [{ code: '', keyCode: 0, key: 'Dead' }, 0],
    [{ code: 'KeyQ', keyCode: 65, key: 'a' }, 81], // the table wins over a layout's legacy code
  ];
  for (const [e, vk] of cases) assert.equal(virtualKey(e), vk, JSON.stringify(e));
  assert.equal(heldKeyName({ code: '', keyCode: 77 }), 'Key_77');
});

test('the contain rectangle and the mapping of client points, letterbox bars included', () => {
  const box = { left: 10, top: 20, width: 1000, height: 400 };
  // 16:9 in a wide box: pillarbox, picture 711.1 wide, centred.
  const r = containRect(box, 1280, 720);
  assert.equal(r.height, 400);
  assert.ok(Math.abs(r.width - 400 * 16 / 9) < 1e-9);
  assert.ok(Math.abs(r.left - (10 + (1000 - r.width) / 2)) < 1e-9);
  // A tall box: letterbox, centred vertically.
  const tall = containRect({ left: 0, top: 0, width: 400, height: 1000 }, 1280, 720);
  assert.deepEqual([tall.width, tall.top], [400, (1000 - 225) / 2]);
  // Unknown size counts as 16:9.
  assert.deepEqual(containRect(box, 0, 0), r);
  const cases = [
    [r.left, r.top + 200, 0, 0.5], // the picture's left edge
    [box.left + 1, r.top + 200, 0, 0.5], // in the black bar left of it
    [r.left + r.width, r.top + r.height, 1, 1],
    [r.left + r.width / 4, r.top, 0.25, 0],
    [5000, -5000, 1, 0],
  ];
  for (const [x, y, fx, fy] of cases) {
    const p = mapToVideo(r, x, y);
    assert.ok(Math.abs(p.x - fx) < 1e-9 && Math.abs(p.y - fy) < 1e-9, `${x},${y} → ${JSON.stringify(p)}`);
  }
});
