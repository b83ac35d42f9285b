#!/usr/bin/env bash
# Builds relvane and runs it in ./run with a sample configuration, answering its public-address
# lookup from a local stub so it needs no internet. Stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELVANE_TESTS=OFF -DRELVANE_BENCH=OFF
cmake --build build -j"$(nproc)" --target relvane

mkdir -p run
cp -n config/zelt.conf.sample run/zelt.conf 2>/dev/null || true
python3 -c '
import http.server
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200); self.end_headers(); self.wfile.write(b"127.0.0.1")
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", 18081), H).serve_forever()' &
stub=$!
trap 'kill $stub 2>/dev/null || true' EXIT
sleep 0.5
cd run
RELVANE_PUBLIC_IP_URL=http://127.0.0.1:18081/ RELVANE_HTTP_PORT=${RELVANE_HTTP_PORT:-8000} "$root/build/relvane" || true
