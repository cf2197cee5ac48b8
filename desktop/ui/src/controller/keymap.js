// DOM `code` → Windows virtual-key code (the key field of KeyDown and KeyUp).
const table = {
  Backspace: 8, Tab: 9, Enter: 13,
  ShiftLeft: 16, ShiftRight: 16, ControlLeft: 17, ControlRight: 17, AltLeft: 18, AltRight: 18,
  Pause: 19, CapsLock: 20, Escape: 27, Space: 32,
  PageUp: 33, PageDown: 34, End: 35, Home: 36,
  ArrowLeft: 37, ArrowUp: 38, ArrowRight: 39, ArrowDown: 40,
  Insert: 45, Delete: 46,
  MetaLeft: 91, MetaRight: 92, ContextMenu: 93,
  NumpadMultiply: 106, NumpadAdd: 107, NumpadSubtract: 109, NumpadDecimal: 110, NumpadDivide: 111,
  NumLock: 144, ScrollLock: 145,
  Semicolon: 186, Equal: 187, Comma: 188, Minus: 189, Period: 190, Slash: 191, Backquote: 192,
  BracketLeft: 219, Backslash: 220, BracketRight: 221, Quote: 222,
};
for (let i = 0; i <= 9; i++) {
  table[`Digit${i}`] = 48 + i;
  table[`Numpad${i}`] = 96 + i;
}
for (let i = 0; i < 26; i++) table[`Key${String.fromCharCode(65 + i)}`] = 65 + i;
for (let i = 1; i <= 12; i++) table[`F${i}`] = 111 + i;

export const VK_TABLE = Object.freeze(table);

// A code outside the table falls back to the legacy key code, then to the upper-cased character.
export function virtualKey({ code, keyCode, key }) {
  if (Object.prototype.hasOwnProperty.call(VK_TABLE, code)) return VK_TABLE[code];
  let vk = keyCode || 0;
  if (vk === 0 && typeof key === 'string' && [...key].length === 1) vk = key.toUpperCase().codePointAt(0);
  return vk & 0xffff;
}

// The name a key is held under.
export function heldKeyName({ code, keyCode }) {
  return code || `Key_${keyCode}`;
}
