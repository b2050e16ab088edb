#!/usr/bin/env bash
# Benchmark: our daemon against vsftpd, ProFTPD and Pure-FTPd, on loopback,
# in one run, with the same account, data and certificate for all.
#
# What it sets up (as root):
#   - ProFTPD from its Debian packages (proftpd-core, proftpd-mod-crypto),
#     installed with a policy-rc.d that denies every service start, and its
#     packaged service disabled: nothing is left listening on port 21.
#   - vsftpd and Pure-FTPd unpacked from their Debian packages (apt-get
#     download + dpkg -x) into bench/.cache (git-ignored), with the libraries
#     they link installed with apt. The three packages conflict with each
#     other; unpacked, they do not.
#   - vantrell and vantrellctl built when missing (BUILD_DIR), and the C
#     client bench/ftpclient.c built with the system cc into bench/.cache.
#   - The data under BENCH_DIR: a 1 GiB file, 200 files of 1 MiB, a folder of
#     10000 entries, 200 six-byte files, and up/ for uploads.
#   - For the system-account logins (pam1, pam8): a throwaway account of the
#     system with a random name (vbench + 6 hex digits), a random password set
#     with chpasswd (the system's default hash), the data folder as its home
#     and /bin/sh as its shell; and the PAM services every server reads, all
#     with one stack (common-auth, common-account, a session that permits):
#     /etc/pam.d/vbench-ftp (vsftpd, ProFTPD), /etc/pam.d/pure-ftpd (its fixed
#     name) and /etc/pam.d/vantrell (ours) - each installed only when missing.
#     The account and every file installed are removed when the run ends,
#     also when it fails or is interrupted.
# Every server runs in the foreground on a free loopback port with its own
# passive range, anonymous sessions (user "anonymous", any password) that see
# the data folder and may write to up/, TLS allowed but not required, the
# per-address and total connection limits lifted; each is stopped by its PID
# when the run ends, and the data is deleted.
#
# What it measures, each part writing its own section of bench/results.md
# (other sections, and notes outside them, are kept):
#   servers  ftpbench.py: memory per idle session, logins (anonymous and of
#            a system account through PAM), 1 GiB down/up plain
#            and TLS, 200 x 1 MiB over 8 sessions, LIST of 10000, the client's
#            own ceiling, server CPU seconds per GiB
#   smalltls tls-roundtrip.sh against every server: what TLS adds to a small
#            transfer (curl, lftp mirror, ftplib)
#   scale    50, 200 and 500 concurrent sessions downloading and uploading
#            checksummed files: aggregate throughput and server memory
#   profile  perf record of our daemon during each case: the top functions
#
# Environment: BENCH_REPS (default 3), BENCH_IDLE (idle sessions for the memory
# figure, default 100), BENCH_ONLY (comma list of measurement keys of
# ftpbench.py: memory login1 login8 pam1 pam8 get gettls put puttls many list),
# BENCH_PARTS (comma list of the parts above, default all), BENCH_SCALE
# (default 50,200,500), BENCH_SCALE_SERVERS (default all servers),
# BENCH_SERVERS (peers to run, default vsftpd,proftpd,pure-ftpd),
# BENCH_VANTRELL_SET (settings for our daemon, "Key Name value" separated by
# ";"), BUILD_DIR (default build), BENCH_DIR (default /tmp/vbench.XXXX),
# BENCH_NOTE (a line for the header, e.g. how loaded the machine was).
#
# A benchmark, not a test: it is never run by CI and never fails a build.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD
BUILD_DIR=${BUILD_DIR:-build}
REPS=${BENCH_REPS:-3}
IDLE=${BENCH_IDLE:-100}
PARTS=${BENCH_PARTS:-servers,smalltls,scale,profile}
SCALE=${BENCH_SCALE:-50,200,500}
PEERS=${BENCH_SERVERS:-vsftpd,proftpd,pure-ftpd}
RESULTS=$SRC/bench/results.md
CACHE=$SRC/bench/.cache
has_part() { [[ ",$PARTS," == *",$1,"* ]]; }
has_peer() { [[ ",$PEERS," == *",$1,"* ]]; }

if [ "$(id -u)" -ne 0 ]; then
  echo "run as root: the peers' anonymous sessions chroot and change user" >&2
  exit 1
fi
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# --- the peers ----------------------------------------------------------------
mkdir -p "$CACHE"
apt_updated=
apt_install() {
  local missing=() p
  for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ -n "$apt_updated" ] || { apt-get update -qq; apt_updated=1; }
  # No service may start while packages are installed: a policy-rc.d that
  # denies every start, removed again (or the previous one put back) after.
  local policy=/usr/sbin/policy-rc.d saved=
  if [ -e "$policy" ]; then saved=$(mktemp); cp -p "$policy" "$saved"; fi
  printf '#!/bin/sh\nexit 101\n' > "$policy"
  chmod 755 "$policy"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null || true
  if [ -n "$saved" ]; then mv "$saved" "$policy"; else rm -f "$policy"; fi
  for p in "${missing[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || { echo "could not install $p" >&2; exit 1; }; done
}
apt_install openssl python3 curl lftp libssl-dev gcc libwrap0 libsodium23 libcap2 libpam0g
if has_peer proftpd; then
  apt_install proftpd-core proftpd-mod-crypto
  # Its packaged service never runs: disabled, and stopped should anything
  # have started it (by its pid file only).
  if command -v deb-systemd-helper >/dev/null 2>&1; then deb-systemd-helper disable proftpd.service >/dev/null 2>&1 || true; fi
  update-rc.d proftpd disable >/dev/null 2>&1 || true
  if [ -s /run/proftpd.pid ] && grep -q proftpd "/proc/$(cat /run/proftpd.pid)/comm" 2>/dev/null; then
    kill "$(cat /run/proftpd.pid)" || true
  fi
fi
unpack() { # package binary: unpacked once into bench/.cache/root
  if [ ! -x "$CACHE/root$2" ]; then
    ( cd "$CACHE" && apt-get download "$1" >/dev/null 2>&1 ) || { apt-get update -qq; ( cd "$CACHE" && apt-get download "$1" >/dev/null ); }
    dpkg -x "$CACHE"/"$1"_*.deb "$CACHE/root"
  fi
}
has_peer vsftpd && unpack vsftpd /usr/sbin/vsftpd
has_peer pure-ftpd && unpack pure-ftpd /usr/sbin/pure-ftpd
if ss -Hltn 'sport = :21' | grep -q .; then
  echo "something listens on port 21; stop it first" >&2
  exit 1
fi

# --- our daemon and the client -------------------------------------------------
if [ ! -x "$BUILD_DIR/vantrell" ] || [ ! -x "$BUILD_DIR/vantrellctl" ]; then
  ./scripts/install-deps.sh
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRELL_BUILD_TESTS=OFF
  cmake --build "$BUILD_DIR" -j2 --target vantrell vantrellctl
fi
VANTRELL=$(realpath "$BUILD_DIR/vantrell")
CTLBIN=$(realpath "$BUILD_DIR/vantrellctl")
CLIENT=$CACHE/ftpclient
if [ ! -x "$CLIENT" ] || [ bench/ftpclient.c -nt "$CLIENT" ]; then
  cc -O2 -Wall -Wextra -pthread -o "$CLIENT" bench/ftpclient.c -lssl -lcrypto
fi

# A BENCH_DIR given is kept, and the data in it used again by the next run.
KEEP_WORK=${BENCH_DIR:+1}
WORK=${BENCH_DIR:-$(mktemp -d /tmp/vbench.XXXXXX)}
DATA=$WORK/data
mkdir -p "$WORK"
rm -rf "$WORK/vantrell"
chmod 755 "$WORK"
PIDS=()
PAM_USER=
PAM_PASSWORD=
PAM_USER_MADE=
PAM_FILES=()  # PAM service files this run installed
# A process and everything it forked (the peers' session processes).
tree() {
  local child
  echo "$1"
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree "$child"; done
}
remove_pam_account() {
  local f i
  if [ -n "$PAM_USER_MADE" ]; then
    # The peers' session processes of the account end with their listeners;
    # userdel refuses an account that still runs a process.
    for i in $(seq 50); do
      pgrep -u "$PAM_USER" >/dev/null 2>&1 || break
      sleep 0.1
    done
    if userdel "$PAM_USER"; then
      PAM_USER_MADE=
    else
      echo "could not remove the account $PAM_USER: remove it by hand (userdel $PAM_USER)" >&2
    fi
  fi
  for f in "${PAM_FILES[@]}"; do rm -f "$f"; done
  PAM_FILES=()
}
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill $(tree "$pid") 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  remove_pam_account
  if [ -n "$KEEP_WORK" ]; then rm -rf "$WORK/vantrell" "$DATA/up"/*; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# A free range of 1000 ports for passive data connections (the scale run
# keeps up to 500 open at once), away from the ranges given.
USED_RANGES=()
free_range() {
  python3 - "${USED_RANGES[@]}" <<'EOF'
import random, socket, sys
avoid = [int(x) for x in sys.argv[1:]]
for _ in range(200):
    base = random.randrange(20000, 59000, 1000)
    if any(base <= a < base + 1000 or a <= base < a + 1000 for a in avoid):
        continue
    ok = True
    for p in range(base, base + 1000):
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
        print(base, base + 999)
        break
EOF
}

# --- data ------------------------------------------------------------------
if [ -f "$DATA/ready" ]; then
  echo "Using the data in $DATA"
else
  echo "Preparing the data in $DATA"
  mkdir -p "$DATA/small" "$DATA/list" "$DATA/up" "$DATA/tiny/small"
  head -c 1G /dev/urandom > "$DATA/big.bin"
  for i in $(seq -f '%03g' 0 199); do
    head -c 1M /dev/urandom > "$DATA/small/f$i.bin"
    printf 'hello\n' > "$DATA/tiny/small/f$i.txt"
  done
  printf 'hello\n' > "$DATA/tiny/six.txt"
  ( cd "$DATA/list" && seq -f 'entry%05g.txt' 0 9999 | xargs touch )
  touch "$DATA/ready"
fi
# The peers refuse a chroot folder that their anonymous user can write: the
# data folder stays root's and only up/ belongs to the ftp user.
chown root:root "$DATA"
chmod 755 "$DATA"
chown ftp: "$DATA/up"
# Bring the files into the page cache so that every server reads from memory.
cat "$DATA/big.bin" "$DATA"/small/*.bin > /dev/null

# --- a system account for the logins through PAM -----------------------------
wants_pam() {
  has_part servers || return 1
  [ -z "${BENCH_ONLY:-}" ] || [[ ",$BENCH_ONLY," == *,pam1,* || ",$BENCH_ONLY," == *,pam8,* ]]
}
# One PAM stack for every server: the system's password and account checks,
# and a session that only permits (so that no server pays for session modules
# the others do not open).
PAM_STACK="# Installed by bench/run.sh for one benchmark run; removed when it ends.
@include common-auth
@include common-account
session required pam_permit.so"
# Installs a PAM service file unless one is there; an existing one is used as
# it is (and said so, as its stack may differ).
install_pam_service() {
  local file=/etc/pam.d/$1 stack=$2
  if [ -e "$file" ]; then
    if [ "$(grep -Ev '^[[:space:]]*(#|$)' "$file")" != "$(grep -Ev '^[[:space:]]*(#|$)' <<< "$stack")" ]; then
      echo "note: $file exists and is used as it is; its stack differs from the other servers'" >&2
    fi
    return 0
  fi
  PAM_FILES+=("$file")
  printf '%s\n' "$stack" > "$file"
  chmod 644 "$file"
}
if wants_pam; then
  for tool in useradd userdel chpasswd pgrep; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: the system-account logins need it" >&2; exit 1; }
  done
  for i in $(seq 20); do
    candidate=vbench$(openssl rand -hex 3)
    getent passwd "$candidate" >/dev/null || { PAM_USER=$candidate; break; }
  done
  [ -n "$PAM_USER" ] || { echo "no free account name for the system-account logins" >&2; exit 1; }
  PAM_PASSWORD=$(openssl rand -hex 16)
  # No group of its own (nothing else to remove), the data folder as home
  # (not made, not removed), a shell from /etc/shells.
  useradd -M -N -g users -d "$DATA" -s /bin/sh -c "benchmark run, removed when it ends" "$PAM_USER"
  PAM_USER_MADE=1
  printf '%s:%s\n' "$PAM_USER" "$PAM_PASSWORD" | chpasswd
  install_pam_service vbench-ftp "$PAM_STACK"
  install_pam_service pure-ftpd "$PAM_STACK"
  # Ours opens no PAM session: its shipped service, auth and account only.
  install_pam_service vantrell "$(cat "$SRC/data/pam.d/vantrell")"
  echo "System account $PAM_USER (uid $(id -u "$PAM_USER")) for the PAM logins"
fi
export BENCH_PAM_USER=$PAM_USER BENCH_PAM_PASSWORD=$PAM_PASSWORD

# --- our daemon --------------------------------------------------------------
HOME_DIR=$WORK/vantrell
mkdir -p "$HOME_DIR"
OPORT=$(free_port)
read -r OPASV_MIN OPASV_MAX < <(free_range); USED_RANGES+=("$OPASV_MIN")
CTL=("$CTLBIN" --home "$HOME_DIR")
"${CTL[@]}" user add Anonymous --anonymous >/dev/null
"${CTL[@]}" root add Anonymous data "$DATA" DUX >/dev/null
"${CTL[@]}" setting set Settings AutoDetectWAN 0
"${CTL[@]}" setting set Default ListenPort "$OPORT"
"${CTL[@]}" setting set Default ConnectionLimit 5000
"${CTL[@]}" setting set Default ConnectionLimitPerAddress 0
"${CTL[@]}" setting set Settings StartPASVPort "$OPASV_MIN"
"${CTL[@]}" setting set Settings EndPASVPort "$OPASV_MAX"
"${CTL[@]}" cert create --cn localhost >/dev/null
"${CTL[@]}" setting set Settings AllowSSL 1
if [ -n "$PAM_USER" ]; then
  # System accounts log in through PAM (service "vantrell"), each in its home.
  "${CTL[@]}" setting set Settings EnableNTAuthentication 1
  "${CTL[@]}" setting set Settings NTUserDirectoryMappingMode 2
fi
# One certificate (and key) for every server: ours.
CERT=$HOME_DIR/certificates/server.pem
cp "$CERT" "$WORK/cert.pem"
chmod 600 "$WORK/cert.pem"
CERT=$WORK/cert.pem
# Extra settings to try, e.g. BENCH_VANTRELL_SET="Settings SndBuffers 65536;Settings RcvBuffers 65536"
IFS=';' read -r -a EXTRA <<< "${BENCH_VANTRELL_SET:-}"
for item in "${EXTRA[@]}"; do
  [ -n "$item" ] && "${CTL[@]}" setting set $item
done
# Every server runs in a session of its own, as a daemon does: with the
# scheduler's autogroups a server left in this script's session would share
# one CPU share with the clients measuring it, while the peers' session
# processes (which start sessions of their own) each get a share.
( cd "$HOME_DIR" && VANTRELL_HOME="$HOME_DIR" exec setsid "$VANTRELL" -Service ) > "$WORK/vantrell.out" 2>&1 &
OPID=$!
PIDS+=("$OPID")
SERVERS=("vantrell,$OPORT,/data,$OPID,$DATA/up")
PORTS=("$OPORT")

# --- vsftpd ----------------------------------------------------------------
if has_peer vsftpd; then
  VPORT=$(free_port)
  read -r VPASV_MIN VPASV_MAX < <(free_range); USED_RANGES+=("$VPASV_MIN")
  mkdir -p /var/run/vsftpd/empty
  cat > "$WORK/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$VPORT
background=NO
anonymous_enable=YES
$(if [ -n "$PAM_USER" ]; then printf 'local_enable=YES\npam_service_name=vbench-ftp\nlocal_umask=022\n'; else echo local_enable=NO; fi)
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
force_local_logins_ssl=NO
force_local_data_ssl=NO
require_ssl_reuse=NO
ssl_ciphers=HIGH
rsa_cert_file=$CERT
rsa_private_key_file=$CERT
EOF
  setsid "$CACHE/root/usr/sbin/vsftpd" "$WORK/vsftpd.conf" > "$WORK/vsftpd.out" 2>&1 &
  VPID=$!
  PIDS+=("$VPID")
  SERVERS+=("vsftpd,$VPORT,,$VPID,$DATA/up")
  PORTS+=("$VPORT")
fi

# --- ProFTPD ---------------------------------------------------------------
if has_peer proftpd; then
  PPORT=$(free_port)
  read -r PPASV_MIN PPASV_MAX < <(free_range); USED_RANGES+=("$PPASV_MIN")
  cat > "$WORK/proftpd.conf" <<EOF
ServerName "bench"
ServerType standalone
DefaultServer on
DefaultAddress 127.0.0.1
SocketBindTight on
Port $PPORT
PassivePorts $PPASV_MIN $PPASV_MAX
UseIPv6 off
UseReverseDNS off
User nobody
Group nogroup
Umask 022
MaxInstances 5000
MaxClients none
MaxClientsPerHost none
MaxConnectionsPerHost none
PidFile $WORK/proftpd.pid
ScoreboardFile $WORK/proftpd.scoreboard
DelayTable none
WtmpLog off
TransferLog none
SystemLog none
UseSendfile on
AllowOverwrite on
$(if [ -n "$PAM_USER" ]; then cat <<PAM
# Accounts of the system: checked by PAM alone (service vbench-ftp), looked
# up in the passwd database.
AuthOrder mod_auth_pam.c* mod_auth_unix.c
<IfModule mod_auth_pam.c>
  AuthPAM on
  AuthPAMConfig vbench-ftp
</IfModule>
PAM
fi)
# mod_delay pads every login to defeat timing probes; off, as the other
# servers have no such pause.
<IfModule mod_delay.c>
  DelayEngine off
</IfModule>
LoadModule mod_tls.c
<IfModule mod_tls.c>
  TLSEngine on
  TLSRequired off
  TLSProtocol TLSv1.2 TLSv1.3
  TLSRSACertificateFile $CERT
  TLSRSACertificateKeyFile $CERT
  TLSOptions NoSessionReuseRequired
</IfModule>
<Anonymous $DATA>
  User ftp
  Group nogroup
  UserAlias anonymous ftp
  RequireValidShell off
  <Directory up>
    <Limit STOR>
      AllowAll
    </Limit>
  </Directory>
</Anonymous>
EOF
  setsid proftpd -n -q -c "$WORK/proftpd.conf" > "$WORK/proftpd.out" 2>&1 &
  PPID_=$!
  PIDS+=("$PPID_")
  SERVERS+=("proftpd,$PPORT,,$PPID_,$DATA/up")
  PORTS+=("$PPORT")
fi

# --- Pure-FTPd -------------------------------------------------------------
if has_peer pure-ftpd; then
  UPORT=$(free_port)
  read -r UPASV_MIN UPASV_MAX < <(free_range); USED_RANGES+=("$UPASV_MIN")
  # Its anonymous root is the ftp account's home folder: the data folder is
  # mounted there in a mount namespace of its own, seen by no other process.
  # Anonymous only, or (for the system-account logins) PAM as well, whose
  # service name is fixed: pure-ftpd.
  if [ -n "$PAM_USER" ]; then UAUTH=(-l pam); else UAUTH=(-e); fi
  FTPHOME=$(getent passwd ftp | cut -d: -f6)
  mkdir -p "$FTPHOME" 2>/dev/null || true
  setsid unshare -m --propagation private sh -c \
    'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$DATA" "$FTPHOME" \
    "$CACHE/root/usr/sbin/pure-ftpd" -S "127.0.0.1,$UPORT" -p "$UPASV_MIN:$UPASV_MAX" \
    "${UAUTH[@]}" -H -c 5000 -C 5000 -Y 1 -2 "$CERT,$CERT" -I 15 > "$WORK/pure-ftpd.out" 2>&1 &
  UPID=$!
  PIDS+=("$UPID")
  SERVERS+=("pure-ftpd,$UPORT,,$UPID,$DATA/up")
  PORTS+=("$UPORT")
fi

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
for i in "${!PORTS[@]}"; do
  wait_port "${PORTS[$i]}" || { tail -n 20 "$WORK"/*.out >&2; exit 1; }
  echo "${SERVERS[$i]%%,*} on port ${PORTS[$i]} (pid $(echo "${SERVERS[$i]}" | cut -d, -f4))"
done

version() { dpkg-deb -f "$CACHE"/"$1"_*.deb Version 2>/dev/null || dpkg-query -W -f='${Version}' "$1" 2>/dev/null || echo unknown; }
CPU=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')
NAMES=$(printf '%s\n' "${SERVERS[@]}" | cut -d, -f1 | paste -sd, | sed 's/,/, /g')
LOAD=$(cut -d' ' -f1-3 /proc/loadavg)
export BENCH_HEADER="## Four servers side by side

Measured by \`bench/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'): $(nproc) CPUs ($CPU),
loopback only, client and servers on the same machine; load average at the
start $LOAD${BENCH_NOTE:+. $BENCH_NOTE}. Servers: $NAMES; vsftpd $(version vsftpd), ProFTPD
$(dpkg-query -W -f='${Version}' proftpd-core 2>/dev/null || echo -), Pure-FTPd $(version pure-ftpd).
Anonymous sessions everywhere, binary type, passive mode, one certificate,
files read from the page cache, per-address limits lifted. Transfers and the
listing by the C client (\`bench/ftpclient.c\`: 4 MiB reads, sendfile for
plain uploads, TLS with the control connection's session resumed on the data
connection), logins and idle sessions by Python's ftplib. Each figure is the
median of $REPS runs (memory: the largest); each run lets another server go
first, and the 1 GiB plain transfers start with one unrecorded run each.

"
export BENCH_FOOTER="
Memory method: the summed PSS (from /proc/PID/smaps_rollup) of the server's
process tree - our daemon is one process, each peer its listener and every
process it forked - is read before and after $IDLE sessions have logged in
and answered a NOOP, and the growth is divided by $IDLE. The peers run one or
two processes per session that share most pages with the listener, so PSS
counts those shared pages once; RSS growth is listed as well.

CPU method: utime + stime + cutime + cstime of every process of the server's
tree (/proc/PID/stat) before and after the transfer; the session processes of
the forking peers are reaped by their parents by then, so their time is
counted. The client's ceiling is an in-process sender (OpenSSL, the same
certificate, 1 MiB writes) feeding the same read loop the downloads use.

PAM logins: a throwaway account of the system, its password hashed as the
system hashes every password, checked by every server through PAM with the
same stack (common-auth, common-account, a session that only permits); each
server answered its password with 230 and a wrong one with 530 before it was
timed. Nearly all of a login's cost is the password hash, the same for every
server, so the server's CPU per login is the steadier figure; the rate of
the 8 parallel clients on a busy machine also follows the CPU share each
server gets: the scheduler's autogroups give every session (setsid) a share
of its own, and the forking peers start one session per client.
"

if has_part servers; then
  python3 "$SRC/bench/ftpbench.py" "${SERVERS[@]/#/--server=}" \
    --reps "$REPS" --idle "$IDLE" --only "${BENCH_ONLY:-}" \
    --client "$CLIENT" --data "$DATA" --cert "$CERT" --markdown "$RESULTS"
fi

if has_part smalltls; then
  echo "... small transfers, plain and TLS"
  TR_ARGS=()
  for s in "${SERVERS[@]}"; do
    IFS=, read -r name port prefix _ <<< "$s"
    TR_ARGS+=(--server "$name,$port,$prefix/tiny")
  done
  REPS=$REPS CERT=$CERT bash "$SRC/bench/tls-roundtrip.sh" "${TR_ARGS[@]}" --markdown "$RESULTS"
fi

if has_part scale; then
  echo "... scale"
  python3 "$SRC/bench/scale.py" "${SERVERS[@]/#/--server=}" --client "$CLIENT" --data "$DATA" \
    --sessions "$SCALE" --only "${BENCH_SCALE_SERVERS:-}" --markdown "$RESULTS"
fi

if has_part profile; then
  echo "... profiles of our daemon"
  python3 "$SRC/bench/profile.py" --server "${SERVERS[0]}" --client "$CLIENT" --data "$DATA" \
    --markdown "$RESULTS"
fi
echo "Written to bench/results.md"
