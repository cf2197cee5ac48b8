// The page as sender of "offset-v1": start, wait for resume, chunk frames spread over the lanes
// with an adaptive chunk size, back-pressure per lane, a window of unacknowledged bytes that
// follows the receiver's progress, end, and the wait for complete. Pure: the clock, display and
// page events are injected; channels are anything with send/readyState/bufferedAmount.
import { encodeFrame, maxPayloadFor, sanitizeFileName } from './frame.js';

const KiB = 1024;
export const LIMITS = {
  firstChunk: 32 * KiB,
  cleanSendsBeforeGrowth: 16,
  laneHighWater: 256 * KiB,
  drainTarget: 64 * KiB,
  drainWaitMs: 10000,
  windowStart: 512 * KiB,
  windowStartPhone: 256 * KiB,
  windowMax: 2048 * KiB,
  windowMaxPhone: 768 * KiB,
  windowMin: 256 * KiB,
  windowStep: 64 * KiB,
  fastAckMs: 350,
  slowAckMs: 1500,
  ackWaitMs: 12000,
  resumeWaitMs: 30000,
  completeWaitMs: 120000,
  displayEveryMs: 120,
};

export class TransferFailed extends Error {
  constructor(reason, detail) {
    super(detail ?? reason);
    this.reason = reason;
  }
}

export class Sender {
  // deps: now(), sleep(ms) -> Promise, display(record), raise(eventName), log(text, level),
  // newId(), isPhone (bool)
  constructor(deps) {
    this.deps = deps;
    this.acked = new Map();
    this.resumes = new Map();
    this.completes = new Map();
    this.cancelled = new Set();
    this.current = null; // { id, channel, lanes, aborted }
    this.wakers = new Set();
  }

  wake() {
    const w = [...this.wakers];
    this.wakers.clear();
    for (const f of w) f();
  }
  // Sleeps `ms` unless something the sender waits for happens first.
  pause(ms) {
    return Promise.race([this.deps.sleep(ms), new Promise((resolve) => this.wakers.add(resolve))]);
  }

  onResume(msg) {
    if (typeof msg.id !== 'string') return;
    const offset = Math.max(Number(msg.offset) || 0, 0);
    this.acked.set(msg.id, offset);
    this.resumes.set(msg.id, offset);
    this.wake();
  }
  onProgress(msg) {
    if (typeof msg.id !== 'string') return;
    const size = Number(msg.size) || 0;
    this.acked.set(msg.id, Math.min(Math.max(Number(msg.received) || 0, 0), size));
    this.wake();
  }
  onComplete(msg) {
    if (typeof msg.id !== 'string') return;
    this.completes.set(msg.id, msg);
    this.acked.delete(msg.id);
    this.wake();
  }
  // A cancel from the receiver: without id, or for the file being sent, it aborts that file.
  onCancel(msg) {
    const id = typeof msg?.id === 'string' ? msg.id : null;
    if (id) this.cancelled.add(id);
    if (this.current && (!id || this.current.id === id)) this.current.aborted = true;
    this.wake();
  }
  abort() {
    if (this.current) this.current.aborted = true;
    this.wake();
  }
  // The lane or channel is gone: a send that uses it stops.
  channelClosed(ch) {
    if (this.current && (this.current.channel === ch || this.current.lanes.includes(ch))) this.current.aborted = true;
    this.wake();
  }

  sendControl(channel, obj) {
    if (!channel || channel.readyState !== 'open') return false;
    try {
      channel.send(JSON.stringify(obj));
      return true;
    } catch (err) {
      this.deps.log(`[file-transfer] Failed to send control message: ${err?.message ?? err}`, 'warn');
      return false;
    }
  }

  // Waits until cond() holds; false after `limitMs`, or at once when stop() holds. `tick` runs
  // once a second while waiting (progress shown during long waits).
  async waitUntil(cond, limitMs, stop, stepMs = 50, tick = null) {
    const t0 = this.deps.now();
    let ticked = t0;
    for (;;) {
      if (cond()) return true;
      if (stop()) return false;
      const now = this.deps.now();
      if (now - t0 >= limitMs) return false;
      if (tick && now - ticked >= 1000) {
        ticked = now;
        tick();
      }
      await this.pause(stepMs);
    }
  }

  // file: { name, size, lastModified, read(offset, length) -> Promise<Uint8Array> }.
  // lanes: the open lanes when the channel is the control channel, else [].
  async sendFile(file, channel, lanes) {
    const d = this.deps;
    const L = LIMITS;
    const id = d.newId();
    const name = file.name;
    const size = file.size;
    const fingerprint = `${sanitizeFileName(name)}-${size}-${file.lastModified || 0}`;
    const cur = { id, channel, lanes: [], aborted: false };
    this.current = cur;
    const stopped = () => cur.aborted || this.cancelled.has(id);
    // Once the file is stopped (our cancel or the receiver's), nothing shows it as running again.
    const record = (status, transferred, detail, detailArg) => {
      if ((status === 'preparing' || status === 'transferring') && stopped()) return;
      d.display({ id, name, direction: 'send', transferred, total: size, status, detail, detailArg });
    };
    const ackedNow = () => this.acked.get(id) ?? 0;
    // A stopped file tells the receiver (unless the receiver cancelled) and ends the send.
    const halt = () => {
      if (cur.aborted && !this.cancelled.has(id)) this.sendControl(channel, { action: 'cancel', id });
      if (this.current === cur) this.current = null;
      return new TransferFailed(this.cancelled.has(id) ? 'cancelled' : 'aborted');
    };
    const stalled = () => {
      if (this.current === cur) this.current = null;
      record('failed', this.acked.get(id) ?? 0, 'file_transfer_stalled');
      return new TransferFailed('file_transfer_stalled');
    };
    record('preparing', 0);
    d.log(`[file-transfer] Sending file: ${name} (${size} bytes)`, 'info');
    if (!this.sendControl(channel, { action: 'start', id, name, size, fingerprint, protocol: 'offset-v1' })) throw stalled();

    record('preparing', 0, 'file_transfer_waiting_receiver');
    await this.waitUntil(() => this.resumes.has(id), L.resumeWaitMs, stopped);
    let offset = Math.min(Math.max(this.resumes.get(id) ?? 0, 0), size);
    this.resumes.delete(id);
    if (stopped()) throw halt();
    const open = (lanes && lanes.length ? lanes : [channel]).filter((c) => c.readyState === 'open');
    if (!open.length) throw stalled();
    cur.lanes = open;
    this.acked.set(id, offset);
    record('transferring', offset, offset > 0 ? 'file_transfer_resuming' : undefined);

    const largest = maxPayloadFor(channel.__zvrMaxMessageSize);
    const smallest = Math.min(L.firstChunk, largest);
    let chunk = smallest;
    let clean = 0;
    let window = d.isPhone ? L.windowStartPhone : L.windowStart;
    const windowMax = d.isPhone ? L.windowMaxPhone : L.windowMax;
    let counter = 0;
    let lastDisplay = -Infinity;
    while (offset < size) {
      if (stopped()) throw halt();
      const bytes = await file.read(offset, Math.min(chunk, size - offset));
      if (bytes.byteLength === 0) throw new TransferFailed('file_transfer_failed', 'file read returned no data');
      const lane = open[counter % open.length];
      counter += 1;
      if (channel.readyState !== 'open' || lane.readyState !== 'open') {
        d.raise('file-transfer-transport-stalled');
        throw stalled();
      }
      try {
        lane.send(encodeFrame(offset, bytes));
      } catch (err) {
        d.log(`[file-transfer] Failed to send file chunk: ${err?.message ?? err}`, 'warn');
        d.raise('file-transfer-transport-stalled');
        throw stalled();
      }
      offset += bytes.byteLength;
      clean += 1;
      if (d.now() - lastDisplay >= L.displayEveryMs || offset >= size) {
        lastDisplay = d.now();
        record('transferring', ackedNow(), 'file_transfer_buffered', offset - ackedNow());
      }
      if (lane.bufferedAmount > L.laneHighWater) {
        chunk = Math.max(smallest, Math.floor(chunk / 2));
        clean = 0;
        record('transferring', ackedNow(), 'file_transfer_waiting_network');
        const drained = await this.waitUntil(
          () => lane.bufferedAmount < L.drainTarget && lane.readyState === 'open',
          L.drainWaitMs,
          () => cur.aborted || lane.readyState !== 'open',
          20,
          () => record('transferring', ackedNow(), 'file_transfer_buffered', lane.bufferedAmount),
        );
        if (!drained) {
          if (this.cancelled.has(id)) this.sendControl(channel, { action: 'cancel', id });
          if (!stopped()) {
            d.log(`[file-transfer] DataChannel backpressure timeout: ${lane.bufferedAmount} bytes buffered`, 'warn');
            d.raise('file-transfer-transport-stalled');
            d.raise('file-transfer-channel-reset-needed');
            throw stalled();
          }
          continue; // the top of the loop reports the cancel
        }
      } else if (clean >= L.cleanSendsBeforeGrowth && chunk < largest) {
        chunk = Math.min(largest, chunk * 2);
        clean = 0;
      }
      const acked = this.acked.get(id) ?? 0;
      if (offset - acked >= window) {
        const target = Math.max(acked + L.windowStep, offset - Math.floor(window / 2));
        const t0 = d.now();
        const ok = await this.waitUntil(() => ackedNow() >= Math.min(target, size), L.ackWaitMs, stopped, 20,
          () => record('transferring', ackedNow(), 'file_transfer_remote_received', ackedNow()));
        if (!ok) {
          if (stopped()) continue;
          d.log(`[file-transfer] Remote progress timeout: ${this.acked.get(id) ?? 0}/${target} bytes confirmed`, 'warn');
          d.raise('file-transfer-transport-stalled');
          d.raise('file-transfer-channel-reset-needed');
          throw stalled();
        }
        const took = d.now() - t0;
        if (took < L.fastAckMs && window < windowMax) window = Math.min(windowMax, window + L.windowStep);
        if (took > L.slowAckMs && window > L.windowMin) {
          window = Math.max(L.windowMin, Math.floor(window / 2));
          chunk = Math.max(smallest, Math.floor(chunk / 2));
          clean = 0;
        }
      }
    }
    if (stopped()) throw halt();
    if (!this.sendControl(channel, { action: 'end', id })) throw stalled();
    record('transferring', this.acked.get(id) ?? 0, 'file_transfer_waiting_remote_save');
    await this.waitUntil(() => this.completes.has(id), L.completeWaitMs, stopped, 100);
    if (this.current === cur) this.current = null;
    const done = this.completes.get(id);
    this.completes.delete(id);
    if (!done) {
      if (cur.aborted || this.cancelled.has(id)) {
        if (!this.cancelled.has(id)) record('cancelled', this.acked.get(id) ?? 0);
        throw new TransferFailed('cancelled');
      }
      record('failed', this.acked.get(id) ?? 0, 'file_transfer_remote_save_timeout');
      throw new TransferFailed('file_transfer_remote_save_timeout');
    }
    this.acked.delete(id);
    d.display({
      id, name: done.name ? sanitizeFileName(done.name) : name, direction: 'send', transferred: size, total: size,
      status: 'complete', detail: typeof done.path === 'string' ? { text: done.path } : 'file_transfer_remote_saved',
    });
    d.log(`[file-transfer] Finished sending file: ${name}`, 'info');
    return id;
  }
}
