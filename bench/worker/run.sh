#!/usr/bin/env bash
# The worker's overhead: a whole worker job on a 60 s 1080p clip against the
# same ffprobe, ffmpeg and packager commands run by /bin/sh, alternating, three
# rounds, medians (bench_worker_job), on private PostgreSQL and Redis.
# Usage: bench/worker/run.sh BUILD_DIR   (Release, -DVOSTREL_BENCH=ON)
# CORES (0-7): the cores both sides run on; PostgreSQL shares them (it does
# little). VOSTREL_BENCH_ROUNDS, VOSTREL_BENCH_CLIP_SECS and
# VOSTREL_BENCH_CLIP_SIZE make a trial run smaller.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-build/rel}" && pwd)
CORES=${CORES:-0-7}
[ -x "$BUILD/bench/bench_worker_job" ] || { echo "$BUILD/bench/bench_worker_job missing: ninja -C $BUILD bench_worker_job"; exit 1; }
WORK=$(mktemp -d /tmp/vostrel-bench-workerjob-XXXXXX)
cleanup() {
  "$root/scripts/services" stop "$WORK/svc" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
taskset -c "$CORES" "$root/scripts/services" start "$WORK/svc" >/dev/null
set -a
# shellcheck disable=SC1091
. "$WORK/svc/env"
set +a
echo "cores $CORES; load: $(uptime)"
TMPDIR=$WORK VOSTREL_PACKAGER_BIN=$BUILD/bin/packager taskset -c "$CORES" "$BUILD/bench/bench_worker_job"
echo "load after: $(uptime)"
