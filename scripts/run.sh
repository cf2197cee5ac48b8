#!/usr/bin/env bash
# Installs what the program and the relay need, builds them, and brings up on this machine:
#   - the signaling relay on loopback, serving the built page for browser controllers;
#   - the desktop host logged in to it (on its own virtual display with a window manager when
#     there is none, with a private session bus and secret store when there is no session bus,
#     and with a sound server of its own when none answers).
# It shows the progress of the install and build, prints the address to open in a browser, the
# host's device ID, how to set the unattended password, when a controller connects, leaves or is
# replaced by another, and refused password attempts; everything else the program says goes to a
# log file it names. Ctrl-C or SIGTERM stops everything; the exit status is the program's.
#   ZVR_RELAY_PORT=8765         port of the local relay
#   ZVR_SIGNALING_URL=wss://…   use this relay instead; no local relay is started
#   ZVR_VERBOSE=1               the program's whole log (and the web engine's) in the terminal too
#   ZVR_SKIP_BUILD=1            run what is built already (ZVR_BUILD_DIR, default build/)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

say() { printf 'run.sh: %s\n' "$*"; }
fail() { printf 'run.sh: %s\n' "$*" >&2; exit 1; }
verbose=0
[ "${ZVR_VERBOSE:-0}" = 1 ] && verbose=1
unset ZVR_VERBOSE
[ "$verbose" = 1 ] && export ZVR_VERBOSE=1

build_dir=${ZVR_BUILD_DIR:-build}
mkdir -p "$build_dir" && build_dir=$(cd "$build_dir" && pwd)  # printed paths work from anywhere
desktop=$build_dir/desktop/zvr_desktop
headless=$build_dir/tools/headless_host/zvr_host_headless

# --- relay port: checked before anything is installed or built -----------------------------------
if [ -z "${ZVR_SIGNALING_URL:-}" ]; then
  port=${ZVR_RELAY_PORT:-8765}
  [[ $port =~ ^[0-9]+$ ]] && [ "$port" -ge 1 ] && [ "$port" -le 65535 ] || fail "ZVR_RELAY_PORT must be a port number, not '$port'"
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    fail "port $port on 127.0.0.1 is already in use; choose another one, e.g. ZVR_RELAY_PORT=8766 bash scripts/run.sh"
  fi
fi

# --- install and build ---------------------------------------------------------------------------
# The test command builds the same tree with the same settings, and then the rest of it.
if [ "${ZVR_SKIP_BUILD:-0}" != 1 ]; then
  setup_log=$build_dir/setup.log
  # The previous start's log stays beside it: the first start's detail outlives a restart.
  [ -f "$setup_log" ] && mv -f "$setup_log" "$setup_log.1"
  if [ -x "$desktop" ]; then
    say "checking the installed packages and bringing the build up to date (log: $setup_log)"
  else
    say "first start: installing the packages and building the program and the relay; this takes a while (log: $setup_log)"
  fi
  setup=(env ZVR_PACKAGES=run ZVR_CMAKE_ARGS="-DZVR_CORE_TESTS=OFF -DZVR_BUILD_BENCH=OFF -DZVR_WERROR=0"
    ZVR_BUILD_TARGETS="zvr_desktop zvr_relay zvr_host_headless" bash scripts/setup.sh)
  if [ "$verbose" = 1 ]; then
    "${setup[@]}" 2>&1 | tee "$setup_log"
  else
    # The detail goes to the log; the phases and their progress to the terminal.
    ZVR_PROGRESS_FD=3 "${setup[@]}" 3>&1 >"$setup_log" 2>&1
  fi
  status=${PIPESTATUS[0]}
  if [ "$status" != 0 ]; then
    [ "$verbose" = 1 ] || tail -n 30 "$setup_log" >&2
    fail "the build failed (the whole log: $setup_log)"
  fi
fi

state=$(mktemp -d /tmp/zavro-run.XXXXXX)
# Everything runs in a session of its own, so a Ctrl-C in the terminal reaches only this script,
# which stops the program first and then what it needs, in reverse order.
pids=()  # started here, stopped in reverse order
host_pid=
stop_all() {
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    # Each was started with setsid and leads its own process group: the group goes with it.
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || continue
    # Give each a moment to end cleanly (the program writes its profile out), then insist.
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
  rm -rf "$state"
}
trap stop_all EXIT
# A signal only stops the program here; its status decides the script's (0 after a clean stop).
# Before the program is started there is nothing to wait for; once it is being started, the
# loop at the end asks it to stop (it may not have been able to take the signal yet).
stopping=0
host_starting=0
on_signal() {
  stopping=1
  if [ -n "$host_pid" ]; then
    kill -TERM "$host_pid" 2>/dev/null || true
  elif [ "$host_starting" = 0 ]; then
    exit 0
  fi
}
trap on_signal INT TERM HUP

# Waits until `file` has a line matching `pattern` while `pid` lives; false when it ended first.
wait_for_line() {
  local pid=$1 file=$2 pattern=$3
  for _ in $(seq 300); do
    grep -qE "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { grep -qE "$pattern" "$file" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}

# --- signaling relay -----------------------------------------------------------------------------
page_url=
if [ -n "${ZVR_SIGNALING_URL:-}" ]; then
  say "using the relay at $ZVR_SIGNALING_URL (no local relay)"
else
  relay_args=(--listen "127.0.0.1:$port" --require-key --allow-origin "http://127.0.0.1:$port" --allow-origin "http://localhost:$port")
  # The page the program embeds, served to browser controllers on the same port.
  if [ -f "$build_dir/desktop/ui-dist/index.html" ]; then relay_args+=(--static "$build_dir/desktop/ui-dist"); fi
  relay_log=$build_dir/relay.log
  setsid "$build_dir/server/zvr_relay" "${relay_args[@]}" >"$relay_log" 2>&1 &
  pids+=($!)
  if ! wait_for_line "$!" "$relay_log" '^zvr_relay listening on '; then
    cat "$relay_log" >&2
    # Two relays of one user share the default state file: the second is refused its lock.
    if grep -q 'is in use by another zvr_relay' "$relay_log"; then
      fail "another zvr_relay of this user (another run command, or one started by hand) holds the relay's state file named above; stop that one first, or use its relay with ZVR_SIGNALING_URL"
    fi
    fail "the relay could not listen on 127.0.0.1:$port; choose another port with ZVR_RELAY_PORT"
  fi
  # Plain ws:// is accepted for loopback only; a deployment uses wss://.
  export ZVR_SIGNALING_URL="ws://127.0.0.1:$port/ws"
  say "relay on $ZVR_SIGNALING_URL (log: $relay_log)"
  [ -f "$build_dir/desktop/ui-dist/index.html" ] && page_url="http://127.0.0.1:$port/"
fi

# --- display -------------------------------------------------------------------------------------
host=$desktop
if [ ! -x "$desktop" ]; then
  host=$headless
elif [ -z "${DISPLAY:-}" ]; then
  if command -v Xvfb >/dev/null; then
    setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$state/display" >"$state/xvfb.log" 2>&1 &
    pids+=($!)
    wait_for_line "$!" "$state/display" '^[0-9]+$' || { cat "$state/xvfb.log" >&2; fail "Xvfb did not start"; }
    export DISPLAY=":$(head -n1 "$state/display")"
    say "no display: the host runs on its own virtual display $DISPLAY"
  else
    host=$headless
  fi
fi

# --- session bus and secret store ----------------------------------------------------------------
# The unattended password lives in the Secret Service. Without a session bus (a server, a root
# shell) a private bus and keyring daemon are started; the keyring is kept under
# ~/.local/state/zavro/keyring and unlocked with a random key stored beside it (mode 600).
password_cmd="$desktop --set-password"
if [ "$host" = "$desktop" ] && [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  setsid dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$state/bus" >/dev/null 2>&1 &
  pids+=($!)
  wait_for_line "$!" "$state/bus" '^unix:' || fail "could not start a private session bus"
  export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$state/bus")
  keyring_home=${XDG_STATE_HOME:-$HOME/.local/state}/zavro/keyring
  mkdir -p "$keyring_home" && chmod 700 "$keyring_home"
  if [ ! -s "$keyring_home/unlock.key" ]; then
    (umask 077 && head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$keyring_home/unlock.key")
  fi
  mkdir -p -m 700 "$state/runtime"
  XDG_DATA_HOME=$keyring_home XDG_RUNTIME_DIR=$state/runtime \
    setsid gnome-keyring-daemon --foreground --unlock --components=secrets <"$keyring_home/unlock.key" >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' && break
    sleep 0.1
  done
  password_cmd="DBUS_SESSION_BUS_ADDRESS='$DBUS_SESSION_BUS_ADDRESS' $desktop --set-password"
fi

# --- sound ---------------------------------------------------------------------------------------
# The host sends what plays on the default output (the monitor of the sound server's default
# sink). Where no sound server answers (a server, a root shell), one of its own is started with
# one silent output that programs on the host's display can play to.
if command -v pulseaudio >/dev/null && command -v pactl >/dev/null; then
  printf 'autospawn = no\n' >"$state/pulse-client.conf"  # asking must not start the user's server
  if ! PULSE_CLIENTCONFIG=$state/pulse-client.conf timeout 5 pactl info >/dev/null 2>&1; then
    mkdir -p -m 700 "$state/pulse"
    pulse_socket=$state/pulse/native
    # Its cookie, state and runtime files stay in the run's own folder.
    HOME=$state/pulse XDG_CONFIG_HOME=$state/pulse XDG_RUNTIME_DIR=$state/pulse \
      setsid pulseaudio --daemonize=no --system=false --exit-idle-time=-1 -n --disallow-exit --use-pid-file=no \
      --load="module-null-sink sink_name=zavro_output rate=48000 sink_properties=device.description=Zavro" \
      --load="module-native-protocol-unix auth-anonymous=1 socket=$pulse_socket" \
      >"$build_dir/pulseaudio.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do
      PULSE_SERVER=unix:$pulse_socket PULSE_CLIENTCONFIG=$state/pulse-client.conf pactl info >/dev/null 2>&1 && break
      kill -0 "${pids[-1]}" 2>/dev/null || break
      sleep 0.1
    done
    if PULSE_SERVER=unix:$pulse_socket PULSE_CLIENTCONFIG=$state/pulse-client.conf pactl info >/dev/null 2>&1; then
      export PULSE_SERVER=unix:$pulse_socket
      say "no sound server: the host plays and sends the sound of its own (PULSE_SERVER=$PULSE_SERVER)"
    else
      say "no sound server, and none could be started (log: $build_dir/pulseaudio.log): the host sends no sound"
    fi
  fi
fi

# --- window manager ------------------------------------------------------------------------------
# The virtual display gets a light window manager, as a desktop has one: a click gives a window
# the keyboard, title bars move windows and raise them, and a task bar brings back a minimised
# one. Its menu (a click on the empty screen) starts a terminal. Started after the sound server
# and the bus, so that what it starts can use them.
if [ -f "$state/display" ]; then
  if command -v jwm >/dev/null; then
    cat >"$state/jwmrc" <<'EOF'
<?xml version="1.0"?>
<JWM>
  <FocusModel>click</FocusModel>
  <RootMenu onroot="123">
    <Program label="Terminal">xterm</Program>
  </RootMenu>
  <Tray x="0" y="-1" height="28" autohide="off">
    <TaskList maxwidth="256"/>
    <Dock/>
  </Tray>
  <Key mask="A" key="Tab">nextstacked</Key>
  <Key mask="A" key="F4">close</Key>
</JWM>
EOF
    setsid jwm -f "$state/jwmrc" >"$build_dir/jwm.log" 2>&1 &
    pids+=($!)
  else
    say "no window manager (jwm) is installed: windows on $DISPLAY cannot be focused, moved or raised"
  fi
fi

# --- the host ------------------------------------------------------------------------------------
# A root shell on a server has no runtime folder; Qt wants one.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  mkdir -p -m 700 "$state/runtime"
  export XDG_RUNTIME_DIR=$state/runtime
fi
host_log=$build_dir/zavro.log
: >"$host_log"
[ -n "$page_url" ] && say "open $page_url in a browser to connect to this host"
if [ "$host" = "$desktop" ]; then
  say "set the unattended password (in another terminal): $password_cmd"
  if [ -f "$state/display" ]; then
    say "controllers see the virtual display $DISPLAY: start programs there, e.g. DISPLAY=$DISPLAY${PULSE_SERVER:+ PULSE_SERVER=$PULSE_SERVER} <program> &"
  fi
  say "the device ID follows once the host has logged in to the relay (the program's log: $host_log)"
fi
host_starting=1
setsid "$host" >>"$host_log" 2>&1 &
host_pid=$!
pids+=("$host_pid")

# What a person needs from the program's log reaches the terminal: the lines the program writes
# for a person (its device ID, its own notices and refusals, the relay's refusal of its login, the
# STUN/TURN servers a connection goes without, the password store's trouble), a fault reported
# from outside the engine's log (a crash, a library, the C++ runtime), and one line whenever a
# controller connects, leaves or is replaced by another. The engine's own trace stays in the log
# whatever words it uses: a connection's "[area] ..." lines and its state lines ("ICE 狀態變更:
# Failed, ...") tell of failures as the ordinary end of a session. ZVR_VERBOSE=1 passes every line.
#
# Controllers are followed through the states the program logs for each of its connections,
# whatever ended them (the page said goodbye, its tab closed, the network went, another
# controller took over): a connection is "Connecting" once, "Connected" (again after a passing
# "Disconnected"), and "Closed" last, also after "Failed". Connections overlap where a reload or
# a new controller replaces one, so they are counted, not flagged. A takeover is one line: a
# connection that connects while another is connected replaces it (the old one's close is no
# news), and the close of a connected one is held until the program says whether a newer one
# replaced it (its "closed the previous session" line) or for `settle` seconds at most.
terminal_lines() {
  local line state partial='' connecting=0 connected=0 wavering=0 superseded=0 held=0 held_at=0 arrived=0 awaiting=0
  local settle=3 now left rc i
  # Closes that no takeover explained were controllers leaving; who came meanwhile, connected.
  tell_held() {
    for ((i = 0; i < held; i++)); do printf 'run.sh: the controller disconnected\n'; done
    for ((i = 0; i < arrived; i++)); do printf 'run.sh: a controller connected\n'; done
    held=0 arrived=0
  }
  while :; do
    if ((held > 0)); then
      now=${EPOCHREALTIME/./}
      left=$((held_at + settle * 1000000 - now))
      if ((left <= 0)); then
        tell_held
        continue
      fi
      # A line cut by the time-out is kept and completed by the next read.
      IFS= read -r -t "$((left / 1000000)).$(printf '%06d' $((left % 1000000)))" line
      rc=$?
      if ((rc > 128)); then partial+=$line; continue; fi
      ((rc == 0)) || break
    else
      IFS= read -r line || break
    fi
    line=$partial$line
    partial=''
    if [ "$verbose" = 1 ]; then printf '%s\n' "$line"; continue; fi
    case $line in
      "Device ID: "* | "zvr_desktop: "* | "zvr_host_headless: "*) printf '%s\n' "$line" ;;
      "WebRTC 狀態變更: "*)
        state=${line#"WebRTC 狀態變更: "}
        case ${state,,} in
          connecting*) ((wavering > 0)) || connecting=$((connecting + 1)) ;;
          connected*)
            if ((wavering > 0)); then
              wavering=$((wavering - 1))  # back after a passing loss: the same controller
            else
              ((connecting > 0)) && connecting=$((connecting - 1))
              if ((connected > superseded)); then
                superseded=$((superseded + 1))  # the connected one it replaces closes next
                printf 'run.sh: a new controller replaced the previous one\n'
              elif ((awaiting > 0)); then
                awaiting=$((awaiting - 1))  # the one it replaced has closed already
                printf 'run.sh: a new controller replaced the previous one\n'
              elif ((held > arrived)); then
                arrived=$((arrived + 1))  # told once the close before it is understood
              else
                printf 'run.sh: a controller connected\n'
              fi
              connected=$((connected + 1))
            fi ;;
          disconnected*) ((wavering < connected)) && wavering=$((wavering + 1)) ;;
          # A failed connection is closed right after: its end is counted then, once.
          closed*)
            if ((connected > 0)); then
              connected=$((connected - 1))
              ((wavering > connected)) && wavering=$connected
              if ((superseded > 0)); then
                superseded=$((superseded - 1))
              else
                ((held == 0)) && held_at=${EPOCHREALTIME/./}
                held=$((held + 1))
              fi
            elif ((connecting > 0)); then
              connecting=$((connecting - 1))
              # The connection that replaced a controller never came up: that session is over.
              if ((awaiting > 0)); then
                awaiting=$((awaiting - 1))
                printf 'run.sh: the controller disconnected\n'
              fi
            fi ;;
        esac ;;
      # The program closed a controller's session because a newer one took its place.
      "[WebRTC] 已關閉上一條殘留 session"* | "[WebRTC] 關閉舊 session 失敗"*)
        if ((held > 0)); then
          held=$((held - 1))
          if ((arrived > 0)); then
            arrived=$((arrived - 1))
            printf 'run.sh: a new controller replaced the previous one\n'
          else
            awaiting=$((awaiting + 1))
          fi
        fi ;;
      # Each refused offer is told once per controller every few seconds by the program's own
      # "zvr_desktop: controller …" line; the guard's line per answer stays in the log.
      "[Guard] Offer from "* | "[Guard] "*" more offer(s) from strangers"*) ;;
      "[WebRTC] STUN/TURN servers not reached"* | "[Native Signaling] Error: "* | "[Guard] "* | \
        "[WebRTC] the connection did not connect within "*) printf '%s\n' "$line" ;;
      "["* | *" 狀態變更: "*) ;;
      # A library's own warnings ("(zvr_desktop:PID): domain-WARNING **: ..."): its trace, not
      # something a person can act on; they stay in the log.
      "("*"): "*"-WARNING **"* | "("*"): "*"-CRITICAL **"* | "("*"): "*"-Message"*) ;;
      *[Ee]rror* | *[Ff]ailed* | *[Pp]anic* | *失敗* | *錯誤*) printf '%s\n' "$line" ;;
    esac
  done
  tell_held
}
export -f terminal_lines
export verbose host_log host_pid
# It ends by itself once the program has ended and its last lines are read.
setsid bash -c 'tail -n +1 -F --pid="$host_pid" "$host_log" 2>/dev/null | terminal_lines' &
filter_pid=$!
pids+=("$filter_pid")

# wait returns early when a trapped signal arrives; go on waiting until the program has ended.
# Once a signal came, the program is asked to stop again every 2 s: a signal sent while it was
# being started can be lost (the child of this shell that is about to become the program takes
# it with the shell's handler). Past 30 s it is ended.
waited=0
while kill -0 "$host_pid" 2>/dev/null; do
  if [ "$stopping" = 0 ]; then
    wait "$host_pid"
    continue
  fi
  ((waited % 20 == 0)) && kill -TERM "$host_pid" 2>/dev/null
  if ((waited == 300)); then
    say "the program did not stop within 30 s; ending it"
    kill -KILL -- "-$host_pid" 2>/dev/null || kill -KILL "$host_pid" 2>/dev/null
  fi
  waited=$((waited + 1))
  sleep 0.1
done
wait "$host_pid"
status=$?
host_pid=
for _ in $(seq 50); do kill -0 "$filter_pid" 2>/dev/null || break; sleep 0.1; done
if [ "$stopping" = 1 ]; then
  # Stopped by the SIGTERM sent here before it could set up its own handling: that is the stop asked for.
  [ "$status" = 143 ] && status=0
  say "stopped"
fi
exit "$status"
