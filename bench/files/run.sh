#!/usr/bin/env bash
# A gated file-store download through vostrel-edge beside nginx serving the
# very same file from the same disk, in the same run: a 100 MiB file uploaded
# through vostrel-api, shared without hotlinking (so every download needs the
# landing page's "dt" token, which the edge checks), the download link taken
# from the landing page as a browser gets it, then whole-file downloads
# through the edge alternating with nginx, 1 and 8 at a time, ROUNDS rounds,
# medians. Then the landing page's renders per second (GET /f/{id} under wrk).
# A broker-mode edge (everything through the API's edge broker) is a second
# line for reference. Goal: the direct edge >= 0.9x nginx at every concurrency.
# Usage: bench/files/run.sh BUILD_DIR   (Release, -DVOSTREL_BENCH=ON; loopback only)
#   ninja -C build/rel vostrel-api vostrel-edge vostrel-cli bench_api_token bench_files_fetch
# ROUNDS (5), SIZE_MIB (100), DUR (wrk seconds, 10), BROKER (1: also the
# broker-mode line) and HOLD (seconds to keep the servers up after the setup,
# for a profiler) may be set. Servers on cores 0-1, clients on 2-5.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-build/rel}
BIN=$BUILD/bin
ROUNDS=${ROUNDS:-5}
SIZE_MIB=${SIZE_MIB:-100}
DUR=${DUR:-10}
BROKER=${BROKER:-1}
SRV=0-1
CLI=2-5
for b in vostrel-api vostrel-edge vostrel-cli bench_api_token bench_files_fetch; do
  [ -x "$BIN/$b" ] || { echo "$BIN/$b missing (ninja -C $BUILD $b)"; exit 1; }
done
command -v wrk >/dev/null || { echo "wrk missing (apt-get install wrk)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx missing (apt-get install nginx)"; exit 1; }
WORK=$(mktemp -d /tmp/vostrel-bench-files-XXXXXX)
chmod 755 "$WORK"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "$root/scripts/services" stop "$WORK/svc" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_http() { for _ in $(seq 150); do curl -s -o /dev/null "$1" && return 0; sleep 0.2; done; echo "no answer on $1"; return 1; }
json() { python3 -c 'import json,sys; print(json.load(sys.stdin)[sys.argv[1]])' "$1"; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "== $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?') $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD/CMakeCache.txt" 2>/dev/null || true)"
echo "== uptime: $(uptime)"
"$root/scripts/services" start "$WORK/svc" >/dev/null
set -a
# shellcheck disable=SC1091
. "$WORK/svc/env"
set +a
b64url() { tr '+/' '-_' | tr -d '='; }
openssl genpkey -algorithm ed25519 -outform DER -out "$WORK/ed.der" 2>/dev/null
seed=$(tail -c 32 "$WORK/ed.der" | base64 -w0)
pub=$(openssl pkey -inform DER -in "$WORK/ed.der" -pubout -outform DER 2>/dev/null | tail -c 32 | base64 -w0)
export VOSTREL_JWT_SECRET=$(head -c 48 /dev/urandom | base64 -w0 | b64url)
export VOSTREL_PLAYBACK_KEY=$( (echo "$seed" | base64 -d; echo "$pub" | base64 -d) | base64 -w0 | b64url)
export VOSTREL_SECRET_KEY=$(head -c 32 /dev/urandom | base64 -w0 | b64url)
PLAY_PUB=$(echo "$pub" | b64url)
API=$(free_port); EDGE=$(free_port); NG=$(free_port)
export VOSTREL_LOG_LEVEL=warn VOSTREL_STORAGE_LOCAL_ROOT=$WORK/storage VOSTREL_UPLOAD_TMP_DIR=$WORK/uploads \
  VOSTREL_EDGE_BASE_URL=http://127.0.0.1:$EDGE VOSTREL_COOKIE_SECURE=false
VOSTREL_HTTP_ADDR=127.0.0.1:$API VOSTREL_APP_BASE_URL=http://127.0.0.1:$API VOSTREL_STORE_EDGE_ENABLED=true \
  taskset -c $SRV "$BIN/vostrel-api" > "$WORK/api.log" 2>&1 &
PIDS+=($!)
wait_http "http://127.0.0.1:$API/healthz" || { tail -20 "$WORK/api.log"; exit 1; }
VOSTREL_EDGE_ADDR=127.0.0.1:$EDGE taskset -c $SRV "$BIN/vostrel-edge" > "$WORK/edge.log" 2>&1 &
PIDS+=($!)
wait_http "http://127.0.0.1:$EDGE/healthz" || { tail -20 "$WORK/edge.log"; exit 1; }

# A file-store tenant with one owner. The bench downloads one file far more
# often than its page is seen: the abuse ratio is raised so that no challenge
# is asked for (the token check stays).
tenant=$(python3 -c 'import uuid; print(uuid.uuid4())')
user=$(python3 -c 'import uuid; print(uuid.uuid4())')
psql -q "$VOSTREL_ADMIN_DATABASE_URL" -v ON_ERROR_STOP=1 <<SQL >/dev/null
INSERT INTO tenants (id, name, slug, capabilities) VALUES ('$tenant', 'Bench files', 'bench-files', '{"store":true}');
INSERT INTO users (id, tenant_id, email, password_hash, name, role)
VALUES ('$user', '$tenant', 'owner@bench.test', 'x', 'Bench Owner', 'owner');
INSERT INTO platform_settings (key, value) VALUES ('store.abuse_ratio', '1000000000')
ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value;
SQL
TOKEN=$("$BIN/bench_api_token" "$VOSTREL_JWT_SECRET" "$user" "$tenant" owner)

SIZE=$((SIZE_MIB * 1024 * 1024))
head -c "$SIZE" /dev/urandom > "$WORK/source.bin"
want=$(sha256sum < "$WORK/source.bin" | cut -d' ' -f1)
curl -sf -o "$WORK/up.json" -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/octet-stream' \
  --data-binary @"$WORK/source.bin" "http://127.0.0.1:$API/v1/store/files?filename=bench.bin" ||
  { echo "upload failed: $(cat "$WORK/up.json" 2>/dev/null)"; tail -20 "$WORK/api.log"; exit 1; }
file=$(json asset_id < "$WORK/up.json")
rm -f "$WORK/source.bin"
curl -sf -o /dev/null -X PUT -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
  -d '{"hotlink_enabled":false}' "http://127.0.0.1:$API/v1/store/files/$file/share" ||
  { echo "share failed"; exit 1; }
# The download link as the landing page offers it, with its "dt" token.
curl -sf -o "$WORK/landing.html" "http://127.0.0.1:$API/f/$file"
href=$(python3 - "$WORK/landing.html" <<'PY'
import html, re, sys
m = re.search(r'href="([^"]*/store/dl/[^"]*)"', open(sys.argv[1]).read())
print(html.unescape(m.group(1)) if m else "")
PY
)
case "$href" in "http://127.0.0.1:$EDGE/store/dl/$file?"*dt=*) ;;
  *) echo "the landing page offers no gated edge link: '$href'"; exit 1;; esac
ondisk=$WORK/storage/t/$tenant/assets/$file/file
[ "$(stat -c %s "$ondisk")" = "$SIZE" ] || { echo "stored object is not $SIZE bytes"; exit 1; }

# nginx serving the stored object itself: same file, same page cache. As
# many workers as downloads at once (the edge sends each download on its own
# thread): on a shared machine a server's CPU share follows its thread count,
# and two workers would leave nginx behind for that alone.
mkdir -p "$WORK/ng"
cat > "$WORK/ng/nginx.conf" <<CONF
worker_processes 8;
daemon off;
error_log $WORK/ng/error.log;
pid $WORK/ng/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $WORK/ng; proxy_temp_path $WORK/ng; fastcgi_temp_path $WORK/ng;
  uwsgi_temp_path $WORK/ng; scgi_temp_path $WORK/ng;
  server { listen 127.0.0.1:$NG reuseport; root $WORK/storage; location / { } }
}
CONF
taskset -c $SRV nginx -p "$WORK/ng" -e "$WORK/ng/error.log" -c "$WORK/ng/nginx.conf" &
PIDS+=($!)
NGURL="http://127.0.0.1:$NG/t/$tenant/assets/$file/file"
wait_http "$NGURL"

# The bytes, once each: size and hash of what the edge and nginx send.
for u in "$href" "$NGURL"; do
  got=$(curl -sf "$u" | tee >(wc -c > "$WORK/len") | sha256sum | cut -d' ' -f1)
  sleep 0.2
  [ "$got" = "$want" ] && [ "$(cat "$WORK/len")" = "$SIZE" ] ||
    { echo "wrong bytes from $u: $(cat "$WORK/len") bytes, sha256 $got, want $want"; tail "$WORK/edge.log"; exit 1; }
done
echo "verified: $SIZE bytes, sha256 $want, from the edge (token checked) and from nginx"
# Without the token the edge refuses.
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$EDGE/store/dl/$file")
[ "$code" = 403 ] || { echo "the edge answered $code without a token"; exit 1; }

if [ "$BROKER" = 1 ]; then
  # A broker-mode edge: the decision from the API's edge broker, the bytes
  # read from the API's storage route.
  email=bench-op@vostrel.test
  "$BIN/vostrel-cli" platform-admin create --email "$email" --password "bench operator pw" --name Bench \
    --db-url "$VOSTREL_ADMIN_DATABASE_URL" >/dev/null
  curl -sf -o /dev/null -c "$WORK/jar" -H 'Content-Type: application/json' \
    -d "{\"email\":\"$email\",\"password\":\"bench operator pw\",\"code\":\"\"}" \
    "http://127.0.0.1:$API/v1/platform/auth/login"
  csrf=$(awk '$6 == "vl_csrf" {print $7}' "$WORK/jar")
  curl -sf -o "$WORK/edge.json" -b "$WORK/jar" -H "X-CSRF-Token: $csrf" -H 'Content-Type: application/json' \
    -d '{"label":"bench-edge"}' "http://127.0.0.1:$API/v1/platform/edges" || { echo "edge registration failed"; exit 1; }
  BEDGE=$(free_port)
  env -i PATH="$PATH" VOSTREL_EDGE_ADDR=127.0.0.1:$BEDGE VOSTREL_EDGE_BASE_URL=http://127.0.0.1:$BEDGE \
    VOSTREL_EDGE_BROKER_URL=http://127.0.0.1:$API VOSTREL_EDGE_TOKEN="$(json token < "$WORK/edge.json")" \
    VOSTREL_PLAYBACK_PUBLIC_KEY="$PLAY_PUB" VOSTREL_LOG_LEVEL=warn \
    taskset -c $SRV "$BIN/vostrel-edge" > "$WORK/bedge.log" 2>&1 &
  PIDS+=($!)
  wait_http "http://127.0.0.1:$BEDGE/healthz" || { tail -20 "$WORK/bedge.log"; exit 1; }
  bhref="http://127.0.0.1:$BEDGE${href#http://127.0.0.1:$EDGE}"
  got=$(curl -sf "$bhref" | sha256sum | cut -d' ' -f1)
  [ "$got" = "$want" ] || { echo "wrong bytes from the broker-mode edge"; tail "$WORK/bedge.log"; exit 1; }
fi

if [ -n "${HOLD:-}" ]; then
  # For profiling: the servers stay up HOLD seconds, then the run goes on.
  echo "holding ${HOLD}s: api pid ${PIDS[0]}, edge pid ${PIDS[1]} $href, nginx $NGURL"
  [ "$BROKER" = 1 ] && echo "broker-mode edge pid ${PIDS[3]} $bhref"
  sleep "$HOLD"
fi
# Server CPU time (user + system, all threads) of some processes, in clock ticks.
CLK=$(getconf CLK_TCK)
cpu_ticks() {
  local t=0 p
  for p in "$@"; do [ -r "/proc/$p/stat" ] && t=$((t + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}'))); done
  echo "$t"
}
# One measurement: "<MiB/s> <server CPU ms per GiB sent>".
fetch() {  # url conc per_connection pids...
  local url=$1 c=$2 n=$3 t0 t1 out
  shift 3
  t0=$(cpu_ticks "$@")
  out=$(taskset -c $CLI "$BIN/bench_files_fetch" "$url" "$c" "$n" "$SIZE") || return 1
  t1=$(cpu_ticks "$@")
  echo "$out" | awk -v d=$((t1 - t0)) -v hz="$CLK" '{printf "%s %.0f\n", $3, d * 1000 / hz / ($1 / 1073741824)}'
}
NGPIDS=$(pgrep -P "${PIDS[2]}" | tr '\n' ' ')
# Downloads per connection: about 1 GiB per measurement at each concurrency.
per() { local n=$(( 1024 / SIZE_MIB / $1 )); [ "$n" -ge 1 ] && echo "$n" || echo 1; }
declare -A RATIO
run_pair() {  # label url conc server-pids
  local label=$1 url=$2 c=$3 pids=$4 n A B m
  n=$(per "$c")
  # shellcheck disable=SC2086
  fetch "$url" "$c" 1 >/dev/null && fetch "$NGURL" "$c" 1 >/dev/null || { echo "$label: warm-up failed"; exit 1; }
  local as=() bs=() ac=() bc=()
  for _ in $(seq "$ROUNDS"); do
    # shellcheck disable=SC2086
    m=$(fetch "$url" "$c" "$n" $pids) || { echo "$label downloads failed"; tail "$WORK"/*edge.log; exit 1; }
    as+=("${m% *}"); ac+=("${m#* }")
    # shellcheck disable=SC2086
    m=$(fetch "$NGURL" "$c" "$n" $NGPIDS) || { echo "nginx downloads failed"; exit 1; }
    bs+=("${m% *}"); bc+=("${m#* }")
  done
  A=$(median "${as[@]}"); B=$(median "${bs[@]}")
  printf '%-22s %2d at a time x %2d: rounds %s MiB/s, median %s\n' "$label" "$c" "$n" "${as[*]}" "$A"
  printf '%-22s %2d at a time x %2d: rounds %s MiB/s, median %s\n' "nginx (sendfile)" "$c" "$n" "${bs[*]}" "$B"
  RATIO[$label/$c]=$(python3 -c "print('%.3f' % ($A / $B))")
  echo "  $label / nginx at $c: ${RATIO[$label/$c]}; server CPU per GiB sent (median): $(median "${ac[@]}") ms," \
    "nginx $(median "${bc[@]}") ms"
}
echo "== ${SIZE_MIB} MiB downloads, servers on cores $SRV, bench_files_fetch on $CLI, PostgreSQL/Redis unpinned"
for c in 1 8; do run_pair "edge direct (gated)" "$href" "$c" "${PIDS[1]}"; done

if [ "$BROKER" = 1 ]; then
  # Its server work is the edge's and the API's (which reads the object for it).
  for c in 1 8; do run_pair "edge broker (gated)" "$bhref" "$c" "${PIDS[3]} ${PIDS[0]}"; done
fi

# The landing page: renders per second, and nginx sending the same page as
# a static file for scale.
cp "$WORK/landing.html" "$WORK/storage/landing.html"
chmod 644 "$WORK/storage/landing.html"
rps() { awk '/Requests\/sec/ {print $2}'; }
lurl="http://127.0.0.1:$API/f/$file"
taskset -c $CLI wrk -t4 -c64 -d2s "$lurl" >/dev/null
taskset -c $CLI wrk -t4 -c64 -d"${DUR}s" "$lurl" > "$WORK/landing.wrk"
if grep -q Non-2xx "$WORK/landing.wrk"; then echo "non-2xx landing pages:"; cat "$WORK/landing.wrk"; exit 1; fi
L=$(rps < "$WORK/landing.wrk")
S=$(taskset -c $CLI wrk -t4 -c64 -d"${DUR}s" "http://127.0.0.1:$NG/landing.html" | rps)
echo "== landing page GET /f/{id} ($(wc -c < "$WORK/landing.html") bytes), wrk -t4 -c64 -d${DUR}s on $CLI, api on $SRV"
echo "landing-page renders per second: $L (nginx, the same page as a static file: $S req/s)"

echo "== uptime: $(uptime)"
worst=$(for c in 1 8; do echo "${RATIO[edge direct (gated)/$c]}"; done | sort -g | head -1)
echo "ratio: $worst (goal 0.9)   [direct edge / nginx, the lower of 1 and 8 at a time]"
