import { test } from 'node:test';
import assert from 'node:assert/strict';

// Desktop mode: the native bridge is there, so a forwarded packet would reach the host's input.
const calls = [];
globalThis.window = { __ZVR__: { invoke: async (command, args) => calls.push([command, args]), listen: async () => () => {} } };
if (typeof globalThis.navigator === 'undefined') {
  Object.defineProperty(globalThis, 'navigator', { value: { userAgent: 'Mozilla/5.0 (X11; Linux x86_64)', maxTouchPoints: 0 }, configurable: true });
}
const { installInputChannel } = await import('../src/controller/input_channels.js');

function channel(label) {
  return { label, readyState: 'open' };
}

test('packets from a host this page controls never reach the native input; a pairing\'s answering side forwards them', async () => {
  const call = { slots: {}, backlogSince: 5 };
  const fromHost = channel('input-control');
  installInputChannel(fromHost, 'input-control', call);
  fromHost.onopen();
  assert.equal(call.slots.inputControl, fromHost);
  assert.equal(call.backlogSince, 0);
  await fromHost.onmessage({ data: new Uint8Array([0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xff]).buffer });
  assert.deepEqual(calls, []);

  const paired = channel('input-unreliable');
  installInputChannel(paired, 'input-unreliable', call, { acceptRemoteInput: () => true });
  await paired.onmessage({ data: new Uint8Array([0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xff]).buffer });
  assert.deepEqual(calls, [['handle_remote_input', { data: [0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 255] }]]);

  // A closed channel leaves the slot only if it still holds it.
  const newer = channel('input-control');
  call.slots.inputControl = newer;
  fromHost.onclose();
  assert.equal(call.slots.inputControl, newer);
});
