#!/usr/bin/env bash
# POST /v1/chat/completions streamed through the node beside the same request sent straight to its
# lane, the node and the lane (llama-server on the tiny model, BENCH_LANE_THREADS threads, default
# 2) pinned to the same cores (BENCH_CORES, default "0,1"; the client on the cores after them):
# the tokens per second of each and their ratio (node over lane), the first token's time
# of each and what the node adds to it (goal under 1 ms: the best round's of each, the one other
# work on the machine and the node's own background reads of the lane disturbed least, and the
# median of the rounds' differences), and what the node spends per token
# streamed: processor time (all its threads) and context switches (voluntary and not, all its
# threads). The two take turns for BENCH_ROUNDS rounds (default 5) of BENCH_TOKENS tokens (default
# 300); the medians are printed. On a shared machine the rates move with the load; the node's
# processor time and switches per token move far less.
# BENCH_BIN names another sivora to measure (the start-up bench still comes from the build folder).
#   bash bench/v1_shared_cores.sh [build folder]
set -euo pipefail
build_dir=${1:-build/ci}
here=$(cd "$(dirname "$0")" && pwd)
bin=${BENCH_BIN:-$build_dir/src/app/sivora}
startup=$build_dir/bench/sivo_node_startup_bench
cores=${BENCH_CORES:-0,1}
rounds=${BENCH_ROUNDS:-5}
tokens=${BENCH_TOKENS:-300}
llama=${LLAMA_SERVER:-${SIVO_LLAMA_SERVER_BIN:-$HOME/.cache/sivora/llama-3.22.1/bin/llama-server}}
model=${LLAMA_MODEL:-$HOME/.cache/sivora/llama-3.22.1/models/tiny-llama.gguf}
if [ ! -x "$llama" ] || [ ! -f "$model" ]; then
  echo "llama-server or the tiny model not found (set LLAMA_SERVER and LLAMA_MODEL)"
  exit 0
fi
work=$(mktemp -d)
node_pid=
llama_pid=
trap '[ -n "$node_pid" ] && kill "$node_pid" 2>/dev/null; [ -n "$llama_pid" ] && kill "$llama_pid" 2>/dev/null; rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
client_cores=$(python3 -c '
import os, sys
used = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    used.update(range(int(a), int(b or a) + 1))
free = sorted(c for c in os.sched_getaffinity(0) if c > max(used))[:2]
print(",".join(map(str, free)) if free else sys.argv[1])' "$cores")
# Processor nanoseconds (the scheduler's count, finer than the tick counts of /proc/<pid>/stat) and
# context switches of every thread of a process: "<ns> <switches>".
usage() { python3 -c '
import glob, sys
ns = switches = 0
for task in glob.glob(f"/proc/{sys.argv[1]}/task/*"):
    try:
        ns += int(open(f"{task}/schedstat").read().split()[0])
        for line in open(f"{task}/status"):
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                switches += int(line.split()[1])
    except OSError:
        pass
print(ns, switches)' "$1"; }
median() { python3 -c "import statistics, sys; print('%.2f' % statistics.median(map(float, sys.argv[1:])))" "$@"; }

lport=$(free_port)
taskset -c "$cores" "$llama" -m "$model" --host 127.0.0.1 --port "$lport" --alias tiny-llama.gguf \
  -c 4096 -np 1 -t "${BENCH_LANE_THREADS:-2}" -tb "${BENCH_LANE_THREADS:-2}" >"$work/engine.log" 2>&1 &
llama_pid=$!
for _ in $(seq 1 300); do curl -sf "http://127.0.0.1:$lport/health" >/dev/null && break; sleep 0.1; done
port=$(free_port)
line=$(SIVO_LLAMA_PORT=$lport taskset -c "$cores" "$startup" "$bin" "$work/node" "$port" --keep 2>>"$work/node.log")
node_pid=$(sed -E 's/.*"pid":([0-9]+).*/\1/' <<<"$line")
key=$(head -n1 "$work/node/local_key")
# The node's own warm-ups ask the lane too (its one slot): the rounds begin once they are over, as
# its health report tells.
for _ in $(seq 1 600); do
  curl -s "http://127.0.0.1:$port/health" | grep -q '"engine_warming":false' && break
  sleep 0.1
done
echo "node and lane on cores $cores, client on cores $client_cores; $rounds rounds of $tokens tokens"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
# One short stream each first: the node's first /v1 request reads its settings and warms its code.
python3 "$here/v1_stream.py" "$lport" - tiny-llama.gguf 20 >/dev/null
python3 "$here/v1_stream.py" "$port" "$key" tiny-llama.gguf 20 >/dev/null
ratios=() added=() costs=() switches=() lane_firsts=() node_firsts=()
for round in $(seq 1 "$rounds"); do
  read -r lane_n lane_rate lane_first <<<"$(taskset -c "$client_cores" python3 "$here/v1_stream.py" "$lport" - tiny-llama.gguf "$tokens")"
  read -r ticks0 switch0 <<<"$(usage "$node_pid")"
  read -r node_n node_rate node_first <<<"$(taskset -c "$client_cores" python3 "$here/v1_stream.py" "$port" "$key" tiny-llama.gguf "$tokens")"
  read -r ticks1 switch1 <<<"$(usage "$node_pid")"
  ratio=$(python3 -c "print('%.3f' % ($node_rate / $lane_rate))")
  add=$(python3 -c "print('%.2f' % ($node_first - $lane_first))")
  cost=$(python3 -c "print('%.1f' % (($ticks1 - $ticks0) / 1e3 / $node_n))")
  per=$(python3 -c "print('%.2f' % (($switch1 - $switch0) / $node_n))")
  lane_firsts+=("$lane_first") node_firsts+=("$node_first")
  ratios+=("$ratio") added+=("$add") costs+=("$cost") switches+=("$per")
  echo "round $round: lane $lane_rate tokens/s (first $lane_first ms), node $node_rate tokens/s (first $node_first ms), ratio $ratio; node per token: $cost us of processor, $per context switches (load $(cut -d' ' -f1 /proc/loadavg))"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
best_added=$(python3 -c "import sys; n = int(sys.argv[1]); v = list(map(float, sys.argv[2:])); print('%.2f' % (min(v[n:]) - min(v[:n])))" \
  "${#lane_firsts[@]}" "${lane_firsts[@]}" "${node_firsts[@]}")
echo "v1 median ratio node/lane tokens/s on shared cores: $(median "${ratios[@]}"); added first-token ms: $best_added (goal under 1), median of the rounds' $(median "${added[@]}"); node per token: $(median "${costs[@]}") us of processor, $(median "${switches[@]}") context switches"
