#!/usr/bin/env bash
# Page load figures of the pages beside the main one (bench/page_usable.mjs), each on a fresh
# headless node with the tiny model installed. By default one node: the build's binary serving
# the source tree's UI folder. NODES="label=<sivora binary>:<UI folder> ..." compares several
# (say, a copy of the binary and UI folder from before a change beside the current ones), their
# loads taking turns. The machine's load average is printed before and after, since other work
# skews the figures.
# Usage: bench/page_usable.sh [build dir] [runs]
set -euo pipefail
build_dir=${1:-build/ci}
runs=${2:-15}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
model=${LLAMA_MODEL:-$HOME/.cache/sivora/llama-3.22.1/models/tiny-llama.gguf}
nodes=${NODES:-"current=$build_dir/src/app/sivora:$root/server/ui"}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

list="["
for spec in $nodes; do
  label=${spec%%=*}
  rest=${spec#*=}
  bin=${rest%%:*}
  ui=${rest#*:}
  dir="$work/$label"
  mkdir -p "$dir/data/models"
  [ -f "$model" ] && cp "$model" "$dir/data/models/tiny-llama.gguf"
  port=$(free_port)
  lane=$(free_port)
  SIVO_HEADLESS=1 SIVO_APP_DATA_DIR="$dir/data" SIVO_SERVER_PORT=$port SIVO_LLAMA_PORT=$lane \
    SIVO_BIND_TAILSCALE=0 SIVO_FIRST_START_CHAT_MODEL=0 XDG_DATA_HOME="$dir/share" SIVO_UI_DIR="$ui" "$bin" >"$dir/node.log" 2>&1 &
  pids+=($!)
  link=
  for _ in $(seq 1 300); do
    link=$(grep -oE "http://127\.0\.0\.1:[0-9]+/auth/auto\?key=[0-9a-f]{64}" "$dir/node.log" | head -1 || true)
    [ -n "$link" ] && break
    sleep 0.1
  done
  [ -n "$link" ] || { cat "$dir/node.log"; exit 1; }
  [ "$list" = "[" ] || list+=","
  list+="{\"label\":\"$label\",\"base\":\"http://127.0.0.1:$port\",\"signIn\":\"$link\"}"
done
list+="]"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
(cd "$root" && node "$here/page_usable.mjs" "$list" "$runs") || status=$?
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
# A node that ended by itself during the run is a fault, shown with its last lines.
for i in "${!pids[@]}"; do
  if ! kill -0 "${pids[$i]}" 2>/dev/null; then
    echo "a node ended during the run:"
    tail -n 20 "$work"/*/node.log
    status=1
  fi
done
exit $status
