#!/usr/bin/env bash
# The tenant dashboard's first load in Chromium with a cold cache, from the
# console embedded in vostrel-api, against the same console files served by
# nginx (gzip_static, /v1 passed to the same vostrel-api), alternately, one
# new browser context (empty cache, no open connections) per round. Prints
# the medians, the initial JavaScript (compressed bytes on the wire and the
# gzip -9 size of the scripts of the first load) and the waterfall of one
# round. Goals: first load under 1000 ms, initial JavaScript under 250 KiB.
# Usage: bench/console/run.sh [BUILD_DIR]   (Release, default build/rel; loopback only)
# Build: cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOSTREL_BENCH=ON -DVOSTREL_TESTS=OFF
#        ninja -C build/rel vostrel-api   (builds and embeds the console)
# ROUNDS (default 15), IO (server cores, default 2) and VOSTREL_CHROMIUM may be set.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-build/rel}" && pwd)
BIN=$BUILD/bin
DIST=$BUILD/webui/dist
ROUNDS=${ROUNDS:-15}
IO=${IO:-2}
[ -x "$BIN/vostrel-api" ] || { echo "no $BIN/vostrel-api (build it first)"; exit 1; }
[ -f "$DIST/index.html" ] || { echo "no console build in $DIST"; exit 1; }
[ -d "$root/webui/node_modules/playwright-core" ] || { echo "webui/node_modules is missing (the console build installs it)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx missing (apt-get install nginx)"; exit 1; }
WORK=$(mktemp -d /tmp/vostrel-bench-console-XXXXXX)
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
VOSTREL_JWT_SECRET=$(head -c 48 /dev/urandom | base64 -w0 | b64url)
VOSTREL_PLAYBACK_KEY=$( (echo "$seed" | base64 -d; echo "$pub" | base64 -d) | base64 -w0 | b64url)
VOSTREL_SECRET_KEY=$(head -c 32 /dev/urandom | base64 -w0 | b64url)
export VOSTREL_JWT_SECRET VOSTREL_PLAYBACK_KEY VOSTREL_SECRET_KEY
API=$(free_port)
export VOSTREL_HTTP_ADDR=127.0.0.1:$API VOSTREL_LOG_LEVEL=warn VOSTREL_STORAGE_LOCAL_ROOT=$WORK/storage \
  VOSTREL_UPLOAD_TMP_DIR=$WORK/uploads VOSTREL_COOKIE_SECURE=false VOSTREL_APP_BASE_URL=http://127.0.0.1:$API
taskset -c 0-$((IO - 1)) "$BIN/vostrel-api" > "$WORK/api.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 150); do curl -sf "http://127.0.0.1:$API/healthz" >/dev/null && break; sleep 0.2; done
curl -sf "http://127.0.0.1:$API/healthz" >/dev/null || { echo "vostrel-api did not start"; tail -20 "$WORK/api.log"; exit 1; }

# A tenant owner signed up through the API; the file store and streaming on,
# a few folders and a notice, so the dashboard has data to show.
psql -q "$VOSTREL_ADMIN_DATABASE_URL" -v ON_ERROR_STOP=1 >/dev/null <<'SQL'
INSERT INTO platform_settings (key, value) VALUES ('platform.require_email_verification', '{"enabled":false}'),
  ('platform.public_signup', '{"enabled":true}') ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value;
SQL
EMAIL=owner@bench.test
PASSWORD="bench owner password"
curl -sf -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"name\":\"Bench Studio\",\"slug\":\"\",\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\",\"whatsapp\":\"447700900123\"}" \
  "http://127.0.0.1:$API/v1/auth/signup" || { echo "signup failed"; tail -20 "$WORK/api.log"; exit 1; }
psql -q "$VOSTREL_ADMIN_DATABASE_URL" -v ON_ERROR_STOP=1 >/dev/null <<SQL
UPDATE tenants SET capabilities = '{"store":true,"stream":true,"webhooks":true}'
  WHERE id = (SELECT tenant_id FROM users WHERE email = '$EMAIL');
SELECT set_config('app.current_tenant', tenant_id::text, false) FROM users WHERE email = '$EMAIL';
INSERT INTO asset_folders (tenant_id, name)
  SELECT tenant_id, 'Folder ' || g FROM users, generate_series(1, 8) g WHERE email = '$EMAIL';
INSERT INTO notifications (severity, audience, title, body, active)
  VALUES ('info', 'tenants', 'Scheduled maintenance', 'Uploads pause for five minutes on Sunday.', true);
SQL

# The anchor: nginx serving the same files, precompressed, /v1 passed to the API.
NG=$(free_port)
mkdir -p "$WORK/ng" "$WORK/www"
cp -r "$DIST/." "$WORK/www/"
find "$WORK/www" -type f \( -name '*.js' -o -name '*.css' -o -name '*.html' \) -exec gzip -9 -k -f {} \;
chmod -R a+rX "$WORK/www"
# The API's own security headers on the anchor too: the opener policy alone
# makes the browser move the page to a new process once the document arrives.
curl -s -D "$WORK/ng/api.headers" -o /dev/null "http://127.0.0.1:$API/app"
: > "$WORK/ng/headers.conf"
for h in Content-Security-Policy Cross-Origin-Opener-Policy X-Frame-Options X-Content-Type-Options Referrer-Policy; do
  v=$(grep -i "^$h:" "$WORK/ng/api.headers" | head -1 | cut -d' ' -f2- | tr -d '\r')
  [ -n "$v" ] && printf 'add_header %s "%s" always;\n' "$h" "$v" >> "$WORK/ng/headers.conf"
done
# And the dashboard document's preloads of its first API calls.
: > "$WORK/ng/app.conf"
v=$(grep -i "^Link:" "$WORK/ng/api.headers" | head -1 | cut -d' ' -f2- | tr -d '\r')
[ -n "$v" ] && printf 'add_header Link "%s" always;\n' "$v" >> "$WORK/ng/app.conf"
cat > "$WORK/ng/nginx.conf" <<CONF
worker_processes $IO;
daemon off;
error_log $WORK/ng/error.log;
pid $WORK/ng/nginx.pid;
events { worker_connections 1024; }
http {
  access_log off;
  include /etc/nginx/mime.types;
  client_body_temp_path $WORK/ng; proxy_temp_path $WORK/ng; fastcgi_temp_path $WORK/ng;
  uwsgi_temp_path $WORK/ng; scgi_temp_path $WORK/ng;
  gzip_static on;
  server {
    listen 127.0.0.1:$NG;
    root $WORK/www;
    location /v1/ { proxy_pass http://127.0.0.1:$API; proxy_http_version 1.1; proxy_set_header Connection ""; proxy_buffering off; }
    location /assets/ { include $WORK/ng/headers.conf; add_header Cache-Control "public, max-age=31536000, immutable"; }
    location = /app { try_files /index.html =404; include $WORK/ng/headers.conf; include $WORK/ng/app.conf; add_header Cache-Control "no-cache"; }
    location / { try_files \$uri /index.html; include $WORK/ng/headers.conf; add_header Cache-Control "no-cache"; }
  }
}
CONF
taskset -c 0-$((IO - 1)) nginx -p "$WORK/ng" -e "$WORK/ng/error.log" -c "$WORK/ng/nginx.conf" &
PIDS+=($!)
for _ in $(seq 50); do curl -sf -o /dev/null "http://127.0.0.1:$NG/" && break; sleep 0.1; done

echo "== vostrel-api on cores 0-$((IO - 1)), nginx (anchor) on 0-$((IO - 1)), Chromium on 2-5, PostgreSQL and Redis unpinned; $ROUNDS rounds each"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
BASE=http://127.0.0.1:$API ANCHOR=http://127.0.0.1:$NG EMAIL=$EMAIL PASSWORD=$PASSWORD ROUNDS=$ROUNDS \
  taskset -c 2-5 node "$root/bench/console/firstload.mjs"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
