#!/usr/bin/env bash
# bench/hot.sh on two trees in one run: each check on the before side, then
# on the after side, then the next check, so both meet the same machine.
# Each side runs its own tree's scripts against its own Release build; a
# check the before tree lacks runs on the after side only. Summaries last.
#   bench/hot-compare.sh BEFORE_TREE BEFORE_BUILD AFTER_BUILD
# ONLY (default: every check of the after tree's hot.sh) picks checks.
# REPEAT (default 1) runs each check's pair that many times, the order
# turned round each time (before-after, after-before, ...) so a machine
# that drifts favours neither side, and ends with each figure's median.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
before_tree=$(cd "${1:?usage: bench/hot-compare.sh BEFORE_TREE BEFORE_BUILD AFTER_BUILD}" && pwd)
before_build=$(cd "${2:?BEFORE_BUILD}" && pwd)
after_build=$(cd "${3:?AFTER_BUILD}" && pwd)
ONLY=${ONLY:-http realapi api edge store tus}
REPEAT=${REPEAT:-1}
out=$(mktemp -d /tmp/vostrel-hot-compare-XXXXXX)
echo "logs in $out; $(uptime)"

run_side() { # side check repeat
  local side=$1 b=$2 r=$3 tree=$root build=$after_build
  if [ "$side" = before ]; then
    tree=$before_tree build=$before_build
    grep -q "^ *$b)" "$tree/bench/hot.sh" || return 0
  fi
  echo "######## $b, $side, $r/$REPEAT ($(date -u +%H:%M:%S), load $(cut -d' ' -f1-3 /proc/loadavg))"
  ONLY=$b bash "$tree/bench/hot.sh" "$build" > "$out/$side.$b.$r" 2>&1
}

for b in $ONLY; do
  for ((r = 1; r <= REPEAT; r++)); do
    if ((r % 2)); then order="before after"; else order="after before"; fi
    for side in $order; do run_side "$side" "$b" "$r"; done
  done
done
for b in $ONLY; do
  for ((r = 1; r <= REPEAT; r++)); do
    for side in before after; do
      [ -f "$out/$side.$b.$r" ] || continue
      echo "== $b, $side, $r/$REPEAT"
      sed -n '/^######## summary/,$p' "$out/$side.$b.$r" | tail -n +3
    done
  done
done
if ((REPEAT > 1)); then
  echo "== medians of $REPEAT pairs"
  # shellcheck disable=SC2086
  python3 - "$out" $ONLY <<'PY'
import glob, os, re, statistics, sys
out, checks = sys.argv[1], sys.argv[2:]
row = re.compile(r"^(\S+)\s+(.{64})\s+([0-9.]+)\s+([0-9.]+)\s+(ok|BELOW)$")
print("%-6s %-64s %8s %8s %8s" % ("check", "what", "before", "after", "change"))
for check in checks:
    figures = {}  # what -> side -> [ratio]
    for side in ("before", "after"):
        for path in sorted(glob.glob(os.path.join(out, "%s.%s.*" % (side, check)))):
            text = open(path, errors="replace").read()
            for line in text.split("######## summary", 1)[-1].splitlines():
                m = row.match(line)
                if m:
                    what = m.group(2).strip()
                    figures.setdefault(what, {}).setdefault(side, []).append(float(m.group(3)))
    for what, sides in figures.items():
        b, a = (statistics.median(sides[s]) if s in sides else None for s in ("before", "after"))
        fmt = lambda x: "-" if x is None else "%.2f" % x
        change = "-" if None in (a, b) else "%+.2f" % (a - b)
        print("%-6s %-64s %8s %8s %8s" % (check, what[:64], fmt(b), fmt(a), change))
PY
fi
uptime
