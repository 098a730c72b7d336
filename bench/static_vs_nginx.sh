#!/usr/bin/env bash
# The web UI's static files (main.js and app.css) served by the node beside nginx, each pinned to
# the same cores, under the same wrk load: requests/s of both and their ratio (node over nginx),
# for each set of cores in BENCH_CORE_SETS (default "0,1 0-3"). wrk runs on the cores after the
# set (BENCH_WRK_CORES overrides). nginx runs from a scratch configuration written here: sendfile
# on, BENCH_NGINX_WORKERS workers (default 4), access log off, the same files' bytes in its root.
# The two servers take turns for BENCH_ROUNDS rounds; each round's ratio and the median are printed.
set -euo pipefail
build_dir=${1:-build/ci}
bin=$build_dir/src/app/sivora
startup=$build_dir/bench/sivo_node_startup_bench
here=$(cd "$(dirname "$0")" && pwd)
ui=$here/../server/ui
duration=${BENCH_SECONDS:-5}
threads=${BENCH_THREADS:-2}
conns=${BENCH_CONNECTIONS:-64}
rounds=${BENCH_ROUNDS:-3}
workers=${BENCH_NGINX_WORKERS:-4}
nginx=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
if [ ! -x "$nginx" ]; then
  echo "nginx not available (bash scripts/setup installs it, or set NGINX)"
  exit 0
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rate() { awk '/Requests\/sec/ {print $2}'; }
# The cores after the last one of a set ("0,1" -> "2-5"), for wrk.
cores_after() { python3 -c '
import os, sys
used = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    used.update(range(int(a), int(b or a) + 1))
free = sorted(c for c in os.sched_getaffinity(0) if c > max(used))[:4]
print(",".join(map(str, free)) if free else sys.argv[1])' "$1"; }

work=$(mktemp -d)
chmod 755 "$work"
node_pid=
nginx_pid=
stop_servers() {
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null && while kill -0 "$node_pid" 2>/dev/null; do sleep 0.05; done
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && while kill -0 "$nginx_pid" 2>/dev/null; do sleep 0.05; done
  node_pid=
  nginx_pid=
}
trap 'stop_servers; rm -rf "$work"' EXIT

mkdir -p "$work/www"
cp "$ui/main.js" "$ui/app.css" "$work/www/"
chmod -R a+rX "$work/www"

echo "machine: $(nproc --all) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')), this shell may use $(nproc)"
echo "nginx: $("$nginx" -v 2>&1 | sed 's/.*: //'), $workers workers, sendfile; wrk: $threads threads, $conns connections, ${duration}s a run"
for cores in ${BENCH_CORE_SETS:-0,1 0-3}; do
  wrk_cores=${BENCH_WRK_CORES:-$(cores_after "$cores")}
  nport=$(free_port)
  cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  types { application/javascript js; text/css css; }
  server { listen 127.0.0.1:$nport; root $work/www; }
}
CONF
  taskset -c "$cores" "$nginx" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
  nginx_pid=$!
  port=$(free_port)
  rm -rf "$work/node"
  line=$(taskset -c "$cores" "$startup" "$bin" "$work/node" "$port" --keep)
  node_pid=$(echo "$line" | sed -E 's/.*"pid":([0-9]+).*/\1/')
  for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$nport/main.js" >/dev/null && break; sleep 0.05; done
  echo "== servers on cores $cores, wrk on cores $wrk_cores =="
  for file in main.js app.css; do
    for url in "http://127.0.0.1:$port/$file" "http://127.0.0.1:$nport/$file"; do
      bytes=$(curl -s "$url" | wc -c)
      [ "$bytes" = "$(wc -c <"$work/www/$file")" ] || { echo "fault: $url answered $bytes bytes"; exit 1; }
    done
    ratios=()
    for round in $(seq 1 "$rounds"); do
      node_out=$(taskset -c "$wrk_cores" wrk -t"$threads" -c"$conns" -d"${duration}s" "http://127.0.0.1:$port/$file")
      nginx_out=$(taskset -c "$wrk_cores" wrk -t"$threads" -c"$conns" -d"${duration}s" "http://127.0.0.1:$nport/$file")
      for out in "$node_out" "$nginx_out"; do
        if grep -q "Non-2xx" <<<"$out"; then echo "fault: $(grep Non-2xx <<<"$out")"; fi
      done
      node_rate=$(rate <<<"$node_out")
      nginx_rate=$(rate <<<"$nginx_out")
      ratio=$(python3 -c "print('%.2f' % ($node_rate / $nginx_rate))")
      ratios+=("$ratio")
      echo "$file round $round: sivora $node_rate req/s, nginx $nginx_rate req/s, ratio $ratio (load $(cut -d' ' -f1 /proc/loadavg))"
    done
    python3 -c "import statistics, sys; print('$file on cores $cores: median ratio sivora/nginx %.2f (goal 1.20)' % statistics.median(map(float, sys.argv[1:])))" "${ratios[@]}"
  done
  echo "response head bytes: sivora $(curl -s -D - -o /dev/null "http://127.0.0.1:$port/main.js" | wc -c), nginx $(curl -s -D - -o /dev/null "http://127.0.0.1:$nport/main.js" | wc -c)"
  stop_servers
done
