# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
# Step headers and one quiet log for the set-up, demo and test scripts; sourced, not run.
# The tools' output (apt, dpkg-source, cmake, ninja, compilers, test runs) goes to $QEL_LOG;
# a failing step shows the log's tail. The first script of a run picks the log; the scripts
# it calls append to the same file.

# usage: log_start FILE
log_start() {
  if [ -z "${QEL_LOG:-}" ]; then
    QEL_LOG=$1
    export QEL_LOG
    mkdir -p "$(dirname "$QEL_LOG")"
    : >"$QEL_LOG"
    echo "qel: tool output goes to $QEL_LOG"
  fi
}

# usage: step NAME [WHAT...]      prints "== NAME: WHAT" and marks the log
step() {
  name=$1; shift
  if [ $# -gt 0 ]; then echo "== $name: $*"; else echo "== $name"; fi
  if [ -n "${QEL_LOG:-}" ]; then printf '\n==== %s %s\n' "$name" "$*" >>"$QEL_LOG"; fi
}

# usage: fail MESSAGE             the message and the log's tail on stderr, then exit 1
fail() {
  echo "qel: $1" >&2
  # Inside another script's quiet step this lands in the log, whose tail that script shows.
  if [ -z "${QEL_NESTED:-}" ]; then
    echo "qel: last lines of $QEL_LOG:" >&2
    tail -n 30 "$QEL_LOG" | sed 's/^/  | /' >&2
  fi
  exit 1
}

# usage: quiet COMMAND [ARGS...]  runs it with its output in the log; fails on non-zero status
quiet() {
  printf '$ %s\n' "$*" >>"$QEL_LOG"
  rc=0
  (QEL_NESTED=1; export QEL_NESTED; exec "$@") >>"$QEL_LOG" 2>&1 </dev/null || rc=$?
  [ "$rc" -eq 0 ] || fail "'$*' failed (exit status $rc)"
}
