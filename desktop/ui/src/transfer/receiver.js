// The page as receiver of "offset-v1": answers start with resume (from a kept partial), places
// chunks by offset, reports progress, and on end saves the file and answers complete. Pure: the
// clock, sending, display, sinks and saving are injected.
import { parseFrame, sanitizeFileName } from './frame.js';

export const PROGRESS_BYTES = 65536;
export const PROGRESS_MS = 250;
export const MAX_KEPT_PARTIALS = 8;
// Receives held in memory (no file sink) above this size fail instead of exhausting memory.
export const MAX_IN_MEMORY = 256 * 1024 * 1024;

// Pieces written so far: offset -> bytes, with the gap-free count from 0.
class Pieces {
  constructor() {
    this.chunks = new Map();
    this.ranges = new Map();
    this.received = 0;
  }
  has(offset) {
    return this.ranges.has(offset);
  }
  record(offset, end) {
    this.ranges.set(offset, Math.max(end, this.ranges.get(offset) ?? 0));
    // Every piece that starts at or below the count extends it (overlaps included).
    let moved = true;
    while (moved) {
      moved = false;
      for (const [start, stop] of this.ranges) {
        if (start <= this.received && stop > this.received) {
          this.received = stop;
          moved = true;
        }
      }
    }
  }
  // Keeps only what lies below the gap-free count.
  prefixOnly() {
    for (const [offset, bytes] of this.chunks) {
      if (offset >= this.received) this.chunks.delete(offset);
      else if (offset + bytes.byteLength > this.received) this.chunks.set(offset, bytes.subarray(0, this.received - offset));
    }
    for (const [start, stop] of this.ranges) {
      if (start >= this.received) this.ranges.delete(start);
      else if (stop > this.received) this.ranges.set(start, this.received);
    }
  }
  // The file in offset order, assembled by position.
  assemble(size) {
    const out = new Uint8Array(size);
    for (const [offset, bytes] of [...this.chunks].sort((a, b) => a[0] - b[0])) {
      out.set(bytes.subarray(0, Math.max(0, Math.min(bytes.byteLength, size - offset))), offset);
    }
    return out;
  }
}

export class Receiver {
  // deps: now(), send(channel, object) -> bool, display(record), openSink(name) -> Promise<sink|null>,
  // saveInMemory(name, bytes) -> Promise<text>, savedSelectedText(), fail(text), log(message, level),
  // memoryCap (optional)
  constructor(deps) {
    this.deps = deps;
    this.active = null;
    this.kept = new Map();
  }

  async start(msg, channel) {
    const d = this.deps;
    const name = sanitizeFileName(msg.name);
    const size = Number.isSafeInteger(msg.size) && msg.size >= 0 ? msg.size : 0;
    const id = typeof msg.id === 'string' ? msg.id : String(d.now());
    const fingerprint = typeof msg.fingerprint === 'string' ? msg.fingerprint : `${name}-${size}`;
    if (this.active) this.drop(this.active);
    const kept = this.kept.get(fingerprint);
    let sink = null;
    if (!kept && d.openSink) sink = await d.openSink(name);
    if (!sink && size > (d.memoryCap ?? MAX_IN_MEMORY)) {
      d.send(channel, { action: 'cancel', id });
      d.fail({ id, name, size }, 'file_transfer_too_large');
      return;
    }
    const rec = {
      id, name, size, fingerprint, channel, sink,
      pieces: kept && kept.size === size ? kept.pieces : new Pieces(),
      lastProgressBytes: 0, lastProgressTime: d.now(),
      endReceived: false, finalising: false, chain: Promise.resolve(),
    };
    if (kept) this.kept.delete(fingerprint);
    rec.lastProgressBytes = rec.pieces.received;
    this.active = rec;
    d.send(channel, { action: 'resume', id, offset: rec.pieces.received });
    d.display({ id, name, direction: 'receive', transferred: rec.pieces.received, total: size, status: 'preparing' });
  }

  // One data message (Uint8Array) of the active receive.
  data(bytes) {
    const rec = this.active;
    if (!rec) return Promise.resolve();
    const frame = parseFrame(bytes);
    const offset = frame ? frame.offset : rec.pieces.received;
    const payload = frame ? frame.payload : bytes;
    rec.chain = rec.chain.then(() => this.place(rec, offset, payload)).catch((err) => {
      this.deps.log(`[file-transfer] Failed to write received chunk: ${err?.message ?? err}`, 'error');
      this.deps.fail(rec, 'file_transfer_failed');
    });
    return rec.chain;
  }

  async place(rec, offset, payload) {
    if (offset >= rec.size || rec.pieces.has(offset)) return;
    const piece = payload.subarray(0, Math.min(payload.byteLength, rec.size - offset));
    if (piece.byteLength === 0) return;
    if (rec.sink) await rec.sink.write(offset, piece);
    else rec.pieces.chunks.set(offset, piece.slice());
    rec.pieces.record(offset, offset + piece.byteLength);
    this.deps.display({ id: rec.id, name: rec.name, direction: 'receive', transferred: rec.pieces.received, total: rec.size, status: 'transferring' });
    this.progressIfDue(rec);
    await this.finaliseIfPossible(rec);
  }

  progressIfDue(rec, force = false) {
    const d = this.deps;
    const got = rec.pieces.received;
    if (!force && got !== rec.size && got - rec.lastProgressBytes < PROGRESS_BYTES && d.now() - rec.lastProgressTime < PROGRESS_MS) return;
    if (d.send(rec.channel, { action: 'progress', id: rec.id, name: rec.name, received: got, size: rec.size })) {
      rec.lastProgressBytes = got;
      rec.lastProgressTime = d.now();
    }
  }

  async end(msg) {
    const rec = this.active;
    if (!rec) return;
    if (msg && typeof msg.id === 'string' && msg.id !== rec.id) return;
    rec.endReceived = true;
    await rec.chain;
    await this.finaliseIfPossible(rec);
  }

  async finaliseIfPossible(rec) {
    if (!rec.endReceived || rec.finalising || rec.pieces.received !== rec.size) return;
    rec.finalising = true;
    if (this.active === rec) this.active = null;
    this.kept.delete(rec.fingerprint);
    const d = this.deps;
    this.progressIfDue(rec, true);
    try {
      const text = rec.sink ? (await rec.sink.close(), d.savedSelectedText()) : await d.saveInMemory(rec.name, rec.pieces.assemble(rec.size));
      d.send(rec.channel, { action: 'complete', id: rec.id, name: rec.name, path: text, size: rec.size });
      d.display({ id: rec.id, name: rec.name, direction: 'receive', transferred: rec.size, total: rec.size, status: 'complete', detail: text });
    } catch (err) {
      d.log(`[file-transfer] Failed to finalize received file: ${err?.message ?? err}`, 'error');
      d.fail(rec, 'file_transfer_failed');
    }
  }

  // The remote cancelled (any id): the active receive ends; kept partials of that id go.
  cancel(msg) {
    if (this.active) this.drop(this.active);
    const id = msg?.id;
    for (const [fp, kept] of this.kept) if (kept.id === id) this.kept.delete(fp);
  }

  // Our user cancelled: tell the sender on `channel`, then end.
  userCancel(channel) {
    const rec = this.active;
    if (!rec) return;
    this.deps.send(channel, { action: 'cancel', id: rec.id });
    this.drop(rec);
  }

  // The control channel of the active receive closed: keep its gap-free prefix for a resume.
  interrupt(channel) {
    const rec = this.active;
    if (!rec || (channel && rec.channel !== channel)) return false;
    this.active = null;
    if (rec.sink) {
      rec.sink.abort?.();
      return true;
    }
    rec.pieces.prefixOnly();
    this.kept.delete(rec.fingerprint);
    this.kept.set(rec.fingerprint, { id: rec.id, size: rec.size, pieces: rec.pieces });
    while (this.kept.size > MAX_KEPT_PARTIALS) this.kept.delete(this.kept.keys().next().value);
    return true;
  }

  drop(rec) {
    if (this.active === rec) this.active = null;
    rec.sink?.abort?.();
  }
}
