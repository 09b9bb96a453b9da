#!/bin/sh
# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# Build libzmq (Debian's zeromq3 source, Debian patches applied, then ours from
# scripts/zmq-patches) with the draft API into a private prefix. Idempotent: skips the
# build when PREFIX has a matching stamp (options and patches).
# The tools' output goes to the log of scripts/steps.sh ($QEL_LOG, else WORKDIR/build.log).
# usage: setup-zmq-draft.sh PREFIX [WORKDIR] [JOBS]      (root on Debian 12)
#   QEL_ZMQ_CMAKE_EXTRA: more libzmq configure options, appended (later ones win), e.g. the
#   sanitizer flags of scripts/tsan.sh; they are part of the stamp, so use a prefix of its own.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/steps.sh"
. "$HERE/debsrc.sh"
PREFIX=$(realpath -m "$1")
WORK=$(realpath -m "${2:-$PREFIX.work}")
JOBS=${3:-$(nproc)}
STAMP="$PREFIX/share/qel-deps/libzmq-draft.stamp"
OPTS="-DCMAKE_BUILD_TYPE=Release -DENABLE_DRAFTS=ON -DENABLE_CURVE=ON -DWITH_LIBSODIUM=ON -DWITH_TLS=OFF -DWITH_LIBBSD=OFF -DBUILD_SHARED=ON -DBUILD_STATIC=OFF -DBUILD_TESTS=OFF -DWITH_PERF_TOOL=OFF -DWITH_DOCS=OFF -DWITH_DOC=OFF -DENABLE_CPACK=OFF${QEL_ZMQ_CMAKE_EXTRA:+ $QEL_ZMQ_CMAKE_EXTRA}"
# Our patches, applied in name order; their digest is part of the stamp, so a tree built
# before a patch changed is rebuilt.
PATCHES=$(ls "$HERE"/zmq-patches/*.patch 2>/dev/null | sort || true)
# shellcheck disable=SC2086
PATCH_SUM=$(if [ -n "$PATCHES" ]; then cat $PATCHES | sha256sum | cut -c1-16; else echo none; fi)
if [ -f "$STAMP" ] && grep -qxF "opts=$OPTS" "$STAMP" && grep -qxF "patches=$PATCH_SUM" "$STAMP" &&
   [ -e "$PREFIX/lib/libzmq.so.5" ]; then
  step "draft libzmq" "up to date in $PREFIX"; exit 0
fi
log_start "$WORK/build.log"
step "draft libzmq" "building Debian's zeromq3 source with the draft API into $PREFIX (a few minutes)"

debsrc_fetch "$WORK" zeromq3
SRC=$(ls -d "$WORK"/src/zeromq3-4.3.*/ 2>/dev/null | head -n1)
[ -f "$SRC/CMakeLists.txt" ] || fail "zeromq3 4.3.x source not found"
for p in $PATCHES; do
  printf '$ patch -d %s -p1 -N -i %s\n' "$SRC" "$p" >>"$QEL_LOG"
  patch -d "$SRC" -p1 -N -i "$p" >>"$QEL_LOG" 2>&1 </dev/null ||
    fail "our libzmq patch $(basename "$p") does not apply to $(basename "$SRC")"
done

rm -rf "$WORK/build"
# libzmq's configure says "Not building draft classes and methods" whenever its source has
# no .git: that describes its default, which ENABLE_DRAFTS=ON overrides. The log says so
# next to the line; the check after the build settles it.
rc=0
cmake -S "$SRC" -B "$WORK/build" -G Ninja -Wno-dev \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib $OPTS >"$WORK/configure.out" 2>&1 || rc=$?
sed 's/^-- Not building draft classes and methods$/& (libzmq'"'"'s default without .git; ENABLE_DRAFTS=ON overrides it)/' \
  "$WORK/configure.out" >>"$QEL_LOG"
[ "$rc" -eq 0 ] || fail "configuring libzmq failed (exit status $rc)"
quiet cmake --build "$WORK/build" -j "$JOBS"
quiet cmake --install "$WORK/build"
nm -D --defined-only "$PREFIX/lib/libzmq.so.5" | grep -qw zmq_msg_set_routing_id ||
  fail "the libzmq built in $PREFIX lacks the draft API (no zmq_msg_set_routing_id)"
grep -qw ZMQ_MAXMSGPARTS "$PREFIX/include/zmq.h" ||
  fail "the libzmq built in $PREFIX lacks our patches (no ZMQ_MAXMSGPARTS)"
mkdir -p "$(dirname "$STAMP")"
printf "source=%s\nopts=%s\npatches=%s\n" "$(basename "$(ls "$WORK"/src/zeromq3_*.dsc)" .dsc)" "$OPTS" \
  "$PATCH_SUM" > "$STAMP"
step "draft libzmq" "built with the draft API ($(sed -n 's/^source=//p' "$STAMP"))"
