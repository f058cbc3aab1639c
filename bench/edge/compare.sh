#!/usr/bin/env bash
# Two builds of the edge in one run: bench/edge/run.sh on each in turn
# (before, after, before, after, ...), ROUNDS times each, then each
# workload's edge/nginx ratio per side (mean of its rounds) and the change.
# Usage: bench/edge/compare.sh BEFORE_BUILD AFTER_BUILD [ROUNDS (2)]
# Both builds Release with -DVOSTREL_BENCH=ON; DUR and CONNS pass to run.sh.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
before=$1 after=$2 rounds=${3:-2}
out=$(mktemp -d /tmp/vostrel-bench-compare-XXXXXX)
trap 'rm -rf "$out"' EXIT
for i in $(seq "$rounds"); do
  for side in before after; do
    dir=$before
    [ "$side" = after ] && dir=$after
    echo "== round $i, $side: $dir; uptime:$(uptime)"
    "$here/run.sh" "$dir" | tee "$out/$side.$i"
  done
done
python3 - "$out" "$rounds" <<'PY'
import re, sys
out, rounds = sys.argv[1], int(sys.argv[2])
def ratios(path):
    r, what = {}, None
    for line in open(path):
        if line.startswith("== playlist rewrites"): break  # bench_edge's own figures
        m = re.match(r'^hand-offs per request: ([0-9.]+)', line)
        if m: r["hand-offs per request"] = float(m.group(1))
        m = re.match(r'^(.+?): edge ', line)
        if m: what = m.group(1)
        m = re.match(r'^ratio: ([0-9.]+)', line)
        if m and what: r[what] = float(m.group(1))
    return r
sides = {s: [ratios(f"{out}/{s}.{i}") for i in range(1, rounds + 1)] for s in ("before", "after")}
print("== edge/nginx ratio, mean of %d rounds each" % rounds)
for what in sides["before"][0]:
    b = sum(x[what] for x in sides["before"]) / rounds
    a = sum(x[what] for x in sides["after"]) / rounds
    print("%-55s before %.4g  after %.4g  change %+.4g" % (what, b, a, a - b))
PY
