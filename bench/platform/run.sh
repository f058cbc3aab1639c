#!/usr/bin/env bash
# Operator dashboard, reports and the host view of vostrel-api on a platform of
# 1,000 tenants, 100,000 assets and 200,000 playback events. Three rounds; in
# each, every route is asked ROUNDS times, each request followed by one to the
# anchor (GET /v1/platform/me/totp: the same guard, one row read). Per route:
# the first request of the run (nothing kept yet: the full database cost), and
# the median and 95th percentile over all rounds (answers are fresh for 5 s
# and then served for 25 s more while one refresh runs in the background, so
# a round that starts more than 30 s after a route's last request begins
# with a recomputation). Then the windowed routes MISSES times each with a
# window not asked before: the 95th percentile of computed answers.
# Goal: every first request and every 95th percentile within 50 ms.
# Usage: bench/platform/run.sh BUILD_DIR   (Release for figures; loopback only)
# ROUNDS (default 40), MISSES (default 20) and IO (server cores, default 2) may be set.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-build/rel}
BIN=$BUILD/bin
ROUNDS=${ROUNDS:-40}
MISSES=${MISSES:-20}
IO=${IO:-2}
WORK=$(mktemp -d /tmp/vostrel-bench-platform-XXXXXX)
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
  VOSTREL_UPLOAD_TMP_DIR=$WORK/uploads VOSTREL_COOKIE_SECURE=false
taskset -c 0-$((IO - 1)) "$BIN/vostrel-api" > "$WORK/api.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 150); do curl -sf "http://127.0.0.1:$API/healthz" >/dev/null && break; sleep 0.2; done

echo "seeding 1,000 tenants, 100,000 assets, 200,000 playback events and rolling them up..."
psql -q "$VOSTREL_ADMIN_DATABASE_URL" <<'SQL'
INSERT INTO tenants (name, slug, status, created_at)
SELECT 'Tenant ' || g, 'bench-' || g, CASE WHEN g % 10 = 0 THEN 'suspended' ELSE 'active' END,
       now() - (g % 365) * interval '1 day'
FROM generate_series(1, 1000) g;
INSERT INTO users (tenant_id, email, password_hash, role, last_seen_at)
SELECT t.id, 'u' || t.slug || '@bench.test', 'x', 'owner', now() - (random() * 20) * interval '1 day' FROM tenants t;
INSERT INTO assets (tenant_id, name, size_bytes, created_at)
SELECT t.id, 'asset ' || g, (random() * 1e9)::bigint, now() - (g % 300) * interval '1 day'
FROM generate_series(1, 100) g CROSS JOIN tenants t;
INSERT INTO stream_videos (asset_id, tenant_id, status)
SELECT id, tenant_id, (ARRAY['ready','ready','ready','failed','probing'])[1 + (abs(hashtext(id::text)) % 5)] FROM assets;
INSERT INTO playback_events (tenant_id, asset_id, session_id, watched, country, device, created_at)
SELECT a.tenant_id, a.id, gen_random_uuid(), random() * 600, (ARRAY['DE','US','FR','','BR'])[1 + g % 5],
       (ARRAY['desktop','mobile','tv',''])[1 + g % 4], now() - (g % 60) * interval '1 day'
FROM (SELECT id, tenant_id, row_number() OVER () AS n FROM assets) a CROSS JOIN generate_series(1, 2) g;
SQL
# The API's roll-up pass moves the seeded events into the report roll-ups
# (a live platform's are caught up); then what autovacuum would have done by
# now (statistics, index-only scans).
for _ in $(seq 600); do
  [ "$(psql -tAq "$VOSTREL_ADMIN_DATABASE_URL" -c 'SELECT count(*) FROM playback_rollup_pending')" = 0 ] && break
  sleep 0.5
done
for t in tenants users assets stream_videos playback_events usage_records tenant_counts playback_sessions \
  playback_tenant_days playback_session_dims playback_dim_days playback_session_days playback_days; do
  psql -q "$VOSTREL_ADMIN_DATABASE_URL" -c "VACUUM ANALYZE $t"
done
email="bench-op@vostrel.test"
"$BIN/vostrel-cli" platform-admin create --email "$email" --password "bench operator pw" --name Bench \
  --db-url "$VOSTREL_ADMIN_DATABASE_URL" >/dev/null
curl -sf -c "$WORK/jar" -H 'Content-Type: application/json' \
  -d "{\"email\":\"$email\",\"password\":\"bench operator pw\",\"code\":\"\"}" \
  "http://127.0.0.1:$API/v1/platform/auth/login" >/dev/null
# One curl per batch: its requests share one kept-alive connection (as the
# console's do), so a figure is the server's answer and not a process start
# plus a TCP handshake, which alone take 10-30 ms on a loaded machine.
batch_ms() {
  local args=()
  for p in "$@"; do args+=(-o /dev/null "http://127.0.0.1:$API$p"); done
  curl -s -b "$WORK/jar" -w '%{time_total}\n' "${args[@]}" | awk '{printf "%.2f\n", $1 * 1000}'
}
stats() { sort -n | awk '{a[NR]=$1} END {printf "%s %s\n", a[int((NR+1)/2)], a[int(NR*0.95+0.5)]}'; }

ANCHOR=/v1/platform/me/totp
ROUTES=(/v1/platform/dashboard/overview /v1/platform/reports/content /v1/platform/reports/tenants
        /v1/platform/reports/plays /v1/platform/system/host /v1/platform/system/capacity)
declare -A first
for route in "${ROUTES[@]}"; do
  first[$route]=$(batch_ms "$ANCHOR" "$route" | tail -n 1)  # the anchor opens the connection
  : > "$WORK/r${route//\//_}"
done
: > "$WORK/anchor"
for round in 1 2 3; do
  for route in "${ROUTES[@]}"; do
    paths=()
    for _ in $(seq "$ROUNDS"); do paths+=("$route" "$ANCHOR"); done
    batch_ms "${paths[@]}" > "$WORK/batch"
    awk 'NR % 2 == 1' "$WORK/batch" >> "$WORK/r${route//\//_}"
    awk 'NR % 2 == 0' "$WORK/batch" >> "$WORK/anchor"
  done
  echo "round $round done"
done
# Computations: the windowed routes asked with windows not asked before, so
# nothing kept answers them (each is the full database cost).
for route in /v1/platform/dashboard/overview /v1/platform/reports/tenants /v1/platform/reports/plays; do
  paths=()
  for d in $(seq 31 $((30 + MISSES))); do paths+=("$route?days=$d" "$ANCHOR"); done
  batch_ms "${paths[@]}" | awk 'NR % 2 == 1' > "$WORK/m${route//\//_}"
done
worst=0
printf '%-36s %10s %9s %9s\n' "route" "first ms" "p50 ms" "p95 ms"
for route in "${ROUTES[@]}"; do
  read -r p50 p95 < <(stats < "$WORK/r${route//\//_}")
  printf '%-36s %10s %9s %9s\n' "$route" "${first[$route]}" "$p50" "$p95"
  worst=$(python3 -c "print(max($worst, $p95))")
done
printf '%-36s %10s %9s %9s\n' "computed (new window each time)" "" "p50 ms" "p95 ms"
for route in /v1/platform/dashboard/overview /v1/platform/reports/tenants /v1/platform/reports/plays; do
  read -r p50 p95 < <(stats < "$WORK/m${route//\//_}")
  printf '%-36s %10s %9s %9s\n' "$route" "" "$p50" "$p95"
  worst=$(python3 -c "print(max($worst, $p95))")
done
for route in "${ROUTES[@]}"; do worst=$(python3 -c "print(max($worst, ${first[$route]}))"); done
read -r a50 a95 < <(stats < "$WORK/anchor")
printf '%-36s %10s %9s %9s\n' "anchor $ANCHOR" "-" "$a50" "$a95"
echo "worst of every first request, route p95 and computed p95: $worst ms (goal <= 50 ms);" \
  "$((3 * ROUNDS)) requests per route, $MISSES computations per windowed route"
echo "ratio: $(python3 -c "print(round($worst / $a95, 2))") (goal $(python3 -c "print(round(50 / $a95, 2))"))"
if python3 -c "import sys; sys.exit(0 if $worst <= 50 else 1)"; then echo "verdict: PASS"; else echo "verdict: FAIL"; fi
