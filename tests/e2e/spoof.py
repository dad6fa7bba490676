"""UDP datagrams with a source address of the sender's choosing, as a hostile host on the link
sends them: a raw IPv4 socket with IP_HDRINCL writes the whole IP and UDP header. Used from the
test's side of a `NetPair` (root), towards the receiver's side."""

import json
import os
import socket
import struct
import subprocess


def _checksum(data):
    if len(data) % 2:
        data += b"\x00"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def _ip_header(s, d, length, ident, flags_offset, ttl):
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, length, ident & 0xFFFF, flags_offset, ttl,
                     socket.IPPROTO_UDP, 0, s, d)
    return ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]


def udp_packets(src, dst, payload, ttl=64, ident=0, mtu=1500):
    """The IPv4 packets carrying `payload` from `src` (address, port) to `dst`: one packet, or
    fragments of at most `mtu` bytes (a raw socket does not fragment what it is given)."""
    (src_ip, src_port), (dst_ip, dst_port) = src, dst
    s, d = socket.inet_aton(src_ip), socket.inet_aton(dst_ip)
    length = 8 + len(payload)
    pseudo = s + d + struct.pack("!BBH", 0, socket.IPPROTO_UDP, length)
    header = struct.pack("!HHHH", src_port, dst_port, length, 0)
    check = _checksum(pseudo + header + payload) or 0xFFFF
    udp = struct.pack("!HHHH", src_port, dst_port, length, check) + payload
    if 20 + len(udp) <= mtu:
        return [_ip_header(s, d, 20 + len(udp), ident, 0x4000, ttl) + udp]
    step = (mtu - 20) // 8 * 8
    packets = []
    for at in range(0, len(udp), step):
        piece = udp[at:at + step]
        more = 0x2000 if at + step < len(udp) else 0
        packets.append(_ip_header(s, d, 20 + len(piece), ident, more | (at // 8), ttl) + piece)
    return packets


class Spoofer:
    """A raw sender; `send` takes the claimed source and the real destination."""

    def __init__(self, interface=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_HDRINCL, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        if interface is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, interface.encode())
        self.ident = 0

    def send(self, src, dst, payload):
        self.ident += 1
        for packet in udp_packets(src, dst, payload, ident=self.ident):
            self.sock.sendto(packet, (dst[0], 0))

    def close(self):
        self.sock.close()


def flood_harness_path():
    """HARNESS_FLOOD, else the harness of the build that RELVOX comes from, else dev's."""
    if "HARNESS_FLOOD" in os.environ:
        return os.environ["HARNESS_FLOOD"]
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = os.path.join(root, "build", "dev")
    if "RELVOX" in os.environ:
        build = os.path.dirname(os.path.dirname(os.path.abspath(os.environ["RELVOX"])))
    return os.path.join(build, "tests", "harness_flood", "harness_flood")


class RawFlood:
    """Spoofed datagrams at a steady rate from the harness_flood program (a Python loop does not
    reach 10 000 a second): `datagrams` go in order from each of `addresses` consecutive source
    addresses from `first`, each with `ports` consecutive ports from `port`, towards `to`. Runs
    until `passes` passes over the sources are done, or, without `passes`, until it is stopped;
    `sent` is the number of datagrams once it has ended."""

    def __init__(self, to, datagrams, rate, first="10.90.0.1", addresses=1, port=40000, ports=1,
                 passes=None, seconds=60):
        args = [flood_harness_path(), "--to", "%s:%d" % to, "--rate", str(rate), "--from", first,
                "--addresses", str(addresses), "--port", str(port), "--ports", str(ports),
                "--seconds", str(seconds)]
        for d in datagrams:
            args += ["--datagram", d.hex()]
        args += ["--passes", str(passes)] if passes else ["--until-eof"]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.sent = None

    def wait(self, timeout=60):
        """Ends the flood (or waits for its passes) and returns the datagrams sent."""
        if self.sent is None:
            out, err = self.proc.communicate(timeout=timeout)  # closes its standard input
            assert self.proc.returncode == 0, err.decode()
            self.sent = json.loads(out.decode().splitlines()[-1])["sent"]
        return self.sent

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if exc[0] is None:
            self.wait()
        elif self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
