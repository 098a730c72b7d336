#!/usr/bin/env bash
# Headless node figures: start-up to first /health 200, idle memory, and /health throughput under
# wrk, side by side with llama-server's own /health when a llama-server and a model are at hand
# (LLAMA_SERVER and LLAMA_MODEL, or the set-up's cache).
set -euo pipefail
build_dir=${1:-build/dev}
bin=$build_dir/src/app/sivora
bench=$build_dir/bench/sivo_node_startup_bench
duration=${BENCH_SECONDS:-10}
threads=${BENCH_THREADS:-4}
conns=${BENCH_CONNECTIONS:-64}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

data=$(mktemp -d)
port=$(free_port)
trap 'rm -rf "$data"; [ -n "${node_pid:-}" ] && kill "$node_pid" 2>/dev/null || true; [ -n "${llama_pid:-}" ] && kill "$llama_pid" 2>/dev/null || true' EXIT

echo "== sivora headless node (empty data folder) =="
line=$("$bench" "$bin" "$data/node" "$port" --keep)
echo "$line"
node_pid=$(echo "$line" | sed -E 's/.*"pid":([0-9]+).*/\1/')
echo "== wrk: sivora GET /health (${duration}s, ${threads} threads, ${conns} connections) =="
wrk -t"$threads" -c"$conns" -d"${duration}s" "http://127.0.0.1:$port/health" | grep -E "Requests/sec|Latency|requests in"
echo "idle RSS after load: $(grep VmRSS /proc/$node_pid/status)"
kill "$node_pid"
while kill -0 "$node_pid" 2>/dev/null; do sleep 0.05; done  # the lock is free only once it is gone
node_pid=
echo "== restart on the same data folder =="
"$bench" "$bin" "$data/node" "$port"

llama=${LLAMA_SERVER:-${SIVO_LLAMA_SERVER_BIN:-$HOME/.cache/sivora/llama-3.22.1/bin/llama-server}}
model=${LLAMA_MODEL:-$HOME/.cache/sivora/llama-3.22.1/models/tiny-llama.gguf}
if [ -x "$llama" ] && [ -f "$model" ]; then
  lport=$(free_port)
  "$llama" -m "$model" --host 127.0.0.1 --port "$lport" --alias "$(basename "$model")" >/dev/null 2>&1 &
  llama_pid=$!
  for _ in $(seq 1 300); do curl -sf "http://127.0.0.1:$lport/health" >/dev/null && break; sleep 0.1; done
  echo "== wrk: llama-server GET /health (same load) =="
  wrk -t"$threads" -c"$conns" -d"${duration}s" "http://127.0.0.1:$lport/health" | grep -E "Requests/sec|Latency|requests in"
  kill "$llama_pid"
  llama_pid=
  echo "== lanes: launch to ready and to first token, memory while two lanes run =="
  "$build_dir/bench/sivo_lane_start_bench" "$llama" "$model" "${BENCH_LANE_RUNS:-5}"
  echo "== chat stream: first token and tokens/s through POST /api/chat/stream vs straight to the same lane =="
  "$build_dir/bench/sivo_chat_stream_bench" "$bin" "$llama" "$model" "${BENCH_CHAT_RUNS:-10}"
  chat_model=${CHAT_MODEL:-$HOME/.cache/sivora/llama-3.22.1/models/smollm2-135m-instruct-f16.gguf}
  if [ -f "$chat_model" ]; then
    echo "== chat stream on the real chat model (SmolLM2-135M-Instruct): the same figures =="
    "$build_dir/bench/sivo_chat_stream_bench" "$bin" "$llama" "$chat_model" "${BENCH_CHAT_RUNS:-10}"
  fi
  speech=$HOME/.cache/sivora/llama-3.22.1/speech-venv/bin/python
  if [ -x "$speech" ]; then
    echo "== speech: transcription real-time factor of whisper-tiny on whisper.cpp =="
    "$speech" "$(dirname "$0")/speech_rtf.py" "$HOME/.cache/sivora/llama-3.22.1/models/whisper-tiny-f16.bin"
  fi
  if [ -x "$build_dir/bench/sivo_lane_wake_bench" ]; then
    echo "== lanes through the node: GET /v1/models vs the lane's own; first token after a plain launch, a killed engine and a parked lane's wake (minutes: each wake waits out a one-minute idle window) =="
    "$build_dir/bench/sivo_lane_wake_bench" "$llama" "$model" "${BENCH_WAKE_ROUNDS:-3}" "${BENCH_MODEL_LISTS:-300}"
  fi
  if [ -x "$build_dir/bench/sivo_chat_socket_turn_bench" ]; then
    echo "== chat socket: one turn against the same request straight to the lane (tiny model), first token and tokens/s =="
    "$build_dir/bench/sivo_chat_socket_turn_bench" --gtest_filter='ChatSocketTurnBench.*' | grep -E "^\[turn\]" || true
    if [ -f "${CHAT_MODEL:-$HOME/.cache/sivora/llama-3.22.1/models/smollm2-135m-instruct-f16.gguf}" ]; then
      echo "== chat socket: a new conversation's first token against a warm slot's, same prompt (SmolLM2-135M-Instruct) =="
      "$build_dir/bench/sivo_chat_socket_turn_bench" --gtest_filter='WarmPrefixBench.*' | grep -E "^\[warm\]" || true
    fi
  fi
  if [ -x "$build_dir/bench/sivo_chat_socket_load_bench" ]; then
    echo "== chat socket: fifty sessions at once, two turns each, full-length replies on the one-slot lane =="
    "$build_dir/bench/sivo_chat_socket_load_bench" | grep -E "^\[load\]|^fault:" || true
  fi
else
  echo "== llama-server not available here (set LLAMA_SERVER and LLAMA_MODEL to compare) =="
fi

echo "== static files: main.js and app.css beside nginx on the same pinned cores =="
bash "$(dirname "$0")/static_vs_nginx.sh" "$build_dir"

echo "== context fitting: a 200-message history into 4,096- and 32,768-token windows =="
"$build_dir/bench/sivo_context_fit_bench" "${BENCH_FIT_RUNS:-300}"

echo "== HTTP client: a held read's return after its cancel =="
"$build_dir/bench/sivo_http_cancel_bench" 50

echo "== conversation store: 1,000,000 messages in 10,000 conversations =="
"$build_dir/bench/sivo_conversation_store_bench" "$data/conversations"

echo "== desktop window: index.html from the compiled page-file table and from the UI folder =="
"$build_dir/bench/sivo_desktop_pages_bench"

if [ -x "$build_dir/bench/sivo_desktop_start_bench" ]; then
  echo "== desktop window: start to first drawn screen and to signed in, memory with WebKit's processes =="
  "$build_dir/bench/sivo_desktop_start_bench"
fi
