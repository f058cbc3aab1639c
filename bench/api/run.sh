#!/usr/bin/env bash
# Requests per second of the authenticated GET /v1/me of vostrel-api (the
# full middleware chain, token check, member, tenant, maintenance and
# capability lookups) against two anchors in the same run, three alternating
# rounds, medians: nginx serving the same answer as a static file, and
# pgbench running the statements the route runs (when none of its answers is
# kept) with as many clients as wrk has connections.
# Usage: bench/api/run.sh BUILD_DIR   (Release, -DVOSTREL_BENCH=ON; loopback only)
# DUR, CONNS (64), ROUNDS, IO (server cores) and PERF (a profile file) may be set. Cores: the API and
# nginx on 0-1, wrk and pgbench on 2-3, PostgreSQL on 4-5.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-build-bench}
BIN=$BUILD/bin
ROUTE=/v1/me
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

taskset -c 4-5 "$root/scripts/services" start "$WORK/svc" >/dev/null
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
export VOSTREL_HTTP_ADDR=127.0.0.1:$API VOSTREL_LOG_LEVEL=info VOSTREL_STORAGE_LOCAL_ROOT=$WORK/storage \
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

# pgbench: the statements of the route's lookups, in its order (the member's
# role and status, the tenant's status, the maintenance switch, the tenant's
# capabilities), each as the pool sends it. Its figure leaves out the time
# its 64 connections take to sign in (5 s are added for them).
cat > "$WORK/me.sql" <<'SQL'
SELECT id, tenant_id, email, password_hash, name, role, status, created_at, updated_at, email_verified FROM users WHERE id = :user AND tenant_id = :tenant;
SELECT id, name, slug, status, created_at, updated_at, capabilities, default_profile_id FROM tenants WHERE id = :tenant;
SELECT value FROM platform_settings WHERE key = :maint;
SELECT capabilities FROM tenants WHERE id = :tenant;
SQL
pgb() {
  taskset -c "$WRK_CPUS" pgbench -n -M extended -c "$CONNS" -j 2 -T "$(( $1 + 5 ))" -D user="$user" -D tenant="$tenant" \
    -D maint=platform.maintenance -f "$WORK/me.sql" "$VOSTREL_DATABASE_URL" > "$WORK/pgbench.out" 2>&1 ||
    { cat "$WORK/pgbench.out"; exit 1; }
  awk '/^tps = / {print $3}' "$WORK/pgbench.out"
}

# nginx serving the same answer as a file, as many workers as the API's I/O cores.
NG=$(free_port)
mkdir -p "$WORK/www" "$WORK/ng"
WRK_CPUS="$IO-$((IO + 1))"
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

rps() { awk '/Requests\/sec/ {print $2}'; }
non2xx() { awk '/Non-2xx/ {print $NF}'; }
echo "== wrk -t2 -c$CONNS -d${DUR}s, pgbench -c$CONNS -M extended (servers on cores 0-$((IO - 1)), wrk and pgbench on $WRK_CPUS, PostgreSQL on 4-5)"
taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d2s -H "Authorization: Bearer $TOKEN" "$URL" >/dev/null
taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d2s "http://127.0.0.1:$NG/answer.json" >/dev/null
pgb 2 >/dev/null
# Alternate the two a few rounds and take each one's median, so a busy
# machine weighs on both alike.
AS=(); BS=(); PS=()
for _ in $(seq "$ROUNDS"); do
  taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d"${DUR}s" -H "Authorization: Bearer $TOKEN" "$URL" > "$WORK/api.wrk"
  if [ -n "$(non2xx < "$WORK/api.wrk")" ]; then echo "non-2xx answers from the API:"; cat "$WORK/api.wrk"; exit 1; fi
  AS+=($(rps < "$WORK/api.wrk"))
  BS+=($(taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d"${DUR}s" "http://127.0.0.1:$NG/answer.json" | rps))
  PS+=($(pgb "$DUR"))
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
A=$(median "${AS[@]}")
B=$(median "${BS[@]}")
P=$(median "${PS[@]}")
echo "vostrel-api GET $ROUTE (bearer): rounds ${AS[*]} req/s, median $A"
echo "nginx GET /answer.json (static): rounds ${BS[*]} req/s, median $B"
echo "pgbench the route's 4 statements: rounds ${PS[*]} tx/s, median $P"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 -c "print('against pgbench: ratio: %.2f (goal 0.8)' % ($A / $P))"
python3 -c "print('against nginx: ratio: %.2f (goal 0.25)' % ($A / $B))"
# PERF=FILE: a CPU profile of the API under one more wrk run.
if [ -n "${PERF:-}" ]; then
  perf record -F 999 -g -p "${PIDS[0]}" -o "$PERF" -- sleep "$DUR" >/dev/null 2>&1 &
  perf_pid=$!
  taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d"${DUR}s" -H "Authorization: Bearer $TOKEN" "$URL" >/dev/null
  wait "$perf_pid" || true
  echo "profile in $PERF (perf report -i $PERF)"
fi
# The API counts at shutdown how many requests went to a worker thread.
kill -TERM "${PIDS[0]}"
wait "${PIDS[0]}" 2>/dev/null || true
line=$(grep 'http server shut down' "$WORK/api.log" || true)
field() { grep -oE "(^|[^_a-z])$1\"?[=:]\"?[0-9]+" <<<"$line" | grep -oE '[0-9]+$' | head -1 || true; }
reqs=$(field requests)
hand=$(field worker_requests)
python3 -c "print('hand-offs per request: %.4f (%s of %s)' % (int('${hand:-0}') / max(int('${reqs:-1}'), 1), '${hand:-?}', '${reqs:-?}'))"
