#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, builds the normal and the sanitizer configuration,
# and runs every test in both. Usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh
# The browser test drives Chromium through playwright-core, pinned by tests/browser's lock file.
(cd tests/browser && npm ci --no-audit --no-fund)

echo "== format check"
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run -Werror

jobs=$(nproc)
build_one() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

echo "== normal build (build/)"
build_one build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== sanitizer build (build-asan/)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    build_one build-asan -DCMAKE_BUILD_TYPE=Debug -DZD_SANITIZE=ON -DZD_BENCH=OFF

# The gateway as a module under many server threads, in a small build of its own: only the module
# and its harness, with ThreadSanitizer. A report fails the test at its end (exit code 66), after
# the test has stopped the servers it started.
echo "== thread sanitizer build (build-tsan/)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZD_TSAN=ON -DZD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target tests_serverapi_module
(cd build-tsan && TSAN_OPTIONS="suppressions=$root/tests/serverapi/tsan.supp" \
    ctest --output-on-failure -j "$jobs" --timeout 600 --no-tests=error -R '^ModuleTest[.]')

if [ -x scripts/fuzz.sh ]; then
    echo "== fuzzing (bounded)"
    scripts/fuzz.sh
fi
echo "== all tests passed ($root)"
