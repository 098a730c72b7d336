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
# With BENCH_RT=1 (root only) the node, llama-server and wrk run under the real-time FIFO class at
# one priority, so that builds and tests elsewhere on the machine cannot preempt either server: a
# shared machine then measures both as a quiet one would, and both alike.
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
rt=()
if [ "${BENCH_RT:-0}" = 1 ]; then rt=(chrt -f 10); fi
run_wrk() {  # url [header]
  if [ $# -gt 1 ]; then
    "${rt[@]}" wrk -t"$threads" -c"$conns" -d"${duration}s" -H "$2" "$1"
  else
    "${rt[@]}" wrk -t"$threads" -c"$conns" -d"${duration}s" "$1"
  fi
}

data=$(mktemp -d)
port=$(free_port)
trap 'rm -rf "$data"; [ -n "${node_pid:-}" ] && kill "$node_pid" 2>/dev/null || true; [ -n "${llama_pid:-}" ] && kill "$llama_pid" 2>/dev/null || true' EXIT

line=$("$startup" "$bin" "$data/node" "$port" --keep)
node_pid=$(echo "$line" | sed -E 's/.*"pid":([0-9]+).*/\1/')
if [ ${#rt[@]} -gt 0 ]; then chrt -f -a -p 10 "$node_pid" >/dev/null; echo "real-time FIFO class for both servers and wrk"; fi
base="http://127.0.0.1:$port"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== wrk (${duration}s, ${threads} threads, ${conns} connections) =="
echo "manifest.json plain:      $(run_wrk "$base/manifest.json" | rate) req/s"
echo "manifest.json gzip:       $(run_wrk "$base/manifest.json" "Accept-Encoding: gzip" | rate) req/s"
echo "manifest.json br:         $(run_wrk "$base/manifest.json" "Accept-Encoding: br" | rate) req/s"
echo "401 (same layers):        $(run_wrk "$base/api/providers" | rate) req/s"
llama=${LLAMA_SERVER:-${SIVO_LLAMA_SERVER_BIN:-$HOME/.cache/sivora/llama-3.22.1/bin/llama-server}}
model=${LLAMA_MODEL:-$HOME/.cache/sivora/llama-3.22.1/models/tiny-llama.gguf}
if [ -x "$llama" ] && [ -f "$model" ]; then
  lport=$(free_port)
  "${rt[@]}" "$llama" -m "$model" --host 127.0.0.1 --port "$lport" --alias "$(basename "$model")" >/dev/null 2>&1 &
  llama_pid=$!
  for _ in $(seq 1 300); do curl -sf "http://127.0.0.1:$lport/health" >/dev/null && break; sleep 0.1; done
  # The two servers take turns for BENCH_ROUNDS rounds, so that the load the other engineers put
  # on the machine falls on both alike; each round's ratio and the median ratio are printed.
  ratios=()
  for round in $(seq 1 "${BENCH_ROUNDS:-3}"); do
    health=$(run_wrk "$base/health" | rate)
    lhealth=$(run_wrk "http://127.0.0.1:$lport/health" | rate)
    ratio=$(python3 -c "print('%.2f' % ($health / $lhealth))")
    ratios+=("$ratio")
    echo "round $round: sivora /health $health req/s, llama-server /health $lhealth req/s, ratio $ratio (load $(cut -d' ' -f1 /proc/loadavg))"
  done
  python3 -c "import statistics, sys; print('median ratio sivora/llama-server: %.2f' % statistics.median(map(float, sys.argv[1:])))" "${ratios[@]}"
  kill "$llama_pid"
  llama_pid=
else
  health=$(run_wrk "$base/health" | rate)
  echo "sivora /health:           $health req/s"
  echo "llama-server not available (set LLAMA_SERVER and LLAMA_MODEL to compare)"
fi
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
