#!/usr/bin/env bash
# Asynchronous submissions with a durable store, one node against two, in one run: first a single
# gateway on its embedded store, then two gateways sharing one redis-server, each case driven by
# wrk with the same total number of connections (split evenly over the nodes in the second case).
# After each case it waits for the SMSC simulator to have received every message the gateways
# answered "queued", and prints requests/s, p99, the simulator's count and the ratio of the two
# cases, with the CPU time each process used per 1,000 messages the simulator received (load and
# drain together): the gateways, redis-server and the simulator.
#
#   bash bench/two_nodes_vs_one.sh [BUILD_DIR]
# Environment: BENCH_SECONDS (default 10), BENCH_CONNECTIONS (default 32, even),
# BENCH_REDIS_FSYNC (appendfsync of the redis-server: always (default, as durable as the embedded
# store's synced commits) or everysec), RELVANE_LOG_LEVEL (passed to the gateways).
set -euo pipefail
# shellcheck source=bench/lib/stack.sh
source "$(dirname "$0")/lib/stack.sh"
seconds=${BENCH_SECONDS:-10}
connections=${BENCH_CONNECTIONS:-32}
fsync=${BENCH_REDIS_FSYNC:-always}

command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)"; exit 1; }
command -v redis-server >/dev/null || { echo "redis-server is missing"; exit 1; }
stack_begin "${1:-build}"

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Basic cmVsdmFuZTpzZWNyZXQ="
wrk.body = '{"from":"Relvane","to":"4470000001","text":"Hello","async":true}'
-- Only "queued" answers count as accepted; each thread counts its own, done() adds them up.
accepted = 0
local threads = {}
function setup(thread) table.insert(threads, thread) end
function response(status, headers, body) if status == 200 then accepted = accepted + 1 end end
function done(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do n = n + t:get("accepted") end
  io.write(string.format("accepted %d\n", n))
end
LUA

smpp_port=$(free_port); control_port=$(free_port); lookup_port=$(free_port)
start_smsc_sim "$smpp_port" --control-port "$control_port"
wait_port "$control_port"
start_lookup_stub "$lookup_port"

# ms of CPU per 1,000 messages: TICKS MESSAGES
per_k() { awk -v t="$1" -v n="$2" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", (n > 0 ? t * 1000000 / hz / n : 0) }'; }

received() { curl -s "http://127.0.0.1:$control_port/counters" | python3 -c 'import json,sys; print(json.load(sys.stdin)["submit_sm_received"])'; }

start_node() {  # name http_port [VARIABLE=VALUE...]
  local name=$1 port=$2
  shift 2
  start_gateway "$name" "$port" "$lookup_port" "$(gateway_config "$smpp_port")" RELVANE_NODE_ID="$name" "$@"
}

# wrk against one port with `c` connections -> "requests/s p99_ms accepted"
run_wrk() {
  wrk -t1 -c"$2" -d"${seconds}s" --latency -s "$work/post.lua" "http://127.0.0.1:$1/v1/sms/submit" 2>&1 | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    /^ +99%/ { p99 = ms($2) }
    /^accepted/ { accepted = $2 }
    END { printf "%.0f %.2f %d\n", rps, p99, accepted }'
}

# Waits (up to 60 s) until the simulator has received `target` submissions; prints the count.
drain() {
  local target=$1 got=0
  for _ in $(seq 600); do
    got=$(received)
    [ "$got" -ge "$target" ] && break
    sleep 0.1
  done
  echo "$got"
}

row() { printf '%-28s %10s %8s %10s %12s %14s %13s %12s\n' "$@"; }
row case "req/s" "p99 ms" accepted "SMSC got" "gateways cpu*" "redis cpu*" "smsc cpu*"

# --- one node, embedded store
one_port=$(free_port)
start_node one "$one_port"
base=$(received)
gw0=$(cpu_ticks "$gateway_pid"); sim0=$(cpu_ticks "$smsc_pid")
read -r one_rps one_p99 one_accepted < <(run_wrk "$one_port" "$connections")
one_got=$(( $(drain $((base + one_accepted))) - base ))
row "one node, embedded" "$one_rps" "$one_p99" "$one_accepted" "$one_got" \
  "$(per_k $(($(cpu_ticks "$gateway_pid") - gw0)) "$one_got")" - "$(per_k $(($(cpu_ticks "$smsc_pid") - sim0)) "$one_got")"
stop_pid "$gateway_pid"

# --- two nodes, one redis-server
redis_port=$(free_port)
mkdir -p "$work/redis"
redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$work/redis" --save '' --appendonly yes \
  --appendfsync "$fsync" >"$work/redis/out.log" 2>&1 &
redis_pid=$!
pids+=("$redis_pid")
wait_port "$redis_port"
a_port=$(free_port); b_port=$(free_port)
start_node node-a "$a_port" RELVANE_STORE="redis://127.0.0.1:$redis_port/0"
a_pid=$gateway_pid
start_node node-b "$b_port" RELVANE_STORE="redis://127.0.0.1:$redis_port/0"
b_pid=$gateway_pid
base=$(received)
two_gw() { echo $(($(cpu_ticks "$a_pid") + $(cpu_ticks "$b_pid"))); }
gw0=$(two_gw); redis0=$(cpu_ticks "$redis_pid"); sim0=$(cpu_ticks "$smsc_pid")
half=$((connections / 2))
run_wrk "$a_port" "$half" >"$work/a.out" &
wa=$!
run_wrk "$b_port" "$half" >"$work/b.out"
wait "$wa"
read -r a_rps a_p99 a_accepted <"$work/a.out"
read -r b_rps b_p99 b_accepted <"$work/b.out"
two_rps=$((a_rps + b_rps))
two_accepted=$((a_accepted + b_accepted))
two_p99=$(awk -v a="$a_p99" -v b="$b_p99" 'BEGIN { print (a > b ? a : b) }')
two_got=$(( $(drain $((base + two_accepted))) - base ))
row "two nodes, redis ($fsync)" "$two_rps" "$two_p99" "$two_accepted" "$two_got" \
  "$(per_k $(($(two_gw) - gw0)) "$two_got")" "$(per_k $(($(cpu_ticks "$redis_pid") - redis0)) "$two_got")" \
  "$(per_k $(($(cpu_ticks "$smsc_pid") - sim0)) "$two_got")"
awk -v a="$two_rps" -v b="$one_rps" 'BEGIN { printf "two nodes / one node: %.2f\n", (b > 0 ? a / b : 0) }'
echo "setup: $(nproc) cores, ${seconds}s per case, $connections connections in all, one transmitter session per node, log level ${RELVANE_LOG_LEVEL:-INFO}"
echo "* ms of CPU per 1,000 messages the simulator received"
