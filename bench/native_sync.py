"""Sync of native output on a real sound server, measured from outside: a cast in sender-clock
mode to the real relvox, which plays on a PulseAudio null sink of a private server
(--output-device "pulse:Null Output"); the sink's monitor is recorded with CLOCK_MONOTONIC stamps.

The phone is one clock: its timer server (tests/e2e/fake_timer_server.py) and the pace at which it
sends its audio both run on  sender = offset + (monotonic - epoch) x (1 + drift),  drift +200, 0
or -200 ppm, and its timer replies leave 0 to --jitter-us later (one leg). It sends 48 kHz AAC,
one frame per PES and RTP packet, each at the sender time its PTS says, and announces the time
offset that puts each frame 400 ms after it is sent. The audio: 40 ms bursts of 1 kHz every
250 ms on the left (the first at 100 ms; every eighth at 2 kHz, which tells the bursts apart
across 2 s), a steady 750 Hz tone on the right.

What is judged, from the moment relvox reports its 16th clock round with a fitted rate (the
presentation clock's frequency then lies within 1 % of the fit) to the end of the cast:
  heard     each burst's onset in the recording against its due time (its PTS plus the announced
            offset, on the sender's clock): median, and the spread around the median (p99, max)
  rate      the least-squares slope of that error against due time, in ppm: how far playout runs
            from the sender's clock in the long run
  speed     the right channel's tone over 1 s windows against the sender's 750 Hz: how fast
            playout runs locally, in ppm of the sender's rate (p1, median, p99)
  breaks    runs of three or more silent samples in the right channel (silence inserted), and
            jumps of its phase by more than half a sample (audio dropped or inserted)

The recording's time line: the monitor's frames, with the instant each read of parec returned;
the lower envelope of (read instant - frame position) over 1 s bins, fitted by a line, is the
instant each frame reached the monitor. The sink renders its audio up to one block ahead of
playing it (parec asks for 2 ms, which bounds the block) and parec delivers it a little later, so
absolute figures carry an uncertainty of a few ms; the spread, rate, speed and breaks do not.

Binds the receiver's fixed ports: run inside its own network namespace (bench/run_native_sync.sh
does). RELVOX names the relvox binary.

  /usr/bin/python3 bench/native_sync.py [--minutes 10] [--drifts 200,0,-200] [--jitter-us 5000]
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import media_stream as ms  # noqa: E402
from cast import Cast  # noqa: E402
from fake_timer_server import FakeTimerServer  # noqa: E402
from pulse_server import PulseServer  # noqa: E402
from relvox import Relvox  # noqa: E402
from test_clock_sync import name_timer_server  # noqa: E402
from test_paced_playout import pts_us, rtp_packets  # noqa: E402

RATE = 48000
FRAME_US = 1e6 / RATE
AAC_FRAME = 1024
FIRST_BURST, BURST_EVERY, BURST_LENGTH = 4800, 12000, 1920
TONE_HZ = 750
MARK_EVERY = 8  # bursts 0, 8, 16, ... are at 2 kHz
SEND_AHEAD_US = 400_000
SERVER_OFFSET_US = 7_000_000_000
LOCK_ROUNDS = 16  # fitted clock rounds before the cast is judged
NULL_SINK = "null"


class Environment:
    """The part of pytest's monkeypatch that PulseServer uses, on this process's environment."""

    def setenv(self, name, value):
        os.environ[name] = value

    def delenv(self, name, raising=True):
        os.environ.pop(name, None)


def signal(seconds):
    """Interleaved stereo float32: bursts on the left, the steady tone on the right."""
    n = np.arange(int(seconds * RATE))
    into = (n - FIRST_BURST) % BURST_EVERY
    on = (n >= FIRST_BURST) & (into < BURST_LENGTH)
    burst_hz = np.where((n - FIRST_BURST) // BURST_EVERY % MARK_EVERY == 0, 2000, 1000)
    left = np.where(on, 0.5 * np.cos(2 * np.pi * burst_hz * into / RATE), 0.0)
    right = 0.25 * np.sin(2 * np.pi * TONE_HZ * n / RATE)
    return np.stack([left, right], axis=1).astype(np.float32)


def encode(seconds, path):
    """The signal as ADTS AAC made by ffmpeg; returns its frames and the onsets of its decode."""
    proc = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "f32le", "-ar", str(RATE), "-ac", "2",
                             "-i", "-", "-c:a", "aac", "-b:a", "256k", "-f", "adts", path], stdin=subprocess.PIPE)
    proc.stdin.write(signal(seconds).tobytes())
    proc.stdin.close()
    assert proc.wait() == 0
    with open(path, "rb") as f:
        frames = ms.adts_frames(f.read())
    left = ms.reference_f32(path)[:, 0]
    return frames, onsets(left, 0.2 * np.percentile(np.abs(left), 99.9))


def marked(x, onset):
    """Whether the burst from `onset` on is one of the 2 kHz ones (by its zero crossings)."""
    piece = x[onset:onset + BURST_LENGTH - 120]
    return np.count_nonzero(np.diff(np.signbit(piece))) > 120


def onsets(x, level, quiet=2400):
    """Frame indexes where |x| first exceeds `level` after at least `quiet` frames below it."""
    loud = np.flatnonzero(np.abs(x) > level)
    if len(loud) == 0:
        return np.array([], dtype=np.int64)
    gaps = np.diff(loud, prepend=-quiet - 1)
    return loud[gaps > quiet]


class StampedRecorder:
    """parec of the sink's monitor into a file, with (frames so far, CLOCK_MONOTONIC ns) at each
    read."""

    def __init__(self, path):
        self.path = path
        self.stamps = []
        self.proc = subprocess.Popen(
            ["parec", "-d", f"{NULL_SINK}.monitor", "--rate=48000", "--channels=2", "--format=float32le", "--raw",
             "--latency-msec=2"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        total = 0
        with open(self.path, "wb") as out:
            while True:
                chunk = self.proc.stdout.read1(1 << 16)
                now = time.monotonic_ns()
                if not chunk:
                    return
                out.write(chunk)
                total += len(chunk)
                self.stamps.append((total // 8, now))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(5)
        self._thread.join(10)

    def timeline(self):
        """(frames, a, b): the recorded frames and the line t_ns = a + b x frame of the instants
        at which they reached the monitor; with the envelope's worst residual in ns."""
        frames = np.fromfile(self.path, dtype="<f4")
        frames = frames[:len(frames) // 2 * 2].reshape(-1, 2)
        count = np.array([c for c, _ in self.stamps], dtype=np.float64)
        at = np.array([t for _, t in self.stamps], dtype=np.float64)
        lag = at - count * 1e9 / RATE
        bins = (count // RATE).astype(np.int64)
        xs, ys = [], []
        for b in np.unique(bins):
            k = np.flatnonzero(bins == b)
            j = k[np.argmin(lag[k])]
            xs.append(count[j])
            ys.append(at[j])
        b, a = np.polyfit(np.array(xs), np.array(ys), 1)
        residual = np.array(ys) - (a + b * np.array(xs))
        return frames, a, b, float(np.abs(residual - np.median(residual)).max())


def breaks(x, frequency=TONE_HZ):
    """(silent runs, phase jumps, phase per one-period block) of a steady tone (see
    tests/e2e/test_cast.py: tone_breaks)."""
    silent = np.abs(x) < 1e-5
    runs = np.convolve(silent, np.ones(3, dtype=int), mode="valid") == 3
    starts = np.flatnonzero(runs & ~np.concatenate([[False], runs[:-1]]))
    period = int(round(RATE / frequency))
    blocks = len(x) // period
    n = np.arange(blocks * period)
    z = (x[:blocks * period] * np.exp(-2j * np.pi * frequency * n / RATE)).reshape(blocks, period).mean(axis=1)
    phase = np.unwrap(np.angle(z))
    turn = np.diff(phase)
    local = np.convolve(turn, np.ones(31) / 31, mode="same")
    jumps = np.abs(turn - local) > 0.5 * 2 * np.pi * frequency / RATE
    jumps[:15] = jumps[-15:] = False
    edges = np.flatnonzero(jumps & ~np.concatenate([[False], jumps[:-1]]))
    return len(starts), len(edges), phase


def pct(values, p):
    return float(np.percentile(values, p)) if len(values) else float("nan")


def one_cast(drift_ppm, minutes, jitter_us, frames, ref_onsets, seed, work, dump):
    pulse = PulseServer(Environment(), sink=NULL_SINK, description=None)
    if not pulse.running:
        pulse.stop()
        raise SystemExit("no PulseAudio server can be started here")
    recorder = StampedRecorder(os.path.join(work, "monitor.f32"))
    packets = rtp_packets(frames)
    cast = None
    try:
        cast = Cast(Relvox, "--output-device", "pulse:Null Output")
        r = cast.receiver
        with FakeTimerServer(offset_us=SERVER_OFFSET_US, drift_ppm=drift_ppm, jitter_us=jitter_us,
                             seed=seed) as server:
            audio = cast.start_stream()
            name_timer_server(cast.conn, server)
            r.wait_event("clock_synchronized", timeout=10)
            start_server_us = server.server_time_us() + 200_000
            time_offset = int(start_server_us + SEND_AHEAD_US - pts_us(0))
            cast.conn.reply_to(cast.conn.request("SET_PARAMETER", body=f"wfd_timeoffset: {time_offset}\r\n"))
            r.wait_event("presentation_clock_updated")
            scale = 1.0 + drift_ppm / 1e6

            def mono_ns(server_us):
                return server.epoch_ns + (server_us - SERVER_OFFSET_US) / scale * 1000

            for k, packet in enumerate(packets):
                wait = (mono_ns(start_server_us + (pts_us(k) - pts_us(0))) - time.monotonic_ns()) / 1e9
                if wait > 0:
                    time.sleep(wait)
                audio.sendall(packet)
            time.sleep(1.0)

            rounds = [(e, t) for e, t in zip(r.events, r.arrivals) if e.get("event") == "clock_synchronized"]
            fitted = [t for e, t in rounds if e.get("fit_history_samples", 0) >= 20]
            lock_ns = fitted[LOCK_ROUNDS - 1] * 1e9 if len(fitted) >= LOCK_ROUNDS else float("inf")
            modes = [e.get("synchronization_mode") for e in r.named("audio_synchronization_started")]
            problems = [e for e in r.events if e.get("event") in ("error", "warning")]
            latency = [e.get("output_latency_ms") for e in r.named("audio_synchronization_started")]

            recorder.stop()
            recorded, a, b, envelope = recorder.timeline()

            def heard_server_us(frame):
                return server.server_time_us(int(a + b * frame))

            def due_server_us(ref):
                return pts_us(ref // AAC_FRAME) + (ref % AAC_FRAME) * FRAME_US + time_offset

            left, right = recorded[:, 0], recorded[:, 1]
            heard = onsets(left, 0.2 * np.percentile(np.abs(left), 99.9))
    finally:
        if cast is not None:
            cast.receiver.stop()
            cast.close()
        if recorder.proc.poll() is None:
            recorder.stop()
        pulse.stop()

    if dump:
        np.savez(f"{dump}-{drift_ppm:+.0f}.npz", heard=heard, a=a, b=b, lock_ns=lock_ns, time_offset=time_offset,
                 epoch_ns=server.epoch_ns, ref_onsets=ref_onsets,
                 rounds=np.array([[t, e.get("server_minus_local_us", 0), e.get("round_trip_us", 0),
                                   e.get("frequency_ppm", 0.0)] for e, t in rounds], dtype=np.float64))
    out = {"drift": drift_ppm, "modes": modes, "problems": problems, "latency": latency,
           "envelope_us": envelope / 1000, "rounds": len(rounds), "fitted": len(fitted)}
    if len(heard) == 0:
        out["error"] = "no burst was heard"
        return out
    # Which burst each onset is: its place after the first one heard, and the first one's number
    # from the marked bursts (the first may have been dropped when the sink started late).
    heard_us = np.array([heard_server_us(int(f)) for f in heard])
    step_us = BURST_EVERY * FRAME_US
    after_first = np.round((heard_us - heard_us[0]) / step_us).astype(np.int64)
    marks = [k for k, f in enumerate(heard) if marked(left, int(f))]
    if not marks:
        out["error"] = "no marked burst was heard"
        return out
    residue = -after_first[marks[0]] % MARK_EVERY
    guess = (heard_us[0] - due_server_us(int(ref_onsets[0]))) / step_us
    first = residue + MARK_EVERY * round((guess - residue) / MARK_EVERY)
    index = first + after_first
    out["unmarked_marks"] = sum(1 for k in marks if index[k] % MARK_EVERY) + sum(
        1 for k in range(len(heard)) if index[k] % MARK_EVERY == 0 and k not in set(marks))
    valid = (index >= 0) & (index < len(ref_onsets))
    heard, heard_us, index = heard[valid], heard_us[valid], index[valid]
    due = np.array([due_server_us(int(ref_onsets[i])) for i in index])
    errors = heard_us - due
    heard_mono = a + b * heard.astype(np.float64)
    judged = heard_mono > lock_ns
    out["onsets"] = (int(judged.sum()), len(ref_onsets))
    if judged.sum() < 10:
        out["error"] = f"only {int(judged.sum())} onsets after lock"
        return out
    e = errors[judged]
    median = float(np.median(e))
    spread = np.abs(e - median)
    slope = np.polyfit(due[judged] - due[judged][0], e, 1)[0]
    out.update(median_ms=median / 1000, spread_p99_ms=pct(spread, 99) / 1000, spread_max_ms=float(spread.max()) / 1000,
               rate_ppm=slope * 1e6, lock_s=(lock_ns - heard_mono[0]) / 1e9)

    # The right channel from lock to the last second of the cast.
    first = int(max(0, np.ceil((lock_ns - a) / b)))
    audible = np.flatnonzero(np.abs(right) > 0.01)
    last = int(audible[-1]) - RATE if len(audible) else first
    silences, jumps, phase = breaks(right[first:last])
    # Local speed over 1 s windows: the tone's frequency in monotonic time against the sender's.
    per_block = int(round(RATE / TONE_HZ))
    window = RATE // per_block
    speeds = []
    for w in range(0, len(phase) - window, window):
        # The phase turns against 750 Hz at the nominal 48 kHz; the monitor's frames come at the
        # sink's own rate, 1e9 / b a second.
        cycles_per_frame = TONE_HZ / RATE + (phase[w + window] - phase[w]) / (2 * np.pi) / (window * per_block)
        heard_hz = cycles_per_frame * 1e9 / b
        speeds.append((heard_hz / (TONE_HZ * (1 + drift_ppm / 1e6)) - 1) * 1e6)
    out.update(silences=silences, jumps=jumps, judged_s=(last - first) / RATE,
               speed_p1=pct(speeds, 1), speed_median=pct(speeds, 50), speed_p99=pct(speeds, 99))
    return out


def report(f):
    print(f"  drift {f['drift']:+.0f} ppm: mode {f['modes']}, output latency at start {f['latency']} ms, "
          f"{f['rounds']} clock rounds ({f['fitted']} fitted), recording envelope within {f['envelope_us']:.0f} us")
    if f["problems"]:
        print(f"    events: {f['problems'][:5]}")
    if "error" in f:
        print(f"    NOT JUDGED: {f['error']}")
        return
    print(f"    heard - due after lock ({f['onsets'][0]} onsets of {f['onsets'][1]}, lock {f['lock_s']:.0f} s in): "
          f"median {f['median_ms']:+.2f} ms, spread p99 {f['spread_p99_ms']:.3f} ms, max {f['spread_max_ms']:.3f} ms"
          + (f"; {f['unmarked_marks']} onsets out of place" if f["unmarked_marks"] else ""))
    print(f"    rate error {f['rate_ppm']:+.2f} ppm; local speed against the sender (1 s windows) "
          f"p1 {f['speed_p1']:+.0f}, median {f['speed_median']:+.0f}, p99 {f['speed_p99']:+.0f} ppm")
    print(f"    right channel over {f['judged_s']:.0f} s after lock: {f['silences']} silences inserted, "
          f"{f['jumps']} phase jumps (audio dropped or inserted)", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--drifts", default="200,0,-200")
    parser.add_argument("--jitter-us", type=int, default=5000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--dump", help="write each cast's onsets and time line to DUMP-<drift>.npz")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="sv-native-sync-") as work:
        frames, ref_onsets = encode(args.minutes * 60, os.path.join(work, "signal.aac"))
        print(f"native sync: {args.minutes:g} min casts of {len(frames)} AAC frames, timer replies jittered "
              f"0..{args.jitter_us} us, relvox {os.environ.get('RELVOX', '(default)')}", flush=True)
        for drift in (float(d) for d in args.drifts.split(",")):
            report(one_cast(drift, args.minutes, args.jitter_us, frames, ref_onsets, args.seed, work, args.dump))


if __name__ == "__main__":
    main()
