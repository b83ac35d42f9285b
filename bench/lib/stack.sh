# shellcheck shell=bash
# What every benchmark script starts from: the build directory with the binaries it needs, a work
# directory and a trap that ends every process started here and removes that directory, free ports,
# and the stack itself: the SMSC simulator, the stub that answers the gateway's public address
# lookup, and gateway nodes with a given config and environment.
#
# Sourced by bench/*.sh after `set -euo pipefail`, then `stack_begin BUILD_DIR` before anything
# else. Sets root, build, work and pids (stack_lib_dir, this folder, from the start); start_gateway
# also sets gateway_pid, start_smsc_sim smsc_pid. Everything runs in the sourcing shell: none of
# these functions may be called from a subshell, or the trap would not see the processes it starts.

stack_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# stack_begin [BUILD_DIR]: BUILD_DIR (default build) relative to the repository unless absolute.
stack_begin() {
  root=$(cd "$stack_lib_dir/../.." && pwd)
  cd "$root" || return 1
  build=${1:-build}
  case $build in /*) ;; *) build=$root/$build ;; esac
  local binary
  for binary in relvane smsc_sim; do
    [ -x "$build/$binary" ] || cmake --build "$build" -j"$(nproc)" --target "$binary"
  done
  # Every load tool and the gateway itself inherit this; thousands of connections need it.
  ulimit -n "$(ulimit -Hn)"
  work=$(mktemp -d)
  pids=()
  trap stack_cleanup EXIT
}

stack_cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# stop_pid PID: ends one process started here and waits for it, so its port and files are free.
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# cpu_ticks PID: the CPU time (clock ticks, user and system) the process has used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wait_port PORT: up to 10 s for something to accept on 127.0.0.1:PORT.
wait_port() {
  local _
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing accepts on port $1" >&2
  return 1
}

# start_smsc_sim PORT [SIMULATOR_ARGS...]: the simulator with the gateway's account and no pacing;
# its output goes to $work/sim.log. Sets smsc_pid.
start_smsc_sim() {
  local port=$1
  shift
  "$build/smsc_sim" --port "$port" --account relvane:secret --rate-interval-ms 0 "$@" >"$work/sim.log" 2>&1 &
  smsc_pid=$!
  pids+=("$smsc_pid")
  wait_port "$port"
}

# start_lookup_stub PORT: answers the gateway's public address lookup with 127.0.0.1.
start_lookup_stub() {
  python3 "$root/tools/local_stack/http_stub.py" --mode address --port "$1" --label lookup --address 127.0.0.1 \
    >"$work/lookup.log" 2>&1 &
  pids+=("$!")
  wait_port "$1"
}

# gateway_config SMPP_PORT: the config every benchmark uses, one transmitter on the simulator and no
# pause between submissions.
gateway_config() {
  cat <<CONF
{"hosts":["127.0.0.1"],"config":{"submitIntervalMs":0},
 "accounts":[{"smscId":1,"port":$1,"systemId":"relvane","password":"secret","bindQuantityTxMin":1}]}
CONF
}

# start_gateway NAME HTTP_PORT LOOKUP_PORT CONFIG [VARIABLE=VALUE...]: a gateway node in
# $work/NAME (its store and out.log are there) with CONFIG as its zelt.conf and the variables added
# to its environment; returns once it reports itself healthy. Sets gateway_pid.
start_gateway() {
  local name=$1 port=$2 lookup=$3 config=$4
  shift 4
  mkdir -p "$work/$name"
  printf '%s\n' "$config" >"$work/$name/zelt.conf"
  (cd "$work/$name" && exec env RELVANE_HTTP_PORT="$port" RELVANE_PUBLIC_IP_URL="http://127.0.0.1:$lookup/" \
    "$@" "$build/relvane" >"$work/$name/out.log" 2>&1) &
  gateway_pid=$!
  pids+=("$gateway_pid")
  wait_port "$port"
  local _
  for _ in $(seq 100); do
    curl -s "http://127.0.0.1:$port/v1/health" | grep -q '"healthy"' && return 0
    sleep 0.1
  done
  echo "gateway $name did not become healthy; its log: $work/$name/out.log" >&2
  tail -n 20 "$work/$name/out.log" >&2
  return 1
}
