#!/usr/bin/env python3
"""Reload latency of a running headless server: the time from the project
table file being replaced (rename, as the store saves it) to the first answer
that carries the new value, measured over keep-alive queries on 127.0.0.1.

    python3 bench/reload_latency.py [BUILD_DIR [ROUNDS]]   (default build, 20)

Also prints the time from the start of `project set` to the new answer (the
command itself saves with fsync)."""
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 20
exe = os.path.join(build, "app", "velmora-update-server")
TABLE = os.path.join("To configure", "自动更新服务器")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def project(data, *args):
    subprocess.run([exe, "--data-dir", data, "project", *args], check=True, stdout=subprocess.DEVNULL)


def main():
    work = tempfile.mkdtemp()
    server = None
    try:
        live = os.path.join(work, "live")
        staged = os.path.join(work, "staged")
        project(live, "add", "demo", "--version", "v0")
        port = free_port()
        ini = os.path.join(live, TABLE, "pz.ini.ini")
        with open(ini, "wb") as f:
            f.write("[编辑框]\r\n编辑框_服务器配置_监听IP=127.0.0.1\r\n".encode("gbk"))
        server = subprocess.Popen([exe, "--headless", "--data-dir", live, "--port", str(port)],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        server.stdout.readline()  # the serving line
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)

        def version():
            conn.request("GET", "/gx/demo/zxbbh")
            return conn.getresponse().read().decode("gbk")

        def wait_for(want, since):
            deadline = since + 5
            while version() != want:
                if time.monotonic() > deadline:
                    raise SystemExit(f"no answer {want} within 5 s")
            return (time.monotonic() - since) * 1000

        assert version() == "v0"
        replaced, command = [], []
        for i in range(1, rounds + 1):
            # Staged in a copy of the data folder; replaced by one rename.
            shutil.rmtree(staged, ignore_errors=True)
            shutil.copytree(live, staged)
            project(staged, "set", "demo", "--version", f"r{i}")
            src = os.path.join(staged, TABLE, "sjk.dll")
            dst = os.path.join(live, TABLE, "sjk.dll")
            t0 = time.monotonic()
            os.rename(src, dst)
            replaced.append(wait_for(f"r{i}", t0))
            server.stdout.readline()  # its reload line
            t0 = time.monotonic()
            project(live, "set", "demo", "--version", f"c{i}")
            command.append(wait_for(f"c{i}", t0))
            server.stdout.readline()

        def line(name, xs):
            xs = sorted(xs)
            p95 = xs[min(len(xs) - 1, int(len(xs) * 0.95))]
            print(f"{name}: median {statistics.median(xs):.2f} ms, p95 {p95:.2f} ms, max {xs[-1]:.2f} ms "
                  f"({len(xs)} rounds)")

        line("file replaced -> new answer      ", replaced)
        line("project set started -> new answer", command)
    finally:
        if server:
            server.terminate()
            server.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)


main()
