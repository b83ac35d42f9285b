#!/usr/bin/env bash
# Installs the Debian packages and npm modules that building and testing need, only when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake g++ make pkg-config git
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  libsmpp34-dev
  libsqlite3-dev sqlite3
  libhiredis-dev redis-server
  libjemalloc-dev
  clang libclang-rt-dev
  dpkg-dev systemd passwd adduser prometheus
  curl python3 python3-prometheus-client python3-jsonschema python3-yaml nodejs npm iproute2 util-linux procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# nodejs from another source may already provide npm; do not fight it.
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Independent SMPP peer used by the interoperability tests.
if [ -f tests/interop/package.json ] && [ ! -d tests/interop/node_modules/smpp ]; then
  (cd tests/interop && npm install --no-audit --no-fund --loglevel=error)
fi
