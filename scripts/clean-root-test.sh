#!/bin/sh
# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# The Debian packages alone, on a clean Debian 12: a minbase root (debootstrap, from the
# machine's own mirror; its tarball cached in build/_cache so re-runs are quick) under
# build/, where `apt-get install ./*.deb` of qel's and libzmq's packages must give a working
# `qel --version`; then, with Debian's python3-zmq, `import zmq, qel` in both orders; with
# man-db, pkgconf and a compiler, `man qel`, `pkg-config --modversion qel` and the
# find_package(qel) consumer built against /usr. No PYTHONPATH, no LD_LIBRARY_PATH.
# Only the root's /proc is mounted (and unmounted); nothing else of the host is touched.
# usage: sh scripts/clean-root-test.sh [DEBS_DIR]   (root; default build/_pkg/debs, made by
#        scripts/package.sh)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/steps.sh"
BUILD="$ROOT/build"
DEBS=$(realpath -m "${1:-$BUILD/_pkg/debs}")
log_start "$BUILD/logs/clean-root.log"
[ "$(id -u)" -eq 0 ] || fail "the clean-root test needs root (debootstrap, chroot)"
ls "$DEBS"/qel_*.deb "$DEBS"/libzmq5_*.deb >/dev/null 2>&1 ||
  fail "no qel and libzmq packages in $DEBS: run sh scripts/package.sh first"
. /etc/os-release
CACHE="$BUILD/_cache/$VERSION_CODENAME-minbase.tar"
R="$BUILD/_clean-root"

if [ ! -f "$CACHE" ]; then
  # The machine's own mirror for this release, as the libzmq set-up finds it.
  URI=$(apt-get indextargets --format '$(REPO_URI)' 'Identifier: Packages' \
        "Release: $VERSION_CODENAME" | sort -u | head -n1)
  [ -n "$URI" ] || fail "no '$VERSION_CODENAME' entry in the apt sources"
  step "clean root" "debootstrap --variant=minbase $VERSION_CODENAME from $URI (once; cached in $CACHE)"
  rm -rf "$R.base"
  quiet debootstrap --variant=minbase "$VERSION_CODENAME" "$R.base" "$URI"
  mkdir -p "$(dirname "$CACHE")"
  quiet tar -C "$R.base" -cf "$CACHE.part" .
  mv "$CACHE.part" "$CACHE"
  rm -rf "$R.base"
else
  step "clean root" "from the cached $CACHE"
fi
rm -rf "$R"; mkdir -p "$R"
quiet tar -C "$R" -xf "$CACHE"
mkdir -p "$R/tmp/debs" "$R/tmp/src"
cp "$DEBS"/*.deb "$R/tmp/debs/"
cp -r "$ROOT/consumer" "$ROOT/examples" "$R/tmp/src/"
cp /etc/resolv.conf "$R/etc/resolv.conf"
mount -t proc proc "$R/proc"
trap 'umount "$R/proc" 2>/dev/null || true' EXIT INT TERM
# A clean environment inside: the root's own PATH, no PYTHONPATH, no LD_LIBRARY_PATH.
# (A word list, not a function: `quiet` runs its command with exec.)
IN_ROOT="env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive chroot $R"
case "$R" in *[[:space:]]*) fail "the clean root's path $R holds a space" ;; esac
quiet $IN_ROOT apt-get update -q

step "clean root" "apt-get install ./*.deb ($(cd "$DEBS" && ls ./*.deb | tr '\n' ' '))"
quiet $IN_ROOT sh -c 'cd /tmp/debs && apt-get install -y -q --no-install-recommends ./*.deb'
version=$($IN_ROOT qel --version) || fail "qel --version fails in the clean root"
echo "   qel --version: $version"
$IN_ROOT dpkg-query -W -f='${Version}\n' libzmq5 | grep -q '+qel' ||
  fail "the clean root's libzmq5 is not the draft build"

step "clean root" "python3-zmq from Debian, then import zmq and qel in both orders"
quiet $IN_ROOT apt-get install -y -q --no-install-recommends python3-zmq
for order in "zmq, qel" "qel, zmq"; do
  out=$($IN_ROOT python3 -c "import $order; print(qel.__version__, zmq.zmq_version())") ||
    fail "python3 -c 'import $order' fails in the clean root"
  echo "   import $order: qel and libzmq $out"
done

step "clean root" "man qel, pkg-config --modversion qel, the find_package(qel) consumer against /usr"
quiet $IN_ROOT apt-get install -y -q --no-install-recommends man-db pkgconf cmake make g++
$IN_ROOT man -P cat qel 2>/dev/null | grep -q 'qel' || fail "man qel shows no page in the clean root"
echo "   man qel: $($IN_ROOT man -P cat qel 2>/dev/null | grep -c .) lines"
pc=$($IN_ROOT pkg-config --modversion qel) || fail "pkg-config knows no qel in the clean root"
echo "   pkg-config --modversion qel: $pc"
quiet $IN_ROOT cmake -S /tmp/src/consumer -B /tmp/consumer-build
quiet $IN_ROOT cmake --build /tmp/consumer-build --target consumer -j "$(nproc)"
# Without a network of its own: the consumer talks over inproc only.
quiet unshare -n env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 chroot "$R" \
  /tmp/consumer-build/consumer
echo "   consumer: built against /usr and ran"
umount "$R/proc"; trap - EXIT INT TERM
rm -rf "$R"
step "clean root" "the packages alone work"
