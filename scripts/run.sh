#!/usr/bin/env bash
# Builds the program and runs the server headless (there is no window yet).
# The port comes from the settings file, else 8080; extra arguments are
# passed on (for example --port 9000).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target velmora-update-server
exec ./build/app/velmora-update-server --headless --default-port 8080 "$@"
