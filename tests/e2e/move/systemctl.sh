#!/usr/bin/env bash
# A stand-in for systemctl on a test host without systemd: every call is
# recorded, the Vostrel units run the program their unit file names (as its
# User=, with its EnvironmentFile= lines), postgresql and redis are driven
# directly, anything else only recorded.
set -uo pipefail
state=/run/fake-systemd
mkdir -p "$state"
echo "$*" >> /var/log/systemctl.calls
unitfile() { echo "/etc/systemd/system/$1.service"; }
pidof_unit() { [ -f "$state/$1.pid" ] && cat "$state/$1.pid"; }
active() {
  case "$1" in
    postgresql) runuser -u postgres -- pg_ctl -D "$(cat /etc/fake-pgdata)" status >/dev/null 2>&1 ;;
    redis|redis-server) redis-cli -p 6379 ping >/dev/null 2>&1 ;;
    *) local p; p=$(pidof_unit "$1") && [ -n "$p" ] && kill -0 "$p" 2>/dev/null ;;
  esac
}
start() {
  active "$1" && return 0
  case "$1" in
    postgresql)
      install -d -o postgres -g postgres /var/log/postgresql
      runuser -u postgres -- pg_ctl -D "$(cat /etc/fake-pgdata)" -l /var/log/postgresql/main.log -w start >/dev/null
      return ;;
    redis|redis-server) redis-server --bind 127.0.0.1 --port 6379 --save '' --daemonize yes >/dev/null; return ;;
  esac
  local f; f=$(unitfile "$1")
  [ -f "$f" ] || return 0
  local exec user envs=()
  exec=$(sed -n 's/^ExecStart=//p' "$f" | head -n1)
  user=$(sed -n 's/^User=//p' "$f" | head -n1)
  while read -r e; do envs+=("$e"); done < <(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$f")
  [ -x "${exec%% *}" ] || return 0
  (
    for e in "${envs[@]}"; do
      [ -f "$e" ] || continue
      while IFS= read -r line || [ -n "$line" ]; do
        case "$line" in ''|'#'*) continue ;; *=*) export "${line%%=*}=${line#*=}" ;; esac
      done < "$e"
    done
    cd /
    # Restart=always: a program that exits is started again after a second.
    # shellcheck disable=SC2016
    exec setsid bash -c 'while :; do runuser -u "$1" -- $2; sleep 1; done' _ "${user:-root}" "$exec" \
      >> "/var/log/$1.log" 2>&1 < /dev/null
  ) &
  echo $! > "$state/$1.pid"
}
stop() {
  case "$1" in
    postgresql) runuser -u postgres -- pg_ctl -D "$(cat /etc/fake-pgdata)" -m fast -w stop >/dev/null 2>&1; return 0 ;;
    redis|redis-server) return 0 ;;
  esac
  local p; p=$(pidof_unit "$1") || return 0
  kill -TERM -- "-$p" 2>/dev/null
  for _ in $(seq 100); do kill -0 -- "-$p" 2>/dev/null || break; sleep 0.1; done
  kill -9 -- "-$p" 2>/dev/null
  rm -f "$state/$1.pid"
  return 0
}
args=()
now=0
for a in "$@"; do
  case "$a" in --now) now=1 ;; --quiet|-q|--no-pager|--no-block) ;; *) args+=("$a") ;; esac
done
verb=${args[0]:-}
units=("${args[@]:1}")
units=("${units[@]%.service}")
rc=0
case "$verb" in
  daemon-reload|reload|reset-failed|mask|unmask) ;;
  enable) for u in "${units[@]}"; do touch "$state/$u.enabled"; [ $now = 1 ] && start "$u"; done ;;
  disable) for u in "${units[@]}"; do rm -f "$state/$u.enabled"; [ $now = 1 ] && stop "$u"; done ;;
  start) for u in "${units[@]}"; do start "$u" || rc=1; done ;;
  stop) for u in "${units[@]}"; do stop "$u"; done ;;
  restart) for u in "${units[@]}"; do stop "$u"; start "$u" || rc=1; done ;;
  is-active) for u in "${units[@]}"; do if active "$u"; then echo active; else echo inactive; rc=3; fi; done ;;
  is-enabled) for u in "${units[@]}"; do if [ -f "$state/$u.enabled" ]; then echo enabled; else echo disabled; rc=1; fi; done ;;
  *) ;;
esac
exit $rc
