#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when any is missing.
set -euo pipefail
packages=(
    cmake ninja-build g++ clang libclang-rt-14-dev clang-format
    libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
    lighttpd apache2 python3-aiosmtpd wrk msmtp chromium fonts-liberation nodejs npm curl
    nginx-light fcgiwrap fonts-wqy-microhei
)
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
# The packaged web servers must not keep running as system services: the tests start their own.
for svc in lighttpd apache2; do
    if command -v systemctl >/dev/null && systemctl is-active --quiet "$svc" 2>/dev/null; then
        systemctl stop "$svc" || true
    fi
done
