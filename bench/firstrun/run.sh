#!/usr/bin/env bash
# A first run as a new developer meets it: a fresh clone of a commit, the
# compiler cache off and an empty npm cache, then scripts/dev until it says
# "Vostrel is ready". Prints the time to that line, the steps scripts/dev
# reports (configure, npm ci, build) and the slowest build steps, then stops
# the platform and removes the clone.
#   bench/firstrun/run.sh [REV]     REV (default HEAD)
# CORES (default every core; e.g. CORES=0,1 for a 2-core run) pins the whole
# run with taskset; NPM_CACHE=warm keeps the machine's npm cache; LIMIT
# (default 3600) bounds the wait in seconds.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
REV=${1:-HEAD}
CORES=${CORES:-0-$(($(getconf _NPROCESSORS_ONLN) - 1))}
LIMIT=${LIMIT:-3600}
rev=$(git -C "$root" rev-parse "$REV")
work=$(mktemp -d /tmp/vostrel-firstrun.XXXXXX)
dev_pid=""
cleanup() {
  if [ -n "$dev_pid" ] && kill -0 "$dev_pid" 2>/dev/null; then
    # scripts/dev stops everything it started on one Ctrl-C.
    kill -INT -- "-$dev_pid" 2>/dev/null || true
    for _ in $(seq 1 600); do kill -0 "$dev_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$dev_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

git clone --quiet --no-local "$root" "$work/repo"
git -C "$work/repo" checkout --quiet --detach "$rev"
npm_env=(npm_config_cache="$work/npm-cache")
[ "${NPM_CACHE:-cold}" = warm ] && npm_env=()
echo "commit $rev, cores $CORES ($(taskset -c "$CORES" nproc) of them), compiler cache off," \
  "npm cache ${NPM_CACHE:-cold}; load: $(cut -d' ' -f1-3 /proc/loadavg)"
t0=$(date +%s.%N)
(cd "$work/repo" && exec setsid env CCACHE_DISABLE=1 "${npm_env[@]}" VOSTREL_DEV_DIR="$work/dev" \
  taskset -c "$CORES" bash scripts/dev) > "$work/dev.log" 2>&1 < /dev/null &
dev_pid=$!
ready=""
while kill -0 "$dev_pid" 2>/dev/null; do
  if grep -q "Vostrel is ready" "$work/dev.log"; then ready=$(date +%s.%N); break; fi
  if [ "$(python3 -c "print(int($(date +%s.%N) - $t0))")" -ge "$LIMIT" ]; then break; fi
  sleep 0.5
done
if [ -z "$ready" ]; then
  tail -n 40 "$work/dev.log"
  echo "no \"Vostrel is ready\" within $LIMIT s" >&2
  exit 1
fi
echo "ready after $(python3 -c "print(f'{$ready - $t0:.0f}')") s (load $(cut -d' ' -f1-3 /proc/loadavg))"
grep -E '^dev    \| ((configuring|console packages \(npm ci\)|building): (done|failed) in|Vostrel is ready)' \
  "$work/dev.log" | sed 's/^dev    | /  /'
# The slowest build steps, from ninja's own log (start and end in ms).
log=$work/repo/build/dev/.ninja_log
if [ -f "$log" ]; then
  echo "slowest build steps:"
  awk -F'\t' '!/^#/ {printf "%8.1f s  %s\n", ($2 - $1) / 1000, $4}' "$log" | sort -rn | head -n 8
fi
