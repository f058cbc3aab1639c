# shellcheck shell=bash
# Shared by the API benchmarks (sourced, not run): a private PostgreSQL and
# Redis, vostrel-api started with the settings scripts/dev gives it, and nginx
# serving one file with as many workers as the API has I/O threads.
# The caller sets BUILD, IO (server cores) and root before sourcing; API_WRAP
# (words put before the program, as "valgrind --tool=callgrind") is optional.
# shellcheck disable=SC2154  # root comes from the caller
command -v wrk >/dev/null || { echo "wrk missing (apt-get install wrk)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx missing (apt-get install nginx)"; exit 1; }
BIN=$BUILD/bin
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
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
rps() { awk '/Requests\/sec/ {print $2}'; }
non2xx() { awk '/Non-2xx/ {print $NF}'; }

# PostgreSQL and Redis on DB_CPUS; vostrel-api on cores 0..IO-1 (its PID in
# API_PID, its address in API_URL). The settings are those of scripts/dev.
start_api() {
  taskset -c "${DB_CPUS:-4-5}" "$root/scripts/services" start "$WORK/svc" >/dev/null
  set -a
  # shellcheck disable=SC1091
  . "$WORK/svc/env"
  set +a
  b64url() { tr '+/' '-_' | tr -d '='; }
  openssl genpkey -algorithm ed25519 -outform DER -out "$WORK/ed.der" 2>/dev/null
  local seed pub port
  seed=$(tail -c 32 "$WORK/ed.der" | base64 -w0)
  pub=$(openssl pkey -inform DER -in "$WORK/ed.der" -pubout -outform DER 2>/dev/null | tail -c 32 | base64 -w0)
  VOSTREL_JWT_SECRET=$(head -c 48 /dev/urandom | base64 -w0 | b64url)
  VOSTREL_PLAYBACK_KEY=$( (echo "$seed" | base64 -d; echo "$pub" | base64 -d) | base64 -w0 | b64url)
  VOSTREL_SECRET_KEY=$(head -c 32 /dev/urandom | base64 -w0 | b64url)
  port=$(free_port)
  API_URL=http://127.0.0.1:$port
  export VOSTREL_JWT_SECRET VOSTREL_PLAYBACK_KEY VOSTREL_SECRET_KEY
  export VOSTREL_HTTP_ADDR=127.0.0.1:$port VOSTREL_LOG_LEVEL=info VOSTREL_LOG_FORMAT=text \
    VOSTREL_COOKIE_SECURE=false VOSTREL_STORAGE_BACKEND=local VOSTREL_STORAGE_LOCAL_ROOT=$WORK/storage \
    VOSTREL_UPLOAD_TMP_DIR=$WORK/uploads VOSTREL_APP_BASE_URL=$API_URL VOSTREL_PUBLIC_API_URL=$API_URL \
    VOSTREL_PUBLIC_SIGNUP=true VOSTREL_ENCODER=cpu VOSTREL_WEBHOOK_ALLOW_LOOPBACK=true
  # shellcheck disable=SC2086  # API_WRAP is split into words on purpose
  taskset -c "${SERVER_CPUS:-0-$((IO - 1))}" ${API_WRAP:-} "$BIN/vostrel-api" > "$WORK/api.log" 2>&1 &
  API_PID=$!
  PIDS+=("$API_PID")
  for _ in $(seq 300); do curl -sf "$API_URL/healthz" >/dev/null && return 0; sleep 0.2; done
  echo "vostrel-api did not answer /healthz:"; tail -20 "$WORK/api.log"; exit 1
}

# nginx serving FILE as /NAME (NG_URL), workers pinned like the API.
start_nginx() {
  local file=$1 name=$2 port
  port=$(free_port)
  mkdir -p "$WORK/www" "$WORK/ng"
  cp "$file" "$WORK/www/$name"
  chmod 755 "$WORK/www"; chmod 644 "$WORK/www/$name"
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
  server { listen 127.0.0.1:$port; root $WORK/www; location / { } }
}
CONF
  taskset -c "${SERVER_CPUS:-0-$((IO - 1))}" nginx -p "$WORK/ng" -e "$WORK/ng/error.log" -c "$WORK/ng/nginx.conf" &
  PIDS+=($!)
  NG_URL=http://127.0.0.1:$port/$name
  for _ in $(seq 50); do curl -sf "$NG_URL" >/dev/null && return 0; sleep 0.1; done
  echo "nginx did not start:"; cat "$WORK/ng/error.log"; exit 1
}
