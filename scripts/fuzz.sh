#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under ASan/UBSan, every library instrumented for coverage,
# and runs each from its corpus for a bounded time, failing when any target finds a crash.
# Usage: scripts/fuzz.sh [seconds per target, default 30] [target name ...]
# Every tests/fuzz/<Name>Fuzz.cpp is a target; naming some runs only those. Targets run side by
# side, ZD_FUZZ_JOBS at a time (default: one per core), each within its own bound.
# A crashing input is kept in build-fuzz/crashes/<Name>/. The corpus in tests/fuzz/corpus is
# rewritten (merged with what the run found, then minimised) only with ZD_FUZZ_MERGE=1, so that a
# test run leaves the checkout as it found it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-30}
shift || true
dir=build-fuzz
jobs=${ZD_FUZZ_JOBS:-$(nproc)}

if [ $# -gt 0 ]; then
    names=("$@")
else
    names=()
    for src in tests/fuzz/*Fuzz.cpp; do
        names+=("$(basename "$src" .cpp)")
    done
fi
for name in "${names[@]}"; do
    if [ ! -f "tests/fuzz/$name.cpp" ]; then
        echo "fuzz.sh: no target $name (tests/fuzz/$name.cpp)" >&2
        exit 2
    fi
done

CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZD_FUZZ=ON -DZD_SANITIZE=ON -DZD_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${names[@]}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# Runs one target; its output goes to $scratch/<name>.log, one summary line to stdout.
fuzz_one() {
    local name=$1
    local bin=$root/$dir/$name
    local corpus=$root/tests/fuzz/corpus/$name
    local crashes=$root/$dir/crashes/$name
    local work=$scratch/$name.new
    local log=$scratch/$name.log
    mkdir -p "$corpus" "$crashes" "$work" "$scratch/$name.tmp" "$scratch/$name.cwd"
    # TMPDIR: the targets' temporary files go where the trap removes them, since libFuzzer ends
    # without running destructors.
    if ! (cd "$scratch/$name.cwd" && TMPDIR=$scratch/$name.tmp "$bin" \
            -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
            -artifact_prefix="$crashes/" "$work" "$corpus" >"$log" 2>&1); then
        tail -n 60 "$log" >&2
        echo "== $name crashed; reproducer in $crashes" >&2
        return 1
    fi
    local start end rate
    start=$(grep -m1 -o 'INITED cov: [0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    end=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | grep -o '[0-9]*$' || echo '?')
    rate=$(grep -o 'average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo '?')
    if [ "${ZD_FUZZ_MERGE:-0}" = 1 ]; then
        # Keep only inputs that add coverage, so the corpus stays small.
        local merged=$scratch/$name.merged
        mkdir -p "$merged"
        (cd "$scratch/$name.cwd" && TMPDIR=$scratch/$name.tmp "$bin" -merge=1 "$merged" \
            "$corpus" "$work" >>"$log" 2>&1) || true
        if [ -n "$(ls -A "$merged")" ]; then
            # Inputs named by hand (seeds, regressions) stay under their names; the rest is
            # replaced by what the merge kept, which libFuzzer names by content.
            local file
            for file in "$corpus"/*; do
                if [[ $(basename "$file") =~ ^[0-9a-f]{40}$ ]]; then
                    rm -f "$file"
                else
                    rm -f "$merged/$(sha1sum <"$file" | cut -c1-40)"
                fi
            done
            cp "$merged"/* "$corpus"/ 2>/dev/null || true
        fi
    fi
    echo "== $name: ${seconds}s, edges $start -> $end, $rate exec/s, corpus $(ls "$corpus" | wc -l)"
}

status=0
running=0
for name in "${names[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n || status=1
        running=$((running - 1))
    fi
    fuzz_one "$name" &
    running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
done
exit $status
