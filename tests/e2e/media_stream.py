"""Test media for the decoding road: AAC-LC made by the ffmpeg CLI, muxed into an MPEG transport
stream (ISO/IEC 13818-1) with optionally AES-128-CBC encrypted PES starts, framed as '$'-prefixed
RTP packets (RFC 3550 over RTSP interleaving), and the independent reference of the PCM stream."""

import os
import socket
import struct
import subprocess
import threading
import time

import numpy as np
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

AUDIO_PID = 0x1100
STREAM_ID = 0xC0


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-y", *args], check=True)


def make_aac(path, seconds, rate=48000, frequency=1000):
    ffmpeg("-f", "lavfi", "-i", f"sine=frequency={frequency}:sample_rate={rate}:duration={seconds}",
           "-ac", "2", "-ar", str(rate), "-c:a", "aac", "-f", "adts", path)


# Bytes of the 44100 Hz s16 stereo PCM stream per decoded 1024-frame chunk, on average.
PCM_BYTES_PER_FRAME = 1024 * 44100 / 48000 * 4


def opens_with_48k_adts_header(data):
    """What the receiver takes for the start of plain audio: a whole ADTS header (ISO/IEC 14496-3)
    of a 48000 Hz stream whose frame length covers at least the header."""
    if len(data) < 7 or data[0] != 0xFF or data[1] & 0xF6 != 0xF0 or (data[2] >> 2) & 0x0F != 3:
        return False
    header = 7 if data[1] & 1 else 9
    length = ((data[3] & 3) << 11) | (data[4] << 3) | (data[5] >> 5)
    return len(data) >= header and length >= header


def lookalike_iv(payload, key, prefix=None, seed=0):
    """An IV under which the first block of `payload` encrypts (AES-128-CBC) to bytes that open
    with a 48000 Hz ADTS header, as about one ciphertext in 2^18 does: found by search. With
    `prefix` (text), the IV is that text followed by lowercase letters and digits, as a stream IV
    handed over as text must be; else any 16 bytes."""
    rng = np.random.default_rng(seed)
    first = np.frombuffer(payload[:16], np.uint8)
    alphabet = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz0123456789", np.uint8)
    n = 1 << 18
    while True:
        if prefix is None:
            ivs = rng.integers(0, 256, (n, 16), dtype=np.uint8)
        else:
            head = np.tile(np.frombuffer(prefix.encode(), np.uint8), (n, 1))
            ivs = np.concatenate([head, alphabet[rng.integers(0, len(alphabet), (n, 16 - len(prefix)))]], axis=1)
        encryptor = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
        blocks = encryptor.update((ivs ^ first).astype(np.uint8).tobytes()) + encryptor.finalize()
        c = np.frombuffer(blocks, np.uint8).reshape(-1, 16).astype(np.int64)
        header = np.where(c[:, 1] & 1, 7, 9)
        length = ((c[:, 3] & 3) << 11) | (c[:, 4] << 3) | (c[:, 5] >> 5)
        hits = np.nonzero((c[:, 0] == 0xFF) & ((c[:, 1] & 0xF6) == 0xF0) & (((c[:, 2] >> 2) & 0x0F) == 3)
                          & (length >= header))[0]
        if len(hits):
            iv = ivs[hits[0]].tobytes()
            assert opens_with_48k_adts_header(encrypt_start(payload, key, iv))
            return iv


def adts_frames(data):
    frames, pos = [], 0
    while pos + 7 <= len(data):
        length = ((data[pos + 3] & 3) << 11) | (data[pos + 4] << 3) | (data[pos + 5] >> 5)
        frames.append(data[pos:pos + length])
        pos += length
    return frames


def reference_f32(path):
    """ffmpeg's own decode of the AAC file: interleaved stereo float32 at 48000 Hz."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "f32le", "-ar", "48000",
                          "-ac", "2", "-"], check=True, stdout=subprocess.PIPE).stdout
    return np.frombuffer(out, dtype="<f4").reshape(-1, 2)


class ChunkResampler:
    """The PCM stream as defined, one decoded chunk at a time: output frames at positions p,
    p + step, ... below the chunk's frame count (summed one after the other in 64-bit floats; the
    next chunk starts at the first position past the end, less the count), each interpolated in
    float32 between input frames i - 1 and i (the previous chunk's last frame before frame 0,
    silence before the first chunk), then s16 by clamp, x32767, round half away from zero."""

    STEP = 48000 / 44100

    def __init__(self):
        self.position = 0.0
        self.previous = np.zeros((1, 2), np.float32)

    def convert(self, chunk):
        """One chunk of (n, 2) float32 frames; returns its (m, 2) int16 output frames."""
        n = len(chunk)
        positions = np.cumsum(np.concatenate(([self.position], np.full(int((n - self.position) / self.STEP) + 3,
                                                                         self.STEP))))
        m = int(np.searchsorted(positions, float(n)))
        self.position = positions[m] - n
        p = positions[:m]
        i = p.astype(np.int64)
        f = (p - i).astype(np.float32)[:, None]
        x = np.concatenate([self.previous, np.asarray(chunk, np.float32)])
        a, b = x[i], x[i + 1]  # input frame i - 1 and i, shifted by the frame before the chunk
        v = (a + (b - a) * f).astype(np.float32)
        self.previous = x[-1:]
        v = np.clip(v, np.float32(-1), np.float32(1)) * np.float32(32767)
        return (np.sign(v) * np.floor(np.abs(v) + 0.5)).astype(np.int16)


def resample_reference(frames_f32, chunk_frames=1024):
    """The PCM stream made from `frames_f32` decoded in chunks of `chunk_frames` (ChunkResampler).
    Returns (s16 array of shape (n, 2), list of chunk frame counts)."""
    resampler = ChunkResampler()
    chunks = [resampler.convert(frames_f32[start:start + chunk_frames])
              for start in range(0, len(frames_f32), chunk_frames)]
    if not chunks:
        return np.zeros((0, 2), np.int16), []
    return np.concatenate(chunks), [len(c) for c in chunks]


def _timestamp(prefix, t):
    return bytes([(prefix << 4) | ((t >> 29) & 0x0E) | 1, (t >> 22) & 0xFF, ((t >> 14) & 0xFE) | 1,
                  (t >> 7) & 0xFF, ((t << 1) & 0xFE) | 1])


def pes_packet(payload, pts, iv=None):
    header, flags = _timestamp(2, pts), 0x80
    if iv is not None:
        flags |= 0x01
        header += b"\x80" + iv
    body = bytes([0x80, flags, len(header)]) + header + payload
    return b"\x00\x00\x01" + bytes([STREAM_ID]) + struct.pack(">H", len(body)) + body


def ts_packets(pes, counter):
    out, pos = [], 0
    while pos < len(pes):
        chunk = pes[pos:pos + 184]
        first = (0x40 if pos == 0 else 0) | (AUDIO_PID >> 8)
        if len(chunk) == 184:
            out.append(bytes([0x47, first, AUDIO_PID & 0xFF, 0x10 | (counter & 0xF)]) + chunk)
        else:
            af = 183 - len(chunk)
            stuffing = (b"\x00" + b"\xff" * (af - 1)) if af else b""
            out.append(bytes([0x47, first, AUDIO_PID & 0xFF, 0x30 | (counter & 0xF), af]) + stuffing + chunk)
        counter += 1
        pos += 184
    return out, counter


def encrypt_start(payload, key, iv):
    n = min(len(payload), 256) // 16 * 16
    if n == 0:
        return payload
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(payload[:n]) + enc.finalize() + payload[n:]


def mux(frames, frames_per_pes, key=None, iv=None, renew_at=None, new_iv=None, first_pts=90000):
    """Transport stream packets of the audio PES; with `key`, each PES payload start encrypted;
    the PES with index `renew_at` carries `new_iv`, in force from then on. The first PES has the
    PTS `first_pts` (90 kHz). Returns (packets, payloads) with the plain PES payloads."""
    packets, payloads, counter, current_iv = [], [], 0, iv
    for n, start in enumerate(range(0, len(frames), frames_per_pes)):
        payload = b"".join(frames[start:start + frames_per_pes])
        payloads.append(payload)
        carried = None
        if key is not None and n == renew_at:
            current_iv = carried = new_iv
        wire = encrypt_start(payload, key, current_iv) if key is not None else payload
        pts = (first_pts + start * 1920) % (1 << 33)
        pk, counter = ts_packets(pes_packet(wire, pts, carried), counter)
        packets.extend(pk)
    return packets, payloads


def rtp_frames(ts, per_packet=7, first=0):
    """'$'-framed RTP packets of `per_packet` TS packets each, numbered from `first`."""
    out = []
    for n, start in enumerate(range(0, len(ts), per_packet), start=first):
        payload = b"".join(ts[start:start + per_packet])
        rtp = struct.pack(">BBHII", 0x80, 0x21, n & 0xFFFF, (n * 1800) & 0xFFFFFFFF, 0x5EED) + payload
        out.append(b"$" + bytes([0]) + struct.pack(">H", len(rtp)) + rtp)
    return out


class PcmListener:
    """A TCP listener that collects the PCM stream: the bytes of every connection it accepts, in
    arrival order, in `data`; `read_ends` holds the running byte count after each read (and
    `read_times` the time.monotonic() of each read) and
    `first_bytes` the time.monotonic() of each connection's first bytes, in arrival order. With
    `close_after`, the first connection is closed once that many bytes have come; with
    `reading=False`, connections are accepted and never read."""

    def __init__(self, close_after=None, reading=True):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.data = bytearray()
        self.read_ends = []
        self.read_times = []
        self.first_bytes = []
        self.connections = []
        self._close_after = close_after
        self._reading = reading
        self._cv = threading.Condition()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self._cv:
                self.connections.append(conn)
                self._cv.notify_all()
            if self._reading:
                threading.Thread(target=self._read, args=(conn, len(self.connections) == 1), daemon=True).start()

    def _read(self, conn, first):
        got = 0
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            arrival = time.monotonic()
            with self._cv:
                if got == 0:
                    self.first_bytes.append(arrival)
                got += len(chunk)
                self.data += chunk
                self.read_ends.append(len(self.data))
                self.read_times.append(arrival)
                self._cv.notify_all()
            if first and self._close_after is not None and got >= self._close_after:
                conn.close()
                return

    def wait_bytes(self, n, timeout=20.0):
        with self._cv:
            self._cv.wait_for(lambda: len(self.data) >= n, timeout)
            return bytes(self.data)

    def wait_count(self, n, timeout=10.0):
        """True once `n` bytes have come, False if they do not within `timeout`."""
        with self._cv:
            return self._cv.wait_for(lambda: len(self.data) >= n, timeout)

    def wait_first_bytes(self, n, timeout=10.0):
        """The first-byte times once `n` connections have sent bytes."""
        with self._cv:
            assert self._cv.wait_for(lambda: len(self.first_bytes) >= n, timeout), self.first_bytes
            return list(self.first_bytes)

    def wait_connections(self, n, timeout=10.0):
        with self._cv:
            assert self._cv.wait_for(lambda: len(self.connections) >= n, timeout), self.connections
