// The file channels of the controller's current connection: the single channel, the control
// channel and the data lanes. A channel of another connection than the current one starts a new
// set; the replaced connection's channels are stale from then on. Pure: channels are anything
// with label/readyState, connections anything with signalingState/sctp.
export const LANES = 3;

const isOpen = (ch) => Boolean(ch) && ch.readyState === 'open';
const isConnecting = (ch) => Boolean(ch) && ch.readyState === 'connecting';

export function kindOfLabel(label) {
  if (label === 'file-transfer') return 'single';
  if (label === 'file-transfer-control') return 'control';
  return typeof label === 'string' && label.startsWith('file-transfer-data-') ? 'lane' : null;
}

export class ChannelSet {
  constructor() {
    this.pc = null;
    this.single = null;
    this.control = null;
    this.lanes = [];
  }

  // Records `ch` of connection `pc` (null: the current one); answers its kind, or null when the
  // label is not a file channel's.
  adopt(ch, pc) {
    const kind = kindOfLabel(ch?.label);
    if (!kind) return null;
    if (pc && pc !== this.pc) {
      this.pc = pc;
      this.single = null;
      this.control = null;
      this.lanes = [];
    }
    if (pc) {
      ch.__zvrPc = pc;
      const max = pc.sctp?.maxMessageSize;
      if (Number.isFinite(max) && max > 0) ch.__zvrMaxMessageSize = max;
    }
    this.place(ch, kind);
    return kind;
  }

  place(ch, kind) {
    if (kind === 'control') this.control = ch;
    else if (kind === 'single') this.single = ch;
    else if (!this.lanes.includes(ch)) this.lanes.push(ch);
  }

  isStale(ch) {
    return Boolean(ch?.__zvrPc) && ch.__zvrPc !== this.pc;
  }

  dropLane(ch) {
    this.lanes = this.lanes.filter((l) => l !== ch);
  }

  // The control channel when it and exactly three lanes are open, else the open single channel.
  current() {
    if (isOpen(this.control) && this.lanes.filter(isOpen).length === LANES) return this.control;
    if (isOpen(this.single)) return this.single;
    return null;
  }

  // Labels of the recovery lanes to create now: while the control channel is open, the lanes
  // that are neither open nor connecting are dropped and replaced.
  missingLanes(now) {
    const pc = this.pc;
    if (!pc || pc.signalingState === 'closed' || !isOpen(this.control)) return [];
    this.lanes = this.lanes.filter((l) => isOpen(l) || isConnecting(l));
    const labels = [];
    for (let i = 0; this.lanes.length + i < LANES; i += 1) labels.push(`file-transfer-data-recovery-${now}-${i}`);
    return labels;
  }

  anyConnecting() {
    return [this.single, this.control, ...this.lanes].some(isConnecting);
  }
}
