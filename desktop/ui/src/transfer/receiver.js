// The page as receiver of "offset-v1": answers start with resume (from a kept partial), places
// chunks by offset, reports progress, and on end saves the file and answers complete. Pure: the
// clock, sending, display, sinks and saving are injected.
import { parseFrame, sanitizeFileName } from './frame.js';

export const PROGRESS_BYTES = 65536;
export const PROGRESS_MS = 250;
export const MAX_KEPT_PARTIALS = 8;
// Receives held in memory (no file sink) above this size fail instead of exhausting memory.
export const MAX_IN_MEMORY = 256 * 1024 * 1024;

// Pieces written so far: the gap-free count from 0, the pieces that arrived beyond a gap (start
// to end), and for an in-memory receive the bytes by offset. Each piece costs constant work while
// pieces arrive in order; a gap costs one pass over the pieces waiting behind it when it closes.
class Pieces {
  constructor() {
    this.chunks = new Map();
    this.ahead = new Map();
    this.received = 0;
  }
  // The part of [offset, end) not written yet, or null: what lies below the count is written, and
  // so is a piece that already waits at that offset.
  unwritten(offset, end) {
    const start = Math.max(offset, this.received);
    if (start >= end || this.ahead.has(start)) return null;
    return start;
  }
  record(offset, end) {
    if (offset > this.received) {
      this.ahead.set(offset, Math.max(end, this.ahead.get(offset) ?? 0));
      return;
    }
    this.received = Math.max(this.received, end);
    // Pieces that waited behind the gap extend the count once it reaches them (overlaps included).
    let moved = this.ahead.size > 0;
    while (moved) {
      moved = false;
      const direct = this.ahead.get(this.received);
      if (direct !== undefined) {
        this.ahead.delete(this.received);
        this.received = Math.max(this.received, direct);
        moved = true;
        continue;
      }
      for (const [start, stop] of this.ahead) {
        if (start > this.received) continue;
        this.ahead.delete(start);
        if (stop > this.received) {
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
    this.ahead.clear();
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
  // deps: now(), send(channel, object) -> bool, display(record), openSink(name, size) -> Promise<sink|null>
  // (sink: write(offset, bytes), close() -> Promise<detail|undefined>, abort()), saveInMemory(name, bytes)
  // -> Promise<detail>, savedSelectedText() -> detail, fail(record, key, error?), log(message, level),
  // memoryCap, textOf(detail) -> text (the `path` the sender is told; a detail that is already a
  // text when absent). A detail is what the display shows (see view.js), kept so it can be redrawn.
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
    if (!kept && d.openSink) sink = await d.openSink(name, size);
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
      // One failed write fails the file once: the chunks queued behind it are not written, and
      // nothing more of this receive is shown or reported.
      if (rec.failed) return;
      rec.failed = true;
      this.drop(rec);
      this.deps.log(`[file-transfer] Failed to write received chunk: ${err?.message ?? err}`, 'error');
      this.deps.fail(rec, 'file_transfer_failed', err?.message ?? String(err));
    });
    return rec.chain;
  }

  async place(rec, offset, payload) {
    if (rec.failed || offset >= rec.size) return;
    const end = Math.min(offset + payload.byteLength, rec.size);
    const start = rec.pieces.unwritten(offset, end);
    if (start === null) return;
    const piece = payload.subarray(start - offset, end - offset);
    if (rec.sink) await rec.sink.write(start, piece);
    else rec.pieces.chunks.set(start, piece.slice());
    rec.pieces.record(start, end);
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
    if (rec.failed || !rec.endReceived || rec.finalising || rec.pieces.received !== rec.size) return;
    rec.finalising = true;
    if (this.active === rec) this.active = null;
    this.kept.delete(rec.fingerprint);
    const d = this.deps;
    this.progressIfDue(rec, true);
    try {
      // A sink answers its own text (the saved path) or none (the browser's picked location).
      const saved = rec.sink ? (await rec.sink.close()) ?? d.savedSelectedText() : await d.saveInMemory(rec.name, rec.pieces.assemble(rec.size));
      const path = d.textOf ? d.textOf(saved) : saved;
      d.send(rec.channel, { action: 'complete', id: rec.id, name: rec.name, path, size: rec.size });
      d.display({ id: rec.id, name: rec.name, direction: 'receive', transferred: rec.size, total: rec.size, status: 'complete', detail: saved });
    } catch (err) {
      d.log(`[file-transfer] Failed to finalize received file: ${err?.message ?? err}`, 'error');
      d.fail(rec, 'file_transfer_failed', err?.message ?? String(err));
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
