#!/bin/sh
# Set up, build and run the demo over loopback.
# usage: sh scripts/demo.sh
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
sh scripts/setup.sh "$ROOT/build"
GEN=""; command -v ninja >/dev/null 2>&1 && GEN="-G Ninja"
[ -f build/CMakeCache.txt ] || cmake -S . -B build $GEN -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQEL_ZMQ_PREFIX="$ROOT/build/_deps/zmq-draft"
cmake --build build -j "$(nproc)" --target example_demo
exec sh scripts/isolate.sh build/examples/demo "$@"
