#!/usr/bin/env bash
# The unit's exposure as `systemd-analyze security --offline` rates it must
# be 2.5 or better: every setting the server does not need is switched off.
# Exit 77 (skipped) where systemd-analyze is missing or cannot rate a unit
# file offline.
#   unit_security_test.sh SOURCE_DIR
set -euo pipefail
src=$1
command -v systemd-analyze >/dev/null 2>&1 || { echo "systemd-analyze not found: skipped"; exit 77; }
base=${VELMORA_TEST_TMP:-${TMPDIR:-/tmp}}
mkdir -p "$base"
tmp=$(mktemp -d "$base/unit-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
unit=$tmp/velmora-update-server.service
sed "s|@BINDIR@|/usr/bin|" "$src/packaging/velmora-update-server.service.in" >"$unit"
if ! out=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1); then
    # It also fails when the level is above its threshold; tell the two apart.
    echo "$out" | grep -q "Overall exposure level" || { echo "$out"; echo "no offline rating: skipped"; exit 77; }
fi
echo "$out" | grep -F "✗" || true
level=$(echo "$out" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ -n "$level" ] || { echo "$out"; echo "FAIL: no exposure level found" >&2; exit 1; }
echo "exposure level: $level (at most 2.5 wanted)"
awk -v l="$level" 'BEGIN { exit !(l <= 2.5) }' || { echo "FAIL: exposure level $level is above 2.5" >&2; exit 1; }
