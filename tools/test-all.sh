#!/bin/sh
# Installs what the tests need on a fresh Debian machine, builds the default configuration once
# and runs every test. Run as root from the checkout: tools/test-all.sh
set -eu
cd "$(dirname "$0")/.."

export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends \
  cmake ninja-build g++ clang libgtest-dev libbenchmark-dev zlib1g-dev \
  python3 aria2 python3-libtorrent mktorrent chromium nodejs nginx python3-prometheus-client \
  libsodium-dev transmission-cli libhiredis-dev redis-server
# Debian's nodejs comes without npm; a Node.js that brings its own conflicts with that package.
command -v npm > /dev/null || apt-get install -y --no-install-recommends npm
# playwright-core drives the chromium above; it downloads no browser of its own. It is pinned to
# 1.61.1, the last release that runs on Debian 12's own Node.js 18.
npm ci --prefix e2e/browser --no-audit --no-fund

jobs=$(nproc)
cmake --preset default
cmake --build --preset default -j "$jobs"
ctest --preset default -j "$jobs"
