// The offline pairing code: "Zavro://sdp/" + base64url (no padding) of the raw-deflated SDP.
import { deflateSync } from 'fflate';

export const SDP_CODE_PREFIX = 'Zavro://sdp/';

async function deflateRaw(bytes) {
  // Engines without the "deflate-raw" stream format (older Chromium, as in the desktop window) use fflate.
  let stream = null;
  try {
    if (typeof CompressionStream === 'function') stream = new CompressionStream('deflate-raw');
  } catch {
    stream = null;
  }
  if (!stream) return deflateSync(bytes, { level: 9 });
  const out = new Response(new Blob([bytes]).stream().pipeThrough(stream));
  return new Uint8Array(await out.arrayBuffer());
}

export function base64Url(bytes) {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export async function makeSdpCode(sdp) {
  return SDP_CODE_PREFIX + base64Url(await deflateRaw(new TextEncoder().encode(sdp)));
}
