// What the soft keyboard's hidden text field turns into on the host: pure functions over the field's
// text, returning input actions {type: 'tap', vk, mods} | {type: 'keyDownUp', vk, mods} | {type: 'text', text}.

export const ZERO_WIDTH_SPACE = '\u200B';
export const VK_BACKSPACE = 8;
export const VK_ENTER = 13;

// Modifier and special keys of the bar's key row.
export const SOFT_KEYS = Object.freeze([
  { label: 'esc', key: 27 },
  { label: '⇥', key: 9 },
  { label: '⌃', mod: 17, bit: 2 },
  { label: '⌥', mod: 18, bit: 4 },
  { label: '⌘', mod: 91, bit: 8 },
  { label: '⇧', mod: 16, bit: 1 },
  { label: '←', key: 37 },
  { label: '↑', key: 38 },
  { label: '↓', key: 40 },
  { label: '→', key: 39 },
]);

export const stripZeroWidth = (text) => text.split(ZERO_WIDTH_SPACE).join('');

// Compositions of printable Latin text are mirrored live; others are sent when they end.
export function isLiveLatin(text) {
  for (const ch of text) {
    const c = ch.codePointAt(0);
    const ok =
      (c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0x24f) || (c >= 0x2018 && c <= 0x201d) || c === 0x2026;
    if (!ok) return false;
  }
  return true;
}

// Brings the host from `mirrored` to `next`: Backspace for each character after the common prefix,
// then the new tail as text.
export function mirrorActions(mirrored, next) {
  const a = Array.from(mirrored);
  const b = Array.from(next);
  let common = 0;
  while (common < a.length && common < b.length && a[common] === b[common]) common += 1;
  const actions = [];
  for (let i = common; i < a.length; i += 1) actions.push({ type: 'tap', vk: VK_BACKSPACE, mods: 0 });
  const tail = b.slice(common).join('');
  if (tail) actions.push({ type: 'text', text: tail });
  return actions;
}

// An input event outside a composition. inputType as the browser reports it; data the inserted text.
export function plainInputActions(inputType, data, latchedBits) {
  if (typeof inputType === 'string' && inputType.startsWith('delete')) {
    return [{ type: 'tap', vk: VK_BACKSPACE, mods: 0 }];
  }
  if (inputType === 'insertLineBreak' || inputType === 'insertParagraph') {
    return [{ type: 'tap', vk: VK_ENTER, mods: 0 }];
  }
  const text = stripZeroWidth(data ?? '');
  if (!text) return [];
  if (latchedBits && /^[A-Za-z0-9]$/.test(text)) {
    return [{ type: 'keyDownUp', vk: text.toUpperCase().charCodeAt(0), mods: latchedBits }];
  }
  return [{ type: 'text', text }];
}
