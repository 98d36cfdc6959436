#!/usr/bin/env bash
# Configures and builds into build/ (programs in build/bin, libraries in build/lib).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja "$@" >/dev/null
cmake --build build
