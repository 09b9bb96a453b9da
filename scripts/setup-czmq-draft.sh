#!/bin/sh
# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# A test-only CZMQ: Debian's czmq source built with its draft API into a private prefix,
# for the tests that need what Debian's libczmq lacks (CURVE in zgossip: a secure ZGOSSIP
# hub as Zyre's secure nodes use it). Nothing links it: a test runs CZMQ's tool with
# LD_LIBRARY_PATH at PREFIX/lib, which has the soname of the system's libczmq. Idempotent.
# The tools' output goes to the log of scripts/steps.sh ($QEL_LOG, else WORKDIR/build.log).
# usage: setup-czmq-draft.sh PREFIX [WORKDIR] [JOBS]      (root on Debian 12)
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/steps.sh"
. "$HERE/debsrc.sh"
PREFIX=$(realpath -m "$1")
WORK=$(realpath -m "${2:-$PREFIX.work}")
JOBS=${3:-$(nproc)}
STAMP="$PREFIX/share/qel-deps/czmq-draft.stamp"
OPTS="-DCMAKE_BUILD_TYPE=Release -DENABLE_DRAFTS=ON -DCZMQ_BUILD_SHARED=ON -DCZMQ_BUILD_STATIC=OFF -DCZMQ_WITH_LIBCURL=OFF -DCZMQ_WITH_LIBMICROHTTPD=OFF -DCZMQ_WITH_LZ4=OFF -DCZMQ_WITH_NSS=OFF -DCZMQ_WITH_UUID=OFF -DCZMQ_WITH_SYSTEMD=OFF -DBUILD_TESTING=OFF"
if [ -f "$STAMP" ] && grep -qxF "opts=$OPTS" "$STAMP" && [ -e "$PREFIX/lib/libczmq.so.4" ]; then
  step "draft czmq" "up to date in $PREFIX"; exit 0
fi
log_start "$WORK/build.log"
step "draft czmq" "building Debian's czmq source with the draft API into $PREFIX (test-only)"

debsrc_fetch "$WORK" czmq
SRC=$(ls -d "$WORK"/src/czmq-4.*/ 2>/dev/null | head -n1)
[ -f "$SRC/CMakeLists.txt" ] || fail "czmq 4.x source not found"
rm -rf "$WORK/build"
quiet cmake -S "$SRC" -B "$WORK/build" -G Ninja -Wno-dev \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib $OPTS
quiet cmake --build "$WORK/build" -j "$JOBS"
quiet cmake --install "$WORK/build"
[ -e "$PREFIX/lib/libczmq.so.4" ] || fail "no libczmq.so.4 in $PREFIX/lib"
strings "$PREFIX/lib/libczmq.so.4" | grep -q "SET SECRETKEY" ||
  fail "the czmq built in $PREFIX has no CURVE in zgossip (draft API missing)"
mkdir -p "$(dirname "$STAMP")"
printf "source=%s\nopts=%s\n" "$(basename "$(ls "$WORK"/src/czmq_*.dsc)" .dsc)" "$OPTS" > "$STAMP"
step "draft czmq" "built with the draft API ($(sed -n 's/^source=//p' "$STAMP"))"
