#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test, then the
# sanitizer builds and their tests (scripts/sanitize.sh).
#   ./scripts/test.sh            (build folder: ./build)
# BUILD_DIR, JOBS (compile jobs) and TEST_JOBS (tests run at once) may be set
# in the environment.
#
# Most tests wait on sockets, child processes and timers rather than compute,
# so they run several at a time per core, and the sanitizer folders are built
# meanwhile at the lowest priority: the tests keep the processors whenever
# they want them, and the builds take what is left. The ThreadSanitizer
# folder is built while the AddressSanitizer tests run.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
TEST_JOBS=${TEST_JOBS:-$((JOBS * 2))}
# lld links the test programs in less than half the time of the default linker;
# the test programs are compiled in batches of sources (tests/CMakeLists.txt).
export VANTRELL_LINKER=${VANTRELL_LINKER:-lld} VANTRELL_UNITY_TESTS=${VANTRELL_UNITY_TESTS:-ON}
export JOBS TEST_JOBS

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELL_BUILD_TESTS=ON \
  -DVANTRELL_LINKER="$VANTRELL_LINKER" -DVANTRELL_UNITY_TESTS="$VANTRELL_UNITY_TESTS"
cmake --build "$BUILD_DIR" -j "$JOBS"

# A build started in the background, in a process group of its own so that it
# ends with this script; its output is printed once it is waited for.
background_pid=""
background_log=""
start_background() {  # log file, command...
  background_log=$1
  shift
  setsid -w nice -n 19 "$@" > "$background_log" 2>&1 &
  background_pid=$!
}
wait_background() {  # fails when the background build failed
  local status=0
  wait "$background_pid" || status=$?
  background_pid=""
  cat "$background_log"
  return $status
}
stop_background() {
  if [ -n "$background_pid" ]; then
    kill -- "-$background_pid" 2> /dev/null || true
    wait "$background_pid" 2> /dev/null || true
  fi
}
trap stop_background EXIT

start_background "$BUILD_DIR/sanitize-asan-build.log" ./scripts/sanitize.sh asan build
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$TEST_JOBS"
wait_background

start_background "$BUILD_DIR/sanitize-tsan-build.log" ./scripts/sanitize.sh tsan build
./scripts/sanitize.sh asan test
wait_background
./scripts/sanitize.sh tsan test
