#!/usr/bin/env python3
"""Scale run: many concurrent sessions downloading and uploading checked files.

For each session count (--sessions, e.g. 50,200,500) and each server, the C
client (ftpclient scale) logs that many sessions in, spread over the source
addresses 127.0.0.1 to 127.0.0.10; the server's memory (PSS of its process
tree) is read while they are all logged in and idle; then every session
downloads --rounds files of 1 MiB (each checked by SHA-256 against the local
copy) and uploads one (checked where the server wrote it), all at once. The
aggregate throughput, the memory and the server's CPU time go into the
"scale" section of the markdown file.

Servers are given as in ftpbench.py (NAME,PORT,PREFIX,PID,UPLOADDIR).
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ftpbench  # noqa: E402
import sections  # noqa: E402


def one(server, args, n):
    procs0 = len(ftpbench.descendants(server.pid))
    pss0 = ftpbench.tree_memory(server.pid)[1]
    cpu0 = ftpbench.tree_cpu(server.pid)
    cmd = [args.client, "-p", str(server.port), "scale", str(n), str(args.rounds),
           server.path("small/f%03d.bin"), os.path.join(args.data, "small/f%03d.bin"),
           server.path("up/scale%04d.bin"), server.updir]
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        if line.strip() != "ready":
            raise RuntimeError(f"{server.name}: client did not get ready ({line!r})")
        time.sleep(1.0)
        rss1, pss1, procs = ftpbench.tree_memory(server.pid)
        proc.stdin.write("go\n")
        proc.stdin.flush()
        out, _ = proc.communicate(timeout=900)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    r = ftpbench.json.loads(out.strip().splitlines()[-1])
    for _ in range(100):
        if len(ftpbench.descendants(server.pid)) <= procs0:
            break
        time.sleep(0.1)
    cpu = ftpbench.tree_cpu(server.pid) - cpu0
    r.update(pss_mib=pss1 / 1024, pss_per_session_kib=(pss1 - pss0) / n, procs=procs, cpu=cpu,
             ok=proc.returncode == 0)
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", action="append", required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--sessions", default="50,200,500")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--only", default="")
    ap.add_argument("--markdown", required=True)
    args = ap.parse_args()
    servers = [ftpbench.Server(s) for s in args.server]
    only = set(filter(None, args.only.split(",")))
    if only:
        servers = [s for s in servers if s.name in only or s is servers[0]]
    counts = [int(x) for x in args.sessions.split(",") if x]
    results = []
    for n in counts:
        for s in servers:
            print(f"... {n} sessions, {s.name}", file=sys.stderr, flush=True)
            try:
                r = one(s, args, n)
            except Exception as e:  # reported in the table
                r = {"error": str(e)}
            print(f"    {r}", file=sys.stderr, flush=True)
            results.append((n, s.name, r))
    load = open("/proc/loadavg").read().split()[:3]
    out = ["## Many sessions at once", "",
           f"Measured by `bench/scale.py` (from `bench/run.sh`) on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())},",
           f"load average {' '.join(load)}. Each session (source addresses 127.0.0.1 to",
           f"127.0.0.10, plain, passive) downloads {args.rounds} files of 1 MiB, every one checked by SHA-256,",
           "and uploads one, checked where the server wrote it; all sessions log in first",
           "(4 logins in flight at a time), then start together. Memory: PSS of the",
           "server's process tree with every session logged in and idle (growth per",
           "session over the server at rest in brackets). Server CPU: from before the",
           "first login to after the last session ended, per GiB moved. One run per figure.", "",
           "| sessions | server | MiB/s (aggregate) | server CPU, s/GiB | logins took, s | memory, MiB (KiB/session) | processes | checks |",
           "| ---: | --- | ---: | ---: | ---: | ---: | ---: | --- |"]
    for n, name, r in results:
        if "error" in r:
            out.append(f"| {n} | {name} | failed: {r['error'][:80]} | | | | | |")
            continue
        gib = r["bytes"] / (1 << 30)
        checks = "all good" if r["ok"] and not r["bad_downloads"] and not r["bad_uploads"] else \
            f"{r['bad_downloads']} bad downloads, {r['bad_uploads']} bad uploads"
        out.append(f"| {n} | {name} | {r['mib_s']:.0f} | {r['cpu'] / gib:.2f} | {r['login_seconds']:.2f} | "
                   f"{r['pss_mib']:.1f} ({r['pss_per_session_kib']:.0f}) | {r['procs']} | {checks} |")
    text = "\n".join(out)
    print(text)
    sections.write(args.markdown, "scale", text)


if __name__ == "__main__":
    main()
