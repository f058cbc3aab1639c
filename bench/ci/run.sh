#!/usr/bin/env bash
# The CI run as CI makes it, on a busy or a small machine: a clean clone of a
# commit in a temporary folder with a copy of shared/ beside it (read-only),
# then `CI=true bash .ci/run` there, timed, with every failed test listed.
#   bench/ci/run.sh [REV]            REV (default HEAD), MODE=hog
#   MODE=pin2 ROUNDS=3 bench/ci/run.sh
# MODE  hog    busy loops on every core but 0 and 1, the run unpinned (default)
#       load2x twice as many busy loops as cores, unpinned, the run unpinned
#       load4x the machine at four times its cores: three busy loops a core and
#              a clean build of the same commit with -j cores, again and again
#       pin2   the run on cores 0 and 1 (taskset -c 0,1), no busy loops; PIN
#              names two other cores (e.g. PIN=6,7), so rounds can run side by side
#       quiet  neither
# SHARED (default /work/shared) is the folder copied beside the clone; OUT
# (default a new /tmp/vostrel-cibench.*) keeps each round's log. Busy loops
# end with the round, and in any case after LIMIT seconds (default 5400).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
REV=${1:-HEAD}
MODE=${MODE:-hog}
ROUNDS=${ROUNDS:-1}
SHARED=${SHARED:-/work/shared}
LIMIT=${LIMIT:-5400}
OUT=${OUT:-$(mktemp -d /tmp/vostrel-cibench.XXXXXX)}
mkdir -p "$OUT"
rev=$(git -C "$root" rev-parse "$REV")
cores=$(getconf _NPROCESSORS_ONLN)

hogs=()
stop_hogs() {
  # The build beside the run leads a process group of its own: all of it ends.
  for p in "${hogs[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  for p in "${hogs[@]}"; do wait "$p" 2>/dev/null || true; done
  hogs=()
}
start_hogs() {
  local c n
  case $MODE in
    hog)
      for ((c = 2; c < cores; c++)); do
        taskset -c "$c" timeout "$LIMIT" sh -c 'while :; do :; done' &
        hogs+=($!)
      done ;;
    load2x|load4x)
      n_loops=$(( 3 * cores )); [ "$MODE" = load2x ] && n_loops=$(( 2 * cores ))
      for ((n = 0; n < n_loops; n++)); do
        timeout "$LIMIT" sh -c 'while :; do :; done' &
        hogs+=($!)
      done ;;
  esac
  if [ "$MODE" = load4x ]; then
    # A build beside the run, as another developer's would be: no ccache, so
    # it compiles for real every time, from a clone of its own (the console's
    # build writes into its source tree).
    [ -d "$OUT/hogsrc" ] || git clone --quiet --no-local "$root" "$OUT/hogsrc"
    git -C "$OUT/hogsrc" checkout --quiet --detach "$rev"
    setsid timeout "$LIMIT" bash -c '
      while :; do
        rm -rf "$1"
        cmake -S "$2" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_TESTS=OFF \
          -DCMAKE_CXX_COMPILER_LAUNCHER= -DCMAKE_C_COMPILER_LAUNCHER= >/dev/null 2>&1 || exit 1
        CCACHE_DISABLE=1 ninja -C "$1" -j "$3" >/dev/null 2>&1 || true
      done' sh "$OUT/hogbuild" "$OUT/hogsrc" "$cores" &
    hogs+=($!)
  fi
}
work=""
cleanup() {
  stop_hogs
  [ -z "$work" ] || rm -rf "$work"
}
trap cleanup EXIT

machine_env=()
while IFS= read -r name; do
  machine_env+=("$name=${!name}")
done < <(compgen -e | grep -E '^(NODE_EXTRA_CA_CERTS|SSL_CERT_(FILE|DIR)|CURL_CA_BUNDLE|REQUESTS_CA_BUNDLE|GIT_SSL_CAINFO|[Hh][Tt][Tt][Pp][Ss]?_[Pp][Rr][Oo][Xx][Yy]|[Nn][Oo]_[Pp][Rr][Oo][Xx][Yy])$' || true)
pin=()
[ "$MODE" = pin2 ] && pin=(taskset -c "${PIN:-0,1}")
case $MODE in hog|load2x|load4x|pin2|quiet) ;; *) echo "MODE: hog, load2x, load4x, pin2 or quiet" >&2; exit 2 ;; esac

echo "commit $rev, mode $MODE${pin:+ (${pin[*]})}, $ROUNDS round(s), $cores cores; logs in $OUT"
summary=()
for ((i = 1; i <= ROUNDS; i++)); do
  work=$(mktemp -d /tmp/vostrel-ci.XXXXXX)
  git clone --quiet --no-local "$root" "$work/repo"
  git -C "$work/repo" checkout --quiet --detach "$rev"
  cp -r "$SHARED" "$work/shared"
  chmod -R a-w "$work/shared"
  log="$OUT/round$i.log"
  start_hogs
  before=$(cut -d' ' -f1-3 /proc/loadavg)
  t0=$(date +%s)
  rc=0
  # CI's environment: the machine's, without this shell's own settings. The
  # machine's certificate and proxy settings stay, as CI has them: without
  # them npm cannot reach its registry here.
  (cd "$work/repo" && env -i PATH="$PATH" HOME="$HOME" LANG=C.UTF-8 CI=true "${machine_env[@]}" "${pin[@]}" bash .ci/run) \
    > "$log" 2>&1 < /dev/null || rc=$?
  secs=$(( $(date +%s) - t0 ))
  after=$(cut -d' ' -f1-3 /proc/loadavg)
  stop_hogs
  chmod -R u+w "$work/shared"
  rm -rf "$work"
  work=""
  tests=$(grep -E '^[0-9]+% tests passed' "$log" | tail -n 1 || true)
  failed=$(sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$log" | grep -E '^\s+[0-9]+ - ' || true)
  line="round $i: exit $rc in ${secs} s (load $before at the start, $after at the end); ${tests:-no CTest summary}"
  echo "$line"
  grep -E '^(build: [0-9]+ s|tests: )' "$log" | sed 's/^/  /' || true
  [ -z "$failed" ] || echo "$failed"
  grep -q '^build failed' "$log" && echo "  the build failed (see $log)"
  summary+=("$line")
done
echo "---"
printf '%s\n' "${summary[@]}"
