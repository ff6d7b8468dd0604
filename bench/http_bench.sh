#!/usr/bin/env bash
# HTTP benchmark: the HTTP layer (bench/http_bench.cpp) against nginx, both
# on loopback. wrk -t2 -c100 -d10s --latency for a 1-byte answer, then the
# download rate of a 100 MiB file, whole (SendFile vs nginx's static file),
# as the range "bytes=0-" (SendFileRange vs nginx's 206), and eight whole
# downloads at once.
# Usage: bash bench/http_bench.sh [rounds]   (needs wrk, nginx, curl, python3)
# With several rounds the two servers are measured in turn, each round
# printed, and the ratio is that of the summed rates (the machine is shared,
# so single runs are noisy).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
rounds=${1:-1}

# HTTP_BENCH_BIN names an http_bench built elsewhere (for example while the
# rest of the tree does not build); otherwise it is built here.
if [ -n "${HTTP_BENCH_BIN:-}" ]; then
    bench_bin=$HTTP_BENCH_BIN
else
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target http_bench >/dev/null
    bench_bin="$build/bench/http_bench"
fi

tmp=$(mktemp -d)
chmod 755 "$tmp"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
ours=$(free_port)
theirs=$(free_port)
while [ "$theirs" = "$ours" ]; do theirs=$(free_port); done
files=$(free_port)
while [ "$files" = "$ours" ] || [ "$files" = "$theirs" ]; do files=$(free_port); done

mkdir -p "$tmp/www"
printf 1 > "$tmp/www/index.html"
head -c $((100 * 1024 * 1024)) /dev/urandom > "$tmp/www/big.bin"
chmod 644 "$tmp/www/"*
sed -e "s|@PORT@|$theirs|g" -e "s|@ROOT@|$tmp/www|g" -e "s|@TMP@|$tmp|g" \
    "$root/bench/nginx/nginx.conf.in" > "$tmp/nginx.conf"

# Each server in a session of its own (setsid), as a service runs, so that
# none shares the load generator's scheduling group.
setsid "$bench_bin" "$ours" $((rounds * 30 + 120)) > "$tmp/ours.log" 2>&1 &
pids+=($!)
setsid "$bench_bin" "$files" $((rounds * 30 + 120)) "$tmp/www/big.bin" > "$tmp/files.log" 2>&1 &
pids+=($!)
setsid nginx -e "$tmp/nginx-error.log" -c "$tmp/nginx.conf" -p "$tmp" > "$tmp/nginx.log" 2>&1 &
pids+=($!)

ready() { timeout 15 bash -c "until curl -s -I -o /dev/null http://127.0.0.1:$1/; do sleep 0.1; done"; }
ready "$ours" || { echo "our server did not come up"; cat "$tmp/ours.log"; exit 1; }
ready "$files" || { echo "our file server did not come up"; cat "$tmp/files.log"; exit 1; }
ready "$theirs" || { echo "nginx did not come up"; cat "$tmp/nginx-error.log"; exit 1; }

# wrk prints "Requests/sec: N" and, with --latency, "99%  1.23ms".
to_ms() { awk '{ v=$1; if (v ~ /us$/) { sub(/us$/,"",v); v/=1000 } else if (v ~ /ms$/) { sub(/ms$/,"",v) } else if (v ~ /s$/) { sub(/s$/,"",v); v*=1000 } printf "%.3f", v }'; }
measure() {
    local out
    out=$(wrk -t2 -c100 -d10s --latency "http://127.0.0.1:$1/")
    rate=$(echo "$out" | awk '/Requests\/sec:/ { print $2 }')
    p99=$(echo "$out" | awk '$1 == "99%" { print $2 }' | to_ms)
    errors=$(echo "$out" | awk '/Non-2xx|Socket errors/ { print }')
}
our_sum=0; nginx_sum=0
echo "wrk -t2 -c100 -d10s --latency, 1-byte body"
for round in $(seq 1 "$rounds"); do
    measure "$ours";   our_rate=$rate;   our_p99=$p99;   our_errors=$errors
    measure "$theirs"; nginx_rate=$rate; nginx_p99=$p99; nginx_errors=$errors
    printf '  round %d  http layer: %8.0f req/s  p99 %8.3f ms %s\n' "$round" "$our_rate" "$our_p99" "$our_errors"
    printf '  round %d  nginx:      %8.0f req/s  p99 %8.3f ms %s\n' "$round" "$nginx_rate" "$nginx_p99" "$nginx_errors"
    our_sum=$(awk -v a="$our_sum" -v b="$our_rate" 'BEGIN { print a + b }')
    nginx_sum=$(awk -v a="$nginx_sum" -v b="$nginx_rate" 'BEGIN { print a + b }')
done
awk -v a="$our_sum" -v b="$nginx_sum" 'BEGIN { printf "  ratio (http layer / nginx): %.2f\n", a / b }'

# Best of three 100 MiB downloads, bytes per second; extra curl arguments after the URL.
download() {
    local best=0 speed url=$1
    shift
    for _ in 1 2 3; do
        speed=$(curl -s -o /dev/null -w '%{speed_download}' "$@" "$url")
        best=$(awk -v a="$best" -v b="$speed" 'BEGIN { print (b > a ? b : a) }')
    done
    echo "$best"
}
our_dl=$(download "http://127.0.0.1:$files/big.bin")
nginx_dl=$(download "http://127.0.0.1:$theirs/big.bin")
our_range=$(download "http://127.0.0.1:$files/big.bin" -r 0-)
nginx_range=$(download "http://127.0.0.1:$theirs/big.bin" -r 0-)

# Eight downloads at once, best of 3: the summed rate (8 x 100 MiB over
# the wall time until the last one ended), in bytes per second.
download8() {
    local best=0 url=$1 start end curls speed
    for _ in 1 2 3; do
        curls=()
        start=$(date +%s.%N)
        for _ in 1 2 3 4 5 6 7 8; do
            curl -s -o /dev/null "$url" &
            curls+=($!)
        done
        wait "${curls[@]}"
        end=$(date +%s.%N)
        speed=$(awk -v a="$start" -v b="$end" 'BEGIN { print 8 * 104857600 / (b - a) }')
        best=$(awk -v a="$best" -v b="$speed" 'BEGIN { print (b > a ? b : a) }')
    done
    echo "$best"
}
our_dl8=$(download8 "http://127.0.0.1:$files/big.bin")
nginx_dl8=$(download8 "http://127.0.0.1:$theirs/big.bin")

echo "100 MiB download over loopback (curl, best of 3)"
awk -v a="$our_dl" -v b="$nginx_dl" 'BEGIN {
    printf "  http layer SendFile: %8.1f MiB/s\n  nginx:               %8.1f MiB/s\n  ratio: %.2f\n",
           a / 1048576, b / 1048576, a / b }'
echo "100 MiB as the range bytes=0- (curl -r 0-, best of 3)"
awk -v a="$our_range" -v b="$nginx_range" 'BEGIN {
    printf "  http layer SendFileRange: %8.1f MiB/s\n  nginx (206):              %8.1f MiB/s\n  ratio: %.2f\n",
           a / 1048576, b / 1048576, a / b }'
echo "8 downloads of 100 MiB at once (summed rate, best of 3)"
awk -v a="$our_dl8" -v b="$nginx_dl8" 'BEGIN {
    printf "  http layer SendFile: %8.1f MiB/s\n  nginx:               %8.1f MiB/s\n  ratio: %.2f\n",
           a / 1048576, b / 1048576, a / b }'
