#!/usr/bin/env bash
# The node's figures beside the servers people compare it with, in one run, each pair on the same
# pinned cores (BENCH_CORES, default "0-3"; wrk on the cores after them), each printed as a ratio
# beside its anchor, then a summary of every figure against its goal:
# - GET /health against llama-server's own /health (goal: twice its rate), by http_speed.sh;
# - small static files of the web UI against nginx with 4 workers and sendfile (goal: 1.5 times
#   its rate), by static_vs_nginx.sh (main.js, app.css and manifest.json unless
#   BENCH_STATIC_FILES names others);
# - start to the first /health 200 on an empty data folder (goal: under 40 ms), the median of
#   BENCH_START_RUNS starts (default 7) of sivo_node_startup_bench on the same cores;
# - resident memory at rest after a chat (goal: under 25 MiB): one turn through POST
#   /api/chat/stream answered by llama-server on the tiny model, a lane the node is pointed at
#   (SIVO_LLAMA_PORT), then BENCH_REST_SECONDS (default 5) of nothing before the node's resident
#   memory is read;
# - POST /v1/chat/completions streamed through the node beside the same request straight to its
#   lane, both on the cores of BENCH_V1_CORES (default "0,1"), by v1_shared_cores.sh: the ratio of
#   their tokens/s, what the node adds to the first token's time (goal: under 1 ms; the best
#   round's of each) and what it
#   spends per token (processor time, context switches).
# The load average is printed before and after: on a shared machine the rates move with it, and
# the processor time per answer that both HTTP scripts print beside each rate moves far less.
# BENCH_SECONDS, BENCH_ROUNDS and BENCH_RT pass on to both HTTP scripts.
#   bash bench/anchors.sh [build folder]
set -euo pipefail
build_dir=${1:-build/ci}
here=$(cd "$(dirname "$0")" && pwd)
bin=$build_dir/src/app/sivora
startup=$build_dir/bench/sivo_node_startup_bench
cores=${BENCH_CORES:-0-3}
llama=${LLAMA_SERVER:-${SIVO_LLAMA_SERVER_BIN:-$HOME/.cache/sivora/llama-3.22.1/bin/llama-server}}
model=${LLAMA_MODEL:-$HOME/.cache/sivora/llama-3.22.1/models/tiny-llama.gguf}
work=$(mktemp -d)
log=$work/anchors.log
node_pid=
llama_pid=
trap '[ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null; [ -n "$llama_pid" ] && kill "$llama_pid" 2>/dev/null; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
median() { python3 -c "import statistics, sys; print('%.1f' % statistics.median(map(float, sys.argv[1:])))" "$@"; }
status_kib() { awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"; }
# "met" when the first figure is under (or, with "at least", not under) the second.
verdict() {  # value goal [at least]
  python3 -c "import sys; v, g = float(sys.argv[1]), float(sys.argv[2]); print('met' if (v >= g if len(sys.argv) > 3 else v < g) else 'not met')" "$@"
}

echo "machine: $(nproc --all) cores, servers on cores $cores"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

echo "== /health beside llama-server's own /health =="
BENCH_CORES=$cores BENCH_HEALTH_ONLY=1 bash "$here/http_speed.sh" "$build_dir" | tee -a "$log"

echo "== small static files beside nginx (4 workers, sendfile) =="
BENCH_CORE_SETS=$cores BENCH_NGINX_WORKERS=4 BENCH_STATIC_FILES=${BENCH_STATIC_FILES:-main.js app.css manifest.json} \
  bash "$here/static_vs_nginx.sh" "$build_dir" | tee -a "$log"

echo "== start to the first /health 200, empty data folder =="
starts=()
for run in $(seq 1 "${BENCH_START_RUNS:-7}"); do
  line=$(taskset -c "$cores" "$startup" "$bin" "$work/start$run" "$(free_port)" 2>>"$work/node.log")
  starts+=("$(sed -E 's/.*"first_health_200_ms":([0-9.]+).*/\1/' <<<"$line")")
done
start_ms=$(median "${starts[@]}")
echo "runs: ${starts[*]} ms; median $start_ms ms (goal under 40 ms)"

echo "== resident memory at rest after a chat (tiny model lane) =="
rest_mib=
if [ -x "$llama" ] && [ -f "$model" ]; then
  lport=$(free_port)
  # A window just larger than the chat's system prompt keeps the tiny model's reply, which never
  # ends by itself, to a bounded length.
  taskset -c "$cores" "$llama" -m "$model" --host 127.0.0.1 --port "$lport" --alias tiny-llama.gguf \
    -c 6144 -np 1 -t 2 -tb 2 >"$work/engine.log" 2>&1 &
  llama_pid=$!
  for _ in $(seq 1 300); do curl -sf "http://127.0.0.1:$lport/health" >/dev/null && break; sleep 0.1; done
  port=$(free_port)
  line=$(SIVO_LLAMA_PORT=$lport taskset -c "$cores" "$startup" "$bin" "$work/chat" "$port" --keep 2>>"$work/node.log")
  node_pid=$(sed -E 's/.*"pid":([0-9]+).*/\1/' <<<"$line")
  before_kib=$(status_kib "$node_pid" VmRSS)
  key=$(head -n1 "$work/chat/local_key")
  tokens=$(curl -sN --max-time 120 -H "x-sivo-local-key: $key" -H 'content-type: application/json' \
    -d '{"conversation_id":0,"model":"tiny-llama.gguf","messages":[{"role":"user","content":"Tell me about the sea in a few lines."}]}' \
    "http://127.0.0.1:$port/api/chat/stream" | grep -c '"type":"token"' || true)
  sleep "${BENCH_REST_SECONDS:-5}"
  rss=$(status_kib "$node_pid" VmRSS) anon=$(status_kib "$node_pid" RssAnon) file=$(status_kib "$node_pid" RssFile)
  rest_mib=$(python3 -c "print('%.1f' % ($rss / 1024))")
  echo "chat turn: $tokens tokens streamed; resident before the chat $(python3 -c "print('%.1f' % ($before_kib / 1024))") MiB," \
    "at rest after it $rest_mib MiB (anonymous $(python3 -c "print('%.1f' % ($anon / 1024))"), files $(python3 -c "print('%.1f' % ($file / 1024))")) (goal under 25 MiB)"
  if [ "$tokens" -lt 1 ]; then echo "fault: the chat turn streamed no token"; fi
  kill "$node_pid" "$llama_pid"
  node_pid= llama_pid=
else
  echo "llama-server or the tiny model not found (set LLAMA_SERVER and LLAMA_MODEL)"
fi

echo "== /v1 streamed through the node beside its lane, sharing cores =="
BENCH_CORES=${BENCH_V1_CORES:-0,1} bash "$here/v1_shared_cores.sh" "$build_dir" | tee -a "$log"

echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== summary: figure, anchor, goal =="
# Beside each rate ratio, the anchor's processor time an answer over ours: the steadier figure
# when the load moves.
health=$(sed -nE 's/^median ratio sivora\/llama-server: ([0-9.]+).*/\1/p' "$log")
health_cost=$(sed -nE 's/^median ratio sivora\/llama-server: .*by processor time an answer: ([0-9.]+).*/\1/p' "$log")
if [ -n "$health" ]; then
  echo "/health: $health x llama-server's rate (goal 2.00): $(verdict "$health" 2.0 at-least); by processor time an answer $health_cost x"
fi
grep -E '^[^ ]+ on cores [^ ]+: median ratio sivora/nginx' "$log" | while read -r file _ _ _ _ _ _ ratio rest; do
  cost=$(sed -nE "s/.*nginx's over ours ([0-9.]+).*/\1/p" <<<"$rest")
  echo "$file: $ratio x nginx's rate (goal 1.50): $(verdict "$ratio" 1.5 at-least); by processor time an answer $cost x"
done
echo "start to first /health: $start_ms ms (goal under 40): $(verdict "$start_ms" 40)"
if [ -n "$rest_mib" ]; then echo "memory at rest after a chat: $rest_mib MiB (goal under 25): $(verdict "$rest_mib" 25)"; fi
v1=$(grep -E '^v1 median ratio' "$log" || true)
if [ -n "$v1" ]; then
  v1_ratio=$(sed -nE 's/.*shared cores: ([0-9.]+);.*/\1/p' <<<"$v1")
  v1_added=$(sed -nE 's/.*added first-token ms: (-?[0-9.]+) .*/\1/p' <<<"$v1")
  v1_cost=$(sed -nE 's/.*node per token: (.*)$/\1/p' <<<"$v1")
  echo "/v1 on the lane's cores: $v1_ratio x the lane's tokens/s; node per token: $v1_cost"
  echo "/v1 added first-token time: $v1_added ms (goal under 1): $(verdict "$v1_added" 1)"
fi
