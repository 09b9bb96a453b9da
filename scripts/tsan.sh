#!/bin/sh
# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# ThreadSanitizer over the threaded tests (discovery, actors, ports and flows). Builds the draft libzmq instrumented with -fsanitize=thread in a prefix of its own
# (by scripts/setup-zmq-draft.sh), loaded in place of the machine's through LD_LIBRARY_PATH
# (qel links /usr's libzmq, no run path), so that libzmq's own threads are seen by the sanitizer
# and do not produce false reports, then the library and its tests in build-tsan/, and runs
# the chosen test programs. Slow (libzmq is rebuilt the first time); not part of CI.
# CZMQ comes from Debian, uninstrumented: scripts/tsan.supp ignores what it does inside.
# usage: sh scripts/tsan.sh [test programs...]     (default: the threaded ones)
#   QEL_JOBS: parallel build jobs (default: all cores)
# Every program runs, whatever the ones before it did. Exit status: 0 when ThreadSanitizer
# reported nothing (what tsan.supp suppresses is in code not ours) and every program
# passed; 1 when it reported something (the reports are in build-tsan/tsan-<program>.log);
# 2 when it reported nothing but a program failed for another reason (said so, by name).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
. "$ROOT/scripts/steps.sh"
OUT=$ROOT/build-tsan
PREFIX=$OUT/_deps/zmq-draft-tsan
TESTS=${*:-test_zre test_zre_events test_zre_protocol test_gossip test_peer test_node test_actor test_port test_port_faults test_flow}
FLAGS=-fsanitize=thread
log_start "$OUT/build.log"

QEL_ZMQ_CMAKE_EXTRA="-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS=$FLAGS -DCMAKE_CXX_FLAGS=$FLAGS -DCMAKE_SHARED_LINKER_FLAGS=$FLAGS"
export QEL_ZMQ_CMAKE_EXTRA
JOBS=${QEL_JOBS:-$(nproc)}
sh "$ROOT/scripts/setup-zmq-draft.sh" "$PREFIX" "$PREFIX.work" "$JOBS"

step "tsan build" "the library and its tests in $OUT"
quiet cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEL_BUILD_BENCH=OFF -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$FLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$FLAGS"
# shellcheck disable=SC2086
# The test programs start the helper tools and the qel program: all of them are built.
TOOLS=$(for f in "$ROOT"/tests/tool_*.cpp; do basename "$f" .cpp; done)
# shellcheck disable=SC2086
quiet cmake --build "$OUT" -j "$JOBS" --target $TESTS $TOOLS qel_app

TSAN_OPTIONS="suppressions=$ROOT/scripts/tsan.supp second_deadlock_stack=1 history_size=4 ${TSAN_OPTIONS:-}"
export TSAN_OPTIONS
reported=""
failed=""
for t in $TESTS; do
  step "tsan run" "$t"
  log="$OUT/tsan-$t.log"
  rc=0
  # The instrumented libzmq in place of the machine's (same SONAME, same patches).
  LD_LIBRARY_PATH="$PREFIX/lib" sh "$ROOT/scripts/isolate.sh" "$OUT/tests/$t" >"$log" 2>&1 || rc=$?
  races=$(grep -c '^WARNING: ThreadSanitizer' "$log" || true)
  echo "   $t: exit $rc, $races report(s)"
  if [ "$races" -ne 0 ]; then
    reported="$reported $t"
  elif [ "$rc" -ne 0 ]; then
    failed="$failed $t"
  fi
done
if [ -n "$reported" ]; then
  echo "qel: ThreadSanitizer reported something in:$reported; see $OUT/tsan-<program>.log" >&2
  [ -z "$failed" ] || echo "qel: these failed without a report:$failed" >&2
  exit 1
fi
if [ -n "$failed" ]; then
  echo "qel: ThreadSanitizer reported nothing, but these failed for another reason:$failed;" \
    "see $OUT/tsan-<program>.log" >&2
  exit 2
fi
step "tsan" "no reports, every program passed"
