import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ChannelSet, kindOfLabel } from '../src/transfer/channels.js';

const chan = (label, readyState = 'open') => ({ label, readyState });
const conn = (extra = {}) => ({ signalingState: 'stable', sctp: { maxMessageSize: 262144 }, ...extra });
const fullSet = (set, pc, state = 'open') => {
  const chs = ['file-transfer', 'file-transfer-control', 'file-transfer-data-0', 'file-transfer-data-1', 'file-transfer-data-2']
    .map((l) => chan(l, state));
  for (const ch of chs) set.adopt(ch, pc);
  return chs;
};

test('labels: the single, control and lane channels; anything else is not a file channel', () => {
  const table = [
    ['file-transfer', 'single'], ['file-transfer-control', 'control'], ['file-transfer-data-2', 'lane'],
    ['file-transfer-data-recovery-17-0', 'lane'], ['clipboard', null], ['file-transfer-x', null], [undefined, null],
  ];
  for (const [label, kind] of table) assert.equal(kindOfLabel(label), kind, String(label));
  assert.equal(new ChannelSet().adopt(chan('clipboard'), conn()), null);
});

test('the control channel carries a transfer only with exactly three open lanes, else the single channel', () => {
  const set = new ChannelSet();
  const pc = conn();
  const [single, control, lane0] = fullSet(set, pc);
  assert.equal(set.current(), control);
  assert.equal(control.__zvrMaxMessageSize, 262144);
  lane0.readyState = 'closed';
  assert.equal(set.current(), single);
  single.readyState = 'closing';
  assert.equal(set.current(), null);
});

test('a new connection\'s channel replaces the whole set; the replaced call\'s channels are stale', () => {
  const set = new ChannelSet();
  const old = conn();
  const oldChs = fullSet(set, old);
  const pc = conn();
  const fresh = fullSet(set, pc, 'connecting');
  // The old call's channels are still open, but nothing of them is current any more.
  assert.equal(set.current(), null);
  assert.ok(oldChs.every((ch) => set.isStale(ch)));
  assert.ok(fresh.every((ch) => !set.isStale(ch)));
  assert.deepEqual(set.lanes, fresh.slice(2));
  for (const ch of fresh) ch.readyState = 'open';
  assert.equal(set.current(), fresh[1]);
  // A channel the getter hands over without a connection joins the current set.
  const again = chan('file-transfer');
  set.adopt(again, null);
  assert.equal(set.single, again);
  assert.equal(set.isStale(again), false);
});

test('recovery lanes replace lost ones only while the control channel is open on a live connection', () => {
  const set = new ChannelSet();
  const pc = conn();
  const [, control, l0, l1] = fullSet(set, pc);
  assert.deepEqual(set.missingLanes(5), []);
  l0.readyState = 'closed';
  l1.readyState = 'connecting';
  assert.deepEqual(set.missingLanes(5), ['file-transfer-data-recovery-5-0']);
  assert.equal(set.lanes.includes(l0), false);
  assert.equal(set.anyConnecting(), true);
  control.readyState = 'closed';
  assert.deepEqual(set.missingLanes(6), []);
  control.readyState = 'open';
  pc.signalingState = 'closed';
  assert.deepEqual(set.missingLanes(7), []);
});
