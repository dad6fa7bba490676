"""Black-box tests of casts whose audio looks damaged or is: an encrypted PES whose ciphertext
happens to open like a plain ADTS header, and ADTS frames that the decoder rejects. The real
relvox streams the PCM to a listener; the reference is ffmpeg's own decode of the AAC that was
sent, passed through the independent resampler of media_stream."""

import hashlib
import socket
import subprocess

import numpy as np
import pytest

import media_stream as ms
from cast import AUTH, IV, KEY, send_following
from fake_rtsp import wait_closed
from media_stream import PcmListener

MIDDLE = 60  # of the 141 frames of a 3 s tone: the PES or frame that is special
DROPPED = "sonvale_audio_frames_dropped"


@pytest.fixture
def tone(tmp_path):
    path = str(tmp_path / "tone.aac")
    ms.make_aac(path, seconds=3)
    with open(path, "rb") as f:
        return path, ms.adts_frames(f.read())


def garbage(n, label):
    """`n` bytes that look random, the same every run."""
    out = b""
    while len(out) < n:
        out += hashlib.sha256(b"%s %d" % (label, len(out))).digest()
    return out[:n]


def garbled(frame, label):
    """The frame's own valid ADTS header, then garbage in place of its AAC data."""
    return frame[:7] + garbage(len(frame) - 7, label)


def ffmpeg_decode(path):
    """ffmpeg's decode of an ADTS file as (n, 2) float32; ffmpeg skips the frames it rejects."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "quiet", "-i", path, "-f", "f32le", "-ar", "48000", "-ac", "2",
                          "-"], stdout=subprocess.PIPE).stdout
    return np.frombuffer(out, dtype="<f4").reshape(-1, 2)


def write_adts(path, frames):
    with open(path, "wb") as f:
        f.write(b"".join(frames))
    return path


def stream_and_close(cast, listener, rtp, frames):
    """Sends the cast's audio as fast as the listener takes the PCM, then closes the audio
    connection; returns the event that ended the audio (a close, or an error)."""
    r = cast.receiver
    audio = cast.start_stream()
    send_following(audio, rtp, listener, frames)
    try:
        audio.shutdown(socket.SHUT_WR)
    except OSError:
        pass  # the receiver closed it first
    return r.wait_for(lambda e: (e.get("event") == "media_channel_closed" and e.get("channel") == "audio")
                      or e.get("code") == "sonvale_audio_stream_failed", what="end of the audio")


def assert_pcm(listener, reference_f32):
    """The PCM stream equals the resampled reference decode, sample for sample."""
    reference, _ = ms.resample_reference(reference_f32)
    got = np.frombuffer(listener.wait_bytes(reference.size * 2, timeout=10), dtype="<i2").reshape(-1, 2)
    assert got.shape == reference.shape, f"{len(got)} of {len(reference)} PCM frames"
    differs = np.nonzero(np.any(got != reference, axis=1))[0]
    assert len(differs) == 0, (f"{len(differs)} PCM frames differ, the first at input frame "
                               f"{differs[0] * 48000 // 44100 // 1024}: {got[differs[0]]} != {reference[differs[0]]}")
    assert np.abs(got).max() > 2000  # the tone, not silence


@pytest.mark.parametrize("route", ["stream-iv", "renewed-iv"])
def test_ciphertext_that_looks_like_plain_adts_is_decrypted(start_cast, tone, route):
    """One PES's ciphertext opens with a whole 48000 Hz ADTS header, under the IV handed over
    with the keys or under the IV that this very PES renews."""
    path, frames = tone
    if route == "stream-iv":
        iv = ms.lookalike_iv(frames[MIDDLE], KEY, prefix="lookalike-")
        ts, _ = ms.mux(frames, 1, KEY, iv)
        keys = {"authKey": AUTH.decode(), "streamKey": KEY.decode(), "streamIV": iv.decode()}
    else:
        ts, _ = ms.mux(frames, 1, KEY, IV, renew_at=MIDDLE, new_iv=ms.lookalike_iv(frames[MIDDLE], KEY))
        keys = True
    listener = PcmListener()
    cast = start_cast("--pcm-port", str(listener.port), keys=keys)
    end = stream_and_close(cast, listener, ms.rtp_frames(ts), len(frames))
    assert end["event"] == "media_channel_closed", end
    assert_pcm(listener, ms.reference_f32(path))
    assert [e for e in cast.receiver.events if e.get("code")] == []


def test_rejected_frame_is_dropped_and_the_cast_plays_on(start_cast, tone, tmp_path):
    path, frames = tone
    damaged = list(frames)
    damaged[MIDDLE] = garbled(frames[MIDDLE], b"middle")
    assert len(ffmpeg_decode(write_adts(str(tmp_path / "damaged.aac"), damaged))) == (len(frames) - 1) * 1024, \
        "ffmpeg decoded the garbage"
    # The reference: ffmpeg's decode of the frames before the garbage, then its decode of the
    # frames after it as a stream of their own, as relvox's decoder starts afresh after a frame
    # it rejects.
    reference = np.concatenate([ffmpeg_decode(write_adts(str(tmp_path / "before.aac"), frames[:MIDDLE])),
                                ffmpeg_decode(write_adts(str(tmp_path / "after.aac"), frames[MIDDLE + 1:]))])

    ts, _ = ms.mux(damaged, 1, KEY, IV)
    listener = PcmListener()
    cast = start_cast("--pcm-port", str(listener.port))
    end = stream_and_close(cast, listener, ms.rtp_frames(ts), len(frames))
    assert end["event"] == "media_channel_closed", end
    assert_pcm(listener, reference)
    r = cast.receiver
    warning = r.named("warning")
    assert [{k: v for k, v in w.items() if k != "message"} for w in warning] == [
        {"event": "warning", "code": DROPPED, "dropped_frames": 1}]
    assert warning[0]["message"].startswith("小米妙播音频帧无法解码，已跳过：decode AAC-LC frame: "), warning[0]
    assert [e for e in r.events if e.get("code") not in (None, DROPPED)] == []


def test_nothing_but_rejected_frames_ends_the_audio(start_cast, tone, tmp_path):
    _, frames = tone
    damaged = [garbled(f, b"frame %d" % n) for n, f in enumerate(frames[:60])]
    assert len(ffmpeg_decode(write_adts(str(tmp_path / "garbage.aac"), damaged))) == 0
    ts, _ = ms.mux(damaged, 1, KEY, IV)
    cast = start_cast("--pcm-port", "9")
    r = cast.receiver
    audio = cast.start_stream()
    audio.sendall(b"".join(ms.rtp_frames(ts)))
    err = r.wait_event("error", code="sonvale_audio_stream_failed")
    assert err["message"].startswith("小米妙播音频流失败：decode AAC-LC frame: "), err["message"]
    assert err["media_generation"] == 1
    # 47 rejections in a row, well within a second: the first one warned, the last ended it.
    assert [w["dropped_frames"] for w in r.named("warning") if w["code"] == DROPPED] == [1]
    assert r.events.index(r.named("warning")[0]) < r.events.index(err)
    assert wait_closed(audio)
    # Only the audio ended: the RTSP session goes on.
    assert cast.conn.reply_to(cast.conn.request("GET_PARAMETER")).start_line == "RTSP/1.0 200 OK"
