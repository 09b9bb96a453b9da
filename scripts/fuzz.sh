#!/bin/sh
# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# Build every fuzz entry point in fuzz/ with clang's libFuzzer (plus ASan and UBSan, the
# library's own objects instrumented alike) in build-fuzz/, then run each for a while.
# Seeds come from fuzz/corpus/<name> (left untouched); what libFuzzer finds goes to
# build-fuzz/work-<name>, crashes to build-fuzz/<name>-*.
# With 0 seconds, each fuzzer replays its corpus once and nothing else: the CI check
# (scripts/test.sh).
# usage: sh scripts/fuzz.sh [seconds per fuzzer, default 90] [fuzzer names...]
# Exit status: 0 when every fuzzer built and ran without a finding.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
. scripts/steps.sh
SECS=${1:-90}
[ $# -gt 0 ] && shift
ALL=$(for f in fuzz/fuzz_*.cpp; do n=$(basename "$f" .cpp); echo "${n#fuzz_}"; done)
NAMES=${*:-$ALL}
OUT=$ROOT/build-fuzz
log_start "$OUT/fuzz.log"

targets=""
for fz in $NAMES; do
  [ -f "fuzz/fuzz_$fz.cpp" ] || fail "unknown fuzzer $fz (fuzz/ has: $(echo $ALL))"
  targets="$targets fuzz_$fz"
done
GEN=""; command -v ninja >/dev/null 2>&1 && GEN="-G Ninja"
if [ ! -f "$OUT/CMakeCache.txt" ]; then
  step "fuzz build" "configuring $OUT with clang"
  # shellcheck disable=SC2086
  quiet cmake -S . -B "$OUT" $GEN -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER="${CXX:-clang++}" \
    -DQEL_BUILD_FUZZERS=ON -DQEL_BUILD_TESTS=OFF \
    -DQEL_BUILD_BENCH=OFF -DQEL_BUILD_EXAMPLES=OFF
fi
step "fuzz build" "$(echo $targets)"
# shellcheck disable=SC2086
quiet cmake --build "$OUT" -j "${QEL_JOBS:-$(nproc)}" --target $targets

for fz in $NAMES; do
  corpus="fuzz/corpus/$fz"
  [ -d "$corpus" ] || fail "fuzz_$fz has no corpus in $corpus"
  if [ "$SECS" -eq 0 ]; then
    step "fuzz replay" "fuzz_$fz over $(ls "$corpus" | wc -l) inputs of $corpus"
    quiet "$OUT/fuzz/fuzz_$fz" -runs=0 -artifact_prefix="$OUT/$fz-" "$corpus"
  else
    step "fuzz run" "fuzz_$fz for ${SECS}s"
    mkdir -p "$OUT/work-$fz"
    quiet "$OUT/fuzz/fuzz_$fz" -max_total_time="$SECS" -print_final_stats=1 \
      -artifact_prefix="$OUT/$fz-" "$OUT/work-$fz" "$corpus"
  fi
done
step fuzz "no findings"
