#!/usr/bin/env python3
"""Writes the hand-made seeds into fuzz/corpus/<target>/hand-*: the cases real traffic rarely shows
(every RTCP type we read, IPv6, TCP candidates, DCEP variants, the peer's signed STUN for the
demultiplexer's authenticated paths, frame streams that end badly). Seeds from real traffic come
from fuzz/seeds_from_capture.py.

  fuzz/make_seeds.py
"""
import binascii
import hashlib
import hmac
import struct
from pathlib import Path

CORPUS = Path(__file__).resolve().parent / "corpus"
COOKIE = 0x2112A442
# The demultiplexer fuzzer's ICE credentials (fuzz/packet_demux_fuzzer.cpp).
LOCAL_UFRAG, LOCAL_PWD = "fuzzLocl", "fuzzlocalpasswordfuzzloc"
REMOTE_UFRAG, REMOTE_PWD = "fuzzPeer", "fuzzpeerpasswordfuzzpeer"


def write(target: str, name: str, data: bytes) -> None:
    out = CORPUS / target
    out.mkdir(parents=True, exist_ok=True)
    (out / f"hand-{name}").write_bytes(data)


def records(*datagrams: bytes) -> bytes:
    return b"".join(struct.pack("!H", len(d)) + d for d in datagrams)


# --- STUN (RFC 8489) ---------------------------------------------------------------------------

def attr(kind: int, value: bytes) -> bytes:
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)


def stun(msg_type: int, txid: bytes, attrs: list, key: str | None = None, fingerprint: bool = True) -> bytes:
    body = b"".join(attrs)
    if key is not None:
        header = struct.pack("!HHI", msg_type, len(body) + 24, COOKIE) + txid
        mac = hmac.new(key.encode(), header + body, hashlib.sha1).digest()
        body += attr(0x0008, mac)
    if fingerprint:
        header = struct.pack("!HHI", msg_type, len(body) + 8, COOKIE) + txid
        crc = (binascii.crc32(header + body) ^ 0x5354554E) & 0xFFFFFFFF
        body += attr(0x8028, struct.pack("!I", crc))
    return struct.pack("!HHI", msg_type, len(body), COOKIE) + txid + body


def xor_address(ip: bytes, port: int, txid: bytes) -> bytes:
    family = 1 if len(ip) == 4 else 2
    mask = struct.pack("!I", COOKIE) + txid
    xip = bytes(a ^ b for a, b in zip(ip, mask))
    return struct.pack("!BBH", 0, family, port ^ (COOKIE >> 16)) + xip


TX = bytes(range(1, 13))
request = stun(0x0001, TX, [attr(0x0006, f"{LOCAL_UFRAG}:{REMOTE_UFRAG}".encode()),
                            attr(0x0024, struct.pack("!I", 1853824767)),
                            attr(0x802A, struct.pack("!Q", 0x1122334455667788)),
                            attr(0x0025, b"")], key=LOCAL_PWD)
success_v4 = stun(0x0101, TX, [attr(0x0020, xor_address(bytes([127, 0, 0, 1]), 50000, TX))], key=REMOTE_PWD)
success_v6 = stun(0x0101, TX, [attr(0x0020, xor_address(bytes(15) + b"\x01", 50000, TX)),
                               attr(0x8022, b"pion")], key=REMOTE_PWD)
role_conflict = stun(0x0111, TX, [attr(0x0009, struct.pack("!HBB", 0, 4, 87) + b"Role Conflict")], key=REMOTE_PWD)
indication = stun(0x0011, TX, [], fingerprint=True)
for name, message in [("binding-request", request), ("success-v4", success_v4), ("success-v6", success_v6),
                      ("error-487", role_conflict), ("indication", indication)]:
    write("stun", name, message)

# --- the demultiplexer (flags byte, then length-prefixed datagrams) ----------------------------

rr = struct.pack("!BBHI", 0x81, 201, 7, 0x11111111) + struct.pack("!IIIIII", 0x22222222, 0x01000002, 1000, 20, 0, 0)
rtp = struct.pack("!BBHII", 0x80, 0xEF, 1, 960, 0x22222222) + b"\xfc\xff\xfe"
write("packet_demux", "signed-checks", b"\x02" + records(request, success_v4, request, role_conflict))
write("packet_demux", "protected-media", b"\x01" + records(rr, rtp, rr))
write("packet_demux", "mixed", b"\x03" + records(request, bytes([22, 0xFE, 0xFD]) + bytes(10), rr, b"\x40" * 8, rtp))

# --- RTCP (RFC 3550, RFC 4585) -----------------------------------------------------------------

def rtcp(count: int, kind: int, body: bytes, padding: int = 0) -> bytes:
    if padding:
        body += b"\0" * (padding - 1) + bytes([padding])
    return struct.pack("!BBH", 0x80 | (0x20 if padding else 0) | count, kind, len(body) // 4) + body


block = struct.pack("!IIIIII", 0xAABBCCDD, 0x05FFFFFE, 70000, 12, 0x12345678, 65536)
sr = rtcp(1, 200, struct.pack("!IIIII", 1, 0xE0000000, 0x80000000, 480000, 1000) + struct.pack("!I", 500) + block)
sdes = rtcp(1, 202, struct.pack("!I", 1) + b"\x01\x04pion\x00\x00")
nack = rtcp(1, 205, struct.pack("!II", 1, 0xAABBCCDD) + struct.pack("!HHHH", 100, 0x8001, 65535, 0xFFFF))
pli = rtcp(1, 206, struct.pack("!II", 1, 0xAABBCCDD))
remb = rtcp(15, 206, struct.pack("!II", 1, 0) + b"REMB" + struct.pack("!BBHI", 1, 0x0F, 0x4240, 0xAABBCCDD))
twcc = rtcp(15, 205, struct.pack("!II", 1, 0xAABBCCDD) + struct.pack("!HHI", 1, 2, 0x00000100) + b"\x20\x02\x04\x00")
bye = rtcp(1, 203, struct.pack("!I", 1))
for name, data in [("sr-sdes", sr + sdes), ("rr-nack", rr + nack), ("pli", pli), ("remb", remb),
                   ("transport-cc", twcc), ("bye", bye), ("padded-rr", rtcp(0, 201, struct.pack("!I", 1), 4)),
                   ("all", sr + sdes + nack + pli + remb + twcc + bye)]:
    write("rtcp", name, data)

# --- DCEP (RFC 8832) ---------------------------------------------------------------------------

def dcep_open(channel_type: int, reliability: int, label: bytes, protocol: bytes = b"", priority: int = 256) -> bytes:
    return struct.pack("!BBHIHH", 3, channel_type, priority, reliability, len(label), len(protocol)) + label + protocol


for name, data in [("open-reliable", dcep_open(0x00, 0, b"_reliable")),
                   ("open-lossy", dcep_open(0x81, 0, b"_lossy")),
                   ("open-timed", dcep_open(0x02, 3000, b"chat", b"json", 512)),
                   ("ack", b"\x02"), ("ack-padded", b"\x02\x00\x00\x00")]:
    write("dcep", name, data)

# --- the parent's frame stream -----------------------------------------------------------------

def frame(kind: int, payload: bytes) -> bytes:
    return struct.pack("!BI", kind, len(payload)) + payload


opus = bytes([0xFC, 0xFF, 0xFE]) + bytes(range(60))
write("frame_stream", "audio-and-data", frame(1, opus) * 3 + frame(2, b"hello") + frame(1, b"") + frame(2, b""))
write("frame_stream", "refused-then-more", frame(2, b"\xee refused") + frame(1, opus))
write("frame_stream", "unknown-type", frame(1, opus) + frame(3, b"x"))
write("frame_stream", "over-cap", frame(1, opus) + struct.pack("!BI", 2, (1 << 20) + 1))
write("frame_stream", "cut-payload", frame(1, opus) + struct.pack("!BI", 1, 100) + opus[:10])
write("frame_stream", "cut-header", frame(2, b"data") + b"\x01\x00")

# --- ICE-TCP framing (first byte seeds the cuts) -----------------------------------------------

write("rfc4571", "checks", b"\x03" + records(request, b"", success_v4) + b"\x00\x40" + request[:10])

# --- candidates and the trickle JSON -----------------------------------------------------------

for name, text in [
    ("udp-v4", "candidate:2856361290 1 udp 2130706431 127.0.0.1 7882 typ host generation 0 network-cost 999"),
    ("udp-v6", "candidate:1 1 UDP 2130706431 ::1 50000 typ host ufrag pQwE"),
    ("tcp-passive", "candidate:1425366011 1 tcp 1671430143 203.0.113.7 7881 typ host tcptype passive"),
    ("srflx", "candidate:3 1 udp 1694498815 198.51.100.4 61000 typ srflx raddr 10.0.0.2 rport 50000"),
    ("mdns", "candidate:4 1 udp 2122260223 0b6f3f2c-1b2a-4c3e-9d8f-0123456789ab.local 54321 typ host"),
    ("json", '{"candidate":"candidate:2856361290 1 udp 2130706431 127.0.0.1 7882 typ host",'
             '"sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"pQwErTyUiOpAsDfG"}'),
    ("json-end", '{"candidate":"","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null}'),
]:
    write("ice_candidate", name, text.encode())

# --- a server offer with media, as the subscriber connection gets it ---------------------------

FP = "A5:4D:CA:18:25:30:BB:1D:6D:13:2C:DE:D6:23:7B:2E:D9:1E:3F:72:1F:CB:19:71:17:44:94:D6:49:3C:9D:5C"
offer = "\r\n".join([
    "v=0", "o=- 4215775240449105457 1724774401 IN IP4 0.0.0.0", "s=-", "t=0 0", "a=msid-semantic:WMS*",
    f"a=fingerprint:sha-256 {FP}", "a=ice-lite", "a=extmap-allow-mixed", "a=group:BUNDLE 0 1 2",
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0", "a=setup:actpass", "a=mid:0",
    "a=sendrecv", "a=sctp-port:5000", "a=ice-ufrag:pQwErTyUiOpAsDfG", "a=ice-pwd:zXcVbNmLkJhGfDsAqWeRtYuIoPlKjHgF",
    "a=candidate:2856361290 1 udp 2130706431 ::1 7882 typ host", "a=end-of-candidates",
    "m=audio 9 UDP/TLS/RTP/SAVPF 63 111", "c=IN IP4 0.0.0.0", "a=setup:actpass", "a=mid:1",
    "a=ice-ufrag:pQwErTyUiOpAsDfG", "a=ice-pwd:zXcVbNmLkJhGfDsAqWeRtYuIoPlKjHgF", "a=rtcp-mux", "a=rtcp-rsize",
    "a=rtpmap:63 red/48000/2", "a=fmtp:63 111/111", "a=rtpmap:111 opus/48000/2",
    "a=fmtp:111 minptime=10;useinbandfec=1", "a=rtcp-fb:111 transport-cc",
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level", "a=ssrc:1684243537 cname:PA_x",
    "a=ssrc:1684243537 msid:PA_x TR_y", "a=msid:PA_x TR_y", "a=sendonly",
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97", "c=IN IP4 0.0.0.0", "a=setup:actpass", "a=mid:2",
    "a=ice-ufrag:pQwErTyUiOpAsDfG", "a=ice-pwd:zXcVbNmLkJhGfDsAqWeRtYuIoPlKjHgF", "a=rtcp-mux",
    "a=rtpmap:96 VP8/90000", "a=rtcp-fb:96 nack pli", "a=rtpmap:97 rtx/90000", "a=fmtp:97 apt=96",
    "a=extmap:3/sendonly http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time", "b=AS:500", "a=sendonly", ""])
write("sdp", "offer-with-media", offer.encode())
