#!/bin/sh
# Build libzmq (Debian's zeromq3 source, Debian patches applied) with the draft API
# into a private prefix. Idempotent: skips the build when PREFIX has a matching stamp.
# usage: setup-zmq-draft.sh PREFIX [WORKDIR] [JOBS]      (root on Debian 12)
set -eu
PREFIX=$(realpath -m "$1")
WORK=$(realpath -m "${2:-$PREFIX.work}")
JOBS=${3:-$(nproc)}
STAMP="$PREFIX/share/qel-deps/libzmq-draft.stamp"
OPTS="-DCMAKE_BUILD_TYPE=Release -DENABLE_DRAFTS=ON -DENABLE_CURVE=ON -DWITH_LIBSODIUM=ON -DWITH_TLS=OFF -DWITH_LIBBSD=OFF -DBUILD_SHARED=ON -DBUILD_STATIC=OFF -DBUILD_TESTS=OFF -DWITH_PERF_TOOL=OFF -DWITH_DOCS=OFF -DWITH_DOC=OFF -DENABLE_CPACK=OFF"
if [ -f "$STAMP" ] && grep -qxF "opts=$OPTS" "$STAMP" && [ -e "$PREFIX/lib/libzmq.so.5" ]; then
  echo "libzmq-draft: up to date in $PREFIX"; exit 0
fi

# The source package comes through a private apt configuration (deb-src only), so the
# machine's own sources, lists and caches stay as they are.
. /etc/os-release
APTD="$WORK/apt"
rm -rf "$WORK/src"
mkdir -p "$APTD/sources.list.d" "$APTD/lists/partial" "$APTD/cache/archives/partial" "$WORK/src"
# Copy the URI and key of the machine's own entry for this release: no host is hard-coded.
target() { apt-get indextargets --format "\$($1)" 'Identifier: Packages' "Release: $VERSION_CODENAME" | sort -u | head -n1; }
URI=$(target REPO_URI)
if [ -z "$URI" ]; then apt-get update -q; URI=$(target REPO_URI); fi   # indextargets needs fetched lists
[ -n "$URI" ] || { echo "no '$VERSION_CODENAME' entry in the apt sources" >&2; exit 1; }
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
apt-get "$@" -q update
(cd "$WORK/src" && apt-get "$@" -q source --only-source zeromq3)
SRC=$(ls -d "$WORK"/src/zeromq3-4.3.*/ | head -n1)
[ -f "$SRC/CMakeLists.txt" ] || { echo "zeromq3 4.3.x source not found" >&2; exit 1; }

rm -rf "$WORK/build"
cmake -S "$SRC" -B "$WORK/build" -G Ninja -Wno-dev \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_INSTALL_LIBDIR=lib $OPTS
cmake --build "$WORK/build" -j "$JOBS"
cmake --install "$WORK/build"
mkdir -p "$(dirname "$STAMP")"
printf "source=%s\nopts=%s\n" "$(basename "$(ls "$WORK"/src/zeromq3_*.dsc)" .dsc)" "$OPTS" > "$STAMP"
echo "libzmq-draft: installed into $PREFIX"
