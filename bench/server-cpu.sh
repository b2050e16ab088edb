#!/usr/bin/env bash
# Server-side cost of each benchmark case, in CPU seconds of the daemon.
#
# Starts our daemon (build/vantrell, or $VANTRELL) with a temporary program
# folder on a free loopback port and runs, with a Python client that reads
# and writes in 1 MiB blocks:
#   tls-down   RETR of a $MIB MiB file over TLS (AUTH TLS, PROT P)
#   plain-down RETR of the same file, plain
#   plain-up   STOR of $MIB MiB, plain
#   tls-up     STOR of $MIB MiB over TLS
#   small      200 x RETR of a 1 MiB file in one session, plain
#   list       20 x LIST of a folder of 10 000 files
# For each case the daemon's user + system CPU time (from /proc/PID/stat) is
# read before and after; the figure is CPU seconds per GiB (transfers), per
# 200 files, or per listing in milliseconds. CPU time, unlike wall time,
# holds up on a machine busy with other work. Median of REPS runs, every run
# listed.
#
# With STRACE=1 `strace -f -c` watches the daemon's threads while the cases
# run and its syscall summary is printed at the end (the CPU figures are then
# not comparable with a run without it).
#
# Environment: REPS (default 3), MIB (default 512), CASES (default all),
# VANTRELL, VANTRELLCTL, KEEP=1 keeps the temporary folder.
#
# A benchmark, not a test: never run by CI, never fails a build.
set -euo pipefail
cd "$(dirname "$0")/.."
REPS=${REPS:-3}
MIB=${MIB:-512}
CASES=${CASES:-"tls-down plain-down plain-up tls-up small list"}
VANTRELL=$(realpath "${VANTRELL:-build/vantrell}")
VANTRELLCTL=$(realpath "${VANTRELLCTL:-build/vantrellctl}")

WORK=$(mktemp -d /tmp/vsrvcpu.XXXXXX)
PID=
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  [ "${KEEP:-0}" = 1 ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$WORK/home" "$WORK/data/small" "$WORK/data/many" "$WORK/data/up"
head -c $((MIB * 1048576)) /dev/urandom > "$WORK/data/big.bin"
head -c 1048576 /dev/urandom > "$WORK/data/small/one.bin"
python3 -c "
import os, sys
d = sys.argv[1]
for i in range(10000):
    open(os.path.join(d, 'entry%05d.txt' % i), 'w').close()
" "$WORK/data/many"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
CTL=("$VANTRELLCTL" --home "$WORK/home")
"${CTL[@]}" user add Anonymous --anonymous >/dev/null
"${CTL[@]}" root add Anonymous data "$WORK/data" DUX >/dev/null
"${CTL[@]}" setting set Settings AutoDetectWAN 0
"${CTL[@]}" setting set Default ListenPort "$PORT"
"${CTL[@]}" cert create --cn localhost >/dev/null
"${CTL[@]}" setting set Settings AllowSSL 1
( cd "$WORK/home" && VANTRELL_HOME="$WORK/home" exec "$VANTRELL" -Service ) > "$WORK/out" 2>&1 &
PID=$!
SPID=$PID
for _ in $(seq 600); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1',$PORT),1).close()" 2>/dev/null && break
  sleep 0.1
done
TRACER=
if [ "${STRACE:-0}" = 1 ]; then
  # Every thread of the daemon, and those it starts for the sessions.
  strace -f -c -o "$WORK/strace" $(for t in /proc/$PID/task/*; do echo "-p ${t##*/}"; done) 2>/dev/null &
  TRACER=$!
  sleep 1
fi

python3 - "$PORT" "$SPID" "$REPS" "$MIB" "$CASES" <<'EOF'
import ftplib, os, socket, ssl, statistics, sys, time
port, pid, reps, mib, cases = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5].split()
tick = os.sysconf("SC_CLK_TCK")
BLOCK = 1 << 20

def cpu():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / tick, int(fields[12]) / tick

def session(tls):
    if tls:
        ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
        ftp = ftplib.FTP_TLS(context=ctx, timeout=60)
    else:
        ftp = ftplib.FTP(timeout=60)
    ftp.connect("127.0.0.1", port)
    if tls:
        ftp.auth()
    ftp.login("anonymous", "x")
    if tls:
        ftp.prot_p()
    ftp.voidcmd("TYPE I")
    return ftp

buf = bytearray(BLOCK)
def download(ftp, path):
    conn = ftp.transfercmd("RETR " + path)
    total = 0
    view = memoryview(buf)
    while True:
        n = conn.recv_into(view)
        if not n:
            break
        total += n
    if isinstance(conn, ssl.SSLSocket):
        try:
            conn.unwrap()
        except (OSError, ValueError):
            pass
    conn.close()
    ftp.voidresp()
    return total

payload = os.urandom(BLOCK)
def upload(ftp, path, size):
    conn = ftp.transfercmd("STOR " + path)
    left = size
    while left > 0:
        conn.sendall(payload[:min(left, BLOCK)])
        left -= min(left, BLOCK)
    if isinstance(conn, ssl.SSLSocket):
        conn.unwrap()
    conn.close()
    ftp.voidresp()

def listing(ftp):
    lines = []
    ftp.retrlines("LIST /data/many", lines.append)
    assert len(lines) >= 10000, len(lines)

def run(case):
    size = mib << 20
    if case in ("tls-down", "tls-up"):
        ftp = session(True)
    else:
        ftp = session(False)
    (user0, sys0), start = cpu(), time.perf_counter()
    if case.endswith("-down"):
        assert download(ftp, "/data/big.bin") == size
        unit, scale = "s/GiB", (1 << 30) / size
    elif case.endswith("-up"):
        upload(ftp, "/data/up/up.bin", size)
        unit, scale = "s/GiB", (1 << 30) / size
    elif case == "small":
        for _ in range(200):
            assert download(ftp, "/data/small/one.bin") == BLOCK
        unit, scale = "s/200 files", 1
    elif case == "list":
        for _ in range(20):
            listing(ftp)
        unit, scale = "ms/listing", 1000 / 20
    user1, sys1 = cpu()
    wall = time.perf_counter() - start
    cipher = ftp.sock.cipher()[0] if isinstance(ftp.sock, ssl.SSLSocket) else ""
    ftp.quit()
    return (user1 - user0 + sys1 - sys0) * scale, wall, unit, (user1 - user0) * scale, (sys1 - sys0) * scale, cipher

print("| case | server CPU | unit | wall s (median) | every run (user + system) |")
print("| --- | ---: | --- | ---: | --- |")
for case in cases:
    runs = [run(case) for _ in range(reps)]
    figures = [r[0] for r in runs]
    print(f"| {case} | {statistics.median(figures):.3f} | {runs[0][2]} | {statistics.median(r[1] for r in runs):.3f} | "
          + ", ".join(f"{r[0]:.3f} ({r[3]:.2f} + {r[4]:.2f})" for r in runs) + (f" {runs[0][5]}" if runs[0][5] else "") + " |")
EOF
if [ -n "$TRACER" ]; then
  kill -INT "$TRACER" 2>/dev/null || true; wait "$TRACER" 2>/dev/null || true
  awk '$NF ~ /^(poll|write|read|recvfrom|sendto|ioctl|setsockopt|fcntl|sendfile|pwrite64|lseek|openat|close|total)$/ {print $NF, $4}' "$WORK/strace" | sort | tr "\n" " "; echo
fi
