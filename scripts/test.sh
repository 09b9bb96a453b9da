#!/bin/sh
# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# Set up, build and run the whole test suite twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build that halts on the first report.
# Then the fuzz entry points are built with clang's libFuzzer and replay their corpora, the
# installed package is tried by a consumer, and the Debian packages are built and installed
# alone on a clean Debian root.
# The suite runs inside a private network namespace (scripts/isolate.sh). Tool output and
# the suites' own output go to a log under build/; a failing step shows its tail.
# usage: sh scripts/test.sh
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
. scripts/steps.sh
JOBS=$(nproc)
log_start "$ROOT/build/logs/test.log"
sh scripts/setup.sh "$ROOT/build"
GEN=""; command -v ninja >/dev/null 2>&1 && GEN="-G Ninja"

configure() { # dir, extra cmake args...
  dir=$1; shift
  if [ -f "$dir/CMakeCache.txt" ]; then
    step configure "$dir already configured"
  else
    step configure "$dir $*"
    # shellcheck disable=SC2086
    quiet cmake -S . -B "$dir" $GEN "$@"
  fi
}
run_suite() { # what, dir
  step run "$1"
  # Many tests mostly wait on timers, so run more of them than there are cores.
  quiet sh scripts/isolate.sh ctest --test-dir "$2" --output-on-failure -j $((JOBS + 2)) --timeout 600
  echo "   $(grep 'tests passed' "$QEL_LOG" | tail -n 1)"
}

configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
configure build-asan -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON -DQEL_BUILD_BENCH=OFF
step build "build (normal) and build-asan (ASan+UBSan)"
quiet cmake --build build -j "$JOBS"
quiet cmake --build build-asan -j "$JOBS"

run_suite "test suite" build
ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite "test suite under ASan+UBSan" build-asan
step run "fuzz entry points (clang, libFuzzer) over their corpora"
sh scripts/fuzz.sh 0
step run "installed package consumer"
sh scripts/consumer-test.sh
step run "Debian packages, and on a clean Debian root the packages alone"
sh scripts/package.sh
sh scripts/clean-root-test.sh
echo "qel: all tests passed"
