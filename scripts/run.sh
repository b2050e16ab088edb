#!/usr/bin/env bash
# Installs what is missing, builds the server and its command line, prepares
# ./var as the program folder on first use and runs the server in the
# foreground as a daemon (Ctrl-C or SIGTERM stops it).
#
# The port: 21 when run as root, 2121 otherwise. Choose another one with
#   VANTRELL_PORT=2200 ./scripts/run.sh
# (it is stored in the settings, so it stays until changed again), or at any
# time while the server is stopped with
#   build/vantrellctl --home var setting set Default ListenPort 2200
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --no-tests
BUILD_DIR=${BUILD_DIR:-build}
# The tests are configured only when GoogleTest is there (./scripts/test.sh
# installs it); running the server does not need them.
TESTS=OFF
if dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q 'install ok installed'; then TESTS=ON; fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELL_BUILD_TESTS=$TESTS
cmake --build "$BUILD_DIR" --target vantrell vantrellctl -j2

export VANTRELL_HOME=${VANTRELL_HOME:-$PWD/var}
mkdir -p "$VANTRELL_HOME"
CTL=("$BUILD_DIR/vantrellctl" --home "$VANTRELL_HOME")

if [ "$(id -u)" -eq 0 ]; then DEFAULT_PORT=21; else DEFAULT_PORT=2121; fi

if [ ! -e "$VANTRELL_HOME/users.pro" ]; then
  echo "Preparing the program folder $VANTRELL_HOME"
  mkdir -p "$VANTRELL_HOME/ftproot"
  "${CTL[@]}" user add Anonymous --anonymous
  "${CTL[@]}" root add Anonymous ftproot "$VANTRELL_HOME/ftproot" D
  "${CTL[@]}" setting set Settings AutoDetectWAN 0
  "${CTL[@]}" setting set Default ListenPort "${VANTRELL_PORT:-$DEFAULT_PORT}"
elif [ -n "${VANTRELL_PORT:-}" ]; then
  "${CTL[@]}" setting set Default ListenPort "$VANTRELL_PORT"
fi

# The administration service's web folder: the shipped files, refreshed from
# the build (templates edited in the program folder are kept).
mkdir -p "$VANTRELL_HOME/webadmin"
cp -n "$BUILD_DIR"/webadmin/* "$VANTRELL_HOME/webadmin/" 2>/dev/null || true
cp "$BUILD_DIR"/webadmin/Vantrell.wsdl "$BUILD_DIR"/webadmin/vantrell.xsd "$VANTRELL_HOME/webadmin/"

PORT=$("${CTL[@]}" setting get Default ListenPort)
echo "Starting Vantrell FTP Server with the program folder $VANTRELL_HOME on port $PORT."
echo "Connect with, for example:  curl ftp://127.0.0.1:$PORT/"
echo "Stop it with Ctrl-C."
# The switch must be the last text of the command line.
exec "$BUILD_DIR/vantrell" -Service
