#!/usr/bin/env bash
# Builds the server and its tests with the sanitizers, each in its own build
# folder, and runs a chosen part of the tests there:
#   build-asan  AddressSanitizer, LeakSanitizer and UBSan: the unit tests of
#               every folder but the console's (see ASAN_TESTS below; with
#               VANTRELL_SANITIZE_DAEMON=1 also a few end-to-end tests of the
#               instrumented daemon)
#   build-tsan  ThreadSanitizer: the core tests (threads, messages, settings,
#               the listener) and the listings' two-thread folder search
# Only the targets these tests need are built: the console's tests stay out.
# Any report, from a test program or from a daemon or vantrellctl a test
# started, fails the run and is printed.
#   ./scripts/sanitize.sh                   (both: build, then test)
#   ./scripts/sanitize.sh asan|tsan         (one of them)
#   ./scripts/sanitize.sh asan|tsan|all build|test
#                                           (only the build or only the tests;
#                                           scripts/test.sh builds while other
#                                           tests run)
# ASAN_BUILD_DIR, TSAN_BUILD_DIR, JOBS (compile jobs) and TEST_JOBS (tests
# run at once; JOBS when not set) may be set in the environment, and so may
# VANTRELL_LINKER and VANTRELL_UNITY_TESTS, passed to CMake as in the main
# build (scripts/test.sh sets them).
set -euo pipefail
cd "$(dirname "$0")/.."
SOURCE_DIR=$(pwd)
JOBS=${JOBS:-$(nproc)}
ASAN_BUILD_DIR=${ASAN_BUILD_DIR:-build-asan}
TSAN_BUILD_DIR=${TSAN_BUILD_DIR:-build-tsan}
WHICH=${1:-all}
STEP=${2:-both}
case "$WHICH/$STEP" in
  all/both|asan/both|tsan/both|all/build|asan/build|tsan/build|all/test|asan/test|tsan/test) ;;
  *) echo "usage: $0 [asan|tsan|all] [build|test]" >&2; exit 2 ;;
esac

# Under ASan: the unit tests of the platform, net, accounts, transfer, core
# and ftp folders, which include end-to-end runs of the instrumented server
# in-process with real curl, lftp and ftplib clients (ftp.UserClients*).
# The daemon executable links the console (Qt), the heaviest part of the
# build; with VANTRELL_SANITIZE_DAEMON=1 it is built instrumented too and a
# few end-to-end tests of the real daemon run with it (and the host folder's
# unit tests, vantrellctl started as a child): plain and TLS control
# and data paths, MODE Z, the block list and the statistics, a save and
# restart, many sessions at once, and the administration service.
ASAN_TARGETS=(test_platform test_net test_accounts test_transfer test_core test_ftp)
ASAN_TESTS='^(platform|net|accounts|transfer|core|ftp)\.'
if [ "${VANTRELL_SANITIZE_DAEMON:-0}" = 1 ]; then
  ASAN_TARGETS+=(test_host vantrellctl vantrell test_admin)
  ASAN_TESTS+='|^host\.(ListenerOfTest|CtlHelpers|CtlTest|CtlProgramFolder|LogCategory|LogEventTest|LoggingTest|ServerRunTest|CommandLine|Events|Unit|InstanceLock)\.'
  ASAN_TESTS+='|^host\.(UnitFolderTest|DaemonTest|CtlWithDaemon)\.'
  ASAN_TESTS+='|^host\.EndToEndTest\.(CurlDownloadsUploadsAndRequiresTls|FtplibModeZAndProtectedData'
  ASAN_TESTS+='|AutomaticBlockClosesTheSessionAndSurvivesARestart|StopSavesWhatChangedWhileRunningAndRestartRestoresIt'
  ASAN_TESTS+='|StatisticsRecordConnectionsAndTransfers|FiftyConcurrentSessionsMoveTheirFiles)$'
  ASAN_TESTS+='|^admin\.'
fi

# ThreadSanitizer: the core folder's tests, which drive the threads, the
# messages and queues between them, the settings every thread reads and the
# listener; and the folder search that a helper thread shares in a large
# folder.
TSAN_TARGETS=(test_core test_transfer)
TSAN_TESTS='^core\.|^transfer\.ListingSearch\.'

# -O1 with line tables only: the reports keep their file:line stacks and the
# two builds cost about half of what -O2 -g would (CI has 2 cores for all).
configure() {  # folder, VANTRELL_SANITIZE value
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTRELL_BUILD_TESTS=ON -DVANTRELL_SANITIZE="$2" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DVANTRELL_LINKER="${VANTRELL_LINKER:-}" -DVANTRELL_UNITY_TESTS="${VANTRELL_UNITY_TESTS:-OFF}"
}

# Runs ctest; fails when ctest failed or when any process left a report in
# the folder `reports` (the sanitizers' log_path: name.pid files), which
# catches the daemons and vantrellctl that the tests start as well.
run_tests() {  # build folder, reports folder, test regex
  local status=0
  ctest --test-dir "$1" --output-on-failure -j "${TEST_JOBS:-$JOBS}" -R "$3" || status=$?
  if compgen -G "$2/*" > /dev/null; then
    echo "Sanitizer reports in $2:" >&2
    for report in "$2"/*; do
      echo "==== $report" >&2
      cat "$report" >&2
    done
    status=1
  fi
  return $status
}

new_reports() {  # build folder; prints an empty reports folder inside it
  local reports
  reports="$(realpath "$1")/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  echo "$reports"
}

if [ "$WHICH" != tsan ] && [ "$STEP" != test ]; then
  configure "$ASAN_BUILD_DIR" ON
  cmake --build "$ASAN_BUILD_DIR" -j "$JOBS" --target "${ASAN_TARGETS[@]}"
fi
if [ "$WHICH" != tsan ] && [ "$STEP" != build ]; then
  reports=$(new_reports "$ASAN_BUILD_DIR")
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:log_path=$reports/asan" \
  LSAN_OPTIONS="suppressions=$SOURCE_DIR/scripts/sanitizers/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
    run_tests "$ASAN_BUILD_DIR" "$reports" "$ASAN_TESTS"
fi

if [ "$WHICH" != asan ] && [ "$STEP" != test ]; then
  configure "$TSAN_BUILD_DIR" thread
  cmake --build "$TSAN_BUILD_DIR" -j "$JOBS" --target "${TSAN_TARGETS[@]}"
fi
if [ "$WHICH" != asan ] && [ "$STEP" != build ]; then
  reports=$(new_reports "$TSAN_BUILD_DIR")
  TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$SOURCE_DIR/scripts/sanitizers/tsan.supp:log_path=$reports/tsan" \
    run_tests "$TSAN_BUILD_DIR" "$reports" "$TSAN_TESTS"
fi
