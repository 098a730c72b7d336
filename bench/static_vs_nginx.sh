#!/usr/bin/env bash
# The web UI's small static files (main.js and app.css, or the files of server/ui that
# BENCH_STATIC_FILES names) served by the node beside nginx, each pinned to
# the same cores, under the same wrk load: requests/s of both and their ratio (node over nginx),
# for each set of cores in BENCH_CORE_SETS (default "0,1 0-3"). wrk runs on the cores after the
# set (BENCH_WRK_CORES overrides). nginx runs from a scratch configuration written here: sendfile
# on, BENCH_NGINX_WORKERS workers (default 4), access log off, the same files' bytes in its root.
# The two servers take turns for BENCH_ROUNDS rounds; each round's ratio and the median are printed.
# Beside each rate the processor time the server spent per answer (user and system, all its threads
# and, for nginx, all its workers) is printed: on a loaded machine it moves far less than the rates.
# With BENCH_OLD_BIN set (another build's sivora), that build serves too, on the same cores, and
# takes its turn in every round: its ratio to nginx is printed beside the new one's.
# The servers take their turns in another order each round (a server measured right after another
# meets the caches and the frequency that one left), and each file's medians are printed for the
# rates and for the processor time an answer, with the ratio of nginx's cost to ours.
# With BENCH_RT=1 (root only) both servers, every thread and worker, and wrk run under the
# real-time FIFO class at one priority, so that builds and tests elsewhere on the machine cannot
# preempt them: a shared machine then measures both as a quiet one would, and both alike.
# The core layout of the cores used (core, socket, node and their hyperthread siblings) and the
# load average before and after are printed, since both change what the figures mean.
set -euo pipefail
build_dir=${1:-build/ci}
bin=$build_dir/src/app/sivora
startup=$build_dir/bench/sivo_node_startup_bench
here=$(cd "$(dirname "$0")" && pwd)
ui=$here/../server/ui
duration=${BENCH_SECONDS:-5}
# wrk's threads: by default one per wrk core. Two threads saturate before a server on four cores
# does (about 150,000 answers a second, the servers three quarters busy), and the ratio then
# measures the client.
threads_wanted=${BENCH_THREADS:-}
conns=${BENCH_CONNECTIONS:-64}
rounds=${BENCH_ROUNDS:-3}
workers=${BENCH_NGINX_WORKERS:-4}
nginx=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}
rt=()
if [ "${BENCH_RT:-0}" = 1 ]; then rt=(chrt -f 10); fi
if [ ! -x "$nginx" ]; then
  echo "nginx not available (bash scripts/setup installs it, or set NGINX)"
  exit 0
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rate() { awk '/Requests\/sec/ {print $2}'; }
requests() { awk '/requests in/ {print $1}'; }
# Processor ticks (user and system) of the processes given and their children.
cpu_ticks() { python3 -c '
import os, sys
pids = set(sys.argv[1:])
for pid in list(pids):
    try:
        pids.update(open(f"/proc/{pid}/task/{pid}/children").read().split())
    except OSError:
        pass
total = 0
for pid in pids:
    try:
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    except OSError:
        pass
print(total)' "$@"; }
# Runs wrk on a URL against the server of the pids: "<rate> <microseconds of processor per answer>".
measure() {  # url pid...
  local url=$1 before after out
  shift
  before=$(cpu_ticks "$@")
  out=$("${rt[@]}" taskset -c "$wrk_cores" wrk -t"$threads" -c"$conns" -d"${duration}s" "$url")
  after=$(cpu_ticks "$@")
  if grep -q "Non-2xx" <<<"$out"; then echo "fault: $(grep Non-2xx <<<"$out")" >&2; fi
  python3 -c "import os, sys; r, n, t = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]); print('%.0f %.1f' % (r, t * 1e6 / os.sysconf('SC_CLK_TCK') / max(n, 1)))" \
    "$(rate <<<"$out")" "$(requests <<<"$out")" "$((after - before))"
}
# The cores after the last one of a set ("0,1" -> "2-5"), for wrk.
cores_after() { python3 -c '
import os, sys
used = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    used.update(range(int(a), int(b or a) + 1))
free = sorted(c for c in os.sched_getaffinity(0) if c > max(used))[:4]
print(",".join(map(str, free)) if free else sys.argv[1])' "$1"; }

# Each core of a list ("0,1"): its core, socket and node, and the hyperthreads sharing its core.
core_layout() { python3 -c '
import sys
cpus = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    cpus += range(int(a), int(b or a) + 1)
def read(cpu, name):
    try:
        return open(f"/sys/devices/system/cpu/cpu{cpu}/topology/{name}").read().strip()
    except OSError:
        return "?"
parts = []
for c in cpus:
    core, socket, siblings = (read(c, n) for n in ("core_id", "physical_package_id", "thread_siblings_list"))
    parts.append(f"cpu {c}: core {core} socket {socket} siblings {siblings}")
print("; ".join(parts))' "$1"; }
# Puts every thread of the processes given in the real-time class (nginx starts in it, and its
# workers inherit it; the node is started by the start-up bench and joins it here).
make_real_time() {
  local pid
  [ ${#rt[@]} -gt 0 ] || return 0
  for pid in "$@"; do chrt -f -a -p 10 "$pid" >/dev/null; done
}
median() { python3 -c "import statistics, sys; print('%.2f' % statistics.median(map(float, sys.argv[1:])))" "$@"; }

work=$(mktemp -d)
chmod 755 "$work"
old_bin=${BENCH_OLD_BIN:-}
node_pid=
old_pid=
nginx_pid=
stop_servers() {
  [ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null && while kill -0 "$node_pid" 2>/dev/null; do sleep 0.05; done
  [ -n "$old_pid" ] && kill "$old_pid" 2>/dev/null && while kill -0 "$old_pid" 2>/dev/null; do sleep 0.05; done
  old_pid=
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && while kill -0 "$nginx_pid" 2>/dev/null; do sleep 0.05; done
  node_pid=
  nginx_pid=
}
trap 'stop_servers; rm -rf "$work"' EXIT

mkdir -p "$work/www"
files=${BENCH_STATIC_FILES:-main.js app.css}
for file in $files; do cp "$ui/$file" "$work/www/"; done
first_file=${files%% *}
chmod -R a+rX "$work/www"

echo "machine: $(nproc --all) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')), this shell may use $(nproc)"
echo "nginx: $("$nginx" -v 2>&1 | sed 's/.*: //'), $workers workers, sendfile; wrk: $conns connections, ${duration}s a run"
if [ ${#rt[@]} -gt 0 ]; then echo "real-time FIFO class (priority 10) for both servers and wrk"; fi
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for cores in ${BENCH_CORE_SETS:-0,1 0-3}; do
  wrk_cores=${BENCH_WRK_CORES:-$(cores_after "$cores")}
  threads=${threads_wanted:-$(python3 -c 'import sys; print(sum(len(range(int(a), int(b or a) + 1)) for a, _, b in (p.partition("-") for p in sys.argv[1].split(","))))' "$wrk_cores")}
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
  types { application/javascript js; text/css css; application/json json; }
  server { listen 127.0.0.1:$nport; root $work/www; }
}
CONF
  "${rt[@]}" taskset -c "$cores" "$nginx" -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
  nginx_pid=$!
  port=$(free_port)
  rm -rf "$work/node"
  line=$(taskset -c "$cores" "$startup" "$bin" "$work/node" "$port" --keep)
  node_pid=$(echo "$line" | sed -E 's/.*"pid":([0-9]+).*/\1/')
  if [ -n "$old_bin" ]; then
    old_port=$(free_port)
    rm -rf "$work/old"
    line=$(taskset -c "$cores" "$startup" "$old_bin" "$work/old" "$old_port" --keep)
    old_pid=$(echo "$line" | sed -E 's/.*"pid":([0-9]+).*/\1/')
  fi
  for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$nport/$first_file" >/dev/null && break; sleep 0.05; done
  make_real_time "$node_pid" ${old_pid:+"$old_pid"}
  echo "== servers on cores $cores, wrk on cores $wrk_cores ($threads threads) =="
  echo "servers' cores: $(core_layout "$cores")"
  echo "wrk's cores: $(core_layout "$wrk_cores")"
  for file in $files; do
    for url in "http://127.0.0.1:$port/$file" "http://127.0.0.1:$nport/$file"; do
      bytes=$(curl -s "$url" | wc -c)
      [ "$bytes" = "$(wc -c <"$work/www/$file")" ] || { echo "fault: $url answered $bytes bytes"; exit 1; }
    done
    ratios=() old_ratios=() costs=() nginx_costs=() old_costs=() cost_ratios=() old_cost_ratios=()
    for round in $(seq 1 "$rounds"); do
      # Each round starts with another server: new, nginx, old; then nginx, old, new; and so on.
      order=(new nginx)
      [ -n "$old_pid" ] && order+=(old)
      shift_by=$(( (round - 1) % ${#order[@]} ))
      order=("${order[@]:$shift_by}" "${order[@]:0:$shift_by}")
      for who in "${order[@]}"; do
        case $who in
          new) read -r node_rate node_cpu <<<"$(measure "http://127.0.0.1:$port/$file" "$node_pid")" ;;
          nginx) read -r nginx_rate nginx_cpu <<<"$(measure "http://127.0.0.1:$nport/$file" "$nginx_pid")" ;;
          old) read -r old_rate old_cpu <<<"$(measure "http://127.0.0.1:$old_port/$file" "$old_pid")" ;;
        esac
      done
      ratio=$(python3 -c "print('%.2f' % ($node_rate / $nginx_rate))")
      cost_ratio=$(python3 -c "print('%.2f' % ($nginx_cpu / max($node_cpu, 0.1)))")
      ratios+=("$ratio") costs+=("$node_cpu") nginx_costs+=("$nginx_cpu") cost_ratios+=("$cost_ratio")
      old_text=
      if [ -n "$old_pid" ]; then
        old_ratio=$(python3 -c "print('%.2f' % ($old_rate / $nginx_rate))")
        old_cost_ratio=$(python3 -c "print('%.2f' % ($nginx_cpu / max($old_cpu, 0.1)))")
        old_ratios+=("$old_ratio") old_costs+=("$old_cpu") old_cost_ratios+=("$old_cost_ratio")
        old_text=", old sivora $old_rate req/s ($old_cpu us), ratio $old_ratio (cost $old_cost_ratio)"
      fi
      echo "$file round $round (${order[*]}): sivora $node_rate req/s ($node_cpu us of processor an answer), nginx $nginx_rate req/s ($nginx_cpu us), ratio $ratio (cost $cost_ratio)$old_text (load $(cut -d' ' -f1 /proc/loadavg))"
    done
    echo "$file on cores $cores: median ratio sivora/nginx $(median "${ratios[@]}") (goal 1.50); processor us an answer: sivora $(median "${costs[@]}"), nginx $(median "${nginx_costs[@]}"), nginx's over ours $(median "${cost_ratios[@]}")"
    if [ ${#old_ratios[@]} -gt 0 ]; then
      echo "$file on cores $cores: median ratio old sivora/nginx $(median "${old_ratios[@]}"); processor us an answer: old sivora $(median "${old_costs[@]}"), nginx's over old's $(median "${old_cost_ratios[@]}")"
    fi
  done
  echo "response head bytes: sivora $(curl -s -D - -o /dev/null "http://127.0.0.1:$port/$first_file" | wc -c), nginx $(curl -s -D - -o /dev/null "http://127.0.0.1:$nport/$first_file" | wc -c)"
  stop_servers
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
