#!/bin/sh
# The Windows job: installs the mingw-w64 cross compilers, Wine, zlib for mingw and GoogleTest's
# sources, cross-builds the windows preset, runs its unit tests under Wine and the smoke test.
#
#   tools/windows-ci.sh      (as root where the packages are missing)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)
packages="g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 googletest"

phase_start=$(date +%s)
phase() { # name
  now=$(date +%s)
  echo "windows-ci: $1 took $((now - phase_start)) s"
  phase_start=$now
}

if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wine >/dev/null ||
   [ ! -f /usr/src/googletest/CMakeLists.txt ] || [ ! -f /usr/x86_64-w64-mingw32/lib/libz.a ]; then
  # shellcheck disable=SC2086
  apt-get install -y --no-install-recommends $packages ||
    { apt-get update && apt-get install -y --no-install-recommends $packages; }
fi
phase "package install"

cmake --preset windows
cmake --build --preset windows -j "$jobs"
phase "cross-build"

# The unit tests under Wine; the first one makes the Wine prefix.
ctest --preset windows -j "$jobs"
phase "unit tests under Wine"

tools/windows-smoke.sh build/windows
phase "smoke test"
