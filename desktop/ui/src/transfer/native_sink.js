// A receive that the desktop program writes to disk as it arrives: the page hands the file over
// in pieces of at most PIECE_BYTES, in offset order, as binary request bodies to the program's
// loopback writer (the address, with the file's key, comes from open_received_file). The page
// holds one piece being filled, at most IN_FLIGHT being written, and the few chunks that arrived
// ahead of a gap; the sender's window of unacknowledged bytes bounds those.
export const PIECE_BYTES = 4 * 1024 * 1024;
export const IN_FLIGHT = 2;

// deps: invoke(command, args) -> Promise, post(url, list of Uint8Array) -> Promise (rejects with
// the program's reason). Resolves to a sink {write(offset, bytes), close() -> Promise<saved path>, abort()}.
export async function openNativeSink(deps, name, size) {
  const opened = await deps.invoke('open_received_file', { name, size });
  const handle = Number(opened?.handle);
  const url = typeof opened?.url === 'string' ? opened.url : '';
  if (!Number.isSafeInteger(handle) || !url) throw new Error('the program gave no file to write');
  let next = 0; // the offset the next contiguous byte belongs to
  let batch = [];
  let batchStart = 0;
  let batchBytes = 0;
  const ahead = new Map();
  const writing = new Set();
  let failed = null;
  let ended = false;

  const flush = () => {
    if (!batchBytes) return;
    const parts = batch;
    const offset = batchStart;
    batch = [];
    batchStart += batchBytes;
    batchBytes = 0;
    const done = deps.post(`${url}?offset=${offset}`, parts).catch((err) => {
      // Nothing more can land in a file that lost a piece: the program removes it now.
      if (!failed) deps.invoke('abort_received_file', { handle }).catch(() => {});
      failed ??= err instanceof Error ? err : new Error(String(err));
    });
    writing.add(done);
    void done.then(() => writing.delete(done));
  };
  const take = (bytes) => {
    batch.push(bytes);
    batchBytes += bytes.byteLength;
    next += bytes.byteLength;
  };
  const settled = () => Promise.all([...writing]);
  const flushWhenFree = async () => {
    while (writing.size >= IN_FLIGHT) await Promise.race([...writing]);
    flush();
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
      if (batchBytes >= PIECE_BYTES) await flushWhenFree();
      if (failed) throw failed;
    },
    // Resolves to the saved path; a failure leaves no partial file behind.
    async close() {
      ended = true;
      try {
        await flushWhenFree();
        await settled();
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
      void settled().then(() => deps.invoke('abort_received_file', { handle })).catch(() => {});
    },
  };
}

// One piece to the program's writer; rejects with the program's reason.
export async function postPiece(url, parts) {
  const res = await fetch(url, { method: 'POST', body: new Blob(parts), credentials: 'omit', cache: 'no-store' });
  if (!res.ok) throw new Error((await res.text().catch(() => '')) || `the program refused the piece (${res.status})`);
}
