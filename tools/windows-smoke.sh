#!/bin/sh
# Smoke test of the Windows build under Wine: ostrel.exe as a console program (an announce and
# a scrape from Linux over 127.0.0.1, then Ctrl+C), and as a service (-i, -start, an announce to
# the running service, -stop with its state saved, -u).
#
#   tools/windows-smoke.sh [build directory]     (default: build/windows)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/windows}" && pwd)
exe="$build/ostrel.exe"
[ -f "$exe" ] || { echo "windows-smoke: no $exe; build the windows preset first" >&2; exit 1; }

# Wine: the build's own prefix (the one the unit tests use), no display, no optional downloads.
export WINEPREFIX="$build/wine-prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

scratch="$build/smoke"
console_pid=""
fail() {
  echo "windows-smoke: FAILED: $*" >&2
  for log in "$scratch"/*.log; do
    [ -f "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }
  done
  exit 1
}
cleanup() {
  status=$?
  [ -n "$console_pid" ] && kill "$console_pid" 2>/dev/null || true
  # A service left installed would start by itself the next time Wine boots the prefix.
  if [ -f "$scratch/ostrel.exe" ] && grep -q "Ostrel Service" "$WINEPREFIX/system.reg" 2>/dev/null; then
    (cd "$scratch" && wine ./ostrel.exe -stop >/dev/null 2>&1; wine ./ostrel.exe -u >/dev/null 2>&1) || true
  fi
  wineserver -k 2>/dev/null || true
  exit $status
}
trap cleanup EXIT INT TERM

started=$(date +%s)
rm -rf "$scratch"
mkdir -p "$scratch"
cp "$exe" "$scratch/ostrel.exe"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Everything else is filled in with its default at the first start.
printf 'port = %s\nvorn_debug = 0\n' "$port" > "$scratch/vorn.cfg"

# A prefix that still holds a service from an interrupted run is made anew.
if grep -q "Ostrel Service" "$WINEPREFIX/system.reg" 2>/dev/null; then
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot --init >/dev/null 2>&1
  wineserver -w
fi

base="http://127.0.0.1:$port"
hash_a=aaaaaaaaaaaaaaaaaaaa
hash_b=bbbbbbbbbbbbbbbbbbbb
peer_console=-console-peer-000001
peer_service=-service-peer-000002
announce() { # info hash, peer id
  curl -sS -m 10 "$base/announce?info_hash=$1&peer_id=$2&port=6881&uploaded=0&downloaded=0&left=0&compact=1"
}
wait_for_port() {
  tries=0
  until curl -s -m 1 -o /dev/null "$base/robots.txt"; do
    tries=$((tries + 1))
    [ $tries -lt 300 ] || fail "no server on port $port"
    sleep 0.1
  done
}
expect_output() { # log file, text
  grep -qF -- "$2" "$1" || fail "\"$2\" missing from $1"
}
run_switch() { # switch, expected text
  (cd "$scratch" && wine ./ostrel.exe "$1" > "$scratch/switch.log" 2>&1) || fail "ostrel.exe $1 exited with $?"
  expect_output "$scratch/switch.log" "$2"
  echo "windows-smoke: ostrel.exe $1: $2"
}

# Console mode.
(cd "$scratch" && exec wine ./ostrel.exe > "$scratch/console.log" 2>&1) &
console_pid=$!
wait_for_port
announce "$hash_a" "$peer_console" | grep -q "8:interval" || fail "console announce"
curl -sS -m 10 "$base/scrape?info_hash=$hash_a" | grep -qF "20:${hash_a}d8:completei1e" || fail "console scrape"
kill -INT "$console_pid"
wait "$console_pid" || fail "console mode exited with $?"
console_pid=""
expect_output "$scratch/console.log" "server - exit"
grep -qF -- "$peer_console" "$scratch/dstate.vorn" || fail "console state not saved"
echo "windows-smoke: console mode: announce, scrape, Ctrl+C"

# Service mode, within one wineserver session: Wine stops services shortly after the last
# ordinary process ends, and boots installed ones when a new session starts.
wineserver -w
wineserver -p >/dev/null 2>&1 || fail "no persistent wineserver"
run_switch -i "VORN Service installed."
run_switch -I "VORN Service is already installed!"
run_switch -start "Starting VORN Service."
wait_for_port
announce "$hash_b" "$peer_service" | grep -q "8:interval" || fail "service announce"
run_switch -stop "Stopping VORN Service."
tries=0
until ! curl -s -m 1 -o /dev/null "$base/robots.txt" && grep -qF -- "$peer_service" "$scratch/dstate.vorn" 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -lt 700 ] || fail "the service did not stop with its state saved"
  sleep 0.1
done
echo "windows-smoke: service stopped, state saved"
run_switch -stop "VORN Service failed to stop ("
run_switch -u "VORN Service uninstalled."
run_switch -u "VORN Service is not installed!"
run_switch -start "VORN Service is not installed!"

echo "windows-smoke: passed in $(($(date +%s) - started)) s"
