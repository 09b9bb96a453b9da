#!/bin/sh
# Installs the built package into a scratch prefix and builds and runs consumer/ against it
# with nothing but find_package(qel).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
STAGE="$BUILD/_install"
rm -rf "$STAGE" "$BUILD/_consumer"
cmake --install "$BUILD" --prefix "$STAGE" >/dev/null
GEN=""; command -v ninja >/dev/null 2>&1 && GEN="-G Ninja"
cmake -S "$ROOT/consumer" -B "$BUILD/_consumer" $GEN -DCMAKE_PREFIX_PATH="$STAGE" >/dev/null
cmake --build "$BUILD/_consumer" >/dev/null
"$BUILD/_consumer/consumer"
# The same program through qel.pc alone.
PKG_CONFIG_PATH="$STAGE/lib/pkgconfig" g++ -std=c++17 -o "$BUILD/_consumer/consumer-pc" \
  "$ROOT/consumer/main.cpp" $(PKG_CONFIG_PATH="$STAGE/lib/pkgconfig" pkg-config --cflags --libs qel)
"$BUILD/_consumer/consumer-pc"
