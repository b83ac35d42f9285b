#!/usr/bin/env bash
# Measures the HTTP API against the machine's ceiling in one run: the minimal keep-alive responder
# of ../shared/bench (when it is there) and the gateway (sync and async) with the in-tree SMSC
# simulator, each driven by wrk with the same POST. Prints, per case, requests/s, p50 and p99
# latency, the ratio to the ceiling at the same concurrency, the gateway's CPU time per 1,000
# requests and its peak RSS.
#
#   bash bench/http_vs_ceiling.sh [BUILD_DIR]
# Environment: BENCH_SECONDS (default 8), BENCH_CONNECTIONS (default "1 32 128 1000"),
# RELVANE_LOG_LEVEL (passed to the gateway), BENCH_SKIP_INSTALL=1 (do not apt-get wrk).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
seconds=${BENCH_SECONDS:-8}
connections=${BENCH_CONNECTIONS:-"1 32 128 1000"}
ceiling_src="$root/../shared/bench/ceiling.c"

if ! command -v wrk >/dev/null; then
  [ "${BENCH_SKIP_INSTALL:-0}" = 1 ] && { echo "wrk is missing"; exit 1; }
  apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends wrk >/dev/null
fi
for binary in relvane smsc_sim; do
  [ -x "$build/$binary" ] || cmake --build "$build" -j"$(nproc)" --target "$binary"
done
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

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

# --- the gateway and its stack
smpp_port=$(free_port); lookup_port=$(free_port); http_port=$(free_port)
"$build/smsc_sim" --port "$smpp_port" --no-control --account relvane:secret --rate-interval-ms 0 >"$work/sim.log" 2>&1 &
pids+=($!)
python3 tools/local_stack/http_stub.py --mode address --port "$lookup_port" --label lookup --address 127.0.0.1 \
  >"$work/lookup.log" 2>&1 &
pids+=($!)
wait_port "$smpp_port"; wait_port "$lookup_port"
mkdir -p "$work/gw"
cat >"$work/gw/zelt.conf" <<CONF
{"hosts":["127.0.0.1"],"config":{"submitIntervalMs":0},
 "accounts":[{"smscId":1,"port":$smpp_port,"systemId":"relvane","password":"secret","bindQuantityTxMin":1}]}
CONF
(cd "$work/gw" && RELVANE_HTTP_PORT=$http_port RELVANE_PUBLIC_IP_URL="http://127.0.0.1:$lookup_port/" \
  exec "$build/relvane" >"$work/gw/out.log" 2>&1) &
gateway=$!
pids+=($gateway)
wait_port "$http_port"
for _ in $(seq 100); do
  curl -s "http://127.0.0.1:$http_port/v1/health" | grep -q '"healthy"' && break
  sleep 0.1
done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$gateway/stat"; }
peak_rss_kib() { awk '/VmHWM/ {print $2}' "/proc/$gateway/status"; }

# wrk's summary -> "requests/s p50_ms p99_ms errors"
run_wrk() {  # url connections script
  local threads=2
  [ "$2" -lt 2 ] && threads=1
  wrk -t"$threads" -c"$2" -d"${seconds}s" --latency -s "$3" "$1" 2>&1 | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) }
    /^ +99%/ { p99 = ms($2) }
    /Non-2xx|Socket errors/ { errors = errors $0 " " }
    END { printf "%.0f %.2f %.2f %s\n", rps, p50, p99, (errors == "" ? "-" : "errors") }'
}

printf '%-8s %-6s %6s %10s %8s %8s %7s %12s %10s\n' target mode c "req/s" "p50 ms" "p99 ms" ratio "cpu ms/1k" "peak MiB"
export BENCH_BODY='{"from":"Relvane","to":"4470000001","text":"Hello"}'
for c in $connections; do
  if [ -n "${ceiling_port:-}" ]; then
    read -r rps p50 p99 err < <(run_wrk "http://127.0.0.1:$ceiling_port/v1/sms/submit" "$c" "$work/post.lua")
    ceiling[$c]=$rps
    printf '%-8s %-6s %6s %10s %8s %8s %7s %12s %10s %s\n' ceiling - "$c" "$rps" "$p50" "$p99" 1.000 - - "$err"
  fi
  for mode in sync async; do
    if [ "$mode" = async ]; then
      export BENCH_BODY='{"from":"Relvane","to":"4470000001","text":"Hello","async":true}'
    else
      export BENCH_BODY='{"from":"Relvane","to":"4470000001","text":"Hello"}'
    fi
    before=$(cpu_ticks)
    read -r rps p50 p99 err < <(run_wrk "http://127.0.0.1:$http_port/v1/sms/submit" "$c" "$work/post.lua")
    after=$(cpu_ticks)
    ratio=-
    [ -n "${ceiling[$c]:-}" ] && ratio=$(awk -v a="$rps" -v b="${ceiling[$c]}" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }')
    cpu=$(awk -v t=$((after - before)) -v r="$rps" -v s="$seconds" -v hz="$(getconf CLK_TCK)" \
      'BEGIN { n = r * s; printf "%.1f", (n > 0 ? t * 1000 / hz / n * 1000 : 0) }')
    printf '%-8s %-6s %6s %10s %8s %8s %7s %12s %10s %s\n' gateway "$mode" "$c" "$rps" "$p50" "$p99" "$ratio" "$cpu" \
      "$(( $(peak_rss_kib) / 1024 ))" "$err"
  done
done

# Connection churn: a new connection for every request.
export BENCH_BODY='{"from":"Relvane","to":"4470000001","text":"Hello"}'
read -r rps p50 p99 err < <(run_wrk "http://127.0.0.1:$http_port/v1/sms/submit" 32 "$work/close.lua")
printf '%-8s %-6s %6s %10s %8s %8s %7s %12s %10s %s\n' gateway close 32 "$rps" "$p50" "$p99" - - "$(( $(peak_rss_kib) / 1024 ))" "$err"
echo "setup: $(nproc) cores, ${seconds}s per case, one transmitter session, submitIntervalMs 0, log level ${RELVANE_LOG_LEVEL:-INFO}"
