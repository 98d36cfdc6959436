#!/usr/bin/env bash
# Builds the benchmarks (Release, build-bench/) and runs them.
#   bash bench/run.sh            every benchmark but attack
#   bash bench/run.sh remote     only the named ones (remote, packet, settlement, db, provider,
#                                catalogue, event, attack)
# attack runs only when named: for minutes it loads the machine (up to 20,000 server threads)
# and it starts a Firebird server of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DVELKARO_BENCH=ON -DVELKARO_TESTS=ON \
  -DCMAKE_BUILD_TYPE=Release >/dev/null

# The provider benchmark reads from a Firebird server of its own (own folder and port), so that
# test runs on the shared one neither disturb it nor see its database. Its database may travel
# without wire crypt when the client asks (the server's default requires it).
with_bench_firebird() (
  bash scripts/install-deps.sh --with-server
  export VELKARO_FB_ROOT="${VELKARO_BENCH_FB_ROOT:-/tmp/velkaro-fbserver-bench}"
  export VELKARO_FB_PORT="${VELKARO_BENCH_FB_PORT:-3061}"
  bash scripts/firebird-server.sh start
  eval "$(bash scripts/firebird-server.sh env)"
  # For the server's CPU time per read.
  if [ -f "$VELKARO_FB_ROOT/firebird.pid" ]; then
    export VELKARO_FB_PID="$(cat "$VELKARO_FB_ROOT/firebird.pid")"
  fi
  trap 'bash scripts/firebird-server.sh stop; rm -f "$VELKARO_FB_DATA/QUARTZMEADOW142.fdb"' EXIT
  printf 'QUARTZMEADOW142.fdb = %s/QUARTZMEADOW142.fdb\n{\n  WireCrypt = Enabled\n}\n' \
    "$VELKARO_FB_DATA" > "$VELKARO_FB_ROOT/databases.conf"
  "$@"
)

which=("$@")
[ ${#which[@]} -gt 0 ] || which=(settlement remote packet db provider catalogue event)
for name in "${which[@]}"; do
  target="${name}_bench"
  if cmake --build build-bench --target help | grep -q "^${target}:"; then
    cmake --build build-bench --target "$target"
    echo "== $target"
    if [ "$name" = provider ]; then
      with_bench_firebird "build-bench/bin/$target"
    elif [ "$name" = attack ]; then
      bash scripts/install-deps.sh --with-server
      "build-bench/bin/$target"
    else
      "build-bench/bin/$target"
    fi
  fi
done
