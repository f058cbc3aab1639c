#!/usr/bin/env bash
# Throughput of our server against nginx serving a 2-byte file, in the same
# run, then the idle keep-alive check. Usage: bench/http/run.sh BUILD_DIR
# (a Release build configured with -DVOSTREL_BENCH=ON). Loopback only.
set -euo pipefail
BUILD=${1:-build-bench}
BIN=$BUILD/bin
DUR=${DUR:-10}
CONNS=${CONNS:-64}
IO=${IO:-2}
command -v wrk >/dev/null || { echo "wrk missing (apt-get install wrk)"; exit 1; }
command -v nginx >/dev/null || { echo "nginx missing (apt-get install nginx)"; exit 1; }
WORK=$(mktemp -d /tmp/vostrel-bench-http-XXXXXX)
chmod 755 "$WORK"
PIDS=()
cleanup() { for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$WORK"; }
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Our server, pinned to the same cores nginx gets.
OURS=$(free_port)
taskset -c 0-$((IO - 1)) "$BIN/bench_http_server" "$OURS" "$IO" > "$WORK/ours.log" 2>&1 &
PIDS+=($!)
OURS_PID=$!

# nginx with as many workers as we have I/O threads, serving "ok".
NG=$(free_port)
mkdir -p "$WORK/www" "$WORK/ng"
printf 'ok' > "$WORK/www/ok.txt"
chmod 755 "$WORK/www"; chmod 644 "$WORK/www/ok.txt"
cat > "$WORK/ng/nginx.conf" <<CONF
worker_processes $IO;
worker_cpu_affinity auto;
daemon off;
error_log $WORK/ng/error.log;
pid $WORK/ng/nginx.pid;
events { worker_connections 20000; }
http {
  access_log off;
  client_body_temp_path $WORK/ng; proxy_temp_path $WORK/ng; fastcgi_temp_path $WORK/ng;
  uwsgi_temp_path $WORK/ng; scgi_temp_path $WORK/ng;
  keepalive_requests 100000000;
  server { listen 127.0.0.1:$NG; root $WORK/www; location / { } }
}
CONF
taskset -c 0-$((IO - 1)) nginx -p "$WORK/ng" -e "$WORK/ng/error.log" -c "$WORK/ng/nginx.conf" &
PIDS+=($!)

for i in $(seq 50); do
  if curl -sf "http://127.0.0.1:$OURS/healthz" >/dev/null && curl -sf "http://127.0.0.1:$NG/ok.txt" >/dev/null; then break; fi
  sleep 0.1
done
WRK_CPUS="$IO-$((IO + 1))"
rps() { awk '/Requests\/sec/ {print $2}'; }
echo "== wrk -t2 -c$CONNS -d${DUR}s (servers on cores 0-$((IO - 1)), wrk on $WRK_CPUS)"
taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d2s "http://127.0.0.1:$OURS/healthz" >/dev/null
taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d2s "http://127.0.0.1:$NG/ok.txt" >/dev/null
# Alternate the two servers a few rounds and take each one's median, so a
# busy machine weighs on both alike.
ROUNDS=${ROUNDS:-3}
AS=(); BS=()
for i in $(seq "$ROUNDS"); do
  AS+=($(taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d"${DUR}s" "http://127.0.0.1:$OURS/healthz" | tee "$WORK/ours.wrk" | rps))
  BS+=($(taskset -c "$WRK_CPUS" wrk -t2 -c"$CONNS" -d"${DUR}s" "http://127.0.0.1:$NG/ok.txt" | tee "$WORK/nginx.wrk" | rps))
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
A=$(median "${AS[@]}")
B=$(median "${BS[@]}")
echo "ours  GET /healthz: rounds ${AS[*]} req/s, median $A"
echo "nginx GET /ok.txt:  rounds ${BS[*]} req/s, median $B"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
# Requests that went through a worker thread: 0 per request for /healthz.
read -r REQS HANDOFFS < <(curl -sf "http://127.0.0.1:$OURS/counts")
python3 -c "print('hand-offs per request: %.3f (%d of %d)' % ($HANDOFFS / max($REQS, 1), $HANDOFFS, $REQS))"
python3 -c "print('GET /healthz against nginx: ratio: %.2f (goal 0.8)' % ($A / $B))"

echo "== 10,000 idle keep-alive connections"
ulimit -n 65536 2>/dev/null || true
taskset -c 2-5 "$BIN/bench_http_idle" "$OURS" "$OURS_PID" 10000
