#!/usr/bin/env bash
# Builds the program and runs it: the window where a display exists (DISPLAY
# or WAYLAND_DISPLAY set) and no option is given, else the server headless.
# Headless, the port comes from the settings file, else 8080; extra
# arguments are passed on (for example --port 9000 or --data-dir DIR).
# `bash scripts/run.sh --help` shows the publisher's whole path and the
# program's options.
set -euo pipefail
cd "$(dirname "$0")/.."
exe=./build/app/velmora-update-server

if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
    cat <<'HELP'
bash scripts/run.sh [OPTIONS]
  Builds the program (first run: a few minutes). Without OPTIONS, where a
  display exists (DISPLAY or WAYLAND_DISPLAY), it opens the window. Otherwise
  it serves the update API headless on port 8080 unless the settings or
  --port say otherwise; OPTIONS go to the program (see below), for example
  --headless alone. Ctrl-C stops it.

The publisher's path (in a second shell, while the server runs):
  1. Add a project (UTF-8 texts; --file loads the update file for key gxwj):
       ./build/app/velmora-update-server project add demo --flag 1 --version 1.0.0 \
           --address https://dl.example/demo-1.0.0.zip
  2. Clients ask:
       curl -s http://127.0.0.1:8080/gx/demo/zxbbh          -> 1.0.0
     keys: sfgx (update flag), zxbbh (latest version), gxdz (address), gxwj (file)
  3. Change it; the running server answers the new value within a second:
       ./build/app/velmora-update-server project set demo --version 1.0.1
       curl -s http://127.0.0.1:8080/gx/demo/zxbbh          -> 1.0.1
  4. See the table:  ./build/app/velmora-update-server project list [--json]
  On a server machine, install the package instead (README: "Install as a
  service") and add --data-dir /var/lib/velmora-update-server to the commands.

HELP
    if [ -x "$exe" ]; then
        "$exe" --help
    else
        echo "(build the program, e.g. by running this script once, to see its own --help)"
    fi
    exit 0
fi

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target velmora-update-server
if [ $# -eq 0 ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    echo "run: a display is there: opening the window"
    exec "$exe"
fi
if [ $# -gt 0 ]; then
    echo "run: options given: starting the server headless"
else
    echo "run: no display (DISPLAY and WAYLAND_DISPLAY unset): starting the server headless"
fi
exec "$exe" --headless --default-port 8080 "$@"
