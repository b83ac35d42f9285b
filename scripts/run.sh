#!/usr/bin/env bash
# The local stack in one command: installs what is missing, builds, then starts the SMSC simulator,
# the public-address stub, the webhook sink, the forwarding endpoint and the gateway in ./run.
# Stop with Ctrl-C; every piece started here is stopped.
#
# Cluster mode (RELVANE_CLUSTER=1) also starts a redis-server and runs two gateway nodes sharing it
# (RELVANE_STORE=redis://...), on two HTTP ports, against the one simulator.
#
# Overrides (all optional):
#   RELVANE_HTTP_PORT            gateway HTTP port (80 when root, else a free port)
#   RELVANE_STACK_SMPP_PORT      simulator SMPP port (2775)
#   RELVANE_STACK_CONTROL_PORT   simulator control port (free port)
#   RELVANE_STACK_FORWARD_PORT   forwarding endpoint port (8080)
#   RELVANE_STACK_WEBHOOK_PORT   webhook sink port (9000)
#   RELVANE_STACK_LOOKUP_PORT    address-lookup stub port (free port)
#   RELVANE_STACK_DIR            working directory of the gateway (./run)
#   RELVANE_STACK_BUILD_DIR      build directory (./build)
#   RELVANE_STACK_SKIP_BUILD=1   use the binaries already built there; install nothing
#   RELVANE_STACK_SECONDS=N      stop by itself after N seconds
#   RELVANE_CLUSTER=1            cluster mode, as above
#   RELVANE_STACK_HTTP_PORT_B    HTTP port of the second node in cluster mode (free port)
#   RELVANE_STACK_REDIS_PORT     redis-server port in cluster mode (free port)
# Ports must be real port numbers (not 0): the pieces are pointed at each other before they start.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

build_dir=$(realpath -m "${RELVANE_STACK_BUILD_DIR:-$root/build}")
work_dir=$(realpath -m "${RELVANE_STACK_DIR:-$root/run}")
smpp_port=${RELVANE_STACK_SMPP_PORT:-2775}
forward_port=${RELVANE_STACK_FORWARD_PORT:-8080}
webhook_port=${RELVANE_STACK_WEBHOOK_PORT:-9000}
cluster=${RELVANE_CLUSTER:-0}
if [ "$cluster" = 1 ] && ! command -v redis-server >/dev/null; then
  echo "run.sh: cluster mode needs redis-server (scripts/install-deps.sh installs it)" >&2
  exit 1
fi

if [ "${RELVANE_STACK_SKIP_BUILD:-0}" != 1 ]; then
  scripts/install-deps.sh
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELVANE_TESTS=OFF -DRELVANE_BENCH=OFF
  cmake --build "$build_dir" -j"$(nproc)" --target relvane smsc_sim
fi
for binary in relvane smsc_sim; do
  [ -x "$build_dir/$binary" ] || { echo "run.sh: $build_dir/$binary is missing" >&2; exit 1; }
done

control_port=${RELVANE_STACK_CONTROL_PORT:-$(free_port)}
lookup_port=${RELVANE_STACK_LOOKUP_PORT:-$(free_port)}
if [ -n "${RELVANE_HTTP_PORT:-}" ]; then
  http_port=$RELVANE_HTTP_PORT
  port_note="RELVANE_HTTP_PORT=$http_port as given"
elif [ "$(id -u)" = 0 ]; then
  http_port=80
  port_note="port 80 (running as root)"
else
  http_port=$(free_port)
  port_note="port $http_port: not root, so port 80 is out of reach; RELVANE_HTTP_PORT=$http_port is set for the gateway"
fi

if [ "$cluster" = 1 ]; then
  http_port_b=${RELVANE_STACK_HTTP_PORT_B:-$(free_port)}
  redis_port=${RELVANE_STACK_REDIS_PORT:-$(free_port)}
fi

logs=$work_dir/logs
mkdir -p "$logs"
pids=()
stopping=0
stop_all() {
  [ "$stopping" = 1 ] && return
  stopping=1
  trap - INT TERM
  echo
  echo "stopping the local stack"
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  wait "${pids[@]}" 2>/dev/null || true
  echo "stopped"
}
trap stop_all EXIT
trap 'exit 0' INT TERM

# Waits until something listens on 127.0.0.1:$1, for at most 5 s.
wait_listening() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "run.sh: nothing listens on port $1 ($2); see $logs" >&2
  exit 1
}

"$build_dir/smsc_sim" --port "$smpp_port" --control-port "$control_port" --account relvane:secret \
  --record "$logs/smsc_sim_pdus.jsonl" >"$logs/smsc_sim.log" 2>&1 &
pids+=($!)
python3 -u tools/local_stack/http_stub.py --mode address --port "$lookup_port" --label lookup \
  >"$logs/address_lookup.log" 2>&1 &
pids+=($!)
python3 -u tools/local_stack/http_stub.py --mode sink --port "$webhook_port" --label webhook \
  --log "$logs/webhook_sink.log" &
pids+=($!)
python3 -u tools/local_stack/http_stub.py --mode sink --port "$forward_port" --label forward \
  --log "$logs/forward_endpoint.log" &
pids+=($!)
wait_listening "$smpp_port" "smsc_sim"
wait_listening "$control_port" "smsc_sim control"
wait_listening "$lookup_port" "address lookup"
wait_listening "$webhook_port" "webhook sink"
wait_listening "$forward_port" "forwarding endpoint"
if [ "$cluster" = 1 ]; then
  # Appendonly: a restart of the stack keeps the shared webhook documents, as a real deployment would.
  mkdir -p "$work_dir/redis"
  redis-server --port "$redis_port" --bind 127.0.0.1 --dir "$work_dir/redis" --appendonly yes --save "" \
    --logfile "$logs/redis.log" &
  pids+=($!)
  wait_listening "$redis_port" "redis-server"
fi

# The sample configuration, pointed at this stack's ports.
python3 - "$root/config/zelt.conf.sample" "$work_dir/zelt.conf" "$smpp_port" "$webhook_port" <<'PY'
import json, sys
sample, target, smpp_port, webhook_port = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
conf = json.load(open(sample))
for account in conf["accounts"]:
    account["port"] = smpp_port
    account["webhookMo"]["url"] = f"http://127.0.0.1:{webhook_port}/mo"
    account["webhookDlr"]["url"] = f"http://127.0.0.1:{webhook_port}/dlr"
json.dump(conf, open(target, "w"), indent=2)
PY

# start_gateway DIR HTTP_PORT OUT [VAR=value...]: one gateway node working in DIR, standard output in OUT.
gateways=()
start_gateway() {
  local dir=$1 port=$2 out=$3
  shift 3
  mkdir -p "$dir"
  [ "$dir" = "$work_dir" ] || cp "$work_dir/zelt.conf" "$dir/zelt.conf"
  (
    cd "$dir"
    exec env RELVANE_PUBLIC_IP_URL="http://127.0.0.1:$lookup_port/" RELVANE_HTTP_PORT="$port" \
      RELVANE_FORWARD_URL="http://127.0.0.1:$forward_port" "$@" "$build_dir/relvane" >"$out" 2>&1
  ) &
  gateways+=($!)
  pids+=($!)
}

if [ "$cluster" = 1 ]; then
  store_url="redis://127.0.0.1:$redis_port/0"
  start_gateway "$work_dir/node-a" "$http_port" "$logs/relvane-a.out" RELVANE_STORE="$store_url"
  start_gateway "$work_dir/node-b" "$http_port_b" "$logs/relvane-b.out" RELVANE_STORE="$store_url"
  cat <<INFO

Relvane local cluster is up: two gateway nodes sharing one redis-server.
  node A HTTP API       http://127.0.0.1:$http_port   ($port_note)
  node B HTTP API       http://127.0.0.1:$http_port_b
  shared store          $store_url (redis-server, data in $work_dir/redis, appendonly)
  SMSC simulator        SMPP 127.0.0.1:$smpp_port, account relvane/secret; control http://127.0.0.1:$control_port
  webhook sink          http://127.0.0.1:$webhook_port/mo and /dlr (documents are printed here)
  forwarding endpoint   http://127.0.0.1:$forward_port (requests are printed here)
  address lookup        http://127.0.0.1:$lookup_port/ (answers 127.0.0.1)

Logs:
  node A                $work_dir/node-a/application.log, standard output in $logs/relvane-a.out
  node B                $work_dir/node-b/application.log, standard output in $logs/relvane-b.out
  redis-server          $logs/redis.log
  simulator             $logs/smsc_sim.log (rate line every second), PDUs in $logs/smsc_sim_pdus.jsonl
  stubs                 $logs/address_lookup.log, $logs/webhook_sink.log, $logs/forward_endpoint.log

Try:
  curl -s http://127.0.0.1:$http_port/v1/health
  curl -s http://127.0.0.1:$http_port_b/v1/health
  curl -s -u relvane:secret -H 'Content-Type: application/json' http://127.0.0.1:$http_port/v1/sms/submit \\
       -d '{"from":"Relvane","to":"491701234567","text":"hello from node A","registered_delivery":1}'
  curl -s -u relvane:secret -H 'Content-Type: application/json' http://127.0.0.1:$http_port_b/v1/sms/submit \\
       -d '{"from":"Relvane","to":"491701234567","text":"hello from node B","registered_delivery":1}'
  curl -s -u relvane:secret http://127.0.0.1:$http_port/v1/sms/stats
  curl -s -u relvane:secret http://127.0.0.1:$http_port_b/v1/sms/stats
  redis-cli -p $redis_port keys 'relvane:*'
  curl -s http://127.0.0.1:$control_port/status
Stop with Ctrl-C.

INFO
else
  start_gateway "$work_dir" "$http_port" "$logs/relvane.out"
  cat <<INFO

Relvane local stack is up.
  gateway HTTP API      http://127.0.0.1:$http_port   ($port_note)
  SMSC simulator        SMPP 127.0.0.1:$smpp_port, account relvane/secret; control http://127.0.0.1:$control_port
  webhook sink          http://127.0.0.1:$webhook_port/mo and /dlr (documents are printed here)
  forwarding endpoint   http://127.0.0.1:$forward_port (requests are printed here)
  address lookup        http://127.0.0.1:$lookup_port/ (answers 127.0.0.1)

Logs:
  gateway               $work_dir/application.log, standard output in $logs/relvane.out
  simulator             $logs/smsc_sim.log (rate line every second), PDUs in $logs/smsc_sim_pdus.jsonl
  stubs                 $logs/address_lookup.log, $logs/webhook_sink.log, $logs/forward_endpoint.log

Try:
  curl -s http://127.0.0.1:$http_port/v1/health
  curl -s -u relvane:secret -H 'Content-Type: application/json' http://127.0.0.1:$http_port/v1/sms/submit \\
       -d '{"from":"Relvane","to":"491701234567","text":"hello from the local stack","registered_delivery":1}'
  curl -s -u relvane:secret http://127.0.0.1:$http_port/v1/sms/stats
  curl -s -X POST http://127.0.0.1:$control_port/mo \\
       -d '{"system_id":"relvane","source_addr":"491701234567","destination_addr":"4930123","text":"hi back"}'
  curl -s http://127.0.0.1:$control_port/status
Stop with Ctrl-C.

INFO
fi

started=$SECONDS
gateway_reported=0
while :; do
  if [ -n "${RELVANE_STACK_SECONDS:-}" ] && [ $((SECONDS - started)) -ge "$RELVANE_STACK_SECONDS" ]; then
    echo "lifetime of $RELVANE_STACK_SECONDS s reached"
    break
  fi
  for gateway in "${gateways[@]}"; do
    case " $gateway_reported " in *" $gateway "*) continue ;; esac
    kill -0 "$gateway" 2>/dev/null && continue
    gateway_reported="$gateway_reported $gateway"
    status=0
    wait "$gateway" || status=$?
    echo "note: a gateway exited with status $status (see $logs/relvane*.out); the other pieces keep running"
  done
  sleep 0.2
done
