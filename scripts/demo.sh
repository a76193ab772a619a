#!/usr/bin/env bash
# The demo: installs what is missing, builds the gateway, and serves the sample quiz on loopback
# with lighttpd and a local SMTP server that prints every mail. Ctrl-C ends everything.
# Usage: scripts/demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh demo
# The gateway alone: no tests (GoogleTest is not part of the demo's packages), no benchmarks. In a
# build directory of its own, so that the test command's build/ never inherits these options.
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZD_TESTS=OFF -DZD_BENCH=OFF \
    >/dev/null
cmake --build build-demo --target zdmail
exec /usr/bin/python3 scripts/demo.py
