#!/usr/bin/env python3
"""Where our daemon's time goes: perf record of the daemon during each case.

For each case (the transfers and the listing of ftpbench.py, run once with the
C client, and 40 small TLS downloads with curl) `perf record` samples the
daemon's process (software clock, all threads); `perf report` then gives the
share of the samples per shared object and the top functions. The result is
the "profile" section ("Where the time goes") of the markdown file.
perf must work here (Debian linux-perf); without hardware counters the
cpu-clock event is used, which is what a virtual machine offers.
"""

import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ftpbench  # noqa: E402
import sections  # noqa: E402

GIB = 1 << 30


def curl_small(server, count=40):
    for _ in range(count):
        subprocess.run(["curl", "-sk", "--ssl-reqd", "-o", "/dev/null",
                        f"ftp://127.0.0.1:{server.port}{server.path('tiny/six.txt')}"], check=True)


def report(data, sort, limit):
    out = subprocess.run(["perf", "report", "-i", data, "--no-children", "--sort", sort, "--stdio",
                          "--percent-limit", "0.5"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True).stdout
    rows = []
    for line in out.splitlines():
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = line.split(None, 1)
        if not parts[0].endswith("%") or len(parts) < 2:
            continue
        rows.append((float(parts[0].rstrip("%")), " ".join(parts[1].split())))
        if len(rows) >= limit:
            break
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--client", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--markdown", required=True)
    ap.add_argument("--top", type=int, default=12)
    args = ap.parse_args()
    ftpbench.ARGS = argparse.Namespace(client=args.client, data=args.data)
    server = ftpbench.Server(args.server)
    cases = [
        ("1 GiB download", lambda: ftpbench.m_download(server, False)),
        ("1 GiB download over TLS", lambda: ftpbench.m_download(server, True)),
        ("1 GiB upload", lambda: ftpbench.m_upload(server, False)),
        ("1 GiB upload over TLS", lambda: ftpbench.m_upload(server, True)),
        ("200 x 1 MiB downloads over 8 sessions", lambda: ftpbench.m_many(server)),
        ("LIST of 10000 entries, 5 times", lambda: ftpbench.m_list(server)),
        ("40 curl downloads of a 6-byte file over TLS", lambda: curl_small(server)),
    ]
    out = ["## Where the time goes", "",
           f"Recorded by `bench/profile.py` (from `bench/run.sh`) on {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}:",
           "`perf record -e cpu-clock -F 999` of our daemon (every thread) during one run",
           "of each case; the shares are of the daemon's samples (user and kernel), first",
           "by shared object, then the top functions. The machine has no hardware",
           "counters here (a virtual machine), so the software clock samples.", ""]
    with tempfile.TemporaryDirectory() as tmp:
        for label, fn in cases:
            print(f"... profile: {label}", file=sys.stderr, flush=True)
            data = os.path.join(tmp, "perf.data")
            perf = subprocess.Popen(["perf", "record", "-e", "cpu-clock", "-F", "999", "-p", str(server.pid),
                                     "-o", data], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1.0)
            try:
                fn()
            finally:
                perf.send_signal(signal.SIGINT)
                perf.wait(timeout=120)
            dsos = report(data, "dso", 6)
            syms = report(data, "dso,sym", args.top)
            out.append(f"### {label}")
            out.append("")
            out.append("By object: " + "; ".join(f"{name} {pct:.1f} %" for pct, name in dsos) + ".")
            out.append("")
            out.append("| share | object and function |")
            out.append("| ---: | --- |")
            for pct, name in syms:
                out.append(f"| {pct:.1f} % | `{name}` |")
            out.append("")
    findings = os.environ.get("BENCH_PROFILE_NOTES", "")
    text = "\n".join(out) + ("\n" + findings if findings else "")
    print(text)
    sections.write(args.markdown, "profile", text)


if __name__ == "__main__":
    main()
