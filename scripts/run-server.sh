#!/usr/bin/env bash
# Installs what is missing, builds, creates a demo term database beside the
# program when there is none, and runs the server in the foreground
# (Ctrl+C or SIGTERM stops it). Port and other settings: build/bin/brevant.ini.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
# The term 2014-2015, term 2, with demo data, in data/ beside the program.
build/bin/brevant-termdb --term 142 --demo --if-missing
# Term databases are listed from Data under the working folder: the program's own folder.
cd build/bin
exec ./brevant
