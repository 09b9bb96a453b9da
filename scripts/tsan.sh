#!/bin/sh
# ThreadSanitizer over the threaded tests (discovery, actors, ports and flows). Builds the draft libzmq instrumented with -fsanitize=thread in a prefix of its own
# (by scripts/setup-zmq-draft.sh), so that libzmq's own threads are seen by the sanitizer
# and do not produce false reports, then the library and its tests in build-tsan/, and runs
# the chosen test programs. Slow (libzmq is rebuilt the first time); not part of CI.
# CZMQ comes from Debian, uninstrumented: scripts/tsan.supp ignores what it does inside.
# usage: sh scripts/tsan.sh [test programs...]     (default: the threaded ones)
# Exit status: 0 when no program reported a race, 1 otherwise (the reports are in
# build-tsan/tsan-<program>.log).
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
sh "$ROOT/scripts/setup-zmq-draft.sh" "$PREFIX"

step "tsan build" "the library and its tests in $OUT"
quiet cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_ZMQ_PREFIX="$PREFIX" \
  -DQEL_BUILD_BENCH=OFF -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$FLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$FLAGS"
# shellcheck disable=SC2086
quiet cmake --build "$OUT" -j "$(nproc)" --target $TESTS tool_node tool_zre_peer qel_app

TSAN_OPTIONS="suppressions=$ROOT/scripts/tsan.supp second_deadlock_stack=1 history_size=4 ${TSAN_OPTIONS:-}"
export TSAN_OPTIONS
bad=0
for t in $TESTS; do
  step "tsan run" "$t"
  log="$OUT/tsan-$t.log"
  rc=0
  sh "$ROOT/scripts/isolate.sh" "$OUT/tests/$t" >"$log" 2>&1 || rc=$?
  races=$(grep -c '^WARNING: ThreadSanitizer' "$log" || true)
  echo "   $t: exit $rc, $races report(s)"
  if [ "$rc" -ne 0 ] || [ "$races" -ne 0 ]; then bad=1; fi
done
if [ "$bad" -ne 0 ]; then
  echo "qel: ThreadSanitizer found something; see $OUT/tsan-*.log" >&2
  exit 1
fi
step "tsan" "no reports"
