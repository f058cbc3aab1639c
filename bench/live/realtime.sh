#!/usr/bin/env bash
# The default live ladder on two cores while a CPU hog spins on two others:
# capacity (ffmpeg's speed over the whole source, goal >= 1.2x) and the
# newest segment's lateness (player distance goal <= 3 x target + 2 s), the
# live encoder settings against libx264's defaults in one invocation.
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BENCH=ON -DVOSTREL_TESTS=OFF
#   ninja -C build/rel bench_live_realtime
#   bench/live/realtime.sh build/rel [seconds] [encode cores] [hog cores]
set -uo pipefail
BUILD=$(cd "${1:?usage: bench/live/realtime.sh BUILD_DIR [seconds] [cores] [hog cores]}" && pwd)
SECS=${2:-60}
CORES=${3:-0,1}
HOG=${4:-2,3}
bin="$BUILD/bench/bench_live_realtime"
[ -x "$bin" ] || { echo "not built: $bin"; exit 1; }
hogs=()
for c in ${HOG//,/ }; do
  taskset -c "$c" bash -c 'while :; do :; done' &
  hogs+=($!)
done
trap 'kill "${hogs[@]}" 2>/dev/null' EXIT
echo "encode cores $CORES, hog cores $HOG; $(uptime)"
taskset -c "$CORES" "$bin" "$SECS"
echo "after: $(uptime)"
