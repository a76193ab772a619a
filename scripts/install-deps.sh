#!/usr/bin/env bash
# Installs the Debian packages that are missing for the demo or for the test command.
# Usage: scripts/install-deps.sh demo|test   (default: test, which includes the demo's set)
#
# It never stops, starts or reconfigures a system service: this may run on a school's own web
# server, and the demo and the tests start their own servers on free loopback ports. A service
# that a package's installation starts is left as the package left it.
set -euo pipefail

# The demo: build the gateway, serve the sample quiz with lighttpd, print mails with aiosmtpd.
# The gateway links libsqlite3 (the results store) and needs libpq's header only to build: libpq
# itself is loaded when a PostgreSQL store is configured.
demo_packages=(
    cmake ninja-build g++ libssl-dev libsqlite3-dev libpq-dev
    lighttpd python3-aiosmtpd
)
# The test command adds the second compiler, the format check, the test and benchmark libraries,
# the other web server, the browser and its driver, the fuzzing runtime, the test tools, the
# PostgreSQL server the results tests start in a folder of their own (never the system's service),
# and what builds, checks and test-installs the Debian package.
test_packages=(
    clang libclang-rt-14-dev clang-format
    libgtest-dev libgmock-dev libbenchmark-dev
    apache2 wrk msmtp chromium fonts-liberation nodejs npm curl
    nginx-light fcgiwrap fonts-wqy-microhei
    postgresql
    debhelper dh-apache2 dpkg-dev lintian debootstrap
)

case "${1:-test}" in
demo) packages=("${demo_packages[@]}") ;;
test) packages=("${demo_packages[@]}" "${test_packages[@]}") ;;
*)
    echo "usage: $0 demo|test" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
    # Other builds of nodejs (NodeSource's) carry npm inside and conflict with Debian's package.
    if [ "$p" = npm ] && command -v npm >/dev/null; then
        continue
    fi
    # The README's nginx snippet test needs an nginx binary, from whichever package.
    if [ "$p" = nginx-light ] && [ -x /usr/sbin/nginx ]; then
        continue
    fi
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo_cmd[@]}" apt-get update -qq
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
