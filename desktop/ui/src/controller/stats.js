// Call statistics: frame rate, received rate, round-trip time and loss from the connection's
// report, the console line from the differences between two samples, and the quality label.
export const QUALITY = {
  excellent: { key: 'quality_excellent', fallback: 'Excellent', color: '#10b981' },
  fair: { key: 'quality_fair', fallback: 'Fair', color: '#f59e0b' },
  poor: { key: 'quality_poor', fallback: 'Poor', color: '#ef4444' },
};

// A round-trip time of 0 (not yet measured) counts as within both limits.
export function qualityOf(rttMs, loss) {
  if (rttMs <= 80 && loss < 0.01) return QUALITY.excellent;
  if (rttMs <= 200 && loss < 0.05) return QUALITY.fair;
  return QUALITY.poor;
}

function entries(report) {
  if (!report) return [];
  if (typeof report.values === 'function') return [...report.values()];
  return Object.values(report);
}

function lookup(report, id) {
  if (!report || id === undefined) return undefined;
  if (typeof report.get === 'function') return report.get(id);
  return report[id];
}

// One sample from a stats report; `prev` is the previous sample (or null). `at` in ms.
export function sampleStats(report, prev, at) {
  const list = entries(report);
  const video = list.find((s) => s.type === 'inbound-rtp' && (s.kind === 'video' || s.mediaType === 'video'));
  const pair = list.find((s) => s.type === 'candidate-pair' && s.state === 'succeeded');
  // measured: a candidate pair has carried traffic; before that (or without one) there is no quality to tell.
  const sample = { at, video: null, rttMs: 0, pairText: '無', fps: 0, bytesPerSecond: 0, loss: 0, measured: Boolean(pair) };
  if (pair) {
    sample.rttMs = Number.isFinite(pair.currentRoundTripTime) ? Math.round(pair.currentRoundTripTime * 1000) : 0;
    const local = lookup(report, pair.localCandidateId);
    const remote = lookup(report, pair.remoteCandidateId);
    sample.pairText = `${(local && local.candidateType) || '?'}→${(remote && remote.candidateType) || '?'}`;
  }
  if (video) {
    sample.video = video;
    sample.fps = video.framesPerSecond || 0;
    const lost = video.packetsLost || 0;
    const received = video.packetsReceived || 1;
    sample.loss = Math.max(0, lost) / received;
    if (prev && prev.video && Number.isFinite(video.bytesReceived) && at > prev.at) {
      sample.bytesPerSecond = Math.max(0, ((video.bytesReceived - (prev.video.bytesReceived || 0)) * 1000) / (at - prev.at));
    }
  }
  return sample;
}

const per = (a, b, scale) => (b > 0 && Number.isFinite(a) ? (a / b) * scale : null);
const diff = (cur, prev, key) => (Number.isFinite(cur[key]) && Number.isFinite(prev[key]) ? cur[key] - prev[key] : NaN);
const show = (v, digits = 1) => (v === null || !Number.isFinite(v) ? '—' : v.toFixed(digits));

// The console line of one tick (from the second video sample on).
export function statsLine(sample, prev, pcState, iceState) {
  if (!sample.video) {
    return `[Stats] 等待視訊統計 RTT ${sample.rttMs || '—'}ms | pc=${pcState}/${iceState} | ${sample.pairText}`;
  }
  if (!prev || !prev.video) return null;
  const v = sample.video;
  const p = prev.video;
  const jitter = per(diff(v, p, 'jitterBufferDelay'), diff(v, p, 'jitterBufferEmittedCount'), 1000);
  const decode = per(diff(v, p, 'totalDecodeTime'), diff(v, p, 'framesDecoded'), 1000);
  const e2e = jitter !== null && decode !== null ? sample.rttMs / 2 + jitter + decode : null;
  const frozen = diff(v, p, 'freezeCount');
  const dropped = diff(v, p, 'framesDropped');
  const kb = diff(v, p, 'bytesReceived') / 1024;
  return (
    `[Stats] e2e≈${show(e2e)}ms (rtt/2 ${show(sample.rttMs / 2)} + jb ${show(jitter)} + dec ${show(decode)}) | ` +
    `fps ${show(sample.fps)} | frozen +${show(frozen, 0)} dropped +${show(dropped, 0)} | ` +
    `pc=${pcState}/${iceState} | ${sample.pairText} | ${show(kb)} KB`
  );
}

export function fpsText(fps) {
  return fps > 0 ? `${fps.toFixed(1)} fps` : '-- fps';
}

export function bitrateText(bytesPerSecond) {
  return bytesPerSecond > 0 ? `${((bytesPerSecond * 8) / 1e6).toFixed(2)} Mbps` : '-- Mbps';
}
