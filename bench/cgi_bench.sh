#!/usr/bin/env bash
# Requests per second and latency of formecho as a CGI program under lighttpd, side by side in one
# run with bench/cgi_floor (a C program that prints a fixed page: the cost of starting a process).
# Loopback only, bounded: each target gets one warm-up and one measured wrk run.
#
# Usage: bench/cgi_bench.sh [build dir] [seconds]      (defaults: build, 10)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
threads=${ZD_BENCH_THREADS:-2}
connections=${ZD_BENCH_CONNECTIONS:-8}

for tool in lighttpd wrk; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
        echo "cgi_bench: $tool is not installed" >&2
        exit 1
    }
done
for prog in "$build/formecho" "$build/bench/cgi_floor"; do
    [ -x "$prog" ] || {
        echo "cgi_bench: not built: $prog" >&2
        exit 1
    }
done

tmp=$(mktemp -d /tmp/zd-cgibench.XXXXXX)
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/htdocs" "$tmp/cgi-bin/Log"
cp "$build/formecho" "$build/bench/cgi_floor" "$tmp/cgi-bin/"
chmod -R a+rwX "$tmp"
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
user_lines=
[ "$(id -u)" -ne 0 ] || user_lines=$'server.username = "www-data"\nserver.groupname = "www-data"'
cat >"$tmp/lighttpd.conf" <<EOF
server.modules = ("mod_alias", "mod_cgi")
server.document-root = "$tmp/htdocs"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$tmp/error.log"
alias.url = ("/cgi-bin/" => "$tmp/cgi-bin/")
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }
$user_lines
EOF
touch "$tmp/error.log"
chmod a+rw "$tmp/error.log"
lighttpd -D -f "$tmp/lighttpd.conf" &
server_pid=$!
for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        break
    fi
    sleep 0.1
done

url() { echo "http://127.0.0.1:$port/cgi-bin/$1"; }
# The page must be right before its speed means anything.
curl -fsS "$(url 'formecho?QuizName=Week+3&score=9')" | grep -q '^QuizName: Week 3' || {
    echo "cgi_bench: formecho did not answer as expected" >&2
    exit 1
}
curl -fsS "$(url cgi_floor)" | grep -q '^floor' || {
    echo "cgi_bench: cgi_floor did not answer as expected" >&2
    exit 1
}

measure() { # name path -> "req/s avg-latency p99-latency"
    wrk -t1 -c2 -d2s "$(url "$2")" >/dev/null
    local out
    out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$(url "$2")")
    echo "$out" >"$tmp/$1.wrk"
    if grep -q 'Non-2xx' <<<"$out"; then
        echo "cgi_bench: $1 gave non-2xx answers" >&2
        exit 1
    fi
    local rps avg p99
    rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
    avg=$(awk '/^ +Latency / {print $2; exit}' <<<"$out")
    p99=$(awk '/^ +99%/ {print $2}' <<<"$out")
    echo "$rps $avg $p99"
}

read -r f_rps f_avg f_p99 < <(measure formecho 'formecho?QuizName=Week+3&score=9&MailMarksTo=t%40example.org')
read -r c_rps c_avg c_p99 < <(measure floor cgi_floor)
printf '%-10s %12s %12s %12s\n' target 'req/s' 'avg latency' 'p99 latency'
printf '%-10s %12s %12s %12s\n' formecho "$f_rps" "$f_avg" "$f_p99"
printf '%-10s %12s %12s %12s\n' cgi_floor "$c_rps" "$c_avg" "$c_p99"
awk -v f="$f_rps" -v c="$c_rps" 'BEGIN { printf "floor/formecho ratio: %.2fx (goal: 1.20x or less)\n", c / f }'
