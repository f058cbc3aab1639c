#!/usr/bin/env bash
# vostrel-cli install on a host made here, then the operations an operator
# runs on it. The host is a network namespace with a mount namespace over
# /etc, /var/lib, /opt, /run and /var/log, its own PostgreSQL and Redis as
# Debian leaves them, and the recording systemctl of the move test, which runs
# each unit's ExecStart as its User= with its EnvironmentFile= lines.
# install writes into a scratch root (VOSTREL_ROOT); the host's /etc/vostrel,
# /etc/systemd/system, /opt/vostrel, /var/lib/vostrel and /var/log/vostrel are
# that root's folders, so the programs start from exactly what install wrote,
# as the user and database roles it made. Then: a live publish, backup,
# doctor, update to a release of scripts/release, rollback, and the update
# again. Exits 77 when it cannot make the host (not root, no netns).
set -euo pipefail
skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
for c in ip unshare nsenter python3 curl redis-server redis-cli ffmpeg visudo runuser useradd; do
  command -v "$c" >/dev/null || skip "$c is missing"
done
pgbin=/usr/lib/postgresql/15/bin
[ -x "$pgbin/initdb" ] || skip "PostgreSQL 15 server binaries are missing"
bin=${VOSTREL_TEST_BIN:?VOSTREL_TEST_BIN}
srcdir=${VOSTREL_SOURCE_DIR:?VOSTREL_SOURCE_DIR}
here=$(cd "$(dirname "$0")" && pwd)
scale=${VOSTREL_TEST_TIME_SCALE:-1}
tag=ih$$
work=$(mktemp -d "${TMPDIR:-/tmp}/vostrel-host.XXXXXX")
chmod 755 "$work"
ip netns add "$tag" 2>/dev/null || skip "cannot make a network namespace"
hostpid=""
cleanup() {
  set +e
  # Everything the host started lives in its namespaces: end it there.
  for p in $(ip netns pids "$tag" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  ip netns del "$tag" 2>/dev/null
  sleep 0.2
  [ -n "${KEEP_WORK:-}" ] && { echo "work kept in $work"; return; }
  rm -rf "$work"
}
trap cleanup EXIT
log() { echo "[$(date -u +%T)] $*"; }
die() {
  echo "FAIL: $*" >&2
  for f in "$work"/log/*.log "$work"/root/var/log/vostrel/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -n 30 "$f"; } >&2; done
  exit 1
}
waitfor() {
  local secs=$1 what=$2; shift 2
  local end=$(( $(date +%s) + ${secs%.*} * ${scale%.*} ))
  until "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$end" ] || die "timed out waiting for $what"
    sleep 0.2
  done
}

root=$work/root
mkdir -p "$work"/{etc.u,etc.w,lib.u,lib.w,opt,run,log,sbin} \
  "$root"/{etc/vostrel,etc/systemd/system,opt/vostrel,var/lib/vostrel,var/log/vostrel}
cp "$here/../move/systemctl.sh" "$work/sbin/systemctl"
ip -n "$tag" link set lo up
ip netns exec "$tag" unshare -m --propagation private bash -c '
  set -e; d=$1; r=$1/root
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$d/etc.u,workdir=$d/etc.w" /etc
  mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$d/lib.u,workdir=$d/lib.w" /var/lib
  mount --bind "$d/opt" /opt
  mount --bind "$d/log" /var/log
  mount --bind "$d/sbin" /usr/local/sbin
  mount -t tmpfs tmpfs /run
  for p in etc/vostrel etc/systemd/system opt/vostrel var/lib/vostrel var/log/vostrel; do
    mkdir -p "/$p"; mount --bind "$r/$p" "/$p"
  done
  mkdir -p /run/postgresql /run/systemd/system
  chown postgres:postgres /run/postgresql
  touch "$d/ready"
  exec sleep 100000' sh "$work" &
hostpid=$!
disown
waitfor 10 "the host" test -f "$work/ready"
# Commands on the host see only a login's environment, never the settings of
# the test run (scripts/test exports its own database URLs).
h() {
  nsenter -t "$hostpid" -n -m -- env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 "$@"
}
# The operator's commands run in the executor's test mode on the scratch root.
cli() { h env VOSTREL_ROOT="$root" /opt/vostrel/bin/vostrel-cli "$@"; }

h bash -c "set -e; install -d -o postgres -g postgres -m 0700 /var/lib/postgresql/host
  echo /var/lib/postgresql/host > /etc/fake-pgdata
  runuser -u postgres -- $pgbin/initdb -D /var/lib/postgresql/host -A peer --auth-host=scram-sha-256 >/dev/null
  printf \"listen_addresses = '127.0.0.1'\nunix_socket_directories = '/run/postgresql'\nport = 5432\nfsync = off\n\" >> /var/lib/postgresql/host/postgresql.conf
  export PATH=$pgbin:\$PATH
  systemctl start postgresql redis"
log "host made"

# A signed release of this build's programs, on a release host of its own.
version=$("$bin/vostrel-cli" version | sed 's/^vostrel-cli //')
pub=$("$bin/vostrel-release" keygen --secret-out "$work/release.key")
"$srcdir/scripts/release" --key "$work/release.key" --out "$work/rel" --bin-dir "$bin" --level 1 --version "$version" \
  >/dev/null
(cd "$work/rel" && exec nsenter -t "$hostpid" -n -- python3 -m http.server 18600 --bind 127.0.0.1 \
  >"$work/log/release-host.log" 2>&1) &
disown
base=http://127.0.0.1:18600
waitfor 10 "the release host" h curl -fsS -o /dev/null "$base/latest.txt"
log "release $version built"

# The newer release the update takes, with a file the older one lacks, made
# while the installed host is exercised.
next=$(echo "$version" | awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 1 }')
mkdir -p "$work/extra/share/vostrel" "$work/rel2"
echo "release $next" > "$work/extra/share/vostrel/notes.txt"
"$srcdir/scripts/release" --key "$work/release.key" --out "$work/rel2" --bin-dir "$bin" --level 1 --version "$next" \
  --extra "$work/extra" >"$work/log/release2.log" 2>&1 &
rel2=$!

# install, as a fresh host's operator runs it: the bundle from the release host.
h env VOSTREL_ROOT="$root" "$bin/vostrel-cli" install --skip-packages --skip-firewall --skip-harden \
  --release-base "$base" --pubkey "$pub" >"$work/log/install.out" 2>&1 ||
  die "install: $(tail -n 20 "$work/log/install.out")"
grep -q "^install complete.$" "$work/log/install.out" || die "install did not complete: $(cat "$work/log/install.out")"
cmp -s "$bin/vostrel-api" "$root/opt/vostrel/bin/vostrel-api" || die "the installed vostrel-api is not the released one"
log "installed"

api() { h curl -sS --max-time 10 "$@"; }
waitfor 60 "the API" api -f -o /dev/null http://127.0.0.1:8080/healthz
waitfor 60 "the edge" api -o /dev/null http://127.0.0.1:8081/
waitfor 60 "live's RTMP port" h bash -c 'exec 3<>/dev/tcp/127.0.0.1/1935'
# Each program runs as the service user, and the database sees only the roles install made.
for s in vostrel-api vostrel-worker vostrel-edge vostrel-live; do
  users=$(for p in $(ip netns pids "$tag"); do
    if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$s" ]; then h ps -o user= -p "$p"; fi
  done | sort -u)
  [ "$users" = vostrel ] || die "$s runs as '$users'"
done
# The worker finds the packager the release installed beside it.
waitfor 30 "the worker" h grep -q "worker ready" /var/log/vostrel-worker.log
h grep -q "no packager found" /var/log/vostrel-worker.log && die "the installed worker finds no packager"
psql_su() { h runuser -u postgres -- psql -X -q -A -t -v ON_ERROR_STOP=1 -d vostrel -c "$1"; }
roles=$(psql_su "SELECT string_agg(DISTINCT usename, ',' ORDER BY usename) FROM pg_stat_activity
  WHERE datname = 'vostrel' AND pid <> pg_backend_pid()")
[ "$roles" = "vostrel_admin,vostrel_app" ] || die "the programs connect as: $roles"

# A tenant made by the CLI, as the operator would.
email=owner@example.test password='correct horse battery'
printf '%s\n' "$password" | cli tenant create --name "Live Owner" --slug live-owner --email "$email" --password-file - \
  >"$work/log/tenant.out" 2>&1 || die "tenant create: $(cat "$work/log/tenant.out")"
tenant=$(psql_su "SELECT id FROM tenants WHERE slug = 'live-owner'")
# The only fixture write: live and webhooks are capabilities the platform
# operator grants in the console; the test grants them as the database superuser.
psql_su "UPDATE tenants SET capabilities = capabilities || '{\"live\":true,\"webhooks\":true}' WHERE id = '$tenant'"
token=$(api -f -H 'Content-Type: application/json' -X POST http://127.0.0.1:8080/v1/auth/login \
  -d "{\"email\":\"$email\",\"password\":\"$password\"}" | python3 -c 'import json,sys; print(json.load(sys.stdin)["access_token"])') ||
  die "login"
auth=(-H "Authorization: Bearer $token")
key=$(api -f "${auth[@]}" -H 'Content-Type: application/json' -X POST http://127.0.0.1:8080/v1/stream-keys \
  -d '{"name":"studio"}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["key"])') || die "stream key"

# A webhook's signing secret is sealed under the key install wrote, and the
# listing opens it again.
api -f "${auth[@]}" -H 'Content-Type: application/json' -X POST http://127.0.0.1:8080/v1/webhooks \
  -d '{"url":"https://hooks.example.test/vostrel"}' >"$work/log/webhook.out" 2>&1 ||
  die "webhook create: $(cat "$work/log/webhook.out")"
api -f "${auth[@]}" http://127.0.0.1:8080/v1/webhooks >/dev/null || die "webhook list"
[[ "$(psql_su "SELECT secret FROM webhooks LIMIT 1")" == v1:* ]] || die "the webhook secret is not sealed"

# A live publish: the session goes live and plays through the edge.
h ffmpeg -nostdin -v error -re -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i sine=frequency=440 -t 60 \
  -c:v libx264 -preset veryfast -g 30 -c:a aac -f flv "rtmp://127.0.0.1:1935/live/$key" \
  >"$work/log/ffmpeg.log" 2>&1 &
ffpid=$!
liveid() {
  api -f "${auth[@]}" http://127.0.0.1:8080/v1/live | python3 -c '
import json, sys
s = [x["id"] for x in json.load(sys.stdin)["live_streams"] if x["status"] == "live"]
print(s[0]) if s else sys.exit(1)'
}
waitfor 60 "the stream to go live" liveid
stream=$(liveid)
playlist() {
  local url
  url=$(api -f "${auth[@]}" -X POST -H 'Content-Type: application/json' -d '{}' \
    "http://127.0.0.1:8080/v1/live/$stream/playback" | python3 -c '
import json, sys
def walk(v):
    if isinstance(v, str) and ".m3u8" in v: print(v); sys.exit(0)
    for x in (v.values() if isinstance(v, dict) else v if isinstance(v, list) else []): walk(x)
walk(json.load(sys.stdin)); sys.exit(1)') || return 1
  echo "$url" > "$work/live.url"
  api -f "$url" > "$work/live.m3u8" || return 1
  # A master names its media playlists; one of them must hold a segment.
  local media
  media=$(grep -v '^#' "$work/live.m3u8" | head -n1)
  [ -n "$media" ] || return 1
  case "$media" in http*) ;; *) media="${url%/*}/$media" ;; esac
  api -f "$media" | grep '^#EXTINF' >/dev/null
}
waitfor 90 "a live playlist with a segment through the edge" playlist
# $! is the subshell that runs h; the publisher is its child, and ending only
# the subshell would leave it publishing to the end of its 60 seconds.
pkill -TERM -P "$ffpid" 2>/dev/null; kill "$ffpid" 2>/dev/null; wait "$ffpid" 2>/dev/null || true
notlive() { ! liveid; }
waitfor 60 "the session to end" notlive
log "live publish played through the edge"

# backup with the installed files and roles: the dump holds the tenant's rows
# (behind row-level security), the archive the live recording's storage.
cli backup --out /var/lib/vostrel/backups >"$work/log/backup.out" 2>&1 || die "backup: $(cat "$work/log/backup.out")"
grep -q "(dry-run)" "$work/log/backup.out" && die "a real backup reported as a dry run"
folder=$(sed -n 's/^backup written: //p' "$work/log/backup.out")
[ -n "$folder" ] || die "no backup folder named: $(cat "$work/log/backup.out")"
# (grep reads to the end: an early exit would fail the pipe)
h gunzip -c "$folder/db.sql.gz" >"$work/dump.sql"
grep -F "live-owner" "$work/dump.sql" >/dev/null || die "the dump lacks the tenant's rows"
grep -F "$(psql_su "SELECT key_hash FROM stream_keys LIMIT 1")" "$work/dump.sql" >/dev/null ||
  die "the dump lacks the stream key (row-level security)"
h tar tzf "$folder/storage.tar.gz" >"$work/archive.txt"
grep -F "t/$tenant/live/$stream/" "$work/archive.txt" >/dev/null || die "the archive lacks the live storage"
log "backup written"

# restore, as the operator runs it on the installed host with the installed
# files and roles: what changed after the backup is back as it was, and the
# platform serves again.
hooks() { api -f "${auth[@]}" http://127.0.0.1:8080/v1/webhooks | python3 -c '
import json, sys
d = json.load(sys.stdin)
items = d if isinstance(d, list) else next(v for v in d.values() if isinstance(v, list))
print(" ".join(sorted(h["id"] for h in items)))'; }
hook=$(hooks) || die "webhook list before the change"
[ -n "$hook" ] || die "no webhook to change"
api -f "${auth[@]}" -X DELETE "http://127.0.0.1:8080/v1/webhooks/$hook" >/dev/null || die "webhook delete"
api -f "${auth[@]}" -H 'Content-Type: application/json' -X POST http://127.0.0.1:8080/v1/stream-keys \
  -d '{"name":"made after the backup"}' >/dev/null || die "second stream key"
[ -z "$(hooks)" ] || die "the webhook is still listed after its delete"
h rm -rf "/var/lib/vostrel/storage/t/$tenant/live"
h touch /var/lib/vostrel/storage/after-backup.txt
cli restore --from "$folder" --yes >"$work/log/restore.out" 2>&1 || die "restore: $(cat "$work/log/restore.out")"
grep -q "^restore complete.$" "$work/log/restore.out" || die "restore: $(cat "$work/log/restore.out")"
healthy() { waitfor 60 "the API after $1" api -f -o /dev/null http://127.0.0.1:8080/healthz; }
healthy restore
[ "$(hooks)" = "$hook" ] || die "after the restore the webhooks are '$(hooks)', not '$hook'"
[ "$(psql_su "SELECT string_agg(name, ',') FROM stream_keys")" = studio ] ||
  die "after the restore the stream keys are $(psql_su "SELECT string_agg(name, ',') FROM stream_keys")"
h tar tzf "$folder/storage.tar.gz" | sort >"$work/archive.sorted"
h bash -c 'cd /var/lib/vostrel/storage && find . -mindepth 1 -type f' | sort >"$work/restored.files"
grep -v '/$' "$work/archive.sorted" >"$work/archive.files"
cmp -s "$work/archive.files" "$work/restored.files" ||
  die "the restored storage differs from the archive: $(diff "$work/archive.files" "$work/restored.files" | head)"
[ "$(h stat -c %U "/var/lib/vostrel/storage/t/$tenant/live")" = vostrel ] || die "the restored storage is not the service user's"
# The services run again from their units with the installed roles, on the migrated schema.
connected() {
  [ "$(psql_su "SELECT string_agg(DISTINCT usename, ',' ORDER BY usename) FROM pg_stat_activity
    WHERE datname = 'vostrel' AND pid <> pg_backend_pid()")" = "vostrel_admin,vostrel_app" ]
}
waitfor 60 "the programs to connect again as the installed roles" connected
api -f -o /dev/null "${auth[@]}" http://127.0.0.1:8080/v1/live || die "the session does not work after the restore"
api -f -H 'Content-Type: application/json' -X POST http://127.0.0.1:8080/v1/auth/login \
  -d "{\"email\":\"$email\",\"password\":\"$password\"}" -o /dev/null || die "login after the restore"
log "restored"

cli doctor >"$work/log/doctor.out" 2>&1 || die "doctor: $(cat "$work/log/doctor.out")"
grep -q '^\[FAIL\]' "$work/log/doctor.out" && die "doctor: $(cat "$work/log/doctor.out")"
grep -q '^summary: OK' "$work/log/doctor.out" || die "doctor: $(cat "$work/log/doctor.out")"
cat "$work/log/doctor.out"

# The newer release goes on the release host.
wait "$rel2" || die "release $next: $(cat "$work/log/release2.log")"
cp -a "$work/rel2"/. "$work/rel"/
record() { h python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["version"])' /opt/vostrel/var/release/manifest.json; }
update() {
  cli update --install-dir /opt/vostrel --release-base "$base" --pubkey "$pub" >"$work/log/update$1.out" 2>&1 ||
    die "update $1: $(cat "$work/log/update$1.out")"
  grep -q "^update applied: version $next " "$work/log/update$1.out" || die "update $1: $(cat "$work/log/update$1.out")"
  [ "$(record)" = "$next" ] || die "after update $1 the record says $(record)"
  [ "$(cat "$root/opt/vostrel/share/vostrel/notes.txt")" = "release $next" ] || die "update $1 left no notes"
  healthy "update $1"
}
update 1
log "updated to $next"

cli rollback --install-dir /opt/vostrel >"$work/log/rollback.out" 2>&1 || die "rollback: $(cat "$work/log/rollback.out")"
grep -q "^services restarted.$" "$work/log/rollback.out" || die "rollback: $(cat "$work/log/rollback.out")"
[ "$(record)" = "$version" ] || die "after rollback the record says $(record)"
healthy rollback
log "rolled back to $version"

update 2
# The platform still serves the tenant from the installed units.
api -f -o /dev/null "${auth[@]}" http://127.0.0.1:8080/v1/live || die "the API after the second update"
log "update re-applied"
echo "PASS"
