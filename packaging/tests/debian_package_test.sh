#!/usr/bin/env bash
# Builds the Debian package from the program already built, unpacks it with
# dpkg-deb -x and checks the files, the unit and the dependencies found by
# dpkg-shlibdeps (no Qt in a build without the window). Exit 77 (skipped)
# when a packaging tool is missing.
#   debian_package_test.sh BUILD_DIR window|headless
set -euo pipefail
build=$1
mode=$2
for tool in cpack dpkg-deb dpkg-shlibdeps; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool not found: skipped"; exit 77; }
done
base=${VELMORA_TEST_TMP:-${TMPDIR:-/tmp}}
mkdir -p "$base"
tmp=$(mktemp -d "$base/package-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; fail "cpack"; }
debs=("$tmp"/out/velmora-update-server_*.deb)
[ -f "${debs[0]}" ] || { cat "$tmp/cpack.log"; fail "no package"; }
deb=${debs[0]}

dpkg-deb -x "$deb" "$tmp/root"
exe=$tmp/root/usr/bin/velmora-update-server
unit=$tmp/root/usr/lib/systemd/system/velmora-update-server.service
[ -x "$exe" ] || fail "no /usr/bin/velmora-update-server in the package"
[ -f "$tmp/root/usr/share/man/man1/velmora-update-server.1" ] || fail "no man page in the package"
[ -f "$unit" ] || fail "no unit in the package"
grep -qxF "ExecStart=/usr/bin/velmora-update-server --headless --default-port 8080 --data-dir /var/lib/velmora-update-server --public-dir /var/lib/velmora-update-server/public" "$unit" ||
    fail "the unit does not start /usr/bin/velmora-update-server headless"
for line in DynamicUser=yes Restart=on-failure 'ExecReload=/bin/kill -HUP $MAINPID' ProtectSystem=strict; do
    grep -qxF -- "$line" "$unit" || fail "the unit lacks the line: $line"
done
# Nothing but the program's own files (no test programs, no libraries built here).
unexpected=$(cd "$tmp/root" && find . -type f | grep -v -e '^./usr/bin/velmora-update-server$' \
    -e '^./usr/lib/systemd/system/velmora-update-server.service$' -e '^./usr/share/' || true)
[ -z "$unexpected" ] || fail "unexpected files in the package: $unexpected"

# The service stops before the package's program goes away.
dpkg-deb -e "$deb" "$tmp/control"
[ -x "$tmp/control/prerm" ] || fail "no prerm in the package"
grep -q 'systemctl stop velmora-update-server.service' "$tmp/control/prerm" || fail "prerm does not stop the service"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
echo "$depends" | grep -q 'libc6' || fail "dependencies were not taken from the linked libraries"
# The data digests come from OpenSSL's libcrypto.
echo "$depends" | grep -q 'libssl3' || fail "the package does not depend on libcrypto (libssl3)"
if [ "$mode" = headless ]; then
    ! echo "$depends" | grep -qi 'qt' || fail "a server without the window depends on Qt"
else
    # The window's standard buttons and menus in Chinese.
    echo "$depends" | grep -q 'qt6-translations-l10n' || fail "the window's package lacks qt6-translations-l10n"
fi
"$exe" --help | grep -q -- "--data-dir" || fail "the packaged program does not run"

if command -v systemd-analyze >/dev/null 2>&1; then
    # The unit names /usr/bin, which is only inside the unpacked tree here.
    sed "s|/usr/bin/velmora-update-server|$exe|" "$unit" >"$tmp/velmora-update-server.service"
    systemd-analyze verify --man=no "$tmp/velmora-update-server.service" >"$tmp/verify.log" 2>&1 ||
        { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify"; }
    # It warns about unknown keys and bad values without failing.
    [ ! -s "$tmp/verify.log" ] || { cat "$tmp/verify.log" >&2; fail "systemd-analyze verify warns"; }
else
    echo "systemd-analyze not found: unit syntax not verified"
fi
echo "package OK: $(basename "$deb")"
