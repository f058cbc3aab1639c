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
ROUTE=/v1/me
DUR=${DUR:-10}
CONNS=${CONNS:-64}
IO=${IO:-2}
ROUNDS=${ROUNDS:-3}
# shellcheck source=bench/api/common.sh
. "$root/bench/api/common.sh"
start_api
API=${API_URL##*:}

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
WRK_CPUS=${LOAD_CPUS:-$IO-$((IO + 1))}
start_nginx "$WORK/answer.json" answer.json

echo "== wrk -t2 -c$CONNS -d${DUR}s, pgbench -c$CONNS -M extended (servers on cores 0-$((IO - 1)), wrk and pgbench on $WRK_CPUS, PostgreSQL on 4-5)"
taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d2s -H "Authorization: Bearer $TOKEN" "$URL" >/dev/null
taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d2s "$NG_URL" >/dev/null
pgb 2 >/dev/null
# Alternate the two a few rounds and take each one's median, so a busy
# machine weighs on both alike.
AS=(); BS=(); PS=()
for _ in $(seq "$ROUNDS"); do
  taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d"${DUR}s" -H "Authorization: Bearer $TOKEN" "$URL" > "$WORK/api.wrk"
  if [ -n "$(non2xx < "$WORK/api.wrk")" ]; then echo "non-2xx answers from the API:"; cat "$WORK/api.wrk"; exit 1; fi
  AS+=($(rps < "$WORK/api.wrk"))
  BS+=($(taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d"${DUR}s" "$NG_URL" | rps))
  PS+=($(pgb "$DUR"))
done
A=$(median "${AS[@]}")
B=$(median "${BS[@]}")
P=$(median "${PS[@]}")
echo "vostrel-api GET $ROUTE (bearer): rounds ${AS[*]} req/s, median $A"
echo "nginx GET /answer.json (static): rounds ${BS[*]} req/s, median $B"
echo "pgbench the route's 4 statements: rounds ${PS[*]} tx/s, median $P"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 -c "print('against pgbench: ratio: %.2f (goal 0.8)' % ($A / $P))"
python3 -c "print('against nginx: ratio: %.2f (goal 0.6)' % ($A / $B))"
# PERF=FILE: a CPU profile of the API under one more wrk run.
if [ -n "${PERF:-}" ]; then
  perf record -F 999 -g -p "$API_PID" -o "$PERF" -- sleep "$DUR" >/dev/null 2>&1 &
  perf_pid=$!
  taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d"${DUR}s" -H "Authorization: Bearer $TOKEN" "$URL" >/dev/null
  wait "$perf_pid" || true
  echo "profile in $PERF (perf report -i $PERF)"
fi
# The API counts at shutdown how many requests went to a worker thread.
kill -TERM "$API_PID"
wait "$API_PID" 2>/dev/null || true
line=$(grep 'http server shut down' "$WORK/api.log" || true)
field() { grep -oE "(^|[^_a-z])$1\"?[=:]\"?[0-9]+" <<<"$line" | grep -oE '[0-9]+$' | head -1 || true; }
reqs=$(field requests)
hand=$(field worker_requests)
python3 -c "print('hand-offs per request: %.4f (%s of %s)' % (int('${hand:-0}') / max(int('${reqs:-1}'), 1), '${hand:-?}', '${reqs:-?}'))"
