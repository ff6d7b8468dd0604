#!/usr/bin/env bash
# Benchmark of the full update query path: GET /gx/demo/sfgx against the
# headless server with a project table of 1,000 projects, and in the same run
# nginx serving an equivalent 1-byte file and the practical ceiling of the
# machine (a minimal epoll responder inside service_bench: a fixed 1-byte 200
# answer, one loop per processor). Prints the request rates and p99
# latencies, the ratios, the context switches and CPU time per request of
# every server measured (all processes of its session: nginx's workers
# too), and the update server's resident memory (peak: VmHWM), all from
# /proc. With several rounds it ends with each build's medians over them.
#
#   bash bench/service_bench.sh [duration-seconds [projects [rounds]]]
#                                                  (default 10, 1000, 1)
#
# Every measured server (this build's, an older build's, nginx, the ceiling)
# runs in a session of its own (setsid), as a service does under systemd:
# started from wrk's shell it would share wrk's scheduling group and take
# processor time from the load generator, which flatters a server with many
# runnable threads. A server measured above the ceiling therefore means the
# measurement is at fault, and the benchmark says so.
#
# VELMORA_BENCH_ACCESS_LOG=1 runs the server with its access log on (a file
# in the benchmark's temporary folder) and prints how many lines it wrote.
#
# VELMORA_BENCH_STAGED=N measures each build twice per round, alternating:
# once as above and once with a staged release (at 50 %) of N projects, the
# queried "demo" among them, so that every query goes through the client
# choice. The staged releases change only the version, so the answer to
# sfgx stays "1" whichever release a client gets.
#
# VELMORA_BENCH_SERVER_DIR names another build directory whose server and
# service_bench are measured instead of this build's; it is not rebuilt.
# VELMORA_BENCH_COMPARE names further build directories (space-separated,
# for example older checkouts' Release builds): each round then measures
# this build's server and each of them in turn, then nginx and the ceiling,
# so that old and new builds meet the same machine load.
set -euo pipefail
cd "$(dirname "$0")/.."
duration="${1:-10}"
projects="${2:-1000}"
rounds="${3:-1}"
# Another build directory may be named, so that two people benchmarking at
# once do not build into the same one.
build="${VELMORA_BENCH_BUILD:-build-bench}"
bash scripts/setup.sh >/dev/null
if [ -n "${VELMORA_BENCH_SERVER_DIR:-}" ]; then
    build="$VELMORA_BENCH_SERVER_DIR"
else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_WINDOW=OFF >/dev/null
    cmake --build "$build" --target velmora-update-server service_bench >/dev/null
fi
builds=("$build")
for other in ${VELMORA_BENCH_COMPARE:-}; do
    [ -x "$other/app/velmora-update-server" ] || { echo "no server in $other" >&2; exit 1; }
    builds+=("$other")
done

work="$(mktemp -d)"
chmod 755 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# Starts a command in a session of its own; its pid in $started. Without
# job control a background child is no group leader, so setsid does not
# fork and $! is the measured process itself.
# The first argument names the file that takes its output.
start_alone() {
    local out="$1"
    shift
    setsid "$@" >"$out" 2>&1 &
    started=$!
    pids+=("$started")
}
stop_alone() {
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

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

# Context switches (voluntary and not) of every thread of every process in
# the session that the measured process leads (nginx's workers too).
switches_of() {
    local p
    for p in $(pgrep -s "$1"); do cat /proc/"$p"/task/*/status 2>/dev/null; done |
        awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ {n += $2} END {print n + 0}'
}

# User + system CPU time of the processes of that session in clock ticks.
cpu_ticks_of() {
    local p
    for p in $(pgrep -s "$1"); do cat /proc/"$p"/stat 2>/dev/null; echo; done |
        awk 'NF {sub(/^.*\) /, ""); n += $12 + $13} END {print n + 0}'
}

# Runs wrk against $1 (label $2) while counting the switches and CPU time of
# the session led by $3: sets m_rate, m_p99, m_count, m_switches, m_cpu (per
# request, in microseconds).
measure_load() {
    local sw_before cpu_before sw_after cpu_after
    sw_before="$(switches_of "$3")"
    cpu_before="$(cpu_ticks_of "$3")"
    read -r m_rate m_p99 m_count <<<"$(run_wrk "$1" "$2")"
    sw_after="$(switches_of "$3")"
    cpu_after="$(cpu_ticks_of "$3")"
    m_switches="$(awk -v a="$sw_before" -v b="$sw_after" -v n="$m_count" 'BEGIN { printf "%.3f", (b - a) / n }')"
    m_cpu="$(awk -v a="$cpu_before" -v b="$cpu_after" -v n="$m_count" -v hz="$(getconf CLK_TCK)" \
        'BEGIN { printf "%.1f", (b - a) / hz / n * 1000000 }')"
}

to_us() {
    awk -v v="$1" 'BEGIN {
        n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
        if (u == "us") f = 1; else if (u == "ms") f = 1000; else if (u == "s") f = 1000000; else f = 1;
        printf "%.0f", n * f }'
}

# --- one build's headless server with the project table -------------------
# Sets srv_rate, srv_p99, srv_switches, srv_cpu, srv_rss, srv_hwm.
measure_server() {
    local dir="$1" label="$2" staged="${3:-0}" port data
    port="$(free_port)"
    data="$work/data-$label"
    rm -rf "$data"
    mkdir -p "$data"
    XDG_DATA_HOME="$data" "$dir/bench/service_bench" --prepare "$projects" "$port" >/dev/null
    local n
    for n in $(seq 1 "$staged"); do
        local name="project$((n - 1))"
        [ "$n" = 1 ] && name=demo
        XDG_DATA_HOME="$data" "$dir/app/velmora-update-server" project release "$name" --percent 50 \
            --version "9.9.$n" >/dev/null
    done
    rm -f "$work/server.out"
    mkfifo "$work/server.out"
    local args=(--headless)
    if [ "${VELMORA_BENCH_ACCESS_LOG:-0}" = 1 ]; then
        rm -f "$work/access.log"
        args+=(--access-log "$work/access.log")
    fi
    XDG_DATA_HOME="$data" start_alone "$work/server.out" "$dir/app/velmora-update-server" "${args[@]}"
    local pid=$started first_line
    exec 4<"$work/server.out"
    # The server prints one line once it serves.
    read -r -t 30 -u 4 first_line || { echo "the server of $dir did not start" >&2; exit 1; }
    [ "$(fetch "http://127.0.0.1:$port/gx/demo/sfgx")" = "1" ] || { echo "unexpected answer from $dir" >&2; exit 1; }
    # Resident memory sampled half-way through the load.
    ( sleep "$((duration / 2))"; grep -E 'VmRSS' "/proc/$pid/status" >"$work/mem.txt" ) &
    local sampler=$! count
    measure_load "http://127.0.0.1:$port/gx/demo/sfgx" "server-$label" "$pid"
    srv_rate=$m_rate srv_p99=$m_p99 count=$m_count srv_switches=$m_switches srv_cpu=$m_cpu
    wait "$sampler"
    srv_rss="$(awk '/VmRSS/ {print $2, $3}' "$work/mem.txt")"
    srv_hwm="$(awk '/VmHWM/ {print $2, $3}' "/proc/$pid/status")"
    stop_alone "$pid"
    exec 4<&-
    if [ "${VELMORA_BENCH_ACCESS_LOG:-0}" = 1 ]; then
        echo "  access log lines: $(wc -l <"$work/access.log") (requests answered: $count + 1)"
    fi
}

# --- nginx with the same 1-byte answer -------------------------------------
measure_nginx() {
    local port
    port="$(free_port)"
    rm -rf "$work/nginx"
    mkdir -p "$work/nginx/www/gx/demo" "$work/nginx/tmp"
    printf '1' >"$work/nginx/www/gx/demo/sfgx"
    # This benchmark's own set-up, so that changes to other benchmarks' nginx
    # files cannot break or skew it.
    sed -e "s|@PREFIX@|$work/nginx|g" -e "s|@PORT@|$port|g" bench/service_nginx/nginx.conf.in >"$work/nginx/nginx.conf"
    chmod -R a+rX "$work/nginx"
    start_alone "$work/nginx.out" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf"
    local pid=$started
    [ "$(fetch "http://127.0.0.1:$port/gx/demo/sfgx")" = "1" ] || { echo "unexpected answer from nginx" >&2; exit 1; }
    measure_load "http://127.0.0.1:$port/gx/demo/sfgx" nginx "$pid"
    ngx_rate=$m_rate ngx_p99=$m_p99 ngx_switches=$m_switches ngx_cpu=$m_cpu
    stop_alone "$pid"
}

# --- the ceiling: a minimal epoll responder ---------------------------------
measure_ceiling() {
    local port
    port="$(free_port)"
    start_alone /dev/null "$build/bench/service_bench" --ceiling "$port"
    local pid=$started
    [ "$(fetch "http://127.0.0.1:$port/gx/demo/sfgx")" = "1" ] || { echo "unexpected answer from the ceiling" >&2; exit 1; }
    measure_load "http://127.0.0.1:$port/gx/demo/sfgx" ceiling "$pid"
    top_rate=$m_rate top_p99=$m_p99 top_switches=$m_switches top_cpu=$m_cpu
    stop_alone "$pid"
}

echo "service_bench: wrk -t2 -c100 -d${duration}s --latency, GET /gx/demo/sfgx, $projects projects;" \
     "every server in a session of its own"
for round in $(seq 1 "$rounds"); do
    results=()
    labels=()
    for i in "${!builds[@]}"; do
        measure_server "${builds[$i]}" "b$i"
        results+=("$srv_rate $srv_p99 $srv_switches $srv_cpu $srv_rss $srv_hwm")
        labels+=("${builds[$i]}")
        if [ "${VELMORA_BENCH_STAGED:-0}" -gt 0 ]; then
            measure_server "${builds[$i]}" "b$i-staged" "$VELMORA_BENCH_STAGED"
            results+=("$srv_rate $srv_p99 $srv_switches $srv_cpu $srv_rss $srv_hwm")
            labels+=("${builds[$i]} with $VELMORA_BENCH_STAGED staged releases")
        fi
    done
    measure_nginx
    measure_ceiling
    echo "round $round"
    echo "  nginx   requests/sec: $ngx_rate   p99: ${ngx_p99} us" \
         "  switches/request: $ngx_switches   CPU/request: ${ngx_cpu} us"
    echo "  ceiling requests/sec: $top_rate   p99: ${top_p99} us" \
         "  switches/request: $top_switches   CPU/request: ${top_cpu} us"
    for i in "${!labels[@]}"; do
        read -r rate p99 sw cpu rss rss_unit hwm hwm_unit <<<"${results[$i]}"
        echo "  server ${labels[$i]}"
        echo "    requests/sec: $rate   p99: ${p99} us"
        awk -v a="$rate" -v n="$ngx_rate" -v c="$top_rate" \
            'BEGIN { printf "    ratio server/nginx: %.2f   ratio server/ceiling: %.2f\n", a / n, a / c }'
        echo "    context switches per request: $sw   CPU per request: ${cpu} us"
        echo "    memory under load: VmRSS $rss $rss_unit, peak (VmHWM) $hwm $hwm_unit"
        printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "${labels[$i]}" "$rate" "$top_rate" "$sw" "$top_switches" \
            "$cpu" "$p99" "$ngx_p99" >>"$work/rounds.tsv"
        if awk -v a="$rate" -v c="$top_rate" 'BEGIN { exit !(a > c * 1.02) }'; then
            echo "    MEASURING FAULT: the server measured above the ceiling, which no server can be;" \
                 "this round does not compare (the machine's load changed between the runs, or something" \
                 "shares wrk's scheduling group)"
        fi
    done
done

# Over all rounds, per server: the median and the range of its share of the
# ceiling, its switches and CPU per request, and how many rounds its p99 was
# at or below nginx's. One round can swing by tens of percent on a shared
# machine; the medians of several are what to compare.
if [ "$rounds" -gt 1 ]; then
    echo "over $rounds rounds (median, and lowest..highest):"
    awk -F'\t' '
        function median(list,    n, v, i, j, t) {
            n = split(list, v, " ")
            for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
            return sprintf("%.2f (%.2f..%.2f)", n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2, v[1], v[n])
        }
        function median3(list,    n, v, i, j, t) {
            n = split(list, v, " ")
            for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
            return sprintf("%.3f (%.3f..%.3f)", n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2, v[1], v[n])
        }
        !($1 in seen) { seen[$1] = 1; order[++count] = $1 }
        { share[$1] = share[$1] " " $2 / $3; sw[$1] = sw[$1] " " $4; top[$1] = top[$1] " " $5
          cpu[$1] = cpu[$1] " " $6; rounds[$1]++; if ($7 + 0 <= $8 + 0) fast[$1]++ }
        END {
            for (k = 1; k <= count; k++) {
                l = order[k]
                print "  server " l
                print "    share of the ceiling: " median(share[l])
                print "    switches per request: " median3(sw[l]) "   the ceiling'"'"'s: " median3(top[l])
                print "    CPU per request (us): " median(cpu[l])
                print "    p99 at or below nginx'"'"'s in " fast[l] + 0 " of " rounds[l] " rounds"
            }
        }' "$work/rounds.tsv"
fi
