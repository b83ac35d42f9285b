#!/usr/bin/env bash
# The local stack starts, serves and stops cleanly: once by Ctrl-C (SIGINT to its process group,
# as a terminal sends it), once at the end of a set lifetime, and in cluster mode (two nodes and a
# redis-server) when redis-server is installed. Usage: run_stack_test.sh BUILD_DIR
set -uo pipefail
build_dir=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
stack_pid=
cleanup() {
  [ -n "$stack_pid" ] && kill -KILL -- "-$stack_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- stack output"; cat "$work/out" 2>/dev/null; exit 1; }

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

ports=()
for _ in 1 2 3 4 5 6; do ports+=("$(free_port)"); done
export RELVANE_STACK_SKIP_BUILD=1 RELVANE_STACK_BUILD_DIR=$build_dir RELVANE_STACK_DIR=$work/run \
  RELVANE_STACK_SMPP_PORT=${ports[0]} RELVANE_STACK_CONTROL_PORT=${ports[1]} \
  RELVANE_STACK_FORWARD_PORT=${ports[2]} RELVANE_STACK_WEBHOOK_PORT=${ports[3]} \
  RELVANE_STACK_LOOKUP_PORT=${ports[4]} RELVANE_HTTP_PORT=${ports[5]}

# Job control gives the stack its own process group that does not ignore SIGINT.
set -m
bash "$source_dir/scripts/run.sh" >"$work/out" 2>&1 &
stack_pid=$!
set +m
for _ in $(seq 200); do
  grep -q "Stop with Ctrl-C" "$work/out" && break
  kill -0 "$stack_pid" 2>/dev/null || fail "run.sh ended during start-up"
  sleep 0.1
done
grep -q "Stop with Ctrl-C" "$work/out" || fail "the stack did not come up within 20 s"

status=$(curl -s -m 3 "http://127.0.0.1:${ports[1]}/status") || fail "simulator control port does not answer"
[[ $status == *'"smpp_port":'"${ports[0]}"* ]] || fail "simulator status: $status"
[ "$(curl -s -m 3 "http://127.0.0.1:${ports[4]}/")" = 127.0.0.1 ] || fail "address lookup stub"
curl -s -m 3 -X POST "http://127.0.0.1:${ports[3]}/mo" -d '{"from":"4917","text":"stack test"}' >/dev/null ||
  fail "webhook sink does not answer"
for _ in $(seq 50); do grep -q '"text": "stack test"' "$work/out" && break; sleep 0.1; done
grep -q '"text": "stack test"' "$work/out" || fail "the webhook sink did not print the document"
grep -q "stack test" "$work/run/logs/webhook_sink.log" || fail "the webhook sink did not log the document"
[ -f "$work/run/zelt.conf" ] || fail "no zelt.conf in the working directory"
grep -q "\"port\": ${ports[0]}" "$work/run/zelt.conf" || fail "zelt.conf does not point at the simulator"

kill -INT -- "-$stack_pid"
for _ in $(seq 100); do kill -0 "$stack_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$stack_pid" 2>/dev/null && fail "run.sh still running 10 s after Ctrl-C"
wait "$stack_pid"
rc=$?
[ "$rc" = 0 ] || fail "run.sh exited with $rc after Ctrl-C"
stack_pid=
for port in "${ports[@]}"; do
  listening "$port" && fail "port $port still served after the stack stopped"
done

# A set lifetime ends the stack by itself, just as cleanly.
RELVANE_STACK_SECONDS=1 timeout 30 bash "$source_dir/scripts/run.sh" >"$work/out" 2>&1 || fail "lifetime run exited with $?"
grep -q "lifetime of 1 s reached" "$work/out" || fail "lifetime run did not stop at its lifetime"
for port in "${ports[@]}"; do
  listening "$port" && fail "port $port still served after the lifetime run"
done
# Cluster mode: a redis-server and two gateway nodes sharing it, both serving, all stopped by Ctrl-C.
if command -v redis-server >/dev/null; then
  for _ in 1 2; do ports+=("$(free_port)"); done
  export RELVANE_STACK_HTTP_PORT_B=${ports[6]} RELVANE_STACK_REDIS_PORT=${ports[7]}
  set -m
  RELVANE_CLUSTER=1 bash "$source_dir/scripts/run.sh" >"$work/out" 2>&1 &
  stack_pid=$!
  set +m
  for _ in $(seq 200); do
    grep -q "Stop with Ctrl-C" "$work/out" && break
    kill -0 "$stack_pid" 2>/dev/null || fail "cluster run.sh ended during start-up"
    sleep 0.1
  done
  grep -q "local cluster is up" "$work/out" || fail "the cluster did not come up within 20 s"
  for port in "${ports[5]}" "${ports[6]}"; do
    healthy=0
    for _ in $(seq 200); do
      curl -s -m 2 "http://127.0.0.1:$port/v1/health" | grep -q healthy && { healthy=1; break; }
      sleep 0.1
    done
    [ "$healthy" = 1 ] || fail "cluster node on port $port is not healthy"
  done
  [ "$(redis-cli -p "${ports[7]}" config get appendonly | tail -1)" = yes ] || fail "redis-server without appendonly"
  [ -n "$(redis-cli -p "${ports[7]}" get relvane:accounts-digest)" ] || fail "no account digest in the shared store"
  grep -q "Account list digest .* matches the shared store" "$work/run/node-a/application.log" \
    "$work/run/node-b/application.log" || fail "no node compared its account digest"
  kill -INT -- "-$stack_pid"
  for _ in $(seq 100); do kill -0 "$stack_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$stack_pid" 2>/dev/null && fail "cluster run.sh still running 10 s after Ctrl-C"
  wait "$stack_pid"
  rc=$?
  [ "$rc" = 0 ] || fail "cluster run.sh exited with $rc after Ctrl-C"
  stack_pid=
  for port in "${ports[@]}"; do
    listening "$port" && fail "port $port still served after the cluster stopped"
  done
fi
echo "PASS"
