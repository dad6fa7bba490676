"""The freeze watch excuses a failed timing judgement only when the machine really froze: a
stopped watching process stands in for a paused machine."""

import os
import signal
import time

import pytest

from machine_freezes import FreezeWatch, MachineFroze


@pytest.fixture
def watch():
    w = FreezeWatch()
    yield w
    w.close()


def freeze(watch, seconds):
    """Pauses the watching process for `seconds`, as a paused machine would, and waits until the
    watch has noted a freeze at least that long. A pause that lands between two of its sleeps
    goes unmeasured, as it would on a machine; it is then made once more."""
    for _ in range(5):
        time.sleep(0.1)  # the watch is in its loop
        noted = len(watch.freezes())
        os.kill(watch._proc.pid, signal.SIGSTOP)
        time.sleep(seconds)
        os.kill(watch._proc.pid, signal.SIGCONT)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if any(overrun >= seconds * 1e9 - 5e6 for _, overrun in watch.freezes()[noted:]):
                return
    pytest.fail(f"the watch noted no pause of {seconds} s")


def test_a_failed_judgement_on_a_machine_that_kept_time_fails(watch):
    time.sleep(0.3)
    try:
        with watch.judged():
            assert False, "late by 40 ms"
    except MachineFroze:
        # Only if this machine did pause meanwhile.
        assert watch.freezes()
    except AssertionError as failure:
        assert "late by 40 ms" in str(failure)


def test_a_failed_judgement_across_a_freeze_is_not_judged(watch):
    freeze(watch, 0.08)
    with pytest.raises(MachineFroze, match=r"timing not judged: the machine froze .*late by 40 ms"):
        with watch.judged():
            assert False, "late by 40 ms"


def test_a_judgement_that_holds_across_a_freeze_passes(watch):
    freeze(watch, 0.08)
    with watch.judged():
        assert True


def test_failures_other_than_assertions_are_never_excused(watch):
    freeze(watch, 0.08)
    with pytest.raises(ValueError):
        with watch.judged():
            raise ValueError("the harness broke")
