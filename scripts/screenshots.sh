#!/usr/bin/env bash
# Builds the window and writes one PNG per tab, with a few projects listed,
# into the folder given as the argument (created when missing). Runs under
# xvfb-run, so no display is needed; the window works on a data folder of its
# own inside OUT_DIR.
#   bash scripts/screenshots.sh OUT_DIR
set -euo pipefail
if [ $# -ne 1 ]; then
  echo "usage: bash scripts/screenshots.sh OUT_DIR" >&2
  exit 2
fi
out=$(mkdir -p "$1" && cd "$1" && pwd)
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target velmora-window-screenshots
rm -rf "$out/data"
xvfb-run -a -s "-screen 0 1280x800x24" ./build/app/window/velmora-window-screenshots "$out"
