import { test } from 'node:test';
import assert from 'node:assert/strict';
import { qualityOf, sampleStats, statsLine, fpsText, bitrateText, QUALITY } from '../src/controller/stats.js';

test('the quality label: first match of round-trip time and loss', () => {
  const cases = [
    [0, 0, QUALITY.excellent], // not yet measured counts as within both limits
    [80, 0.0099, QUALITY.excellent],
    [81, 0, QUALITY.fair],
    [150, 0.005, QUALITY.fair],
    [40, 0.01, QUALITY.fair],
    [200, 0.0499, QUALITY.fair],
    [201, 0, QUALITY.poor],
    [10, 0.05, QUALITY.poor],
  ];
  for (const [rtt, loss, q] of cases) assert.equal(qualityOf(rtt, loss), q, `${rtt} ms, ${loss}`);
  assert.deepEqual([QUALITY.excellent.color, QUALITY.fair.color, QUALITY.poor.color], ['#10b981', '#f59e0b', '#ef4444']);
});

const report = (video, pair = true) => {
  const m = new Map();
  if (video) m.set('v', { type: 'inbound-rtp', kind: 'video', ...video });
  m.set('a', { type: 'inbound-rtp', kind: 'audio', bytesReceived: 1e9, packetsLost: 500, packetsReceived: 1 });
  if (pair) {
    m.set('p0', { type: 'candidate-pair', state: 'in-progress', currentRoundTripTime: 9 });
    m.set('p', { type: 'candidate-pair', state: 'succeeded', currentRoundTripTime: 0.0424, localCandidateId: 'l', remoteCandidateId: 'r' });
    m.set('l', { type: 'local-candidate', candidateType: 'host' });
    m.set('r', { type: 'remote-candidate', candidateType: 'relay' });
  }
  return m;
};

test('the sample: rate from the byte difference over time, loss since the call began, the pair text', () => {
  const first = sampleStats(report({ bytesReceived: 1000, framesPerSecond: 30, packetsLost: 5, packetsReceived: 1000 }), null, 10000);
  assert.equal(first.bytesPerSecond, 0);
  assert.equal(first.rttMs, 42);
  assert.equal(first.pairText, 'host→relay');
  assert.equal(first.loss, 0.005);
  const second = sampleStats(report({ bytesReceived: 501000, framesPerSecond: 29.5 }), first, 12000);
  assert.equal(second.bytesPerSecond, 250000);
  assert.equal(second.loss, 0); // packetsLost missing counts 0, packetsReceived missing counts 1
  assert.equal(bitrateText(second.bytesPerSecond), '2.00 Mbps');
  assert.equal(fpsText(second.fps), '29.5 fps');
  assert.deepEqual([fpsText(0), bitrateText(0)], ['-- fps', '-- Mbps']);
  // A new connection's counters start again: the rate never goes negative.
  assert.equal(sampleStats(report({ bytesReceived: 10 }), second, 14000).bytesPerSecond, 0);
  const none = sampleStats(report(null, false), null, 0);
  assert.deepEqual([none.pairText, none.rttMs, none.video], ['無', 0, null]);
  // Without a pair that carried traffic (connecting, failed) nothing is measured: no quality to show.
  assert.deepEqual([first.measured, none.measured], [true, false]);
});

test('the console line from two samples; the waiting line without video', () => {
  const a = sampleStats(report({ bytesReceived: 0, jitterBufferDelay: 1, jitterBufferEmittedCount: 100, totalDecodeTime: 0.2, framesDecoded: 100, framesDropped: 1, freezeCount: 0 }), null, 0);
  assert.equal(statsLine(a, null, 'connected', 'connected'), null);
  const b = sampleStats(report({ bytesReceived: 20480, jitterBufferDelay: 2, jitterBufferEmittedCount: 200, totalDecodeTime: 0.4, framesDecoded: 200, framesDropped: 3, freezeCount: 1, framesPerSecond: 50 }), a, 2000);
  const line = statsLine(b, a, 'connected', 'completed');
  // rtt 42 / 2 + 10 ms jitter buffer + 2 ms decode.
  assert.match(line, /^\[Stats\] e2e≈33\.0ms/);
  assert.match(line, /frozen \+1 dropped \+2/);
  assert.match(line, /pc=connected\/completed \| host→relay \| 20\.0 KB/);
  const noDecode = sampleStats(report({ bytesReceived: 0 }), a, 4000);
  assert.match(statsLine(noDecode, a, 'connected', 'connected'), /e2e≈—ms/);
  assert.equal(statsLine(sampleStats(report(null, false), null, 0), null, 'connecting', 'checking'), '[Stats] 等待視訊統計 RTT —ms | pc=connecting/checking | 無');
});
