#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, then the
# sanitizer builds and their tests (scripts/sanitize.sh).
#   ./scripts/test.sh            (build folder: ./build)
# BUILD_DIR and JOBS may be set in the environment.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELL_BUILD_TESTS=ON
cmake --build "$BUILD_DIR" -j "$JOBS"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$JOBS"
JOBS=$JOBS ./scripts/sanitize.sh
