"""The control port and the runtime under pressure, against a real relvox: a crowd of idle
connections, a host that reads its output slowly while peers flood frames, a stop while the output
is unread, a command just before a stop, replies queued when a phone ends its session, peers that
half-close without reading what they asked for. Each step prints its figures; a step that the
receiver does not get through within its time-outs says so instead of hanging, so the same command
measures an older build too.

Binds the receiver's fixed ports: run it in a private network namespace.

  unshare -n sh -c 'ip link set lo up; RELVOX=build/dev/src/relvox \\
      /usr/bin/python3 bench/control_pressure.py [--only STEP ...] [--runs N]'
"""

import argparse
import bisect
import json
import os
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import fake_rtsp  # noqa: E402
import media_stream as ms  # noqa: E402
import test_control as tc  # noqa: E402
import test_media_session  # noqa: E402
from cast import send_paced, tone_rtp  # noqa: E402
from fake_phone import FakePhone  # noqa: E402
from media_stream import PcmListener  # noqa: E402
from proc_stats import PeakSampler, descriptor_count, thread_count, thread_names  # noqa: E402
from relvox import Relvox  # noqa: E402

CAP = 64
UNHANDLED = struct.pack(">BBBHI", 0x24, 0, 200, 1, 0)


class Receivers:
    """Every relvox a step starts, stopped (or killed) at its end."""

    def __init__(self):
        self.started = []

    def __call__(self, *args, **kwargs):
        r = Relvox(*args, **kwargs)
        self.started.append(r)
        return r

    def close(self):
        for r in self.started:
            r.stop()


def crowd_address(i):
    return f"127.0.0.{2 + i}"


def wait_port(timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", 8899)) == 0:
                return
        time.sleep(0.02)
    raise RuntimeError("the control port never opened")


def attempt(fn, *args):
    """fn's result, or the text of its failure."""
    try:
        return fn(*args)
    except (AssertionError, OSError, EOFError) as e:
        return f"failed ({str(e).splitlines()[0][:80]})"


def phone_in(source=None):
    """Seconds until a new phone has completed SafetyAuth and a barrier."""
    start = time.monotonic()
    phone = FakePhone(source=source)
    try:
        phone.next_frame()
        phone.handshake()
        tc.barrier(phone)
        return round(time.monotonic() - start, 3)
    finally:
        phone.close()


def authenticated(source):
    p = FakePhone(source=source)
    p.next_frame()
    p.handshake()
    return p


def step_crowd(args):
    receivers = Receivers()
    try:
        r = receivers(*tc.ARGS)
        r.wait_event("bridge_ready")
        r.wait_event("discovery_peer_query", address_family="ipv4")
        pid = r.proc.pid
        before = (len(thread_names(pid)), descriptor_count(pid))
        crowd = [attempt(authenticated, crowd_address(i)) for i in range(CAP)]
        crowd = [p for p in crowd if isinstance(p, FakePhone)]
        during = (len(thread_names(pid)), descriptor_count(pid))
        first = attempt(phone_in)
        time.sleep(2)
        second = attempt(phone_in)
        print(f"crowd: {len(crowd)} addresses hold one idle authenticated connection each")
        print(f"  threads, descriptors before {before}, with the crowd {during}")
        print(f"  a new phone: SafetyAuth and barrier after {first} s; 2 s later {second} s")
        for p in crowd:
            p.close()
    finally:
        receivers.close()

    receivers = Receivers()
    try:
        r = receivers(*tc.ARGS)
        r.wait_event("bridge_ready")
        listener = tc.RtspListener()
        keys = authenticated(None)
        keys.send(108, json.dumps(tc.KEYS).encode(), value_type=40, encrypt=True)
        keys.next_frame()
        cast = authenticated(None)
        tc.open_cast(r, cast, listener, with_keys=False)
        crowd = []
        for i in range(CAP // 2):
            for _ in range(2):
                got = attempt(authenticated, crowd_address(i))
                if isinstance(got, FakePhone):
                    crowd.append(got)
        time.sleep(0.5)
        print(f"  casting phone (stream keys on one connection, the cast on another) against "
              f"{CAP // 2} addresses x 2: keys connection closed {keys.closed}, cast connection "
              f"closed {cast.closed}")
        for p in crowd + [keys, cast]:
            p.close()
    finally:
        receivers.close()


def flood(source, stop, frames_per_second):
    try:
        with socket.create_connection(("127.0.0.1", 8899), source_address=(source, 0)) as s:
            s.settimeout(1.0)
            batch = UNHANDLED * max(1, frames_per_second // 50) if frames_per_second else UNHANDLED * 10000
            next_at = time.monotonic()
            while not stop.is_set():
                try:
                    s.sendall(batch)
                except socket.timeout:
                    continue
                if frames_per_second:
                    next_at += 0.02
                    time.sleep(max(0.0, next_at - time.monotonic()))
    except OSError:
        pass


def step_host_lag(args):
    receivers = Receivers()
    stop = threading.Event()
    try:
        tone = os.path.join(tempfile.mkdtemp(), "tone.aac")
        rtp, frames, _ = tone_rtp(tone, seconds=args.audio_seconds, frames_per_pes=1, per_packet=1)
        listener = PcmListener()
        r = receivers(*tc.ARGS, "--pcm-port", str(listener.port), read_rate=args.read_rate)
        wait_port()
        phone = authenticated(None)
        idle_trip = statistics.median(tc.barrier(phone) for _ in range(20))
        flooders = [threading.Thread(target=flood, args=(crowd_address(i), stop, args.flood_rate), daemon=True)
                    for i in range(4)]
        for f in flooders:
            f.start()
        time.sleep(1)
        trips = [attempt(tc.barrier, phone, 20.0) for _ in range(20)]
        timed = [t for t in trips if isinstance(t, float)]
        fresh = attempt(phone_in)
        # The cast as the phone sees it: from its Open to the receiver's RTSP connection.
        rtsp = fake_rtsp.FakePhone()
        start = time.monotonic()
        conn = attempt(lambda: (tc.open_cast(r, phone, rtsp, with_keys=False), rtsp.accept_rtsp())[1])
        if isinstance(conn, str):
            setup, on_time = conn, "no cast"
        else:
            setup = round(time.monotonic() - start, 3)
            # The host reads 50 kB/s: the stream's events wait behind the diagnostic lines queued
            # before them, which the receiver drops only once its queue is full.
            _, audio = test_media_session.start_stream(rtsp, conn, r, event_timeout=60.0)
            sent = []
            send_paced(audio, rtp, len(frames) * 1024 / 48000, on_sent=lambda n, f: sent.append(time.monotonic()))
            ends = np.cumsum(ms.resample_reference(ms.reference_f32(tone))[1]) * 4
            listener.wait_bytes(int(ends[-1]), timeout=10)
            read_ends, read_times = list(listener.read_ends), list(listener.read_times)
            on = 0
            for k, end in enumerate(ends):
                i = bisect.bisect_left(read_ends, end)
                if i < len(read_times) and read_times[i] - (sent[0] + (k + 1) * 1024 / 48000) < 0.1:
                    on += 1
            on_time = f"{100 * on / len(ends):.0f} %"
        rtsp.close()
        stop.set()
        rate = "unthrottled" if not args.flood_rate else f"{args.flood_rate} frames/s each"
        print(f"host_lag: host reads {args.read_rate} B/s, 4 connections flood ({rate})")
        print(f"  barrier median without flood {idle_trip * 1000:.1f} ms, with flood "
              f"{statistics.median(timed) * 1000 if timed else float('nan'):.1f} ms "
              f"({len(timed)} of {len(trips)} within 20 s)")
        print(f"  fresh SafetyAuth and barrier {fresh} s; Open to the receiver's RTSP connection {setup} s; "
              f"audio within 100 ms of its sending {on_time}")
        r.set_read_rate(None)
        dropped = attempt(lambda: r.wait_event("warning", 30, code="sonvale_events_dropped"))
        print(f"  once the host catches up: {dropped if isinstance(dropped, str) else {k: dropped[k] for k in ('diagnostic_dropped', 'other_dropped')}}")
    finally:
        stop.set()
        receivers.close()


def step_stop_unread(args):
    for how in ("stop", "end of input"):
        receivers = Receivers()
        try:
            r = receivers(*tc.ARGS, read_rate=0)
            wait_port()
            phone = authenticated(None)
            phone.send_raw(tc.EMPTY_ACK_REQUEST * 800)
            answered = 0
            try:
                for _ in range(800):
                    phone.next_frame(timeout=5)
                    answered += 1
            except AssertionError:
                pass
            start = time.monotonic()
            if how == "stop":
                r.send({"command": "stop"})
            else:
                r.close_stdin()
            try:
                status = r.proc.wait(15)
                took = f"{time.monotonic() - start:.2f} s, status {status}"
            except Exception:
                took = "no exit within 15 s"
            print(f"stop_unread ({how}): {answered} of 800 requests answered while the output was unread; "
                  f"exit after {took}")
        finally:
            receivers.close()


def step_command_before_stop(args):
    variants = [({"command": "pause"}, b'{"command":"stop"}\n'),
                ({"command": "set_volume", "percent": 42}, b'{"command":"stop"}\n'),
                ({"command": "next"}, b'{"command":"shutdown"}\n'),
                ({"command": "pause"}, None)]
    for command, stop_line in variants:
        got = 0
        for _ in range(args.runs):
            receivers = Receivers()
            try:
                r = receivers(*tc.ARGS)
                r.wait_event("bridge_ready")
                phone = tc.connect(r)
                tc.open_cast(r, phone, tc.RtspListener())
                phone.next_frame()
                r.proc.stdin.write(json.dumps(command).encode() + b"\n" + (stop_line or b""))
                if stop_line is None:
                    r.close_stdin()
                else:
                    r.proc.stdin.flush()
                phone.wait_closed(10)
                got += any(f.command == 0x22 for f in phone.frames[phone._seen:])
            finally:
                receivers.close()
        then = stop_line.decode().strip() if stop_line else "end of input"
        print(f"command_before_stop: {json.dumps(command)} then {then}: the phone got it {got} of {args.runs}")


def step_half_close(args):
    receivers = Receivers()
    try:
        r = receivers(*tc.ARGS)
        r.wait_event("bridge_ready")
        for name, end in (("half-close", lambda p: p.sock.shutdown(socket.SHUT_WR)),
                          ("bad frame", lambda p: p.send_raw(b"#" + b"\x01" * 8))):
            whole = 0
            for _ in range(args.runs * 4):
                phone = tc.connect(r)
                phone.send_raw(tc.REQUESTS)
                end(phone)
                phone.wait_closed(10)
                replies = [f.command for f in phone.frames[phone._seen:]]
                whole += replies == [55, 27]
                phone.close()
            print(f"half_close ({name}): both replies arrived {whole} of {args.runs * 4}")
    finally:
        receivers.close()


DEVICE_INFO_QUERY = struct.pack(">BBBHI", 0x24, 0, 30, 2, 0)


def step_drain(args):
    """Peers that ask for replies, never read them and half-close at once, at a LAN's segment
    size: each session ends at the end of its stream while its writer still writes. What the
    receiver holds open meanwhile, against the cap."""
    receivers = Receivers()
    kept = []
    try:
        r = receivers(*tc.ARGS)
        r.wait_event("bridge_ready")
        pid = r.proc.pid
        before = (thread_count(pid), descriptor_count(pid))
        threads = PeakSampler(pid, thread_count, 0.01)
        descriptors = PeakSampler(pid, descriptor_count, 0.01)
        start = time.monotonic()
        for i in range(args.drain_rate * args.drain_seconds):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 1400)
            s.bind((crowd_address(i % 250), 0))
            try:
                s.connect(("127.0.0.1", 8899))
                s.sendall(DEVICE_INFO_QUERY * 1000)
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # closed by the receiver to make room
            kept.append(s)
            time.sleep(max(0.0, start + (i + 1) / args.drain_rate - time.monotonic()))
        peak_threads, peak_descriptors = threads.stop(), descriptors.stop()
        served = attempt(phone_in)
        print(f"drain: {args.drain_rate} half-closing non-readers a second for {args.drain_seconds} s")
        print(f"  threads, descriptors before {before}, peak ({peak_threads}, {peak_descriptors}) "
              f"(cap: {CAP} connections, two threads each); a new phone then in {served} s")
    finally:
        for s in kept:
            s.close()
        receivers.close()


STEPS = {"crowd": step_crowd, "host_lag": step_host_lag, "stop_unread": step_stop_unread,
         "command_before_stop": step_command_before_stop, "half_close": step_half_close,
         "drain": step_drain}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--only", nargs="*", choices=sorted(STEPS), help="steps to run (default: all)")
    parser.add_argument("--runs", type=int, default=5, help="runs of the command and half-close steps")
    parser.add_argument("--read-rate", type=int, default=50_000, help="the slow host's bytes a second")
    parser.add_argument("--flood-rate", type=int, default=0,
                        help="frames a second per flooding connection (0: as fast as it sends)")
    parser.add_argument("--audio-seconds", type=float, default=3)
    parser.add_argument("--drain-rate", type=int, default=30, help="half-closing non-readers a second")
    parser.add_argument("--drain-seconds", type=int, default=10)
    args = parser.parse_args()
    print(f"relvox {os.environ.get('RELVOX', 'build/dev/src/relvox')}, load {os.getloadavg()[0]:.1f}")
    for name in args.only or STEPS:
        STEPS[name](args)


if __name__ == "__main__":
    main()
