#!/usr/bin/env bash
# Nodes that add capacity: 1, 2 and 4 broker-mode workers, then 1, 2 and 4
# broker-mode edges, against one vostrel-api, each node in a network
# namespace of its own (veth pairs on a private bridge) pinned to its own
# cores.
#   workers: NJOBS transcode jobs on a fixed set of lavfi clips, submitted
#     through the API at once; jobs per hour from the first submission to the
#     last completion. Every job must be claimed exactly once (the workers'
#     "broker job claimed" lines), complete, and count once in the nodes'
#     jobs_done and the audit log.
#   edges: the edges behind nginx configured with the console's generated
#     load-balancer config (webui/src/lib/installers.ts, nginxEdgeConfig on the
#     edges' reported URLs, as the Edges page downloads it); wrk fetches the
#     packaged segments through it (TLS, keep-alive), segment requests per
#     second. No request may be refused.
# Each line "ratio: X (goal N)" is N nodes against 1.
#
# Usage: bench/scale/run.sh BUILD_DIR [workers|edges|all]   (root; Release, -DVOSTREL_BENCH=ON)
# Settings (defaults for a quiet 8-core machine):
#   NODES="1 2 4"          node counts
#   CORES_API=0-1          vostrel-api, PostgreSQL, Redis
#   CORES_LB=2-3           nginx and wrk (edges)
#   CORES_NODES="4 5 6 7"  one core set per node, node i on the i-th
#   NJOBS=8                jobs per worker round
#   NCLIPS=4, CLIP_SECS=20, CLIP_SIZE=1280x720   the fixed clips (default ladder, h264)
#   DUR=10, CONNS=64, ROUNDS=3   wrk seconds, connections, alternated rounds per edge count
#   EDGE_QUOTA=            percent of one core each edge may use (a cgroup CPU
#                          quota; empty: its whole core). One machine's TLS
#                          balancer and wrk on two cores cap what they can
#                          carry, so edges smaller than it show what adding
#                          one adds
#   EDGE_CACHE_MB=128      the edges' segment cache (0: every read goes to the API)
#   JOB_TIMEOUT=3600       bound on one worker round, seconds
# The run's programs, namespaces, bridge and folder are removed on exit.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-build/rel}" && pwd)
WHAT=${2:-all}
BIN=$BUILD/bin
NODES=${NODES:-1 2 4}
CORES_API=${CORES_API:-0-1}
CORES_LB=${CORES_LB:-2-3}
read -r -a CORES_NODES <<< "${CORES_NODES:-4 5 6 7}"
NJOBS=${NJOBS:-8}
NCLIPS=${NCLIPS:-4}
CLIP_SECS=${CLIP_SECS:-20}
CLIP_SIZE=${CLIP_SIZE:-1280x720}
DUR=${DUR:-10}
CONNS=${CONNS:-64}
ROUNDS=${ROUNDS:-3}
EDGE_QUOTA=${EDGE_QUOTA:-}
EDGE_CACHE_MB=${EDGE_CACHE_MB:-128}
JOB_TIMEOUT=${JOB_TIMEOUT:-3600}
case "$WHAT" in workers | edges | all) ;; *) echo "usage: $0 BUILD_DIR [workers|edges|all]" >&2; exit 2 ;; esac
[ "$(id -u)" -eq 0 ] || { echo "network namespaces need root" >&2; exit 1; }
for p in vostrel-api vostrel-worker vostrel-edge vostrel-cli packager; do
  [ -x "$BIN/$p" ] || { echo "$BIN/$p missing: ninja -C $BUILD $p" >&2; exit 1; }
done
for c in ip nginx wrk ffmpeg psql node curl python3; do
  command -v "$c" >/dev/null || { echo "$c missing (apt-get install iproute2 nginx wrk ffmpeg postgresql-client nodejs curl)" >&2; exit 1; }
done
maxn=0
for n in $NODES; do [ "$n" -gt "$maxn" ] && maxn=$n; done
[ "${#CORES_NODES[@]}" -ge "$maxn" ] || { echo "CORES_NODES names ${#CORES_NODES[@]} core sets, $maxn nodes need one each" >&2; exit 1; }

# --- cleanup: programs, services, namespaces, bridge, folder ----------------
id=$(printf '%04x' $((RANDOM % 65536)))
WORK=$(mktemp -d /tmp/vostrel-bench-scale-XXXXXX)
chmod 755 "$WORK"
BR=vs${id}br
NS_API=vs$id-api
NS_LB=vs$id-lb
NSS=()
PIDS=()
cleanup() {
  local rc=$?
  trap '' INT TERM
  local p
  for p in "${PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do
    for _ in $(seq 1 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if [ -f "$WORK/nginx/nginx.pid" ]; then kill -QUIT "$(cat "$WORK/nginx/nginx.pid")" 2>/dev/null || true; fi
  if ip netns list | grep -qw "$NS_API"; then
    ip netns exec "$NS_API" "$root/scripts/services" stop "$WORK/svc" >/dev/null 2>&1 || true
  fi
  local ns
  for ns in "${NSS[@]}"; do
    # Whatever still runs in the namespace (an ffmpeg a killed worker left).
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  ip link del "$BR" 2>/dev/null || true
  local cg
  for cg in "${CGROUPS[@]}"; do rmdir "$cg" 2>/dev/null || true; done
  rm -rf "$WORK"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --- network: a bridge with no address of this host; 10.44.0.0/24 inside ---
ip link add "$BR" type bridge
ip link set "$BR" up
# mkns NAME TAG ADDRESS
mkns() {
  local ns=$1 tag=$2 addr=$3
  ip netns add "$ns"
  NSS+=("$ns")
  ip link add "vs$id$tag" type veth peer name "vs$id${tag}p"
  ip link set "vs$id$tag" master "$BR" up
  ip link set "vs$id${tag}p" netns "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" link set "vs$id${tag}p" name eth0
  ip -n "$ns" addr add "$addr/24" dev eth0
  ip -n "$ns" link set eth0 up
}
API_IP=10.44.0.1
LB_IP=10.44.0.2
mkns "$NS_API" a "$API_IP"
mkns "$NS_LB" l "$LB_IP"
for i in $(seq 1 "$maxn"); do
  mkns "vs$id-w$i" "w$i" "10.44.0.$((10 + i))"
  mkns "vs$id-e$i" "e$i" "10.44.0.$((20 + i))"
done
inapi() { ip netns exec "$NS_API" "$@"; }

# --- the API with the roles and settings scripts/dev gives it ---------------
inapi taskset -c "$CORES_API" "$root/scripts/services" start "$WORK/svc" >/dev/null
umask 077
key=$(mktemp -p "$WORK")
openssl genpkey -algorithm ed25519 -outform DER -out "$key" 2>/dev/null
seed=$(tail -c 32 "$key" | base64 -w0)
pub=$(openssl pkey -inform DER -in "$key" -pubout -outform DER 2>/dev/null | tail -c 32 | base64 -w0)
rm -f "$key"
b64url() { tr '+/' '-_' | tr -d '='; }
{
  echo "VOSTREL_JWT_SECRET=$(head -c 48 /dev/urandom | base64 -w0 | b64url)"
  echo "VOSTREL_PLAYBACK_KEY=$( (echo "$seed" | base64 -d; echo "$pub" | base64 -d) | base64 -w0 | b64url)"
  echo "VOSTREL_PLAYBACK_PUBLIC_KEY=$(echo "$pub" | b64url)"
  echo "VOSTREL_SECRET_KEY=$(head -c 32 /dev/urandom | base64 -w0 | b64url)"
} > "$WORK/secrets.env"
umask 022
mkdir -p "$WORK/storage" "$WORK/uploads" "$WORK/logs"
set -a
# shellcheck disable=SC1091
. "$WORK/svc/env"
# shellcheck disable=SC1091
. "$WORK/secrets.env"
set +a
api="http://$API_IP:8080"
lb="https://$LB_IP"
sql() { inapi psql "$VOSTREL_ADMIN_DATABASE_URL" -v ON_ERROR_STOP=1 -qAt "$@"; }
inapi taskset -c "$CORES_API" env \
  VOSTREL_HTTP_ADDR="$API_IP:8080" VOSTREL_APP_BASE_URL="$api" VOSTREL_PUBLIC_API_URL="$api" \
  VOSTREL_LOG_FORMAT=json VOSTREL_COOKIE_SECURE=false \
  VOSTREL_STORAGE_BACKEND=local VOSTREL_STORAGE_LOCAL_ROOT="$WORK/storage" VOSTREL_UPLOAD_TMP_DIR="$WORK/uploads" \
  VOSTREL_PACKAGER_BIN="$BIN/packager" VOSTREL_ENCODER=cpu \
  VOSTREL_EDGE_BASE_URL="$lb" VOSTREL_EDGE_CORS_ORIGIN="$api" \
  "$BIN/vostrel-api" > "$WORK/logs/api.log" 2>&1 &
PIDS+=($!)
api_shell=$!
for _ in $(seq 1 600); do inapi curl -fsS "$api/healthz" >/dev/null 2>&1 && break; sleep 0.1; done
inapi curl -fsS "$api/healthz" >/dev/null || { tail -n 30 "$WORK/logs/api.log" >&2; echo "vostrel-api did not start" >&2; exit 1; }
# The program itself (the background job is the shell that runs inapi).
API_PID=$(pgrep -P "$api_shell" -x vostrel-api || echo "$api_shell")
# CPU seconds the API has used (user and system).
api_cpu() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$API_PID/stat"; }

# One tenant (stream on, h264 only) and a member's access token, as scripts/dev seeds it.
email=bench@vostrel.test
pass=$(head -c 12 /dev/urandom | base64 -w0 | b64url)
printf '%s\n' "$pass" | inapi "$BIN/vostrel-cli" tenant create --name="Scale Bench" --slug=scale-bench \
  --email="$email" --password-file=- --db-url="$VOSTREL_ADMIN_DATABASE_URL" >/dev/null
tid=$(sql -v e="$email" <<'SQL'
UPDATE users SET email_verified = true WHERE email = :'e';
UPDATE tenants SET capabilities = capabilities || '{"stream": true}'::jsonb
 WHERE id = (SELECT tenant_id FROM users WHERE email = :'e');
SELECT tenant_id FROM users WHERE email = :'e';
SQL
)
sql -c "INSERT INTO tenant_allowed_codecs (tenant_id, codec) VALUES ('$tid', 'h264') ON CONFLICT DO NOTHING"
login=$(inapi curl -fsS -X POST "$api/v1/auth/login" -H 'Content-Type: application/json' \
  -d "{\"email\":\"$email\",\"password\":\"$pass\"}")
member=$(echo "$login" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])')
# The tenant's calls come from the balancer's namespace, where wrk plays the
# viewer: playback tokens are bound to the caller's address.
apicall() { # METHOD PATH [BODY]
  ip netns exec "$NS_LB" curl -sS -X "$1" "$api$2" -H "Authorization: Bearer $member" -H 'Content-Type: application/json' \
    ${3:+-d "$3"} -w '\n%{http_code}'
}

# The fixed clips.
for c in $(seq 1 "$NCLIPS"); do
  taskset -c "$CORES_API" ffmpeg -v error -y \
    -f lavfi -i "testsrc2=size=$CLIP_SIZE:rate=30:duration=$CLIP_SECS" \
    -f lavfi -i "sine=frequency=$((300 + 100 * c)):sample_rate=48000:duration=$CLIP_SECS" \
    -c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p -c:a aac -b:a 128k "$WORK/clip$c.mp4"
done
# new_asset CLIP_NUMBER: an asset whose source is that clip; prints its id.
new_asset() {
  local a
  a=$(python3 -c 'import uuid; print(uuid.uuid4())')
  local k="t/$tid/assets/$a/source.mp4"
  mkdir -p "$WORK/storage/t/$tid/assets/$a"
  ln "$WORK/clip$1.mp4" "$WORK/storage/$k"
  sql >/dev/null <<SQL
INSERT INTO assets (id, tenant_id, name) VALUES ('$a', '$tid', 'clip$1-$a');
INSERT INTO stream_videos (asset_id, tenant_id, status, source_key) VALUES ('$a', '$tid', 'ready', '$k');
SQL
  echo "$a"
}
token() { echo "$1_$(head -c 32 /dev/urandom | base64 -w0 | b64url)"; }
hash() { printf '%s' "$1" | sha256sum | cut -d' ' -f1; }
now() { date +%s.%N; }

# --- workers -----------------------------------------------------------------
declare -A JPH
run_workers() {
  local n=$1 i pids=() nodes=() jobs=() a j
  local logs=$WORK/logs/workers-$n
  mkdir -p "$logs"
  for i in $(seq 1 "$n"); do
    local tok node
    tok=$(token vwk)
    node=$(sql -c "INSERT INTO worker_nodes (label, token_hash) VALUES ('scale-$n-$i', '$(hash "$tok")') RETURNING id")
    nodes+=("$node")
    mkdir -p "$WORK/tmp-w$n-$i"
    # Nothing but the broker: database, Redis and storage point nowhere.
    ip netns exec "vs$id-w$i" taskset -c "${CORES_NODES[$((i - 1))]}" env -i PATH="$PATH" HOME=/root TMPDIR="$WORK/tmp-w$n-$i" \
      VOSTREL_BROKER_URL="$api/" VOSTREL_BROKER_TOKEN="$tok" \
      VOSTREL_DATABASE_URL="postgres://nobody:nothing@127.0.0.1:1/none?sslmode=disable" \
      VOSTREL_REDIS_URL="redis://127.0.0.1:1/0" VOSTREL_STORAGE_LOCAL_ROOT="$WORK/worker-storage-$n-$i" \
      VOSTREL_PACKAGER_BIN="$BIN/packager" VOSTREL_ENCODER=cpu VOSTREL_LOG_FORMAT=json \
      "$BIN/vostrel-worker" > "$logs/w$i.log" 2>&1 &
    pids+=($!)
    PIDS+=($!)
  done
  # Online once each has polled the broker.
  local ids
  ids=$(printf "'%s'," "${nodes[@]}")
  ids=${ids%,}
  local online=0
  for _ in $(seq 1 600); do
    online=$(sql -c "SELECT count(*) FROM worker_nodes WHERE id IN ($ids) AND last_seen_at IS NOT NULL")
    [ "$online" = "$n" ] && break
    sleep 0.1
  done
  [ "$online" = "$n" ] || { tail -n 20 "$logs"/w*.log >&2; echo "$online of $n workers came online" >&2; exit 1; }
  local assets=()
  for j in $(seq 1 "$NJOBS"); do assets+=("$(new_asset $(((j - 1) % NCLIPS + 1)))"); done
  local t0 out code
  t0=$(now)
  for a in "${assets[@]}"; do
    out=$(apicall POST /v1/jobs "{\"asset_id\":\"$a\"}")
    code=${out##*$'\n'}
    [ "$code" = 202 ] || { echo "job submission answered $code: ${out%$'\n'*}" >&2; exit 1; }
    jobs+=("$(echo "${out%$'\n'*}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["job_id"])')")
  done
  local jl
  jl=$(printf "'%s'," "${jobs[@]}")
  jl=${jl%,}
  local left t1 limit=$(($(date +%s) + JOB_TIMEOUT))
  while :; do
    [ "$(date +%s)" -lt "$limit" ] || { echo "the jobs did not finish within $JOB_TIMEOUT s" >&2; exit 1; }
    left=$(sql -c "SELECT count(*) FROM jobs WHERE id IN ($jl) AND status NOT IN ('completed', 'failed', 'canceled')")
    [ "$left" = 0 ] && break
    for i in "${!pids[@]}"; do
      kill -0 "${pids[$i]}" 2>/dev/null || { tail -n 20 "$logs/w$((i + 1)).log" >&2; echo "worker $((i + 1)) ended" >&2; exit 1; }
    done
    sleep 0.2
  done
  t1=$(now)
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  # Every job once: completed, claimed by exactly one worker once, counted once.
  local bad
  bad=$(sql -c "SELECT count(*) FROM jobs WHERE id IN ($jl) AND status <> 'completed'")
  [ "$bad" = 0 ] || { sql -c "SELECT id, status, error FROM jobs WHERE id IN ($jl) AND status <> 'completed'" >&2; echo "FAULT: $bad of $NJOBS jobs did not complete" >&2; exit 1; }
  local claims
  claims=$(cat "$logs"/w*.log | python3 -c '
import json, sys, collections
jobs = sys.argv[1].split(",")
seen = collections.Counter()
for line in sys.stdin:
    try: r = json.loads(line)
    except ValueError: continue
    if r.get("msg") == "broker job claimed": seen[r.get("job")] += 1
bad = [j for j in jobs if seen[j] != 1] + [j for j in seen if j not in jobs]
print(" ".join(f"{j}:{seen[j]}" for j in bad) if bad else "ok")
' "$(IFS=,; echo "${jobs[*]}")")
  [ "$claims" = ok ] || { echo "FAULT: jobs not claimed exactly once (job:claims): $claims" >&2; exit 1; }
  local done_sum audits
  done_sum=$(sql -c "SELECT coalesce(sum(jobs_done), 0) FROM worker_nodes WHERE id IN ($ids)")
  audits=$(sql -c "SELECT count(*) FROM audit_events WHERE action = 'job.completed' AND target IN ($jl)")
  [ "$done_sum" = "$NJOBS" ] && [ "$audits" = "$NJOBS" ] \
    || { echo "FAULT: $NJOBS jobs, the nodes count $done_sum done, the audit log $audits completions" >&2; exit 1; }
  local per
  per=$(sql -c "SELECT string_agg(jobs_done::text, '/' ORDER BY label) FROM worker_nodes WHERE id IN ($ids)")
  JPH[$n]=$(python3 -c "print(f'{$NJOBS / ($t1 - $t0) * 3600:.1f}')")
  printf 'workers %d: %d jobs in %.1f s, %s jobs/hour (per node %s), each job claimed once\n' \
    "$n" "$NJOBS" "$(python3 -c "print($t1 - $t0)")" "${JPH[$n]}" "$per"
  LAST_ASSETS=("${assets[@]}")
}

# --- edges -------------------------------------------------------------------
declare -A RPS
EDGE_PIDS=()
CGROUPS=()
edge_set=0
# Holds edge pid $1 (the i-th, $2) to EDGE_QUOTA percent of a core, over
# 10 ms periods: over the default 100 ms a held edge sleeps 90 ms at a time,
# and a queue of 64 connections then waits past wrk's 2 s timeout.
quota_edge() {
  [ -n "$EDGE_QUOTA" ] || return 0
  local d
  if [ -f /sys/fs/cgroup/cgroup.controllers ]; then
    d=/sys/fs/cgroup/vostrel-scale-$id-e$2
    mkdir -p "$d"
    echo "$((EDGE_QUOTA * 100)) 10000" > "$d/cpu.max"
  else
    d=/sys/fs/cgroup/cpu/vostrel-scale-$id-e$2
    mkdir -p "$d"
    echo 10000 > "$d/cpu.cfs_period_us"
    echo $((EDGE_QUOTA * 100)) > "$d/cpu.cfs_quota_us"
  fi
  echo "$1" > "$d/cgroup.procs"
  CGROUPS+=("$d")
}
start_edges() {
  local n=$1 i urls=()
  EDGE_PIDS=()
  edge_set=$((edge_set + 1))
  local label=edges$edge_set
  for i in $(seq 1 "$n"); do
    local tok ip=10.44.0.$((20 + i))
    tok=$(token vek)
    sql -c "INSERT INTO edge_nodes (label, token_hash) VALUES ('$label-$i', '$(hash "$tok")')" >/dev/null
    ip netns exec "vs$id-e$i" taskset -c "${CORES_NODES[$((i - 1))]}" env -i PATH="$PATH" HOME=/root \
      VOSTREL_EDGE_ADDR="$ip:8081" VOSTREL_EDGE_BASE_URL="http://$ip:8081" \
      VOSTREL_EDGE_BROKER_URL="$api" VOSTREL_EDGE_TOKEN="$tok" \
      VOSTREL_PLAYBACK_PUBLIC_KEY="$VOSTREL_PLAYBACK_PUBLIC_KEY" VOSTREL_LOG_FORMAT=json \
      VOSTREL_EDGE_CACHE_MB="$EDGE_CACHE_MB" \
      "$BIN/vostrel-edge" > "$WORK/logs/$label-e$i.log" 2>&1 &
    EDGE_PIDS+=($!)
    PIDS+=($!)
    quota_edge "$!" "$i"
  done
  for i in $(seq 1 "$n"); do
    local ok=
    for _ in $(seq 1 300); do
      ip netns exec "$NS_LB" curl -fsS "http://10.44.0.$((20 + i)):8081/healthz" >/dev/null 2>&1 && { ok=1; break; }
      sleep 0.1
    done
    [ -n "$ok" ] || { tail -n 20 "$WORK/logs/$label-e$i.log" >&2; echo "edge $i did not start" >&2; exit 1; }
  done
  # The edges' reported URLs, as the Edges page lists them.
  for _ in $(seq 1 300); do
    [ "$(sql -c "SELECT count(*) FROM edge_nodes WHERE label LIKE '$label-%' AND public_url <> ''")" = "$n" ] && break
    sleep 0.1
  done
  mapfile -t urls < <(sql -c "SELECT public_url FROM edge_nodes WHERE label LIKE '$label-%' ORDER BY label")
  [ "${#urls[@]}" = "$n" ] || { echo "the edges reported ${#urls[@]} URLs, want $n" >&2; exit 1; }
  lb_config "${urls[@]}"
}
stop_edges() {
  local p
  [ -f "$WORK/nginx/nginx.pid" ] && kill -QUIT "$(cat "$WORK/nginx/nginx.pid")" 2>/dev/null || true
  for _ in $(seq 1 100); do [ -f "$WORK/nginx/nginx.pid" ] || break; sleep 0.1; done
  for p in "${EDGE_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${EDGE_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
}

# The console's generator, compiled from its TypeScript with the console's
# own esbuild, run on the edges' URLs; then placed in an nginx.conf the way
# its header says (conf.d, with the map its last lines ask for), with a
# self-signed certificate at its placeholder paths.
gen_dir=$WORK/gen
build_generator() {
  mkdir -p "$gen_dir"
  if [ ! -x "$root/webui/node_modules/.bin/esbuild" ]; then
    (cd "$root/webui" && bash scripts/ensure-deps.sh >/dev/null)
  fi
  "$root/webui/node_modules/.bin/esbuild" "$root/webui/src/lib/installers.ts" --bundle --format=esm \
    --platform=node --log-level=warning --outfile="$gen_dir/installers.mjs"
  cat > "$gen_dir/gen.mjs" <<'JS'
import { edgeHostList, nginxEdgeConfig } from "./installers.mjs";
process.stdout.write(nginxEdgeConfig(edgeHostList(process.argv.slice(2))));
JS
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=$LB_IP" \
    -keyout "$gen_dir/cert.key" -out "$gen_dir/cert.crt" 2>/dev/null
}
lb_config() {
  local d=$WORK/nginx
  rm -rf "$d"
  mkdir -p "$d/conf.d" "$d/ssl"
  node "$gen_dir/gen.mjs" "$@" > "$d/conf.d/vostrel-edges.conf"
  local host
  host=$(sed -n 's/^ *ssl_certificate  *\/etc\/nginx\/ssl\/\(.*\)\.crt;.*/\1/p' "$d/conf.d/vostrel-edges.conf" | head -n1)
  cp "$gen_dir/cert.crt" "$d/ssl/$host.crt"
  cp "$gen_dir/cert.key" "$d/ssl/$host.key"
  sed -i "s#/etc/nginx/ssl/#$d/ssl/#" "$d/conf.d/vostrel-edges.conf"
  local workers
  workers=$(taskset -c "$CORES_LB" nproc)
  cat > "$d/nginx.conf" <<CONF
daemon on;
worker_processes $workers;
pid $d/nginx.pid;
error_log $d/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  include $d/conf.d/*.conf;
}
CONF
  chown -R nobody "$d"
  ip netns exec "$NS_LB" taskset -c "$CORES_LB" nginx -p "$d" -e "$d/error.log" -c "$d/nginx.conf" -t -q \
    || { cat "$d/conf.d/vostrel-edges.conf" >&2; echo "nginx refuses the generated config" >&2; exit 1; }
  ip netns exec "$NS_LB" taskset -c "$CORES_LB" nginx -p "$d" -e "$d/error.log" -c "$d/nginx.conf"
  for _ in $(seq 1 100); do [ -s "$d/nginx.pid" ] && break; sleep 0.1; done
}

# GET through the balancer; a refusal shows its answer and the edges' last lines.
lbget() {
  local out code
  out=$(ip netns exec "$NS_LB" curl -sSk -w '\n%{http_code}' "$1")
  code=${out##*$'\n'}
  if [ "$code" != 200 ]; then
    echo "FAULT: $code from the balancer for $1: ${out%$'\n'*}" >&2
    tail -n 5 "$WORK"/logs/edges"$edge_set"-e*.log >&2
    exit 1
  fi
  printf '%s\n' "${out%$'\n'*}"
}

# The segments of the packaged assets, through the balancer: a wrk script
# that cycles over them.
segment_script() {
  local a urls=() master media seg base
  for a in "$@"; do
    out=$(apicall POST "/v1/assets/$a/playback" '{}')
    [ "${out##*$'\n'}" = 200 ] || { echo "playback answered ${out##*$'\n'}: ${out%$'\n'*}" >&2; exit 1; }
    master=$(echo "${out%$'\n'*}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["url"])')
    media=$(lbget "$master" | grep -v '^#' | grep . | head -n1)
    [[ $media == http* ]] || media=${master%/*}/$media
    base=${media%/*}
    while read -r seg; do
      [[ $seg == http* ]] || seg=$base/$seg
      urls+=("${seg#"$lb"}")
    done < <(lbget "$media" | grep -v '^#' | grep .)
  done
  [ "${#urls[@]}" -gt 0 ] || { echo "no segments found" >&2; exit 1; }
  ip netns exec "$NS_LB" curl -fsSk -o "$WORK/seg.bin" "$lb${urls[0]}" \
    || { echo "a segment is refused through the balancer: ${urls[0]}" >&2; exit 1; }
  SEG_BYTES=$(stat -c %s "$WORK/seg.bin")
  NSEGS=${#urls[@]}
  {
    echo "local paths = {"
    printf '  "%s",\n' "${urls[@]}"
    echo "}"
    cat <<'LUA'
local i = 0
request = function()
  i = i % #paths + 1
  return wrk.format("GET", paths[i])
end
LUA
  } > "$WORK/segments.lua"
}
wrk_round() { # prints requests/s; fails on any refused request
  local out
  # Mid-round, the balancer's open connections to the edges (about one per
  # client connection whether or not they are reused).
  (sleep "$((DUR / 2))"; ip netns exec "$NS_LB" ss -Htn state established '( dport = :8081 )' | wc -l \
    > "$WORK/upstream-conns") &
  out=$(ip netns exec "$NS_LB" taskset -c "$CORES_LB" wrk -t "$(taskset -c "$CORES_LB" nproc)" -c "$CONNS" -d "${DUR}s" \
    -s "$WORK/segments.lua" "$lb/")
  echo "$out" > "$WORK/logs/wrk-last.txt"
  if grep -q "Non-2xx\|Socket errors" <<< "$out"; then
    echo "FAULT: refused or failed segment requests:" >&2
    echo "$out" >&2
    exit 1
  fi
  wait
  awk '/^Requests\/sec:/ {print $2}' <<< "$out"
}

echo "cores: api $CORES_API, balancer and wrk $CORES_LB, nodes ${CORES_NODES[*]}${EDGE_QUOTA:+, each edge held to $EDGE_QUOTA % of its core}; load: $(uptime)"
LAST_ASSETS=()
if [ "$WHAT" = workers ] || [ "$WHAT" = all ]; then
  echo "clips: $NCLIPS x $CLIP_SECS s $CLIP_SIZE, default ladder (h264); $NJOBS jobs a round"
  for n in $NODES; do run_workers "$n"; done
  first=${NODES%% *}
  for n in $NODES; do
    [ "$n" = "$first" ] && continue
    echo "workers $n against $first: $(python3 -c "print(f'{${JPH[$n]} / ${JPH[$first]}:.2f}')") x"
    echo "ratio: $(python3 -c "print(f'{${JPH[$n]} / ${JPH[$first]}:.2f}')") (goal $((n / first)))"
  done
  echo "load after the workers: $(uptime)"
fi
if [ "$WHAT" = edges ] || [ "$WHAT" = all ]; then
  if [ "${#LAST_ASSETS[@]}" -eq 0 ]; then
    # Packaged assets to serve: one local-mode round with a single worker.
    n1=${NODES%% *}
    NJOBS_SAVED=$NJOBS
    NJOBS=$NCLIPS
    run_workers "$n1" >/dev/null
    NJOBS=$NJOBS_SAVED
  fi
  build_generator
  segment_assets=("${LAST_ASSETS[@]:0:$NCLIPS}")
  declare -A SAMPLES
  for n in $NODES; do SAMPLES[$n]=""; done
  for r in $(seq 1 "$ROUNDS"); do
    order=$NODES
    [ $((r % 2)) -eq 0 ] && order=$(echo "$NODES" | tr ' ' '\n' | tac | tr '\n' ' ')
    for n in $order; do
      start_edges "$n"
      segment_script "${segment_assets[@]}"
      c0=$(api_cpu)
      rps=$(wrk_round)
      c1=$(api_cpu)
      stop_edges
      SAMPLES[$n]="${SAMPLES[$n]} $rps"
      echo "edges $n, round $r: $rps segment requests/s ($(cat "$WORK/upstream-conns") balancer connections to the edges," \
        "the API $(python3 -c "print(f'{$c1 - $c0:.2f}')") CPU s)"
    done
  done
  echo "segments: $NSEGS (first $SEG_BYTES bytes), wrk $CONNS connections ${DUR}s over TLS through nginx $(nginx -v 2>&1 | sed 's/.*\///')"
  for n in $NODES; do
    RPS[$n]=$(python3 -c "import statistics,sys; print(f'{statistics.median(map(float, sys.argv[1:])):.0f}')" ${SAMPLES[$n]})
    echo "edges $n: median ${RPS[$n]} segment requests/s (rounds:${SAMPLES[$n]})"
  done
  first=${NODES%% *}
  for n in $NODES; do
    [ "$n" = "$first" ] && continue
    echo "ratio: $(python3 -c "print(f'{${RPS[$n]} / ${RPS[$first]}:.2f}')") (goal $((n / first)))"
  done
  echo "load after the edges: $(uptime)"
fi
