// The "offset-v1" chunk frame and the page's file-name rule. Pure.
export const MAGIC = 0x5a415652; // "ZAVR"
export const HEADER_SIZE = 16;
export const MAX_FRAME = 61440;
export const DEFAULT_MAX_PAYLOAD = MAX_FRAME - HEADER_SIZE;
export const MIN_PAYLOAD = 1024;

export function encodeFrame(offset, payload) {
  const out = new Uint8Array(HEADER_SIZE + payload.byteLength);
  const view = new DataView(out.buffer);
  view.setUint32(0, MAGIC);
  view.setUint32(4, Math.floor(offset / 0x100000000));
  view.setUint32(8, offset >>> 0);
  view.setUint32(12, payload.byteLength);
  out.set(payload, HEADER_SIZE);
  return out;
}

// A frame when the header, magic and a fitting length field are there; else null (headerless data).
export function parseFrame(bytes) {
  if (bytes.byteLength < HEADER_SIZE) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (view.getUint32(0) !== MAGIC) return null;
  const length = view.getUint32(12);
  if (length > bytes.byteLength - HEADER_SIZE) return null;
  const offset = view.getUint32(4) * 0x100000000 + view.getUint32(8);
  return { offset, payload: bytes.subarray(HEADER_SIZE, HEADER_SIZE + length) };
}

// Largest payload for a channel's SCTP maximum message size.
export function maxPayloadFor(maxMessageSize) {
  if (!Number.isFinite(maxMessageSize) || maxMessageSize <= HEADER_SIZE) return DEFAULT_MAX_PAYLOAD;
  return Math.max(MIN_PAYLOAD, Math.min(MAX_FRAME, maxMessageSize) - HEADER_SIZE);
}

const FALLBACK_NAME = 'download.bin';
const MAX_NAME_BYTES = 200;

// Last component after "/" or "\"; reserved characters and C0/C1 controls become "_"; trimmed;
// empty, "." and ".." give "download.bin"; cut to a bounded length at a character boundary.
export function sanitizeFileName(name) {
  const text = String(name ?? '');
  const parts = text.split(/[\\/]/);
  let last = parts.length ? parts[parts.length - 1] : '';
  last = last.replace(/[<>:"/\\|?*\u0000-\u001f\u007f-\u009f]/g, '_').trim();
  if (!last || last === '.' || last === '..') return FALLBACK_NAME;
  const encoder = new TextEncoder();
  if (encoder.encode(last).length <= MAX_NAME_BYTES) return last;
  const dot = last.lastIndexOf('.');
  const ext = dot > 0 && last.length - dot <= 32 ? last.slice(dot) : '';
  let stem = Array.from(last.slice(0, last.length - ext.length));
  while (stem.length && encoder.encode(stem.join('') + ext).length > MAX_NAME_BYTES) stem.pop();
  return stem.join('') + ext;
}
