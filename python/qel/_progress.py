# SPDX-License-Identifier: MPL-2.0
# SPDX-FileCopyrightText: 2026-2027 The qel developers
"""Progress of a counted transfer, as the qel program shows it: on stderr a bar with the
rate on a terminal, a plain line every tenth of the way otherwise; the closing line, the
result, on stdout."""
import sys

from ._qel import Stopwatch


class Progress:
    def __init__(self, what, total):
        self.what = what
        self.total = total
        self.count = 0
        self.bytes = 0
        self._tty = sys.stderr.isatty()
        self._clock = Stopwatch()
        self._clock.start()
        self._last_draw = 0.0

    def abandon(self):
        """Ends a bar drawn on a terminal, before an error line."""
        if self._tty and self.count > 0:
            sys.stderr.write("\n")

    def step(self, nbytes):
        self.count += 1
        self.bytes += nbytes
        if self._tty:
            if self.count == self.total or self._clock.accum() - self._last_draw > 0.1:
                self._last_draw = self._clock.accum()
                self._draw()
        elif self.total >= 10 and self.count % (self.total // 10) == 0 and self.count != self.total:
            sys.stderr.write(f"{self.what} {self.count}/{self.total}\n")

    def finish(self):
        self._clock.stop()
        if self._tty:
            sys.stderr.write("\n")
        secs = self._clock.accum()
        mbs = self.bytes / secs / 1e6 if secs > 0 else 0.0
        sys.stdout.write(f"{self.what} {self.count} messages, {self.bytes} bytes in {secs:.3f} s: "
                         f"{self._clock.hz(self.count):.0f} msg/s, {mbs:.2f} MB/s\n")
        sys.stdout.flush()

    def _draw(self):
        hz = self._clock.hz(self.count)
        if self.total == 0:
            sys.stderr.write(f"\r{self.what} {self.count} {hz:.0f} msg/s")
            return
        width = 30
        done = width * self.count // self.total
        sys.stderr.write(f"\r{self.what} [{'#' * done}{' ' * (width - done)}] "
                         f"{self.count}/{self.total} {hz:.0f} msg/s")
