#!/bin/sh
# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# The libzmq packages are rebuilt when Debian's zeromq3 source version is not the one
# their stamp records (a security update), and left alone when it is: the set-up's check
# mode on a copy of the real stamp, then on copies that differ.
# usage: zmq_debs_stamp.sh SETUP_ZMQ_DEBS_SCRIPT DEBS_DIR SCRATCH_DIR
set -eu
SCRIPT=$1; DEBS=$2; WORK=$3
rm -rf "$WORK"; mkdir -p "$WORK"
[ -f "$DEBS/stamp" ] || { echo "no stamp in $DEBS: run sh scripts/setup.sh first" >&2; exit 1; }
for d in "$DEBS"/*.deb; do ln -s "$d" "$WORK/"; done
recorded=$(sed -n 's/^source=//p' "$DEBS/stamp")
expect() { # status, text, what
  rc=0; out=$(sh "$SCRIPT" --check "$WORK" 2>&1) || rc=$?
  [ "$rc" -eq "$1" ] || { echo "FAIL $3: exit $rc, not $1: $out" >&2; exit 1; }
  case "$out" in *"$2"*) echo "ok $3: $out" ;; *) echo "FAIL $3: '$out' lacks '$2'" >&2; exit 1 ;; esac
}
cp "$DEBS/stamp" "$WORK/stamp"
expect 0 "up to date" "the stamp as built"
sed "s/^source=.*/source=0.0-0/" "$DEBS/stamp" >"$WORK/stamp"
expect 1 "rebuild: Debian's zeromq3 source version is $recorded, the stamp's 0.0-0" \
  "a stamp recording another source version"
cp "$DEBS/stamp" "$WORK/stamp"
QEL_ZMQ_SOURCE_VERSION="$recorded+deb12u1"; export QEL_ZMQ_SOURCE_VERSION
expect 1 "source version is $recorded+deb12u1, the stamp's $recorded" "Debian's source moved on"
unset QEL_ZMQ_SOURCE_VERSION
sed "s/^patches=.*/patches=0000/" "$DEBS/stamp" >"$WORK/stamp"
expect 1 "rebuild: our libzmq patches changed" "a stamp of other patches"
rm -rf "$WORK"
