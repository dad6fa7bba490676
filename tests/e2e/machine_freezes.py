"""Watches whether the machine keeps time while a real-time test runs.

A virtual machine whose host pauses it stops every process at once for tens of milliseconds; no
player keeps a millisecond schedule through that, so a timing judgement of what was measured
during such a pause, or while the receiver was catching up after it, says nothing about the
receiver. The watch is a process of its own, apart from the receiver and from the test: it
sleeps 1 ms at a time and notes every sleep that overran by more than FREEZE_MS. A receiver
that is itself slow does not make it overrun.

A freeze excuses only what was measured while it lasted or within the settle time after it:
`judged(start_ns, end_ns)` for one measurement, `kept(...)` for a series of stamped samples.
Every instant is CLOCK_MONOTONIC in nanoseconds (time.monotonic_ns(), or time.monotonic() x 1e9).

Run as a script it is the watching process: it prints "ready", then one line
"freeze <start_ns> <overrun_ns>" per freeze and, after every line it reads on its standard
input, "now <ns>" once the sleep under way has ended, until its standard input closes."""

import contextlib
import subprocess
import sys
import threading
import time

import pytest

FREEZE_MS = 10
SETTLE_MS = 200
SLEEP_NS = 1_000_000
ANSWER_TIMEOUT_S = 10


class MachineFroze(pytest.skip.Exception):
    """A timing judgement failed, or too few samples were left to judge, because the machine froze
    while it was measured: the run is not judged."""


def freeze_end_ns(freeze):
    """When a freeze (start_ns, overrun_ns) had ended: the watch's sleep ran that much over 1 ms."""
    start_ns, overrun_ns = freeze
    return start_ns + SLEEP_NS + overrun_ns


class FreezeWatch:
    """The freezes of the machine since the watch started, and the judgements they excuse.
    `recorded`: a list of freezes (start_ns, overrun_ns) to judge by instead of watching."""

    def __init__(self, recorded=None):
        self._cv = threading.Condition()
        self._proc = None
        if recorded is not None:
            self._freezes = list(recorded)
            return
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
        if self._proc is None:
            return list(self._freezes)
        asked_ns = time.monotonic_ns()
        with self._cv:
            self._proc.stdin.write("\n")
            self._proc.stdin.flush()
            if not self._cv.wait_for(lambda: self._now_ns >= asked_ns or self._ended, ANSWER_TIMEOUT_S):
                raise RuntimeError(f"the freeze watch did not answer within {ANSWER_TIMEOUT_S} s")
            if self._now_ns < asked_ns:
                raise RuntimeError("the freeze watch has ended")
            return list(self._freezes)

    @staticmethod
    def _overlapping(freezes, interval, settle_ms):
        """The freezes that, extended by the settle time after them, overlap the interval."""
        start_ns, end_ns = interval
        settle_ns = settle_ms * 1_000_000
        return [f for f in freezes if f[0] <= end_ns and freeze_end_ns(f) + settle_ns >= start_ns]

    @contextlib.contextmanager
    def judged(self, start_ns, end_ns, settle_ms=SETTLE_MS):
        """Timing assertions inside the block judge what was measured in [start_ns, end_ns]. One
        that fails ends the test as not judged (skipped, with the freezes as the reason) only if
        the machine froze within that interval or less than `settle_ms` before it; any other
        failure fails."""
        interval = _interval(start_ns, end_ns)
        try:
            yield
        except AssertionError as failure:
            during = self._overlapping(self.freezes(), interval, settle_ms)
            if not during:
                raise
            raise MachineFroze(
                f"timing not judged: the machine froze {_described(during)} while it was measured or "
                f"within {settle_ms} ms before; failed with: {failure}") from failure

    def kept(self, start_ns, end_ns=None, least=0.5, settle_ms=SETTLE_MS):
        """Which samples of a timing series to judge: sample k was measured in [start_ns[k],
        end_ns[k]] (at the instant start_ns[k] without `end_ns`). A sample measured while the
        machine froze or within `settle_ms` after is left out; returns one bool per sample, True
        for those to judge. When fewer than `least` of the samples are left, the series is not
        judged: raises MachineFroze with the freezes as the reason."""
        starts = list(start_ns)
        ends = starts if end_ns is None else list(end_ns)
        if len(ends) != len(starts):
            raise ValueError(f"{len(starts)} starts and {len(ends)} ends")
        intervals = [_interval(s, e) for s, e in zip(starts, ends)]
        seen = self.freezes()
        hit = [self._overlapping(seen, interval, settle_ms) for interval in intervals]
        keep = [not h for h in hit]
        if sum(keep) < least * len(keep):
            during = sorted({f for h in hit for f in h})
            raise MachineFroze(
                f"timing not judged: the machine froze {_described(during)} while the series was measured; "
                f"{sum(keep)} of {len(keep)} samples were measured apart from the freezes and their "
                f"{settle_ms} ms settle time, fewer than {least:.0%}")
        return keep

    def close(self):
        if self._proc is None:
            return
        self._proc.stdin.close()
        self._proc.wait(timeout=5)
        self._reader.join(timeout=5)


def only(values, kept):
    """The values of a series whose flag in `kept` (FreezeWatch.kept) is set."""
    return [v for v, k in zip(values, kept) if k]


def _interval(start_ns, end_ns):
    start_ns, end_ns = int(start_ns), int(end_ns)
    if end_ns < start_ns:
        raise ValueError(f"a measured interval that ends before it starts: [{start_ns}, {end_ns}]")
    return start_ns, end_ns


def _described(freezes):
    longest = max(overrun for _, overrun in freezes) / 1e6
    return f"{len(freezes)} times (longest {longest:.0f} ms over a 1 ms sleep)"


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
