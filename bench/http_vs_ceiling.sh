#!/usr/bin/env bash
# Measures the HTTP API against the machine's ceiling in one run: the minimal keep-alive responder
# of ../shared/bench (when it is there), the same responder syncing each request's body to disk
# before it answers (synced_responder.c: the most a durable answer can reach on this disk), and the
# gateway (sync and async) with the in-tree SMSC simulator, each driven by wrk with the same POST. Prints, per case, requests/s answered 2xx, p50
# and p99 latency, the ratio to the ceiling at the same concurrency, the gateway's CPU time per 1,000
# requests and its peak RSS; for async, also the backlog (accepted, not yet sent to the SMSC) when
# wrk stops, after which the next case waits for it to drain.
#
#   bash bench/http_vs_ceiling.sh [BUILD_DIR]
# Environment: BENCH_SECONDS (default 8), BENCH_CONNECTIONS (default "1 32 128 1000"),
# BENCH_IDLE (default 1; 0 skips the idle connections case), RELVANE_LOG_LEVEL (passed to the
# gateway), BENCH_SKIP_INSTALL=1 (do not apt-get wrk).
#
# The idle connections case fills the gateway up to its connection maximum
# (RELVANE_HTTP_MAX_CONNECTIONS, default 10000): idle keep-alive connections, each of which has
# had one answer, beside wrk's 32, then checks that every idle one still answers after wrk.
set -euo pipefail
# shellcheck source=bench/lib/stack.sh
source "$(dirname "$0")/lib/stack.sh"
seconds=${BENCH_SECONDS:-8}
connections=${BENCH_CONNECTIONS:-"1 32 128 1000"}
idle_case=${BENCH_IDLE:-1}

if ! command -v wrk >/dev/null; then
  [ "${BENCH_SKIP_INSTALL:-0}" = 1 ] && { echo "wrk is missing"; exit 1; }
  apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends wrk >/dev/null
fi
stack_begin "${1:-build}"
ceiling_src="$root/../shared/bench/ceiling.c"

# One POST script for every target: the gateway checks the credentials, the ceiling ignores them.
cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Basic cmVsdmFuZTpzZWNyZXQ="
wrk.body = os.getenv("BENCH_BODY")
LUA
cat >"$work/close.lua" <<'LUA'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Basic cmVsdmFuZTpzZWNyZXQ="
wrk.headers["Connection"] = "close"
wrk.body = os.getenv("BENCH_BODY")
LUA

# --- the ceiling
declare -A ceiling
if [ -f "$ceiling_src" ]; then
  gcc -O2 -o "$work/ceiling" "$ceiling_src"
  ceiling_port=$(free_port)
  "$work/ceiling" "$ceiling_port" >/dev/null 2>&1 &
  pids+=($!)
  wait_port "$ceiling_port"
fi

# --- the synced responder: its file beside the gateway's store, on the same disk
gcc -O2 -pthread -o "$work/synced_responder" "$root/bench/synced_responder.c"
synced_port=$(free_port)
"$work/synced_responder" "$synced_port" "$work/synced.log" >/dev/null 2>&1 &
pids+=($!)
wait_port "$synced_port"

# --- the gateway and its stack
smpp_port=$(free_port); lookup_port=$(free_port); http_port=$(free_port)
start_smsc_sim "$smpp_port" --no-control
start_lookup_stub "$lookup_port"
start_gateway gw "$http_port" "$lookup_port" "$(gateway_config "$smpp_port")"
gateway=$gateway_pid

# Messages queued and not yet handed to the SMSC, from the statistics route.
backlog() {
  curl -s "http://127.0.0.1:$http_port/v1/sms/stats" | grep -o '"message_queue_size":[0-9]*' | cut -d: -f2
}
peak_rss_kib() { awk '/VmHWM/ {print $2}' "/proc/$gateway/status"; }

# wrk's summary -> "requests/s p50_ms p99_ms errors". Requests/s counts 2xx answers only: a
# gateway that refuses (503 QUEUE_FULL once the asynchronous queue is full) answers fast, and
# counting those would flatter it. The last field then says how many were not 2xx ("non-2xx=N"),
# or that wrk saw socket errors.
run_wrk() {  # url connections script [seconds]
  local threads=2
  [ "$2" -lt 2 ] && threads=1
  wrk -t"$threads" -c"$2" -d"${4:-$seconds}s" --latency -s "$3" "$1" 2>&1 | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    / requests in / { total = $1 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    /Non-2xx or 3xx responses/ { refused = $NF; errors = errors "non-2xx=" $NF " " }
    /Socket errors/ { errors = errors "socket-errors " }
    END {
      if (total > 0) rps = rps * (total - refused) / total
      sub(/ $/, "", errors)
      printf "%.0f %.2f %.2f %s\n", rps, p50, p99, (errors == "" ? "-" : errors)
    }'
}

row() {  # target mode c req/s p50 p99 ratio cpu peak errors
  printf '%-8s %-9s %6s %10s %8s %8s %7s %12s %10s %s\n' "$@"
}

# gateway_case MODE_LABEL C [SECONDS]: wrk with post.lua and the current BENCH_BODY against the
# gateway, then its row with the ratio to the ceiling at C, CPU time per 1,000 requests and peak RSS.
gateway_case() {
  local label=$1 c=$2 duration=${3:-$seconds} before after rps p50 p99 err ratio=- cpu
  before=$(cpu_ticks "$gateway")
  read -r rps p50 p99 err < <(run_wrk "http://127.0.0.1:$http_port/v1/sms/submit" "$c" "$work/post.lua" "$duration")
  after=$(cpu_ticks "$gateway")
  [ -n "${ceiling[$c]:-}" ] && ratio=$(awk -v a="$rps" -v b="${ceiling[$c]}" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
  cpu=$(awk -v t=$((after - before)) -v r="$rps" -v s="$duration" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { n = r * s; printf "%.1f", (n > 0 ? t * 1000 / hz / n * 1000 : 0) }')
  if [ "$label" = async ]; then
    # What HTTP accepted and the SMSC has not received yet when wrk stops: a backlog that keeps
    # growing means the rate above is a queue filling, not a rate the gateway sustains.
    local left
    left=$(backlog)
    [ "$err" = - ] && err=
    err="${err:+$err }backlog=${left:-?}"
    # The next case starts from an empty queue.
    for _ in $(seq 600); do
      [ "$(backlog)" = 0 ] && break
      sleep 0.1
    done
  fi
  row gateway "$label" "$c" "$rps" "$p50" "$p99" "$ratio" "$cpu" "$(( $(peak_rss_kib) / 1024 ))" "$err"
}

ceiling_case() {  # C
  local rps p50 p99 err
  read -r rps p50 p99 err < <(run_wrk "http://127.0.0.1:$ceiling_port/v1/sms/submit" "$1" "$work/post.lua")
  ceiling[$1]=$rps
  row ceiling - "$1" "$rps" "$p50" "$p99" 1.000 - - "$err"
}

synced_case() {  # C: its ratio is to the ceiling, like the gateway's
  local rps p50 p99 err ratio=-
  read -r rps p50 p99 err < <(run_wrk "http://127.0.0.1:$synced_port/v1/sms/submit" "$1" "$work/post.lua")
  [ -n "${ceiling[$1]:-}" ] && ratio=$(awk -v a="$rps" -v b="${ceiling[$1]}" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
  row synced - "$1" "$rps" "$p50" "$p99" "$ratio" - - "$err"
}

sync_body='{"from":"Relvane","to":"4470000001","text":"Hello"}'
async_body='{"from":"Relvane","to":"4470000001","text":"Hello","async":true}'

printf '%-8s %-9s %6s %10s %8s %8s %7s %12s %10s\n' target mode c "req/s" "p50 ms" "p99 ms" ratio "cpu ms/1k" "peak MiB"
for c in $connections; do
  export BENCH_BODY=$sync_body
  [ -n "${ceiling_port:-}" ] && ceiling_case "$c"
  synced_case "$c"
  gateway_case sync "$c"
  export BENCH_BODY=$async_body
  gateway_case async "$c"
done

# Idle keep-alive connections up to the gateway's maximum beside wrk's busy ones. The gateway closes
# a connection idle for 15 s, and an idle one waits about as long as wrk runs plus one pass over
# all of them (under a second for 10,000 here), so wrk runs at most 10 s in this case.
idle_wrk_s=$(( seconds < 10 ? seconds : 10 ))
idle_note=
if [ "$idle_case" = 1 ]; then
  busy=32
  idle=$(( ${RELVANE_HTTP_MAX_CONNECTIONS:-10000} - busy ))
  export BENCH_BODY=$sync_body
  [ -n "${ceiling_port:-}" ] && [ -z "${ceiling[$busy]:-}" ] && ceiling_case "$busy"
  python3 "$stack_lib_dir/idle_connections.py" "$http_port" "$idle" "$work/idle.ready" >"$work/idle.out" 2>&1 &
  holder=$!
  pids+=("$holder")
  for _ in $(seq 1200); do
    [ -f "$work/idle.ready" ] || ! kill -0 "$holder" 2>/dev/null && break
    sleep 0.1
  done
  if [ -f "$work/idle.ready" ]; then
    read -r _ opened open_s <"$work/idle.ready"
    gateway_case sync+idle "$busy" "$idle_wrk_s"
    kill -USR1 "$holder"
    wait "$holder" || true
    read -r _ answered _ _ _ again_s _ < <(grep '^answered' "$work/idle.out" || echo "answered 0 of 0 in - s")
    idle_note="idle: $opened of $idle connections answered before wrk (opened in ${open_s} s), $answered of them again after it (in ${again_s} s)"
  else
    idle_note="idle: the connections were not opened: $(tail -n 3 "$work/idle.out")"
  fi
fi

# Connection churn: a new connection for every request.
export BENCH_BODY=$sync_body
read -r rps p50 p99 err < <(run_wrk "http://127.0.0.1:$http_port/v1/sms/submit" 32 "$work/close.lua")
row gateway close 32 "$rps" "$p50" "$p99" - - "$(( $(peak_rss_kib) / 1024 ))" "$err"
[ -n "$idle_note" ] && echo "$idle_note"
idle_setup=
[ "$idle_case" = 1 ] && idle_setup=" (${idle_wrk_s}s with idle connections)"
echo "setup: $(nproc) cores, ${seconds}s per case$idle_setup, one transmitter session, submitIntervalMs 0, log level ${RELVANE_LOG_LEVEL:-INFO}"
