"""The freeze watch excuses a failed timing judgement only when the machine froze while it was
measured or within the settle time before: first against a recorded freeze, to the millisecond,
then against the watching process itself, stopped as a paused machine would stop it."""

import os
import signal
import time

import pytest

from machine_freezes import FreezeWatch, MachineFroze, freeze_end_ns

MS = 1_000_000


def fails():
    assert False, "late by 40 ms"


def holds():
    assert True


def breaks():
    raise ValueError("the harness broke")


def outcome(run):
    """What `run()` ended with: its value, or the exception it raised. A MachineFroze is caught
    here too, so that an excuse given wrongly fails the test instead of skipping it."""
    try:
        return run()
    except (MachineFroze, AssertionError, ValueError) as e:
        return e


def judgement(watch, interval, body):
    def run():
        with watch.judged(*interval):
            body()
    return outcome(run)


def check(result, expected):
    """`expected`: None for a judgement that passed, else the type of what it raised."""
    if expected is None:
        assert result is None, repr(result)
        return
    assert type(result) is expected, repr(result)
    if expected is MachineFroze:
        assert str(result).startswith("timing not judged: the machine froze "), str(result)
        assert "failed with: late by 40 ms" in str(result), str(result)
    if expected is AssertionError:
        assert "late by 40 ms" in str(result)


# One freeze: the watch's 1 ms sleep from 10 000 ms ran 79 ms over, so the machine kept time
# again at 10 080 ms, and the settle time after it ends at 10 280 ms.
RECORDED = [(10_000 * MS, 79 * MS)]


@pytest.mark.parametrize("interval_ms, body, expected", [
    ((9_500, 9_999), fails, AssertionError),
    ((9_500, 10_000), fails, MachineFroze),
    ((9_900, 10_100), fails, MachineFroze),
    ((10_010, 10_020), fails, MachineFroze),
    ((10_280, 10_500), fails, MachineFroze),
    ((10_281, 10_500), fails, AssertionError),
    ((10_480, 10_600), fails, AssertionError),
    ((9_900, 10_100), holds, None),
    ((9_900, 10_100), breaks, ValueError),
], ids=["ended 1 ms before the freeze", "ended as the freeze began", "across the freeze", "inside the freeze",
        "began at the end of the settle time", "began 1 ms after the settle time", "began 0.4 s after the freeze",
        "held across the freeze", "harness error across the freeze"])
def test_a_recorded_freeze_excuses_only_a_failure_measured_in_it_or_its_settle_time(interval_ms, body, expected):
    result = judgement(FreezeWatch(recorded=RECORDED), tuple(t * MS for t in interval_ms), body)
    check(result, expected)
    if expected is MachineFroze:
        assert "froze 1 times (longest 79 ms over a 1 ms sleep)" in str(result), str(result)


def test_an_interval_that_ends_before_it_starts_is_refused():
    with pytest.raises(ValueError, match="ends before it starts"):
        with FreezeWatch(recorded=[]).judged(2 * MS, 1 * MS):
            pass


EVERY_50_MS = list(range(9_500, 11_001, 50))


@pytest.mark.parametrize("stamps_ms, length_ms, least, left_out_ms", [
    (EVERY_50_MS, 0, 0.5, [10_000, 10_050, 10_100, 10_150, 10_200, 10_250]),
    (EVERY_50_MS, 60, 0.5, [9_950, 10_000, 10_050, 10_100, 10_150, 10_200, 10_250]),
    (EVERY_50_MS[:10], 0, 0.5, []),
    (list(range(10_000, 10_551, 50)), 0, 0.5, [10_000, 10_050, 10_100, 10_150, 10_200, 10_250]),
    (list(range(10_000, 10_501, 50)), 0, 0.5, None),
    (EVERY_50_MS, 0, 0.9, None),
    ([], 0, 0.5, []),
], ids=["stamps", "intervals", "all before the freeze", "exactly the least left", "fewer than the least left",
        "a greater least", "no samples"])
def test_a_series_leaves_out_exactly_the_samples_in_a_freeze_and_its_settle_time(stamps_ms, length_ms, least,
                                                                                  left_out_ms):
    """`left_out_ms`: the stamps of the samples left out; None where the series is refused."""
    watch = FreezeWatch(recorded=RECORDED)
    starts = [t * MS for t in stamps_ms]
    result = outcome(lambda: watch.kept(starts, [s + length_ms * MS for s in starts], least=least))
    if left_out_ms is None:
        assert type(result) is MachineFroze, repr(result)
        assert str(result).startswith("timing not judged: the machine froze 1 times"), str(result)
        return
    assert result == [t not in left_out_ms for t in stamps_ms]


# Against the watching process itself.

@pytest.fixture
def watch():
    w = FreezeWatch()
    yield w
    w.close()


def pause(watch, seconds=0.08):
    """Pauses the watching process for `seconds`, as a paused machine would; returns (when it was
    stopped, when it went on) in CLOCK_MONOTONIC ns once the watch has noted the pause. A pause
    that lands between two of its sleeps goes unmeasured, as it would on a machine; it is then
    made once more."""
    for _ in range(5):
        time.sleep(0.1)  # the watch is in its loop
        noted = len(watch.freezes())
        stopped = time.monotonic_ns()
        os.kill(watch._proc.pid, signal.SIGSTOP)
        time.sleep(seconds)
        os.kill(watch._proc.pid, signal.SIGCONT)
        went_on = time.monotonic_ns()
        if any(overrun >= seconds * 1e9 - 5 * MS for _, overrun in watch.freezes()[noted:]):
            return stopped, went_on
    pytest.fail(f"the watch noted no pause of {seconds} s")


def wait_until(instant_ns):
    time.sleep(max(0, instant_ns - time.monotonic_ns()) / 1e9)


def interval_clear_of_freezes(watch, not_before_ns, length_ns=50 * MS, margin_ns=400 * MS):
    """A measured interval of `length_ns` from `not_before_ns` on, once it has passed, during which
    and `margin_ns` before which the watch saw no freeze: a machine busy with other work is
    waited out."""
    start = not_before_ns
    deadline = time.monotonic_ns() + 30_000 * MS
    while True:
        wait_until(start + length_ns)
        near = [f for f in watch.freezes() if f[0] <= start + length_ns and freeze_end_ns(f) + margin_ns >= start]
        if not near:
            return start, start + length_ns
        start = max(freeze_end_ns(f) for f in near) + margin_ns + 1
        if start > deadline:
            pytest.fail(f"the machine froze throughout 30 s: {near}")


def across(watch, paused):
    stopped, went_on = paused
    return stopped - 10 * MS, went_on


def settling(watch, paused):
    _, went_on = paused
    wait_until(went_on + 100 * MS)
    return went_on + 50 * MS, went_on + 100 * MS


def later(watch, paused):
    return interval_clear_of_freezes(watch, paused[1] + 400 * MS)


def now(watch, paused):
    return interval_clear_of_freezes(watch, time.monotonic_ns())


@pytest.mark.parametrize("paused, measured, body, expected", [
    (True, across, fails, MachineFroze),
    (True, settling, fails, MachineFroze),
    (True, later, fails, AssertionError),
    (False, now, fails, AssertionError),
    (True, across, holds, None),
    (True, across, breaks, ValueError),
], ids=["failed across a pause", "failed in the settle time after a pause", "failed 0.4 s after a pause",
        "failed on a machine that kept time", "held across a pause", "harness error across a pause"])
def test_the_watch_excuses_only_a_failure_measured_in_a_pause_or_its_settle_time(watch, paused, measured, body,
                                                                               expected):
    made = pause(watch) if paused else None
    check(judgement(watch, measured(watch, made), body), expected)


def test_a_series_measured_across_a_pause_leaves_out_only_the_samples_taken_in_it(watch):
    stopped, went_on = pause(watch)
    in_pause = (stopped + went_on) // 2
    start, end = later(watch, (stopped, went_on))
    assert outcome(lambda: watch.kept([in_pause, start], [in_pause, end])) == [False, True]
