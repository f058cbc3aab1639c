#!/usr/bin/env bash
# Instructions per request of GET /healthz under callgrind, counted the same
# way for vostrel-api (started as the other API benches start it) and for the
# bench-only server (bench_http_server): N requests on one kept-alive
# connection, then N with a connection each. The counts do not depend on the
# machine's load, so they compare builds where timed figures cannot.
# Usage: bench/api/instructions.sh BUILD_DIR [N]   (Release, -DVOSTREL_BENCH=ON; needs valgrind)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-build-bench}  # common.sh takes the programs from it
N=${2:-2000}
IO=2
SERVER_CPUS=${SERVER_CPUS:-2-3}
DB_CPUS=${DB_CPUS:-4-5}
command -v valgrind >/dev/null || { echo "valgrind missing (apt-get install valgrind)"; exit 1; }
# shellcheck source=bench/api/common.sh
. "$root/bench/api/common.sh"

cat > "$WORK/client.py" <<'PY'
# N requests of PATH: "keep" on one connection, "close" on a connection each.
import socket, sys
port, path, n, mode = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (path, "Connection: close\r\n" if mode == "close" else "")).encode()
def answer(s, buf):
    while b"\r\n\r\n" not in buf:
        d = s.recv(65536)
        if not d: raise SystemExit("connection ended early")
        buf += d
    head, rest = buf.split(b"\r\n\r\n", 1)
    if not head.startswith(b"HTTP/1.1 200"): raise SystemExit(head.decode())
    cl = next(int(l.split(b":", 1)[1]) for l in head.split(b"\r\n")[1:] if l.lower().startswith(b"content-length:"))
    while len(rest) < cl: rest += s.recv(65536)
    return rest[cl:]
if mode == "keep":
    s, buf = socket.create_connection(("127.0.0.1", port)), b""
    for _ in range(n):
        s.sendall(req); buf = answer(s, buf)
else:
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port)); s.sendall(req); answer(s, b"")
        while s.recv(65536): pass
        s.close()
PY

# Counts between a reset and a dump, while the client sends N requests.
count() {
  local pid=$1 port=$2 mode=$3 out=$4.$5  # callgrind numbers its dumps
  python3 "$WORK/client.py" "$port" /healthz 300 "$mode"  # warm
  callgrind_control -z "$pid" >/dev/null 2>&1
  python3 "$WORK/client.py" "$port" /healthz "$N" "$mode"
  callgrind_control -d "$pid" >/dev/null 2>&1
  for _ in $(seq 50); do [ -s "$out" ] && break; sleep 0.2; done
  sleep 0.5
  awk -v n="$N" '/^(summary|totals):/ {t=$2} END {printf "%.0f", t / n}' "$out"
}

vg=(valgrind --tool=callgrind --dump-instr=no)
API_WRAP="${vg[*]} --callgrind-out-file=$WORK/api.cg.%p" start_api
port=$(free_port)
taskset -c "$SERVER_CPUS" "${vg[@]}" --callgrind-out-file="$WORK/bench.cg.%p" "$BIN/bench_http_server" "$port" "$IO" \
  > "$WORK/bench.log" 2>&1 &
BENCH_PID=$!
PIDS+=("$BENCH_PID")
for _ in $(seq 150); do curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.2; done
echo "== callgrind, $N requests each (servers on $SERVER_CPUS)"
dump=0
for mode in keep close; do
  dump=$((dump + 1))
  a=$(count "$API_PID" "${API_URL##*:}" "$mode" "$WORK/api.cg.$API_PID" "$dump")
  b=$(count "$BENCH_PID" "$port" "$mode" "$WORK/bench.cg.$BENCH_PID" "$dump")
  what=$([ "$mode" = keep ] && echo "keep-alive" || echo "a connection per request")
  echo "GET /healthz, $what: vostrel-api $a instructions per request, bench server $b"
done
