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

# The source package comes through a private apt configuration (deb-src only), so the
# machine's own sources, lists and caches stay as they are.
. /etc/os-release
APTD="$WORK/apt"
rm -rf "$WORK/src"
mkdir -p "$APTD/sources.list.d" "$APTD/lists/partial" "$APTD/cache/archives/partial" "$WORK/src"
# Copy the URI and key of the machine's own entry for this release: no host is hard-coded.
target() { apt-get indextargets --format "\$($1)" 'Identifier: Packages' "Release: $VERSION_CODENAME" | sort -u | head -n1; }
URI=$(target REPO_URI)
if [ -z "$URI" ]; then quiet apt-get update -q; URI=$(target REPO_URI); fi   # indextargets needs fetched lists
[ -n "$URI" ] || fail "no '$VERSION_CODENAME' entry in the apt sources"
ENTRY=$(target SOURCESENTRY); EF=${ENTRY%:*}; EL=${ENTRY##*:}
case "$EF" in
  *.sources) KEY=$(awk -v s="$EL" 'NR>=s && /^[[:space:]]*$/ {exit} NR>=s && tolower($1)=="signed-by:" {print $2; exit}' "$EF") ;;
  *) KEY=$(sed -n "${EL}p" "$EF" | grep -o 'signed-by=[^] ]*' | cut -d= -f2) ;;
esac
{ printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\n' "$URI" "$VERSION_CODENAME"
  if [ -f "$KEY" ]; then printf 'Signed-By: %s\n' "$KEY"; fi; } > "$APTD/sources.list.d/src.sources"
chown _apt:root "$APTD/lists/partial" "$WORK/src" 2>/dev/null || true
set -- -o Dir::Etc::SourceList="$APTD/none.list" -o Dir::Etc::SourceParts="$APTD/sources.list.d" \
       -o Dir::State::Lists="$APTD/lists" -o Dir::Cache="$APTD/cache" \
       -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=
quiet apt-get "$@" -q update
(cd "$WORK/src" && quiet apt-get "$@" -q source --only-source czmq)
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
