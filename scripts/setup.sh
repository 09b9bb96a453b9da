#!/bin/sh
# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# Install every Debian package that building, testing and running qel needs, then
# build Debian's libzmq with the draft API and our patches as Debian packages and install
# them system-wide in place of Debian's libzmq5 and libzmq3-dev (scripts/setup-zmq-debs.sh;
# the .debs stay in BUILD_DIR/_deps/zmq-debs). Re-running it is quick. Tool output goes to
# a log under the build tree (its path is printed; a failing step shows its tail).
# usage: scripts/setup.sh [BUILD_DIR]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
. "$ROOT/scripts/steps.sh"
BUILD=${1:-$ROOT/build}
log_start "$BUILD/logs/setup.log"
PKGS="build-essential cmake ninja-build pkg-config dpkg-dev debhelper dh-python quilt lintian debootstrap python3-zmq ca-certificates libsodium-dev libzmq3-dev cppzmq-dev libczmq-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libboost-dev libgtest-dev libgmock-dev libcli11-dev libbenchmark-dev iproute2 util-linux pybind11-dev python3-pybind11 python3-dev python3-numpy python3-pytest python3-mypy prometheus-cpp-dev libcivetweb-dev prometheus help2man man-db nftables clang libclang-rt-14-dev"
need=""
count=0
for p in $PKGS; do
  count=$((count + 1))
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need="$need $p"
done
if [ -z "$need" ]; then
  step packages "all $count installed"
elif [ "$(id -u)" -ne 0 ]; then
  step packages "missing:$need"
  echo "qel setup: missing packages; run as root:" >&2
  echo "  apt-get install -y --no-install-recommends$need" >&2
  exit 1
else
  step packages "installing$need"
  export DEBIAN_FRONTEND=noninteractive
  quiet apt-get update -q
  # shellcheck disable=SC2086
  quiet apt-get install -y -q --no-install-recommends $need
fi
sh "$ROOT/scripts/setup-zmq-debs.sh" "$BUILD/_deps/zmq-debs" "$(nproc)"
# Test-only: CZMQ with its draft API, for CURVE in zgossip (the secure-gossip interop tests).
sh "$ROOT/scripts/setup-czmq-draft.sh" "$BUILD/_deps/czmq-draft" "$BUILD/_deps/czmq-draft.work" "$(nproc)"
