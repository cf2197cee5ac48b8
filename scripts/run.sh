#!/usr/bin/env bash
# Installs what is missing, builds, starts the signaling relay on loopback and runs the desktop
# program against it (the headless host when the desktop was not built or there is no display).
# Stopping the program (Ctrl-C, or closing it) also stops the relay.
#   scripts/run.sh [arguments for the program]
#   ZVR_RELAY_PORT=8765   port of the local relay
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh
build_dir=${ZVR_BUILD_DIR:-build}
port=${ZVR_RELAY_PORT:-8765}

relay_args=(--listen "127.0.0.1:$port" --allow-origin "http://127.0.0.1:$port")
# The built page, when there is one, is served on the same port for browser controllers.
if [ -d desktop/ui/dist ]; then relay_args+=(--static desktop/ui/dist); fi
"$build_dir/server/zvr_relay" "${relay_args[@]}" &
relay_pid=$!
trap 'kill "$relay_pid" 2>/dev/null; wait "$relay_pid" 2>/dev/null || true' EXIT

for _ in $(seq 50); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  if ! kill -0 "$relay_pid" 2>/dev/null; then echo "run.sh: the relay did not start" >&2; exit 1; fi
  sleep 0.1
done

# Plain ws:// is accepted for loopback only; a deployment uses wss://.
export ZVR_SIGNALING_URL="ws://127.0.0.1:$port/ws"
echo "run.sh: relay on $ZVR_SIGNALING_URL"
status=0
if [ -x "$build_dir/desktop/zvr_desktop" ] && [ -n "${DISPLAY:-}" ]; then
  "$build_dir/desktop/zvr_desktop" "$@" || status=$?
else
  "$build_dir/tools/headless_host/zvr_host_headless" "$@" || status=$?
fi
exit "$status"
