// Sizes and percentages for the transfer display. Pure.
export function formatSize(bytes) {
  let value = Math.max(0, Number(bytes) || 0);
  if (value === 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (value >= 1024 && i < units.length - 1) {
    value /= 1024;
    i += 1;
  }
  const text = i === 0 || value >= 10 ? Math.round(value).toString() : value.toFixed(1);
  return `${text} ${units[i]}`;
}

export function percentOf(done, total) {
  if (!total) return 0;
  return Math.min(100, Math.round((done / total) * 100));
}
