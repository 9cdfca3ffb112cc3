"""The room session seen from outside: what "STATE CONNECTED" promises, what the orderly end
delivers, and the two ways a session could go wrong without a line that says so: a server leave
while the track is being published, and a publisher transport that dies after the join.

  the start        the first audio frame the parent sends right after "STATE CONNECTED" is the
                   first packet the program sends, join after join, and a listener hears it all
  the orderly end  data messages sent just before the parent closes its connection all arrive,
                   in order, and the exit status stays 0
  the hang         a leave DISCONNECT forged by the signalling proxy in place of the answer to the
                   program's add-track request ends the program with an error line and status 1
  a lost publisher only the publisher transport's UDP is dropped: the program reports
                   "STATE RECONNECTING", and "STATE CONNECTED" again only when its audio is heard

Timings are printed (pytest -rP shows them) and asserted only against protocol limits.
"""

from __future__ import annotations

import threading
import time
from typing import Any, Iterator

import pytest

import harness
from harness import FRAME_DATA, Listener, LiveKitServer, encode_frame
from signal_proxy import LEAVE_DISCONNECT, LEAVE_RECONNECT, TAG_ADD_TRACK
from test_recovery import (ATTEMPT_LIMIT, CLOSED, DATA_TIMED_OUT, DEBUG, EARLY, ICE_FAILED_AFTER, IDENTITY, JOINED, LISTENER, NAME,
                           PAUSES, REASON_STATE_MISMATCH, SLACK, SERVER_OPUS_SILENCE, assert_heard_again, assert_lines,
                           debug_lines, describe_requests, timed_line, wait_until)
from test_media import RtpCapture
from test_recovery import start_proxy, start_station  # noqa: F401  (fixtures)

pytestmark = pytest.mark.client

PUBLISH_TIMEOUT = 10.0  # a publication the server neither confirms nor refuses fails after this
DATA_TIMEOUT = 10.0  # messages already in flight cross loopback well within this
REASON_ROOM_DELETED = 5  # DisconnectReason


# --------------------------------------------------------------------------------------------
# the start


JOINS = 24
FRAMES_PER_JOIN = 25  # 20 ms apart: half a second of audio per join


def join_frame(join: int, n: int) -> bytes:
    """Audio frame n of join `join`: an Opus TOC byte (CELT, 20 ms), a tag, both numbers and n
    filler bytes, so that each frame of a join has a length of its own."""
    return b"\xf8JOIN" + bytes([join, n]) + bytes(range(n))


def frames_heard(listener: Listener, join: int) -> list[bytes]:
    """The payloads of `join`'s frames the listener received, in the order they came."""
    tag = join_frame(join, 0)[:-1].hex()
    return [bytes.fromhex(e["payload"]) for e in listener.of("rtp", identity=IDENTITY)
            if e["payload"].startswith(tag) and e["payload"] != SERVER_OPUS_SILENCE]


class RtpToServer(RtpCapture):
    def ssrcs(self) -> set[int]:
        with self._lock:
            return {p["ssrc"] for p in self._packets}


@pytest.fixture
def rtp_to_server(livekit: LiveKitServer) -> Iterator[RtpToServer]:
    capture = RtpToServer(livekit.udp_port)
    yield capture
    capture.close()


def test_first_frame_after_connected_is_sent_first(livekit: LiveKitServer, start_listener, start_vornix,
                                                   publish_token, rtp_to_server: RtpToServer) -> None:
    """The parent connects right after READY, so its connection is taken as soon as "STATE
    CONNECTED" is written, and it sends its first frame at once. "STATE CONNECTED" promises that
    media flows: no frame may be dropped by a track not yet bound to its sender.

    Judged on the wire: the program's RTP packets to the server, one per frame in the order sent
    (SRTP keeps the header in the clear and the payload's length; every frame of a join has a
    length of its own). A listener cannot be the judge of the first frame: the server binds the
    listener's copy of a new track only after negotiating with it, some tens of milliseconds after
    the track is published, and drops what comes before. What it hears must be the last frames
    sent, byte for byte and in order."""
    listener = start_listener(LISTENER)
    heard_from: list[int] = []
    repeats: list[int] = []
    missed = 0
    for join in range(JOINS):
        events_before = len(listener.events)
        ssrcs_before = rtp_to_server.ssrcs()
        frames = [join_frame(join, n) for n in range(FRAMES_PER_JOIN)]
        program = start_vornix(url=livekit.url, name=NAME, token=publish_token(IDENTITY))
        program.connect_parent()  # queued by the system until the program accepts it
        program.wait_line(r"STATE CONNECTED$")
        program.pump_audio(frames)  # the first at once

        def wire() -> list[dict[str, Any]]:
            new = rtp_to_server.ssrcs() - ssrcs_before
            assert len(new) <= 1, f"join {join}: RTP of several new SSRCs {new}"
            return rtp_to_server.packets(new.pop()) if new else []

        wait_until(f"join {join}: the last frame at the listener", lambda: frames_heard(listener, join)[-1:] == frames[-1:],
                   harness.MEDIA_TIMEOUT, lambda: f"heard {len(frames_heard(listener, join))} frames")
        # The capture reads `lo` on a thread of its own: let it catch up with what was heard.
        deadline = time.monotonic() + 2.0
        while len(sent := wire()) < len(frames) and time.monotonic() < deadline:
            time.sleep(0.02)
        program.close_parent()
        assert program.wait_exit() == 0
        program.stop()
        assert_lines(program, JOINED + [CLOSED])
        listener.wait_for("participant_disconnected", identity=IDENTITY, start=events_before)

        assert rtp_to_server.kernel_drops() == 0
        assert sent, f"join {join}: no RTP from the program on the wire"
        # Redundant audio is on: each packet carries its frame and, from the second on, usually
        # the frame before as well (harness.red_layout); the first packet carries frame 0 alone.
        assert {p["pt"] for p in sent} == {harness.RED_PT}
        assert len(sent) == len(frames), f"join {join}: {len(sent)} packets for {len(frames)} frames"
        repeated, _ = harness.red_layout([p["rest"] for p in sent], frames, [None] + frames[:-1])
        repeats.append(repeated)
        # The listener's copy starts late (above), and the server's hop to it is UDP on a busy
        # machine: a packet lost there is not the program's, whose every frame the wire shows. So
        # its copy may miss a frame in between, but holds nothing else: the frames sent, byte for
        # byte and in order, up to the last.
        heard = frames_heard(listener, join)
        first = frames.index(heard[0]) if heard and heard[0] in frames else len(frames)
        rest = iter(frames[first:])
        assert heard and heard[-1] == frames[-1] and all(f in rest for f in heard), \
            f"join {join}: the listener heard {[len(f) for f in heard]}"
        heard_from.append(first)
        missed += len(frames) - first - len(heard)
    print(f"the start: {JOINS} joins, each with all {FRAMES_PER_JOIN} frames on the wire in order from the first; "
          f"the listener's copy started at frame {min(heard_from)}..{max(heard_from)} "
          f"(frame 0 heard in {heard_from.count(0)} joins; {missed} frames missed after its start); "
          f"{sum(repeats)} of {JOINS * (FRAMES_PER_JOIN - 1)} packets repeated the frame before")


# --------------------------------------------------------------------------------------------
# the orderly end


MESSAGES = 20
SIZES = [round(2 * 2048 ** (i / (MESSAGES - 1))) for i in range(MESSAGES)]  # 2 bytes .. 4 KB


def message(n: int, size: int) -> bytes:
    """Message n: its number, then filler up to `size` bytes; no two alike."""
    head = b"%02d" % n
    return head + bytes((n * 7 + i) & 0xFF for i in range(size - len(head)))


@pytest.mark.parametrize("sizes", [
    SIZES,
    SIZES[::-1],
    [size for pair in zip(SIZES[:MESSAGES // 2], SIZES[:MESSAGES // 2 - 1:-1]) for size in pair],
], ids=["small-to-large", "large-to-small", "small-and-large-by-turns"])
def test_data_sent_right_before_the_close_all_arrive(livekit: LiveKitServer, start_listener, start_vornix,
                                                    publish_token, sizes: list[int]) -> None:
    """The parent sends its last messages and closes its connection at once, as a parent that
    ends a programme with a final "now playing" does: every message the program read before
    the end of the stream arrives."""
    assert sorted(sizes) == SIZES
    listener = start_listener(LISTENER)
    program = start_vornix(url=livekit.url, name=NAME, token=publish_token(IDENTITY))
    program.wait_line(r"STATE CONNECTED$")
    listener.wait_for("track_subscribed", identity=IDENTITY)  # listening before the first message
    program.connect_parent()
    program.wait_line(r"LOG parent connected from ")

    sent = [message(n, size) for n, size in enumerate(sizes)]
    assert program.sock is not None
    program.sock.sendall(b"".join(encode_frame(FRAME_DATA, m) for m in sent))
    t_close = time.monotonic()
    program.close_parent()
    code = program.wait_exit()
    t_exit = time.monotonic()
    program.stop()

    def received() -> list[bytes]:
        return [bytes.fromhex(e["payload"]) for e in listener.of("data", identity=IDENTITY)]

    deadline = time.monotonic() + DATA_TIMEOUT
    while len(received()) < len(sent) and time.monotonic() < deadline:
        time.sleep(0.05)
    got = received()
    print(f"the orderly end: {len(got)} of {len(sent)} messages ({sum(sizes)} bytes) arrived; "
          f"exit {t_exit - t_close:.2f} s after the close")
    assert [m[:2] for m in got] == [m[:2] for m in sent], "messages (by number) lost, repeated or reordered"
    assert got == sent
    assert code == 0
    assert_lines(program, JOINED + [CLOSED])


# --------------------------------------------------------------------------------------------
# a burst of large messages


BURST = 100
BURST_SIZE = 60_000  # within the 65,535 bytes a data message may have, with room for its header
BURST_TIMEOUT = 60.0  # 6 MB across loopback: seconds, not minutes
OUTAGE = 3.0  # how long the signalling is refused in the outage run


def burst_message(n: int) -> bytes:
    """Message n of the burst: its number, then filler; no two alike."""
    head = b"%03d" % n
    return head + bytes((n * 31 + i) & 0xFF for i in range(BURST_SIZE - len(head)))


def memory_kib(pid: int) -> dict[str, int]:
    """The program's resident memory now (VmRSS) and at its highest so far (VmHWM), in KiB."""
    fields = {}
    for line in open(f"/proc/{pid}/status"):
        key, _, value = line.partition(":")
        if key in ("VmRSS", "VmHWM"):
            fields[key] = int(value.split()[0])
    return fields


@pytest.mark.parametrize("outage", [False, True], ids=["connected", "signalling-refused-during-the-burst"])
def test_a_burst_of_large_messages_is_held_back_not_dropped(livekit: LiveKitServer, start_proxy, start_listener,
                                                            start_station, outage: bool) -> None:
    """The parent writes 100 messages of 60,000 bytes as fast as its socket takes them, between
    the frames of its tone: more than the program keeps waiting at once. While the room is
    connected the program slows the parent's writes down instead of refusing anything: every
    message arrives once, in order, byte for byte. When the room connection is rebuilt during the
    burst (a full rejoin while the signalling is refused for a few seconds), a message may be
    refused with the usual words after waiting for the transport, but none is lost without one."""
    listener = start_listener(LISTENER)
    proxy = start_proxy(livekit)
    s = start_station(livekit, proxy, listener)
    pid = harness.host_pid(s.program.proc.pid)
    before = memory_kib(pid)
    lines_before = len(s.program.lines)
    sent = [burst_message(n) for n in range(BURST)]
    assert s.program.sock is not None
    s.program.sock.settimeout(BURST_TIMEOUT)  # a write may wait while messages wait for the room

    longest_write = 0.0
    heal = threading.Timer(OUTAGE, proxy.stop_refusing)
    t_start = time.monotonic()
    for n, payload in enumerate(sent):
        if outage and n == BURST // 4:
            proxy.refuse(503, "service unavailable")
            assert proxy.inject_leave(REASON_STATE_MISMATCH, LEAVE_RECONNECT) == 1
            heal.start()
        t_write = time.monotonic()
        s.parent.send_data(payload)
        longest_write = max(longest_write, time.monotonic() - t_write)
    t_written = time.monotonic()
    if outage:
        heal.join()
        s.program.wait_line(r"STATE CONNECTED$", harness.JOIN_TIMEOUT + SLACK, lines_before)

    def received() -> list[bytes]:
        return [bytes.fromhex(e["payload"]) for e in listener.of("data", identity=IDENTITY)]

    def refused() -> int:
        return s.program.lines.count(DATA_TIMED_OUT)

    wait_until("the burst at the listener", lambda: len(set(received())) + refused() >= BURST, BURST_TIMEOUT,
               lambda: f"({len(received())} received, {refused()} refused)")
    t_done = time.monotonic()
    after = memory_kib(pid)
    code = s.parent.close()
    got = received()
    first_seen = list(dict.fromkeys(got))
    print(f"burst ({'outage' if outage else 'connected'}): {BURST} x {BURST_SIZE} bytes written in "
          f"{t_written - t_start:.2f} s, all at the listener {t_done - t_start:.2f} s after the first; "
          f"longest write {longest_write * 1000:.0f} ms, longest gap between audio frames "
          f"{s.parent.longest_gap * 1000:.0f} ms; {len(got)} received ({len(got) - len(first_seen)} again after "
          f"the rejoin), {refused()} refused; RSS {before['VmRSS']} KiB before, {after['VmRSS']} KiB after, "
          f"peak {after['VmHWM']} KiB; held back {len(debug_lines(s.program, 'data waits for room'))} times")
    assert all(m in sent for m in first_seen), "a message arrived that was never sent, or not whole"
    numbers = [int(m[:3]) for m in first_seen]
    assert numbers == sorted(numbers), f"messages out of order: {numbers}"
    if not outage:
        assert got == sent, f"messages lost or repeated: {numbers}"
        assert not [line for line in s.program.lines if line.startswith("LOG publish data")]
    else:
        assert len(first_seen) + refused() == BURST, (
            f"{BURST - len(first_seen) - refused()} messages lost without a refusal: arrived {numbers}")
        assert not [line for line in s.program.lines if line.startswith("LOG publish data") and line != DATA_TIMED_OUT]
    assert code == 0


# --------------------------------------------------------------------------------------------
# the hang


def test_leave_disconnect_while_publishing_ends_with_an_error(livekit: LiveKitServer, start_proxy, start_vornix,
                                                             publish_token) -> None:
    """The room ends (here: a leave DISCONNECT in place of the server's answer to the add-track
    request) after the join and before the track is published: the program says so and exits
    with status 1, promptly, instead of waiting forever for a publication that cannot come."""
    proxy = start_proxy(livekit)
    proxy.leave_instead_of(TAG_ADD_TRACK, REASON_ROOM_DELETED, LEAVE_DISCONNECT)
    program = start_vornix(url=proxy.url, name=NAME, token=publish_token(IDENTITY), env=DEBUG)
    program.connect_parent()  # right after READY, as a parent does
    program.wait_line(r"STATE ERROR ", PUBLISH_TIMEOUT + SLACK)
    code = program.wait_exit()
    t_exit = time.monotonic()
    program.stop()

    assert len(proxy.withheld) == 1, "the add-track request was not answered with the forged leave"
    t_leave = proxy.withheld[0][0]
    print(f"the hang: lines {harness.redact(str(program.lines))}; exit {code} {t_exit - t_leave:.2f} s after the leave")
    print("signalling:", describe_requests(proxy.requests, proxy.requests[0].at))
    assert_lines(program, [r"READY 127\.0\.0\.1:\d+", "STATE CONNECTING", "STATE DISCONNECTED",
                           r"STATE ERROR publish track: \S.*"])
    assert code == 1
    # Ended by the leave, not by the publication's own time-out.
    assert t_exit - t_leave < PUBLISH_TIMEOUT - EARLY
    assert len(proxy.websocket_requests()) == 1, "no recovery after a leave DISCONNECT"


# --------------------------------------------------------------------------------------------
# a lost publisher


CUT_AFTER_RECONNECTING = 15.0  # how long the publisher's port stays cut once the recovery has begun


def publisher_port(server: LiveKitServer, pid: int) -> int:
    """The local UDP port from which process `pid` sends its audio (RTP) to the server."""
    ports = harness.udp_senders(server.udp_port, harness.is_rtp, 1.0) & harness.udp_ports_of(pid)
    assert len(ports) == 1, f"RTP to the server from {sorted(ports)}; the program holds {harness.udp_ports_of(pid)}"
    return ports.pop()


def test_lost_publisher_is_connected_again_only_when_heard(livekit: LiveKitServer, start_proxy, start_listener,
                                                           start_station) -> None:
    """The publisher transport dies after the join while signalling and the rest stay up: only
    its UDP port is cut. Everything the program sends goes that way, so the room is not
    connected until a listener hears the program again; a "STATE CONNECTED" while that
    transport is dead would leave the parent sending into silence."""
    listener = start_listener(LISTENER)
    proxy = start_proxy(livekit)
    s = start_station(livekit, proxy, listener)
    assert_heard_again(listener, s.parent, "the join")
    pid = s.program.proc.pid
    port = publisher_port(livekit, pid)
    print(f"publisher port {port}; the program's UDP ports {sorted(harness.udp_ports_of(pid))}")

    lines_before = len(s.program.lines)
    connected_in_cut = None
    with harness.udp_dropped(port):
        t_cut = time.monotonic()
        i_rec, t_rec = timed_line(s.program, "STATE RECONNECTING", ICE_FAILED_AFTER + SLACK, lines_before)
        while time.monotonic() < t_rec + CUT_AFTER_RECONNECTING:
            if "STATE CONNECTED" in s.program.lines[i_rec:]:
                connected_in_cut = time.monotonic()
                # The cut holds while the listener must hear the program: a recovery that kept
                # the dead transport fails here.
                assert_heard_again(listener, s.parent, "a recovery while the old publisher port is cut")
                break
            time.sleep(0.05)
    t_heal = time.monotonic()
    if connected_in_cut is None:
        _, t_ok = timed_line(s.program, "STATE CONNECTED", 2 * ATTEMPT_LIMIT + PAUSES[2] + SLACK, i_rec)
        assert_heard_again(listener, s.parent, "the heal")
        when = f"healed +{t_heal - t_cut:.1f} s; CONNECTED +{t_ok - t_heal:.1f} s after the heal"
    else:
        when = f"CONNECTED +{connected_in_cut - t_rec:.1f} s later, with the old port still cut"
    print(f"publisher port cut; RECONNECTING +{t_rec - t_cut:.1f} s; {when}")
    print("signalling:", describe_requests(proxy.requests, t_cut))
    print(f"the program's UDP ports now {sorted(harness.udp_ports_of(pid))}")

    assert s.parent.close() == 0
    assert_lines(s.program, JOINED + ["STATE RECONNECTING", "STATE CONNECTED", CLOSED])
