#!/usr/bin/env bash
# The Debian package as it leaves cpack: built from a finished build folder, unpacked with
# dpkg -x into a temporary root and checked there (files, modes, links, unit, settings), then
# the server is run from the unpacked tree, whose links are the installed ones: its settings
# through <program>.ini and its term databases through data/ beside the resolved program.
#
#   package_test.sh BUILD_FOLDER SOURCE_FOLDER
#
# Exits 77 (skipped) when a packaging tool is missing.
set -uo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)

for tool in cpack dpkg-deb dpkg-shlibdeps file; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

work=$(mktemp -d "${TMPDIR:-/tmp}/brevant-package-test.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -KILL "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- build ---------------------------------------------------------------------------------
if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack did not build the package"
  exit 1
fi
debs=("$work"/out/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  cat "$work/cpack.log"
  echo "FAIL: cpack made no single .deb: ${debs[*]}"
  exit 1
fi
deb=${debs[0]}
echo "package: $(basename "$deb")"

# --- control part --------------------------------------------------------------------------
[ "$(dpkg-deb -f "$deb" Package)" = brevant ] || fail "package name is not brevant"
depends=$(dpkg-deb -f "$deb" Depends)
# libfbclient2 and libc6 come from dpkg-shlibdeps; the engine and adduser are named by hand.
for needed in firebird3.0-server-core adduser libc6 libfbclient2; do
  [[ ", $depends," == *", $needed"[\ ,]* ]] || fail "Depends lacks $needed: $depends"
done

dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles" 2>/dev/null)" = /etc/brevant/brevant.ini ] ||
  fail "conffiles is not exactly /etc/brevant/brevant.ini"
for script in postinst prerm postrm; do
  if [ ! -x "$work/control/$script" ]; then
    fail "$script is missing or not executable"
  elif ! sh -n "$work/control/$script"; then
    fail "$script is not valid sh"
  fi
done
grep -q 'adduser --system --group' "$work/control/postinst" ||
  fail "postinst does not create the system account brevant"
grep -qx 'activate-noawait ldconfig' "$work/control/triggers" 2>/dev/null ||
  fail "no ldconfig trigger for libtamsenpak.so"

# --- listing: modes, owners, links ---------------------------------------------------------
declare -A mode owner link
while read -r perms who _ _ _ path arrow target; do
  path=${path%/}
  mode[$path]=$perms
  owner[$path]=$who
  if [ "$arrow" = "->" ]; then link[$path]=$target; fi
done < <(dpkg-deb -c "$deb")

libdir=
for path in "${!mode[@]}"; do
  case $path in ./usr/lib/*/libtamsenpak.so) libdir=${path%/libtamsenpak.so} ;; esac
done
[ -n "$libdir" ] || fail "libtamsenpak.so is not in a library folder under /usr/lib"

# path | mode | link target (relative, as stored)
expected=(
  "./usr/lib/brevant/brevant|-rwxr-xr-x|"
  "./usr/lib/brevant/brevant-termdb|-rwxr-xr-x|"
  "./usr/bin/brevant|lrwxrwxrwx|../lib/brevant/brevant"
  "./usr/bin/brevant-termdb|lrwxrwxrwx|../lib/brevant/brevant-termdb"
  "./usr/bin/brevant-cli|-rwxr-xr-x|"
  "./usr/bin/tamsenpak-calc|-rwxr-xr-x|"
  "./usr/lib/brevant/brevant.ini|lrwxrwxrwx|../../../etc/brevant/brevant.ini"
  "./usr/lib/brevant/data|lrwxrwxrwx|../../../var/lib/brevant/data"
  "./etc/brevant/brevant.ini|-rw-r-----|"
  "./var/lib/brevant|drwxr-x---|"
  "./var/lib/brevant/data|drwxr-x---|"
  "./usr/lib/systemd/system/brevant.service|-rw-r--r--|"
  "${libdir:-./usr/lib/?}/libtamsenpak.so|-rw-r--r--|"
  "./usr/include/tamsenpak.h|-rw-r--r--|"
  "./usr/share/doc/brevant/README.md|-rw-r--r--|"
)
for doc in "$source_dir"/docs/*.md; do
  expected+=("./usr/share/doc/brevant/docs/$(basename "$doc")|-rw-r--r--|")
done
for row in "${expected[@]}"; do
  IFS='|' read -r path want_mode want_link <<<"$row"
  if [ -z "${mode[$path]:-}" ]; then
    fail "$path is not in the package"
    continue
  fi
  [ "${mode[$path]}" = "$want_mode" ] || fail "$path has mode ${mode[$path]}, not $want_mode"
  [ "${link[$path]:-}" = "$want_link" ] ||
    fail "$path leads to '${link[$path]:-}', not '$want_link'"
done
for path in "${!mode[@]}"; do
  [ "${owner[$path]}" = root/root ] || fail "$path belongs to ${owner[$path]}, not root/root"
  perms=${mode[$path]}
  if [ "${perms:0:1}" != l ] && [ "${perms:8:1}" = w ]; then fail "$path is world-writable"; fi
  if [[ $path == ./etc/brevant/* && ${perms:0:1} == - && ${perms:7:1} != - ]]; then
    fail "$path under /etc/brevant is readable by everyone"
  fi
done

# --- the unpacked tree ---------------------------------------------------------------------
root=$work/root
dpkg -x "$deb" "$root"
# Every link ends inside the tree at the kind of file the programs expect.
for row in "usr/bin/brevant|-x" "usr/bin/brevant-termdb|-x" \
           "usr/lib/brevant/brevant.ini|-f" "usr/lib/brevant/data|-d"; do
  IFS='|' read -r path test_op <<<"$row"
  resolved=$(readlink -f "$root/$path")
  if [[ $resolved != "$root"/* ]] || ! test "$test_op" "$resolved"; then
    fail "/$path resolves to $resolved, outside the tree or not the right kind of file"
  fi
done

if command -v readelf >/dev/null; then
  soname=$(readelf -d "$root/${libdir#./}/libtamsenpak.so" 2>/dev/null |
           sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
  [ "$soname" = libtamsenpak.so ] || fail "libtamsenpak.so has soname '$soname'"
  for program in usr/lib/brevant/brevant usr/lib/brevant/brevant-termdb usr/bin/brevant-cli \
                 usr/bin/tamsenpak-calc "${libdir#./}/libtamsenpak.so"; do
    if readelf -d "$root/$program" | grep -E 'R(UN)?PATH' | grep -qF "$build"; then
      fail "/$program still searches the build folder for libraries"
    fi
  done
fi
version=$("$root/usr/bin/brevant" --version 2>&1)
[[ $version =~ ^Brevant\ [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  fail "the packaged program's version record is unreadable: $version"

# --- the unit ------------------------------------------------------------------------------
unit=$root/usr/lib/systemd/system/brevant.service
for line in "Type=simple" "User=brevant" "Group=brevant" "WorkingDirectory=/var/lib/brevant" \
            "ExecStart=/usr/lib/brevant/brevant --headless" "Restart=on-failure" \
            "StateDirectory=brevant" "RuntimeDirectory=brevant" "NoNewPrivileges=yes" \
            "ProtectSystem=strict" \
            "ProtectHome=yes" "PrivateTmp=yes" "AmbientCapabilities=CAP_NET_BIND_SERVICE" \
            "WantedBy=multi-user.target"; do
  grep -qxF "$line" "$unit" || fail "the unit lacks the line $line"
done
# 1000 sessions (MaxConnections) at up to five descriptors each, and the process's own.
nofile=$(sed -n 's/^LimitNOFILE=\([0-9]*\)$/\1/p' "$unit")
[ "${nofile:-0}" -ge 5064 ] || fail "LimitNOFILE=${nofile:-unset} is short of 1000 sessions"
[ -x "$root/usr/lib/brevant/brevant" ] && [ -d "$root/var/lib/brevant" ] ||
  fail "the unit's program or working folder is not in the package"
if command -v systemd-analyze >/dev/null; then
  # The installed path is not on this machine: verify a copy that starts the unpacked program.
  mkdir "$work/unit"
  sed "s|^ExecStart=/usr/lib/brevant/brevant|ExecStart=$root/usr/lib/brevant/brevant|" "$unit" \
    >"$work/unit/brevant.service"
  if ! (cd "$work/unit" && systemd-analyze verify --man=no brevant.service) \
      >"$work/verify.log" 2>&1 || [ -s "$work/verify.log" ]; then
    fail "systemd-analyze verify: $(cat "$work/verify.log")"
  fi
else
  echo "note: systemd-analyze is not installed; the unit was not verified"
fi

# --- the example settings against the README's table ---------------------------------------
# Every setting the README lists is in the example, commented out at its documented default
# unless the package sets its own value; the password is set, to the documented placeholder.
ini=$root/etc/brevant/brevant.ini
# "section|key|value|active" for every setting line, commented out (";Key = value") or not.
ini_settings() {
  local section= line active key value
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    if [[ $line =~ ^\[(.*)\]$ ]]; then section=${BASH_REMATCH[1]}; continue; fi
    active=1
    if [[ $line == \;* ]]; then active=0; line=${line#;}; fi
    [[ $line =~ ^[[:space:]]*([A-Za-z0-9_]+)[[:space:]]*=[[:space:]]*(.*)$ ]] || continue
    key=${BASH_REMATCH[1]}
    value=${BASH_REMATCH[2]}
    value=${value%"${value##*[![:space:]]}"}
    echo "$section|$key|$value|$active"
  done <"$1"
}
mapfile -t settings < <(ini_settings "$ini")
lookup() {
  local row
  for row in "${settings[@]}"; do
    if [[ $row == "$1|$2|"* ]]; then echo "$row"; return 0; fi
  done
  return 1
}
rows=0
while IFS='|' read -r _ section keys default _; do
  section=$(echo "$section" | tr -d '`' | xargs)
  default=$(echo "$default" | xargs)
  case $default in
    \`*\`) default=${default//\`/} ;;
    empty* | "all addresses") default= ;;
    *[!0-9]*) default="*" ;;  # described, not a value: only its presence is checked
  esac
  IFS=',' read -ra key_list <<<"$keys"
  for key in "${key_list[@]}"; do
    key=$(echo "$key" | tr -d '`' | xargs)
    rows=$((rows + 1))
    if ! row=$(lookup "$section" "$key"); then
      fail "the example settings lack [$section] $key"
      continue
    fi
    IFS='|' read -r _ _ value active <<<"$row"
    if [ "$section|$key" = "DBCon|Password" ] && [ "$active" != 1 ]; then
      fail "the example settings have no active Password line"
    fi
    if { [ "$active" = 0 ] || [ "$section|$key" = "DBCon|Password" ]; } &&
        [ "$default" != "*" ] && [ "$value" != "$default" ]; then
      fail "[$section] $key is '$value' in the example settings, '$default' in the README"
    fi
  done
done < <(sed -n '/^## Configuration/,/^## /p' "$root/usr/share/doc/brevant/README.md" |
         grep -E '^\| `[^`]+` \| `')
[ "$rows" -gt 0 ] || fail "no settings table found in the packaged README"

# --- the server from the unpacked tree -----------------------------------------------------
# Every setting switched on at its example value, so that the program itself reads each one;
# the port is a free one on loopback, the admin socket in the test's folder.
awk -v socket="$work/admin.sock" '
  /^\[/ { section = $0 }
  { sub(/^;/, "") }
  section == "[客户端]" && /^Port *=/ { $0 = "Port = 0" }
  section == "[客户端]" && /^ListenAddress *=/ { $0 = "ListenAddress = 127.0.0.1" }
  section == "[Admin]" && /^Socket *=/ { $0 = "Socket = " socket }
  { print }' "$ini" >"$work/brevant.ini"
cp "$work/brevant.ini" "$ini"

cli=$root/usr/bin/brevant-cli
engine=/usr/lib/x86_64-linux-gnu/firebird/3.0/plugins/libEngine12.so
term=2014-2015学年第2学期
with_database=1
if [ ! -e "$engine" ]; then
  with_database=0
  echo "note: the embedded Firebird engine is not installed; no term database is made"
elif ! "$root/usr/bin/brevant-termdb" --term 142 >"$work/termdb.log" 2>&1; then
  fail "brevant-termdb from the unpacked tree: $(cat "$work/termdb.log")"
  with_database=0
elif [ ! -f "$root/var/lib/brevant/data/QUARTZMEADOW142.fdb" ]; then
  fail "brevant-termdb did not create its file through data/ beside it: $(cat "$work/termdb.log")"
  with_database=0
fi

# As the unit starts it: from the state folder, through the link in bin.
(cd "$root/var/lib/brevant" && exec "$root/usr/bin/brevant" --headless) \
  </dev/null >/dev/null 2>"$work/server.log" &
server_pid=$!
port=
for _ in $(seq 1 100); do
  port=$(sed -n 's/.*listening on 127\.0\.0\.1, port \([0-9]*\)$/\1/p' "$work/server.log")
  [ -n "$port" ] && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$port" ]; then
  fail "the server from the unpacked tree did not listen on 127.0.0.1: $(cat "$work/server.log")"
else
  [ -S "$work/admin.sock" ] || fail "the admin socket of the example settings was not opened"
  if [ "$with_database" = 1 ]; then
    terms=$(timeout 30 "$cli" --port "$port" terms 2>&1)
    [[ $terms == *"$term"* ]] || fail "the term database is not listed from Data: $terms"
    # Opened through the data link beside the program, which the server must not take for a
    # file outside its data folder.
    if ! opened=$(timeout 30 "$cli" --port "$port" use DBCon "$term" + time 2>&1); then
      fail "SetDB through the linked data folder: $opened; server log: $(cat "$work/server.log")"
    fi
  fi
  kill -TERM "$server_pid"
  wait "$server_pid"
  code=$?
  server_pid=
  [ "$code" = 0 ] || fail "the server ended with code $code after SIGTERM"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package checks passed"
