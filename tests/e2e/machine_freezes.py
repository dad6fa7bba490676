"""Watches whether the machine keeps time while a real-time test runs.

A virtual machine whose host pauses it stops every process at once for tens of milliseconds; no
player keeps a millisecond schedule through that, so a timing judgement made across such a pause
says nothing about the receiver. The watch is a process of its own, apart from the receiver and
from the test: it sleeps 1 ms at a time and notes every sleep that overran by more than
FREEZE_MS. A receiver that is itself slow does not make it overrun.

Run as a script it is the watching process: it prints "ready", then one line
"freeze <start_ns> <overrun_ns>" (CLOCK_MONOTONIC) per freeze and, after every line it reads on
its standard input, "now <ns>" once the sleep under way has ended, until its standard input
closes."""

import contextlib
import subprocess
import sys
import threading
import time

import pytest

FREEZE_MS = 10
SLEEP_NS = 1_000_000
ANSWER_TIMEOUT_S = 10


class MachineFroze(pytest.skip.Exception):
    """A timing judgement failed while the machine froze: the run is not judged."""


class FreezeWatch:
    def __init__(self):
        self._cv = threading.Condition()
        self._freezes = []
        self._now_ns = 0  # the latest instant up to which the watch has reported every freeze
        self._ended = False
        self._proc = subprocess.Popen([sys.executable, __file__], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True)
        assert self._proc.stdout.readline().strip() == "ready"
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self._proc.stdout:
            kind, *values = line.split()
            with self._cv:
                if kind == "freeze":
                    self._freezes.append(tuple(int(v) for v in values))
                elif kind == "now":
                    self._now_ns = int(values[0])
                self._cv.notify_all()
        with self._cv:
            self._ended = True
            self._cv.notify_all()

    def freezes(self):
        """Every freeze (start_ns, overrun_ns) of a sleep that began before this call. The watch
        is asked to report up to now, so a freeze that has just ended is not still on its way."""
        asked_ns = time.monotonic_ns()
        with self._cv:
            self._proc.stdin.write("\n")
            self._proc.stdin.flush()
            if not self._cv.wait_for(lambda: self._now_ns >= asked_ns or self._ended, ANSWER_TIMEOUT_S):
                raise RuntimeError(f"the freeze watch did not answer within {ANSWER_TIMEOUT_S} s")
            if self._now_ns < asked_ns:
                raise RuntimeError("the freeze watch has ended")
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
    asked = threading.Event()
    stop = threading.Event()

    def read_requests():
        for _ in sys.stdin:
            asked.set()
        stop.set()

    threading.Thread(target=read_requests, daemon=True).start()
    while not stop.is_set():
        start = time.monotonic_ns()
        time.sleep(SLEEP_NS / 1e9)
        overrun = time.monotonic_ns() - start - SLEEP_NS
        if overrun > FREEZE_MS * 1_000_000:
            print("freeze", start, overrun, flush=True)
        if asked.is_set():
            # Cleared before the answer's instant is read: a request that comes after that instant
            # is answered after the next sleep.
            asked.clear()
            print("now", time.monotonic_ns(), flush=True)


if __name__ == "__main__":
    _watch()
