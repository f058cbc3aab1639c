#!/usr/bin/env bash
# Clean builds on two cores of two commits, alternating, each in a fresh
# worktree under /tmp, then the ratio after/before per build kind.
#   bench/build/run.sh                      8e0a57c against HEAD, both kinds
#   BEFORE=<rev> AFTER=<rev> KINDS="san" ROUNDS=3 CORES=6,7 bench/build/run.sh
# Kinds: san  = the sanitizer test build exactly as scripts/test configures it
#        rwdi = the RelWithDebInfo build of the platform with its tests
# SIDES="before" (or "after") measures one side only. KEEP_LOGS=<dir> keeps
# each build's .ninja_log and its output (warnings) there. ccache is off; the
# build trees are removed.
#
# The web console (npm packages and the Vite build, no C++) is built before
# the clock starts: it is JavaScript tooling, and the npm install depends on
# the package cache rather than on our code. Configuring is timed apart.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
CORES=${CORES:-6,7}
BEFORE=${BEFORE:-8e0a57c}
AFTER=${AFTER:-HEAD}
KINDS=${KINDS:-san rwdi}
ROUNDS=${ROUNDS:-1}
SIDES=${SIDES:-before after}
KEEP_LOGS=${KEEP_LOGS:-}
export CCACHE_DISABLE=1

before=$(git -C "$root" rev-parse --short "$BEFORE")
after=$(git -C "$root" rev-parse --short "$AFTER")
work=$(mktemp -d /tmp/vostrel-buildbench.XXXXXX)
trees=()
cleanup() {
  for t in "${trees[@]}"; do git -C "$root" worktree remove --force "$t" >/dev/null 2>&1 || true; done
  rm -rf "$work"
  git -C "$root" worktree prune >/dev/null 2>&1 || true
}
trap cleanup EXIT
[ -z "$KEEP_LOGS" ] || mkdir -p "$KEEP_LOGS"

configure_args() {
  case $1 in
    san) echo "-DCMAKE_BUILD_TYPE=Debug -DVOSTREL_SANITIZE=ON -DVOSTREL_TESTS=ON" ;;
    rwdi) echo "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSTREL_TESTS=ON" ;;
    *) echo "unknown kind $1 (san or rwdi)" >&2; exit 2 ;;
  esac
}

# one_build KIND SIDE REV: prints the seconds of the timed ninja run.
one_build() {
  local kind=$1 side=$2 rev=$3 src=$work/src-$2 b=$work/build-$2
  git -C "$root" worktree add --detach "$src" "$rev" >/dev/null 2>&1
  trees+=("$src")
  local t0 t1 t2
  t0=$(date +%s.%N)
  # shellcheck disable=SC2046
  taskset -c "$CORES" cmake -S "$src" -B "$b" -G Ninja $(configure_args "$kind") >"$work/cfg.log" 2>&1 \
    || { cat "$work/cfg.log" >&2; exit 1; }
  t1=$(date +%s.%N)
  local console
  console=$(ninja -C "$b" -t targets all | sed -n 's/^\([A-Za-z0-9_]*_console\): phony$/\1/p' | sort -u)
  if [ -n "$console" ]; then
    # shellcheck disable=SC2086
    taskset -c "$CORES" ninja -C "$b" -j2 $console >"$work/console.log" 2>&1 \
      || { tail -n 50 "$work/console.log" >&2; exit 1; }
  fi
  t1=$(date +%s.%N)
  taskset -c "$CORES" ninja -C "$b" -j2 >"$work/ninja.log" 2>&1 \
    || { grep -v '^\[' "$work/ninja.log" | tail -n 80 >&2; exit 1; }
  t2=$(date +%s.%N)
  if [ -n "$KEEP_LOGS" ]; then
    local stamp; stamp=$(date +%H%M%S)
    cp "$b/.ninja_log" "$KEEP_LOGS/ninja_log.$kind.$side.$rev.$stamp"
    cp "$work/ninja.log" "$KEEP_LOGS/output.$kind.$side.$rev.$stamp"
  fi
  local size
  size=$(du -sh "$b" | cut -f1)
  rm -rf "$b"
  git -C "$root" worktree remove --force "$src" >/dev/null 2>&1 || rm -rf "$src"
  printf '%s %s (%s): build %.0f s, configure %.1f s, tree %s, load %s\n' "$kind" "$side" "$rev" \
    "$(echo "$t2 - $t1" | bc)" "$(echo "$t1 - $t0" | bc)" "$size" "$(cut -d' ' -f1-3 /proc/loadavg)" >&2
  echo "$t2 - $t1" | bc
}

median() { sort -n | awk '{a[NR]=$1} END {if (NR == 0) exit; print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

echo "cores $CORES, ninja -j2, ccache off; before $before, after $after; $(uptime)"
for kind in $KINDS; do
  : >"$work/$kind.before"; : >"$work/$kind.after"
  for r in $(seq "$ROUNDS"); do
    for side in $SIDES; do
      rev=$before; [ "$side" = after ] && rev=$after
      one_build "$kind" "$side" "$rev" >>"$work/$kind.$side"
    done
  done
  b=$(median <"$work/$kind.before"); a=$(median <"$work/$kind.after")
  [ -z "$b" ] || printf '%s before: %.0f s (%d min %02d s)\n' "$kind" "$b" "$(echo "$b/60" | bc)" "$(echo "$b%60/1" | bc)"
  [ -z "$a" ] || printf '%s after:  %.0f s (%d min %02d s)\n' "$kind" "$a" "$(echo "$a/60" | bc)" "$(echo "$a%60/1" | bc)"
  [ -z "$b" ] || [ -z "$a" ] || printf '%s ratio after/before: %.2f (goal: after < 600 s)\n' "$kind" "$(echo "$a / $b" | bc -l)"
done
echo "$(uptime)"
