#!/usr/bin/env bash
# The quiz post under nginx, in one run, three ways: zdmail as a FastCGI program (one process,
# kept connections), the same zdmail as a CGI program through fcgiwrap (a process per request),
# and nginx serving a static page (the ceiling). Each post mails one quiz to a local plain SMTP
# responder. Then the FastCGI process's resident size before and after 100,000 requests, and the
# in-process module against a CGI process (bench/isapi_bench.sh) for the same request.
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
    printf '[ServerSettings]\r\nSMTP=127.0.0.1\r\nRemotePort=%s\r\nAllowedRecipients=marks@school.example\r\nRateLimit=0\r\nSpoolDir=none\r\n' \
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
    upstream zdmail { server unix:$tmp/fcgi/zdmail.sock; keepalive 4; }
    server {
        listen 127.0.0.1:$port;
        root $tmp/htdocs;
        location = /fcgi/zdmail {
            include /etc/nginx/fastcgi_params;
            fastcgi_keep_conn on;
            fastcgi_pass zdmail;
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
cat >"$tmp/post.lua" <<EOF
wrk.method = "POST"
wrk.body = "$body"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
EOF
for path in fcgi/zdmail cgi/zdmail; do
    curl -fsS -d "$body" "http://127.0.0.1:$port/$path" | grep -q 'Well done' || {
        echo "fastcgi_bench: /$path did not answer as expected" >&2
        cat "$tmp/nginx/error.log" >&2
        exit 1
    }
done

run_wrk() { # path seconds [lua] -> "requests req/s"
    local lua=()
    [ -z "${3:-}" ] || lua=(-s "$3")
    wrk -t2 -c"$connections" -d"$2s" "${lua[@]}" "http://127.0.0.1:$port/$1" |
        awk '/requests in/ {n=$1} /^Requests\/sec/ {r=$2} /Non-2xx/ {bad=$NF}
             END {print n, r, bad + 0}'
}
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$fcgi_pid/status"; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)  (a shared 2-core machine)"
run_wrk fcgi/zdmail 2 "$tmp/post.lua" >/dev/null
run_wrk cgi/zdmail 2 "$tmp/post.lua" >/dev/null
run_wrk static.html 2 >/dev/null
read -r _ fcgi_rps fcgi_bad < <(run_wrk fcgi/zdmail "$seconds" "$tmp/post.lua")
read -r _ cgi_rps cgi_bad < <(run_wrk cgi/zdmail "$seconds" "$tmp/post.lua")
read -r _ static_rps _ < <(run_wrk static.html "$seconds")
echo "answers other than 2xx: FastCGI $fcgi_bad, CGI $cgi_bad"
printf '%-40s %12s\n' "quiz post, wrk -c$connections -d${seconds}s" 'req/s'
printf '%-40s %12s\n' 'zdmail as FastCGI (nginx)' "$fcgi_rps" \
    'zdmail as CGI through fcgiwrap (nginx)' "$cgi_rps" 'nginx static page (ceiling)' "$static_rps"
awk -v f="$fcgi_rps" -v c="$cgi_rps" 'BEGIN {if (c > 0) printf "FastCGI / CGI: %.1f times\n", f / c}'

# Resident size of the FastCGI process over many requests: the requests so far, then more
# until the total is reached (each run bounded by its duration).
rss_before=$(rss_kb)
done_requests=0
bad_requests=0
for _ in $(seq 1 20); do
    [ "$done_requests" -lt "$total_requests" ] || break
    read -r n _ bad < <(run_wrk fcgi/zdmail 10 "$tmp/post.lua")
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
