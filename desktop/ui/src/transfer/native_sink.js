// A receive that the desktop program writes to disk as it arrives: the page hands the file over
// in pieces of at most PIECE_BYTES, in offset order, as base64 text (the bridge carries text).
// The page holds one piece being filled, one being written, and the few chunks that arrived
// ahead of a gap; the sender's window of unacknowledged bytes bounds those.
export const PIECE_BYTES = 4 * 1024 * 1024;

// deps: invoke(command, args) -> Promise, encode(list of Uint8Array) -> Promise<base64 text>.
// Resolves to a sink {write(offset, bytes), close() -> Promise<saved path>, abort()}.
export async function openNativeSink(deps, name, size) {
  const opened = await deps.invoke('open_received_file', { name, size });
  const handle = Number(opened?.handle);
  if (!Number.isSafeInteger(handle)) throw new Error('the program gave no file handle');
  let next = 0; // the offset the next contiguous byte belongs to
  let batch = [];
  let batchStart = 0;
  let batchBytes = 0;
  const ahead = new Map();
  let writing = Promise.resolve();
  let failed = null;
  let ended = false;

  const flush = () => {
    if (!batchBytes) return;
    const parts = batch;
    const offset = batchStart;
    batch = [];
    batchStart += batchBytes;
    batchBytes = 0;
    // One write at a time; the next piece fills while this one is written.
    writing = writing
      .then(() => deps.encode(parts))
      .then((data) => deps.invoke('write_received_file', { handle, offset, data }))
      .catch((err) => {
        // Nothing more can land in a file that lost a piece: the program removes it now.
        if (!failed) deps.invoke('abort_received_file', { handle }).catch(() => {});
        failed ??= err instanceof Error ? err : new Error(String(err));
      });
    return writing;
  };
  const take = (bytes) => {
    batch.push(bytes);
    batchBytes += bytes.byteLength;
    next += bytes.byteLength;
  };

  return {
    async write(offset, bytes) {
      if (failed) throw failed;
      if (offset > next) {
        ahead.set(offset, bytes);
        return;
      }
      if (offset + bytes.byteLength <= next) return;
      take(bytes.subarray(next - offset));
      for (let piece = ahead.get(next); piece; piece = ahead.get(next)) {
        ahead.delete(next);
        take(piece);
      }
      if (batchBytes >= PIECE_BYTES) {
        await writing; // at most one piece waits for the disk
        flush();
      }
      if (failed) throw failed;
    },
    // Resolves to the saved path; a failure leaves no partial file behind.
    async close() {
      ended = true;
      try {
        flush();
        await writing;
        if (failed) throw failed;
        if (next !== size || ahead.size) throw new Error(`incomplete file: ${next} of ${size} bytes`);
      } catch (err) {
        if (!failed) deps.invoke('abort_received_file', { handle }).catch(() => {});
        throw err;
      }
      return deps.invoke('finish_received_file', { handle });
    },
    abort() {
      if (ended || failed) return;
      ended = true;
      batch = [];
      ahead.clear();
      void writing.then(() => deps.invoke('abort_received_file', { handle })).catch(() => {});
    },
  };
}

// Base64 of the concatenated parts, encoded by the engine (no string building in script).
export function blobBase64(parts) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result);
      resolve(url.slice(url.indexOf(',') + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error('could not read the received piece'));
    reader.readAsDataURL(new Blob(parts));
  });
}
