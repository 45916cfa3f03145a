#!/bin/sh
# Checks what `cmake --install BUILD_DIR` lays out, staged under a scratch DESTDIR: every file,
# and that the paths the files name agree with where they were installed (the unit starts the
# link in the working directory, the link leads to the program, the first vorn.cfg names the
# installed file directory).
set -eu
build=${1:?usage: install-check.sh BUILD_DIR}
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" >/dev/null
fail() { echo "FAIL: $*"; exit 1; }
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
find "$stage" -type f -o -type l | sed "s|^$stage||" | sort

unit=$(find "$stage" -name ostrel.service)
[ -n "$unit" ] || fail "no unit"
workdir=$(sed -n 's/^WorkingDirectory=//p' "$unit")
start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$start" = "$workdir/ostrel" ] || fail "the unit starts $start, not the link in $workdir"
[ -L "$stage$start" ] || fail "no link at $start"
program=$(readlink "$stage$start")
[ -x "$stage$program" ] || fail "the link leads to $program, which was not installed"
"$stage$program" --version | grep -q '^ostrel ' || fail "the installed program gives no version"

config=$(find "$stage" -name vorn.cfg.debian)
filedir=$(sed -n 's/^vorn_file_dir = //p' "$config")
for name in ostrel.css bar_fill.png bar_trans.png; do
  [ -f "$stage$filedir$name" ] || fail "vorn_file_dir names $filedir, which lacks $name"
  grep -q "= /files/$name\$" "$config" || fail "the first vorn.cfg does not name /files/$name"
done
for file in share/man/man8/ostrel.8 share/doc/ostrel/vorn.cfg.sample; do
  [ -f "$stage$prefix/$file" ] || fail "missing $prefix/$file"
done
echo "install layout ok"
