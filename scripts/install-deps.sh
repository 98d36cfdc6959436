#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need. Idempotent.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config
  zlib1g-dev libdeflate-dev libsimdjson-dev rapidjson-dev nlohmann-json3-dev libinih-dev
  libcli11-dev libmicrohttpd-dev libssl-dev openssl python3
  libgtest-dev libgmock-dev libbenchmark-dev
  firebird-dev libfbclient2 firebird3.0-server-core firebird3.0-utils
  # The Debian package: cpack's dependency scan needs file, and its test checks the unit with
  # systemd-analyze (installed in a container, systemd starts nothing).
  file systemd
  # The desktop front end and its tests on a private X server; the build leaves
  # the front end out where Qt is missing, so a server room machine needs none.
  qt6-base-dev libxcb1-dev xvfb openbox trayer xdotool x11-utils wmctrl fonts-wqy-zenhei
  imagemagick
)
if [ "${1:-}" = "--with-server" ]; then pkgs+=(firebird3.0-server); fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # The server package must not start a system-wide server: tests start their own on loopback.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
