#!/usr/bin/env bash
# Tokenised GETs through vostrel-edge as it runs in production (direct mode:
# PostgreSQL, local storage, the maintenance and local-edge switches, egress
# batching) beside nginx serving the same bytes, with wrk (64 connections,
# loopback): a 256 KiB segment, a 2 KiB media playlist (kept rewritten, the
# token spliced in per request) and a 16-byte key, three alternating rounds
# each, quiet and with a CPU hog on two other cores. Then playlist rewrites
# and splices per second (bench_edge).
# Usage: bench/edge/run.sh BUILD_DIR   (Release, -DVOSTREL_BENCH=ON; loopback only)
# Cores: servers 0-1, wrk 2-3, hog and PostgreSQL 4-5. DUR (5), CONNS (64) and PERF (a
# profile file prefix) may be set.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-build-bench}
BIN=$BUILD/bin
DUR=${DUR:-5}
CONNS=${CONNS:-64}
command -v wrk >/dev/null || { echo "wrk missing (apt-get install wrk)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx missing (apt-get install nginx)"; exit 1; }
WORK=$(mktemp -d /tmp/vostrel-bench-edge-XXXXXX)
chmod 755 "$WORK"
PIDS=()
HOGS=()
cleanup() {
  for p in "${HOGS[@]}" "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$root/scripts/services" stop "$WORK/svc" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# shellcheck source=bench/edge/fixture.sh
. "$root/bench/edge/fixture.sh"
fixture_data
fixture_edge taskset -c 0-1

# nginx serves the edge's own answers as files under the same paths.
NG=$(free_port)
www=$WORK/www
mkdir -p "$www/hls/$asset/h264/v0" "$www/key" "$WORK/ng"
cp "$hls/v0/1.m4s" "$www/hls/$asset/h264/v0/1.m4s"
for u in "$epl|$www/hls/$asset/h264/v0.m3u8" "$ekey|$www/key/$asset"; do
  code=$(curl -s -o "${u#*|}" -w '%{http_code}' "${u%%|*}")
  [ "$code" = 200 ] || { echo "the edge answers $code for ${u%%|*}"; tail -20 "$WORK/edge.log"; exit 1; }
done
chmod -R a+rX "$www"
cat > "$WORK/ng/nginx.conf" <<CONF
worker_processes 2;
daemon off;
error_log $WORK/ng/error.log;
pid $WORK/ng/nginx.pid;
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $WORK/ng; proxy_temp_path $WORK/ng; fastcgi_temp_path $WORK/ng;
  uwsgi_temp_path $WORK/ng; scgi_temp_path $WORK/ng;
  keepalive_requests 100000000;
  server { listen 127.0.0.1:$NG; root $www; location / { } }
}
CONF
taskset -c 0-1 nginx -p "$WORK/ng" -e "$WORK/ng/error.log" -c "$WORK/ng/nginx.conf" &
PIDS+=($!)
N=http://127.0.0.1:$NG
for _ in $(seq 50); do curl -sf "$N/key/$asset" >/dev/null && break; sleep 0.1; done
nseg="$N/hls/$asset/h264/v0/1.m4s?token=$TOKEN"
npl="$N/hls/$asset/h264/v0.m3u8?token=$TOKEN"
nkey="$N/key/$asset?token=$TOKEN"
# Both must answer the same bytes, or the figures compare nothing.
for pair in "$eseg $nseg" "$epl $npl" "$ekey $nkey"; do
  set -- $pair
  if ! cmp -s <(curl -sf "$1") <(curl -sf "$2"); then echo "the edge and nginx answer differently: $1"; exit 1; fi
done
echo "answers: segment $(curl -s "$eseg" | wc -c) bytes, playlist $(curl -s "$epl" | wc -c) bytes, key $(curl -s "$ekey" | wc -c) bytes"

rps() { awk '/Requests\/sec/ {print $2}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
run_wrk() { taskset -c 2-3 wrk -t2 -c"$CONNS" -d"${DUR}s" "$1" > "$WORK/wrk.out"; 
  if grep -q "Non-2xx" "$WORK/wrk.out"; then echo "non-2xx answers from $1" >&2; cat "$WORK/wrk.out" >&2; exit 1; fi
  rps < "$WORK/wrk.out"; }
# Three alternating rounds; prints "ratio" and leaves it in RATIO.
compare() {
  local what=$1 ours=$2 theirs=$3 goal=$4 es=() ns=()
  taskset -c 2-3 wrk -t2 -c"$CONNS" -d1s "$ours" >/dev/null
  for _ in 1 2 3; do
    ns+=($(run_wrk "$theirs"))
    es+=($(run_wrk "$ours"))
  done
  local em nm
  em=$(median "${es[@]}"); nm=$(median "${ns[@]}")
  RATIO=$(python3 -c "print('%.2f' % ($em / $nm))")
  echo "$what: edge ${es[*]} req/s (median $em), nginx ${ns[*]} (median $nm)"
  echo "ratio: $RATIO (goal $goal)"
}
echo "== wrk -t2 -c$CONNS -d${DUR}s (servers on cores 0-1, wrk on 2-3, PostgreSQL on 4-5)"
compare "segment GET 256 KiB, quiet" "$eseg" "$nseg" 1.0; SQ=$RATIO
compare "playlist GET 2 KiB with token check, quiet" "$epl" "$npl" 0.7; PQ=$RATIO
compare "key GET with token check, quiet" "$ekey" "$nkey" 0.7; KQ=$RATIO
for c in 4 5; do taskset -c $c sh -c 'while :; do :; done' & HOGS+=($!); done
compare "segment GET 256 KiB, hog on cores 4-5" "$eseg" "$nseg" 1.0; SL=$RATIO
compare "playlist GET 2 KiB with token check, hog on cores 4-5" "$epl" "$npl" 0.7; PL=$RATIO
compare "key GET with token check, hog on cores 4-5" "$ekey" "$nkey" 0.7; KL=$RATIO
for p in "${HOGS[@]}"; do kill "$p" 2>/dev/null || true; done
HOGS=()
python3 -c "print('loaded minus quiet ratio: segment %+.2f, playlist %+.2f, key %+.2f (goal within 0.1)' % ($SL - $SQ, $PL - $PQ, $KL - $KQ))"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# PERF=FILE: CPU profiles of the edge under one more wrk run each (FILE.playlist, FILE.key, FILE.segment).
if [ -n "${PERF:-}" ]; then
  for what in playlist:$epl key:$ekey segment:$eseg; do
    perf record -F 999 -g -p "$EDGE_PID" -o "$PERF.${what%%:*}" -- sleep "$DUR" >/dev/null 2>&1 &
    perf_pid=$!
    taskset -c 2-3 wrk -t2 -c"$CONNS" -d"${DUR}s" "${what#*:}" >/dev/null
    wait "$perf_pid" || true
  done
  echo "profiles in $PERF.playlist, $PERF.key and $PERF.segment"
fi
# The edge counts at shutdown how many requests went to a worker thread.
kill -TERM "$EDGE_PID"
wait "$EDGE_PID" 2>/dev/null || true
line=$(grep 'edge shut down' "$WORK/edge.log" || true)
field() { grep -oE "(^|[^_a-z])$1\"?[=:]\"?[0-9]+" <<<"$line" | grep -oE '[0-9]+$' | head -1 || true; }
reqs=$(field requests)
hand=$(field worker_requests)
python3 -c "print('hand-offs per request: %.4f (%s of %s)' % (int('${hand:-0}') / max(int('${reqs:-1}'), 1), '${hand:-?}', '${reqs:-?}'))"
echo "== playlist rewrites"
taskset -c 0 "$BIN/bench_edge"
