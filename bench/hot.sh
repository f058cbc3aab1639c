#!/usr/bin/env bash
# The hot-path checks, one after another, against a Release build made
# beforehand; builds nothing. Each check runs rounds alternating with its
# anchor (tus: five, as the disk is noisy) and prints medians and "ratio: X
# (goal Y)"; a summary table follows. Cores: servers 0-1, load generators and
# hogs 2-5 (each script pins its own processes); 6-7 are left alone.
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BENCH=ON -DVOSTREL_TESTS=OFF
#   ninja -C build/rel vostrel-api vostrel-edge bench_api_token bench_edge bench_edge_setup \
#     bench_http_server bench_http_idle bench_store bench_tus
#   bench/hot.sh build/rel
# ONLY (a space-separated subset of: http realapi api edge store tus) runs
# some; realapi is /healthz of vostrel-api itself, with keep-alive and with a
# connection per request. The store check takes other cores from STORE_SERVER
# and STORE_CLIENTS (default 0-1 and 2-5), so it can run beside pinned work.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "${1:?usage: bench/hot.sh BUILD_DIR}" && pwd)
ONLY=${ONLY:-http realapi api edge store tus}
missing=()
for f in bin/vostrel-api bin/vostrel-edge bin/bench_api_token bin/bench_edge bin/bench_edge_setup \
         bin/bench_http_server bin/bench_http_idle bench/bench_store bench/bench_tus; do
  [ -x "$BUILD/$f" ] || missing+=("$f")
done
[ ${#missing[@]} -eq 0 ] || { echo "not built in $BUILD: ${missing[*]}"; exit 1; }
LOGS=$(mktemp -d /tmp/vostrel-hot-XXXXXX)
echo "logs in $LOGS; $(uptime)"

store_bench() {
  # PostgreSQL is the server here (cores 0-1); our clients and pgbench load it from 2-5.
  local svc
  svc=$(mktemp -d /tmp/vostrel-hot-svc-XXXXXX)
  taskset -c "${STORE_SERVER:-0-1}" "$root/scripts/services" start "$svc" >/dev/null || return 1
  (set -a; . "$svc/env"; set +a; taskset -c "${STORE_CLIENTS:-2-5}" "$BUILD/bench/bench_store" 1 4 8)
  local rc=$?
  "$root/scripts/services" stop "$svc" >/dev/null 2>&1
  rm -rf "$svc"
  return $rc
}
tus_bench() {
  # The server's threads on 0-1; the uploading client moves itself to 2-3.
  local dir=$BUILD/bench-tus-tmp rc
  taskset -c 0-1 "$BUILD/bench/bench_tus" "$dir"
  rc=$?
  rm -rf "$dir"
  return $rc
}

# The share of the machine's CPU time the hypervisor gave to others (steal)
# since the given /proc/stat "cpu" line: on a VM it explains a noisy check.
steal_since() {
  python3 - "$1" "$(grep '^cpu ' /proc/stat)" <<'PY'
import sys
a, b = ([int(x) for x in s.split()[1:]] for s in sys.argv[1:3])
d = [y - x for x, y in zip(a, b)]
print("steal: %.1f %% of CPU time" % (100.0 * d[7] / max(1, sum(d))))
PY
}

declare -A RC
for b in $ONLY; do
  echo
  echo "######## $b  ($(date -u +%H:%M:%S), load $(cut -d' ' -f1-3 /proc/loadavg))"
  cpu0=$(grep '^cpu ' /proc/stat)
  case $b in
    http) taskset -c 0-5 "$root/bench/http/run.sh" "$BUILD" ;;
    realapi) taskset -c 0-5 "$root/bench/api/healthz.sh" "$BUILD" ;;
    api) taskset -c 0-5 "$root/bench/api/run.sh" "$BUILD" ;;
    edge) taskset -c 0-5 "$root/bench/edge/run.sh" "$BUILD" ;;
    store) store_bench ;;
    tus) tus_bench ;;
    *) echo "unknown check $b"; false ;;
  esac > >(tee "$LOGS/$b.log") 2>&1
  RC[$b]=$?
  sleep 1
  steal_since "$cpu0" | tee -a "$LOGS/$b.log"
done

echo
echo "######## summary (load $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-6s %-64s %8s %8s  %s\n' check what ratio goal verdict
for b in $ONLY; do
  [ "${RC[$b]}" -eq 0 ] || printf '%-6s %-64s %8s %8s  %s\n' "$b" "(the check failed: see $LOGS/$b.log)" - - FAIL
  python3 - "$b" "$LOGS/$b.log" <<'PY'
import re, sys
check, path = sys.argv[1], sys.argv[2]
prev = ""
for line in open(path, errors="replace"):
    line = line.rstrip("\n")
    m = re.search(r"ratio: ([0-9.]+) \(goal ([0-9.]+)", line)
    if m:
        what = line[:m.start()].strip(" :") or prev.split(":")[0]
        x, y = float(m.group(1)), float(m.group(2))
        print("%-6s %-64s %8.2f %8.2f  %s" % (check, what[:64], x, y, "ok" if x >= y else "BELOW"))
    elif line.startswith("loaded minus quiet"):
        print("%-6s %s" % (check, line))
    elif line.startswith("idle: RSS"):
        print("%-6s %s" % (check, line))
    elif line.startswith("hand-offs per request") or line.startswith("steal:"):
        print("%-6s %s" % (check, line))
    if line.strip():
        prev = line
PY
done
