# The edge benchmarks' fixture, sourced by run.sh and instructions.sh: a
# private PostgreSQL and Redis, one tenant with one encrypted asset (a
# 256 KiB segment, a 2 KiB media playlist, its key) in local storage, and
# vostrel-edge in direct mode on a free loopback port.
# Needs root, BIN and WORK set; uses free_port. `fixture_edge PREFIX...`
# starts the edge under PREFIX (taskset, valgrind) and leaves EDGE_PID, E,
# TOKEN, eseg, epl and ekey; WAIT_TRIES (100) bounds its start.
fixture_data() {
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

  VOSTREL_PLAYBACK_KEY=$("$BIN/bench_edge_setup" key)
  VOSTREL_JWT_SECRET=$(head -c 48 /dev/urandom | base64 -w0 | tr '+/' '-_' | tr -d '=')
  VOSTREL_SECRET_KEY=$(head -c 32 /dev/urandom | base64 -w0 | tr '+/' '-_' | tr -d '=')
  EDGE=$(free_port)
  export VOSTREL_PLAYBACK_KEY VOSTREL_JWT_SECRET VOSTREL_SECRET_KEY
  export VOSTREL_EDGE_ADDR=127.0.0.1:$EDGE VOSTREL_EDGE_BASE_URL=http://127.0.0.1:$EDGE VOSTREL_LOG_LEVEL=info \
    VOSTREL_STORAGE_BACKEND=local VOSTREL_STORAGE_LOCAL_ROOT=$store
}

fixture_edge() {
  "$@" "$BIN/vostrel-edge" > "$WORK/edge.log" 2>&1 &
  EDGE_PID=$!
  PIDS+=($EDGE_PID)
  for _ in $(seq "${WAIT_TRIES:-100}"); do curl -sf "http://127.0.0.1:$EDGE/healthz" >/dev/null && break; sleep 0.1; done

  TOKEN=$("$BIN/bench_edge_setup" token "$VOSTREL_PLAYBACK_KEY" "$asset" "$tenant" 127.0.0.1)
  E=http://127.0.0.1:$EDGE
  eseg="$E/hls/$asset/h264/v0/1.m4s?token=$TOKEN"
  epl="$E/hls/$asset/h264/v0.m3u8?token=$TOKEN"
  ekey="$E/key/$asset?token=$TOKEN"
}
