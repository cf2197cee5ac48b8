// The one rule for the unattended password, the same as `zvr_desktop --set-password` applies:
// blanks at either end do not count (they are removed), and what is left needs at least
// MIN_PASSWORD_CHARS characters and at most MAX_PASSWORD_BYTES bytes of UTF-8.
export const MIN_PASSWORD_CHARS = 4;
export const MAX_PASSWORD_BYTES = 1024;

// { password } to store or send, or { refused: 'too_short' | 'too_long' }.
export function checkPassword(typed) {
  const password = String(typed ?? '').trim();
  if ([...password].length < MIN_PASSWORD_CHARS) return { refused: 'too_short' };
  if (new TextEncoder().encode(password).length > MAX_PASSWORD_BYTES) return { refused: 'too_long' };
  return { password };
}

// The translation key of a refusal's message.
export const refusalKey = (refused) => (refused === 'too_long' ? 'err_password_too_long' : 'err_password_too_short');
