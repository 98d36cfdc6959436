#!/usr/bin/env bash
# Builds the benchmarks (Release, build-bench/) and runs them.
#   bash bench/run.sh            every benchmark
#   bash bench/run.sh remote     only the named ones (remote, packet, settlement, db)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-bench -G Ninja -DVELKARO_BENCH=ON -DVELKARO_TESTS=ON \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
which=("$@")
[ ${#which[@]} -gt 0 ] || which=(settlement remote packet db)
for name in "${which[@]}"; do
  target="${name}_bench"
  if cmake --build build-bench --target help | grep -q "^${target}:"; then
    cmake --build build-bench --target "$target"
    echo "== $target"
    "build-bench/bin/$target"
  fi
done
