// The log panel: redaction, translation rules, line limit, snapshot, console guard.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { fill } from '../src/i18n.js';
import { LogLines, MAX_LINE_CHARS, MAX_VALUE_CHARS, installConsoleCapture, logSnapshot, rawMessage, redact, translateLog } from '../src/log_panel.js';

const en = JSON.parse(fs.readFileSync(new URL('../locales/en.json', import.meta.url)));
const zh = JSON.parse(fs.readFileSync(new URL('../locales/zh-TW.json', import.meta.url)));
const tr = (table) => (key, ...args) => fill(table[key] || key, args);

test('no secret survives in any copy: nested objects, arrays, JSON inside text', () => {
  const offer = {
    type: 'offer', source: '1', pin: '2468', sessionId: 's',
    sdp: `v=0\r\n${'a=candidate:1 1 udp 2122 127.0.0.1 5000 typ host\r\n'.repeat(20)}`,
    nested: [{ authPassword: 'auth-secret', deeper: { loginPassword: 'login-secret', Password: 'p-secret' } }],
    iceServers: [{ urls: 'turn:x', username: 'u', credential: 'turn-secret' }],
  };
  const copies = [
    rawMessage(['[Signaling] 收到:', offer]),
    rawMessage([`[Native] got ${JSON.stringify(offer)}`]),
    rawMessage([JSON.stringify(JSON.stringify(offer))]), // escaped twice
    rawMessage(['x', '{"pin": 13579, "password" : "p w"}']),
    // quotes and backslashes inside the secret, plain and escaped a second time
    rawMessage([JSON.stringify({ pin: 'q"2468\\tail-secret' })]),
    rawMessage([JSON.stringify(JSON.stringify({ loginPassword: 'q"\\login-secret' }))]),
  ];
  for (const text of copies) {
    for (const secret of ['2468', 'auth-secret', 'login-secret', 'p-secret', 'turn-secret', '13579', 'p w', 'tail-secret']) {
      assert.ok(!text.includes(secret), `${secret} leaked in ${text.slice(0, 120)}`);
    }
    assert.ok(text.length < 1200, 'the SDP is shortened');
  }
  const r = redact(offer);
  assert.equal(r.pin, '***');
  assert.equal(r.nested[0].deeper.loginPassword, '***');
  assert.equal(r.source, '1');
  assert.equal(offer.pin, '2468', 'the message itself is left alone');
  const loop = { a: 1 };
  loop.self = loop;
  assert.doesNotThrow(() => rawMessage([loop]));
});

test('translation rules as one table (English and Traditional Chinese)', () => {
  const cases = [
    ['[WebRTC] ICE Connection State: checking.', '[WebRTC] ICE connection state: checking', '[WebRTC] ICE 連線狀態: 檢查中'],
    ['[WebRTC] Connection State: weird', '[WebRTC] Connection state: weird', '[WebRTC] 連線狀態: weird'],
    ['[WebRTC] 收到遠端視訊軌道: video', '[WebRTC] Received remote track: video', '[WebRTC] 收到遠端軌道: 視訊'],
    ['[WebRTC-Native] 狀態變更: connected', '[WebRTC-Native] State changed: connected', '[WebRTC-Native] 狀態變更: connected'],
    ['[Video] Encoded frame size:  1234 bytes', '[Video] Encoded frame: 1234 bytes', '[Video] 已編碼影格: 1234 位元組'],
    ['[video] ENCODED FRAME SIZE: none', '[video] ENCODED FRAME SIZE: none', '[video] ENCODED FRAME SIZE: none'],
    ['[input-control] simulate failed: no display', '[Input] Input simulation failed: no display', '[Input] 輸入模擬失敗: no display'],
    ['[Native Signaling] 收到來自 123 的 Offer，進行驗證', '[Native] Received an offer from 123, verifying...', '[Native] 收到來自 123 的 Offer，進行驗證...'],
    ['拒絕來自 9 的連線：bad', '[Native] Rejected connection from 9: bad', '[Native] 拒絕來自 9 的連線：bad'],
    ['來自 7 的連線 PIN 碼或固定密碼不符', '[Native] Rejected connection from 7: PIN mismatch', '[Native] 拒絕來自 7 的連線：PIN mismatch'],
    ['[Native] 收到 3 個 ICE Candidate，套用中', '[Native] Received ICE candidate from 3 candidates, applying...', '[Native] 收到來自 3 candidates 的 ICE Candidate，套用中...'],
    ['Native 信令已發送本機 ICE Candidate 至 222', '[Native] Sent a local ICE candidate to 222', '[Native] 已發送本機 ICE Candidate 至 222'],
    ['[Signaling] 伺服器錯誤: Target offline', '[Signaling] Server error: Target offline', '[Signaling] 伺服器錯誤: Target offline'],
    ['[Signaling] WebSocket 已斷線，5 秒後重新嘗試...', '[Signaling] WebSocket disconnected, retrying shortly...', '[Signaling] WebSocket 已斷線，稍後重新嘗試...'],
    ['[Native] 登入成功，ID: 123456789', '[Native] Logged in, ID: 123456789', '[Native] 登入成功，ID: 123456789'],
    ['[Pointer Lock] Unlocked', '[Pointer Lock] disconnected', '[Pointer Lock] 已斷線'],
    ['anything else: stays', 'anything else: stays', 'anything else: stays'],
  ];
  for (const [raw, inEn, inZh] of cases) {
    assert.equal(translateLog(raw, tr(en)), inEn, raw);
    assert.equal(translateLog(raw, tr(zh)), inZh, raw);
  }
  assert.equal(translateLog('[WebRTC] ICE Connection State: x', () => { throw new Error('boom'); }), '[WebRTC] ICE Connection State: x');
});

test('the panel keeps 100 lines, re-translates them and snapshots the last 35', () => {
  const lines = new LogLines();
  const at = new Date(2026, 0, 1, 9, 5, 7, 42);
  for (let i = 1; i <= 101; i++) lines.add(i === 101 ? '[WebRTC] Connection State: failed' : `line ${i}`, 'log', at, tr(en));
  assert.equal(lines.lines.length, 100);
  assert.equal(lines.lines[0].raw, 'line 2');
  assert.equal(lines.lines.at(-1).text, '[09:05:07.042] [WebRTC] Connection state: failed');
  lines.retranslate(tr(zh));
  assert.equal(lines.lines.at(-1).text, '[09:05:07.042] [WebRTC] 連線狀態: 失敗');
  const snap = lines.snapshot();
  assert.equal(snap.length, 35);
  assert.equal(snap[0], '[09:05:07.042] line 67');
  assert.deepEqual(Object.values({ log: lines.add('w', 'warn', at).line.colour, e: lines.add('e', 'error', at).line.colour }), ['#ff0', '#f00']);
});

test('the console capture redacts, mirrors, and a console call from inside an error hook cannot loop', () => {
  const saved = { log: console.log, warn: console.warn, error: console.error };
  const out = [];
  console.log = (...a) => out.push(['log', a.join(' ')]);
  console.warn = (...a) => out.push(['warn', a.join(' ')]);
  console.error = (...a) => out.push(['error', a.join(' ')]);
  let hooks = 0;
  try {
    installConsoleCapture({ onErrorLine: () => { hooks++; console.error('inside the hook'); } });
    console.log('[Signaling] 收到:', { type: 'offer', pin: '8642' });
    console.error('bad thing');
  } finally {
    Object.assign(console, saved);
  }
  assert.equal(hooks, 1);
  assert.ok(!JSON.stringify(out).includes('8642'));
  assert.deepEqual(out.map(([l]) => l), ['log', 'error', 'error']);
  assert.ok(logSnapshot().some((l) => l.endsWith('[Signaling] 收到: {"type":"offer","pin":"***"}')));
  assert.ok(!logSnapshot().some((l) => l.includes('inside the hook')), 'the nested call reaches the console only');
});

test("what a peer sends is logged cut short, and a cut never reveals a secret", () => {
  const huge = 'c'.repeat(255_000);
  const cases = [
    ['a large candidate in a message', ['[Signaling] 收到:', { type: 'ice', source: '555000111', candidate: huge }]],
    ['a large text', ['[Signaling] 收到:', huge]],
    ['many large values', ['[Signaling] 收到:', { type: 'x', a: [huge, huge, huge], b: { c: huge } }]],
    ['a secret right where the line is cut', [`${'x'.repeat(MAX_LINE_CHARS - 12)}"pin":"9753124680"`]],
  ];
  for (const [name, args] of cases) {
    const line = rawMessage(args);
    assert.ok(line.length <= MAX_LINE_CHARS + 32, `${name}: ${line.length} chars`);
    assert.ok(!line.includes('97531'), name);
  }
  const line = rawMessage(cases[0][1]);
  assert.ok(line.startsWith('[Signaling] 收到: {"type":"ice","source":"555000111","candidate":"ccc'), line.slice(0, 80));
  assert.ok(line.includes(`…(${huge.length} chars)`));
  assert.ok(line.length < MAX_VALUE_CHARS + 120);
});
