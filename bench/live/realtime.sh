#!/usr/bin/env bash
# The default live ladder on two cores while a CPU hog spins on two others:
# capacity (ffmpeg's speed over the whole source, goal >= 1.2x) and the
# newest segment's lateness (player distance goal <= 3 x target + 2 s), the
# live encoder settings against libx264's defaults in one invocation; then,
# when node, the console's packages and chromium are there, hls.js plays the
# live ladder's lateness run on cores of its own and reports its `latency`.
#   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BENCH=ON -DVOSTREL_TESTS=OFF
#   ninja -C build/rel bench_live_realtime
#   bench/live/realtime.sh build/rel [seconds] [encode cores] [hog cores] [player cores]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:?usage: bench/live/realtime.sh BUILD_DIR [seconds] [cores] [hog cores] [player cores]}" && pwd)
SECS=${2:-60}
CORES=${3:-0,1}
HOG=${4:-2,3}
PLAYER=${5:-4,5}
bin="$BUILD/bench/bench_live_realtime"
[ -x "$bin" ] || { echo "not built: $bin"; exit 1; }
work=$(mktemp -d)
hogs=()
for c in ${HOG//,/ }; do
  taskset -c "$c" bash -c 'while :; do :; done' &
  hogs+=($!)
done
player=
trap 'kill "${hogs[@]}" $player 2>/dev/null; rm -rf "$work"' EXIT
echo "encode cores $CORES, hog cores $HOG, player cores $PLAYER; $(uptime)"
if command -v node >/dev/null && [ -x /usr/bin/chromium ] && [ -d "${VOSTREL_NODE_MODULES:-$here/../../webui/node_modules}/hls.js" ]; then
  # The lateness run of the live ladder comes after both capacity runs.
  taskset -c "$PLAYER" node "$here/latency.mjs" "$work/late" $((SECS * 4)) &
  player=$!
else
  echo "no hls.js measurement: needs node, chromium and the console's packages (npm ci in webui/)"
fi
VOSTREL_BENCH_LIVE_DIR="$work" taskset -c "$CORES" "$bin" "$SECS"
[ -n "$player" ] && wait "$player"
echo "after: $(uptime)"
