#!/usr/bin/env bash
# Instructions per request of vostrel-edge under callgrind, for the segment,
# playlist and key GETs of run.sh (one keep-alive connection, N requests each
# after a warm-up), on two builds in turn. Counts do not move with the
# machine's load, so two builds can be compared while others work.
# Usage: bench/edge/instructions.sh BEFORE_BUILD AFTER_BUILD [N (2000)]
# Both builds Release with -DVOSTREL_BENCH=ON. FUNCS=K also prints, per
# workload, the K functions whose own instructions per request moved most.
# KEEP=DIR keeps the callgrind dumps there.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 2 ] || { echo "usage: $0 BEFORE_BUILD AFTER_BUILD [N]"; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind missing (apt-get install valgrind)"; exit 1; }
N=${3:-2000}
OUT=${KEEP:-$(mktemp -d /tmp/vostrel-bench-instr-XXXXXX)}
mkdir -p "$OUT"
PIDS=()
WORK=
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "$WORK" ]; then
    "$root/scripts/services" stop "$WORK/svc" >/dev/null 2>&1 || true
    rm -rf "$WORK"
  fi
  [ -n "${KEEP:-}" ] || rm -rf "$OUT"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# shellcheck source=bench/edge/fixture.sh
. "$root/bench/edge/fixture.sh"

# COUNT requests of URL on one connection; fails unless every answer is 200.
fetch() {
  local url=$1 count=$2 cfg=$WORK/curl.cfg
  for _ in $(seq "$count"); do printf 'url = "%s"\noutput = "/dev/null"\n' "$url"; done > "$cfg"
  local ok
  ok=$(taskset -c 2-7 curl -s -K "$cfg" -w '%{http_code}\n' | grep -c '^200$' || true)
  [ "$ok" = "$count" ] || { echo "$ok of $count answers were 200: $url" >&2; tail -20 "$WORK/edge.log" >&2; exit 1; }
}

measure() {
  local side=$1
  BIN=$2/bin
  WORK=$(mktemp -d /tmp/vostrel-bench-instr-work-XXXXXX)
  chmod 755 "$WORK"
  PIDS=()
  fixture_data
  WAIT_TRIES=600 fixture_edge taskset -c 2-7 valgrind --tool=callgrind --dump-instr=no \
    --callgrind-out-file="$WORK/cg.out"
  for what in segment playlist key; do
    local url
    case $what in segment) url=$eseg ;; playlist) url=$epl ;; key) url=$ekey ;; esac
    fetch "$url" 50
    callgrind_control -z "$EDGE_PID" >/dev/null
    fetch "$url" "$N"
    callgrind_control -d "$what" "$EDGE_PID" >/dev/null
    # The newest dump is this workload's.
    mv "$(ls -t "$WORK"/cg.out.* | head -1)" "$OUT/$side.$what"
  done
  kill "$EDGE_PID"
  wait "$EDGE_PID" 2>/dev/null || true
  "$root/scripts/services" stop "$WORK/svc" >/dev/null 2>&1 || true
  rm -rf "$WORK"
  WORK=
}

measure before "$1"
measure after "$2"

python3 - "$OUT" "$N" "${FUNCS:-0}" <<'PY'
import collections, re, subprocess, sys
out, n, funcs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def total(path):
    for line in open(path):
        m = re.match(r'^(?:summary|totals): (\d+)', line)
        if m: return int(m.group(1))
    raise SystemExit("no total in " + path)
def own(path):
    # Self instructions by function name (file and object dropped).
    text = subprocess.run(["callgrind_annotate", "--inclusive=no", "--threshold=100", path],
                          capture_output=True, text=True, check=True).stdout
    r = collections.Counter()
    for line in text.splitlines():
        m = re.match(r'^\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*?)(?:\s+\[[^\]]*\])?$', line)
        if not m or "PROGRAM TOTALS" in line: continue
        name = m.group(2).split(":", 1)[-1] if not m.group(2).startswith("???") else m.group(2)[4:]
        r[name] += int(m.group(1).replace(",", ""))
    return r
print("== vostrel-edge instructions per request (callgrind, %d requests each, one connection)" % n)
for what in ("segment", "playlist", "key"):
    b, a = total(f"{out}/before.{what}") / n, total(f"{out}/after.{what}") / n
    print("%-9s before %9.0f  after %9.0f  change %+8.0f (%+.1f%%)" % (what, b, a, a - b, 100 * (a - b) / b))
if funcs:
    for what in ("segment", "playlist", "key"):
        b, a = own(f"{out}/before.{what}"), own(f"{out}/after.{what}")
        moved = sorted(set(b) | set(a), key=lambda f: -abs(a[f] - b[f]))[:funcs]
        print("== %s: own instructions per request, before -> after" % what)
        for f in moved:
            print("%9.0f -> %9.0f  %+8.0f  %s" % (b[f] / n, a[f] / n, (a[f] - b[f]) / n, f[:150]))
PY
