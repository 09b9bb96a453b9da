#!/bin/sh
# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# Set up, build and run the demo over loopback. Builds everything the package installs
# too (the library and the qel program), so `cmake --install` can follow.
# Tool output goes to a log under the build tree; the demo's own output comes last.
# usage: sh scripts/demo.sh [DEMO ARGS...]      QEL_BUILD_DIR: build tree (default build)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
cd "$ROOT"
. scripts/steps.sh
BUILD=$(realpath -m "${QEL_BUILD_DIR:-$ROOT/build}")
log_start "$BUILD/logs/demo.log"
sh scripts/setup.sh "$BUILD"
GEN=""; command -v ninja >/dev/null 2>&1 && GEN="-G Ninja"
if [ -f "$BUILD/CMakeCache.txt" ]; then
  step configure "already configured in $BUILD"
else
  step configure "$BUILD"
  # shellcheck disable=SC2086
  quiet cmake -S . -B "$BUILD" $GEN -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
step build "the library, the qel program, the demo and the quick-start programs (a minute or two the first time)"
quiet cmake --build "$BUILD" -j "$(nproc)" --target qel_installed example_demo quickstart
step run "$BUILD/examples/demo${*:+ $*}"
exec sh scripts/isolate.sh "$BUILD/examples/demo" "$@"
