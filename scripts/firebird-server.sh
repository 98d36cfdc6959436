#!/usr/bin/env bash
# A private Firebird server on loopback for the remote mode and its tests.
#
#   scripts/firebird-server.sh start   # starts it (no effect when it runs already)
#   scripts/firebird-server.sh env     # prints the variables the tests read, as exports
#   scripts/firebird-server.sh stop    # stops it
#
# The server listens on 127.0.0.1 only (port VELKARO_FB_PORT, default 3051), keeps its own
# security database with a random SYSDBA password (a test password, made per root folder) and
# resolves bare file names against its term folder <root>/data (DatabaseAccess = Restrict), so
# "127.0.0.1/3051:QUARTZMEADOW142.fdb" names <root>/data/QUARTZMEADOW142.fdb.
# It runs in SuperClassic mode with the default lock folder, like the embedded engine of the
# program and its tools, so that all of them can open the same file safely.
# Needs the package firebird3.0-server (only /usr/sbin/firebird is used; the package's own
# service stays off).
set -euo pipefail

ROOT="${VELKARO_FB_ROOT:-/tmp/velkaro-fbserver}"
PORT="${VELKARO_FB_PORT:-3051}"
FB_LIB=/usr/lib/x86_64-linux-gnu/firebird/3.0
PID_FILE="$ROOT/firebird.pid"

running() {
  [ -f "$PID_FILE" ] && kill -0 "$(cat "$PID_FILE")" 2>/dev/null
}

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null
}

write_conf() {
  {
    echo "ServerMode = SuperClassic"
    echo "RemoteBindAddress = 127.0.0.1"
    echo "RemoteServicePort = $PORT"
    echo "SecurityDatabase = $ROOT/security3.fdb"
    # Bare file names resolve against the first Restrict folder (not the working folder).
    if [ "${1:-}" = "serve" ]; then echo "DatabaseAccess = Restrict $ROOT/data"; fi
  } > "$ROOT/firebird.conf"
}

start() {
  if running; then return 0; fi
  [ -x /usr/sbin/firebird ] || { echo "firebird-server: install firebird3.0-server" >&2; exit 1; }
  if port_open; then echo "firebird-server: port $PORT is taken" >&2; exit 1; fi
  mkdir -p "$ROOT/intl" "$ROOT/data"
  chmod 700 "$ROOT"
  cp -L "$FB_LIB/intl/libfbintl.so" "$FB_LIB/intl/fbintl.conf" "$ROOT/intl/"
  if [ ! -s "$ROOT/password" ] || [ ! -f "$ROOT/security3.fdb" ]; then
    (umask 077; head -c 12 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 16 > "$ROOT/password")
    cp /var/lib/firebird/3.0/system/security3.fdb "$ROOT/security3.fdb"
    write_conf setup
    env -u FIREBIRD_LOCK FIREBIRD="$ROOT" isql-fb -q -user SYSDBA "$ROOT/security3.fdb" > /dev/null <<SQL
CREATE OR ALTER USER SYSDBA PASSWORD '$(cat "$ROOT/password")' USING PLUGIN Srp;
COMMIT;
SQL
  fi
  write_conf serve
  # Every descriptor goes to the log, so that no caller's pipe stays open behind the server.
  # A lock folder inherited from the caller would differ from the embedded engines' one.
  (cd "$ROOT/data" && exec env -u FIREBIRD_LOCK FIREBIRD="$ROOT" /usr/sbin/firebird) \
    < /dev/null > "$ROOT/server.log" 2>&1 &
  echo $! > "$PID_FILE"
  for _ in $(seq 1 100); do
    if port_open; then return 0; fi
    running || break
    sleep 0.1
  done
  echo "firebird-server: the server did not start; see $ROOT/server.log" >&2
  exit 1
}

stop() {
  running || { rm -f "$PID_FILE"; return 0; }
  local pid
  pid="$(cat "$PID_FILE")"
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || { rm -f "$PID_FILE"; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true  # once seen to ignore SIGTERM
  rm -f "$PID_FILE"
  # A start right after must find the port free.
  for _ in $(seq 1 50); do
    port_open || return 0
    sleep 0.1
  done
}

print_env() {
  echo "export VELKARO_FB_SERVER=127.0.0.1/$PORT"
  echo "export VELKARO_FB_PASSWORD=$(cat "$ROOT/password")"
  echo "export VELKARO_FB_DATA=$ROOT/data"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  env) print_env ;;
  *) echo "usage: $0 start|stop|env" >&2; exit 2 ;;
esac
