#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan/UBSan and runs each for a bounded time,
# failing on the first crash. Inputs worth keeping are merged, minimised, into the corpus.
# Usage: scripts/fuzz.sh [seconds per target, default 30]
# The corpus in tests/fuzz/corpus is rewritten only with ZD_FUZZ_MERGE=1, so that a test run
# leaves the checkout as it found it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
dir=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZD_FUZZ=ON -DZD_SANITIZE=ON -DZD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export TMPDIR=$scratch
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for src in tests/fuzz/*Fuzz.cpp; do
    name=$(basename "$src" .cpp)
    bin=$dir/tests/fuzz/$name
    [ -x "$bin" ] || bin=$(find "$dir" -name "$name" -type f -perm -u+x | head -n 1)
    corpus=tests/fuzz/corpus/$name
    work=$(mktemp -d)
    mkdir -p "$corpus"
    echo "== fuzzing $name for ${seconds}s"
    if ! (cd "$work" && "$OLDPWD/$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
            -artifact_prefix="$work/" "$work" "$OLDPWD/$corpus"); then
        echo "== $name crashed; reproducer in $work" >&2
        status=1
        continue
    fi
    if [ "${ZD_FUZZ_MERGE:-0}" != 1 ]; then
        rm -rf "$work"
        continue
    fi
    # Keep only inputs that add coverage, so the corpus stays small.
    merged=$(mktemp -d)
    "$bin" -merge=1 "$merged" "$corpus" "$work" >/dev/null 2>&1 || true
    if [ -n "$(ls -A "$merged")" ]; then
        rm -f "$corpus"/*
        cp "$merged"/* "$corpus"/
    fi
    rm -rf "$work" "$merged"
done
exit $status
