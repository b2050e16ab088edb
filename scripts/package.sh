#!/usr/bin/env bash
# Builds the Debian package vantrell_<version>_<architecture>.deb: a Release
# build with the packaged layout (programs in /usr/sbin and /usr/bin, shipped
# data in /usr/share/vantrell, program folder /var/lib/vantrell, logs in
# /var/log/vantrell), in a build folder of its own, then CPack's DEB
# generator. Copies the package into OUTPUT_DIR, prints its path as the last
# line and, when lintian is installed, lintian's findings.
#   ./scripts/package.sh [OUTPUT_DIR]          (default: the build folder)
# PACKAGE_BUILD_DIR (default build-package) and JOBS (default 2) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${PACKAGE_BUILD_DIR:-build-package}
JOBS=${JOBS:-2}
OUTPUT_DIR=${1:-$BUILD_DIR}

launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTRELL_BUILD_TESTS=OFF \
  -DVANTRELL_PACKAGED=ON -DCMAKE_INSTALL_PREFIX=/usr "${launcher[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
# Files are installed with the modes the install rules give, whatever the
# caller's umask.
(cd "$BUILD_DIR" && umask 022 && rm -f ./*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$BUILD_DIR"/vantrell_*.deb)
mkdir -p "$OUTPUT_DIR"
if [ "$(cd "$OUTPUT_DIR" && pwd)" != "$(cd "$BUILD_DIR" && pwd)" ]; then
  cp "$deb" "$OUTPUT_DIR/"
fi
deb=$(cd "$OUTPUT_DIR" && pwd)/$(basename "$deb")
if command -v lintian >/dev/null 2>&1; then
  echo "lintian $(basename "$deb"):"
  lintian --info "$deb" || true
fi
echo "$deb"
