#!/bin/sh
# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# The installed package as a newcomer gets it: a clean build tree that only scripts/demo.sh
# has built holds the quick-start programs and is installed into a scratch prefix;
# consumer/ (with the quick-start programs and the examples) is built against it with
# nothing but find_package(qel) and run, once more in a clean tree of a project that finds
# cppzmq before qel, then through qel.pc alone; the installed qel program tells its
# version and the Python package imports from where Debian's python3 looks under the prefix.
# usage: scripts/consumer-test.sh [BUILD_DIR]   (BUILD_DIR's libzmq packages are reused)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/steps.sh"
BUILD=$(realpath -m "${1:-$ROOT/build}")
log_start "$BUILD/logs/consumer.log"
FRESH="$BUILD/_fresh"
STAGE="$BUILD/_install"
rm -rf "$FRESH" "$STAGE" "$BUILD/_consumer" "$BUILD/_consumer-cppzmq"
# Only the libzmq packages are shared with BUILD_DIR; they take minutes to build and the
# demo's set-up would otherwise build them again.
mkdir -p "$FRESH/_deps"
ln -s "$BUILD/_deps/zmq-debs" "$FRESH/_deps/zmq-debs"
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
# The Python package, where Debian's python3 looks under a prefix other than /usr.
PYDIR="$STAGE/lib/$(/usr/bin/python3 -c 'import sys; print("python%d.%d" % sys.version_info[:2])')/dist-packages"
[ -f "$PYDIR/qel/__init__.py" ] || fail "cmake --install put no Python package in $PYDIR"
pyversion=$(cd / && PYTHONPATH="$PYDIR" /usr/bin/python3 -c \
  'import qel; print("qel", qel.__version__)') || fail "the installed Python package does not import"
[ "$pyversion" = "$version" ] || fail "the installed Python package says '$pyversion', the program '$version'"
echo "   installed Python package: $pyversion"
# Under /usr (staged with DESTDIR) the package goes where /usr/bin/python3 reads it.
rm -rf "$STAGE.usr"
quiet env DESTDIR="$STAGE.usr" cmake --install "$FRESH" --prefix /usr
[ -f "$STAGE.usr/usr/lib/python3/dist-packages/qel/__init__.py" ] ||
  fail "cmake --install --prefix /usr put no Python package in /usr/lib/python3/dist-packages"
rm -rf "$STAGE.usr"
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
# The same program through qel.pc alone.
step consumer "the same program built through qel.pc alone (pkg-config), without CMake"
# shellcheck disable=SC2046
quiet g++ -std=c++17 -o "$BUILD/_consumer/consumer-pc" "$ROOT/consumer/main.cpp" \
  $(PKG_CONFIG_PATH="$STAGE/lib/pkgconfig" pkg-config --cflags --libs qel)
"$BUILD/_consumer/consumer-pc"
