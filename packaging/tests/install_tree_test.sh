#!/usr/bin/env bash
# cmake --install into a temporary prefix: the program (which runs), its man
# page and its systemd unit, which starts the installed program headless
# with the service's data and public folders and its hardening.
#   install_tree_test.sh BUILD_DIR
set -euo pipefail
build=$1
base=${VELMORA_TEST_TMP:-${TMPDIR:-/tmp}}
mkdir -p "$base"
tmp=$(mktemp -d "$base/install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }

exe=$prefix/bin/velmora-update-server
unit=$prefix/lib/systemd/system/velmora-update-server.service
[ -x "$exe" ] || fail "no program at $exe"
[ -f "$prefix/share/man/man1/velmora-update-server.1" ] || fail "no man page"
[ -f "$unit" ] || fail "no unit at $unit"

want_exec="ExecStart=$exe --headless --default-port 8080 --data-dir /var/lib/velmora-update-server --public-dir /var/lib/velmora-update-server/public"
for line in "$want_exec" 'ExecReload=/bin/kill -HUP $MAINPID' Restart=on-failure DynamicUser=yes \
            'StateDirectory=velmora-update-server velmora-update-server/public' ProtectSystem=strict \
            NoNewPrivileges=yes PrivateTmp=yes WantedBy=multi-user.target; do
    grep -qxF -- "$line" "$unit" || fail "the unit lacks the line: $line"
done

# The installed program is complete: help, and a project command on a data folder.
"$exe" --help | grep -q "project add" || fail "--help does not list the project commands"
"$exe" --data-dir "$tmp/data" project add demo --version 1.0 >/dev/null || fail "project add"
"$exe" --data-dir "$tmp/data" project list | grep -q "^1	demo		1.0" || fail "project list"

if command -v systemd-analyze >/dev/null 2>&1; then
    systemd-analyze verify --man=no "$unit" >"$tmp/verify.log" 2>&1 || { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify"; }
    # It warns about unknown keys and bad values without failing.
    [ ! -s "$tmp/verify.log" ] || { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify warns"; }
else
    echo "systemd-analyze not found: unit syntax not verified"
fi
echo "installed tree OK"
