#!/usr/bin/env bash
# Fuzzes one target for a while, then merges what it found into its corpus.
#
#   tests/fuzz/run.sh <target> [seconds]      (default 600)
#
# Needs the fuzz build: cmake -S . -B build-fuzz -G Ninja -DVANTRELL_FUZZ=ON
# -DVANTRELL_BUILD_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
# and cmake --build build-fuzz --target fuzz_<target>.
#
# The fuzzer works on a copy of the corpus in $VANTRELL_FUZZ_WORK (default
# /tmp/vantrell-fuzz/<target>) at the lowest priority with 2 GB of memory;
# a crash, leak or broken invariant leaves its input there as crash-*,
# leak-* or timeout-*. At the end the corpus is minimised (-merge=1) from
# what it had and what the run found. Targets that write files run as
# "nobody" when started as root, so that no fault can touch the system's.
set -euo pipefail
cd "$(dirname "$0")/../.."
target=${1:?usage: tests/fuzz/run.sh <target> [seconds]}
seconds=${2:-600}
binary=${VANTRELL_FUZZ_BINARY:-build-fuzz/tests/fuzz/fuzz_$target}
corpus=tests/fuzz/corpus/$target
work=${VANTRELL_FUZZ_WORK:-/tmp/vantrell-fuzz/$target}
[ -x "$binary" ] || { echo "no $binary: build the fuzz build first" >&2; exit 2; }
binary=$(realpath "$binary")

mkdir -p "$work/queue" "$work/artifacts" "$corpus"
cp -n "$corpus"/* "$work/queue/" 2>/dev/null || true
chmod -R a+rwX "$work"
options=(-rss_limit_mb=2048 -max_total_time="$seconds" -timeout=120 -print_final_stats=1
         -artifact_prefix="$work/artifacts/")
[ -f "tests/fuzz/dict/$target.dict" ] && options+=(-dict="$PWD/tests/fuzz/dict/$target.dict")
as_user=()
case "$target" in
  control_line|mdtm_chmod|users_file|block_list|list_options)
    if [ "$(id -u)" = 0 ]; then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi ;;
esac
status=0
(cd "$work" && nice -n 19 "${as_user[@]}" "$binary" "${options[@]}" queue) \
  > "$work/fuzz.log" 2>&1 || status=$?
tail -n 15 "$work/fuzz.log"

# Minimise: the kept corpus and the run's finds, merged into a fresh folder.
rm -rf "$work/merged" && mkdir -p "$work/merged" && chmod a+rwX "$work/merged"
(cd "$work" && nice -n 19 "${as_user[@]}" "$binary" -merge=1 -use_counters=0 -use_cmp=0 -rss_limit_mb=2048 -timeout=120 \
  merged "$OLDPWD/$corpus" queue) > "$work/merge.log" 2>&1
if [ -n "$(ls -A "$work/merged")" ]; then rm -f "$corpus"/* && cp "$work/merged"/* "$corpus/"; fi
echo "$target: $(ls "$corpus" | wc -l) inputs kept; fuzzer exit status $status"
exit "$status"
