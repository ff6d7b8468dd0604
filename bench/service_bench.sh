#!/usr/bin/env bash
# Benchmark of the full update query path: GET /gx/demo/sfgx against the
# headless server with a project table of 1,000 projects, and in the same run
# nginx serving an equivalent 1-byte file and the practical ceiling of the
# machine (a minimal epoll responder inside service_bench: a fixed 1-byte 200
# answer, one loop per processor). Prints the three request rates and p99
# latencies, the ratios, the server's context switches and CPU time per
# request and its resident memory under load (peak: VmHWM), all from /proc.
#
#   bash bench/service_bench.sh [duration-seconds [projects]]   (default 10, 1000)
#
# VELMORA_BENCH_ACCESS_LOG=1 runs the server with its access log on (a file
# in the benchmark's temporary folder) and prints how many lines it wrote.
#
# VELMORA_BENCH_SERVER_DIR names another build directory whose server and
# service_bench are measured instead (an older checkout's, for a before /
# after comparison run alternately with this one); it is not rebuilt.
set -euo pipefail
cd "$(dirname "$0")/.."
duration="${1:-10}"
projects="${2:-1000}"
# Another build directory may be named, so that two people benchmarking at
# once do not build into the same one.
build="${VELMORA_BENCH_BUILD:-build-bench}"
bash scripts/setup.sh >/dev/null
if [ -n "${VELMORA_BENCH_SERVER_DIR:-}" ]; then
    build="$VELMORA_BENCH_SERVER_DIR"
else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target velmora-update-server service_bench >/dev/null
fi

work="$(mktemp -d)"
chmod 755 "$work"
server_pid=""
nginx_pid=""
ceiling_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
    [ -n "$ceiling_pid" ] && kill "$ceiling_pid" 2>/dev/null && wait "$ceiling_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# Fetches a URL once the listener is up (bounded retries while refused).
fetch() {
    curl -fs --retry 10 --retry-connrefused --retry-max-time 20 "$1"
}

# wrk's requests/sec, 99% latency in microseconds and request count.
run_wrk() {
    local out
    out="$(wrk -t2 -c100 -d"${duration}s" --latency "$1")"
    echo "$out" >"$work/wrk-$2.txt"
    local rate p99 count
    rate="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
    p99="$(awk '$1=="99%" {print $2}' <<<"$out")"
    count="$(awk '/requests in/ {print $1}' <<<"$out")"
    echo "$rate $(to_us "$p99") $count"
}

# Context switches (voluntary and not) of every thread of a process.
switches_of() {
    cat /proc/"$1"/task/*/status 2>/dev/null |
        awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {n += $2} END {print n + 0}'
}

# User + system CPU time of a process in clock ticks.
cpu_ticks_of() {
    awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat"
}

to_us() {
    awk -v v="$1" 'BEGIN {
        n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
        if (u == "us") f = 1; else if (u == "ms") f = 1000; else if (u == "s") f = 1000000; else f = 1;
        printf "%.0f", n * f }'
}

# --- the headless server with 1,000 projects -----------------------------
server_port="$(free_port)"
export XDG_DATA_HOME="$work/data"
"$build/bench/service_bench" --prepare "$projects" "$server_port"
mkfifo "$work/server.out"
server_args=(--headless)
if [ "${VELMORA_BENCH_ACCESS_LOG:-0}" = 1 ]; then server_args+=(--access-log "$work/access.log"); fi
"$build/app/velmora-update-server" "${server_args[@]}" >"$work/server.out" 2>&1 &
server_pid=$!
exec 4<"$work/server.out"
# The server prints one line once it serves.
read -r -t 30 -u 4 first_line || { echo "the server did not start" >&2; exit 1; }
echo "server: ${first_line:0:120}..."
[ "$(fetch "http://127.0.0.1:$server_port/gx/demo/sfgx")" = "1" ] || { echo "unexpected answer from the server" >&2; exit 1; }

# Resident memory sampled half-way through the load.
( sleep "$((duration / 2))"; grep -E 'VmRSS|VmHWM' "/proc/$server_pid/status" >"$work/mem.txt" ) &
sampler=$!
sw_before="$(switches_of "$server_pid")"
cpu_before="$(cpu_ticks_of "$server_pid")"
read -r srv_rate srv_p99 srv_count <<<"$(run_wrk "http://127.0.0.1:$server_port/gx/demo/sfgx" server)"
sw_after="$(switches_of "$server_pid")"
cpu_after="$(cpu_ticks_of "$server_pid")"
wait "$sampler"
grep -E 'VmHWM' "/proc/$server_pid/status" >"$work/mem-end.txt"
kill "$server_pid"; wait "$server_pid" || true; server_pid=""

# --- nginx with the same 1-byte answer -----------------------------------
nginx_port="$(free_port)"
mkdir -p "$work/nginx/www/gx/demo" "$work/nginx/tmp"
printf '1' >"$work/nginx/www/gx/demo/sfgx"
# This benchmark's own set-up, so that changes to other benchmarks' nginx
# files cannot break or skew it.
sed -e "s|@PREFIX@|$work/nginx|g" -e "s|@PORT@|$nginx_port|g" bench/service_nginx/nginx.conf.in >"$work/nginx/nginx.conf"
chmod -R a+rX "$work/nginx"
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
[ "$(fetch "http://127.0.0.1:$nginx_port/gx/demo/sfgx")" = "1" ] || { echo "unexpected answer from nginx" >&2; exit 1; }
read -r ngx_rate ngx_p99 _ <<<"$(run_wrk "http://127.0.0.1:$nginx_port/gx/demo/sfgx" nginx)"
kill "$nginx_pid"; wait "$nginx_pid" || true; nginx_pid=""

# --- the ceiling: a minimal epoll responder -------------------------------
ceiling_port="$(free_port)"
"$build/bench/service_bench" --ceiling "$ceiling_port" >/dev/null &
ceiling_pid=$!
[ "$(fetch "http://127.0.0.1:$ceiling_port/gx/demo/sfgx")" = "1" ] || { echo "unexpected answer from the ceiling" >&2; exit 1; }
read -r top_rate top_p99 _ <<<"$(run_wrk "http://127.0.0.1:$ceiling_port/gx/demo/sfgx" ceiling)"
kill "$ceiling_pid"; wait "$ceiling_pid" || true; ceiling_pid=""

rss="$(awk '/VmRSS/ {print $2, $3}' "$work/mem.txt")"
hwm="$(awk '/VmHWM/ {print $2, $3}' "$work/mem-end.txt")"
ratio="$(awk -v a="$srv_rate" -v b="$ngx_rate" 'BEGIN { printf "%.2f", a / b }')"
ceiling_ratio="$(awk -v a="$srv_rate" -v b="$top_rate" 'BEGIN { printf "%.2f", a / b }')"
echo "service_bench: wrk -t2 -c100 -d${duration}s --latency, GET /gx/demo/sfgx, $projects projects"
echo "server requests/sec: $srv_rate   p99: ${srv_p99} us"
echo "nginx  requests/sec: $ngx_rate   p99: ${ngx_p99} us"
echo "ceiling requests/sec: $top_rate   p99: ${top_p99} us"
echo "ratio server/nginx:  $ratio"
echo "ratio server/ceiling: $ceiling_ratio"
switches_per_request="$(awk -v a="$sw_before" -v b="$sw_after" -v n="$srv_count" 'BEGIN { printf "%.3f", (b - a) / n }')"
cpu_per_request="$(awk -v a="$cpu_before" -v b="$cpu_after" -v n="$srv_count" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.1f", (b - a) / hz / n * 1000000 }')"
echo "server context switches per request: $switches_per_request   CPU per request: ${cpu_per_request} us"
echo "server memory under load: VmRSS $rss, peak (VmHWM) $hwm"
if [ "${VELMORA_BENCH_ACCESS_LOG:-0}" = 1 ]; then
    echo "access log lines: $(wc -l <"$work/access.log") (requests answered: $srv_count + 1)"
fi
