// The log panel. level: 'info' | 'success' | 'warn' | 'error'.
export function log(message, level = 'info') {
  (level === 'error' ? console.error : level === 'warn' ? console.warn : console.log)(message);
}
