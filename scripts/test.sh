#!/usr/bin/env bash
# Installs what is missing, builds, starts the services the tests need (a
# Firebird server on 127.0.0.1 for the remote database mode) and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh --with-server
bash scripts/build.sh
if [ -x scripts/firebird-server.sh ]; then
  bash scripts/firebird-server.sh start
  trap 'bash "$root/scripts/firebird-server.sh" stop' EXIT
  eval "$(bash scripts/firebird-server.sh env)"
fi
cd build
ctest --output-on-failure --timeout 300 -j2
