#!/usr/bin/env bash
# vostrel-cli migrate-brain between two hosts made here: each a network
# namespace (joined by a veth pair on a private /30) with its own mount
# namespace over /etc, /var/lib, /opt, /run and /var/log, its own PostgreSQL
# and Redis, and a recording stand-in for systemctl. Both are installed by the
# signed install.sh of a release scripts/release makes, served by a release
# host on the source; a stand-in DNS API on the source holds the API's and
# the edge's records and takes the flip. Players reach both names only
# through those records.
# Exits 77 when it cannot make the hosts (not root, no netns, no sshd).
set -euo pipefail
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
for c in ip unshare nsenter python3 ssh ssh-keygen /usr/sbin/sshd redis-server; do
  command -v "$c" >/dev/null || skip "$c is missing"
done
pgbin=/usr/lib/postgresql/15/bin
[ -x "$pgbin/initdb" ] || skip "PostgreSQL 15 server binaries are missing"
bin=${VOSTREL_TEST_BIN:?VOSTREL_TEST_BIN}
srcdir=${VOSTREL_SOURCE_DIR:?VOSTREL_SOURCE_DIR}
here=$(cd "$(dirname "$0")" && pwd)
scale=${VOSTREL_TEST_TIME_SCALE:-1}
tag=mv$$
work=$(mktemp -d "${TMPDIR:-/tmp}/vostrel-move.XXXXXX")
chmod 755 "$work"
ip netns add "${tag}s" 2>/dev/null || skip "cannot make a network namespace"
ip netns add "${tag}t"
declare -A pid
cleanup() {
  set +e
  for h in s t; do
    if [ -n "${pid[$h]:-}" ]; then
      # Everything the host started lives in its namespaces: end it there.
      for p in $(ip netns pids "$tag$h" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    fi
    ip netns del "$tag$h" 2>/dev/null
  done
  sleep 0.2
  [ -n "${KEEP_WORK:-}" ] && { echo "work kept in $work"; return; }
  rm -rf "$work"
}
trap cleanup EXIT
log() { echo "[$(date -u +%T)] $*"; }
die() { echo "FAIL: $*" >&2; for f in "$work"/*/log/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; } >&2; done; exit 1; }
# Bounded wait on a condition, stretched by the time scale.
waitfor() {
  local secs=$1 what=$2; shift 2
  local end=$(( $(date +%s) + ${secs%.*} * ${scale%.*} ))
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$end" ] || die "timed out waiting for $what"
    sleep 0.2
  done
}

ip link add "${tag}a" netns "${tag}s" type veth peer name "${tag}b" netns "${tag}t"
src_ip=10.88.0.1 tgt_ip=10.88.0.2
ip -n "${tag}s" addr add "$src_ip/30" dev "${tag}a"
ip -n "${tag}t" addr add "$tgt_ip/30" dev "${tag}b"
for h in s t; do
  ip -n "$tag$h" link set lo up
done
ip -n "${tag}s" link set "${tag}a" up
ip -n "${tag}t" link set "${tag}b" up

# A host: its namespaces are held by a sleeping process that nsenter joins.
mkhost() {
  local h=$1 d=$work/$1
  mkdir -p "$d"/{etc.u,etc.w,lib.u,lib.w,opt,run,log,sbin}
  cp "$here/systemctl.sh" "$d/sbin/systemctl"
  ip netns exec "$tag$h" unshare -m --propagation private bash -c '
    set -e; d=$1
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$d/etc.u,workdir=$d/etc.w" /etc
    mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$d/lib.u,workdir=$d/lib.w" /var/lib
    mount --bind "$d/opt" /opt
    mount --bind "$d/log" /var/log
    mount --bind "$d/sbin" /usr/local/sbin
    mount -t tmpfs tmpfs /run
    mkdir -p /run/postgresql /run/sshd /run/systemd/system
    chown postgres:postgres /run/postgresql
    touch "$d/ready"
    exec sleep 100000' sh "$d" &
  pid[$h]=$!
  disown
  waitfor 10 "host $h" test -f "$d/ready"
}
hs() { nsenter -t "${pid[s]}" -n -m -- "$@"; }
ht() { nsenter -t "${pid[t]}" -n -m -- "$@"; }
inhost() { local h=$1; shift; nsenter -t "${pid[$h]}" -n -m -- "$@"; }

mkhost s
mkhost t
# Each host's PostgreSQL and Redis, as Debian's packages would leave them.
for h in s t; do
  inhost "$h" bash -c "set -e; rm -rf /var/lib/postgresql/move; install -d -o postgres -g postgres -m 0700 /var/lib/postgresql/move
    echo /var/lib/postgresql/move > /etc/fake-pgdata
    runuser -u postgres -- $pgbin/initdb -D /var/lib/postgresql/move -A peer --auth-host=scram-sha-256 >/dev/null
    printf \"listen_addresses = '127.0.0.1'\nunix_socket_directories = '/run/postgresql'\nport = 5432\nfsync = off\n\" >> /var/lib/postgresql/move/postgresql.conf
    echo 'host all all 0.0.0.0/0 scram-sha-256' >> /var/lib/postgresql/move/pg_hba.conf
    export PATH=$pgbin:\$PATH
    systemctl start postgresql redis"
done
log "hosts made: source $src_ip, target $tgt_ip"

# The target's sshd, reached from the source with a key of this run.
ssh-keygen -q -t ed25519 -N '' -f "$work/id" >/dev/null
ssh-keygen -q -t ed25519 -N '' -f "$work/hostkey" >/dev/null
cp "$work/id.pub" "$work/authorized_keys"
cat > "$work/sshd_config" <<EOF
ListenAddress $tgt_ip
Port 22
HostKey $work/hostkey
PermitRootLogin prohibit-password
AuthorizedKeysFile $work/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
PidFile /run/sshd.pid
SetEnv PATH=/usr/local/sbin:$pgbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
EOF
ht /usr/sbin/sshd -f "$work/sshd_config" -E "$work/t/log/sshd.log" || skip "sshd does not start"
cat > "$work/ssh_config" <<EOF
Host target
  HostName $tgt_ip
  User root
  IdentityFile $work/id
  IdentitiesOnly yes
  StrictHostKeyChecking no
  UserKnownHostsFile /dev/null
  LogLevel ERROR
EOF
waitfor 10 "sshd on the target" hs ssh -F "$work/ssh_config" -o BatchMode=yes target true

# A signed release of this build's programs, on a release host at the source.
version=$("$bin/vostrel-cli" version | sed 's/^vostrel-cli //')
pub=$("$bin/vostrel-release" keygen --secret-out "$work/release.key")
"$srcdir/scripts/release" --key "$work/release.key" --version "$version" --out "$work/rel" --bin-dir "$bin" \
  --level 1 >/dev/null
log "release $version built"
relport=18500
(cd "$work/rel" && exec nsenter -t "${pid[s]}" -n -- python3 -m http.server "$relport" --bind "$src_ip" \
  >"$work/s/log/release-host.log" 2>&1) &
disown
base=http://$src_ip:$relport
waitfor 10 "the release host" hs curl -fsS -o /dev/null "$base/latest.txt"

domain=video.example.test
edge=edge.example.test
iargs="--skip-packages --skip-firewall --skip-harden --skip-proxy --no-tls --pubkey $pub"
# The source is installed the same way a target will be.
# shellcheck disable=SC2086
hs bash -c "curl -fsS $base/install.sh | bash -s -- --release-base $base --domain $domain --edge-domain $edge $iargs" \
  >"$work/s/log/install.out" 2>&1 || die "source install: $(tail -n 20 "$work/s/log/install.out")"
log "source installed"

# The source's edge and API are reached by port (no proxy on the test hosts).
hs sed -i -e "s|^VOSTREL_APP_BASE_URL=.*|VOSTREL_APP_BASE_URL=http://$domain:8080|" \
  -e "s|^VOSTREL_EDGE_BASE_URL=.*|VOSTREL_EDGE_BASE_URL=http://$edge:8081|" /etc/vostrel/vostrel.env
hs systemctl restart vostrel-api vostrel-edge
api() { local h=$1; shift; inhost "$h" curl -sS --max-time 10 "$@"; }
waitfor 60 "the source API" api s -f -o /dev/null http://127.0.0.1:8080/healthz

# A tenant with a signed-in session.
email=owner@example.test
# Only the test's own fixture rows are written as the database superuser; every
# program runs from its installed unit with the roles install created.
psql_s() { hs runuser -u postgres -- psql -X -q -A -t -v ON_ERROR_STOP=1 -d vostrel -c "$1"; }
psql_s "INSERT INTO platform_settings (key, value) VALUES ('platform.public_signup', '{\"enabled\":true}')
  ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value"
su=$(api s -H 'Content-Type: application/json' -X POST http://127.0.0.1:8080/v1/auth/signup -w ' %{http_code}' \
  -d "{\"name\":\"Move Owner\",\"slug\":\"mover\",\"email\":\"$email\",\"password\":\"correct horse\",\"whatsapp\":\"+44 7700 900123\"}")
[ "${su##* }" = 201 ] || die "signup on the source: $su"
psql_s "UPDATE users SET email_verified = true WHERE email = '$email'"
token=$(api s -f -H 'Content-Type: application/json' -X POST http://127.0.0.1:8080/v1/auth/login \
  -d "{\"email\":\"$email\",\"password\":\"correct horse\"}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])') ||
  die "login on the source"
me() { api "$1" -f http://127.0.0.1:8080/v1/me -H "Authorization: Bearer $token"; }
out=$(me s) || die "the session does not work on the source: $(api s http://127.0.0.1:8080/v1/me -H "Authorization: Bearer $token")"
user=$(echo "$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["user_id"])')
tenant=$(echo "$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["tenant_id"])')
log "source: tenant and session made"

# A ready asset: its rows and its stored output (a master and a media playlist,
# an init and a media segment of opaque bytes) in the source's local storage;
# the verify phase plays it on the target with a link signed by the source's key.
# The slug lets the verify phase ask the target's public API for a link.
asset=$(psql_s "INSERT INTO assets (tenant_id, name, slug) VALUES ('$tenant', 'moved', 'moved-clip') RETURNING id" | head -n1)
psql_s "INSERT INTO stream_videos (asset_id, tenant_id, status) VALUES ('$asset', '$tenant', 'ready')"
hs bash -c "set -e; d=/var/lib/vostrel/storage/t/$tenant/assets/$asset/hls; mkdir -p \$d
  printf '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=200000,RESOLUTION=320x180\nvideo.m3u8\n' > \$d/master.m3u8
  printf '#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:2.0,\nseg1.m4s\n#EXT-X-ENDLIST\n' > \$d/video.m3u8
  head -c 1200 /dev/urandom > \$d/init.mp4; head -c 50000 /dev/urandom > \$d/seg1.m4s
  chown -R vostrel: /var/lib/vostrel/storage"

# Both records start at the source; a player on the source host (its links
# are bound to its address) reaches a name only where its record points.
dnsport=18501
hs python3 "$here/dnsapi.py" "$dnsport" example.test "$work/s" "$domain=$src_ip" "$edge=$src_ip" &
disown
waitfor 10 "the DNS stand-in" test -f "$work/s/dns.$edge"
dns() { cat "$work/s/dns.$1"; }
# A playback link the API behind the public name issues now.
newlink() {
  local pb
  pb=$(api s -X POST "http://$domain:8080/v1/assets/$asset/playback" --resolve "$domain:8080:$(dns "$domain")" \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d '{}') || return 1
  echo "$pb" | python3 -c '
import json, sys
def walk(v):
    if isinstance(v, str) and "master.m3u8" in v: print(v); sys.exit(0)
    for x in (v.values() if isinstance(v, dict) else v if isinstance(v, list) else []): walk(x)
walk(json.load(sys.stdin)); sys.exit(1)'
}
# The master playlist, its variant and a segment, through the public edge name.
# A playlist's reference without a query of its own takes the link's.
play() {
  local url=$1 at base=${1%%master.m3u8*} query=${1#*\?} ref variant
  at=$(dns "$edge")
  get() { inhost s curl -fsS --max-time 10 --resolve "$edge:8081:$at" "$@"; }
  withq() { case "$1" in *\?*) echo "$base$1" ;; *) echo "$base$1?$query" ;; esac; }
  get "$url" >"$work/master.m3u8" || return 1
  ref=$(grep -v '^#' "$work/master.m3u8" | head -n1)
  variant=$(withq "$ref")
  get "$variant" >"$work/variant.m3u8" || return 1
  ref=$(grep -v '^#' "$work/variant.m3u8" | head -n1)
  case "$ref" in seg1.m4s*) ;; *) return 1 ;; esac
  get -o /dev/null "$(withq "$ref")"
}
link=$(newlink) || die "no playback link from the source"
play "$link" || die "the playback link does not play on the source: $link"
# After a move: the link issued before it and a new one both play through the
# public edge name, which now points at the target.
played_after() {
  [ "$(dns "$edge")" = "$tgt_ip" ] || die "the edge's record is $(dns "$edge"), not the target"
  play "$link" || die "the link issued before the $1 move does not play through $edge"
  local fresh
  fresh=$(newlink) || die "no playback link from the target after the $1 move"
  play "$fresh" || die "a link issued after the $1 move does not play through $edge: $fresh"
}

move() {
  hs env VOSTREL_SSH_CONFIG="$work/ssh_config" VOSTREL_CF_API_BASE="http://127.0.0.1:$dnsport" \
    /opt/vostrel/bin/vostrel-cli migrate-brain --target "$tgt_ip" --target-ssh target --domain "$domain" \
    --edge-domain "$edge" --release-base "$base" --pubkey "$pub" --install-args "$iargs" --cf-token test-token \
    --state "${STATE:-/var/lib/vostrel/move.state}" "$@"
}

# dump mode, cut off after the seed, then resumed to the end.
log "move (dump) until seed"
move --mode dump --until seed >"$work/move1.out" 2>&1 || die "move --until seed: $(cat "$work/move1.out")"
grep -q "stopped after seed" "$work/move1.out" || die "the move did not stop after seed: $(cat "$work/move1.out")"
[ "$(dns "$domain")" = "$src_ip" ] || die "the record moved before the flip"
me s >/dev/null || die "the source stopped serving during the seed"
log "move (dump) resumed"
move --mode dump >"$work/move2.out" 2>&1 || die "resumed move: $(cat "$work/move2.out")"
cat "$work/move2.out"
grep -q "^== seed ==" "$work/move2.out" && die "the resumed move ran the seed again"
[ "$(dns "$domain")" = "$tgt_ip" ] || die "the record is $(dns "$domain"), not the target"
me t | grep -q "\"user_id\":\"$user\"" || die "the source's session token does not work on the target"
grep -q "verify: asset $asset plays from the target through a link the target's API issued" "$work/move2.out" ||
  die "the asset did not play on the target"
played_after dump
downtime=$(sed -n 's/^downtime (maintenance on → off): \([0-9]*\) ms$/\1/p' "$work/move2.out" | tail -n1)
[ -n "$downtime" ] || die "no downtime reported"
echo "DOWNTIME dump: ${downtime} ms (maintenance on → DNS flip)"

# Rollback: the record goes back, the source serves again, the target stops.
move --rollback >"$work/rollback.out" 2>&1 || die "rollback: $(cat "$work/rollback.out")"
[ "$(dns "$domain")" = "$src_ip" ] || die "rollback left the record at $(dns "$domain")"
[ "$(dns "$edge")" = "$src_ip" ] || die "rollback left the edge's record at $(dns "$edge")"
waitfor 30 "the source API out of maintenance" me s
waitfor 30 "the target API to stop" bash -c "! nsenter -t ${pid[t]} -n -- curl -fsS -o /dev/null --max-time 2 http://127.0.0.1:8080/healthz"
log "rollback done"

# replicate mode: a standby of the source, promoted at the cutover.
log "move (replicate)"
psql_s "UPDATE users SET name = 'Written after rollback' WHERE email = '$email'"
STATE=/var/lib/vostrel/move-replicate.state move --mode replicate >"$work/move3.out" 2>&1 ||
  die "replicate move: $(cat "$work/move3.out")"
cat "$work/move3.out"
grep -q "standby promoted" "$work/move3.out" || die "the replicate move promoted no standby"
grep -q "verify: asset $asset plays from the target through a link the target's API issued" "$work/move3.out" ||
  die "the asset did not play on the target"
[ "$(dns "$domain")" = "$tgt_ip" ] || die "the record is $(dns "$domain"), not the target"
played_after replicate
# What the replicate move added is gone from both hosts.
[ "$(psql_s "SELECT count(*) FROM pg_roles WHERE rolname = 'vostrel_repl'")" = 0 ] ||
  die "the replication role is left on the source"
[ "$(psql_s "SELECT count(*) FROM pg_replication_slots")" = 0 ] || die "a replication slot is left on the source"
hs grep -q vostrel_repl /var/lib/postgresql/move/pg_hba.conf && die "the replication hba line is left on the source"
[ "$(psql_s "SHOW listen_addresses")" = 127.0.0.1 ] || die "the source listens on $(psql_s "SHOW listen_addresses")"
ht test -e /var/lib/postgresql/.pgpass && die "the replication password file is left on the target"
ht grep -q primary_conninfo /var/lib/postgresql/move/postgresql.auto.conf &&
  die "the target keeps the standby's connection settings"
me t | grep -q "\"user_id\":\"$user\"" || die "the session does not work on the target after the replicate move"
[ "$(ht runuser -u postgres -- psql -X -A -t -d vostrel -c "SELECT name FROM users WHERE email = '$email'")" = \
  "Written after rollback" ] || die "the target lacks a write the source took after the rollback"
downtime_r=$(sed -n 's/^downtime (maintenance on → off): \([0-9]*\) ms$/\1/p' "$work/move3.out" | tail -n1)
[ -n "$downtime_r" ] || die "no downtime reported"
echo "DOWNTIME replicate: ${downtime_r} ms (maintenance on → DNS flip)"
echo "PASS"
