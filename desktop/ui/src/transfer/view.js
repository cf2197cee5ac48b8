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

// A record's detail in the current language. Records keep what to say, never the said text, so a
// language switch redraws them: a text key (its size in the record's `detailArg`), or
// {key, args, cause, text}: the key's text with its arguments, then ": " and the cause (a detail
// of its own) or an outside text (an error of the peer or the program), which is never looked up.
// {text} alone is an outside text; a plain string that is no key is shown as it stands.
export function detailText(detail, tr, sizeArg) {
  if (detail === undefined || detail === null || detail === '') return '';
  if (typeof detail === 'string') {
    if (SIZE_ARG_KEYS.has(detail)) return tr(detail, formatSize(sizeArg ?? 0));
    return detail.startsWith('file_transfer_') ? tr(detail) : detail;
  }
  if (typeof detail !== 'object') return String(detail);
  const head = typeof detail.key === 'string' ? tr(detail.key, ...(Array.isArray(detail.args) ? detail.args : [])) : '';
  let tail = '';
  if (detail.text !== undefined && detail.text !== null) tail = String(detail.text);
  else if (detail.cause !== undefined) tail = detailText(detail.cause, tr);
  return head && tail ? `${head}: ${tail}` : head || tail;
}

// `rate`: bytes per second since the record's id was first shown (0 when unknown).
export function detailOf(rec, tr, rate = 0) {
  const own = detailText(rec.detail, tr, rec.detailArg ?? rec.transferred);
  if (own) return own;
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
