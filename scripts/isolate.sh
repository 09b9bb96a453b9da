#!/bin/sh
# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# Runs a command in a private network namespace with only loopback up, so nothing it
# does (discovery broadcasts included) can reach a real network.
# usage: scripts/isolate.sh COMMAND [ARGS...]
set -eu
inner='ip link set lo up && exec "$@"'
if [ "$(id -u)" -eq 0 ] && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c "$inner" isolate "$@"
elif unshare -rn true 2>/dev/null; then
  exec unshare -rn sh -c "$inner" isolate "$@"
fi
echo "qel: no private network namespace available here (needs root or user namespaces);" >&2
echo "qel: restricting discovery to loopback with ZSYS_INTERFACE=lo" >&2
ZSYS_INTERFACE=lo exec "$@"
