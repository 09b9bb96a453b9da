#!/bin/sh
# Build the fuzz entry points in fuzz/ with clang's libFuzzer (plus ASan and UBSan) and run
# each for a while. Seeds come from fuzz/corpus/<name> (left untouched); what libFuzzer
# finds goes to build-fuzz/work-<name>, crashes to build-fuzz/. Not part of CI.
# usage: sh scripts/fuzz.sh [seconds per fuzzer, default 90] [fuzzer names...]
#   QEL_ZMQ_PREFIX: prefix of the draft libzmq (default build/_deps/zmq-draft)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
SECS=${1:-90}
[ $# -gt 0 ] && shift
NAMES=${*:-zre gossip message domo flow_label}
PREFIX=${QEL_ZMQ_PREFIX:-$ROOT/build/_deps/zmq-draft}
OUT=$ROOT/build-fuzz
CXX=${CXX:-clang++}
[ -f "$PREFIX/include/zmq.h" ] || { echo "no draft libzmq in $PREFIX (set QEL_ZMQ_PREFIX)" >&2; exit 2; }
mkdir -p "$OUT"

CXXFLAGS="-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
  -DZMQ_BUILD_DRAFT_API -DBOOST_MPL_CFG_NO_PREPROCESSED_HEADERS -DBOOST_MPL_LIMIT_VECTOR_SIZE=30
  -DBOOST_MPL_LIMIT_MAP_SIZE=30 -DBOOST_ALLOW_DEPRECATED_HEADERS -DBOOST_BIND_GLOBAL_PLACEHOLDERS
  -Iinc -Isrc -I$PREFIX/include $(pkg-config --cflags spdlog)"
LIBS="-L$PREFIX/lib -Wl,-rpath,$PREFIX/lib -lzmq $(pkg-config --libs spdlog)"

sources() { # fuzzer name -> library sources it needs
  case $1 in
    zre) echo src/zre/codec.cpp ;;
    gossip) echo src/gossip/codec.cpp ;;
    message) echo src/message.cpp src/util.cpp ;;
    domo) echo src/domo_codec.cpp ;;
    flow_label) echo src/flow_label.cpp src/flow_fsm.cpp src/message.cpp src/util.cpp ;;
    *) echo "unknown fuzzer $1" >&2; exit 2 ;;
  esac
}

for name in $NAMES; do
  echo "== fuzz_$name: build =="
  # shellcheck disable=SC2046,SC2086
  $CXX $CXXFLAGS fuzz/fuzz_$name.cpp $(sources "$name") $LIBS -o "$OUT/fuzz_$name"
done
for name in $NAMES; do
  echo "== fuzz_$name: run ${SECS}s =="
  mkdir -p "$OUT/work-$name"
  "$OUT/fuzz_$name" -max_total_time="$SECS" -print_final_stats=1 -artifact_prefix="$OUT/$name-" \
    "$OUT/work-$name" "fuzz/corpus/$name"
done
