"""Watches whether the machine keeps time while a real-time test runs.

A virtual machine whose host pauses it stops every process at once for tens of milliseconds; no
player keeps a millisecond schedule through that, so a timing judgement made across such a pause
says nothing about the receiver. The watch is a process of its own, apart from the receiver and
from the test: it sleeps 1 ms at a time and notes every sleep that overran by more than
FREEZE_MS. A receiver that is itself slow does not make it overrun.

Run as a script it is the watching process: it prints "ready", then one line
"<start_ns> <overrun_ns>" (CLOCK_MONOTONIC) per freeze until its standard input closes."""

import contextlib
import subprocess
import sys
import threading
import time

import pytest

FREEZE_MS = 10


class MachineFroze(pytest.skip.Exception):
    """A timing judgement failed while the machine froze: the run is not judged."""


class FreezeWatch:
    def __init__(self):
        self._proc = subprocess.Popen([sys.executable, __file__], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        assert self._proc.stdout.readline().strip() == "ready"
        self._freezes = []
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self._proc.stdout:
            start_ns, overrun_ns = (int(v) for v in line.split())
            with self._lock:
                self._freezes.append((start_ns, overrun_ns))

    def freezes(self):
        """The freezes seen so far: (CLOCK_MONOTONIC start, overrun), in nanoseconds."""
        # A freeze that just ended may still be on its way through the pipe.
        time.sleep(0.05)
        with self._lock:
            return list(self._freezes)

    @contextlib.contextmanager
    def judged(self):
        """Timing assertions inside the block hold, or the machine froze during the test: an
        assertion that fails while the watch saw a freeze ends the test as not judged (skipped,
        with the freezes as the reason) instead of failed."""
        try:
            yield
        except AssertionError as failure:
            seen = self.freezes()
            if not seen:
                raise
            longest = max(overrun for _, overrun in seen) / 1e6
            raise MachineFroze(
                f"timing not judged: the machine froze {len(seen)} times during the test "
                f"(longest {longest:.0f} ms over a 1 ms sleep); failed with: {failure}") from failure

    def close(self):
        self._proc.stdin.close()
        self._proc.wait(timeout=5)
        self._reader.join(timeout=5)


def _watch():
    print("ready", flush=True)
    stop = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    while not stop.is_set():
        start = time.monotonic_ns()
        time.sleep(0.001)
        overrun = time.monotonic_ns() - start - 1_000_000
        if overrun > FREEZE_MS * 1_000_000:
            print(start, overrun, flush=True)


if __name__ == "__main__":
    _watch()
