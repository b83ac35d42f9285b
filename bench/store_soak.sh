#!/usr/bin/env bash
# Soak of the durable asynchronous path: one gateway on its embedded store against the SMSC
# simulator, fed asynchronous submissions at a steady rate the SMSC takes easily, for a long time.
# Every SOAK_SAMPLE_S seconds it prints the gateway's resident memory, the size of the store's
# files (WAL included), the messages sent so far and the SMSC's count, so that growth shows.
# Done messages are kept RELVANE_STORE_DONE_RETENTION_S (60 here unless set), so the store
# reaches its steady size after that long.
#
#   bash bench/store_soak.sh [BUILD_DIR]
# Environment: SOAK_SECONDS (600), SOAK_RATE (requests/s, 300), SOAK_SAMPLE_S (30).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
seconds=${SOAK_SECONDS:-600}
rate=${SOAK_RATE:-300}
sample=${SOAK_SAMPLE_S:-30}
export RELVANE_STORE_DONE_RETENTION_S=${RELVANE_STORE_DONE_RETENTION_S:-60}

for binary in relvane smsc_sim; do
  [ -x "$build/$binary" ] || cmake --build "$build" -j"$(nproc)" --target "$binary"
done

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

smpp_port=$(free_port); control_port=$(free_port); lookup_port=$(free_port); http_port=$(free_port)
"$build/smsc_sim" --port "$smpp_port" --control-port "$control_port" --account relvane:secret \
  --rate-interval-ms 0 >"$work/sim.log" 2>&1 &
pids+=($!)
python3 tools/local_stack/http_stub.py --mode address --port "$lookup_port" --label lookup --address 127.0.0.1 \
  >"$work/lookup.log" 2>&1 &
pids+=($!)
wait_port "$smpp_port"; wait_port "$control_port"; wait_port "$lookup_port"
mkdir -p "$work/gw"
cat >"$work/gw/zelt.conf" <<CONF
{"hosts":["127.0.0.1"],"config":{"submitIntervalMs":0},
 "accounts":[{"smscId":1,"port":$smpp_port,"systemId":"relvane","password":"secret","bindQuantityTxMin":1}]}
CONF
(cd "$work/gw" && RELVANE_HTTP_PORT=$http_port RELVANE_PUBLIC_IP_URL="http://127.0.0.1:$lookup_port/" \
  RELVANE_LOG_LEVEL=WARNING exec "$build/relvane" >/dev/null 2>&1) &
gateway=$!
pids+=($gateway)
wait_port "$http_port"
for _ in $(seq 100); do
  curl -s "http://127.0.0.1:$http_port/v1/health" | grep -q '"healthy"' && break
  sleep 0.1
done

# The paced client: keep-alive, one request every 1/rate s, counting the "queued" answers.
python3 - "$http_port" "$control_port" "$rate" "$seconds" "$sample" "$gateway" "$work/gw" <<'PY'
import http.client, json, os, sys, time
port, control, rate, seconds, sample, pid, store_dir = sys.argv[1:]
rate, seconds, sample = float(rate), float(seconds), float(sample)
body = json.dumps({"from": "Relvane", "to": "4470000001", "text": "soak", "async": True})
head = {"Content-Type": "application/json", "Authorization": "Basic cmVsdmFuZTpzZWNyZXQ="}

def rss_mib():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1]) / 1024
def store_mib():
    return sum(os.path.getsize(os.path.join(store_dir, f)) for f in os.listdir(store_dir)
               if f.startswith("relvane-store.db")) / 1048576
def smsc_count():
    c = http.client.HTTPConnection("127.0.0.1", int(control), timeout=5)
    c.request("GET", "/counters")
    return json.loads(c.getresponse().read())["submit_sm_received"]

conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=10)
queued = refused = 0
start = time.monotonic()
next_sample = start
print(f"{'t s':>6} {'RSS MiB':>8} {'store MiB':>10} {'queued':>8} {'SMSC got':>9}", flush=True)
i = 0
while True:
    now = time.monotonic()
    if now >= next_sample:
        print(f"{now - start:6.0f} {rss_mib():8.1f} {store_mib():10.2f} {queued:8d} {smsc_count():9d}", flush=True)
        next_sample += sample
    if now - start >= seconds:
        break
    due = start + i / rate
    if due > now:
        time.sleep(due - now)
    conn.request("POST", "/v1/sms/submit", body, head)
    answer = conn.getresponse()
    answer.read()
    if answer.status == 200: queued += 1
    else: refused += 1
    i += 1
time.sleep(2)
print(f"end: {queued} queued, {refused} refused, SMSC got {smsc_count()}, RSS {rss_mib():.1f} MiB, store {store_mib():.2f} MiB")
PY
