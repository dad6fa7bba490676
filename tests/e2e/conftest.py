import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cast import Cast  # noqa: E402
from fake_rtsp import FakePhone  # noqa: E402
from machine_freezes import FreezeWatch  # noqa: E402
from relvox import Relvox  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "realtime: judges wall-clock timing of a real-time playout; what was measured while the machine "
        "froze is not judged (see freeze_watch)")
    config.addinivalue_line(
        "markers", "flood: floods relvox at a fixed rate and judges what a phone achieves meanwhile; "
        "its figures hold on a machine that runs nothing else")


def pytest_collection_modifyitems(config, items):
    """With SV_E2E_SHARD=i/n set, this run keeps every n-th test counted from the i-th (from 0):
    n runs, each in a network namespace of its own, share the suite between them."""
    shard = os.environ.get("SV_E2E_SHARD")
    if not shard:
        return
    index, count = (int(x) for x in shard.split("/"))
    if not 0 <= index < count:
        raise pytest.UsageError(f"SV_E2E_SHARD={shard}: want i/n with 0 <= i < n")
    kept = [item for k, item in enumerate(items) if k % count == index]
    config.hook.pytest_deselected(items=[item for item in items if item not in kept])
    items[:] = kept


@pytest.fixture
def freeze_watch():
    """Watches the machine's time for the test: a timing assertion goes in
    `freeze_watch.judged(start_ns, end_ns)` with the interval it measured, or judges only the
    samples of a series that `freeze_watch.kept(...)` keeps."""
    watch = FreezeWatch()
    yield watch
    # Shown with a failure: whether, and when, the machine froze.
    print("freezes (CLOCK_MONOTONIC start ns, overrun ms):",
          [(start, round(overrun / 1e6, 1)) for start, overrun in watch.freezes()])
    watch.close()


@pytest.fixture
def relvox():
    """Factory: start relvox with the given arguments; every process is stopped at teardown."""
    started = []

    def start(*args, **kwargs):
        r = Relvox(*args, **kwargs)
        started.append(r)
        return r

    yield start
    for r in started:
        r.stop()


@pytest.fixture
def phone():
    """A fake phone's RTSP side on loopback; closed at teardown."""
    p = FakePhone()
    yield p
    p.close()


@pytest.fixture
def start_cast(relvox):
    """Factory: relvox with a media session opened (`Cast`); the fake RTSP phone closes at teardown."""
    made = []

    def start(*args, keys=True):
        made.append(Cast(relvox, *args, keys=keys))
        return made[-1]

    yield start
    for c in made:
        c.close()


@pytest.fixture
def no_sanitizer_quarantine(monkeypatch):
    """relvox started from here on keeps no freed memory in a sanitizer's quarantine, which would
    make its RSS grow for that reason alone."""
    options = [o for o in os.environ.get("ASAN_OPTIONS", "").split(":") if o]
    monkeypatch.setenv("ASAN_OPTIONS", ":".join(options + ["quarantine_size_mb=0", "thread_local_quarantine_size_kb=0"]))
