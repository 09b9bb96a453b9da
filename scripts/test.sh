#!/bin/sh
# Set up, build and run the whole test suite twice: a normal build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build that halts on the first report.
# The suite runs inside a private network namespace (scripts/isolate.sh).
# usage: sh scripts/test.sh
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
JOBS=$(nproc)
sh scripts/setup.sh "$ROOT/build"
PREFIX="$ROOT/build/_deps/zmq-draft"
GEN=""; command -v ninja >/dev/null 2>&1 && GEN="-G Ninja"

build() { # dir, extra cmake args...
  dir=$1; shift
  [ -f "$dir/CMakeCache.txt" ] || cmake -S . -B "$dir" $GEN -DQEL_ZMQ_PREFIX="$PREFIX" "$@"
  cmake --build "$dir" -j "$JOBS"
}
run_suite() { # dir
  # Many tests mostly wait on timers, so run more of them than there are cores.
  sh scripts/isolate.sh ctest --test-dir "$1" --output-on-failure -j $((JOBS + 2)) --timeout 600
}

build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
build build-asan -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON -DQEL_BUILD_BENCH=OFF

echo "== test suite =="
run_suite build
echo "== test suite under ASan+UBSan =="
ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  run_suite build-asan
if [ -x scripts/consumer-test.sh ]; then
  echo "== installed package consumer =="
  sh scripts/consumer-test.sh
fi
echo "qel: all tests passed"
