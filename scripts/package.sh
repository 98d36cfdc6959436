#!/usr/bin/env bash
# Installs what is missing, builds a release without tests or desktop front end into
# build-package/ (a server needs neither, and the package then depends on no Qt libraries)
# and makes the Debian package build-package/brevant_<version>_<arch>.deb.
# Extra arguments go to cmake, e.g. -DVELKARO_DESKTOP=ON to keep the desktop front end.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKARO_TESTS=OFF \
  -DVELKARO_DESKTOP=OFF "$@" >/dev/null
cmake --build build-package
(cd build-package && cpack -G DEB)
ls build-package/brevant_*.deb
