#!/usr/bin/env bash
# Model store download speed: one file of BENCH_STORE_BYTES (default 1 GiB) from the model hub
# stand-in, fetched by curl (following the hub's redirect) and then through the node's download
# route (redirect, hash while writing, install), in BENCH_ROUNDS (default 3) alternating rounds
# on the same machine. Prints each round's times, the medians, the node's throughput as a share
# of curl's, the processor time each used and the stand-in's while serving it (on a busy machine
# the node's extra work, the hash above all, costs it more wall time than curl, and the stand-in's
# own work is taken from the same processors), and the node's resident memory before and after
# the downloads.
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

port=$(free_port)
mkdir -p "$work/data"
SIVO_HEADLESS=1 SIVO_APP_DATA_DIR="$work/data" SIVO_SERVER_PORT=$port SIVO_BIND_TAILSCALE=0 SIVO_FIRST_START_CHAT_MODEL=0 \
  SIVO_HUB_ORIGIN="$origin" "$bin" >"$work/node.out" 2>&1 &
node_pid=$!
for _ in $(seq 1 300); do curl -sf "http://127.0.0.1:$port/health" >/dev/null && break; sleep 0.1; done
key=$(cat "$work/data/local_key")
rss_before=$(awk '/VmRSS/{print $2}' /proc/$node_pid/status)

# Rounds of curl then the node, one after the other, so a drift in the machine's speed (disk
# write-back, other load) reaches both alike; the figures are each round's and the medians.
rounds=${BENCH_ROUNDS:-3}
curl_times=()
node_times=()
# Processor seconds (user + system) a process has used, from /proc.
cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }
for round in $(seq 1 "$rounds"); do
  hub_cpu0=$(cpu_seconds "$hub_pid")
  t0=$(now)
  /usr/bin/time -f '%U %S' -o "$work/curl.cpu" curl -sSL -o "$work/curl.bin" "$origin/$repo/resolve/main/$file"
  t1=$(now)
  rm -f "$work/curl.bin"
  curl_times+=("$(echo "$t1 - $t0" | bc -l)")
  curl_cpu=$(awk '{print $1 + $2}' "$work/curl.cpu")
  hub_cpu1=$(cpu_seconds "$hub_pid")
  node_cpu0=$(cpu_seconds "$node_pid")
  t0=$(now)
  curl -sS -H "x-sivo-local-key: $key" -H 'Content-Type: application/json' \
    -d "{\"model_id\":\"$repo\"}" "http://127.0.0.1:$port/api/models/store/download" >"$work/lines"
  t1=$(now)
  grep -q '"status":"complete"' "$work/lines" || { echo "round $round: the node did not complete:"; tail -1 "$work/lines"; exit 1; }
  rm -f "$work/data/models/$file"
  node_times+=("$(echo "$t1 - $t0" | bc -l)")
  node_cpu=$(echo "$(cpu_seconds "$node_pid") - $node_cpu0" | bc -l)
  # The stand-in serves both fetches from the same machine: its share of the processors is taken
  # from the client's, so it is shown beside them.
  hub_cpu=$(echo "$hub_cpu1 - $hub_cpu0" | bc -l)
  hub_cpu_node=$(echo "$(cpu_seconds "$hub_pid") - $hub_cpu1" | bc -l)
  echo "round $round: curl ${curl_times[-1]}s (cpu ${curl_cpu}s, stand-in cpu ${hub_cpu}s), node ${node_times[-1]}s (cpu ${node_cpu}s, stand-in cpu ${hub_cpu_node}s, hash on), node/curl throughput $(echo "${curl_times[-1]} / ${node_times[-1]} * 100" | bc -l | cut -c1-5) %"
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
curl_median=$(median "${curl_times[@]}")
node_median=$(median "${node_times[@]}")
rss_after=$(awk '/VmRSS/{print $2}' /proc/$node_pid/status)
rss_peak=$(awk '/VmHWM/{print $2}' /proc/$node_pid/status)
echo "median of $rounds: curl ${curl_median}s, node ${node_median}s"
echo "node throughput / curl throughput: $(echo "$curl_median / $node_median * 100" | bc -l | cut -c1-5) %"
echo "node RSS: before ${rss_before} kB, after ${rss_after} kB, peak ${rss_peak} kB (growth $(( (rss_after - rss_before) / 1024 )) MB)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
