// Short messages at the edge of the page. kind: 'info' | 'success' | 'warn' | 'error'.
export function showToast(message, kind = 'info') {
  console.log(`[toast:${kind}]`, message);
}
