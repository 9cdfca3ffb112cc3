"""What a real listener in the room receives from vornix-publish.

Each test starts the listener first (a subscribe-only participant), then the program with a
publish-only token, waits for "STATE CONNECTED" and for the listener to subscribe to the
program's track, and only then acts as the parent: data sent before the listener is active in
the room would be lost on the server's side, not by the program.

The server forwards audio through its own sender: it rewrites sequence numbers and timestamps
(keeping their differences), always clears the RTP marker bit on audio and sends Opus silence
frames of its own around the stream. So the program's RTP headers are also read off the
loopback interface on their way to the server: SRTP leaves the header in the clear (RFC 3711
section 3.1).
"""

from __future__ import annotations

import json
import os
import re
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path
from typing import Any, Callable

import pytest

import harness
from harness import HarnessError, Listener, LiveKitServer, Vornix

pytestmark = pytest.mark.client

IDENTITY = "station"
LISTENER = "ear"

TONE_PACKETS = 100
OPUS_PT = 111  # the payload type the program offers for Opus
MAX_SAMPLE_BYTES = 1200  # larger audio frames are refused by the packetizer
REFUSED_SAMPLE_LOG = "LOG write sample: packetization payload size should not greater than 1200 bytes"

# The blank frame the server's forwarder sends to a subscriber when it binds or closes a down
# track (livekit-server pkg/sfu/downtrack.go, OpusSilenceFrame): not the program's.
SERVER_OPUS_SILENCE = bytes([0xF8, 0xFF, 0xFE]) + bytes(77)

# A participant that leaves with a leave request is gone at once; one that vanishes stays listed
# for at least ICE disconnect (10 s) + failed (5 s). This bound tells the two apart.
LEAVE_SEEN_TIMEOUT = 10.0
# Both ends are connected before the first data frame; 200 small messages cross loopback at once.
DATA_TIMEOUT = 10.0


# --------------------------------------------------------------------------------------------
# helpers


def tone_tool(vornix_bin: Path) -> Path:
    path = Path(os.environ.get("OPUS_TONE_FRAMES_BIN", vornix_bin.parent / "opus-tone-frames"))
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is missing: ninja -C {vornix_bin.parent} opus-tone-frames", pytrace=False)
    return path


def decoded_tone(vornix_bin: Path, payloads: list[bytes]) -> dict[str, Any]:
    """What tools/opus_tone_check hears in Opus packets: frequency and level of the decoded audio."""
    path = Path(os.environ.get("OPUS_TONE_CHECK_BIN", vornix_bin.parent / "opus-tone-check"))
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is missing: ninja -C {vornix_bin.parent} opus-tone-check", pytrace=False)
    text = "".join(p.hex() + "\n" for p in payloads)
    out = subprocess.run([str(path)], input=text.encode(), capture_output=True, timeout=30, check=True).stdout
    return json.loads(out)


def parse_frames(stream: bytes) -> list[tuple[int, bytes]]:
    frames, i = [], 0
    while i < len(stream):
        assert i + 5 <= len(stream), "stream ends inside a frame header"
        length = int.from_bytes(stream[i + 1:i + 5], "big")
        frames.append((stream[i], stream[i + 5:i + 5 + length]))
        i += 5 + length
    assert i == len(stream), "stream ends inside a payload"
    return frames


@pytest.fixture(scope="session")
def tone(vornix_bin: Path) -> list[bytes]:
    """TONE_PACKETS real Opus packets (a 440 Hz tone, 20 ms each) from tools/opus_tone_frames."""
    out = subprocess.run([str(tone_tool(vornix_bin)), "--count", str(TONE_PACKETS)], capture_output=True,
                         timeout=30, check=True).stdout
    frames = parse_frames(out)
    assert [t for t, _ in frames] == [harness.FRAME_AUDIO] * TONE_PACKETS
    packets = [p for _, p in frames]
    assert all(0 < len(p) <= MAX_SAMPLE_BYTES for p in packets)
    return packets


def server_log_entries(server: LiveKitServer, message: str, room: str, identity: str) -> list[dict[str, Any]]:
    """The fields of the server's log entries `message` about `identity` in `room`."""
    entries = []
    for line in server.log_text().splitlines():
        parts = line.split("\t")
        if len(parts) < 5 or parts[4] != message:
            continue
        try:
            fields = json.loads(parts[5]) if len(parts) > 5 else {}
        except ValueError:
            continue
        if fields.get("room") == room and fields.get("participant") == identity:
            entries.append(fields)
    return entries


def wait_until(what: str, pred: Callable[[], bool], describe: Callable[[], str],
               timeout: float = harness.MEDIA_TIMEOUT) -> None:
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() >= deadline:
            raise HarnessError(f"{what} not seen within {timeout} s: {describe()}")
        time.sleep(0.05)


def program_rtp(listener: Listener) -> list[dict[str, Any]]:
    """The rtp events of the program's track, without the server's own silence frames."""
    silence = SERVER_OPUS_SILENCE.hex()
    return [e for e in listener.of("rtp", identity=IDENTITY) if e["payload"] != silence]


def expected_packets(frames: list[bytes]) -> list[tuple[int, int, int]]:
    """(frame index, sequence offset, timestamp offset) of each packet `frames` should give,
    from the first packet: every frame is 20 ms (960 ticks); an empty frame sends nothing; a
    frame above 1,200 bytes is refused but uses up its sequence number and its 960 ticks."""
    out, seq = [], 0
    first = next(i for i, f in enumerate(frames) if f)
    for i, frame in enumerate(frames):
        if not frame:
            continue
        if len(frame) <= MAX_SAMPLE_BYTES:
            out.append((i, seq, (i - first) * harness.TICKS_PER_FRAME))
        seq += 1
    return out


def offsets(packets: list[dict[str, Any]]) -> list[tuple[int, int]]:
    seq0, ts0 = packets[0]["seq"], packets[0]["ts"]
    return [((p["seq"] - seq0) & 0xFFFF, (p["ts"] - ts0) & 0xFFFFFFFF) for p in packets]


class RtpCapture:
    """RTP headers of the packets sent to the server's media port, read off `lo` with a packet
    socket (needs root: the suite runs in a network namespace of its own). RTCP, which shares
    the port (RFC 5761), is left out by its packet types."""

    _ETH_P_ALL = 0x0003
    _PACKET_OUTGOING = 4  # on lo each packet shows twice: as sent and as received
    _SOL_PACKET, _PACKET_STATISTICS = 263, 6

    def __init__(self, port: int):
        self._port = port
        self._sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(self._ETH_P_ALL))
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self._sock.bind(("lo", 0))
        self._sock.settimeout(0.1)
        self._lock = threading.Lock()
        self._packets: list[dict[str, Any]] = []
        self._drops = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.is_set():
            try:
                frame, addr = self._sock.recvfrom(1 << 16)
            except socket.timeout:
                continue
            if addr[2] == self._PACKET_OUTGOING:
                continue
            packet = self._parse(frame[14:])
            if packet is not None:
                with self._lock:
                    self._packets.append(packet)

    def _parse(self, ip: bytes) -> dict[str, Any] | None:
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != socket.IPPROTO_UDP:
            return None
        ihl = (ip[0] & 0x0F) * 4
        dst_port = struct.unpack("!H", ip[ihl + 2:ihl + 4])[0]
        rtp = ip[ihl + 8:]
        if dst_port != self._port or len(rtp) < 12 or rtp[0] >> 6 != 2 or 192 <= rtp[1] <= 223:
            return None
        header = 12 + 4 * (rtp[0] & 0x0F)
        if rtp[0] & 0x10 and len(rtp) >= header + 4:  # header extension (RFC 3550 5.3.1)
            header += 4 + 4 * struct.unpack("!H", rtp[header + 2:header + 4])[0]
        seq, ts, ssrc = struct.unpack("!HII", rtp[2:12])
        return {"marker": bool(rtp[1] & 0x80), "pt": rtp[1] & 0x7F, "seq": seq, "ts": ts, "ssrc": ssrc,
                "rest": len(rtp) - header}

    def packets(self, ssrc: int) -> list[dict[str, Any]]:
        """Packets of `ssrc` seen so far; "rest" is the length after the header (SRTP payload + tag)."""
        with self._lock:
            return [p for p in self._packets if p["ssrc"] == ssrc]

    def kernel_drops(self) -> int:
        """Packets the kernel has dropped for this socket so far (the counter resets on reading)."""
        raw = self._sock.getsockopt(self._SOL_PACKET, self._PACKET_STATISTICS, 8)
        self._drops += struct.unpack("II", raw)[1]
        return self._drops

    def close(self) -> None:
        self._stop.set()
        self._thread.join(5)
        self._sock.close()


@pytest.fixture
def rtp_to_server(livekit: LiveKitServer):
    capture = RtpCapture(livekit.udp_port)
    yield capture
    capture.close()


def join(livekit: LiveKitServer, start_listener, start_vornix, publish_token, *,
         name: str = "Station 1", env: dict[str, str] | None = None) -> tuple[Listener, Vornix, dict[str, Any]]:
    """Listener in the room, program connected and published, listener subscribed to its track,
    parent connected. Returns the listener, the program and the track_subscribed event."""
    listener = start_listener(LISTENER)
    program = start_vornix(url=livekit.url, token=publish_token(IDENTITY), name=name, env=env)
    program.wait_line(r"STATE CONNECTED$")
    listener.wait_for("participant_connected", identity=IDENTITY)
    subscribed = listener.wait_for("track_subscribed", identity=IDENTITY)
    program.connect_parent()
    program.wait_line(r"LOG parent connected from ")
    return listener, program, subscribed


def end(program: Vornix) -> list[str]:
    """Closes the parent's connection; the program must exit 0. Returns all its status lines."""
    program.close_parent()
    assert program.wait_exit() == 0
    program.stop()  # reads the last lines
    return program.lines


# --------------------------------------------------------------------------------------------
# audio


@pytest.mark.parametrize("red", [True, False], ids=["red", "plain"])
def test_audio_frames_arrive_as_rtp_packets_byte_for_byte(livekit, room, start_listener, start_vornix,
                                                          publish_token, tone, rtp_to_server, vornix_bin, red):
    """With redundant audio (the default) or without (VORNIX_AUDIO_RED=0), the test listener,
    which takes plain Opus, hears the same: the server hands it each packet's primary block."""
    # Real Opus packets with an empty frame between two of them and an oversized one later.
    oversized = bytes(range(256)) * 4 + bytes(MAX_SAMPLE_BYTES + 1 - 1024)
    frames = tone[:40] + [b""] + tone[40:70] + [oversized] + tone[70:]
    expected = expected_packets(frames)
    assert len(expected) == TONE_PACKETS

    listener, program, subscribed = join(livekit, start_listener, start_vornix, publish_token,
                                         env=None if red else {"VORNIX_AUDIO_RED": "0"})
    assert (subscribed["kind"], subscribed["mime"], subscribed["source"]) == ("audio", "audio/opus", "MICROPHONE")
    program.pump_audio(frames)

    wait_until(f"{len(expected)} program packets at the listener",
               lambda: len(program_rtp(listener)) >= len(expected), lambda: f"{len(program_rtp(listener))} arrived")
    received = program_rtp(listener)
    print(f"audio: {len(frames)} frames sent ({TONE_PACKETS} tone packets), {len(received)} packets received")

    # What the listener hears: exactly the tone packets, in order, byte for byte, with the
    # sequence and timestamp gaps of the empty and the refused frame.
    assert [bytes.fromhex(p["payload"]) for p in received] == [frames[i] for i, _, _ in expected]
    assert offsets(received) == [(seq, ts) for _, seq, ts in expected]
    heard = decoded_tone(vornix_bin, [bytes.fromhex(p["payload"]) for p in received])
    print(f"audio decoded at the listener: {heard}")
    assert 430.0 < heard["frequency"] < 450.0 and heard["rms"] > 0.1, heard
    assert {(p["ssrc"], p["pt"], p["track_sid"]) for p in received} == {
        (received[0]["ssrc"], OPUS_PT, subscribed["track_sid"])}

    # What the program sent, before the server rewrote it: the track's SSRC as the server
    # registered it, the marker bit on every packet, the same sequence and timestamp steps,
    # and one packet per forwarded frame (sizes match up to the constant SRTP overhead). With
    # RED, the frame before rides along only where it went out just before: never after the
    # empty frame (no packet) or the refused one (its sequence number used up, no packet).
    published = server_log_entries(livekit, "mediaTrack published", room, IDENTITY)
    assert len(published) == 1, published
    ssrc = published[0]["ssrc"]
    wait_until(f"{len(expected)} packets of SSRC {ssrc} on the wire",
               lambda: len(rtp_to_server.packets(ssrc)) >= len(expected),
               lambda: f"{len(rtp_to_server.packets(ssrc))} seen, kernel drops {rtp_to_server.kernel_drops()}")
    wire = rtp_to_server.packets(ssrc)
    print(f"audio on the wire: {len(wire)} packets of the program's SSRC")
    assert rtp_to_server.kernel_drops() == 0
    assert all(p["marker"] for p in wire), [p["seq"] for p in wire if not p["marker"]]
    assert {p["pt"] for p in wire} == {harness.RED_PT if red else OPUS_PT}
    assert offsets(wire) == [(seq, ts) for _, seq, ts in expected]
    if red:
        previous = [frames[i - 1] if k > 0 and expected[k - 1][0] == i - 1 else None
                    for k, (i, _, _) in enumerate(expected)]
        repeated, possible = harness.red_layout([p["rest"] for p in wire[:len(expected)]],
                                                [frames[i] for i, _, _ in expected], previous)
        print(f"audio on the wire: {repeated} of {possible} packets repeat the frame before")
        assert possible == len(expected) - 3  # the first, after the empty frame, after the refused one
        assert repeated > possible // 2, (repeated, possible)  # a stall of the writer may drop a few
    else:
        overheads = [p["rest"] - len(frames[i]) for p, (i, _, _) in zip(wire, expected)]
        assert len(set(overheads)) == 1, overheads

    lines = end(program)
    assert [line for line in lines if line.startswith("LOG write sample")] == [REFUSED_SAMPLE_LOG]
    assert [line for line in lines if line.startswith("STATE ")] == ["STATE CONNECTING", "STATE CONNECTED"], lines


# --------------------------------------------------------------------------------------------
# data


def test_data_frames_arrive_as_reliable_messages_in_order(livekit, start_listener, start_vornix, publish_token):
    every_byte = bytes(range(256))
    numbered = [b"message %03d" % i for i in range(200)]
    too_big = b"\xab" * 70_000  # above the data channel's maximum message size
    after = [b"after the refused one", b"and one more"]
    frames = [every_byte] + numbered[:100] + [b""] + numbered[100:] + [too_big] + after
    expected = [f for f in frames if f is not too_big]

    listener, program, _ = join(livekit, start_listener, start_vornix, publish_token)
    for frame in frames:
        program.send_data(frame)

    # The refusal names the packet's size (the payload and its few bytes of packet framing) and
    # the limit the server announces in its answer (a=max-message-size:65535).
    refused = program.wait_line(r"LOG publish data: ").string
    sizes = [int(n) for n in re.findall(r"\d+", refused)]
    assert len(sizes) == 2, refused
    assert len(too_big) <= sizes[0] < len(too_big) + 64 and sizes[1] == 65535, refused

    listener.wait_for("data", payload=after[-1].hex(), timeout=DATA_TIMEOUT)
    received = listener.of("data")
    print(f"data: {len(frames)} frames sent, {len(received)} messages received")
    assert [bytes.fromhex(e["payload"]) for e in received] == expected
    assert {(e["identity"], e["kind"], e["topic"]) for e in received} == {(IDENTITY, "reliable", "")}

    lines = end(program)
    assert [line for line in lines if line.startswith("LOG publish data")] == [refused]


# --------------------------------------------------------------------------------------------
# name and orderly end


def test_empty_name_then_orderly_leave_when_parent_closes(livekit, room, start_listener, start_vornix,
                                                          publish_token):
    listener, program, subscribed = join(livekit, start_listener, start_vornix, publish_token, name="")
    assert subscribed["name"] == ""
    parent_address = "%s:%d" % program.sock.getsockname()

    lines = end(program)
    ready = lines[0]
    assert re.fullmatch(r"READY 127\.0\.0\.1:\d+", ready), lines
    assert lines == [ready, "STATE CONNECTING", "STATE CONNECTED", f"LOG publishing as '{IDENTITY}' name=''",
                     f"LOG parent connected from {parent_address}", "LOG parent socket closed; disconnecting"]

    # The program left with a leave request rather than vanishing.
    listener.wait_for("participant_disconnected", identity=IDENTITY, timeout=LEAVE_SEEN_TIMEOUT)
    closing = server_log_entries(livekit, "participant closing", room, IDENTITY)
    assert [e.get("reason") for e in closing] == ["CLIENT_REQUEST_LEAVE"], closing
    assert listener.of("disconnected") == []


# --------------------------------------------------------------------------------------------
# the opt-in stats line


STATS = re.compile(r"LOG stats listeners=(\d+) packets=(\d+) bytes=(\d+) lost=(-?\d+) rtt_ms=(-?\d+) "
                   r"reconnects=(\d+)$")


def test_stats_line_counts_the_listeners(livekit, start_listener, start_vornix, publish_token, tone):
    """With VORNIX_STATS_INTERVAL=1 a stats line comes every second: one listener, then two, the
    audio sent counted, loss and round trip from the server's receiver reports."""
    listener = start_listener(LISTENER)
    program = start_vornix(url=livekit.url, token=publish_token(IDENTITY), name="Stats FM",
                           env={"VORNIX_STATS_INTERVAL": "1"})
    listener.wait_for("track_subscribed", identity=IDENTITY)
    program.connect_parent()
    program.wait_line(r"LOG parent connected from ")
    sender = threading.Thread(target=program.pump_audio, args=(tone,), daemon=True)
    sender.start()

    def stats_after(start: int, listeners: int) -> re.Match:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            for line in program.lines[start:]:
                m = STATS.match(line)
                if m and int(m.group(1)) == listeners:
                    return m
            time.sleep(0.1)
        raise HarnessError(f"no stats line with listeners={listeners}: {program.lines[start:]}")

    one = stats_after(0, 1)
    second = start_listener("second-ear")
    second.wait_connected()
    two = stats_after(len(program.lines), 2)
    sender.join(10)
    assert int(two.group(2)) > int(one.group(2)) > 0, (one.group(0), two.group(0))
    assert int(two.group(3)) > int(two.group(2)) * 12, two.group(0)  # each packet at least its RTP header
    assert int(two.group(6)) == 0
    print("stats lines:", [line for line in program.lines if line.startswith("LOG stats")])
    lines = end(program)
    states = [line for line in lines if line.startswith("STATE")]
    assert states == ["STATE CONNECTING", "STATE CONNECTED"], states
