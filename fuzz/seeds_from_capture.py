#!/usr/bin/env python3
"""Makes fuzzer seeds from a packet capture of a system-test run (tcpdump -i lo -w FILE inside the
test namespace; see fuzz/README.md). Writes at most --per-target files per target into
fuzz/corpus/<target>/, named after their content, and never anything the server sent as a token
(refresh_token messages are left out; only server-to-client WebSocket frames are read, so the
access token in the client's request never is).

  fuzz/seeds_from_capture.py capture.pcap [more.pcap ...] [--per-target 12]
"""
import argparse
import hashlib
import struct
import sys
from collections import defaultdict
from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "corpus"


def packets(path: Path):
    """(proto, src, dst, payload) for every IPv4/IPv6 TCP or UDP packet of a classic pcap file."""
    data = path.read_bytes()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    link = struct.unpack(endian + "I", data[20:24])[0]
    offset = 24
    while offset + 16 <= len(data):
        _, _, caplen, _ = struct.unpack(endian + "IIII", data[offset:offset + 16])
        frame = data[offset + 16:offset + 16 + caplen]
        offset += 16 + caplen
        if link == 1:  # Ethernet (what Linux's lo gives)
            ethertype = struct.unpack("!H", frame[12:14])[0]
            ip = frame[14:]
        elif link == 113:  # Linux cooked
            ethertype = struct.unpack("!H", frame[14:16])[0]
            ip = frame[16:]
        else:
            continue
        if ethertype == 0x0800:
            header = (ip[0] & 0x0F) * 4
            total = struct.unpack("!H", ip[2:4])[0]
            proto, src, dst, l4 = ip[9], ip[12:16], ip[16:20], ip[header:total]
        elif ethertype == 0x86DD:
            proto, src, dst, l4 = ip[6], ip[8:24], ip[24:40], ip[40:40 + struct.unpack("!H", ip[4:6])[0]]
        else:
            continue
        if proto == 17 and len(l4) >= 8:
            sport, dport = struct.unpack("!HH", l4[:4])
            yield "udp", (src, sport), (dst, dport), l4[8:], None
        elif proto == 6 and len(l4) >= 20:
            sport, dport, seq = struct.unpack("!HHI", l4[:8])
            yield "tcp", (src, sport), (dst, dport), l4[(l4[12] >> 4) * 4:], (seq, l4[13])


def tcp_streams(pkts):
    """Each direction of each TCP connection as one byte string (loopback: no loss, no reordering
    worth handling; retransmitted segments are skipped by sequence number)."""
    streams = {}
    for proto, src, dst, payload, tcp in pkts:
        if proto != "tcp":
            continue
        seq, flags = tcp
        key = (src, dst)
        if flags & 0x02:  # SYN
            streams[key] = [seq + 1, bytearray()]
            continue
        if key not in streams or not payload:
            continue
        expected, buf = streams[key]
        if seq == expected:
            buf += payload
            streams[key][0] = seq + len(payload)
    return {k: bytes(v[1]) for k, v in streams.items()}


def websocket_frames(stream: bytes):
    """Binary messages of a server-to-client WebSocket stream (after the 101 response)."""
    end = stream.find(b"\r\n\r\n")
    if not stream.startswith(b"HTTP/1.1 101") or end < 0:
        return
    at, message = end + 4, bytearray()
    while at + 2 <= len(stream):
        b0, b1 = stream[at], stream[at + 1]
        length, at = b1 & 0x7F, at + 2
        if length == 126:
            length, at = struct.unpack("!H", stream[at:at + 2])[0], at + 2
        elif length == 127:
            length, at = struct.unpack("!Q", stream[at:at + 8])[0], at + 8
        if b1 & 0x80:  # masked: not from a server
            return
        if at + length > len(stream):
            return
        message += stream[at:at + length]
        at += length
        if b0 & 0x80:
            if b0 & 0x0F in (0x01, 0x02, 0x00):
                yield bytes(message)
            message = bytearray()


def varint(data: bytes, at: int):
    value = shift = 0
    while True:
        b = data[at]
        value |= (b & 0x7F) << shift
        at += 1
        if not b & 0x80:
            return value, at
        shift += 7


def fields(data: bytes):
    """(field number, value) of one protobuf message; length-delimited values as bytes."""
    at = 0
    while at < len(data):
        key, at = varint(data, at)
        number, wire = key >> 3, key & 7
        if wire == 0:
            value, at = varint(data, at)
        elif wire == 2:
            length, at = varint(data, at)
            value, at = data[at:at + length], at + length
        elif wire == 1:
            value, at = data[at:at + 8], at + 8
        elif wire == 5:
            value, at = data[at:at + 4], at + 4
        else:
            raise ValueError("wire type")
        yield number, value


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("captures", type=Path, nargs="+")
    parser.add_argument("--per-target", type=int, default=12)
    args = parser.parse_args()
    pkts = [p for capture in args.captures for p in packets(capture)]
    seeds = defaultdict(list)

    # UDP: STUN on its own, and each flow's first datagrams in order for the demultiplexer.
    flows = defaultdict(list)
    for proto, src, dst, payload, _ in pkts:
        if proto == "udp" and payload:
            flows[(src, dst)].append(payload)
            if payload[0] <= 3:
                seeds["stun"].append(payload)
    for datagrams in flows.values():
        records = b"".join(struct.pack("!H", len(d)) + d for d in datagrams[:24])
        seeds["packet_demux"].append(b"\x00" + records)

    for (src, dst), stream in tcp_streams(pkts).items():
        if stream.startswith(b"HTTP/1.1 101"):
            for message in websocket_frames(stream):
                try:
                    top = list(fields(message))
                except (ValueError, IndexError):
                    continue
                if not top or top[0][0] == 16:  # refresh_token: a credential, never a seed
                    continue
                seeds["signal"].append(message)
                number, value = top[0]
                if number in (2, 3):  # answer, offer
                    for n, v in fields(value):
                        if n == 2:
                            seeds["sdp"].append(v)
                elif number == 4:  # trickle
                    for n, v in fields(value):
                        if n == 1:
                            seeds["ice_candidate"].append(v)
        elif len(stream) >= 5 and stream[0] in (1, 2):
            seeds["frame_stream"].append(stream[:8192])
        elif len(stream) >= 22 and stream[2] <= 3 and stream[6:10] == b"\x21\x12\xa4\x42":
            seeds["rfc4571"].append(b"\x07" + stream[:8192])  # ICE-TCP: RFC 4571 framed STUN and more

    for target, items in sorted(seeds.items()):
        out = CORPUS / target
        out.mkdir(parents=True, exist_ok=True)
        unique = list(dict.fromkeys(items))
        chosen = []
        if target == "signal":
            # Every kind of server message, the largest of each (a join response, say) first.
            kinds = defaultdict(list)
            for item in unique:
                kinds[next(fields(item))[0]].append(item)
            chosen = [max(group, key=len) for group in kinds.values()][:args.per_target]
        # Then variety of sizes.
        rest = sorted((item for item in unique if item not in chosen), key=len)
        step = max(1, len(rest) // max(1, args.per_target - len(chosen)))
        chosen += rest[::step][:args.per_target - len(chosen)]
        for item in chosen:
            (out / ("capture-" + hashlib.sha1(item).hexdigest()[:16])).write_bytes(item)
        print(f"{target}: {len(chosen)} of {len(unique)} seeds, {sum(map(len, chosen))} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
