"""The interpreter ends while the AirPlay server's daemon threads (and a daemon thread running
the loop) are inside the bridge: the process exits cleanly, a call in progress finishes first,
and an atexit handler of the host that runs after the module's still reaches the loop's thread.
Each run is a process of its own."""
import subprocess

import pytest

from corvath_support import isolated_command

# A started bridge whose loop runs in a daemon thread, and daemon threads that play the AirPlay
# server: one callback after another until the script ends.
SERVING_AT_EXIT = """
import asyncio, sys, threading, time
from sonvale import corvath, config, xiaomi
from sonvale.audio_hub import AudioHub

speakers = {did: xiaomi.TargetController(did) for did in "AB"}
cfg = config.Config(config.GroupConfig(list(speakers)), web_port=80)
hub = AudioHub()
bridge = corvath.Corvath("10.0.0.2", corvath.GroupController(cfg, lambda: speakers), None, cfg,
                         hub)
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()
asyncio.run_coroutine_threadsafe(bridge.start(), loop).result(10)
server = bridge.airplay_server
server.is_playing = True
server.metadata = {"title": "Song", "artist": "Band"}
callbacks = {
    "metadata": lambda i: server.on_metadata_change({"title": str(i)}, None),
    "progress": lambda i: server.on_progress_change(i, 240000),
    "volume": lambda i: server.on_volume_change(-float(i % 30)),
    "start": lambda i: server.on_play_start(f"rtsp://airplay/{i}"),
    "pause": lambda i: server.on_play_pause(),
    "resume": lambda i: server.on_play_resume(),
    "stop": lambda i: server.on_play_stop(),
}
call = callbacks[sys.argv[1]]

def serve():
    i = 0
    while True:
        call(i)
        i += 1
        if i % 100 == 0:  # the stand-ins' own journals are no part of the relay
            hub.calls.clear()
            xiaomi.journal.clear()

for _ in range(4):
    threading.Thread(target=serve, daemon=True).start()
time.sleep(0.05)
"""

RUNS = 4


@pytest.mark.parametrize("callback", ["metadata", "progress", "volume", "start", "pause",
                                      "resume", "stop"])
def test_the_interpreter_exits_cleanly_while_threads_are_inside_a_callback(callback):
    command, env = isolated_command(SERVING_AT_EXIT, callback)
    runs = [subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             text=True) for _ in range(RUNS)]
    outcomes = []
    try:
        for run in runs:
            _, err = run.communicate(timeout=60)
            outcomes.append((run.returncode, err[-2000:]))
    finally:
        for run in runs:
            if run.poll() is None:
                run.kill()
                run.wait()
    assert [code for code, _ in outcomes] == [0] * RUNS, outcomes


# A server thread is inside a slow host call of the metadata callback when the script ends.
FINISHING_AT_EXIT = """
import threading, time
from sonvale import corvath, config
from sonvale.audio_hub import AudioHub

class SlowHub(AudioHub):
    def update_session_metadata(self, payload):
        inside.set()
        time.sleep(0.3)
        print("finished", payload["title"], flush=True)

inside = threading.Event()
bridge = corvath.Corvath("h", corvath.GroupController(config.Config(), dict), None, None,
                         SlowHub())
threading.Thread(target=bridge._on_metadata_change, args=({"title": "Song"}, None),
                 daemon=True).start()
inside.wait(10)
"""


def test_a_callback_in_progress_when_the_script_ends_finishes_before_the_interpreter_does():
    command, env = isolated_command(FINISHING_AT_EXIT)
    out = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["finished Song"]


# The host registered an atexit handler before it imported the module, so that it runs after the
# module's: it still stops the bridge on the loop's daemon thread.
STOPPED_AT_EXIT = """
import asyncio, atexit, threading, time

def stop_bridge():
    started = time.monotonic()
    asyncio.run_coroutine_threadsafe(bridge.stop(), loop).result(30)
    print("stopped", bridge.airplay_server is None, time.monotonic() - started < 10, flush=True)

atexit.register(stop_bridge)

from sonvale import corvath, config
bridge = corvath.Corvath("h", corvath.GroupController(config.Config(), dict))
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()
asyncio.run_coroutine_threadsafe(bridge.start(), loop).result(10)
"""


def test_an_atexit_handler_of_the_host_that_runs_after_the_modules_still_stops_the_bridge():
    command, env = isolated_command(STOPPED_AT_EXIT)
    out = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["stopped True True"]
