// Page mode and device ID.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { detectDesktop, isWindowsAgent } from '../src/native.js';
import { makeDeviceId, showId } from '../src/roles.js';

test('desktop mode needs the bridge and an agent that is no phone or tablet', () => {
  const mac = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36';
  const linux = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 QtWebEngine/6.4.2 Chrome/102.0';
  const cases = [
    [true, linux, 0, true],
    [false, linux, 0, false],
    [true, mac, 0, true],
    [true, mac, 5, false], // a tablet that reports a Mac
    [true, mac, 2, true],
    [true, 'Mozilla/5.0 (Linux; Android 14) Chrome/120', 5, false],
    [true, 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)', 5, false],
  ];
  for (const [hasBridge, userAgent, maxTouchPoints, desktop] of cases) {
    assert.equal(detectDesktop({ hasBridge, userAgent, maxTouchPoints }), desktop, `${userAgent} ${maxTouchPoints}`);
  }
  assert.equal(isWindowsAgent('Mozilla/5.0 (Windows NT 10.0; Win64; x64)'), true);
  assert.equal(isWindowsAgent(linux), false);
  assert.equal(isWindowsAgent('Darwin'), false);
});

test('device IDs: nine digits in three groups of 100..999, shown with dashes', () => {
  assert.equal(makeDeviceId(() => [0, 899, 4294967295]), '100999' + String(100 + (4294967295 % 900)));
  for (let i = 0; i < 200; i++) assert.match(makeDeviceId(), /^[1-9]\d{8}$/);
  assert.equal(showId('123456789'), '123-456-789');
  assert.equal(showId('12345'), '123-45-', 'another length is sliced the same way');
});
