#!/usr/bin/env bash
# HTTP speed of the node, side by side where there is something to compare with:
# - GET /manifest.json (a small UI file) with and without compression, next to a 401 through the
#   same layers (the floor for any request);
# - the main page load, every file it references, as a browser fetches them;
# - GET /health of the node next to llama-server's own /health under the same wrk load, the two
#   taking turns for BENCH_ROUNDS rounds.
# wrk runs BENCH_THREADS threads on BENCH_CONNECTIONS connections for BENCH_SECONDS each; the
# machine's load average is printed with the figures, since other work skews them. With
# BENCH_PERF=1 one more /health run of the node is sampled with perf, and the functions that took
# the most samples of their own are listed after the figures.
# Both servers run on the cores of BENCH_CORES (default "0,1") and wrk on the cores after them, so
# that the pair is compared on equal cores. A burst of 64 new connections, all opened before any
# sends its request, then counts the answers that were not 200 (the goal: none is refused).
# With BENCH_HEALTH_ONLY=1 only the /health pair runs (the other figures are left out).
# With BENCH_RT=1 (root only) the node, llama-server and wrk run under the real-time FIFO class at
# one priority, so that builds and tests elsewhere on the machine cannot preempt either server: a
# shared machine then measures both as a quiet one would, and both alike.
# With BENCH_OLD_BIN set (another build's sivora), that build serves /health too, on the same cores,
# and takes its turn in every round: its ratio to llama-server is printed beside the new one's.
# Beside each /health rate the processor time the server spent per answer is printed (user and
# system, all its threads), and the ratio of llama-server's to ours: on a loaded machine the rates
# move with the load while the cost of an answer moves far less.
set -euo pipefail
build_dir=${1:-build/ci}
bin=$build_dir/src/app/sivora
startup=$build_dir/bench/sivo_node_startup_bench
duration=${BENCH_SECONDS:-5}
threads=${BENCH_THREADS:-4}
conns=${BENCH_CONNECTIONS:-64}
here=$(cd "$(dirname "$0")" && pwd)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
rate() { grep -E "Requests/sec" | awk '{print $2}'; }
# Processor ticks (user and system, all threads) of one process.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# One wrk run of /health against the server of the pid: "<rate> <microseconds of processor per
# answer>". On a shared machine the rates move with what else runs on the servers' cores; the
# processor time each answer took moves far less, and its ratio tells the two servers' costs apart.
measure_health() {  # url pid
  local before after out
  before=$(cpu_ticks "$2")
  out=$(run_wrk "$1")
  after=$(cpu_ticks "$2")
  python3 -c "import os, sys; r, n, t = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]); print('%.0f %.1f' % (r, t * 1e6 / os.sysconf('SC_CLK_TCK') / max(n, 1)))" \
    "$(rate <<<"$out")" "$(awk '/requests in/ {print $1}' <<<"$out")" "$((after - before))"
}
rt=()
if [ "${BENCH_RT:-0}" = 1 ]; then rt=(chrt -f 10); fi
cores=${BENCH_CORES:-0,1}
# The cores after the last one of the servers' set ("0,1" -> "2-5"), for wrk.
wrk_cores=${BENCH_WRK_CORES:-$(python3 -c '
import os, sys
used = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    used.update(range(int(a), int(b or a) + 1))
free = sorted(c for c in os.sched_getaffinity(0) if c > max(used))[:4]
print(",".join(map(str, free)) if free else sys.argv[1])' "$cores")}
server_pin=(taskset -c "$cores")
run_wrk() {  # url [header]
  if [ $# -gt 1 ]; then
    "${rt[@]}" taskset -c "$wrk_cores" wrk -t"$threads" -c"$conns" -d"${duration}s" -H "$2" "$1"
  else
    "${rt[@]}" taskset -c "$wrk_cores" wrk -t"$threads" -c"$conns" -d"${duration}s" "$1"
  fi
}
# Opens `count` connections at once, then sends a GET of the path on each and reads its status:
# "<200s> <503s> <others>".
burst() {  # port path count
  python3 - "$@" <<'PY'
import socket, sys
port, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
socks = [socket.create_connection(("127.0.0.1", port), timeout=10) for _ in range(count)]
for s in socks:
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
ok = refused = other = 0
for s in socks:
    try:
        status = s.recv(64).split(b" ")[1]
    except (OSError, IndexError):
        status = b"none"
    ok += status == b"200"
    refused += status == b"503"
    other += status not in (b"200", b"503")
    s.close()
print(ok, refused, other)
PY
}

data=$(mktemp -d)
port=$(free_port)
trap 'rm -rf "$data"; [ -n "${node_pid:-}" ] && kill "$node_pid" 2>/dev/null; [ -n "${old_pid:-}" ] && kill "$old_pid" 2>/dev/null; [ -n "${llama_pid:-}" ] && kill "$llama_pid" 2>/dev/null || true' EXIT

line=$("${server_pin[@]}" "$startup" "$bin" "$data/node" "$port" --keep)
node_pid=$(echo "$line" | sed -E 's/.*"pid":([0-9]+).*/\1/')
if [ ${#rt[@]} -gt 0 ]; then chrt -f -a -p 10 "$node_pid" >/dev/null; echo "real-time FIFO class for both servers and wrk"; fi
base="http://127.0.0.1:$port"
old_base=
if [ -n "${BENCH_OLD_BIN:-}" ]; then
  old_port=$(free_port)
  line=$("${server_pin[@]}" "$startup" "$BENCH_OLD_BIN" "$data/old" "$old_port" --keep)
  old_pid=$(echo "$line" | sed -E 's/.*"pid":([0-9]+).*/\1/')
  # The old build runs in the same class as the new one, or the comparison measures the load.
  if [ ${#rt[@]} -gt 0 ]; then chrt -f -a -p 10 "$old_pid" >/dev/null; fi
  old_base="http://127.0.0.1:$old_port"
fi
echo "machine: $(nproc --all) cores, servers on cores $cores, wrk on cores $wrk_cores"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

health_only=${BENCH_HEALTH_ONLY:-0}
echo "== wrk (${duration}s, ${threads} threads, ${conns} connections) =="
if [ "$health_only" != 1 ]; then
  echo "manifest.json plain:      $(run_wrk "$base/manifest.json" | rate) req/s"
  echo "manifest.json gzip:       $(run_wrk "$base/manifest.json" "Accept-Encoding: gzip" | rate) req/s"
  echo "manifest.json br:         $(run_wrk "$base/manifest.json" "Accept-Encoding: br" | rate) req/s"
  echo "401 (same layers):        $(run_wrk "$base/api/providers" | rate) req/s"
fi
llama=${LLAMA_SERVER:-${SIVO_LLAMA_SERVER_BIN:-$HOME/.cache/sivora/llama-3.22.1/bin/llama-server}}
model=${LLAMA_MODEL:-$HOME/.cache/sivora/llama-3.22.1/models/tiny-llama.gguf}
if [ -x "$llama" ] && [ -f "$model" ]; then
  lport=$(free_port)
  "${rt[@]}" "${server_pin[@]}" "$llama" -m "$model" --host 127.0.0.1 --port "$lport" --alias "$(basename "$model")" >/dev/null 2>&1 &
  llama_pid=$!
  for _ in $(seq 1 300); do curl -sf "http://127.0.0.1:$lport/health" >/dev/null && break; sleep 0.1; done
  # The two servers take turns for BENCH_ROUNDS rounds, so that the load the other engineers put
  # on the machine falls on both alike; each round's ratio and the median ratio are printed.
  # One short unmeasured run on each first: a node just started still runs its start's deferred
  # work and brings its serving code back into memory, which weighed on whichever round came first.
  for url in "$base/health" "http://127.0.0.1:$lport/health" ${old_base:+"$old_base/health"}; do
    "${rt[@]}" taskset -c "$wrk_cores" wrk -t"$threads" -c"$conns" -d1s "$url" >/dev/null
  done
  ratios=()
  old_ratios=()
  cost_ratios=()
  old_cost_ratios=()
  for round in $(seq 1 "${BENCH_ROUNDS:-3}"); do
    read -r health cost <<<"$(measure_health "$base/health" "$node_pid")"
    read -r lhealth lcost <<<"$(measure_health "http://127.0.0.1:$lport/health" "$llama_pid")"
    ratio=$(python3 -c "print('%.2f' % ($health / $lhealth))")
    ratios+=("$ratio")
    # How many of our answers the processor time of one of llama-server's pays for.
    cost_ratio=$(python3 -c "print('%.2f' % ($lcost / max($cost, 0.1)))")
    cost_ratios+=("$cost_ratio")
    old_text=
    if [ -n "$old_base" ]; then
      read -r old_health old_cost <<<"$(measure_health "$old_base/health" "$old_pid")"
      old_ratio=$(python3 -c "print('%.2f' % ($old_health / $lhealth))")
      old_ratios+=("$old_ratio")
      old_cost_ratio=$(python3 -c "print('%.2f' % ($lcost / max($old_cost, 0.1)))")
      old_cost_ratios+=("$old_cost_ratio")
      old_text=", old sivora /health $old_health req/s ($old_cost us), ratio $old_ratio (cost $old_cost_ratio)"
    fi
    echo "round $round: sivora /health $health req/s ($cost us of processor an answer), llama-server /health $lhealth req/s ($lcost us), ratio $ratio (cost $cost_ratio)$old_text (load $(cut -d' ' -f1 /proc/loadavg))"
  done
  median() { python3 -c "import statistics, sys; print('%.2f' % statistics.median(map(float, sys.argv[1:])))" "$@"; }
  echo "median ratio sivora/llama-server: $(median "${ratios[@]}") (goal 2.00); by processor time an answer: $(median "${cost_ratios[@]}")"
  if [ ${#old_ratios[@]} -gt 0 ]; then
    echo "median ratio old sivora/llama-server: $(median "${old_ratios[@]}"); by processor time an answer: $(median "${old_cost_ratios[@]}")"
  fi
  kill "$llama_pid"
  llama_pid=
else
  health=$(run_wrk "$base/health" | rate)
  echo "sivora /health:           $health req/s"
  echo "llama-server not available (set LLAMA_SERVER and LLAMA_MODEL to compare)"
fi
if [ "$health_only" = 1 ]; then exit 0; fi
read -r ok refused other <<<"$(burst "$port" /health 64)"
echo "burst of 64 new connections to /health: $ok answered 200, $refused refused 503, $other other (goal: no 503)"
if [ "${BENCH_PERF:-0}" = 1 ]; then
  # A run of its own under the sampler, so that the figures above are not slowed by it.
  perf_data="$data/health.perf"
  perf record -q -F 499 --call-graph dwarf,16384 -p "$node_pid" -o "$perf_data" 2>/dev/null &
  perf_pid=$!
  sleep 0.5
  sampled=$(run_wrk "$base/health" | rate)
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
  echo "sivora /health (sampled): $sampled req/s"
fi

echo "== main page load (all its files, six connections) =="
python3 "$here/page_load.py" "$port" "${BENCH_PAGE_RUNS:-50}"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ -n "${perf_pid:-}" ]; then
  echo "== perf of sivora /health: the functions with the most samples of their own =="
  perf report -i "$perf_data" --stdio --sort symbol -g none --no-children 2>/dev/null |
    grep -E '^ +[0-9]' | head -n "${BENCH_PERF_TOP:-15}" | sed -E 's/ +/ /g' | cut -c1-150 || true
fi
