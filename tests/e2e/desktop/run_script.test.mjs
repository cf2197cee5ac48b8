// The README's run command (scripts/run.sh) on what is built: it brings up relay, page and host on
// a machine without display or session bus, says where to go, stops cleanly on SIGTERM and on
// SIGINT to its own PID, refuses a taken port and leaves a user-set relay alone.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { freePort, waitFor } from './harness.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const BUILD = process.env.ZVR_BUILD_DIR;

function listening(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.once('error', () => resolve(false));
  });
}

function get(url) {
  return new Promise((resolve) => {
    http
      .get(url, (res) => {
        let body = '';
        res.on('data', (d) => (body += d));
        res.on('end', () => resolve({ status: res.statusCode, body }));
      })
      .on('error', () => resolve(null));
  });
}

// Every process below `pid`, from /proc.
function descendants(pid) {
  const parent = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {}
  }
  const out = [];
  const walk = (p) => {
    for (const [child, pp] of parent) if (pp === p) out.push(child), walk(child);
  };
  walk(pid);
  return out;
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1][0] !== 'Z';
  } catch {
    return false;
  }
};

function startScript(env) {
  const child = spawn('bash', [path.join(ROOT, 'scripts/run.sh')], {
    cwd: ROOT,
    env: { ...env, ZVR_SKIP_BUILD: '1', ZVR_BUILD_DIR: BUILD },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  return { child, exited, output: () => output };
}

// No display and no session bus, as on a fresh server.
function serverEnv() {
  const env = { ...process.env, LANG: 'C.UTF-8' };
  delete env.DISPLAY;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.ZVR_SIGNALING_URL;
  return env;
}

const skip = !BUILD && 'ZVR_BUILD_DIR is not set';

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`brings everything up headless and ${signal} to the script stops all of it with status 0`, { timeout: 90000, skip }, async () => {
    const port = await freePort();
    const run = startScript({ ...serverEnv(), ZVR_RELAY_PORT: String(port) });
    try {
      const id = await waitFor('the device ID', () => /Device ID: (\d{9}) \(/.exec(run.output())?.[1], 60000);
      const out = run.output();
      assert.match(out, new RegExp(`open http://127\\.0\\.0\\.1:${port}/ in a browser`));
      assert.match(out, /no display: the host runs on its own virtual display :\d+/);
      assert.doesNotMatch(out, /\[\d+:\d+:\d+\/\d+\.\d+:(INFO|WARNING|ERROR):/, 'no web-engine start-up log');
      assert.equal(id.length, 9);
      // The relay serves the page.
      const page = await get(`http://127.0.0.1:${port}/index.html`);
      assert.equal(page?.status, 200);
      // The printed password command works against the host's private secret store.
      const cmd = /set the unattended password \(in another terminal\): (.*)$/m.exec(out)[1];
      const set = spawnSync('bash', ['-c', cmd], { input: 'pass word\n', encoding: 'utf8', timeout: 30000 });
      assert.equal(set.status, 0, set.stderr);
      assert.equal(set.stdout, 'The unattended password is set.\n');
      assert.equal(set.stderr, '');

      const children = descendants(run.child.pid);
      assert.ok(children.length >= 4, `relay, Xvfb, bus, keyring and host: ${children.length}`);
      run.child.kill(signal);
      const { code } = await run.exited;
      assert.equal(code, 0, run.output());
      await waitFor('every child to end', () => children.every((p) => !alive(p)), 20000);
      assert.equal(await listening(port), false);
    } finally {
      if (run.child.exitCode === null) run.child.kill('SIGKILL');
      for (const p of descendants(run.child.pid)) {
        try {
          process.kill(p, 'SIGKILL');
        } catch {}
      }
    }
  });
}

test('a taken relay port stops the script at once with a message', { timeout: 30000, skip }, async () => {
  const server = net.createServer((s) => s.destroy());
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  try {
    const run = startScript({ ...serverEnv(), ZVR_RELAY_PORT: String(port) });
    const { code } = await run.exited;
    assert.notEqual(code, 0);
    assert.match(run.output(), new RegExp(`port ${port} on 127\\.0\\.0\\.1 is already in use; choose another one`));
    assert.doesNotMatch(run.output(), /relay on/);
  } finally {
    server.close();
  }
});

test('a user-set relay is used as it is and no local relay starts', { timeout: 90000, skip }, async () => {
  const port = await freePort();
  const url = `ws://127.0.0.1:${port}/ws`;
  const run = startScript({ ...serverEnv(), ZVR_SIGNALING_URL: url, ZVR_RELAY_PORT: String(port) });
  try {
    await waitFor('the host to start', () => run.output().includes('the device ID follows'), 60000);
    assert.match(run.output(), new RegExp(`using the relay at ${url.replace(/[/.]/g, '\\$&')} \\(no local relay\\)`));
    assert.equal(await listening(port), false);
    run.child.kill('SIGTERM');
    assert.equal((await run.exited).code, 0, run.output());
  } finally {
    if (run.child.exitCode === null) run.child.kill('SIGKILL');
  }
});
