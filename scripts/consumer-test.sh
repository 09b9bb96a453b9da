#!/bin/sh
# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# The installed package as a newcomer gets it: a clean build tree that only scripts/demo.sh
# has built holds the quick-start programs and is installed into a scratch prefix;
# consumer/ (with the quick-start programs and the examples) is built against it with
# nothing but find_package(qel) and run, once more in a clean tree of a project that finds
# cppzmq before qel, then through qel.pc alone; a project whose own libzmq target qel
# cannot use is refused at configure time; the installed qel program tells its version.
# usage: scripts/consumer-test.sh [BUILD_DIR]   (BUILD_DIR's draft libzmq is reused)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/steps.sh"
BUILD=$(realpath -m "${1:-$ROOT/build}")
log_start "$BUILD/logs/consumer.log"
FRESH="$BUILD/_fresh"
STAGE="$BUILD/_install"
rm -rf "$FRESH" "$STAGE" "$BUILD/_consumer" "$BUILD/_consumer-cppzmq" "$BUILD/_consumer-own-libzmq"
# Only the draft libzmq is shared with BUILD_DIR; it takes minutes to build and the demo
# would otherwise build it again.
mkdir -p "$FRESH/_deps"
ln -s "$BUILD/_deps/zmq-draft" "$FRESH/_deps/zmq-draft"
step consumer "scripts/demo.sh alone in the clean build tree $FRESH"
quiet env QEL_BUILD_DIR="$FRESH" sh "$ROOT/scripts/demo.sh"
for src in "$ROOT"/examples/quickstart/*.cpp; do
  program="$FRESH/examples/quickstart/$(basename "$src" .cpp)"
  [ -x "$program" ] || fail "the demo script did not build the quick-start program $program"
done
step consumer "cmake --install $FRESH --prefix $STAGE"
quiet cmake --install "$FRESH" --prefix "$STAGE"
version=$("$STAGE/bin/qel" --version) || fail "the installed qel program does not run"
echo "   installed: $version"
# The Python package, where Debian's python3 finds it under the prefix.
pyversion=$(cd / && PYTHONPATH="$STAGE/lib/python3/dist-packages" /usr/bin/python3 -c \
  'import qel; print("qel", qel.__version__)') || fail "the installed Python package does not import"
[ "$pyversion" = "$version" ] || fail "the installed Python package says '$pyversion', the program '$version'"
echo "   installed Python package: $pyversion"
GEN=""; command -v ninja >/dev/null 2>&1 && GEN="-G Ninja"
step consumer "build consumer/ and the quick-start programs against $STAGE"
# shellcheck disable=SC2086
quiet cmake -S "$ROOT/consumer" -B "$BUILD/_consumer" $GEN -DCMAKE_PREFIX_PATH="$STAGE"
quiet cmake --build "$BUILD/_consumer"
"$BUILD/_consumer/consumer"
step consumer "a project that finds cppzmq before qel, in a clean tree"
# shellcheck disable=SC2086
quiet cmake -S "$ROOT/consumer" -B "$BUILD/_consumer-cppzmq" $GEN -DCMAKE_PREFIX_PATH="$STAGE" \
  -DQEL_CONSUMER_FIRST=cppzmq
quiet cmake --build "$BUILD/_consumer-cppzmq" --target consumer
"$BUILD/_consumer-cppzmq/consumer"
step consumer "a project with a libzmq target of its own is refused, saying what to do"
refusal="$BUILD/_consumer-own-libzmq.out"
# shellcheck disable=SC2086
if cmake -S "$ROOT/consumer" -B "$BUILD/_consumer-own-libzmq" $GEN -DCMAKE_PREFIX_PATH="$STAGE" \
  -DQEL_CONSUMER_FIRST=own-libzmq >"$refusal" 2>&1; then
  fail "qel's package accepted a libzmq target it cannot point at its draft libzmq"
fi
cat "$refusal" >>"$QEL_LOG"
grep -q "qel: the target libzmq is already defined" "$refusal" &&
  grep -q "call find_package(qel) before" "$refusal" ||
  fail "the refusal does not say what is wrong and what to do (see $refusal)"
# The same program through qel.pc alone.
step consumer "the same program built through qel.pc alone (pkg-config), without CMake"
# shellcheck disable=SC2046
quiet g++ -std=c++17 -o "$BUILD/_consumer/consumer-pc" "$ROOT/consumer/main.cpp" \
  $(PKG_CONFIG_PATH="$STAGE/lib/pkgconfig" pkg-config --cflags --libs qel)
"$BUILD/_consumer/consumer-pc"
