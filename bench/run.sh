#!/usr/bin/env bash
# Benchmark: our daemon against vsftpd, on loopback, with the same data.
#
# Installs vsftpd when it is missing (Debian package), builds vantrell and
# vantrellctl when they are missing, prepares the data under /tmp, starts both
# servers on free high ports and runs bench/ftpbench.py, which prints a table
# (ours / vsftpd) and writes it to bench/results.md. Everything it started is
# stopped and the data deleted when it ends.
#
# Both servers are used anonymously (user "anonymous", any password) with TLS
# allowed but not required; the account sees the data folder and may write to
# its up/ subfolder only.
#
# Environment: BENCH_REPS (default 3), BENCH_IDLE (idle sessions for the memory
# figure, default 100), BENCH_ONLY (comma list of measurement keys, see
# ftpbench.py), BENCH_VANTRELL_SET (settings for our daemon, "Key Name value"
# separated by ";"), BUILD_DIR (default build), BENCH_DIR (default /tmp/vbench.XXXX).
#
# A benchmark, not a test: it is never run by CI and never fails a build.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD_DIR=${BUILD_DIR:-build}
REPS=${BENCH_REPS:-3}
IDLE=${BENCH_IDLE:-100}

if [ "$(id -u)" -ne 0 ]; then
  echo "run as root: vsftpd's anonymous sessions need to chroot and change user" >&2
  exit 1
fi

if ! command -v vsftpd >/dev/null 2>&1 && [ ! -x /usr/sbin/vsftpd ]; then
  echo "Installing vsftpd"
  # policy-rc.d / no systemd keeps the packaged service from starting; stop it
  # below in any case so that it does not serve port 21 during the run.
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq vsftpd openssl python3 >/dev/null
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet vsftpd 2>/dev/null; then
    systemctl stop vsftpd || true
  fi
fi
VSFTPD=$(command -v vsftpd || echo /usr/sbin/vsftpd)

if [ ! -x "$BUILD_DIR/vantrell" ] || [ ! -x "$BUILD_DIR/vantrellctl" ]; then
  ./scripts/install-deps.sh
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRELL_BUILD_TESTS=OFF
  cmake --build "$BUILD_DIR" -j2 --target vantrell vantrellctl
fi
VANTRELL=$(realpath "$BUILD_DIR/vantrell")
CTLBIN=$(realpath "$BUILD_DIR/vantrellctl")

WORK=${BENCH_DIR:-$(mktemp -d /tmp/vbench.XXXXXX)}
mkdir -p "$WORK"
chmod 755 "$WORK"
PIDS=()
# A process and everything it forked (vsftpd's session processes).
tree() {
  local child
  echo "$1"
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree "$child"; done
}
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill $(tree "$pid") 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# A free range of 200 ports for passive data connections.
free_range() {
  python3 - "$@" <<'EOF'
import random, socket, sys
avoid = {int(x) for x in sys.argv[1:]}
for _ in range(200):
    base = random.randrange(30000, 59000, 200)
    if any(base <= a < base + 200 for a in avoid):
        continue
    ok = True
    for p in range(base, base + 200):
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", p))
        except OSError:
            ok = False
        finally:
            s.close()
        if not ok:
            break
    if ok:
        print(base, base + 199)
        break
EOF
}

# --- data ------------------------------------------------------------------
DATA=$WORK/data
echo "Preparing the data in $DATA"
mkdir -p "$DATA/small" "$DATA/list" "$DATA/up"
head -c 1G /dev/urandom > "$DATA/big.bin"
for i in $(seq -f '%03g' 0 199); do
  head -c 1M /dev/urandom > "$DATA/small/f$i.bin"
done
( cd "$DATA/list" && seq -f 'entry%05g.txt' 0 9999 | xargs touch )
# vsftpd refuses a chroot folder that its anonymous user can write: the data
# folder stays root's and only up/ belongs to the ftp user.
chown root:root "$DATA"
chmod 755 "$DATA"
chown ftp:ftp "$DATA/up"
# Bring the files into the page cache so that both servers read from memory.
cat "$DATA/big.bin" "$DATA"/small/*.bin > /dev/null

# --- vsftpd ----------------------------------------------------------------
VPORT=$(free_port)
read -r VPASV_MIN VPASV_MAX < <(free_range)
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -keyout "$WORK/vsftpd.pem" -out "$WORK/vsftpd.pem" 2>/dev/null
mkdir -p /var/run/vsftpd/empty
cat > "$WORK/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$VPORT
background=NO
anonymous_enable=YES
local_enable=NO
no_anon_password=YES
anon_root=$DATA
write_enable=YES
anon_upload_enable=YES
anon_other_write_enable=YES
anon_mkdir_write_enable=NO
anon_umask=022
pasv_enable=YES
pasv_min_port=$VPASV_MIN
pasv_max_port=$VPASV_MAX
connect_from_port_20=NO
max_clients=0
max_per_ip=0
xferlog_enable=NO
dirmessage_enable=NO
seccomp_sandbox=NO
secure_chroot_dir=/var/run/vsftpd/empty
ssl_enable=YES
allow_anon_ssl=YES
force_anon_logins_ssl=NO
force_anon_data_ssl=NO
require_ssl_reuse=NO
ssl_ciphers=HIGH
rsa_cert_file=$WORK/vsftpd.pem
rsa_private_key_file=$WORK/vsftpd.pem
EOF
"$VSFTPD" "$WORK/vsftpd.conf" > "$WORK/vsftpd.out" 2>&1 &
VPID=$!
PIDS+=("$VPID")

# --- our daemon --------------------------------------------------------------
HOME_DIR=$WORK/vantrell
mkdir -p "$HOME_DIR"
OPORT=$(free_port)
read -r OPASV_MIN OPASV_MAX < <(free_range "$VPASV_MIN")
CTL=("$CTLBIN" --home "$HOME_DIR")
"${CTL[@]}" user add Anonymous --anonymous >/dev/null
"${CTL[@]}" root add Anonymous data "$DATA" DUX >/dev/null
"${CTL[@]}" setting set Settings AutoDetectWAN 0
"${CTL[@]}" setting set Default ListenPort "$OPORT"
"${CTL[@]}" setting set Settings StartPASVPort "$OPASV_MIN"
"${CTL[@]}" setting set Settings EndPASVPort "$OPASV_MAX"
"${CTL[@]}" cert create --cn localhost >/dev/null
"${CTL[@]}" setting set Settings AllowSSL 1
# Extra settings to try, e.g. BENCH_VANTRELL_SET="Settings SndBuffers 262144;Settings RcvBuffers 262144"
IFS=';' read -r -a EXTRA <<< "${BENCH_VANTRELL_SET:-}"
for item in "${EXTRA[@]}"; do
  [ -n "$item" ] && "${CTL[@]}" setting set $item
done
( cd "$HOME_DIR" && VANTRELL_HOME="$HOME_DIR" exec "$VANTRELL" -Service ) > "$WORK/vantrell.out" 2>&1 &
OPID=$!
PIDS+=("$OPID")

wait_port() {
  local port=$1 i
  for i in $(seq 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),1).close()" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "nothing answers on port $port" >&2
  return 1
}
wait_port "$VPORT" || { cat "$WORK/vsftpd.out" >&2; exit 1; }
wait_port "$OPORT" || { cat "$WORK/vantrell.out" >&2; exit 1; }
echo "vsftpd (pid $VPID) on port $VPORT, passive $VPASV_MIN-$VPASV_MAX"
echo "vantrell (pid $OPID) on port $OPORT, passive $OPASV_MIN-$OPASV_MAX"

CPU=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
VSVER=$(dpkg-query -W -f='${Version}' vsftpd 2>/dev/null || echo unknown)
export BENCH_HEADER="# Benchmark results

Measured by \`bench/run.sh\` on $(date -u +%Y-%m-%d): $(nproc) CPUs ($CPU),
loopback only, client and both servers on the same machine; vsftpd $VSVER.
Anonymous sessions on both servers, binary type, passive mode, files read from
the page cache. Each figure is the median of $REPS runs (memory: the largest);
the servers take turns going first, and the 1 GiB plain transfers start with
one unrecorded run each. Every run's figure is listed below the table.
The ratio is ours / vsftpd: above 1 we are faster for throughputs; for memory
lower is better, so a ratio at or below 1 meets the goal.

"
export BENCH_FOOTER="
Memory method: the summed PSS (from /proc/PID/smaps_rollup) of the server's
process tree - our daemon is one process, vsftpd its listener and every
process it forked - is read before and after $IDLE sessions have logged in
and answered a NOOP, and the growth is divided by $IDLE. vsftpd runs two
processes per session that share most pages with the listener, so PSS counts
those shared pages once; RSS growth is listed as well.
"

python3 "$SRC/bench/ftpbench.py" \
  --server "vantrell,$OPORT,/data,$OPID,$DATA/up" \
  --server "vsftpd,$VPORT,,$VPID,$DATA/up" \
  --reps "$REPS" --idle "$IDLE" --only "${BENCH_ONLY:-}" \
  --markdown "$SRC/bench/results.md"
echo "Written to bench/results.md"
