#!/usr/bin/python3
"""Hostile load on the real pair of services: starts the lighting state
service and the web service on a temporary data directory, opens idle
connections from many loopback source addresses (127.0.0.x) and runs
slow-loris clients (one header byte per tick, a bounded number of ticks)
against the web service or the control socket, while a desk client loads
the desk page and a key-holding client reads "/api/lighting" through the
lighting proxy (the pump's path to the control socket). Prints the web
service's descriptors and resident memory, and the medians and 99th
percentiles of both clients' times. Not part of the test run:

  bench/hostile_load.py build/lumivar [idle=2000] [loris=50] [seconds=20] [web|control]
"""
import json, os, socket, statistics, subprocess, sys, tempfile, threading, time


def start(binary, args, log):
    return subprocess.Popen([binary] + args, stdout=open(log, "w"), stderr=subprocess.STDOUT)


def wait_line(log, text, limit=15):
    until = time.monotonic() + limit
    while time.monotonic() < until:
        with open(log) as f:
            for line in f:
                if text in line:
                    return json.loads(line)
        time.sleep(0.05)
    raise SystemExit("not ready: " + open(log).read())


def proc_stats(pid):
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    rss = next(int(l.split()[1]) for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:"))
    threads = len(os.listdir(f"/proc/{pid}/task"))
    return fds, rss, threads


def connect(target, source=None):
    if isinstance(target, str):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(target)
        return s
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if source:
        s.bind((source, 0))
    s.settimeout(5)
    s.connect(target)
    return s


def request(target, text):
    t0 = time.monotonic()
    s = connect(target)
    s.settimeout(10)
    s.sendall(text.encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    ok = data.startswith(b"HTTP/1.1 200")
    return time.monotonic() - t0, ok


def summary(name, times, failures):
    ms = sorted(t * 1000 for t in times)
    if not ms:
        print(f"{name}: no answers, {failures} failures")
        return
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    print(f"{name}: n={len(ms)} median={statistics.median(ms):.1f} ms p99={p99:.1f} ms failures={failures}")


def main():
    binary = sys.argv[1]
    idle = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    loris = int(sys.argv[3]) if len(sys.argv) > 3 else 50
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 20
    where = sys.argv[5] if len(sys.argv) > 5 else "web"
    tmp = tempfile.mkdtemp()
    data = tmp + "/data"
    lighting = start(binary, ["--data-dir", data], tmp + "/lighting.log")
    web = None
    try:
        wait_line(tmp + "/lighting.log", '"bootstrap.ready"')
        key = open(data + "/lighting/control-key").read()
        web = start(binary, ["--web", "--listen", "127.0.0.1:0", "--data-dir", data,
                             "--branding", tmp + "/branding.json"], tmp + "/web.log")
        ready = wait_line(tmp + "/web.log", '"web.ready"')
        port = int(ready["address"].rsplit(":", 1)[1])
        web_target = ("127.0.0.1", port)
        control = data + "/lighting/control.sock"
        attacked = web_target if where == "web" else control
        victim = web.pid if where == "web" else lighting.pid
        print("before:", "fds=%d rss=%d KiB threads=%d" % proc_stats(victim))

        held = []
        for i in range(idle):
            try:
                held.append(connect(attacked, "127.0.0.%d" % (i % 250 + 2) if where == "web" else None))
            except OSError:
                pass
        time.sleep(1)
        print(f"with {idle} idle connections opened:", "fds=%d rss=%d KiB threads=%d" % proc_stats(victim))

        stop = threading.Event()
        def slow_loris(index):
            text = b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"a" * 4000
            while not stop.is_set():
                try:
                    s = connect(attacked, "127.0.0.%d" % (index % 250 + 2) if where == "web" else None)
                    for byte in text:
                        if stop.is_set():
                            break
                        s.sendall(bytes([byte]))
                        time.sleep(0.2)
                except OSError:
                    time.sleep(0.2)
        loris_threads = [threading.Thread(target=slow_loris, args=(i,), daemon=True) for i in range(loris)]
        for t in loris_threads:
            t.start()

        page, page_fail, proxied, proxied_fail = [], 0, [], 0
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            try:
                t, ok = request(web_target, "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
                page.append(t) if ok else None
                page_fail += 0 if ok else 1
            except OSError:
                page_fail += 1
            try:
                t, ok = request(web_target, "GET /api/lighting HTTP/1.1\r\nHost: localhost\r\n"
                                "Authorization: Bearer " + key + "\r\nConnection: close\r\n\r\n")
                proxied.append(t) if ok else None
                proxied_fail += 0 if ok else 1
            except OSError:
                proxied_fail += 1
            time.sleep(0.033)
        print(f"during slow-loris ({loris} clients):", "fds=%d rss=%d KiB threads=%d" % proc_stats(victim))
        stop.set()
        summary("desk page load", page, page_fail)
        summary("proxied GET /api/lighting", proxied, proxied_fail)
        for s in held:
            s.close()
        print("web service alive:", web.poll() is None, " lighting state service alive:", lighting.poll() is None)
    finally:
        for p in (web, lighting):
            if p:
                p.terminate()
                p.wait(10)


if __name__ == "__main__":
    main()
