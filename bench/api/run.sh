#!/usr/bin/env bash
# Requests per second of one authenticated JSON route of vostrel-api (the
# full middleware chain, token check, tenant transaction on PostgreSQL)
# against nginx serving a static JSON file of the same size, in the same run.
# Usage: bench/api/run.sh BUILD_DIR   (Release, -DVOSTREL_BENCH=ON; loopback only)
# ROUTE (default /v1/me), DUR, CONNS (64), ROUNDS and IO (server cores) may be set.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-build-bench}
BIN=$BUILD/bin
ROUTE=${ROUTE:-/v1/me}
DUR=${DUR:-10}
CONNS=${CONNS:-64}
IO=${IO:-2}
ROUNDS=${ROUNDS:-3}
command -v wrk >/dev/null || { echo "wrk missing (apt-get install wrk)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx missing (apt-get install nginx)"; exit 1; }
WORK=$(mktemp -d /tmp/vostrel-bench-api-XXXXXX)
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
API=$(free_port)
export VOSTREL_HTTP_ADDR=127.0.0.1:$API VOSTREL_LOG_LEVEL=warn VOSTREL_STORAGE_LOCAL_ROOT=$WORK/storage \
  VOSTREL_UPLOAD_TMP_DIR=$WORK/uploads
taskset -c 0-$((IO - 1)) "$BIN/vostrel-api" > "$WORK/api.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 150); do curl -sf "http://127.0.0.1:$API/healthz" >/dev/null && break; sleep 0.2; done

# One tenant with one owner, and an access token for it.
tenant=$(python3 -c 'import uuid; print(uuid.uuid4())')
user=$(python3 -c 'import uuid; print(uuid.uuid4())')
psql -q "$VOSTREL_ADMIN_DATABASE_URL" -v ON_ERROR_STOP=1 <<SQL >/dev/null
INSERT INTO tenants (id, name, slug) VALUES ('$tenant', 'Bench', 'bench');
INSERT INTO users (id, tenant_id, email, password_hash, name, role)
VALUES ('$user', '$tenant', 'owner@bench.test', 'x', 'Bench Owner', 'owner');
SQL
TOKEN=$("$BIN/bench_api_token" "$VOSTREL_JWT_SECRET" "$user" "$tenant" owner)
URL="http://127.0.0.1:$API$ROUTE"
code=$(curl -s -o "$WORK/answer.json" -w '%{http_code} %{content_type}' -H "Authorization: Bearer $TOKEN" "$URL")
echo "GET $ROUTE with a bearer token: $code, $(wc -c < "$WORK/answer.json") bytes: $(head -c 300 "$WORK/answer.json")"
case "$code" in 200\ application/json*) ;; *) echo "the route does not answer 200 JSON"; tail -20 "$WORK/api.log"; exit 1;; esac

# nginx serving the same answer as a file, as many workers as the API's I/O cores.
NG=$(free_port)
mkdir -p "$WORK/www" "$WORK/ng"
cp "$WORK/answer.json" "$WORK/www/answer.json"
chmod 755 "$WORK/www"; chmod 644 "$WORK/www/answer.json"
cat > "$WORK/ng/nginx.conf" <<CONF
worker_processes $IO;
daemon off;
error_log $WORK/ng/error.log;
pid $WORK/ng/nginx.pid;
events { worker_connections 20000; }
http {
  access_log off;
  types { application/json json; }
  client_body_temp_path $WORK/ng; proxy_temp_path $WORK/ng; fastcgi_temp_path $WORK/ng;
  uwsgi_temp_path $WORK/ng; scgi_temp_path $WORK/ng;
  keepalive_requests 100000000;
  server { listen 127.0.0.1:$NG; root $WORK/www; location / { } }
}
CONF
taskset -c 0-$((IO - 1)) nginx -p "$WORK/ng" -e "$WORK/ng/error.log" -c "$WORK/ng/nginx.conf" &
PIDS+=($!)
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$NG/answer.json" >/dev/null && break; sleep 0.1; done

WRK_CPUS="$IO-$((IO + 1))"
rps() { awk '/Requests\/sec/ {print $2}'; }
non2xx() { awk '/Non-2xx/ {print $NF}'; }
echo "== wrk -t2 -c$CONNS -d${DUR}s (servers on cores 0-$((IO - 1)), wrk on $WRK_CPUS, PostgreSQL unpinned)"
taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d2s -H "Authorization: Bearer $TOKEN" "$URL" >/dev/null
taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d2s "http://127.0.0.1:$NG/answer.json" >/dev/null
# Alternate the two a few rounds and take each one's median, so a busy
# machine weighs on both alike.
AS=(); BS=()
for _ in $(seq "$ROUNDS"); do
  taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d"${DUR}s" -H "Authorization: Bearer $TOKEN" "$URL" > "$WORK/api.wrk"
  if [ -n "$(non2xx < "$WORK/api.wrk")" ]; then echo "non-2xx answers from the API:"; cat "$WORK/api.wrk"; exit 1; fi
  AS+=($(rps < "$WORK/api.wrk"))
  BS+=($(taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d"${DUR}s" "http://127.0.0.1:$NG/answer.json" | rps))
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
A=$(median "${AS[@]}")
B=$(median "${BS[@]}")
echo "vostrel-api GET $ROUTE (bearer): rounds ${AS[*]} req/s, median $A"
echo "nginx GET /answer.json (static): rounds ${BS[*]} req/s, median $B"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 -c "print('ratio: %.3f (goal 0.1)' % ($A / $B))"
