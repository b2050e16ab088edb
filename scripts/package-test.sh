#!/usr/bin/env bash
# The install test of the Debian package, in a throwaway Debian 12 root and
# never on this machine itself:
#  1. builds the package (scripts/package.sh), unless PACKAGE_DEB names one;
#  2. makes a minimal Debian 12 root with mmdebstrap from Debian's packages
#     and installs the package's dependencies there;
#  3. lists the root's files, installs the package with apt and checks what
#     went where (programs, shipped data, the PAM conffile, the unit installed
#     but not enabled, the owner-only program folder, the log folder);
#  4. as the operator: creates an account with vantrellctl (no --home: the
#     package's program folder), serves 127.0.0.1 only on a free port;
#  5. starts the daemon the way the unit's ExecStart and Environment lines
#     do (systemd does not run in a chroot), logs in with curl and Python's
#     ftplib from outside the root (it shares this machine's network),
#     downloads, uploads and sees a wrong password refused, then stops it;
#  6. removes the package (accounts, settings and logs stay), purges it
#     (they go) and compares the root's files with the list of step 3:
#     only what the operator made may be left.
# Needs root (chroot, mount) and Debian's package servers. The /proc mount
# of the root is undone on every way out. Downloaded packages are kept in
# <work folder>/apt-cache for the next run; this machine's own
# /var/cache/apt/archives seeds it when it is on the same file system.
#   sudo ./scripts/package-test.sh
# PACKAGE_TEST_DIR (default build-package/install-test), PACKAGE_DEB (a
# package built before), KEEP_ROOT=1 (keep the root for a look),
# DEBIAN_MIRROR (default http://deb.debian.org/debian) and
# DEBIAN_SECURITY_MIRROR (default http://deb.debian.org/debian-security) may
# be set.
set -euo pipefail
cd "$(dirname "$0")/.."
START=$SECONDS

if [ "$(id -u)" -ne 0 ]; then
  echo "package-test: needs root (it makes a chroot and mounts /proc in it)" >&2
  exit 1
fi
for tool in mmdebstrap chroot mount umount ip python3 curl dpkg-deb; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "package-test: $tool is missing (./scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

WORK=$(mkdir -p "${PACKAGE_TEST_DIR:-build-package/install-test}" && cd "${PACKAGE_TEST_DIR:-build-package/install-test}" && pwd)
ROOT=$WORK/root
CACHE=$WORK/apt-cache
MIRROR=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
SECURITY_MIRROR=${DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
DAEMON_PID=""

say() { printf '\n== %s (%ds)\n' "$*" "$((SECONDS - START))"; }
fail() {
  echo "package-test: FAILED: $*" >&2
  exit 1
}
# Every mount point below the root, deepest first.
mounts_below_root() {
  awk -v root="$ROOT" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/self/mounts | sort -r
}
# Stops what the test started and undoes its mounts; the root is deleted
# only when nothing is mounted below it any more.
cleanup() {
  local status=$?
  set +e
  if [ -n "$DAEMON_PID" ] && kill -0 "$DAEMON_PID" 2>/dev/null; then
    kill -KILL "$DAEMON_PID"
    wait "$DAEMON_PID" 2>/dev/null
  fi
  local point
  for point in $(mounts_below_root); do
    umount "$point" || umount -l "$point"
  done
  # Keep what was downloaded for the next run.
  if [ -d "$ROOT/var/cache/apt/archives" ]; then
    find "$ROOT/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -exec cp -nl -t "$CACHE" {} + 2>/dev/null
  fi
  if [ -n "$(mounts_below_root)" ]; then
    echo "package-test: $ROOT still has mounts; it is left in place" >&2
    status=1
  elif [ "${KEEP_ROOT:-0}" != 1 ]; then
    rm -rf "$ROOT"
  fi
  if [ "$status" -eq 0 ]; then
    say "install test passed"
  else
    say "install test FAILED (status $status)"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command inside the root with a clean environment.
in_root() {
  chroot "$ROOT" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
# The root's files with their type, mode and owner, leaving out what apt and
# dpkg keep for themselves and the kernel's file systems.
list_files() {
  (cd "$ROOT" && find . \( -path ./proc -o -path ./sys -o -path ./dev -o -path ./run \
      -o -path ./var/cache/apt -o -path ./var/cache/debconf -o -path ./var/cache/ldconfig \
      -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./var/log/apt \
      -o -path ./var/log/dpkg.log -o -path ./var/log/alternatives.log \) -prune \
      -o -printf '%M %u:%g %p\n' | LC_ALL=C sort) >"$1"
}

# --- 1. the package ---------------------------------------------------------------
if [ -n "${PACKAGE_DEB:-}" ]; then
  DEB=$(cd "$(dirname "$PACKAGE_DEB")" && pwd)/$(basename "$PACKAGE_DEB")
else
  say "building the package"
  DEB=$(./scripts/package.sh "$WORK" | tail -n 1)
fi
[ -f "$DEB" ] || fail "no package at $DEB"
echo "package: $DEB ($(stat -c %s "$DEB") bytes)"
dpkg-deb -f "$DEB" Package Version Architecture Depends

# --- 2. the root ------------------------------------------------------------------
for point in $(mounts_below_root); do umount "$point" || umount -l "$point"; done
[ -z "$(mounts_below_root)" ] || fail "$ROOT has mounts left from an earlier run"
rm -rf "$ROOT"
mkdir -p "$CACHE"
if [ -d /var/cache/apt/archives ] && [ "$(stat -c %d /var/cache/apt/archives)" = "$(stat -c %d "$CACHE")" ]; then
  # Links, not copies: the same file system. Nothing writes to a package
  # file once it is downloaded.
  find /var/cache/apt/archives -maxdepth 1 -name '*.deb' -exec cp -nl -t "$CACHE" {} + 2>/dev/null || true
fi
say "making a Debian 12 root with mmdebstrap"
mmdebstrap --mode=root --variant=apt --format=directory --quiet \
  --skip=download/empty --skip=essential/unlink --skip=cleanup/apt \
  --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
  --setup-hook="find '$CACHE' -maxdepth 1 -name '*.deb' -exec cp -l -t \"\$1/var/cache/apt/archives\" {} +" \
  bookworm "$ROOT" \
  "deb $MIRROR bookworm main" "deb $MIRROR bookworm-updates main" \
  "deb $SECURITY_MIRROR bookworm-security main"

mount -t proc proc "$ROOT/proc"

say "installing the package's dependencies"
in_root apt-get satisfy -y -q --no-install-recommends "$(dpkg-deb -f "$DEB" Depends)" >/dev/null
rm -f "$ROOT"/tmp/*.deb
list_files "$WORK/files-before"

# --- 3. the installation -------------------------------------------------------------
say "installing $(basename "$DEB") with apt"
cp "$DEB" "$ROOT/tmp/"
in_root apt-get install -y -q --no-install-recommends "/tmp/$(basename "$DEB")" | tee "$WORK/install.out"
rm -f "$ROOT/tmp/$(basename "$DEB")"
grep -q "systemctl enable --now vantrell" "$WORK/install.out" || fail "the installation does not say how to start the service"
grep -q "vantrellctl user add" "$WORK/install.out" || fail "the installation does not say how to create an account"

for file in /usr/sbin/vantrell /usr/bin/vantrellctl /etc/pam.d/vantrell /lib/systemd/system/vantrell.service \
    /usr/share/vantrell/defaults/log4j.xml /usr/share/vantrell/webadmin/Vantrell.wsdl \
    /usr/share/vantrell/help/index.html /usr/share/doc/vantrell/copyright; do
  [ -e "$ROOT$file" ] || fail "the package did not install $file"
done
in_root dpkg-query --showformat='${Conffiles}\n' --show vantrell | grep -q '/etc/pam.d/vantrell' \
  || fail "/etc/pam.d/vantrell is no conffile"
[ "$(stat -c '%a %U' "$ROOT/var/lib/vantrell")" = "700 root" ] || fail "/var/lib/vantrell is not owner-only: $(stat -c '%a %U' "$ROOT/var/lib/vantrell")"
[ -d "$ROOT/var/log/vantrell" ] || fail "no /var/log/vantrell"
[ ! -e "$ROOT/etc/systemd/system/multi-user.target.wants/vantrell.service" ] || fail "the service was enabled"
grep -q '/var/log/vantrell/' "$ROOT/usr/share/vantrell/defaults/log4j.xml" || fail "the default log4j.xml does not log below /var/log/vantrell"

# --- 4. the operator's set-up -------------------------------------------------------
say "creating an account with vantrellctl"
PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
mkdir -p "$ROOT/srv/ftp"
echo "served from the package" >"$ROOT/srv/ftp/hello.txt"
printf 'Pa55-word\n' | in_root vantrellctl user add tester --password -
in_root vantrellctl root add tester files /srv/ftp DURXC
in_root vantrellctl setting set Settings AutoDetectWAN 0
# Only the loopback address, on the chosen port: every other address of this
# machine (the root shares its network) is switched off.
in_root vantrellctl setting set 127.0.0.1 ListenPort "$PORT"
for address in $(ip -o addr show up | awk '{ sub("/.*", "", $4); print $4 }'); do
  case "$address" in
  127.0.0.1 | fe80:*) ;;
  *) in_root vantrellctl setting set "$address" InterfaceActive 0 ;;
  esac
done
# The administration service on a port of its own: it serves the shipped web
# files from /usr/share/vantrell.
ADMIN_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
printf 'Adm1n-pass\n' | in_root vantrellctl admin password -
in_root vantrellctl admin enable
in_root vantrellctl setting set Settings SOAPPort "$ADMIN_PORT"
in_root vantrellctl setting set Settings EnableWebAccess 1
in_root vantrellctl user list | grep -q 'tester' || fail "vantrellctl does not list the account"
[ -e "$ROOT/var/lib/vantrell/users.pro" ] || fail "the account is not in /var/lib/vantrell"

# --- 5. the daemon as the unit starts it --------------------------------------------
UNIT=$ROOT/lib/systemd/system/vantrell.service
exec_line=$(sed -n 's/^ExecStart=//p' "$UNIT")
environment_line=$(sed -n 's/^Environment=//p' "$UNIT")
# The package's paths need nothing but the quotes (the build checks this).
executable=$(sed -n 's/^"\([^"]*\)" .*/\1/p' <<<"$exec_line")
arguments=${exec_line#\"$executable\" }
environment=$(sed -n 's/^"\([^"]*\)"$/\1/p' <<<"$environment_line")
[ -n "$executable" ] && [ -n "$environment" ] || fail "cannot read the unit's ExecStart/Environment: $exec_line / $environment_line"
say "starting $executable $arguments with $environment on 127.0.0.1 port $PORT"
# shellcheck disable=SC2086  # the unit's arguments are words
chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C "$environment" \
  "$executable" $arguments >"$WORK/daemon.out" 2>&1 &
DAEMON_PID=$!
python3 - "$PORT" <<'PY' || { cat "$WORK/daemon.out"; fail "the daemon does not greet on port $PORT"; }
import socket, sys, time
port = int(sys.argv[1])
deadline = time.monotonic() + 30
while True:
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            greeting = s.recv(1024)
            if greeting.startswith(b"220"):
                sys.exit(0)
    except OSError:
        pass
    if time.monotonic() > deadline:
        sys.exit(1)
    time.sleep(0.2)
PY

say "logging in with curl and ftplib"
URL=ftp://127.0.0.1:$PORT/files
[ "$(curl -sS --max-time 30 -u tester:Pa55-word "$URL/hello.txt")" = "served from the package" ] \
  || fail "curl did not download hello.txt"
echo "uploaded by curl" | curl -sS --max-time 30 -u tester:Pa55-word -T - "$URL/from-curl.txt"
[ "$(cat "$ROOT/srv/ftp/from-curl.txt")" = "uploaded by curl" ] || fail "curl's upload did not arrive"
python3 - "$PORT" <<'PY' || fail "the ftplib session failed"
import ftplib, io, sys
port = int(sys.argv[1])
with ftplib.FTP() as ftp:
    ftp.connect("127.0.0.1", port, timeout=30)
    ftp.login("tester", "Pa55-word")
    ftp.cwd("/files")
    names = ftp.nlst()
    assert "hello.txt" in names and "from-curl.txt" in names, names
    ftp.storbinary("STOR from-ftplib.bin", io.BytesIO(bytes(range(256)) * 1000))
    got = io.BytesIO()
    ftp.retrbinary("RETR from-ftplib.bin", got.write)
    assert got.getvalue() == bytes(range(256)) * 1000, "the download differs from the upload"
    ftp.quit()
refused = ftplib.FTP()
refused.connect("127.0.0.1", port, timeout=30)
try:
    refused.login("tester", "wrong")
    sys.exit("a wrong password was accepted")
except ftplib.error_perm as error:
    assert str(error).startswith("530"), error
finally:
    refused.close()
print("ftplib: listed, uploaded and downloaded 256000 bytes; a wrong password got 530")
PY

say "fetching the shipped WSDL from the administration service"
for _ in $(seq 1 100); do
  code=$(curl -s -o "$WORK/Vantrell.wsdl" -w '%{http_code}' --max-time 10 -u Admin:Adm1n-pass \
    "http://127.0.0.1:$ADMIN_PORT/Vantrell.wsdl" || true)
  [ "$code" = 200 ] && break
  sleep 0.2
done
[ "$code" = 200 ] || fail "the administration service did not serve Vantrell.wsdl (HTTP $code)"
cmp "$WORK/Vantrell.wsdl" "$ROOT/usr/share/vantrell/webadmin/Vantrell.wsdl" \
  || fail "the served WSDL is not the one in /usr/share/vantrell/webadmin"

say "stopping the daemon"
kill -TERM "$DAEMON_PID"
for _ in $(seq 1 100); do
  kill -0 "$DAEMON_PID" 2>/dev/null || break
  sleep 0.2
done
kill -0 "$DAEMON_PID" 2>/dev/null && fail "the daemon did not stop within 20 s of SIGTERM"
daemon_status=0
wait "$DAEMON_PID" || daemon_status=$?
DAEMON_PID=""
[ "$daemon_status" -eq 0 ] || { cat "$WORK/daemon.out"; fail "the daemon ended with status $daemon_status"; }
LOG=$ROOT/var/log/vantrell/vantrell.log
grep -q "Listening on 127.0.0.1 port $PORT" "$LOG" || fail "the log in /var/log/vantrell does not show the listening port"
grep -q "tester" "$LOG" || fail "the log does not show the login"
if grep "Listening on" "$LOG" | grep -v "Listening on 127.0.0.1 port $PORT"; then
  fail "the daemon listened on more than 127.0.0.1"
fi
if [ -e "$ROOT/var/lib/vantrell/Log/vantrell.log" ]; then fail "the log went to the program folder"; fi

# --- 6. remove, purge, and what is left ---------------------------------------------
say "removing the package"
in_root dpkg --remove vantrell
[ ! -e "$ROOT/usr/sbin/vantrell" ] || fail "remove left the program"
[ -e "$ROOT/var/lib/vantrell/users.pro" ] || fail "remove deleted the accounts"
[ -e "$ROOT/var/lib/vantrell/registry/machine.reg" ] || fail "remove deleted the settings"
[ -e "$ROOT/etc/pam.d/vantrell" ] || fail "remove deleted the conffile"
[ -e "$LOG" ] || fail "remove deleted the log"
say "purging the package"
in_root dpkg --purge vantrell
for gone in /var/lib/vantrell /var/log/vantrell /etc/pam.d/vantrell /usr/share/vantrell; do
  [ ! -e "$ROOT$gone" ] || fail "purge left $gone"
done
list_files "$WORK/files-after"
# The operator's own: the served folder and what was uploaded into it.
left=$(LC_ALL=C comm -13 "$WORK/files-before" "$WORK/files-after" | grep -v ' \./srv/ftp\(/.*\)\?$' || true)
missing=$(LC_ALL=C comm -23 "$WORK/files-before" "$WORK/files-after" || true)
if [ -n "$left" ] || [ -n "$missing" ]; then
  echo "left after purge:"; echo "${left:-  (nothing)}"
  echo "gone or changed after purge:"; echo "${missing:-  (nothing)}"
  fail "the root's files differ from before the installation"
fi
echo "after purge only the operator's /srv/ftp is new: $(LC_ALL=C comm -13 "$WORK/files-before" "$WORK/files-after" | wc -l) entries"
echo "install test time: $((SECONDS - START)) s"
