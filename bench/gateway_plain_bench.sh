#!/usr/bin/env bash
# The cost of a plain quiz request (TLS=off, none of the login keys) for two builds of the gateway,
# side by side in one run: requests per second through lighttpd (each request mails one quiz to a
# local plain SMTP responder), the instructions one CGI run executes (callgrind), and whether the
# process maps libssl at all. Loopback only, bounded: one warm-up and two measured wrk runs each,
# interleaved.
#
# Usage: bench/gateway_plain_bench.sh AFTER-zdmail BEFORE-zdmail [seconds]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
after=${1:?usage: gateway_plain_bench.sh AFTER-zdmail BEFORE-zdmail [seconds]}
before=${2:?usage: gateway_plain_bench.sh AFTER-zdmail BEFORE-zdmail [seconds]}
seconds=${3:-10}

for tool in lighttpd wrk valgrind strace; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || {
        echo "gateway_plain_bench: $tool is not installed" >&2
        exit 1
    }
done

tmp=$(mktemp -d /tmp/zd-plainbench.XXXXXX)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A plain SMTP responder that takes every mail: fast enough not to be what is measured.
smtp_port=$(free_port)
cat >"$tmp/responder.py" <<'EOF'
import asyncio, sys
async def serve(reader, writer):
    try:
        await converse(reader, writer)
    except ConnectionError:
        pass
async def converse(reader, writer):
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
async def main():
    server = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[1]), backlog=256)
    async with server:
        await server.serve_forever()
asyncio.run(main())
EOF
/usr/bin/python3 "$tmp/responder.py" "$smtp_port" &
pids+=($!)

for name in after before; do
    mkdir -p "$tmp/cgi-bin/$name"
    cp "${!name}" "$tmp/cgi-bin/$name/zdmail"
    printf '[ServerSettings]\r\nSMTP=127.0.0.1\r\nRemotePort=%s\r\nAllowedRecipients=marks@school.example\r\nRateLimit=0\r\nSpoolDir=none\r\n' \
        "$smtp_port" >"$tmp/cgi-bin/$name/zdmail.ini"
done
mkdir -p "$tmp/htdocs"
chmod -R a+rwX "$tmp"
port=$(free_port)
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
pids+=($!)
for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$smtp_port") 2>/dev/null; then
        break
    fi
    sleep 0.1
done

query='MailMarksTo=marks%40school.example&zdStudentEmail=ann%40pupils.example&QuizName=Planets&Q1=Mercury&ScoreMessage=Well+done'
url() { echo "http://127.0.0.1:$port/cgi-bin/$1/zdmail?$query"; }
for name in after before; do
    curl -fsS "$(url $name)" | grep -q 'Well done' || {
        echo "gateway_plain_bench: $name did not answer as expected" >&2
        exit 1
    }
done

rps() {
    wrk -t2 -c4 -d"${seconds}s" "$(url "$1")" | awk '/^Requests\/sec/ {print $2}'
}
wrk -t1 -c2 -d2s "$(url after)" >/dev/null
wrk -t1 -c2 -d2s "$(url before)" >/dev/null
a1=$(rps after)
b1=$(rps before)
b2=$(rps before)
a2=$(rps after)

cgi_env=(env -i PATH=/usr/bin:/bin SERVER_SOFTWARE=bench GATEWAY_INTERFACE=CGI/1.1
         REQUEST_METHOD=GET QUERY_STRING="$query" REMOTE_ADDR=127.0.0.1 SCRIPT_NAME=/zdmail)
instructions() {
    (cd "$tmp/cgi-bin/$1" &&
        "${cgi_env[@]}" valgrind --tool=callgrind --callgrind-out-file=/dev/null ./zdmail 2>&1 >/dev/null |
        awk '/Collected/ {print $4}')
}
ssl_opened() {
    (cd "$tmp/cgi-bin/$1" &&
        "${cgi_env[@]}" strace -f -e trace=openat ./zdmail 2>&1 >/dev/null | grep -c 'libssl\|libcrypto' || true)
}

printf '%-8s %14s %14s %18s %14s\n' build 'req/s run 1' 'req/s run 2' 'instructions/run' 'libssl opens'
printf '%-8s %14s %14s %18s %14s\n' before "$b1" "$b2" "$(instructions before)" "$(ssl_opened before)"
printf '%-8s %14s %14s %18s %14s\n' after "$a1" "$a2" "$(instructions after)" "$(ssl_opened after)"
