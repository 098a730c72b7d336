#!/usr/bin/env bash
# Model store download speed: one file of BENCH_STORE_BYTES (default 1 GiB) from the model hub
# stand-in, fetched by curl (following the hub's redirect) and then through the node's download
# route (redirect, hash while writing, install), in one run on the same machine. Prints both
# times, the node's throughput as a share of curl's, and the node's resident memory before and
# after the download.
set -euo pipefail
build_dir=${1:-build/ci}
bin=$build_dir/src/app/sivora
standin=$build_dir/tests/hub_standin/sivo_hub_standin
bytes=${BENCH_STORE_BYTES:-1073741824}
repo=bench/big-GGUF
file=big-Q4_K_M.gguf

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now() { date +%s.%N; }

work=$(mktemp -d)
exec 3< <(tail -f /dev/null)  # the stand-in serves until its standard input closes
trap 'exec 3<&-; rm -rf "$work"; [ -n "${node_pid:-}" ] && kill "$node_pid" 2>/dev/null || true; [ -n "${hub_pid:-}" ] && kill "$hub_pid" 2>/dev/null || true' EXIT
"$standin" --generate "$repo" "$file" "$bytes" <&3 >"$work/hub.out" &
hub_pid=$!
for _ in $(seq 1 600); do grep -q '^hub ' "$work/hub.out" && break; sleep 0.1; done
hub_port=$(awk '/^hub /{print $2}' "$work/hub.out")
origin="http://127.0.0.1:$hub_port"

echo "== curl: $bytes bytes through the hub's redirect =="
t0=$(now)
curl -sSL -o "$work/curl.bin" "$origin/$repo/resolve/main/$file"
t1=$(now)
curl_s=$(echo "$t1 - $t0" | bc -l)
rm -f "$work/curl.bin"
echo "curl: ${curl_s}s"

port=$(free_port)
mkdir -p "$work/data"
SIVO_HEADLESS=1 SIVO_APP_DATA_DIR="$work/data" SIVO_SERVER_PORT=$port SIVO_BIND_TAILSCALE=0 \
  SIVO_HUB_ORIGIN="$origin" "$bin" >"$work/node.out" 2>&1 &
node_pid=$!
for _ in $(seq 1 300); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
key=$(cat "$work/data/local_key")
rss_before=$(awk '/VmRSS/{print $2}' /proc/$node_pid/status)
echo "== node: POST /api/models/store/download (hash on) =="
t0=$(now)
curl -sS -H "x-sivo-local-key: $key" -H 'Content-Type: application/json' \
  -d "{\"model_id\":\"$repo\"}" "http://127.0.0.1:$port/api/models/store/download" >"$work/lines"
t1=$(now)
node_s=$(echo "$t1 - $t0" | bc -l)
rss_after=$(awk '/VmRSS/{print $2}' /proc/$node_pid/status)
rss_peak=$(awk '/VmHWM/{print $2}' /proc/$node_pid/status)
tail -1 "$work/lines"
echo "node: ${node_s}s"
echo "node throughput / curl throughput: $(echo "$curl_s / $node_s * 100" | bc -l | cut -c1-5) %"
echo "node RSS: before ${rss_before} kB, after ${rss_after} kB, peak ${rss_peak} kB (growth $(( (rss_after - rss_before) / 1024 )) MB)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
