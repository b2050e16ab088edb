#!/usr/bin/env bash
# Installs what is missing, builds the server and starts it in the foreground
# with ./var as its program folder.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD_DIR" --target vantrell
mkdir -p var
export VANTRELL_HOME=${VANTRELL_HOME:-$PWD/var}
exec "$BUILD_DIR/vantrell" "$@"
