"""One long encrypted cast through the real relvox at high speed, every frame's PCM checked: how
many frames of the cast are lost.

The cast (the fakes of tests/e2e: control Open with the stream keys, RTSP sink exchange, PCM to a
--pcm-port listener) carries --hours of audio (default 4): ffmpeg's AAC-LC of --clip-seconds of
pink noise (every frame different, so every PES a different ciphertext), played over and over,
one frame per PES with its start AES-128-CBC encrypted. The first pass is encrypted under the IV
handed over with the keys; every later pass under a new random IV that its first PES brings in
PES_private_data. About one ciphertext in 2^18 opens with a whole 48000 Hz ADTS header, as a
plain payload does; the script counts them before it sends. The phone writes as fast as the PCM
arrives at the listener, at most --lead frames (1.4 s at 64) ahead of it, well inside the 2 s that
relvox queues for a slow listener. With --garble-every S, one frame in every S seconds of audio
has its AAC data replaced by garbage behind its valid ADTS header, which the decoder rejects.

Every 1024-sample frame's PCM is compared byte for byte with the reference: ffmpeg's decode of
the same hours of AAC (fed to it through a pipe as they are sent, so that its decoder state runs
on from frame to frame as the receiver's does: the noise substitution of the noise bands draws
from the decoder's own random generator; after a garbled frame, which the PCM stream skips, a
fresh ffmpeg decodes the rest, as relvox's decoder starts afresh), through the stream's
resampler chunk by chunk (tests/e2e/media_stream.ChunkResampler).
The frames lost are those from the first frame whose PCM does not arrive, or arrives different,
to the end of the reference. Prints the cast, progress, the frames lost, the events with a
"code" (the drop warnings summed up), and the speed; exits 1 when a frame was lost.

Binds the receiver's fixed ports: run it in a private network namespace (bench/run_long_cast.sh
does). RELVOX names the relvox binary.

  /usr/bin/python3 bench/long_cast.py [--hours 4] [--clip-seconds 60] [--seed 7] [--lead 64]
                                      [--garble-every SECONDS]
"""

import argparse
import bisect
import hashlib
import math
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import media_stream as ms  # noqa: E402
from cast import KEY, IV, Cast  # noqa: E402
from relvox import Relvox  # noqa: E402

FRAME_SECONDS = 1024 / 48000


class PcmSink:
    """Takes one PCM connection and keeps what has come and not yet been checked; `received`
    counts every byte."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.received = 0
        self.closed = False
        self._data = bytearray()
        self._cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            conn, _ = self.sock.accept()
            while chunk := conn.recv(1 << 20):
                with self._cv:
                    self._data += chunk
                    self.received += len(chunk)
                    self._cv.notify_all()
        except OSError:
            pass
        with self._cv:
            self.closed = True
            self._cv.notify_all()

    def wait_received(self, n, timeout):
        with self._cv:
            return self._cv.wait_for(lambda: self.received >= n or self.closed, timeout) and self.received >= n

    def take(self, n, timeout):
        """The next `n` bytes, or fewer when they do not come within `timeout`."""
        with self._cv:
            self._cv.wait_for(lambda: len(self._data) >= n or self.closed, timeout)
            got = bytes(self._data[:n])
            del self._data[:n]
            return got

    def close(self):
        self.sock.close()


def make_clip(workdir, seconds, seed):
    path = os.path.join(workdir, "clip.aac")
    ms.ffmpeg("-f", "lavfi", "-i", f"anoisesrc=color=pink:seed={seed}:amplitude=0.3:duration={seconds}",
              "-ac", "2", "-ar", "48000", "-c:a", "aac", "-f", "adts", path)
    with open(path, "rb") as f:
        return ms.adts_frames(f.read())


class Plan:
    """What the phone sends: pass k is the clip again, with the frames due for garbling replaced."""

    def __init__(self, clip, passes, garble_every_frames):
        self.clip, self.passes = clip, passes
        n, total = len(clip), passes * len(clip)
        every = garble_every_frames
        self.garbled = list(range(every // 2, total, every)) if every else []
        self._per_pass = [[g - k * n for g in self.garbled if k * n <= g < (k + 1) * n] for k in range(passes)]

    def pcm_frames_before(self, g):
        """Frames before global frame `g` that give PCM (the garbled ones give none)."""
        return g - bisect.bisect_left(self.garbled, g)

    def frames(self, k):
        out = list(self.clip)
        for i in self._per_pass[k]:
            f = out[i]
            garbage = b"".join(hashlib.sha256(b"%d %d %d" % (k, i, j)).digest() for j in range(len(f) // 32 + 1))
            out[i] = f[:7] + garbage[:len(f) - 7]
        return out


class ReferenceDecode:
    """ffmpeg's decode of what the phone sends, fed to it through a pipe: one decoder from the
    start and a fresh one after each garbled frame, as relvox's decoder starts afresh after a frame
    it rejects (the garbled frames themselves are left out). `next_frame` reads its output 1024
    frames at a time as (1024, 2) float32, None at its end."""

    def __init__(self, plan):
        self.plan = plan
        bounds = [-1, *plan.garbled, plan.passes * len(plan.clip)]
        self._segments = [(a + 1, b) for a, b in zip(bounds, bounds[1:]) if b > a + 1]
        self.proc = None
        self._buf = bytearray(1024 * 8)

    def _start(self, first, end):
        """A decoder for global frames [first, end)."""
        self.proc = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "quiet", "-f", "aac", "-i", "pipe:0", "-f", "f32le",
                                      "-ar", "48000", "-ac", "2", "pipe:1"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        n, stdin = len(self.plan.clip), self.proc.stdin
        chunks = [(k, max(first, k * n) - k * n, min(end, (k + 1) * n) - k * n)
                  for k in range(first // n, (end - 1) // n + 1)]
        plan = self.plan

        def feed():
            try:
                for k, i, j in chunks:
                    stdin.write(b"".join(plan.frames(k)[i:j]))
                stdin.close()
            except OSError:
                pass  # closed early

        threading.Thread(target=feed, daemon=True).start()

    def next_frame(self):
        while True:
            if self.proc is None:
                if not self._segments:
                    return None
                self._start(*self._segments.pop(0))
            view, got = memoryview(self._buf), 0
            while got < len(self._buf):
                n = self.proc.stdout.readinto(view[got:])
                if not n:
                    break
                got += n
            if got == len(self._buf):
                return np.frombuffer(self._buf, dtype="<f4").reshape(-1, 2)
            if got:
                raise SystemExit("ffmpeg's reference decode ended inside a frame")
            self.proc.wait()
            self.proc = None

    def close(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()


def lookalikes(frames, iv):
    """Indexes of the frames whose first block encrypted under `iv` opens with a whole 48000 Hz
    ADTS header (the first CBC block is AES of the plain block XOR the IV)."""
    first = np.frombuffer(b"".join(f[:16] for f in frames), np.uint8).reshape(-1, 16)
    x = (first ^ np.frombuffer(iv, np.uint8)).astype(np.uint8)
    encryptor = Cipher(algorithms.AES(KEY), modes.ECB()).encryptor()
    c = np.frombuffer(encryptor.update(x.tobytes()) + encryptor.finalize(), np.uint8).reshape(-1, 16)
    return [i for i in np.nonzero((c[:, 0] == 0xFF) & ((c[:, 1] & 0xF6) == 0xF0) & (((c[:, 2] >> 2) & 0x0F) == 3))[0]
            if ms.opens_with_48k_adts_header(c[i].tobytes())]


def describe_mismatch(got, expected):
    if len(got) < len(expected):
        return f"{len(got)} of its {len(expected)} PCM bytes came"
    a = np.frombuffer(got, "<i2").astype(np.int32)
    b = np.frombuffer(expected, "<i2").astype(np.int32)
    return f"{np.count_nonzero(a != b)} of its {len(a)} samples differ, by up to {np.abs(a - b).max()}"


def clock(frame):
    s = int(frame * FRAME_SECONDS)
    return f"{s // 3600}:{s // 60 % 60:02d}:{s % 60:02d}"


class Sender(threading.Thread):
    """Writes the cast pass by pass, at most `lead` frames ahead of the PCM the sink has received;
    once the PCM stops for 10 s it writes the rest at once. Stops at a failed write (the receiver
    closed the audio connection) and closes its side when done."""

    def __init__(self, audio, plan, ivs, sink, lead):
        super().__init__(daemon=True)
        self.audio, self.plan, self.ivs, self.sink, self.lead = audio, plan, ivs, sink, lead
        self.sent_frames = 0
        self.write_failed = False

    def run(self):
        n = len(self.plan.clip)
        following, rtp_number = True, 0
        for k, iv in enumerate(self.ivs):
            ts, _ = ms.mux(self.plan.frames(k), 1, KEY, iv, renew_at=0 if k else None, new_iv=iv,
                           first_pts=90000 + k * n * 1920)
            rtp = ms.rtp_frames(ts, first=rtp_number)
            rtp_number += len(rtp)
            # Writes of about 8 frames each.
            group = max(1, round(8 * len(rtp) / n))
            for start in range(0, len(rtp), group):
                try:
                    self.audio.sendall(b"".join(rtp[start:start + group]))
                except OSError:
                    self.write_failed = True
                    return
                self.sent_frames = k * n + min(n, (start + group) * n // len(rtp))
                if following:
                    want = int((self.plan.pcm_frames_before(self.sent_frames) - self.lead) * ms.PCM_BYTES_PER_FRAME)
                    following = self.sink.wait_received(want, timeout=10)
        try:
            self.audio.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser(description="a long encrypted cast, every frame's PCM checked")
    parser.add_argument("--hours", type=float, default=4.0)
    parser.add_argument("--clip-seconds", type=float, default=60.0)
    parser.add_argument("--seed", type=int, default=7, help="seeds the noise and the renewed IVs")
    parser.add_argument("--lead", type=int, default=64, help="frames the phone may write ahead of the PCM")
    parser.add_argument("--garble-every", type=float, default=0.0,
                        help="seconds of audio per frame garbled behind its valid header (0: none)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="sonvale-long-cast-") as workdir:
        frames = make_clip(workdir, args.clip_seconds, args.seed)
    n = len(frames)
    passes = math.ceil(args.hours * 3600 / (n * FRAME_SECONDS))
    total = passes * n
    rng = np.random.default_rng(args.seed)
    ivs = [IV] + [rng.bytes(16) for _ in range(passes - 1)]
    looking_plain = [k * n + i for k, iv in enumerate(ivs) for i in lookalikes(frames, iv)]
    print(f"cast: {total * FRAME_SECONDS / 3600:.2f} h of audio, {total} frames and PES in {passes} passes of "
          f"{n} frames; the first pass under the stream IV, each later one under an IV its first PES renews",
          flush=True)
    shown = ", ".join(clock(g) for g in looking_plain[:8])
    print(f"PES whose ciphertext opens with a whole 48000 Hz ADTS header: {len(looking_plain)} "
          f"(one in 2^18 expects {total / 2**18:.2f}){': at ' + shown if shown else ''}", flush=True)
    plan = Plan(frames, passes, round(args.garble_every / FRAME_SECONDS))
    if plan.garbled:
        print(f"frames garbled behind a valid header: {len(plan.garbled)}, the first at "
              f"{clock(min(plan.garbled))}", flush=True)

    reference = ReferenceDecode(plan)
    sink = PcmSink()
    cast = Cast(lambda *a: Relvox(*a), "--pcm-port", str(sink.port))
    r = cast.receiver
    began = time.monotonic()
    ok, mismatch = 0, None
    try:
        sender = Sender(cast.start_stream(), plan, ivs, sink, args.lead)
        sender.start()
        resampler = ms.ChunkResampler()
        report_every = max(1, int(1800 / FRAME_SECONDS))  # every half hour of audio
        expected_frames = 0
        while (decoded := reference.next_frame()) is not None:
            expected_frames += 1
            if mismatch is not None:
                continue  # counting what the reference holds
            expected = resampler.convert(decoded).tobytes()
            got = sink.take(len(expected), timeout=15)
            if got != expected:
                mismatch = describe_mismatch(got, expected)
                print(f"  frame {ok} of the reference ({clock(ok)}) is lost: {mismatch}", flush=True)
                continue
            ok += 1
            if ok % report_every == 0:
                wall = time.monotonic() - began
                print(f"  {clock(ok)} of audio checked, {ok * FRAME_SECONDS / wall:.0f}x real time", flush=True)
        sender.join(max(60.0, total * FRAME_SECONDS / 10))
        end = r.wait_for(lambda e: (e.get("event") == "media_channel_closed" and e.get("channel") == "audio")
                         or e.get("code") == "sonvale_audio_stream_failed", timeout=30, what="end of the audio")
        wall = time.monotonic() - began
        coded = [e for e in r.events if e.get("code")]
    finally:
        r.stop()
        cast.close()
        sink.close()
        reference.close()

    lost = expected_frames - ok
    print(f"frames lost: {lost} of the {expected_frames} that ffmpeg decodes"
          + (f", from its frame {ok} on" if lost else ""))
    print(f"audio ended with: {end.get('event')} {end.get('code', end.get('channel'))}")
    dropped = [e for e in coded if e["code"] == "sonvale_audio_frames_dropped"]
    if dropped:
        print(f"  {len(dropped)} sonvale_audio_frames_dropped warnings, "
              f"{sum(e['dropped_frames'] for e in dropped)} frames dropped in all")
    coded = [e for e in coded if e not in dropped]
    for e in coded[:10]:
        print(f"  {e['event']} {e['code']}: {e.get('message', '')[:160]}")
    if len(coded) > 10:
        print(f"  ... {len(coded) - 10} more events with a code")
    print(f"wall time {wall:.0f} s, {total * FRAME_SECONDS / wall:.0f}x real time; "
          f"the phone wrote {sender.sent_frames} of {total} frames{' (a write failed)' if sender.write_failed else ''}")
    return 1 if lost else 0


if __name__ == "__main__":
    sys.exit(main())
