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
# shellcheck source=bench/lib/stack.sh
source "$(dirname "$0")/lib/stack.sh"
stack_begin "${1:-build}"
seconds=${SOAK_SECONDS:-600}
rate=${SOAK_RATE:-300}
sample=${SOAK_SAMPLE_S:-30}
export RELVANE_STORE_DONE_RETENTION_S=${RELVANE_STORE_DONE_RETENTION_S:-60}

smpp_port=$(free_port); control_port=$(free_port); lookup_port=$(free_port); http_port=$(free_port)
start_smsc_sim "$smpp_port" --control-port "$control_port"
wait_port "$control_port"
start_lookup_stub "$lookup_port"
start_gateway gw "$http_port" "$lookup_port" "$(gateway_config "$smpp_port")" RELVANE_LOG_LEVEL=WARNING
gateway=$gateway_pid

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
