#!/usr/bin/env bash
# Runs one test command with its own temporary HOME and XDG folders, removed afterwards, and
# without the user's display or session bus (tests that need them start private ones), so that
# no test reads or writes the user's files or talks to the user's desktop.
#   scripts/test-env.sh <command> [args...]
set -u
home=$(mktemp -d "${TMPDIR:-/tmp}/zvr-test-home.XXXXXX") || exit 1
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/runtime"
export HOME=$home XDG_RUNTIME_DIR=$home/runtime XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share \
  XDG_CACHE_HOME=$home/.cache XDG_STATE_HOME=$home/.local/state
# An address that cannot connect: nothing reaches (or auto-launches) a session bus by accident.
export DBUS_SESSION_BUS_ADDRESS=unix:path=$home/no-session-bus
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY DBUS_SYSTEM_BUS_ADDRESS
"$@"
