#!/bin/sh
# Install every Debian package that building, testing and running qel needs, then
# build the draft libzmq into the build tree. Re-running it is quick.
# usage: scripts/setup.sh [BUILD_DIR]
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
PKGS="build-essential cmake ninja-build pkg-config dpkg-dev ca-certificates libsodium-dev libzmq3-dev cppzmq-dev libczmq-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libboost-dev libgtest-dev libgmock-dev libcli11-dev libbenchmark-dev iproute2 util-linux"
need=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need="$need $p"
done
if [ -n "$need" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "qel setup: missing packages; run as root:" >&2
    echo "  apt-get install -y --no-install-recommends$need" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q && apt-get install -y -q --no-install-recommends $need
fi
PREFIX="$BUILD/_deps/zmq-draft"
if [ ! -e "$PREFIX/lib/libzmq.so.5" ] && [ "$(id -u)" -ne 0 ]; then
  # apt-get source and the sandboxed download want root only for the private lists' owner;
  # an ordinary user can still build, so go on.
  :
fi
sh "$ROOT/scripts/setup-zmq-draft.sh" "$PREFIX" "$BUILD/_deps/zmq-draft.work" "$(nproc)"
