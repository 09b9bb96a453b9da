#!/bin/sh
# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# qel as Debian packages, built with debhelper from debian/: libqel0, libqel-dev, qel and
# python3-qel, depending on the draft libzmq packages the set-up built (by version). The
# source tree is copied (build trees left out) and built in build/_pkg; the .debs, and the
# libzmq ones beside them, end in build/_pkg/debs: copy that folder to another host and
# `apt-get install ./*.deb` there. Then lintian (its errors fail, its warnings are listed)
# and systemd-analyze verify over the services' units.
# usage: sh scripts/package.sh        (root on Debian 12; runs scripts/setup.sh first)
#   QEL_JOBS: parallel build jobs (default: all cores)
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/steps.sh"
BUILD="$ROOT/build"
OUT="$BUILD/_pkg"
log_start "$BUILD/logs/package.log"
sh "$ROOT/scripts/setup.sh" "$BUILD"
version=$(sed -n 's/^project(qel VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
deb_version=$(dpkg-parsechangelog -l "$ROOT/debian/changelog" -S Version)
[ "$version" = "$deb_version" ] ||
  fail "debian/changelog says $deb_version, CMakeLists.txt $version: add a changelog entry"
step package "qel $version with debhelper in $OUT"
rm -rf "$OUT"; mkdir -p "$OUT/src" "$OUT/debs"
(cd "$ROOT" && tar -c --exclude='./build*' --exclude=./.git . ) | tar -x -C "$OUT/src"
(cd "$OUT/src" && quiet env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$OUT" LC_ALL=C.UTF-8 \
  DEB_BUILD_OPTIONS="parallel=${QEL_JOBS:-$(nproc)} noddebs" dpkg-buildpackage -b -uc -us)
cp "$OUT"/*.deb "$OUT/debs/"
rm -rf "$OUT/src"   # the copy and its build (some 400 MB)
cp "$BUILD"/_deps/zmq-debs/libzmq*.deb "$OUT/debs/"
for d in "$OUT"/debs/*.deb; do
  echo "   $(basename "$d"): $(du -k "$d" | cut -f1) KiB"
done

step package "lintian"
changes=$(ls "$OUT"/qel_*.changes)
rc=0
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 lintian --tag-display-limit 0 "$changes" \
  >"$OUT/lintian.txt" 2>&1 || rc=$?
cat "$OUT/lintian.txt" >>"$QEL_LOG"
if grep -q '^E:' "$OUT/lintian.txt"; then
  grep '^E:' "$OUT/lintian.txt" >&2
  fail "lintian found errors in the packages (all it said: $OUT/lintian.txt)"
fi
[ "$rc" -eq 0 ] || [ -s "$OUT/lintian.txt" ] || fail "lintian failed (exit status $rc) without a word"
warnings=$(grep -c '^W:' "$OUT/lintian.txt" || true)
echo "   lintian: no errors, $warnings warning(s)"
grep '^W:' "$OUT/lintian.txt" | sed 's/^/   /' || true

step package "systemd-analyze verify on the services' units"
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "   skipped: systemd-analyze is not installed (Debian's systemd package has it)"
else
  # A root holding the machine's own units (the targets ours name) and the qel package,
  # so the units are checked as installed, their ExecStart program included. Their man
  # page is checked by scripts/clean-root-test.sh (--man=no: the host has none).
  UROOT="$OUT/unit-root"
  rm -rf "$UROOT"; mkdir -p "$UROOT/lib/systemd/system"
  cp -r /lib/systemd/system/. "$UROOT/lib/systemd/system/"
  for d in "$OUT"/qel_*.deb; do dpkg-deb -x "$d" "$UROOT"; done
  units=$(dpkg-deb -c "$OUT"/qel_*.deb | awk '{print $NF}' | grep '^\./lib/systemd/system/.*\.service$' | cut -c2-)
  [ -n "$units" ] || fail "the qel package holds no systemd units"
  # shellcheck disable=SC2086
  if ! systemd-analyze verify --man=no --root="$UROOT" $units >"$OUT/verify.txt" 2>&1; then
    cat "$OUT/verify.txt" >&2
    fail "systemd-analyze verify found faults in the units"
  fi
  echo "   $(echo $units | wc -w) units verified: $(for u in $units; do basename "$u"; done | tr '\n' ' ')"
  rm -rf "$UROOT"
fi
echo "qel: packages in $OUT/debs"
