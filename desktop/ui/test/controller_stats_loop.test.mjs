// The statistics loop paints only what changed: the same text or colour written again would still
// make the page repaint every tick during a session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startStatsLoop } from '../src/controller/media.js';

function element(id, writes) {
  let text = '';
  const style = {};
  let bg = '';
  Object.defineProperty(style, 'backgroundColor', { get: () => bg, set: (v) => { bg = v; writes.push(`${id}.color=${v}`); } });
  return {
    id,
    style,
    append() {},
    get textContent() { return text; },
    set textContent(v) { text = v; writes.push(`${id}=${v}`); },
  };
}

test('a tick with the same figures writes nothing; a changed figure writes only itself', async () => {
  const writes = [];
  const ids = ['val-metric-actual-fps', 'val-metric-actual-bitrate', 'quality-label', 'quality-indicator', 'remote-video-container', 'floating-network-indicator'];
  const els = new Map(ids.map((id) => [id, element(id, writes)]));
  const saved = { document: globalThis.document, setInterval: globalThis.setInterval, log: console.log };
  let tick = null;
  globalThis.document = { getElementById: (id) => els.get(id) ?? null, createElement: () => element('x', writes) };
  globalThis.setInterval = (fn) => {
    tick = fn;
    return 1;
  };
  console.log = () => {};
  try {
    let bytes = 0;
    let fps = 30;
    const pc = {
      connectionState: 'connected',
      iceConnectionState: 'connected',
      async getStats() {
        bytes += 250000;
        return new Map([
          ['v', { type: 'inbound-rtp', kind: 'video', framesPerSecond: fps, bytesReceived: bytes, packetsReceived: 100, packetsLost: 0 }],
          ['p', { type: 'candidate-pair', state: 'succeeded', currentRoundTripTime: 0.01 }],
        ]);
      },
    };
    startStatsLoop({ pc });
    await tick();
    await tick(); // the first rate needs two samples
    const painted = writes.splice(0);
    assert.ok(painted.includes('val-metric-actual-fps=30.0 fps'), painted.join(' '));
    assert.ok(painted.some((w) => w.startsWith('floating-network-indicator.color=')), painted.join(' '));

    await tick(); // the same rate, frame rate and quality (the clock may move, the bytes keep pace)
    assert.deepEqual(writes.filter((w) => !w.startsWith('val-metric-actual-bitrate')), []);
    writes.length = 0;
    fps = 24;
    await tick();
    assert.deepEqual(writes.filter((w) => !w.startsWith('val-metric-actual-bitrate')), ['val-metric-actual-fps=24.0 fps']);
  } finally {
    globalThis.document = saved.document;
    globalThis.setInterval = saved.setInterval;
    console.log = saved.log;
  }
});

test('the quality follows a language switch; a call that is gone leaves no figures behind', async () => {
  const { setLoadedTable } = await import('../src/i18n.js');
  const writes = [];
  const ids = ['val-metric-actual-fps', 'val-metric-actual-bitrate', 'quality-label', 'quality-indicator', 'remote-video-container', 'floating-network-indicator'];
  const els = new Map(ids.map((id) => [id, element(id, writes)]));
  const saved = { document: globalThis.document, setInterval: globalThis.setInterval, log: console.log };
  let tick = null;
  globalThis.document = { getElementById: (id) => els.get(id) ?? null, createElement: () => element('x', writes) };
  globalThis.setInterval = (fn) => {
    tick = fn;
    return 1;
  };
  console.log = () => {};
  try {
    setLoadedTable('ja', { quality_excellent: '優良' });
    let bytes = 0;
    const pc = {
      connectionState: 'connected',
      iceConnectionState: 'connected',
      async getStats() {
        bytes += 250000;
        return new Map([
          ['v', { type: 'inbound-rtp', kind: 'video', framesPerSecond: 30, bytesReceived: bytes, packetsReceived: 100, packetsLost: 0 }],
          ['p', { type: 'candidate-pair', state: 'succeeded', currentRoundTripTime: 0.01 }],
        ]);
      },
    };
    const call = { pc, target: '123456789' };
    const stats = startStatsLoop(call);
    await tick();
    await tick();
    const label = els.get('quality-label');
    assert.equal(label.textContent, '優良');
    setLoadedTable('de', { quality_excellent: 'Ausgezeichnet' });
    stats.retranslate();
    assert.equal(label.textContent, 'Ausgezeichnet');

    // The view has ended while the connection lingers: the figures go, and the next tick paints nothing.
    call.target = null;
    await tick();
    const shown = () => ['val-metric-actual-fps', 'val-metric-actual-bitrate', 'quality-label'].map((id) => els.get(id).textContent);
    assert.deepEqual(shown(), ['-', '-', '-']);
    assert.equal(els.get('floating-network-indicator').style.backgroundColor, '#6b7280');
    await tick();
    assert.deepEqual(shown(), ['-', '-', '-']);
    stats.retranslate();
    assert.equal(label.textContent, '-', 'no quality to re-label');
  } finally {
    setLoadedTable('en', {});
    globalThis.document = saved.document;
    globalThis.setInterval = saved.setInterval;
    console.log = saved.log;
  }
});
