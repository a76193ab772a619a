#!/usr/bin/env bash
# The quiz gateway's requests per second in-process through zdmail.so's HttpExtensionProc, next to
# the same request served by starting zdmail as a CGI program; 2 client threads each, mail off.
#
# Usage: bench/isapi_bench.sh [build dir] [seconds]      (defaults: build, 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-5}
for f in "$build/zdmail.so" "$build/zdmail" "$build/bench/IsapiBench"; do
    [ -e "$f" ] || {
        echo "isapi_bench: not built: $f" >&2
        exit 1
    }
done
exec nice -n 19 "$build/bench/IsapiBench" "$build/zdmail.so" "$build/zdmail" "$seconds" 2
