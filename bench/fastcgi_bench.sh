#!/usr/bin/env bash
# The quiz post under nginx, in one run, side by side: zdmail as a FastCGI program (one process,
# kept connections, nginx's upstream keepalive 4 and 64), the same zdmail as a CGI program through
# fcgiwrap (a process per request), and nginx serving a static page (the ceiling); each with a
# post that is mailed to a local plain SMTP responder and one that is not (its recipient is not
# allowed: the same page, no mail). Requests per second and the latency's p50, p90 and p99. Then
# the FastCGI process's resident size before and after ZD_BENCH_TOTAL more requests (default
# 100,000; 0 skips it), and the in-process module against a CGI process (bench/isapi_bench.sh).
# Loopback only, bounded: one warm-up and one measured wrk run per target.
#
# Usage: bench/fastcgi_bench.sh [build dir] [seconds] [connections]     (build, 10, 20)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seconds=${2:-10}
connections=${3:-20}
total_requests=${ZD_BENCH_TOTAL:-100000}

for tool in nginx fcgiwrap wrk; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
        echo "fastcgi_bench: $tool is not installed" >&2
        exit 1
    }
done
[ -x "$build/zdmail" ] || {
    echo "fastcgi_bench: not built: $build/zdmail" >&2
    exit 1
}

tmp=$(mktemp -d /tmp/zd-fcgibench.XXXXXX)
chmod 755 "$tmp"
pids=()
groups=()
cleanup() {
    # fcgiwrap's children outlive their parent: its whole session goes.
    for pgid in "${groups[@]}"; do
        kill -- "-$pgid" 2>/dev/null || true
    done
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
as_server_user=()
[ "$(id -u)" -ne 0 ] || as_server_user=(setpriv --reuid=www-data --regid=www-data --init-groups)

# A plain SMTP responder that takes every mail without a disk.
smtp_port=$(free_port)
cat >"$tmp/responder.py" <<'EOF'
import asyncio, sys
async def serve(reader, writer):
    try:
        writer.write(b"220 bench\r\n")
        in_data = False
        while True:
            line = await reader.readline()
            if not line:
                break
            if in_data:
                if line == b".\r\n":
                    in_data = False
                    writer.write(b"250 queued\r\n")
                continue
            verb = line[:4].upper()
            if verb == b"DATA":
                in_data = True
                writer.write(b"354 go\r\n")
            elif verb == b"QUIT":
                writer.write(b"221 bye\r\n")
                break
            else:
                writer.write(b"250 ok\r\n")
        await writer.drain()
        writer.close()
    except ConnectionError:
        pass
async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[1]), backlog=512)
    async with server:
        await server.serve_forever()
asyncio.run(main())
EOF
/usr/bin/python3 "$tmp/responder.py" "$smtp_port" &
pids+=($!)

# The same gateway twice: one served as FastCGI, one run by fcgiwrap as CGI.
for name in fcgi cgi; do
    mkdir -p "$tmp/$name/Log" "$tmp/$name/Temp"
    cp "$build/zdmail" "$tmp/$name/zdmail"
    # The spool as a school has it: every mail synced before its page (the FastCGI program
    # delivers after the page, a CGI process before it).
    mkdir -p "$tmp/$name/Spool"
    chmod 700 "$tmp/$name/Spool"
    printf '[ServerSettings]\r\nSMTP=127.0.0.1\r\nRemotePort=%s\r\nAllowedRecipients=marks@school.example\r\nRateLimit=0\r\n' \
        "$smtp_port" >"$tmp/$name/zdmail.ini"
done
mkdir -p "$tmp/htdocs" "$tmp/nginx/temp"
printf '<html><body>Thanks</body></html>\r\n' >"$tmp/htdocs/static.html"
chmod 700 "$tmp/fcgi/Temp" "$tmp/cgi/Temp"
[ "$(id -u)" -ne 0 ] || chown -R www-data:www-data "$tmp/fcgi" "$tmp/cgi" "$tmp/nginx"

"${as_server_user[@]}" "$tmp/fcgi/zdmail" --fastcgi "unix:$tmp/fcgi/zdmail.sock" &
pids+=($!)
fcgi_pid=$!
setsid "${as_server_user[@]}" fcgiwrap -c 4 -s "unix:$tmp/cgi/fcgiwrap.sock" >/dev/null 2>&1 &
groups+=($!)

port=$(free_port)
user_line=
[ "$(id -u)" -ne 0 ] || user_line="user www-data;"
cat >"$tmp/nginx/nginx.conf" <<EOF
$user_line
daemon off;
worker_processes 1;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $tmp/nginx/temp/body;
    fastcgi_temp_path $tmp/nginx/temp/fastcgi;
    upstream zdmail4 { server unix:$tmp/fcgi/zdmail.sock; keepalive 4; }
    upstream zdmail64 { server unix:$tmp/fcgi/zdmail.sock; keepalive 64; }
    server {
        listen 127.0.0.1:$port;
        root $tmp/htdocs;
        location = /fcgi/zdmail {
            include /etc/nginx/fastcgi_params;
            fastcgi_keep_conn on;
            fastcgi_pass zdmail4;
        }
        location = /fcgi64/zdmail {
            include /etc/nginx/fastcgi_params;
            fastcgi_keep_conn on;
            fastcgi_pass zdmail64;
        }
        location = /cgi/zdmail {
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME $tmp/cgi/zdmail;
            fastcgi_pass unix:$tmp/cgi/fcgiwrap.sock;
        }
    }
}
EOF
nginx -p "$tmp/nginx/" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
pids+=($!)
for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && [ -S "$tmp/fcgi/zdmail.sock" ] &&
        [ -S "$tmp/cgi/fcgiwrap.sock" ]; then
        break
    fi
    sleep 0.1
done

body='MailMarksTo=marks%40school.example&zdStudentEmail=ann%40pupils.example&QuizName=Planets&Q1=Mercury&ScoreMessage=Well+done'
nomail_body='zdStudentEmail=ann%40pupils.example&QuizName=Planets&Q1=Mercury&ScoreMessage=Well+done'
for kind in mail nomail; do
    var=body
    [ "$kind" = mail ] || var=nomail_body
    cat >"$tmp/$kind.lua" <<EOF
wrk.method = "POST"
wrk.body = "${!var}"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
EOF
done
for path in fcgi/zdmail fcgi64/zdmail cgi/zdmail; do
    curl -fsS -d "$body" "http://127.0.0.1:$port/$path" | grep -q 'Well done' || {
        echo "fastcgi_bench: /$path did not answer as expected" >&2
        cat "$tmp/nginx/error.log" >&2
        exit 1
    }
done

ms() { # wrk's latency text (431.00us, 1.20ms, 2.10s) in milliseconds
    awk -v t="$1" 'BEGIN {v = t + 0; u = t; sub(/^[0-9.]+/, "", u);
        if (u == "us") v /= 1000; else if (u == "s") v *= 1000; else if (u == "m") v *= 60000;
        printf "%.2f", v}'
}
run_wrk() { # path seconds [lua] -> "requests req/s non-2xx p50 p90 p99"
    local lua=()
    [ -z "${3:-}" ] || lua=(-s "$3")
    local out n r bad p50 p90 p99
    out=$(wrk -t2 -c"$connections" -d"$2s" --latency "${lua[@]}" "http://127.0.0.1:$port/$1")
    read -r n r bad p50 p90 p99 < <(echo "$out" | awk '/requests in/ {n=$1} /^Requests\/sec/ {r=$2}
        /Non-2xx/ {bad=$NF} /^ +50%/ {p50=$2} /^ +90%/ {p90=$2} /^ +99%/ {p99=$2}
        END {print n, r, bad + 0, p50, p90, p99}')
    echo "$n $r $bad $(ms "$p50") $(ms "$p90") $(ms "$p99")"
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$fcgi_pid/status"; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)  (a shared 2-core machine)"
printf '%-40s %10s %9s %9s %9s %7s\n' "quiz post, wrk -c$connections -d${seconds}s" 'req/s' \
    'p50 ms' 'p90 ms' 'p99 ms' 'non-2xx'
declare -A rps
for kind in mail nomail; do
    for target in fcgi/zdmail fcgi64/zdmail cgi/zdmail; do
        run_wrk "$target" 2 "$tmp/$kind.lua" >/dev/null
        read -r _ r bad p50 p90 p99 < <(run_wrk "$target" "$seconds" "$tmp/$kind.lua")
        rps[$kind:$target]=$r
        case $target in
        fcgi/zdmail) label="FastCGI, keepalive 4" ;;
        fcgi64/zdmail) label="FastCGI, keepalive 64" ;;
        *) label="CGI through fcgiwrap" ;;
        esac
        [ "$kind" = mail ] && label="$label, mailed" || label="$label, not mailed"
        printf '%-40s %10s %9s %9s %9s %7s\n' "$label" "$r" "$p50" "$p90" "$p99" "$bad"
    done
done
run_wrk static.html 2 >/dev/null
read -r _ r _ p50 p90 p99 < <(run_wrk static.html "$seconds")
printf '%-40s %10s %9s %9s %9s\n' 'nginx static page (ceiling)' "$r" "$p50" "$p90" "$p99"
for kind in mail nomail; do
    awk -v f="${rps[$kind:fcgi/zdmail]}" -v c="${rps[$kind:cgi/zdmail]}" -v k="$kind" \
        'BEGIN {if (c > 0) printf "FastCGI / CGI, %s: %.1f times\n", k, f / c}'
done
echo "load average after the table: $(cut -d' ' -f1-3 /proc/loadavg)"

# Resident size of the FastCGI process over many requests: the requests so far, then more
# until the total is reached (each run bounded by its duration).
rss_before=$(rss_kb)
done_requests=0
bad_requests=0
for _ in $(seq 1 20); do
    [ "$done_requests" -lt "$total_requests" ] || break
    read -r n _ bad _ < <(run_wrk fcgi/zdmail 10 "$tmp/mail.lua")
    done_requests=$((done_requests + n))
    bad_requests=$((bad_requests + bad))
done
rss_after=$(rss_kb)
echo "FastCGI resident size: ${rss_before} kB before, ${rss_after} kB after ${done_requests} more requests ($bad_requests answers other than 2xx)"
echo "FastCGI log: $(grep -c ': delivered' "$tmp/fcgi/Log/zdmail.Log" || true) delivered," \
    "$(grep -c 'not delivered' "$tmp/fcgi/Log/zdmail.Log" || true) not delivered; the first reason:"
grep -m1 'not delivered' "$tmp/fcgi/Log/zdmail.Log" | sed 's/^.*not delivered/  not delivered/' || true
echo "nginx error log: $(wc -l <"$tmp/nginx/error.log") lines; the last:"
tail -n 2 "$tmp/nginx/error.log" | cut -c1-220
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

if [ -x "$build/bench/IsapiBench" ] && [ -e "$build/zdmail.so" ]; then
    echo "in-process through the module against a CGI process (bench/isapi_bench.sh):"
    bench/isapi_bench.sh "$build" 5
fi
