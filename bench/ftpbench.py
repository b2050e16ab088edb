#!/usr/bin/env python3
"""Benchmark driver: measures two FTP servers side by side on loopback.

Each server is described by --server NAME,PORT,PREFIX,PID,UPLOADDIR where
PREFIX is the remote folder holding the data files ("" for the login root),
PID the process id of the server (the listener for forking servers) and
UPLOADDIR the local folder that receives uploads (cleaned after each upload).

The data folder must hold: big.bin (1 GiB), small/f000.bin .. f199.bin
(1 MiB each), list/ (10000 entries) and a writable up/ folder.

Every measurement runs --reps times per server, alternating between the
servers, and the best figure is kept (for memory: the largest, i.e. the least
favourable). Results are printed as a table and written as markdown.
"""

import argparse
import ftplib
import os
import socket
import ssl
import statistics
import sys
import threading
import time

USER = "anonymous"
PASSWORD = "bench@example.com"
BUF = 1 << 20
GIB = 1 << 30
MIB = 1 << 20


class Server:
    def __init__(self, description):
        name, port, prefix, pid, updir = description.split(",")
        self.name = name
        self.port = int(port)
        self.prefix = prefix.rstrip("/")
        self.pid = int(pid)
        self.updir = updir

    def path(self, rel):
        return f"{self.prefix}/{rel}"


def tls_context():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def login(server, tls=False, timeout=120):
    if tls:
        ftp = ftplib.FTP_TLS(context=tls_context(), timeout=timeout)
    else:
        ftp = ftplib.FTP(timeout=timeout)
    ftp.connect("127.0.0.1", server.port)
    if tls:
        ftp.auth()
    ftp.login(USER, PASSWORD)
    if tls:
        ftp.prot_p()
    ftp.voidcmd("TYPE I")
    return ftp


def close(ftp):
    try:
        ftp.quit()
    except Exception:
        ftp.close()


def finish_data(conn):
    if isinstance(conn, ssl.SSLSocket):
        try:
            conn.unwrap()
        except (OSError, ssl.SSLError):
            pass
    conn.close()


CIPHERS = {}  # server name -> (TLS version, cipher) of a data connection


def download(ftp, path, buf, name=None):
    conn = ftp.transfercmd("RETR " + path)
    if name and isinstance(conn, ssl.SSLSocket):
        CIPHERS[name] = (conn.version(), conn.cipher()[0])
    total = 0
    view = memoryview(buf)
    while True:
        n = conn.recv_into(view)
        if not n:
            break
        total += n
    finish_data(conn)
    ftp.voidresp()
    return total


def upload(ftp, path, size, buf):
    conn = ftp.transfercmd("STOR " + path)
    view = memoryview(buf)
    left = size
    while left > 0:
        n = min(left, len(buf))
        conn.sendall(view[:n])
        left -= n
    finish_data(conn)
    ftp.voidresp()
    return size


# --- measurements: each returns one figure --------------------------------


def m_download(server, tls):
    ftp = login(server, tls)
    buf = bytearray(BUF)
    t0 = time.perf_counter()
    n = download(ftp, server.path("big.bin"), buf, server.name)
    dt = time.perf_counter() - t0
    close(ftp)
    if n != GIB:
        raise RuntimeError(f"{server.name}: downloaded {n} bytes")
    return n / MIB / dt


def m_upload(server):
    target = os.path.join(server.updir, "upload.bin")
    ftp = login(server)
    buf = bytearray(os.urandom(BUF))
    # Write back what earlier runs left dirty, so that no upload pays for
    # the one before it.
    os.sync()
    t0 = time.perf_counter()
    upload(ftp, server.path("up/upload.bin"), GIB, buf)
    dt = time.perf_counter() - t0
    close(ftp)
    size = os.path.getsize(target)
    os.unlink(target)
    if size != GIB:
        raise RuntimeError(f"{server.name}: uploaded file has {size} bytes")
    return GIB / MIB / dt


def m_many(server, sessions=8, files=200):
    ftps = [login(server) for _ in range(sessions)]
    barrier = threading.Barrier(sessions + 1)
    totals = [0] * sessions
    errors = []

    def worker(i):
        buf = bytearray(BUF)
        barrier.wait()
        try:
            for k in range(i, files, sessions):
                totals[i] += download(ftps[i], server.path(f"small/f{k:03d}.bin"), buf)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(sessions)]
    for t in threads:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    dt = time.perf_counter() - t0
    for f in ftps:
        close(f)
    if errors:
        raise errors[0]
    if sum(totals) != files * MIB:
        raise RuntimeError(f"{server.name}: got {sum(totals)} bytes")
    return files / dt  # files per second (1 MiB each, so also MiB/s)


def m_list(server, rounds=5, expect=10000):
    ftp = login(server)
    ftp.voidcmd("TYPE A")
    best = None
    for _ in range(rounds):
        t0 = time.perf_counter()
        conn = ftp.transfercmd("LIST " + server.path("list"))
        chunks = []
        while True:
            d = conn.recv(BUF)
            if not d:
                break
            chunks.append(d)
        conn.close()
        ftp.voidresp()
        dt = time.perf_counter() - t0
        lines = b"".join(chunks).count(b"\n")
        if lines < expect:
            raise RuntimeError(f"{server.name}: LIST gave {lines} lines")
        best = dt if best is None else min(best, dt)
    close(ftp)
    return 1.0 / best  # listings per second


def one_login(server):
    s = ftplib.FTP(timeout=30)
    s.connect("127.0.0.1", server.port)
    s.login(USER, PASSWORD)
    s.quit()


def m_logins(server, parallel, count):
    per = count // parallel
    errors = []
    barrier = threading.Barrier(parallel + 1)

    def worker():
        barrier.wait()
        try:
            for _ in range(per):
                one_login(server)
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(parallel)]
    for t in threads:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    dt = time.perf_counter() - t0
    if errors:
        raise errors[0]
    return per * parallel / dt


# --- memory ---------------------------------------------------------------


def descendants(pid):
    """pid and all its descendant processes."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def rollup(pid):
    """(Rss, Pss) in KiB of one process from smaps_rollup."""
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def tree_memory(pid):
    """Summed (Rss, Pss, process count) of a process and its descendants."""
    procs = descendants(pid)
    rss = pss = 0
    for p in procs:
        r, s = rollup(p)
        rss += r
        pss += s
    return rss, pss, len(procs)


def m_memory(server, n):
    """PSS growth of the server's process tree per idle logged-in session (KiB)."""
    one_login(server)  # warm-up: whatever is created on first use
    time.sleep(0.5)
    rss0, pss0, _ = tree_memory(server.pid)
    ftps = []
    try:
        for _ in range(n):
            ftps.append(login(server))
        time.sleep(1.0)
        for f in ftps:  # every session has answered a command
            f.voidcmd("NOOP")
        time.sleep(0.5)
        rss1, pss1, procs = tree_memory(server.pid)
    finally:
        for f in ftps:
            close(f)
    time.sleep(1.0)
    return {"pss": (pss1 - pss0) / n, "rss": (rss1 - rss0) / n, "procs": procs}


# --- driver ----------------------------------------------------------------


def measure(servers, reps, fn, pick, warmup=False):
    if warmup:
        # One unrecorded run each: the first large transfer after the data
        # was prepared meets a machine still busy with it.
        for s in servers:
            fn(s)
    figures = {s.name: [] for s in servers}
    for rep in range(reps):
        # Each server goes first every other time, so that neither always
        # meets the machine in the state the other left.
        for s in (servers if rep % 2 == 0 else servers[::-1]):
            figures[s.name].append(fn(s))
    return {name: pick(v) for name, v in figures.items()}, figures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", action="append", required=True)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--idle", type=int, default=100)
    ap.add_argument("--markdown", required=True)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    servers = [Server(s) for s in args.server]
    ours, other = servers[0].name, servers[1].name
    only = set(filter(None, args.only.split(",")))

    rows = []  # (metric, unit, higher_is_better, {name: value})
    every_run = []  # (metric, {name: [figure of every run]})

    def run(key, label, unit, higher, fn, pick=statistics.median, warmup=False):
        if only and key not in only:
            return
        print(f"... {label}", file=sys.stderr, flush=True)
        best, all_figures = measure(servers, args.reps, fn, pick, warmup)
        for name, v in all_figures.items():
            print(f"    {name}: " + ", ".join(f"{x:.1f}" for x in v), file=sys.stderr, flush=True)
        rows.append((label, unit, higher, best))
        every_run.append((label, all_figures))

    # Memory first, on servers that have served nothing else yet.
    mem_details = {}

    def mem(server):
        r = m_memory(server, args.idle)
        mem_details.setdefault(server.name, []).append(r)
        return r["pss"]

    run("memory", f"memory per idle logged-in session ({args.idle} sessions, PSS growth)", "KiB", False, mem,
        pick=max)
    run("login1", "logins per second, sequential", "logins/s", True, lambda s: m_logins(s, 1, 300))
    run("login8", "logins per second, 8 in parallel", "logins/s", True, lambda s: m_logins(s, 8, 800))
    run("get", "1 GiB download", "MiB/s", True, lambda s: m_download(s, False), warmup=True)
    run("gettls", "1 GiB download over TLS (PROT P)", "MiB/s", True, lambda s: m_download(s, True))
    run("put", "1 GiB upload", "MiB/s", True, m_upload, warmup=True)
    run("many", "200 x 1 MiB downloads over 8 sessions", "MiB/s", True, m_many)
    run("list", "LIST of a 10000-entry folder", "listings/s", True, m_list)

    lines = [
        f"| metric | unit | {ours} | {other} | ratio ({ours} / {other}) | goal met |",
        "| --- | --- | ---: | ---: | ---: | --- |",
    ]
    for label, unit, higher, best in rows:
        a, b = best[ours], best[other]
        ratio = a / b if b else float("inf")
        goal = ratio >= 1.0 if higher else ratio <= 1.0
        goal_text = ("yes" if goal else "no") + (" (higher is better)" if higher else " (lower is better)")
        lines.append(f"| {label} | {unit} | {a:.1f} | {b:.1f} | {ratio:.2f} | {goal_text} |")
    table = "\n".join(lines)
    print(table)
    if mem_details:
        print("\nmemory details (per session, KiB; processes in the tree while connected):")
        for name, runs in mem_details.items():
            print(f"  {name}: " + "; ".join(f"PSS {r['pss']:.0f}, RSS {r['rss']:.0f}, {r['procs']} processes" for r in runs))
    for name, (version, cipher) in CIPHERS.items():
        print(f"TLS data connection of {name}: {version}, {cipher}")
    with open(args.markdown, "w") as f:
        f.write(os.environ.get("BENCH_HEADER", "") + table + "\n")
        f.write("\nEvery run, in order:\n\n")
        for label, figures in every_run:
            f.write(f"- {label}: " + "; ".join(
                f"{name} " + ", ".join(f"{x:.1f}" for x in v) for name, v in figures.items()) + "\n")
        if mem_details:
            f.write("\nMemory per idle session, every run (KiB per session):\n\n")
            for name, runs in mem_details.items():
                f.write(f"- {name}: " + "; ".join(
                    f"PSS {r['pss']:.0f}, RSS {r['rss']:.0f} ({r['procs']} processes)" for r in runs) + "\n")
        if CIPHERS:
            f.write("\nTLS data connections: " + "; ".join(
                f"{name} {version} {cipher}" for name, (version, cipher) in CIPHERS.items()) + "\n")
        f.write(os.environ.get("BENCH_FOOTER", ""))


if __name__ == "__main__":
    main()
