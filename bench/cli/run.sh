#!/usr/bin/env bash
# Wall time of `vostrel-cli update` applying a signed 100 MiB release bundle
# (this tree's vostrel-cli and packager plus incompressible payload to reach
# the size; signature, hashed unpack, snapshot, swap, no-op migration on a
# real PostgreSQL, restart through the do-nothing manager, health check)
# against the bare minimum any update does with the same bundle: `tar xzf`
# followed by `sha256sum` of every file. Rounds alternate in one invocation.
# Prints the medians and "ratio: X (goal 2.0)" with X = update / tar+sha256.
# Usage: bench/cli/run.sh BUILD_DIR   (Release; ninja -C BUILD_DIR vostrel-cli vostrel-release packager)
# ROUNDS (default 5), MIB (bundle size, default 100) and CORES (taskset list, default 0-1) may be set.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-build/rel}" && pwd)
BIN=$BUILD/bin
ROUNDS=${ROUNDS:-5}
MIB=${MIB:-100}
CORES=${CORES:-0-1}
for p in vostrel-cli vostrel-release packager; do
  [ -x "$BIN/$p" ] || { echo "bench: $BIN/$p missing (build it first)" >&2; exit 1; }
done
WORK=$(mktemp -d /tmp/vostrel-bench-update-XXXXXX)
chmod 755 "$WORK"
HPID=""
cleanup() {
  [ -n "$HPID" ] && kill "$HPID" 2>/dev/null || true
  wait 2>/dev/null || true
  "$root/scripts/services" stop "$WORK/svc" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
"$root/scripts/services" start "$WORK/svc" >/dev/null
set -a
# shellcheck disable=SC1091
. "$WORK/svc/env"
set +a

# The stand-in API answers /healthz from a static folder.
mkdir -p "$WORK/health" && echo ok > "$WORK/health/healthz"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -m http.server --bind 127.0.0.1 --directory "$WORK/health" "$port" >/dev/null 2>&1 &
HPID=$!
for _ in $(seq 1 50); do (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null && break; sleep 0.1; done

# The release: our programs and random payload up to the bundle size.
pub=$("$BIN/vostrel-release" keygen --secret-out "$WORK/key")
have=$(( ($(stat -c %s "$BIN/vostrel-cli") + $(stat -c %s "$BIN/packager")) / 3 ))
need=$(( MIB * 1048576 - have ))
[ "$need" -gt 0 ] || need=1
mkdir -p "$WORK/extra/share/vostrel"
head -c "$need" /dev/urandom > "$WORK/extra/share/vostrel/payload.bin"
"$root/scripts/release" --key "$WORK/key" --version 50.0.0 --out "$WORK/rel" --bin-dir "$BIN" \
  --programs "vostrel-cli packager" --extra "$WORK/extra" >/dev/null
R="$WORK/rel/vostrel-50.0.0-linux-amd64"
size=$(stat -c %s "$R.tar.gz")
echo "bundle: $(( size / 1048576 )) MiB ($size bytes), $(tar tzf "$R.tar.gz" | wc -l) files"

export VOSTREL_SERVICE_MANAGER=none VOSTREL_ROOT="$WORK/root" VOSTREL_HTTP_ADDR="127.0.0.1:$port" TMPDIR="$WORK"
mkdir -p "$WORK/root/etc/vostrel" "$WORK/inst"
update() {
  taskset -c "$CORES" "$BIN/vostrel-cli" update --bundle "$R.tar.gz" --manifest "$R.manifest.json" --sig "$R.sig" \
    --install-dir "$WORK/inst" --pubkey "$pub" --force --health-timeout 5 >/dev/null
}
anchor() {
  rm -rf "$WORK/plain" && mkdir -p "$WORK/plain"
  taskset -c "$CORES" sh -c "tar xzf '$R.tar.gz' -C '$WORK/plain' && find '$WORK/plain' -type f -exec sha256sum {} + >/dev/null"
}
update  # first install: migrates the empty database, so it is not timed
now() { date +%s.%N; }
ours=() base=()
for i in $(seq 1 "$ROUNDS"); do
  t0=$(now); update; t1=$(now); anchor; t2=$(now)
  ours+=("$(echo "$t1 - $t0" | bc)"); base+=("$(echo "$t2 - $t1" | bc)")
  rm -rf "$WORK/inst/var/backups"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
mo=$(median "${ours[@]}"); mb=$(median "${base[@]}")
echo "update: ${ours[*]} s (median $mo s, goal < 10 s)"
echo "tar xzf + sha256sum: ${base[*]} s (median $mb s)"
echo "ratio: $(echo "scale=2; $mo / $mb" | bc) (goal 2.0)"
