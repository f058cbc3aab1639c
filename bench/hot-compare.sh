#!/usr/bin/env bash
# bench/hot.sh on two trees in one run: each check on the before side, then
# on the after side, then the next check, so both meet the same machine.
# Each side runs its own tree's scripts against its own Release build; a
# check the before tree lacks runs on the after side only. Summaries last.
#   bench/hot-compare.sh BEFORE_TREE BEFORE_BUILD AFTER_BUILD
# ONLY (default: every check of the after tree's hot.sh) picks checks.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
before_tree=$(cd "${1:?usage: bench/hot-compare.sh BEFORE_TREE BEFORE_BUILD AFTER_BUILD}" && pwd)
before_build=$(cd "${2:?BEFORE_BUILD}" && pwd)
after_build=$(cd "${3:?AFTER_BUILD}" && pwd)
ONLY=${ONLY:-http realapi api edge store tus}
out=$(mktemp -d /tmp/vostrel-hot-compare-XXXXXX)
echo "logs in $out; $(uptime)"
for b in $ONLY; do
  if grep -q "^ *$b)" "$before_tree/bench/hot.sh"; then
    echo "######## $b, before ($(date -u +%H:%M:%S), load $(cut -d' ' -f1-3 /proc/loadavg))"
    ONLY=$b bash "$before_tree/bench/hot.sh" "$before_build" > "$out/before.$b" 2>&1
  fi
  echo "######## $b, after ($(date -u +%H:%M:%S), load $(cut -d' ' -f1-3 /proc/loadavg))"
  ONLY=$b bash "$root/bench/hot.sh" "$after_build" > "$out/after.$b" 2>&1
done
for b in $ONLY; do
  for side in before after; do
    [ -f "$out/$side.$b" ] || continue
    echo "== $b, $side"
    sed -n '/^######## summary/,$p' "$out/$side.$b" | tail -n +3
  done
done
echo "$(uptime)"
