#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, builds the normal and the sanitizer configuration
# and runs every test in both, then builds a Release configuration with g++ and a clang
# configuration (build only). Warnings are errors here, and only here. Usage: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh test
# The browser test drives Chromium through playwright-core, pinned by tests/browser's lock file.
(cd tests/browser && npm ci --no-audit --no-fund)

echo "== format check"
git ls-files '*.cpp' '*.h' '*.c' | xargs clang-format --dry-run -Werror

jobs=$(nproc)
configure_and_build() {
    local dir=$1
    shift
    cmake -S . -B "$dir" -G Ninja -DZD_WERROR=ON "$@"
    cmake --build "$dir" -j "$jobs"
}
# The options the tests need are set, not taken from a cache another command left (a build/ made
# without tests ran none); a configuration that still finds no test fails rather than passes.
build_one() {
    configure_and_build "$@" -DZD_TESTS=ON
    (cd "$1" && ctest --output-on-failure -j "$jobs" --timeout 600 --no-tests=error)
}

echo "== normal build (build/)"
build_one build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZD_SANITIZE=OFF -DZD_BENCH=ON
echo "== sanitizer build (build-asan/)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    build_one build-asan -DCMAKE_BUILD_TYPE=Debug -DZD_SANITIZE=ON -DZD_BENCH=OFF

# The gateway as a module under many server threads, and the FastCGI engine's workers, in a small
# build of its own: only the module, the FastCGI tests and their harness, with ThreadSanitizer. A
# report fails the test at its end (exit code 66), after the test has stopped the servers it
# started.
echo "== thread sanitizer build (build-tsan/)"
cmake -S . -B build-tsan -G Ninja -DZD_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DZD_TSAN=ON -DZD_BENCH=OFF
cmake --build build-tsan -j "$jobs" --target tests_serverapi_module tests_fastcgi
(cd build-tsan && TSAN_OPTIONS="suppressions=$root/tests/serverapi/tsan.supp" \
    ctest --output-on-failure -j "$jobs" --timeout 600 --no-tests=error \
    -R '^(ModuleTest|FastCgi[A-Za-z]*Test)[.]')

# What users and packagers build: the optimiser and the other compiler see code the tests' builds
# do not, and their warnings are errors here too. A build only: the tests ran above.
echo "== Release build with g++ (build-release/), build only"
configure_and_build build-release -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_C_COMPILER=gcc
echo "== clang build (build-clang/), build only"
configure_and_build build-clang -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_COMPILER=clang

if [ -x scripts/fuzz.sh ]; then
    echo "== fuzzing (bounded)"
    scripts/fuzz.sh
fi
echo "== all tests passed ($root)"
