"""Playout of a whole media session on a device that keeps its own time: the fake phone streams
tone bursts in real time, the receiver plays them through the paced fake audio host of
paced_playout_harness, and the test reads back what the device rendered and when.

With the phone's timer server and time offset, every burst must leave the device when its
timestamp says; without them, the playout queue must be held at its target depth."""

import dataclasses
import json
import math
import os
import struct
import time

import numpy as np
import pytest

import media_stream as ms
from fake_timer_server import FakeTimerServer
from machine_freezes import only
from relvox import ROOT, Relvox
from test_media_session import start_stream

RATE = 48000
FRAME_US = 1_000_000 / RATE
AAC_FRAME = 1024
AAC_FRAME_US = AAC_FRAME * FRAME_US


def harness_path():
    """PACED_PLAYOUT_HARNESS, else the harness of the build that RELVOX comes from, else dev's."""
    if "PACED_PLAYOUT_HARNESS" in os.environ:
        return os.environ["PACED_PLAYOUT_HARNESS"]
    build = os.path.join(ROOT, "build", "dev")
    if "RELVOX" in os.environ:
        build = os.path.dirname(os.path.dirname(os.path.abspath(os.environ["RELVOX"])))
    return os.path.join(build, "tests", "harness_paced", "paced_playout_harness")


pytestmark = [
    pytest.mark.skipif(not os.path.exists(harness_path()), reason="paced_playout_harness not built"),
    pytest.mark.realtime,
]


class PacedHarness(Relvox):
    """paced_playout_harness in place of relvox: same event reading, another binary."""

    def __init__(self, *args):
        self._spawn([harness_path(), *args])

    def _request_stop(self):
        self.send_line("quit")


class Rendering:
    """What the device rendered: left-channel samples and the playback instant of each one."""

    def __init__(self, prefix):
        with open(prefix + ".json") as f:
            summary = json.load(f)
        samples = np.fromfile(prefix + ".f32", dtype="<f4").reshape(-1, summary["channels"])
        self.buffer_frames = summary["buffer_frames"]
        self.callbacks = np.array(summary["callbacks"], dtype=np.int64).reshape(-1, 2)
        self.left = samples[:, 0]
        assert len(self.left) == len(self.callbacks) * self.buffer_frames

    def playback_ns(self, frame):
        """CLOCK_MONOTONIC instant at which rendered frame `frame` is heard: the instant of its
        buffer's first frame plus its place in the buffer."""
        c, i = divmod(frame, self.buffer_frames)
        return int(self.callbacks[c][0]) + i * 1e9 / RATE

    @property
    def depths(self):
        return self.callbacks[:, 1]


# The test signal: silence with 40 ms bursts of a 1 kHz tone every 250 ms, the first at 100 ms.
FIRST_BURST, BURST_EVERY, BURST_LENGTH = 4800, 12000, 1920


def burst_signal(seconds):
    n = np.arange(int(seconds * RATE))
    into = (n - FIRST_BURST) % BURST_EVERY
    on = (n >= FIRST_BURST) & (into < BURST_LENGTH)
    x = np.where(on, 0.5 * np.cos(2 * np.pi * 1000 * into / RATE), 0.0).astype(np.float32)
    return np.stack([x, x], axis=1)


def onsets(x, level=0.1, quiet=2400):
    """Frame indexes where |x| first exceeds `level` after at least `quiet` frames below it."""
    loud = np.flatnonzero(np.abs(x) > level)
    if len(loud) == 0:
        return []
    gaps = np.diff(loud, prepend=-quiet - 1)
    return [int(i) for i in loud[gaps > quiet]]


@pytest.fixture(scope="module")
def bursts(tmp_path_factory):
    """The AAC stream of the burst signal and its decoded reference: (ADTS frames, onsets of the
    decoded audio in frames)."""
    d = tmp_path_factory.mktemp("paced")
    raw, aac = str(d / "bursts.f32"), str(d / "bursts.aac")
    burst_signal(7.0).tofile(raw)
    ms.ffmpeg("-f", "f32le", "-ar", str(RATE), "-ac", "2", "-i", raw, "-c:a", "aac", "-f", "adts", aac)
    with open(aac, "rb") as f:
        frames = ms.adts_frames(f.read())
    reference = ms.reference_f32(aac)[:, 0]
    found = onsets(reference)
    assert len(found) == 28, found  # one per burst of the 7 s signal
    return frames, found


def pts_us(frame):
    """Presentation time of AAC frame `frame` as the receiver reads it from its PES (one frame per
    PES, PTS 90000 + 1920 per frame at 90 kHz), in microseconds, truncated."""
    return (90000 + frame * 1920) * 1_000_000 // 90000


def rtp_packets(frames):
    """One '$'-framed RTP packet per AAC frame (its whole PES), so each frame can be sent at its
    own time."""
    out, counter = [], 0
    for k, frame in enumerate(frames):
        pts = 90000 + k * 1920
        ts, counter = ms.ts_packets(ms.pes_packet(frame, pts), counter)
        rtp = struct.pack(">BBHII", 0x80, 0x21, k & 0xFFFF, pts & 0xFFFFFFFF, 0x5EED) + b"".join(ts)
        out.append(b"$\x00" + struct.pack(">H", len(rtp)) + rtp)
    return out


def send_in_real_time(sock, packets, start_ns):
    """Sends packet k at start_ns + k AAC frames (CLOCK_MONOTONIC), like a phone encoding live;
    returns the instants at which each packet had been handed to the socket."""
    sent = []
    for k, packet in enumerate(packets):
        wait = (start_ns + k * AAC_FRAME_US * 1000 - time.monotonic_ns()) / 1e9
        if wait > 0:
            time.sleep(wait)
        sock.sendall(packet)
        sent.append(time.monotonic_ns())
    return np.array(sent, dtype=np.int64)


@pytest.fixture
def playout(phone, tmp_path):
    """Starts the harness towards the phone; yields (start(latency_us) -> (harness, rtsp), prefix)."""
    started = []
    prefix = str(tmp_path / "rendered")

    def start(latency_us):
        h = PacedHarness("--port", phone.port, "--out", prefix, "--latency-us", latency_us)
        started.append(h)
        conn = phone.accept_rtsp()
        h.wait_event("status")
        return h, conn

    yield start, prefix
    for h in started:
        h.stop()
        assert "Sanitizer" not in h.stderr(), h.stderr()


def dump(h, prefix):
    n = len(h.named("harness_dumped"))
    h.send_line("dump")
    h.wait_for(lambda e: e.get("event") == "harness_dumped" and len(h.named("harness_dumped")) > n)
    return Rendering(prefix)


def send_start_between_callbacks(h, prefix, latency_us, after_ns):
    """A sending start after `after_ns` at which frames (one per two 512-frame callbacks) reach the
    queue half-way between two callbacks. A push that coincides with a callback makes it find the
    queue locked and play a silent buffer; with phone and device on the same clock, one that
    coincides once would coincide every time."""
    h.wait_event("audio_output_callback_started")
    # The event can reach us before the harness has logged that first callback.
    deadline = time.monotonic() + 5
    rendering = dump(h, prefix)
    while len(rendering.callbacks) == 0 and time.monotonic() < deadline:
        time.sleep(0.02)
        rendering = dump(h, prefix)
    assert len(rendering.callbacks) > 0, "the device never called back"
    period_ns = rendering.buffer_frames * 1e9 / RATE
    first_call_ns = int(rendering.callbacks[0][0]) - latency_us * 1000
    return int(first_call_ns + (math.ceil((after_ns - first_call_ns) / period_ns) + 0.5) * period_ns)


def judge_output_latency(freeze_watch, h, sync, rendering, latency_us):
    """The device's latency as the receiver measured it, from the first callback until it
    reported it: the configured latency, less however late the measuring calls came."""
    first_call_ns = int(rendering.callbacks[0][0]) - latency_us * 1000
    with freeze_watch.judged(first_call_ns, h.arrival_ns(sync)):
        assert latency_us / 1000 - 2 < sync["output_latency_ms"] <= latency_us / 1000


def set_parameter(conn, body):
    conn.reply_to(conn.request("SET_PARAMETER", body=body))


SERVER_OFFSET_US = 7_000_000_000  # the phone's timer clock runs 7000 s ahead of CLOCK_MONOTONIC


@pytest.mark.parametrize("latency_us", [20_000, 45_000], ids=["20ms", "45ms"])
def test_bursts_leave_the_device_at_their_sender_clock_due_time(playout, phone, bursts, latency_us,
                                                               freeze_watch):
    frames, reference_onsets = bursts
    start, prefix = playout
    h, conn = start(latency_us)
    with FakeTimerServer(offset_us=SERVER_OFFSET_US) as server:
        set_parameter(conn, f"wfd_timer_server_port: 0:{server.address[1]}\r\n")
        _, audio = start_stream(phone, conn, h)
        h.wait_event("clock_synchronized", timeout=10)

        # The phone wants frame 0 played 400 ms after it starts sending: it announces the offset
        # from its stream's timestamps to its timer clock.
        send_start_ns = send_start_between_callbacks(h, prefix, latency_us, time.monotonic_ns() + 100_000_000)
        first_due_server_us = server.server_time_us(send_start_ns) + 400_000
        time_offset = first_due_server_us - pts_us(0)
        set_parameter(conn, f"wfd_timeoffset: {time_offset}\r\n")
        assert h.wait_event("presentation_clock_updated")["time_offset_us"] == time_offset
        sent_ns = send_in_real_time(audio, rtp_packets(frames), send_start_ns)

        sync = h.wait_event("audio_synchronization_started")
        assert sync["synchronization_mode"] == "sender_clock"

        def server_us(monotonic_ns):
            return SERVER_OFFSET_US + (monotonic_ns - server.epoch_ns) / 1000

        # The device must have played past the last burst's due time (plus its own latency).
        last_due = pts_us(len(frames)) + time_offset
        while True:
            rendering = dump(h, prefix)
            if len(rendering.callbacks) and server_us(rendering.callbacks[-1][0]) > last_due + 50_000:
                break
            time.sleep(0.1)

        heard_ns = [rendering.playback_ns(m) for m in onsets(rendering.left)]
        heard = [server_us(t) for t in heard_ns]

    judge_output_latency(freeze_watch, h, sync, rendering, latency_us)
    # Burst j's onset is decoded frame m of the stream; it is due at its AAC frame's presentation
    # time plus its place in that frame, moved onto the timer clock by the announced offset.
    due = [pts_us(m // AAC_FRAME) + (m % AAC_FRAME) * FRAME_US + time_offset for m in reference_onsets]
    assert len(heard) == len(due), (heard, due)
    errors = [round(a - b) for a, b in zip(heard, due)]
    print(f"onset errors (us), latency {latency_us} us: {errors}")
    # Each onset is judged unless the machine froze between the phone sending its AAC frame and
    # the device playing it, or in the time before that which the locked playout needs to recover
    # from a freeze: the device here keeps its ideal schedule through a freeze, so the late
    # callbacks after it can leave playout up to 25 ms off, an error that locked pacing leaves to
    # its rate correction (time constant 12 s), within 2 ms again after some 30 s.
    kept = freeze_watch.kept([sent_ns[m // AAC_FRAME] for m in reference_onsets], heard_ns,
                             settle_ms=30_000)
    assert max(abs(e) for e in only(errors, kept)) <= 2000, f"errors {errors}, judged {kept}"


# Buffer-window pacing holds the queue at target = round((800 ms - output latency) x 48) frames.
# The depth a callback finds has a saw tooth of half an AAC frame: a 1024-frame frame arrives
# every other 512-frame callback. What the pacing holds is the depth over whole AAC frames, so the
# test averages it over 128 callbacks (64 AAC frames; a frame pushed one callback early or late
# moves that mean by 1024 / 128 = 8 frames).
#
# Playout starts at the first callback that finds the target: the queue has grown in whole AAC
# frames, so the first depth D is the first multiple of 1024 at or above the target, and the
# mean sits at D - 256. With a latency of 16 ms (target 37632 = 36.75 x 1024) that is the target
# itself. With 12 ms (target 37824, D = 37888) it is 192 frames low: the callbacks at D - 512 read
# 1 - 448 / 576000 slow while those at D are inside the 96-frame window, raising the mean by
# 448 x 512 / 576000 frames per AAC frame (19 frames/s) until the ones at D leave the window too,
# at 160 low (1.7 s); from there both halves correct, the mean closing on the target with a time
# constant of 576000 / 48000 = 12 s: within 96 after some 8 s.
#
# A callback that finds the queue locked by the media reader plays a silent buffer and takes
# nothing, so the stream is one buffer (512 frames) later from then on, which the pacing then
# works off at its slow rate. Such a buffer shows as 512 zeros amid the tone; every window's bound
# grows by 512 frames for each one before it, and windows that hold one are not judged.
#
# A phone that falls behind its schedule (this one is a Python thread on a busy machine) leaves
# the queue short by what it has not sent yet, which no pacing can help; the depth is judged with
# the AAC frames that were due from the phone by each callback but not yet sent counted in.
WINDOW = 128


@dataclasses.dataclass
class Windows:
    """The queue's depth over a buffer-window playout, per 128-callback window from the start."""
    target: int
    deviation: np.ndarray  # the mean depth less the target
    allowance: np.ndarray  # the extra frames a window may hold for the busy-queue buffers before it
    clear: np.ndarray  # the windows that hold no busy-queue buffer, which alone are judged
    start_ns: np.ndarray  # when its first callback was due
    end_ns: np.ndarray  # when its last callback's buffer played

    def kept(self, freeze_watch):
        """The clear windows that were not measured while the machine froze."""
        return self.clear[np.array(freeze_watch.kept(self.start_ns[self.clear], self.end_ns[self.clear]), dtype=bool)]


def window_playout(playout, phone, tmp_path, freeze_watch, latency_us, seconds):
    """Streams `seconds` of a tone in real time without timer server or time offset; returns its
    Windows."""
    start, prefix = playout
    h, conn = start(latency_us)
    raw, aac = str(tmp_path / "tone.f32"), str(tmp_path / "tone.aac")
    n = np.arange(int(seconds * RATE))
    tone = (0.25 * np.sin(2 * np.pi * 440 * n / RATE)).astype(np.float32)
    np.stack([tone, tone], axis=1).tofile(raw)
    ms.ffmpeg("-f", "f32le", "-ar", str(RATE), "-ac", "2", "-i", raw, "-c:a", "aac", "-f", "adts", aac)
    with open(aac, "rb") as f:
        frames = ms.adts_frames(f.read())

    _, audio = start_stream(phone, conn, h)
    send_start_ns = send_start_between_callbacks(h, prefix, latency_us, time.monotonic_ns())
    sent_ns = send_in_real_time(audio, rtp_packets(frames), send_start_ns)
    sync = h.wait_event("audio_synchronization_started")
    rendering = dump(h, prefix)

    # The device's latency as measured sets the target.
    assert sync["synchronization_mode"] == "buffer_window"
    judge_output_latency(freeze_watch, h, sync, rendering, latency_us)
    target = round((800 - sync["output_latency_ms"]) * 48)
    assert sync["queue_delay_ms"] == pytest.approx(target * 1000 / 48000)
    raw_depths = rendering.depths.astype(np.float64)
    callback_ns = rendering.callbacks[:, 0] - latency_us * 1000  # when each call was due
    due_ns = send_start_ns + np.arange(len(frames)) * AAC_FRAME_US * 1000
    behind = (np.searchsorted(due_ns, callback_ns, side="right") -
              np.searchsorted(sent_ns, callback_ns, side="right")).clip(min=0)
    depths = raw_depths + behind * AAC_FRAME
    began = int(np.argmax(depths >= target))
    assert depths[began] >= target
    # Stop where the phone stopped sending (the queue only drains from then on).
    ended = began + int((len(frames) * AAC_FRAME - target) / rendering.buffer_frames) - WINDOW
    deviation = np.convolve(depths[began:ended], np.ones(WINDOW) / WINDOW, mode="valid") - target
    B = rendering.buffer_frames
    busy = np.array([not rendering.left[k * B:(k + 1) * B].any() for k in range(began, ended)])
    before = np.concatenate([[0], np.cumsum(busy)])
    windows = np.arange(len(deviation))
    clear = windows[before[windows + WINDOW] == before[windows]]
    print(f"latency {latency_us} us, target {target}: first depth {depths[began]:.0f}; mean deviation "
          f"at start {deviation[0]:.0f}, over the run {deviation.min():.0f} .. {deviation.max():.0f}, "
          f"at the end {deviation[-1]:.0f}; raw depths {raw_depths[began:ended].min():.0f} .. "
          f"{raw_depths[began:ended].max():.0f}; phone behind by up to {behind.max()} AAC frames; "
          f"busy-queue buffers at {list(np.flatnonzero(busy))}")
    played_ns = rendering.callbacks[:, 0]
    return Windows(target=target, deviation=deviation, allowance=before[windows] * B, clear=clear,
                   start_ns=callback_ns[began + windows], end_ns=played_ns[began + windows + WINDOW - 1])


def start_deviation(target):
    """Where the mean depth sits when playout starts (see above)."""
    return math.ceil(target / AAC_FRAME) * AAC_FRAME - AAC_FRAME / 4 - target


def test_buffer_window_holds_the_queue_within_96_frames_of_its_target(playout, phone, tmp_path, freeze_watch):
    w = window_playout(playout, phone, tmp_path, freeze_watch, 16_000, seconds=11.0)
    assert abs(start_deviation(w.target)) <= 16
    assert len(w.clear) > 6 * RATE / 512
    kept = w.kept(freeze_watch)
    assert (np.abs(w.deviation[kept]) <= 96 + w.allowance[kept]).all()


def test_buffer_window_brings_an_off_target_start_in_without_overshoot(playout, phone, tmp_path, freeze_watch):
    w = window_playout(playout, phone, tmp_path, freeze_watch, 12_000, seconds=17.0)
    expected = start_deviation(w.target)
    assert -200 <= expected <= -150
    assert len(w.clear) > 13 * RATE / 512
    assert w.clear[0] == 0, "the first window holds a busy-queue buffer"
    first, last = 0, w.clear[-1]
    with freeze_watch.judged(w.start_ns[first], w.end_ns[first]):
        # The first window may hold a few pushes that the receiver made late (8 frames each).
        assert w.deviation[first] == pytest.approx(expected, abs=48)
    kept = w.kept(freeze_watch)
    # Only ever towards the target, never past it; at least a third of the way in 14 s even when
    # the pushes jitter (an idle machine gets within 96).
    assert (w.deviation[kept] <= 16 + w.allowance[kept]).all()
    assert w.deviation[kept].min() >= w.deviation[first] - 16
    with freeze_watch.judged(w.start_ns[last], w.end_ns[last]):
        assert w.deviation[last] - w.allowance[last] >= w.deviation[first] * 2 / 3
