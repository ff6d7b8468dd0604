#!/usr/bin/env bash
# Runs every fuzz target under AddressSanitizer and UndefinedBehaviorSanitizer
# (clang, libFuzzer) for a number of inputs each, one after the other, and
# prints how many inputs each ran and whether it stayed clean. Not part of
# the test suite: 10,000,000 inputs per target take a long while.
#
#   bash scripts/fuzz.sh [inputs-per-target [target ...]]   (default 10000000, all)
#
# Targets: http_fuzz (request assembly and packets), store_open_fuzz (the
# database file), settings_fuzz (the settings file), range_header_fuzz
# (Range and conditional headers), project_args_fuzz (the program's
# arguments and the project commands), stats_file_fuzz (the statistics
# file). Corpora grow below build-fuzz/corpus. .ci/run builds them all and
# runs each briefly; the ordinary build replays their seeds as tests.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-10000000}"
shift || true
targets=("$@")
all=(http_fuzz store_open_fuzz settings_fuzz range_header_fuzz project_args_fuzz stats_file_fuzz)
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")
build="${VELMORA_FUZZ_BUILD:-build-fuzz}"
bash scripts/setup.sh >/dev/null
mkdir -p "$build"
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DVELMORA_FUZZ=ON -DVELMORA_SANITIZE=address -DVELMORA_BENCH=OFF -DVELMORA_WINDOW=OFF &&
       cmake --build "$build" --target "${targets[@]}" -j2; } >"$build/build.log" 2>&1; then
    tail -n 40 "$build/build.log"
    echo "fuzz targets do not build (see $build/build.log)"
    exit 1
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
seeds_of() {
    case "$1" in
        http_fuzz) echo http/fuzz/seeds ;;
        store_open_fuzz) echo store/fuzz/corpus ;;
        settings_fuzz) echo app/fuzz/seeds/settings ;;
        project_args_fuzz) echo app/fuzz/seeds/project_args ;;
        range_header_fuzz) echo service/fuzz/seeds ;;
        stats_file_fuzz) echo stats/fuzz/seeds ;;
    esac
}
path_of() {
    case "$1" in
        http_fuzz) echo "$build/http/http_fuzz" ;;
        store_open_fuzz) echo "$build/store/store_open_fuzz" ;;
        settings_fuzz|project_args_fuzz) echo "$build/app/$1" ;;
        range_header_fuzz) echo "$build/service/range_header_fuzz" ;;
        stats_file_fuzz) echo "$build/stats/stats_file_fuzz" ;;
    esac
}
status=0
for t in "${targets[@]}"; do
    corpus="$build/corpus/$t"
    mkdir -p "$corpus"
    log="$build/corpus/$t.log"
    start=$(date +%s)
    if "$(path_of "$t")" -runs="$runs" -max_len=4096 -print_final_stats=1 "$corpus" "$(seeds_of "$t")" >"$log" 2>&1; then
        result=clean
    else
        result="FAILED (see $log)"
        status=1
    fi
    done_runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$log" | tail -1)
    echo "$t: ${done_runs:-?} inputs in $(( $(date +%s) - start )) s, $result"
done
exit $status
