// What the progress display shows for a transfer record: title, detail and button label. Pure:
// the translator is passed in, so every language can be checked without a page.
import { formatSize } from './format.js';

export const isActive = (rec) => Boolean(rec) && (rec.status === 'preparing' || rec.status === 'transferring');

// Record details that are text keys; `detailArg` carries the number of bytes a key takes.
const SIZE_ARG_KEYS = new Set(['file_transfer_buffered', 'file_transfer_remote_received']);

export function titleOf(rec, tr) {
  let key;
  if (rec.status === 'complete') key = rec.direction === 'send' ? 'file_transfer_sent' : 'file_transfer_received';
  else if (rec.status === 'cancelled') key = 'file_transfer_cancelled';
  else if (rec.status === 'failed') key = 'file_transfer_failed';
  else key = rec.direction === 'send' ? 'file_transfer_sending' : 'file_transfer_receiving';
  return `${tr(key)}: ${rec.name}`;
}

// `rate`: bytes per second since the record's id was first shown (0 when unknown).
export function detailOf(rec, tr, rate = 0) {
  const d = rec.detail;
  if (d) {
    if (SIZE_ARG_KEYS.has(d)) return tr(d, formatSize(rec.detailArg ?? rec.transferred));
    if (typeof d === 'string' && d.startsWith('file_transfer_')) return tr(d);
    return String(d);
  }
  if (rec.status === 'complete') return tr('file_transfer_completed');
  if (rec.status === 'cancelled') return tr('file_transfer_cancelled');
  if (rec.status === 'failed') return tr('file_transfer_failed');
  let text = `${formatSize(rec.transferred)} / ${formatSize(rec.total)}`;
  if (rate > 0) text += ` · ${formatSize(rate)}/s`;
  return text;
}

export function cancelLabelOf(rec, tr) {
  if (rec.status === 'complete') return tr('btn_close');
  if (rec.status === 'cancelled' || rec.status === 'failed') return tr('btn_dismiss');
  return tr('btn_cancel_transfer');
}
