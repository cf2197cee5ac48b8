// The picture inside a video element shown with object-fit "contain".
export function containRect(box, videoWidth, videoHeight) {
  const { left, top, width: W, height: H } = box;
  const A = videoWidth > 0 && videoHeight > 0 ? videoWidth / videoHeight : 16 / 9;
  if (W <= 0 || H <= 0) return { left, top, width: 0, height: 0 };
  if (W / H > A) {
    const width = H * A;
    return { left: left + (W - width) / 2, top, width, height: H };
  }
  const height = W / A;
  return { left, top: top + (H - height) / 2, width: W, height };
}

const clamp = (v) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

// A client point → fractions of the shown picture, clamped to 0..1 (black bars map to the edge).
export function mapToVideo(rect, clientX, clientY) {
  if (rect.width <= 0 || rect.height <= 0) return { x: 0.5, y: 0.5 };
  return { x: clamp((clientX - rect.left) / rect.width), y: clamp((clientY - rect.top) / rect.height) };
}

// A fraction of the shown picture → client point.
export function videoToClient(rect, x, y) {
  return { x: rect.left + x * rect.width, y: rect.top + y * rect.height };
}
