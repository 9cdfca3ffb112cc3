"""Kernel timestamps of the parent's audio frames and of the publisher's RTP datagrams on `lo`,
for bench/compare.py's forwarding latency.

  python3 bench/lo_capture.py --udp-dport PORT

Reads `lo` with a packet socket (SO_TIMESTAMPNS: the time the kernel took each packet in), from
the moment it prints "ready". Its standard input names the parent connection's TCP port in one
line ("tcp PORT", answered with "ok" once it is watched); when standard input closes it prints one
JSON object and exits:
  audio: per audio frame of the TCP stream to that port, in order, the timestamp (ns) of the
         segment that completed it;
  rtp:   per RTP datagram (a dynamic payload type, RED's included: not RTCP, STUN or DTLS) to
         --udp-dport, in order, its timestamp;
  data_frames, gaps (stream bytes the capture missed: the audio list is then incomplete),
  dropped (packets the kernel dropped for this socket).
Needs root (the test namespace gives it). Standard library only.
"""

from __future__ import annotations

import argparse
import json
import os
import select
import socket
import struct
import sys

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4  # on lo each packet shows as sent and as received: keep the received copy
SO_TIMESTAMPNS = 35
SOL_PACKET = 263
PACKET_STATISTICS = 6
FRAME_AUDIO = 1


def is_rtp(payload: bytes) -> bool:
    # Dynamic payload types: 96-127, and 35-63 where WebRTC puts RED (63); RTCP's second byte reads
    # as 72-79 with the marker bit, STUN and DTLS fail the version bits.
    pt = payload[1] & 0x7F if len(payload) >= 2 else 0
    return len(payload) >= 12 and payload[0] >> 6 == 2 and (96 <= pt <= 127 or 35 <= pt <= 63)


class Stream:
    """The parent's frame stream, put together from TCP segments in sequence order."""

    def __init__(self) -> None:
        self.next_seq: int | None = None
        self.buf = bytearray()
        self.audio: list[int] = []
        self.data_frames = 0
        self.gaps = 0

    def segment(self, seq: int, syn: bool, payload: bytes, ts: int) -> None:
        if syn:
            self.next_seq = (seq + 1) & 0xFFFFFFFF
            return
        if not payload or self.gaps:
            return
        if self.next_seq is None:
            self.next_seq = seq
        behind = (self.next_seq - seq) & 0xFFFFFFFF
        if behind and behind < 1 << 31:  # a retransmission: keep only the new part
            payload = payload[behind:]
            if not payload:
                return
        elif behind:  # bytes missed: the framing is lost from here on
            self.gaps += (seq - self.next_seq) & 0xFFFFFFFF
            return
        self.next_seq = (self.next_seq + len(payload)) & 0xFFFFFFFF
        self.buf += payload
        at = 0
        while len(self.buf) - at >= 5:
            size = int.from_bytes(self.buf[at + 1:at + 5], "big")
            if len(self.buf) - at < 5 + size:
                break
            if self.buf[at] == FRAME_AUDIO:
                self.audio.append(ts)
            else:
                self.data_frames += 1
            at += 5 + size
        del self.buf[:at]


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--udp-dport", type=int, required=True)
    args = ap.parse_args()

    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sock.bind(("lo", 0))
    sock.setblocking(False)
    stream = Stream()
    rtp: list[int] = []
    tcp_port = 0
    print("ready", flush=True)

    def drain() -> None:
        while True:
            try:
                frame, anc, _, addr = sock.recvmsg(1 << 16, 64)
            except BlockingIOError:
                return
            if addr[2] == PACKET_OUTGOING or len(frame) < 14 + 20:
                continue
            ip = memoryview(frame)[14:]
            if ip[0] >> 4 != 4:
                continue
            ts = 0
            for level, kind, data in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", data[:16])
                    ts = sec * 1_000_000_000 + nsec
            ihl = (ip[0] & 0x0F) * 4
            total = int.from_bytes(ip[2:4], "big")
            proto = ip[9]
            l4 = ip[ihl:total]
            if proto == socket.IPPROTO_UDP and len(l4) >= 8:
                if int.from_bytes(l4[2:4], "big") == args.udp_dport and is_rtp(bytes(l4[8:20])):
                    rtp.append(ts)
            elif proto == socket.IPPROTO_TCP and tcp_port and len(l4) >= 20:
                if int.from_bytes(l4[2:4], "big") != tcp_port:
                    continue
                seq = int.from_bytes(l4[4:8], "big")
                off = (l4[12] >> 4) * 4
                syn = bool(l4[13] & 0x02)
                stream.segment(seq, syn, bytes(l4[off:]), ts)

    stdin = sys.stdin.buffer.raw
    pending = b""
    open_in = True
    while open_in:
        ready, _, _ = select.select([sock, stdin], [], [])
        if sock in ready:
            drain()
        if stdin in ready:
            chunk = os.read(stdin.fileno(), 4096)
            if not chunk:
                open_in = False
                break
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                words = line.split()
                if len(words) == 2 and words[0] == b"tcp":
                    drain()  # everything before belongs to no watched connection
                    tcp_port = int(words[1])
                    print("ok", flush=True)
    drain()
    stats = sock.getsockopt(SOL_PACKET, PACKET_STATISTICS, 8)
    _, dropped = struct.unpack("II", stats)
    json.dump({"audio": stream.audio, "rtp": rtp, "data_frames": stream.data_frames, "gaps": stream.gaps,
               "dropped": dropped}, sys.stdout)
    print(flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
