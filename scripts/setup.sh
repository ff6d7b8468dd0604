#!/usr/bin/env bash
# Installs the Debian packages the project needs, when any is missing.
# Nothing is downloaded from anywhere but Debian's archive.
# Qt 6 Widgets, its Chinese translations (standard buttons and menus), the
# CJK font, xvfb and xauth serve the window and its screenshots; xdotool and libxcb1-dev the test that drives the real
# window under Xvfb; libcurl the HTTP client in tools/; libssl-dev
# (libcrypto) the SHA-256 of update files; dpkg-dev the Debian package;
# wrk, nginx, curl, wget and python3 the benchmarks and the client tests;
# python3-prometheus-client the parser that reads the metrics page back.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  zlib1g-dev libcurl4-openssl-dev libssl-dev
  qt6-base-dev qt6-translations-l10n libxcb1-dev fonts-wqy-microhei xvfb xauth xdotool
  dpkg-dev file
  wrk nginx-light curl wget python3 python3-prometheus-client
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
