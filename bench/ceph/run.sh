#!/usr/bin/env bash
# How long the Ceph test environment costs: installing the packages (only when
# they are missing), a cold start of scripts/ceph (mkfs of the monitor and the
# OSD, the gateway's first pools), its stop, a warm restart, and the two
# Ceph tests (storage_ceph, ceph_storage_e2e) through scripts/test.
# Usage: bench/ceph/run.sh [BUILD_DIR]   (the sanitizer test build; default build/test)
# CORES (default 0-7; CI has 2, e.g. CORES=0,1) bounds everything it runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$root/build/test}
CORES=${CORES:-0-7}
WORK=$(mktemp -d /tmp/vostrel-bench-ceph-XXXXXX)
cleanup() { "$root/scripts/ceph" stop "$WORK/c" >/dev/null 2>&1 || true; rm -rf "$WORK"; }
trap cleanup EXIT
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }
now() { date +%s.%N; }

echo "cores: $CORES; load: $(uptime | sed 's/.*load average: //')"
if ! command -v radosgw >/dev/null; then
  t0=$(now)
  taskset -c "$CORES" "$root/scripts/bootstrap"
  echo "install (scripts/bootstrap): $(secs "$t0" "$(now)") s"
else
  echo "install: the packages are there (apt-get remove them first to time it)"
fi
t0=$(now)
taskset -c "$CORES" "$root/scripts/ceph" start "$WORK/c" >/dev/null
t1=$(now)
"$root/scripts/ceph" stop "$WORK/c"
t2=$(now)
taskset -c "$CORES" "$root/scripts/ceph" start "$WORK/c" >/dev/null
t3=$(now)
"$root/scripts/ceph" stop "$WORK/c"
echo "cold start: $(secs "$t0" "$t1") s; stop: $(secs "$t1" "$t2") s; warm start: $(secs "$t2" "$t3") s"
t0=$(now)
VOSTREL_TEST_BUILD="$BUILD" VOSTREL_TEST_TARGETS="test_storage test_e2e" VOSTREL_SKIP_STYLE=1 \
  taskset -c "$CORES" "$root/scripts/test" -R '^(storage_ceph|ceph_storage_e2e)$' | grep -E 'Test +#|tests passed'
echo "both Ceph tests: $(secs "$t0" "$(now)") s (build check included)"
echo "load after: $(uptime | sed 's/.*load average: //')"
