#!/usr/bin/env bash
# GET /healthz of the real vostrel-api (its whole start-up, route table and
# middleware, started with the settings scripts/dev gives it) against nginx
# serving the same bytes as a static file, in the same run: with keep-alive
# at CONNS (64) and CONNS_WIDE (512) connections, and with a connection per
# request (accept, handshake, one answer, close). Three alternating rounds
# each, medians.
# Usage: bench/api/healthz.sh BUILD_DIR   (Release, -DVOSTREL_BENCH=ON; loopback only)
# DUR, CONNS, CONNS_WIDE, ROUNDS and IO (server cores) may be set; SERVER_CPUS,
# LOAD_CPUS and DB_CPUS move the servers (default 0..IO-1), wrk (the next
# two) and PostgreSQL with Redis (4-5).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-build-bench}
DUR=${DUR:-10}
CONNS=${CONNS:-64}
CONNS_WIDE=${CONNS_WIDE:-512}
IO=${IO:-2}
ROUNDS=${ROUNDS:-3}
# shellcheck source=bench/api/common.sh
. "$root/bench/api/common.sh"
WRK_CPUS=${LOAD_CPUS:-$IO-$((IO + 1))}
ulimit -n 65536 2>/dev/null || true

start_api
curl -sf -o "$WORK/healthz.json" "$API_URL/healthz"
start_nginx "$WORK/healthz.json" healthz.json
echo "GET /healthz: $(wc -c < "$WORK/healthz.json") bytes: $(cat "$WORK/healthz.json")"
echo "== servers on cores ${SERVER_CPUS:-0-$((IO - 1))}, wrk -t2 on $WRK_CPUS, ${DUR}s a run, $ROUNDS rounds"

# One comparison: NAME, then wrk's arguments after the URL's place.
compare() {
  local name=$1 conns=$2
  shift 2
  local as=() bs=() a b
  taskset -c "$WRK_CPUS" wrk -t2 -c"$conns" -d2s "$@" "$API_URL/healthz" >/dev/null
  taskset -c "$WRK_CPUS" wrk -t2 -c"$conns" -d2s "$@" "$NG_URL" >/dev/null
  for _ in $(seq "$ROUNDS"); do
    taskset -c "$WRK_CPUS" wrk -t2 -c"$conns" -d"${DUR}s" "$@" "$API_URL/healthz" > "$WORK/api.wrk"
    if [ -n "$(non2xx < "$WORK/api.wrk")" ]; then echo "non-2xx answers from the API:"; cat "$WORK/api.wrk"; exit 1; fi
    as+=("$(rps < "$WORK/api.wrk")")
    bs+=("$(taskset -c "$WRK_CPUS" wrk -t2 -c"$conns" -d"${DUR}s" "$@" "$NG_URL" | rps)")
  done
  a=$(median "${as[@]}")
  b=$(median "${bs[@]}")
  echo "vostrel-api GET /healthz, $name: rounds ${as[*]} req/s, median $a"
  echo "nginx GET /healthz.json, $name: rounds ${bs[*]} req/s, median $b"
  python3 -c "print('$name against nginx: ratio: %.2f (goal $GOAL)' % ($a / $b))"
}
GOAL=1.0 compare "keep-alive, $CONNS connections" "$CONNS"
GOAL=1.0 compare "keep-alive, $CONNS_WIDE connections" "$CONNS_WIDE"
GOAL=0.9 compare "a connection per request, $CONNS at once" "$CONNS" -H "Connection: close"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
