#!/bin/bash
# Installs the Debian package into this (bare) system, starts ostrel from the installed files as
# the systemd unit's command line does, answers an announce, fetches the styled index and removes
# the package again. Run as root in a throw-away Debian 12 root, e.g.
#   fresh-debian.sh . 'apt-get update && apt-get install -y --no-install-recommends cmake \
#     ninja-build g++ zlib1g-dev libsodium-dev libhiredis-dev dpkg-dev file' 'cmake --preset package && cmake --build \
#     --preset package && cd build/package && cpack -G DEB' 'tools/deb-check.sh build/package/*.deb'
set -euo pipefail
deb=$(realpath "${1:?usage: deb-check.sh PACKAGE.deb}")
port=${OSTREL_CHECK_PORT:-17969}
fail() { echo "FAIL: $*"; exit 1; }
step() { echo "== $*"; }

# One HTTP/1.0 GET to 127.0.0.1:$port; prints the whole answer.
get() {
  exec 3<>"/dev/tcp/127.0.0.1/$port"
  printf 'GET %s HTTP/1.0\r\nHost: localhost\r\n\r\n' "$1" >&3
  cat <&3
  exec 3<&-
}

step "install $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$deb"
getent passwd ostrel >/dev/null || fail "no system user ostrel"
[ "$(stat -c %U /var/lib/ostrel)" = ostrel ] || fail "/var/lib/ostrel is not ostrel's"
[ -L /var/lib/ostrel/ostrel ] || fail "no link /var/lib/ostrel/ostrel"
for file in /usr/sbin/ostrel /usr/lib/systemd/system/ostrel.service /usr/share/man/man8/ostrel.8 \
  /usr/share/doc/ostrel/vorn.cfg.sample /usr/share/ostrel/files/ostrel.css \
  /usr/share/ostrel/files/bar_fill.png /usr/share/ostrel/files/bar_trans.png /var/lib/ostrel/vorn.cfg; do
  [ -e "$file" ] || fail "missing $file"
done
# Nothing is enabled without being asked.
if ls /etc/systemd/system/*.wants/ostrel.service >/dev/null 2>&1; then fail "the unit is enabled"; fi
/usr/sbin/ostrel --version
[ ! -e /usr/sbin/vorn.cfg ] || fail "--version wrote a configuration"

step "start as the unit does"
unit=/usr/lib/systemd/system/ostrel.service
user=$(sed -n 's/^User=//p' $unit)
workdir=$(sed -n 's/^WorkingDirectory=//p' $unit)
command=$(sed -n 's/^ExecStart=//p' $unit)
echo "User=$user WorkingDirectory=$workdir ExecStart=$command"
# The operator's own port, so that the check does not need 6969.
printf 'port = %s\r\nbind = 127.0.0.1\r\n' "$port" >>/var/lib/ostrel/vorn.cfg
log=$(mktemp)
# setpriv executes the program in place, as systemd does, so that its exit status is the program's.
setpriv --reuid="$user" --regid="$user" --init-groups -- sh -c "cd '$workdir' && exec $command" \
  >"$log" 2>&1 &
pid=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done
cat "$log"

step "announce"
hash='%aa%bb%cc%dd%ee%ff%00%11%22%33%44%55%66%77%88%99%aa%bb%cc%dd'
reply=$(get "/announce?info_hash=$hash&peer_id=-CHECK-0000000000000&port=6881&uploaded=0&downloaded=0&left=5" | tr -d '\0')
echo "$reply"
grep -q '8:interval' <<<"$reply" || fail "no announce reply"

step "styled index"
index=$(get /index.html)
grep -q '<link rel=stylesheet type="text/css" href="/files/ostrel.css">' <<<"$index" ||
  fail "the index does not link the style sheet"
css=$(get /files/ostrel.css)
grep -q 'Content-Type: text/css' <<<"$css" || fail "the style sheet is not served"
grep -q 'login1_' <<<"$css" || fail "the served style sheet is not ostrel.css"
get /files/bar_fill.png | grep -qa 'Content-Type: image/png' || fail "bar_fill.png is not served"
[ -s /var/lib/ostrel/vorn.cfg ] && grep -q '^announce_interval = 1800' /var/lib/ostrel/vorn.cfg ||
  fail "vorn.cfg was not completed in the working directory"

step "stop"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
tail -3 "$log"
[ "$status" = 0 ] || fail "exit status $status after SIGTERM"
ls -la /var/lib/ostrel

step "remove and purge"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q ostrel
[ ! -e /usr/sbin/ostrel ] || fail "/usr/sbin/ostrel is left after removal"
[ -e /var/lib/ostrel/vorn.cfg ] || fail "removal took the data, which only a purge takes"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q ostrel
[ ! -e /var/lib/ostrel ] || fail "/var/lib/ostrel is left after the purge"
if dpkg -l ostrel 2>/dev/null | grep -q '^.i'; then fail "ostrel is still installed"; fi
for path in /usr/share/ostrel /usr/share/doc/ostrel /usr/lib/systemd/system/ostrel.service; do
  [ ! -e "$path" ] || fail "$path is left after the purge"
done
echo "deb check passed"
