#!/usr/bin/env bash
# Parses generated multipart uploads read from a pipe with the kit's reader and with the plain C
# yardstick, and reports MB/s and peak memory. Usage: bench/multipart_bench.sh [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZD_BENCH=ON >/dev/null
cmake --build "$build" --target MultipartBench multipart_c multipart_gen >/dev/null
bin=$build/bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

run() {
    local bytes=$1
    # Body length = file bytes + the fixed head and tail the generator writes.
    local length
    length=$("$bin/multipart_gen" 0 | wc -c)
    length=$((length + bytes))
    echo "== upload of $bytes bytes (body $length bytes)"
    # The boundary as the request's content type gives it; the generator's first line is "--" and it.
    "$bin/multipart_gen" "$bytes" |
        "$bin/MultipartBench" "$length" "$work" "multipart/form-data; boundary=----zdbench7MA4YWxkTrZu0gW"
    "$bin/multipart_gen" "$bytes" | "$bin/multipart_c" "$work"
}

run 100000000
run 10000000
run 1000000000
