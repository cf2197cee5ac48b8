// A sound server of a benchmark's own, with one silent sink as its default output: a host started
// with `env` captures that sink's monitor and sends its sound, as on a desktop.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startPulse() {
  const dir = mkdtempSync(join(tmpdir(), 'zvr-bench-pulse-'));
  const env = { ...process.env, XDG_RUNTIME_DIR: dir, HOME: dir };
  const proc = spawn('pulseaudio', ['--daemonize=no', '--exit-idle-time=-1', '-n', '--load=module-null-sink sink_name=bench',
    '--load=module-native-protocol-unix'], { env, stdio: 'ignore' });
  const stop = () => {
    proc.kill();
    rmSync(dir, { recursive: true, force: true });
  };
  for (let i = 0; i < 100; i++) {
    if (spawnSync('pactl', ['set-default-sink', 'bench'], { env }).status === 0) {
      return { proc, stop, env: { XDG_RUNTIME_DIR: dir, PULSE_SERVER: `unix:${dir}/pulse/native` } };
    }
    await sleep(100);
  }
  stop();
  throw new Error('pulseaudio did not start');
}
