#!/usr/bin/env bash
# Scale-out on one machine, all on 127.0.0.1: two headless instances, each
# with its own data folder and its own copy of the project table, behind
# nginx as the load balancer. A project is changed with the project command
# on the first copy, the file is copied to the second, and both instances
# (and the balancer) answer the new version within 2 seconds, without a
# restart. Then a release staged to half of the clients travels the same way:
# twenty clients (127.0.0.2 and on) each get the same answer from either
# instance and through nginx, about half of them the new release, until it is
# completed. Everything started here is stopped at the end. See docs/scale-out.md.
#
#   bash scripts/scale-out-demo.sh      (VELMORA_BUILD=DIR: an existing build folder)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${VELMORA_BUILD:-build}"
exe="$build/app/velmora-update-server"
if [ ! -x "$exe" ]; then
    bash scripts/setup.sh >/dev/null
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" --target velmora-update-server >/dev/null
fi
command -v nginx >/dev/null || { echo "nginx is needed (scripts/setup.sh installs it)" >&2; exit 1; }

work="$(mktemp -d)"
chmod 755 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
# The table's folder below a data folder.
table_dir() { echo "$1/To configure/自动更新服务器"; }
ask() { curl -fs --max-time 2 "$1" || echo "(no answer)"; }

# 1. The table, made once with the project command.
"$exe" --data-dir "$work/a" project add demo --flag 1 --version 1.0.0 \
    --address https://dl.example/demo-1.0.0.zip >/dev/null
echo "== table of instance a:"
"$exe" --data-dir "$work/a" project list

# 2. Each instance: its data folder, its copy of the table, loopback and its own port.
ports=()
for name in a b; do
    port="$(free_port)"
    ports+=("$port")
    dir="$(table_dir "$work/$name")"
    mkdir -p "$dir"
    [ "$name" = a ] || cp "$(table_dir "$work/a")/sjk.dll" "$dir/sjk.dll"
    # The settings file is GBK, section [编辑框].
    printf '[编辑框]\r\n编辑框_服务器配置_监听IP=127.0.0.1\r\n编辑框_服务器配置_工作端口=%s\r\n' "$port" |
        iconv -f UTF-8 -t GBK >"$dir/pz.ini.ini"
    # nginx reaches it from 127.0.0.1 and names the client in X-Forwarded-For.
    "$exe" --headless --data-dir "$work/$name" --public-dir "$work/$name/public" --trusted-proxy 127.0.0.1 \
        >"$work/$name.log" 2>&1 &
    pids+=("$!")
    # It prints one line once it serves (bounded wait).
    for _ in $(seq 300); do grep -q '^serving' "$work/$name.log" && break; sleep 0.1; done
    line="$(grep -m1 '^serving' "$work/$name.log")" || { echo "instance $name did not start" >&2; exit 1; }
    echo "== instance $name: ${line%% ; public*}"
done

# 3. nginx in front of both.
lb_port="$(free_port)"
mkdir -p "$work/nginx/tmp"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 256; }
http {
    access_log off;
    client_body_temp_path $work/nginx/tmp;
    proxy_temp_path $work/nginx/tmp;
    fastcgi_temp_path $work/nginx/tmp;
    uwsgi_temp_path $work/nginx/tmp;
    scgi_temp_path $work/nginx/tmp;
    upstream velmora {
        server 127.0.0.1:${ports[0]};
        server 127.0.0.1:${ports[1]};
        keepalive 16;
    }
    server {
        listen 127.0.0.1:$lb_port;
        location / {
            proxy_pass http://velmora;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
        }
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=("$!")
lb="http://127.0.0.1:$lb_port"
curl -fs --retry 10 --retry-connrefused --retry-max-time 20 "$lb/gx/demo/zxbbh" >/dev/null
echo "== through nginx ($lb), four queries:"
for i in 1 2 3 4; do echo "   zxbbh = $(ask "$lb/gx/demo/zxbbh")"; done

# 4. The change: the project command on a's copy, then the file to b (a copy
# next to it and a rename, so that b never sees half a file).
echo "== project set demo --version 1.0.1 on a, then the file copied to b"
start=$(date +%s%N)
"$exe" --data-dir "$work/a" project set demo --version 1.0.1 \
    --address https://dl.example/demo-1.0.1.zip >/dev/null
cp "$(table_dir "$work/a")/sjk.dll" "$(table_dir "$work/b")/sjk.dll.new"
mv "$(table_dir "$work/b")/sjk.dll.new" "$(table_dir "$work/b")/sjk.dll"

# 5. Both instances answer the new version within 2 seconds.
deadline=$((start + 2000000000))
while :; do
    va="$(ask "http://127.0.0.1:${ports[0]}/gx/demo/zxbbh")"
    vb="$(ask "http://127.0.0.1:${ports[1]}/gx/demo/zxbbh")"
    [ "$va" = 1.0.1 ] && [ "$vb" = 1.0.1 ] && break
    if [ "$(date +%s%N)" -gt "$deadline" ]; then
        echo "FAILED: after 2 s instance a answers $va, instance b $vb" >&2
        exit 1
    fi
done
took=$((($(date +%s%N) - start) / 1000000))
echo "== both instances answer 1.0.1, $took ms after the change began (no restart)"
for i in 1 2 3 4; do echo "   through nginx: zxbbh = $(ask "$lb/gx/demo/zxbbh"), gxdz = $(ask "$lb/gx/demo/gxdz")"; done

# 6. A staged release on a, copied to b as docs/scale-out.md says: the
# stored update files, then the history, then the table, each renamed into place.
copy_to_b() {
    local from to
    from="$(table_dir "$work/a")"
    to="$(table_dir "$work/b")"
    mkdir -p "$to/sjk.dll.files"
    for f in "$from"/sjk.dll.files/*; do
        [ -e "$f" ] || continue
        n="$(basename "$f")"
        [ -e "$to/sjk.dll.files/$n" ] && continue
        cp "$f" "$to/sjk.dll.files/$n.new" && mv "$to/sjk.dll.files/$n.new" "$to/sjk.dll.files/$n"
    done
    for n in sjk.dll.releases sjk.dll; do cp "$from/$n" "$to/$n.new" && mv "$to/$n.new" "$to/$n"; done
}
# Waits (bounded) until both instances printed `text` `count` times.
wait_both() {
    for _ in $(seq 50); do
        [ "$(grep -c "$1" "$work/a.log")" -ge "$2" ] && [ "$(grep -c "$1" "$work/b.log")" -ge "$2" ] && return 0
        sleep 0.1
    done
    echo "FAILED: the instances did not print \"$1\"" >&2
    exit 1
}
# What client 127.0.0.N is answered: from a, from b (each sees the client
# itself) and twice through nginx (which names it in X-Forwarded-For).
client_row() {
    local from="127.0.0.$1" va vb n1 n2
    va="$(curl -fs --max-time 2 --interface "$from" "http://127.0.0.1:${ports[0]}/gx/demo/zxbbh" || echo -)"
    vb="$(curl -fs --max-time 2 --interface "$from" "http://127.0.0.1:${ports[1]}/gx/demo/zxbbh" || echo -)"
    n1="$(curl -fs --max-time 2 --interface "$from" "$lb/gx/demo/zxbbh" || echo -)"
    n2="$(curl -fs --max-time 2 --interface "$from" "$lb/gx/demo/zxbbh" || echo -)"
    printf '   %-11s a %-6s b %-6s nginx %-6s %-6s\n' "$from" "$va" "$vb" "$n1" "$n2"
    if [ "$va" != "$vb" ] || [ "$va" != "$n1" ] || [ "$va" != "$n2" ]; then
        echo "FAILED: client $from was answered differently" >&2
        exit 1
    fi
}
echo "== project release demo --percent 50 --version 1.1.0 on a, copied to b"
"$exe" --data-dir "$work/a" project release demo --percent 50 --version 1.1.0 \
    --address https://dl.example/demo-1.1.0.zip >/dev/null
copy_to_b
wait_both "staged releases under way: 1" 1
echo "== twenty clients, each asking a, b and nginx twice (zxbbh):"
rows="$(for i in $(seq 2 21); do client_row "$i"; done)"
echo "$rows"
echo "== $(grep -c '1\.1\.0' <<<"$rows") of 20 clients are on the staged release 1.1.0"
echo "== project release demo --complete on a, copied to b"
"$exe" --data-dir "$work/a" project release demo --complete >/dev/null
copy_to_b
wait_both "staged releases under way: 0" 1
for _ in $(seq 20); do
    [ "$(ask "http://127.0.0.1:${ports[1]}/gx/demo/zxbbh")" = 1.1.0 ] && break
    sleep 0.1
done
rows="$(for i in $(seq 2 21); do client_row "$i"; done)"
echo "== $(grep -c '1\.1\.0' <<<"$rows") of 20 clients are on 1.1.0 now"
"$exe" --data-dir "$work/a" project history demo | sed 's/^/   /'

echo "== what the instances printed:"
grep -h -e reloaded -e cannot -e staged "$work/a.log" "$work/b.log" | sed 's/^/   /'
echo "== stopping nginx and both instances"
