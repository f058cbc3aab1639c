#!/usr/bin/env bash
# Tokenised GETs through vostrel-edge as it runs in production (direct mode:
# PostgreSQL, local storage, the maintenance and local-edge switches, egress
# batching) beside nginx serving the same bytes, with wrk (64 connections,
# loopback): a 256 KiB segment, a 2 KiB media playlist (kept rewritten, the
# token spliced in per request) and a 16-byte key, three alternating rounds
# each, quiet and with a CPU hog on two other cores. Then playlist rewrites
# and splices per second (bench_edge).
# Usage: bench/edge/run.sh BUILD_DIR   (Release, -DVOSTREL_BENCH=ON; loopback only)
# Cores: servers 0-1, wrk 2-3, hog and PostgreSQL 4-5. DUR (5), CONNS (64) and PERF (a
# profile file prefix) may be set.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-build-bench}
BIN=$BUILD/bin
DUR=${DUR:-5}
CONNS=${CONNS:-64}
command -v wrk >/dev/null || { echo "wrk missing (apt-get install wrk)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx missing (apt-get install nginx)"; exit 1; }
WORK=$(mktemp -d /tmp/vostrel-bench-edge-XXXXXX)
chmod 755 "$WORK"
PIDS=()
HOGS=()
cleanup() {
  for p in "${HOGS[@]}" "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$root/scripts/services" stop "$WORK/svc" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

taskset -c 4-5 "$root/scripts/services" start "$WORK/svc" >/dev/null
set -a
# shellcheck disable=SC1091
. "$WORK/svc/env"
set +a
"$BIN/bench_edge_setup" migrate "$VOSTREL_ADMIN_DATABASE_URL"

tenant=$(python3 -c 'import uuid; print(uuid.uuid4())')
asset=$(python3 -c 'import uuid; print(uuid.uuid4())')
keyhex=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
psql -q "$VOSTREL_ADMIN_DATABASE_URL" -v ON_ERROR_STOP=1 <<SQL >/dev/null
INSERT INTO tenants (id, name, slug) VALUES ('$tenant', 'Bench', 'bench');
INSERT INTO assets (id, tenant_id, name) VALUES ('$asset', '$tenant', 'bench');
SELECT set_config('app.current_tenant', '$tenant', false);
INSERT INTO asset_keys (asset_id, tenant_id, key_hex, iv_hex) VALUES ('$asset', '$tenant', '$keyhex', '$keyhex');
SQL

# The stored objects, where the local backend keeps them.
store=$WORK/storage
hls=$store/t/$tenant/assets/$asset/hls/h264
mkdir -p "$hls/v0"
head -c 262144 /dev/urandom > "$hls/v0/1.m4s"
{
  printf '#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:4\n#EXT-X-PLAYLIST-TYPE:VOD\n'
  printf '#EXT-X-KEY:METHOD=SAMPLE-AES,KEYFORMAT="identity",URI="key?kid=00112233"\n#EXT-X-MAP:URI="v0/init.mp4"\n'
  for i in 1 2 3 4 5 6 7; do printf '#EXTINF:4.000,\nv0/%d.m4s\n' "$i"; done
  printf '#EXT-X-ENDLIST\n'
} > "$hls/v0.m3u8"
chmod -R a+rX "$WORK/storage"

export VOSTREL_PLAYBACK_KEY=$("$BIN/bench_edge_setup" key)
export VOSTREL_JWT_SECRET=$(head -c 48 /dev/urandom | base64 -w0 | tr '+/' '-_' | tr -d '=')
export VOSTREL_SECRET_KEY=$(head -c 32 /dev/urandom | base64 -w0 | tr '+/' '-_' | tr -d '=')
EDGE=$(free_port)
export VOSTREL_EDGE_ADDR=127.0.0.1:$EDGE VOSTREL_EDGE_BASE_URL=http://127.0.0.1:$EDGE VOSTREL_LOG_LEVEL=info \
  VOSTREL_STORAGE_BACKEND=local VOSTREL_STORAGE_LOCAL_ROOT=$store
taskset -c 0-1 "$BIN/vostrel-edge" > "$WORK/edge.log" 2>&1 &
EDGE_PID=$!
PIDS+=($EDGE_PID)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$EDGE/healthz" >/dev/null && break; sleep 0.1; done

TOKEN=$("$BIN/bench_edge_setup" token "$VOSTREL_PLAYBACK_KEY" "$asset" "$tenant" 127.0.0.1)
E=http://127.0.0.1:$EDGE
eseg="$E/hls/$asset/h264/v0/1.m4s?token=$TOKEN"
epl="$E/hls/$asset/h264/v0.m3u8?token=$TOKEN"
ekey="$E/key/$asset?token=$TOKEN"

# nginx serves the edge's own answers as files under the same paths.
NG=$(free_port)
www=$WORK/www
mkdir -p "$www/hls/$asset/h264/v0" "$www/key" "$WORK/ng"
cp "$hls/v0/1.m4s" "$www/hls/$asset/h264/v0/1.m4s"
for u in "$epl|$www/hls/$asset/h264/v0.m3u8" "$ekey|$www/key/$asset"; do
  code=$(curl -s -o "${u#*|}" -w '%{http_code}' "${u%%|*}")
  [ "$code" = 200 ] || { echo "the edge answers $code for ${u%%|*}"; tail -20 "$WORK/edge.log"; exit 1; }
done
chmod -R a+rX "$www"
cat > "$WORK/ng/nginx.conf" <<CONF
worker_processes 2;
daemon off;
error_log $WORK/ng/error.log;
pid $WORK/ng/nginx.pid;
events { worker_connections 20000; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $WORK/ng; proxy_temp_path $WORK/ng; fastcgi_temp_path $WORK/ng;
  uwsgi_temp_path $WORK/ng; scgi_temp_path $WORK/ng;
  keepalive_requests 100000000;
  server { listen 127.0.0.1:$NG; root $www; location / { } }
}
CONF
taskset -c 0-1 nginx -p "$WORK/ng" -e "$WORK/ng/error.log" -c "$WORK/ng/nginx.conf" &
PIDS+=($!)
N=http://127.0.0.1:$NG
for _ in $(seq 50); do curl -sf "$N/key/$asset" >/dev/null && break; sleep 0.1; done
nseg="$N/hls/$asset/h264/v0/1.m4s?token=$TOKEN"
npl="$N/hls/$asset/h264/v0.m3u8?token=$TOKEN"
nkey="$N/key/$asset?token=$TOKEN"
# Both must answer the same bytes, or the figures compare nothing.
for pair in "$eseg $nseg" "$epl $npl" "$ekey $nkey"; do
  set -- $pair
  if ! cmp -s <(curl -sf "$1") <(curl -sf "$2"); then echo "the edge and nginx answer differently: $1"; exit 1; fi
done
echo "answers: segment $(curl -s "$eseg" | wc -c) bytes, playlist $(curl -s "$epl" | wc -c) bytes, key $(curl -s "$ekey" | wc -c) bytes"

rps() { awk '/Requests\/sec/ {print $2}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
run_wrk() { taskset -c 2-3 wrk -t2 -c"$CONNS" -d"${DUR}s" "$1" > "$WORK/wrk.out"; 
  if grep -q "Non-2xx" "$WORK/wrk.out"; then echo "non-2xx answers from $1" >&2; cat "$WORK/wrk.out" >&2; exit 1; fi
  rps < "$WORK/wrk.out"; }
# Three alternating rounds; prints "ratio" and leaves it in RATIO.
compare() {
  local what=$1 ours=$2 theirs=$3 goal=$4 es=() ns=()
  taskset -c 2-3 wrk -t2 -c"$CONNS" -d1s "$ours" >/dev/null
  for _ in 1 2 3; do
    ns+=($(run_wrk "$theirs"))
    es+=($(run_wrk "$ours"))
  done
  local em nm
  em=$(median "${es[@]}"); nm=$(median "${ns[@]}")
  RATIO=$(python3 -c "print('%.2f' % ($em / $nm))")
  echo "$what: edge ${es[*]} req/s (median $em), nginx ${ns[*]} (median $nm)"
  echo "ratio: $RATIO (goal $goal)"
}
echo "== wrk -t2 -c$CONNS -d${DUR}s (servers on cores 0-1, wrk on 2-3, PostgreSQL on 4-5)"
compare "segment GET 256 KiB, quiet" "$eseg" "$nseg" 1.0; SQ=$RATIO
compare "playlist GET 2 KiB with token check, quiet" "$epl" "$npl" 0.7; PQ=$RATIO
compare "key GET with token check, quiet" "$ekey" "$nkey" 0.7; KQ=$RATIO
for c in 4 5; do taskset -c $c sh -c 'while :; do :; done' & HOGS+=($!); done
compare "segment GET 256 KiB, hog on cores 4-5" "$eseg" "$nseg" 1.0; SL=$RATIO
compare "playlist GET 2 KiB with token check, hog on cores 4-5" "$epl" "$npl" 0.7; PL=$RATIO
compare "key GET with token check, hog on cores 4-5" "$ekey" "$nkey" 0.7; KL=$RATIO
for p in "${HOGS[@]}"; do kill "$p" 2>/dev/null || true; done
HOGS=()
python3 -c "print('loaded minus quiet ratio: segment %+.2f, playlist %+.2f, key %+.2f (goal within 0.1)' % ($SL - $SQ, $PL - $PQ, $KL - $KQ))"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"

# PERF=FILE: CPU profiles of the edge under one more wrk run each (FILE.playlist, FILE.key, FILE.segment).
if [ -n "${PERF:-}" ]; then
  for what in playlist:$epl key:$ekey segment:$eseg; do
    perf record -F 999 -g -p "$EDGE_PID" -o "$PERF.${what%%:*}" -- sleep "$DUR" >/dev/null 2>&1 &
    perf_pid=$!
    taskset -c 2-3 wrk -t2 -c"$CONNS" -d"${DUR}s" "${what#*:}" >/dev/null
    wait "$perf_pid" || true
  done
  echo "profiles in $PERF.playlist, $PERF.key and $PERF.segment"
fi
# The edge counts at shutdown how many requests went to a worker thread.
kill -TERM "$EDGE_PID"
wait "$EDGE_PID" 2>/dev/null || true
line=$(grep 'edge shut down' "$WORK/edge.log" || true)
field() { grep -oE "(^|[^_a-z])$1\"?[=:]\"?[0-9]+" <<<"$line" | grep -oE '[0-9]+$' | head -1 || true; }
reqs=$(field requests)
hand=$(field worker_requests)
python3 -c "print('hand-offs per request: %.4f (%s of %s)' % (int('${hand:-0}') / max(int('${reqs:-1}'), 1), '${hand:-?}', '${reqs:-?}'))"
echo "== playlist rewrites"
taskset -c 0 "$BIN/bench_edge"
