#!/usr/bin/env bash
# Installs what is missing, builds, creates a demo term database beside the
# program when there is none, and runs the server in the foreground
# (Ctrl+C or SIGTERM stops it). Port and other settings: build/bin/brevant.ini.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
if [ -x build/bin/brevant-termdb ] && ! ls build/bin/data/QUARTZMEADOW*.fdb >/dev/null 2>&1; then
  mkdir -p build/bin/data
  build/bin/brevant-termdb create --folder build/bin/data --term 2014-2015学年第2学期 --demo
fi
cd build/bin
exec ./brevant
