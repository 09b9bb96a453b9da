#!/bin/sh
# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# One libzmq for the whole machine: builds Debian's own zeromq3 source package, with its
# own packaging, the draft API on and our patches (scripts/zmq-patches, added as quilt
# patches and applied without fuzz), as libzmq5 and libzmq3-dev versioned
# <Debian's version>+qel1, and installs them in place of Debian's (libczmq4, python3-zmq
# and the rest stay satisfied: same SONAME, same ABI, a superset of the symbols).
# The package build runs our patches' own tests (libzmq's Unity style); libzmq's whole
# suite is left out. The test programs are kept in DIR/tests for our ctest.
# A stamp (DIR/stamp) records Debian's source version, the patches' digest and this
# script's; the packages are rebuilt when one of them changes (a security update of
# zeromq3 included), reinstalled when the machine's libzmq5 is not the one built.
# usage: setup-zmq-debs.sh [--check] DIR [JOBS]        (root on Debian 12)
#   --check: say what a run would do, change nothing; exit 0 when nothing is to be done,
#            1 when the packages would be rebuilt, 2 when only installed.
#   QEL_ZMQ_SOURCE_VERSION: Debian's zeromq3 version to compare with (default: the
#            highest libzmq5 in the machine's apt lists that is not ours).
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/steps.sh"
. "$HERE/debsrc.sh"
CHECK=0
if [ "${1:-}" = "--check" ]; then CHECK=1; shift; fi
DIR=$(realpath -m "$1")
JOBS=${2:-$(nproc)}
STAMP="$DIR/stamp"
SUFFIX=+qel1
WORK="$DIR/work"

PATCHES=$(ls "$HERE"/zmq-patches/*.patch | sort)
# shellcheck disable=SC2086
PATCH_SUM=$(cat $PATCHES | sha256sum | cut -c1-16)
RECIPE_SUM=$(cat "$HERE/setup-zmq-debs.sh" "$HERE/debsrc.sh" | sha256sum | cut -c1-16)

# Debian's version of zeromq3 as the machine's own lists know it (no network).
debian_version() {
  best=""
  for v in $(apt-cache madison libzmq5 2>/dev/null | awk -F'|' '{gsub(/ /, "", $2); print $2}' |
             grep -v -- "$SUFFIX" || true); do
    if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done
  echo "$best"
}
SRCVER=${QEL_ZMQ_SOURCE_VERSION:-$(debian_version)}
if [ -z "$SRCVER" ] && [ "$CHECK" -eq 0 ] && [ "$(id -u)" -eq 0 ]; then
  quiet apt-get update -q; SRCVER=$(debian_version)
fi
[ -n "$SRCVER" ] || fail "the apt lists know no libzmq5 from Debian: run apt-get update (as root)"
DEBVER="$SRCVER$SUFFIX"
ARCH=$(dpkg --print-architecture)
DEBS="$DIR/libzmq5_${DEBVER#*:}_$ARCH.deb $DIR/libzmq3-dev_${DEBVER#*:}_$ARCH.deb"

stamp_field() { sed -n "s/^$1=//p" "$STAMP" 2>/dev/null; }
why=""
if [ ! -f "$STAMP" ]; then why="no packages built yet in $DIR"
elif [ "$(stamp_field source)" != "$SRCVER" ]; then
  why="Debian's zeromq3 source version is $SRCVER, the stamp's $(stamp_field source)"
elif [ "$(stamp_field patches)" != "$PATCH_SUM" ]; then why="our libzmq patches changed"
elif [ "$(stamp_field recipe)" != "$RECIPE_SUM" ]; then why="the packaging recipe (this script) changed"
else
  for d in $DEBS; do [ -f "$d" ] || why="$(basename "$d") is missing"; done
fi
installed() { dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null | sed -n 's/^install ok installed //p'; }
install_why=""
for p in libzmq5 libzmq3-dev; do
  v=$(installed $p)
  [ "$v" = "$DEBVER" ] || install_why="${install_why:+$install_why, }$p is ${v:-not installed}"
done

if [ "$CHECK" -eq 1 ]; then
  if [ -n "$why" ]; then echo "rebuild: $why"; exit 1; fi
  if [ -n "$install_why" ]; then echo "install: $install_why, not $DEBVER"; exit 2; fi
  echo "up to date: libzmq5 and libzmq3-dev $DEBVER"; exit 0
fi
if [ -z "$why" ] && [ -z "$install_why" ]; then
  step "draft libzmq" "libzmq5 and libzmq3-dev $DEBVER installed, up to date"; exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "qel setup: the machine's libzmq is not the draft build $DEBVER (${why:-$install_why});" \
    "run as root: sh scripts/setup.sh" >&2
  exit 1
fi

if [ -n "$why" ]; then
  step "draft libzmq" "building Debian's zeromq3 $SRCVER as $DEBVER with the draft API ($why; a few minutes)"
  rm -rf "$WORK"
  log_start "$WORK/build.log"
  debsrc_fetch "$WORK" "zeromq3=$SRCVER"
  SRC=$(ls -d "$WORK"/src/zeromq3-*/ | head -n1)
  [ -f "$SRC/debian/rules" ] || fail "zeromq3 $SRCVER source not found in $WORK/src"
  export DEBIAN_FRONTEND=noninteractive
  quiet apt-get build-dep -y -q --no-install-recommends "$SRC"

  # Our patches join Debian's in debian/patches and apply on top of them, without fuzz.
  for p in $PATCHES; do
    name=$(basename "$p")
    cp "$p" "$SRC/debian/patches/$name"
    echo "$name" >>"$SRC/debian/patches/series"
    printf '$ quilt push --fuzz=0 %s\n' "$name" >>"$QEL_LOG"
    (cd "$SRC" && QUILT_PATCHES=debian/patches quilt --quiltrc=- push --fuzz=0 "$name") \
      >>"$QEL_LOG" 2>&1 </dev/null ||
      fail "our libzmq patch $name does not apply without fuzz to zeromq3 $SRCVER (see $QEL_LOG)"
  done
  # Debian's packaging, two changes: the draft API on; the tests run are our patches'
  # own (libzmq's whole suite would double the build on every fresh machine).
  RULES="$SRC/debian/rules"
  grep -q -- '--disable-Werror' "$RULES" || fail "zeromq3 $SRCVER: debian/rules has no configure line we know"
  sed -i 's/--disable-Werror/--disable-Werror --enable-drafts/' "$RULES"
  OURTESTS="tests/test_msg_bounds tests/test_immediate"
  awk -v tests="$OURTESTS" '
    /^override_dh_auto_test:/ { skip = 1
      print "override_dh_auto_test:"
      print "ifeq (,$(filter nocheck,$(DEB_BUILD_OPTIONS)))"
      print "\t$(MAKE) check VERBOSE=1 TESTS=\"" tests "\" check_PROGRAMS=\"" tests "\""
      print "endif"
      next }
    skip && /^$/ { skip = 0 }
    !skip { print }' "$RULES" >"$RULES.new"
  mv "$RULES.new" "$RULES"; chmod +x "$RULES"
  names=$(for p in $PATCHES; do basename "$p"; done | tr '\n' ' ')
  { printf 'zeromq3 (%s) %s; urgency=medium\n\n' "$DEBVER" "$VERSION_CODENAME"
    printf '  * Local build for qel: the draft API (--enable-drafts) and the patches\n'
    printf '    %s\n' "$names"
    printf '  * Tests: only those of these patches.\n\n'
    printf ' -- The qel developers <qel@example.org>  %s\n\n' "$(date -R)"
    cat "$SRC/debian/changelog"; } >"$SRC/debian/changelog.new"
  mv "$SRC/debian/changelog.new" "$SRC/debian/changelog"

  # A clean environment: a python3 earlier in PATH (pyenv) lacks asciidoc's modules.
  (cd "$SRC" && quiet env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$WORK" LC_ALL=C.UTF-8 \
    DEB_BUILD_OPTIONS="parallel=$JOBS noddebs" dpkg-buildpackage -b -uc -us)
  rm -f "$DIR"/libzmq*.deb
  for d in $DEBS; do
    cp "$WORK/src/$(basename "$d")" "$d" || fail "the build made no $(basename "$d")"
  done
  # The test programs libtool built (the real ones, not its wrapper scripts).
  rm -rf "$DIR/tests"; mkdir -p "$DIR/tests"
  for t in $OURTESTS; do
    cp "$SRC/tests/.libs/$(basename "$t")" "$DIR/tests/" || fail "no test program $t in the build"
  done
  printf "source=%s\npatches=%s\nrecipe=%s\nversion=%s\n" "$SRCVER" "$PATCH_SUM" "$RECIPE_SUM" \
    "$DEBVER" >"$STAMP"
  # The source and its build take some 250 MB; the packages, tests and log are kept.
  rm -rf "$WORK/src" "$WORK/apt"
  step "draft libzmq" "built $(cd "$DIR" && ls libzmq*.deb | tr '\n' ' ')in $DIR"
fi

step "draft libzmq" "installing libzmq5 and libzmq3-dev $DEBVER in place of Debian's"
export DEBIAN_FRONTEND=noninteractive
# shellcheck disable=SC2086
quiet apt-get install -y -q --no-install-recommends --allow-downgrades $DEBS
LIB=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/libzmq.so.5
nm -D --defined-only "$LIB" | grep -qw zmq_msg_set_routing_id ||
  fail "the installed $LIB lacks the draft API (no zmq_msg_set_routing_id)"
grep -qw ZMQ_MAXMSGTOTALSIZE /usr/include/zmq.h ||
  fail "the installed /usr/include/zmq.h lacks our patches (no ZMQ_MAXMSGTOTALSIZE)"
