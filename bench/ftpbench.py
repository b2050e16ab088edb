#!/usr/bin/env python3
"""Benchmark driver: measures our daemon and its peers side by side on loopback.

Each server is described by --server NAME,PORT,PREFIX,PID,UPLOADDIR where
PREFIX is the remote folder holding the data files ("" for the login root),
PID the process id of the server (the listener for forking servers) and
UPLOADDIR the local folder that receives uploads (cleaned after each upload).
The first server is ours; the others are its peers, and every ratio is ours
against the best peer of the same run.

The data folder (--data) must hold: big.bin (1 GiB), small/f000.bin ..
f199.bin (1 MiB each), list/ (10000 entries) and a writable up/ folder.

Throughputs and the listing are measured with the C client (--client, see
ftpclient.c); logins and idle sessions with Python's ftplib. Every
measurement runs --reps times per server, the servers taking turns going
first, and the median is kept (for memory: the largest, i.e. the least
favourable). Around each transfer the CPU time of the server's process tree
is read from /proc, so that CPU seconds per GiB can be compared even when
the machine is busy.

The results are written into one section of the markdown file (--markdown);
the file's other sections are kept (see sections.py).
"""

import argparse
import ftplib
import json
import os
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sections  # noqa: E402

USER = "anonymous"
PASSWORD = "bench@example.com"
GIB = 1 << 30
MIB = 1 << 20
CLK_TCK = os.sysconf("SC_CLK_TCK")
# Logins of the system account: each checks a password hash, so fewer than
# the anonymous ones (the parallel count a multiple of 8).
PAM_SEQUENTIAL = 50
PAM_PARALLEL = 96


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


def login(server, timeout=120):
    ftp = ftplib.FTP(timeout=timeout)
    ftp.connect("127.0.0.1", server.port)
    ftp.login(USER, PASSWORD)
    ftp.voidcmd("TYPE I")
    return ftp


def close(ftp):
    try:
        ftp.quit()
    except Exception:
        ftp.close()


# --- the C client and the server's CPU time -------------------------------

ARGS = None
TLS_INFO = {}  # server name -> what the client saw of the TLS data connections


def client(server, tls, *words):
    cmd = [ARGS.client, "-p", str(server.port)] + (["-t"] if tls else []) + [str(w) for w in words]
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, timeout=900).stdout
    return json.loads(out.decode().strip().splitlines()[-1])


def tree_cpu(pid):
    """CPU seconds of a process and its descendants, including the reaped ones."""
    total = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += sum(int(x) for x in fields[11:15])  # utime stime cutime cstime
        except (OSError, IndexError, ValueError):
            pass
    return total / CLK_TCK


def with_cpu(server, fn):
    """Runs fn(); returns (its result, CPU seconds the server spent meanwhile)."""
    procs = len(descendants(server.pid))
    before = tree_cpu(server.pid)
    result = fn()
    # A forking server's session processes count once their parents have
    # reaped them: wait (bounded) until the tree is back to its size.
    for _ in range(100):
        if len(descendants(server.pid)) <= procs:
            break
        time.sleep(0.05)
    time.sleep(0.05)
    return result, tree_cpu(server.pid) - before


def note_tls(server, r):
    if "tls" in r:
        TLS_INFO[server.name] = f"{r['tls']}, {r['resumed']} of {r['data_connections']} data connections resumed"


# --- measurements: each returns (figure, server CPU seconds per GiB or per listing)


def m_download(server, tls):
    r, cpu = with_cpu(server, lambda: client(server, tls, "get", server.path("big.bin"), GIB))
    note_tls(server, r)
    return r["mib_s"], cpu * GIB / r["bytes"]


def m_upload(server, tls):
    target = os.path.join(server.updir, "upload.bin")
    # Write back what earlier runs left dirty, so that no upload pays for
    # the one before it.
    os.sync()
    r, cpu = with_cpu(server, lambda: client(server, tls, "put", server.path("up/upload.bin"),
                                             os.path.join(ARGS.data, "big.bin")))
    note_tls(server, r)
    size = os.path.getsize(target)
    os.unlink(target)
    if size != GIB:
        raise RuntimeError(f"{server.name}: uploaded file has {size} bytes")
    return r["mib_s"], cpu * GIB / r["bytes"]


def m_many(server, sessions=8, files=200):
    r, cpu = with_cpu(server, lambda: client(server, False, "many", sessions, files,
                                             server.path("small/f%03d.bin")))
    if r["bytes"] != files * MIB:
        raise RuntimeError(f"{server.name}: got {r['bytes']} bytes")
    return r["files_s"], cpu * GIB / r["bytes"]


def m_list(server, rounds=5, expect=10000):
    r, cpu = with_cpu(server, lambda: client(server, False, "list", server.path("list"), rounds, expect))
    return r["ms"], 1000 * cpu / rounds  # the fastest round; CPU ms per listing


def one_login(server, user=USER, password=PASSWORD):
    s = ftplib.FTP(timeout=30)
    s.connect("127.0.0.1", server.port)
    s.login(user, password)
    s.quit()


def pam_account():
    """(name, password) of the throwaway system account run.sh made."""
    user, password = os.environ.get("BENCH_PAM_USER", ""), os.environ.get("BENCH_PAM_PASSWORD", "")
    if not user or not password:
        raise SystemExit("the system-account logins need BENCH_PAM_USER and BENCH_PAM_PASSWORD (made by run.sh)")
    return user, password


def check_pam_login(server):
    """A server that let any password in would measure nothing: the account's
    password must give 230 and a wrong one 530, before anything is timed."""
    user, password = pam_account()
    s = ftplib.FTP(timeout=30)
    s.connect("127.0.0.1", server.port)
    try:
        reply = s.login(user, password)
        if not reply.startswith("230"):
            raise RuntimeError(f"{server.name}: {user} logged in with {reply!r}, not 230")
    finally:
        close(s)
    s = ftplib.FTP(timeout=30)
    s.connect("127.0.0.1", server.port)
    try:
        s.login(user, password + "x")
    except ftplib.error_perm as e:
        if not str(e).startswith("530"):
            raise RuntimeError(f"{server.name}: a wrong password got {e}, not 530")
    else:
        raise RuntimeError(f"{server.name}: a wrong password for {user} was let in")
    finally:
        close(s)


def m_logins(server, parallel, count, user=USER, password=PASSWORD):
    per = count // parallel
    errors = []
    barrier = threading.Barrier(parallel + 1)

    def worker():
        barrier.wait()
        try:
            for _ in range(per):
                one_login(server, user, password)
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


def ceiling():
    out = subprocess.run([ARGS.client, "ceiling", ARGS.cert, str(GIB)], check=True, stdout=subprocess.PIPE,
                         timeout=900).stdout
    return json.loads(out.decode().strip().splitlines()[-1])


def attempt(fn, server, tries=3):
    """fn(server), run again when it fails (a peer now and then drops a
    connection under load); every failure is printed, and the last one ends
    the run."""
    for t in range(tries):
        try:
            return fn(server)
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired, OSError, EOFError, ftplib.Error) as e:
            print(f"    {server.name}: run failed ({e}); " + ("trying again" if t + 1 < tries else "giving up"),
                  flush=True)
            if t + 1 == tries:
                raise


def measure(servers, reps, fn, pick, warmup=False, extra=None):
    """fn(server) -> figure or (figure, cpu). Returns picked figures, every
    figure, every CPU figure; extra() runs once per rep before the servers."""
    if warmup:
        # One unrecorded run each: the first large transfer after the data
        # was prepared meets a machine still busy with it.
        for s in servers:
            attempt(fn, s)
    figures = {s.name: [] for s in servers}
    cpus = {s.name: [] for s in servers}
    for rep in range(reps):
        if extra:
            extra()
        # Each server goes first in turn, so that none always meets the
        # machine in the state another left.
        k = rep % len(servers)
        for s in servers[k:] + servers[:k]:
            r = attempt(fn, s)
            fig, cpu = r if isinstance(r, tuple) else (r, None)
            figures[s.name].append(fig)
            if cpu is not None:
                cpus[s.name].append(cpu)
    return {n: pick(v) for n, v in figures.items()}, figures, cpus


def fmt(x):
    return "-" if x is None else (f"{x:.0f}" if abs(x) >= 100 else f"{x:.1f}" if abs(x) >= 10 else f"{x:.2f}")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", action="append", required=True)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--idle", type=int, default=100)
    ap.add_argument("--markdown", required=True)
    ap.add_argument("--section", default="servers")
    ap.add_argument("--only", default="")
    ap.add_argument("--client", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--cert", required=True)
    ARGS = args = ap.parse_args()
    servers = [Server(s) for s in args.server]
    ours = servers[0].name
    peers = [s.name for s in servers[1:]]
    only = set(filter(None, args.only.split(",")))

    # (key, label, unit, higher_is_better, goal as factor over the best peer,
    #  {name: median}, {name: every run}, {name: every CPU figure}, CPU unit)
    rows = []
    ceilings = []

    def run(key, label, unit, higher, goal, fn, pick=statistics.median, warmup=False, cpu_unit=None, extra=None):
        if only and key not in only:
            return
        print(f"... {label}", file=sys.stderr, flush=True)
        best, figures, cpus = measure(servers, args.reps, fn, pick, warmup, extra)
        for name, v in figures.items():
            print(f"    {name}: " + ", ".join(fmt(x) for x in v) +
                  (("  cpu " + ", ".join(fmt(x) for x in cpus[name])) if cpus[name] else ""),
                  file=sys.stderr, flush=True)
        rows.append((key, label, unit, higher, goal, best, figures, cpus, cpu_unit))

    mem_details = {}

    def mem(server):
        r = m_memory(server, args.idle)
        mem_details.setdefault(server.name, []).append(r)
        return r["pss"]

    def add_ceiling():
        c = ceiling()
        ceilings.append(c)
        print(f"    client ceiling: TLS {c['tls_mib_s']:.0f}, plain {c['plain_mib_s']:.0f} MiB/s",
              file=sys.stderr, flush=True)

    # Memory first, on servers that have served nothing else yet.
    run("memory", f"memory per idle logged-in session ({args.idle} sessions, PSS growth)", "KiB", False,
        None, mem, pick=max)
    run("login1", "logins per second, sequential (100, anonymous)", "logins/s", True, 1.0,
        lambda s: m_logins(s, 1, 100))
    run("login8", "logins per second, 8 in parallel (200, anonymous)", "logins/s", True, 1.0,
        lambda s: m_logins(s, 8, 200))
    checked = set()

    def pam_logins(server, parallel, count):
        if server.name not in checked:
            check_pam_login(server)
            checked.add(server.name)
        # The server's CPU per login as well: the rate swings with whatever
        # else the machine runs, the work each login costs much less.
        rate, cpu = with_cpu(server, lambda: m_logins(server, parallel, count, *pam_account()))
        return rate, 1000 * cpu / count

    run("pam1", f"logins per second, sequential ({PAM_SEQUENTIAL}, system account via PAM)", "logins/s", True, 1.0,
        lambda s: pam_logins(s, 1, PAM_SEQUENTIAL), cpu_unit="CPU ms/login")
    run("pam8", f"logins per second, 8 in parallel ({PAM_PARALLEL}, system account via PAM)", "logins/s", True, 1.0,
        lambda s: pam_logins(s, 8, PAM_PARALLEL), cpu_unit="CPU ms/login")
    run("get", "1 GiB download", "MiB/s", True, 1.0, lambda s: m_download(s, False), warmup=True,
        cpu_unit="s/GiB")
    run("gettls", "1 GiB download over TLS (PROT P)", "MiB/s", True, 1.1, lambda s: m_download(s, True),
        cpu_unit="s/GiB", extra=add_ceiling if not only or "gettls" in only else None)
    run("put", "1 GiB upload", "MiB/s", True, 1.1, lambda s: m_upload(s, False), warmup=True, cpu_unit="s/GiB")
    run("puttls", "1 GiB upload over TLS (PROT P)", "MiB/s", True, None, lambda s: m_upload(s, True),
        cpu_unit="s/GiB")
    run("many", "200 x 1 MiB downloads over 8 sessions", "files/s", True, 1.1, m_many, cpu_unit="s/GiB")
    run("list", "LIST of a 10000-entry folder (fastest of 5)", "ms", False, 1.5, m_list, cpu_unit="CPU ms/listing")

    names = [s.name for s in servers]
    out = []
    out.append("| case | unit | " + " | ".join(names) + " | best peer | ratio | goal |")
    out.append("| --- | --- | " + " | ".join("---:" for _ in names) + " | --- | ---: | --- |")
    for key, label, unit, higher, goal, best, figures, cpus, cpu_unit in rows:
        if key == "memory":
            ref = "vsftpd" if "vsftpd" in best else peers[0]
            ratio = best[ours] / best[ref] if best[ref] else float("inf")
            goal_text = f"≤ 0.10 × {ref}: " + ("met" if ratio <= 0.1 else "not met")
            out.append(f"| {label} | {unit} | " + " | ".join(fmt(best[n]) for n in names) +
                       f" | {ref} | {ratio:.2f} × {ref} | {goal_text} |")
            continue
        pick_best = max if higher else min
        bp = pick_best(peers, key=lambda n: best[n])
        ratio = (best[ours] / best[bp]) if higher else (best[bp] / best[ours])
        goal_text = "-" if goal is None else (f"≥ {goal:.1f}: " + ("met" if ratio >= goal else "not met"))
        if key == "gettls" and ceilings:
            ceil = statistics.median(c["tls_mib_s"] for c in ceilings)
            pct = 100 * best[ours] / ceil
            if pct > 100:
                # The ceiling shares the machine with everything else; one
                # below the servers' own figures measured the load, not the client.
                goal_text += f"; {pct:.0f} % of a ceiling measured below it (not meaningful)"
            else:
                goal_text += f"; {pct:.0f} % of ceiling (≥ 80 %: {'met' if pct >= 80 else 'not met'})"
        out.append(f"| {label} | {unit} | " + " | ".join(fmt(best[n]) for n in names) +
                   f" | {bp} | {ratio:.2f} | {goal_text} |")
    if ceilings:
        tls = statistics.median(c["tls_mib_s"] for c in ceilings)
        plain = statistics.median(c["plain_mib_s"] for c in ceilings)
        out.append(f"| client's own ceiling, TLS ({ceilings[0]['tls']}) | MiB/s | {fmt(tls)} | " +
                   " | ".join("" for _ in peers) + " | | | |")
        out.append(f"| client's own ceiling, plain | MiB/s | {fmt(plain)} | " +
                   " | ".join("" for _ in peers) + " | | | |")
    out.append("")
    out.append("The ratio is ours against the best peer, above 1 when ours is ahead (a time such as")
    out.append("the listing's is inverted: best peer's ms ÷ ours); memory is ours ÷ vsftpd's.")

    cpu_rows = [r for r in rows if r[8]]
    if cpu_rows:
        out.append("")
        out.append("Server CPU time (user + system of the server's whole process tree, medians; lower is better):")
        out.append("")
        out.append("| case | unit | " + " | ".join(names) + " | best peer | ours ÷ best peer |")
        out.append("| --- | --- | " + " | ".join("---:" for _ in names) + " | --- | ---: |")
        for key, label, unit, higher, goal, best, figures, cpus, cpu_unit in cpu_rows:
            med = {n: statistics.median(cpus[n]) if cpus[n] else None for n in names}
            bp = min(peers, key=lambda n: med[n] if med[n] is not None else float("inf"))
            ratio = med[ours] / med[bp] if med[bp] else float("inf")
            out.append(f"| {label} | {cpu_unit} | " + " | ".join(fmt(med[n]) for n in names) +
                       f" | {bp} | {ratio:.2f} |")

    out.append("")
    out.append("Every run, in order of the reps (each rep lets another server go first):")
    out.append("")
    for key, label, unit, higher, goal, best, figures, cpus, cpu_unit in rows:
        out.append(f"- {label} ({unit}): " + "; ".join(
            f"{n} " + ", ".join(fmt(x) for x in figures[n]) for n in names))
        if cpu_unit:
            out.append(f"  - server CPU ({cpu_unit}): " + "; ".join(
                f"{n} " + ", ".join(fmt(x) for x in cpus[n]) for n in names))
    if ceilings:
        out.append("- client's own ceiling (MiB/s, one per rep, just before the servers' TLS downloads): TLS " +
                   ", ".join(fmt(c["tls_mib_s"]) for c in ceilings) + "; plain " +
                   ", ".join(fmt(c["plain_mib_s"]) for c in ceilings))
    if mem_details:
        out.append("")
        out.append("Memory per idle session, every run (KiB per session):")
        out.append("")
        for name, runs in mem_details.items():
            out.append(f"- {name}: " + "; ".join(
                f"PSS {r['pss']:.0f}, RSS {r['rss']:.0f} ({r['procs']} processes)" for r in runs))
    if TLS_INFO:
        out.append("")
        out.append("TLS as the client saw it: " + "; ".join(f"{n} {t}" for n, t in TLS_INFO.items()) + ".")
    text = os.environ.get("BENCH_HEADER", "") + "\n".join(out) + "\n" + os.environ.get("BENCH_FOOTER", "")
    print("\n".join(out))
    sections.write(args.markdown, args.section, text)


if __name__ == "__main__":
    main()
