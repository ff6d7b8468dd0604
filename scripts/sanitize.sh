#!/usr/bin/env bash
# Builds net/, http/, platform/ and stats/ with ThreadSanitizer and
# AddressSanitizer (+UndefinedBehaviorSanitizer) under clang and runs their
# tests (stats/ for its counters, which threads fold while others count).
# Under ThreadSanitizer the reload test also runs: it starts the sanitized server
# and queries it from many connections while the project table is swapped,
# so a race in the server shows in the server's error output and fails it.
# Usage: scripts/sanitize.sh [thread] [address]   (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

kinds=("$@")
[ ${#kinds[@]} -eq 0 ] && kinds=(thread address)

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
export ASAN_OPTIONS="detect_leaks=1 abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"

for kind in "${kinds[@]}"; do
  case "$kind" in
    thread) dir=build-tsan ;;
    address) dir=build-asan ;;
    *) echo "sanitize: unknown kind $kind (thread or address)" >&2; exit 2 ;;
  esac
  echo "== $kind sanitizer: net/, http/, platform/ and stats/ =="
  # The window is left out: Qt is not built with the sanitizers.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DVELMORA_SANITIZE="$kind" -DVELMORA_BENCH=OFF -DVELMORA_WINDOW=OFF >/dev/null
  targets=(net/all platform/all http/all stats/all)
  [ "$kind" = thread ] && targets+=(reload_e2e_test)
  cmake --build "$dir" --target "${targets[@]}" -j2
  ctest --test-dir "$dir/platform" --output-on-failure -j2
  ctest --test-dir "$dir/net" --output-on-failure -j2
  ctest --test-dir "$dir/http" --output-on-failure -j2
  # The metrics listener's deadline test sends an 8 MiB page against a 2 s
  # deadline: it measures time, which the sanitizers stretch several-fold.
  ctest --test-dir "$dir/stats" --output-on-failure -j2 \
    -E '^Listener\.SlowSilentAndNonReadingPeersCostOnlyTheirOwnConnections$'
  if [ "$kind" = thread ]; then
    echo "== thread sanitizer: the server under reloads and queries =="
    ctest --test-dir "$dir/app" --output-on-failure -R '^ReloadTest\.'
  fi
done
