"""Recovery of a lost room connection, with faults injected from outside the program: the
server killed and restarted, the signalling connection closed, its pongs swallowed or a leave
forged by the proxy in tests/system/signal_proxy.py, the server's own admin API, and UDP to the
server dropped with iptables inside the test namespace.

Each test checks the exact sequence of status lines. Where the room comes back, a listener must
receive the program's audio and a data message again afterwards; where it does not, the program
must keep reading frames (a data frame then fails after its 5 s wait) and still end in order,
with exit status 0, when the parent closes its connection.

Recovery rules the tests rely on: a lost signalling connection, a failed media transport (ICE
disconnected after 10 s without traffic, failed 5 s later) or a leave RESUME start a resume; a
leave RECONNECT starts full rejoins; a leave DISCONNECT ends the room at once. An episode makes
ten attempts, each allowed 5 s (plus 3 s for the validation request), with n*n*300 ms pauses
after rejoin n (61.2 s in all), writes "STATE RECONNECTING" once at its start and then
"STATE CONNECTED" or "STATE DISCONNECTED".

Timings are printed (pytest -rP shows them) and asserted only against those protocol limits.
"""

from __future__ import annotations

import contextlib
import json
import re
import subprocess
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterator, Optional

import pytest

import harness
from harness import Listener, LiveKitServer, Vornix
from signal_proxy import LEAVE_DISCONNECT, LEAVE_RECONNECT, LEAVE_RESUME, TAG_ADD_TRACK, Request, SignalProxy

pytestmark = pytest.mark.client

IDENTITY = "station"
NAME = "Recovery FM"
LISTENER = "ear"
DEBUG = {"VORNIX_LOG_LEVEL": "debug"}

# DisconnectReason values for forged leaves
REASON_SERVER_SHUTDOWN = 3
REASON_STATE_MISMATCH = 6
REASON_CONNECTION_TIMEOUT = 14

# Protocol limits
PING_TIMEOUT = 15.0  # the server's ping_timeout in the JoinResponse
ICE_FAILED_AFTER = 15.0  # ICE disconnected after 10 s without traffic, failed 5 s later
ATTEMPT_LIMIT = 5.0 + 3.0  # one attempt: 5 s to connect, 3 s for the validation request
DATA_WAIT = 5.0  # publishing data waits this long for the transport
ATTEMPTS = 10
PAUSES = [n * n * 0.3 for n in range(1, ATTEMPTS - 1)]  # after rejoins 1..8: 61.2 s in all
# Margin on every limit, for a loaded 2-core machine; never a speed requirement.
SLACK = 10.0
EARLY = 1.0  # how much earlier than a protocol timer a reaction may be seen (clock and thread jitter)

OUTAGE = 3.0  # how long the killed server stays down
OUTAGE_AFTER_DATA = 3.0  # how long UDP stays cut after a data frame sent in the outage
BURST_WINDOW_NS = 200_000_000
BURST_SLACK = 5  # packets beyond the parent's own most in a window (scheduling on a loaded machine)
UDP_CUT = 20.0  # how long UDP to the server is dropped

# The frame the server's forwarder sends on its own around a stream; not the program's.
SERVER_OPUS_SILENCE = (bytes([0xF8, 0xFF, 0xFE]) + bytes(77)).hex()

JOINED = [r"READY 127\.0\.0\.1:\d+", "STATE CONNECTING", "STATE CONNECTED",
          re.escape(f"LOG publishing as '{IDENTITY}' name='{NAME}'"), r"LOG parent connected from 127\.0\.0\.1:\d+"]
CLOSED = "LOG parent socket closed; disconnecting"
DATA_TIMED_OUT = "LOG publish data: could not connect after timeout"


# --------------------------------------------------------------------------------------------
# helpers


def assert_lines(v: Vornix, patterns: list[str]) -> None:
    """Every status line matches the pattern at its position, and there are no others."""
    lines = v.lines
    ok = len(lines) == len(patterns) and all(re.fullmatch(p, s) for p, s in zip(patterns, lines))
    assert ok, harness.redact(f"status lines {lines}\ndo not match {patterns}")


def audio_payload(n: int) -> bytes:
    """Audio frame n: an Opus TOC byte (CELT, 20 ms) and the frame's number."""
    return b"\xf8REC" + n.to_bytes(4, "big")


def frame_number(payload_hex: str) -> Optional[int]:
    data = bytes.fromhex(payload_hex)
    return int.from_bytes(data[4:8], "big") if len(data) == 8 and data[:4] == b"\xf8REC" else None


class Parent:
    """The test as the program's parent: a thread sends an audio frame every 20 ms while data
    frames go in between, whole frames under one lock. `payload(n)` makes audio frame n."""

    def __init__(self, program: Vornix, payload: Callable[[int], bytes] = audio_payload):
        self.program = program
        self._payload = payload
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self.frames = 0  # audio frames sent so far
        self.longest_gap = 0.0  # the longest time between two audio frames going out, in s
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        next_at = time.monotonic()
        last_sent: Optional[float] = None
        while not self._stop.is_set():
            with self._lock:
                try:
                    self.program.send_audio(self._payload(self.frames))
                except (AssertionError, OSError):
                    return  # the connection was closed under us: a failed test's teardown
                self.frames += 1
                now = time.monotonic()
                if last_sent is not None:
                    self.longest_gap = max(self.longest_gap, now - last_sent)
                last_sent = now
            next_at += 0.020
            self._stop.wait(max(0.0, next_at - time.monotonic()))

    def send_data(self, payload: bytes) -> float:
        """Sends a data frame; the time it went."""
        with self._lock:
            self.program.send_data(payload)
            return time.monotonic()

    def stop_audio(self) -> None:
        self._stop.set()
        self._thread.join(5)
        assert not self._thread.is_alive(), "audio thread stuck"

    def close(self) -> int:
        """Stops the audio, closes the connection; the program's exit status."""
        self.stop_audio()
        self.program.close_parent()
        code = self.program.wait_exit()
        self.program.stop()  # drains the last lines
        return code


def wait_until(what: str, pred: Callable[[], Any], timeout: float, describe: Callable[[], str] = lambda: "") -> Any:
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise harness.HarnessError(f"{what} not seen within {timeout} s {describe()}")
        time.sleep(0.05)


def program_rtp(listener: Listener, start: int = 0) -> list[dict[str, Any]]:
    return [e for e in listener.events[start:]
            if e.get("event") == "rtp" and e.get("identity") == IDENTITY and e["payload"] != SERVER_OPUS_SILENCE]


def assert_heard_again(listener: Listener, parent: Parent, label: str) -> None:
    """The listener receives audio frames sent from now on, and a data message sent now."""
    first_new = parent.frames
    start = len(listener.events)
    wait_until(f"audio frame >= {first_new} at the listener",
               lambda: [e for e in program_rtp(listener, start) if (frame_number(e["payload"]) or -1) >= first_new],
               harness.MEDIA_TIMEOUT,
               lambda: f"(frames sent {parent.frames}; last rtp {program_rtp(listener)[-1:]})")
    payload = f"data after {label}".encode()
    parent.send_data(payload)
    listener.wait_for("data", identity=IDENTITY, payload=payload.hex(), kind="reliable", timeout=DATA_WAIT + SLACK)


def debug_lines(v: Vornix, pattern: str) -> list[str]:
    """The program's diagnostics matching `pattern`, for the report only (their format is not fixed)."""
    rx = re.compile(pattern)
    return [line for line in v.log_path.read_text(errors="replace").splitlines() if rx.search(line)]


def describe_requests(requests: list[Request], since: float) -> list[str]:
    out = []
    for r in requests:
        kind = ("resume" if r.resume else "join") if r.websocket else ("validate" if r.validate else r.target)
        out.append(f"+{r.at - since:.1f}s {kind} -> {r.status} {r.first_message or ''}".rstrip())
    return out


@pytest.fixture
def start_station(start_vornix, publish_token) -> Iterator[Callable[..., "Station"]]:
    """Factory: start_station(server, proxy, listener=None) joins the program through the proxy
    (see join_station); its audio thread is stopped at teardown."""
    stations: list[Station] = []

    def start(server: LiveKitServer, proxy: SignalProxy, listener: Optional[Listener] = None) -> Station:
        station = join_station(server, proxy, start_vornix, publish_token, listener)
        stations.append(station)
        return station

    yield start
    for station in stations:
        station.parent.stop_audio()


@pytest.fixture
def start_proxy() -> Iterator[Callable[[LiveKitServer], SignalProxy]]:
    proxies: list[SignalProxy] = []

    def start(server: LiveKitServer) -> SignalProxy:
        proxy = SignalProxy(server.port)
        proxies.append(proxy)
        return proxy

    yield start
    for proxy in proxies:
        proxy.close()


@dataclass
class Station:
    program: Vornix
    parent: Parent
    proxy: SignalProxy
    server: LiveKitServer


def join_station(server: LiveKitServer, proxy: SignalProxy, start_vornix, publish_token,
                 listener: Optional[Listener] = None) -> Station:
    """The program joined through the proxy, its track published (and subscribed by `listener`),
    the test connected as its parent and sending audio."""
    program = start_vornix(url=proxy.url, name=NAME, token=publish_token(IDENTITY), env=DEBUG)
    program.wait_line(re.escape(f"LOG publishing as '{IDENTITY}'"))
    if listener is not None:
        listener.wait_for("track_subscribed", identity=IDENTITY)
    program.connect_parent()
    program.wait_line(r"LOG parent connected from ")
    assert_lines(program, JOINED)
    return Station(program, Parent(program), proxy, server)


def timed_line(v: Vornix, line: str, timeout: float, start: int) -> tuple[int, float]:
    """Waits for the status line `line` at or after index `start`; its index and when it came."""
    v.wait_line(re.escape(line) + "$", timeout, start)
    at = time.monotonic()
    return v.lines.index(line, start), at


# --------------------------------------------------------------------------------------------
# faults the room recovers from


@dataclass
class Fault:
    act: Callable[[SignalProxy], None]
    rejoin: bool  # recovered by a full rejoin, not a resume
    reconnecting_within: float  # after the fault
    silence_timer: bool = False  # RECONNECTING only after the ping timeout
    times: int = 1  # episodes in a row, each after the last has recovered


def close_websocket(proxy: SignalProxy) -> None:
    assert proxy.drop() == 1


def swallow_pongs(proxy: SignalProxy) -> None:
    assert proxy.swallow_pongs() == 1


def leave(action: int, reason: int) -> Callable[[SignalProxy], None]:
    def act(proxy: SignalProxy) -> None:
        assert proxy.inject_leave(reason, action) == 1

    return act


@pytest.mark.parametrize("fault", [
    # The signalling connection ends: the transports survive, so a resume brings the room back.
    pytest.param(Fault(close_websocket, rejoin=False, reconnecting_within=SLACK), id="websocket-closed"),
    # A second episode starts afresh after the first has ended.
    pytest.param(Fault(close_websocket, rejoin=False, reconnecting_within=SLACK, times=2), id="websocket-closed-twice"),
    # The server's messages stop (its pongs are dropped): the connection counts as dead once
    # nothing has come for the ping timeout.
    pytest.param(Fault(swallow_pongs, rejoin=False, reconnecting_within=PING_TIMEOUT + SLACK,
                       silence_timer=True), id="pongs-swallowed"),
    pytest.param(Fault(leave(LEAVE_RESUME, REASON_CONNECTION_TIMEOUT), rejoin=False, reconnecting_within=SLACK),
                 id="leave-resume"),
    # A full rejoin: new participant, new track; the listener subscribes anew.
    pytest.param(Fault(leave(LEAVE_RECONNECT, REASON_STATE_MISMATCH), rejoin=True, reconnecting_within=SLACK),
                 id="leave-reconnect"),
    # Reliable data is numbered from 1 again after each rejoin; the second rejoin's data arrives too.
    pytest.param(Fault(leave(LEAVE_RECONNECT, REASON_STATE_MISMATCH), rejoin=True, reconnecting_within=SLACK,
                       times=2), id="leave-reconnect-twice"),
])
def test_signalling_fault_is_recovered(livekit: LiveKitServer, start_proxy, start_listener, start_station,
                                       fault: Fault) -> None:
    listener = start_listener(LISTENER)
    proxy = start_proxy(livekit)
    s = start_station(livekit, proxy, listener)
    first_track = listener.of("track_subscribed", identity=IDENTITY)[0]["track_sid"]
    assert_heard_again(listener, s.parent, "the join")

    events_before = len(listener.events)
    t_first = time.monotonic()
    for episode in range(fault.times):
        lines_before = len(s.program.lines)
        t_fault = time.monotonic()
        fault.act(proxy)
        i_rec, t_rec = timed_line(s.program, "STATE RECONNECTING", fault.reconnecting_within, lines_before)
        _, t_ok = timed_line(s.program, "STATE CONNECTED", ATTEMPT_LIMIT + SLACK, i_rec)
        print(f"episode {episode + 1}: RECONNECTING +{t_rec - t_fault:.1f} s after the fault, "
              f"CONNECTED +{t_ok - t_rec:.1f} s later")
        if fault.silence_timer:
            first_link = proxy.websocket_requests()[0]
            quiet = t_rec - first_link.last_message_at
            print(f"last server message {quiet:.1f} s before RECONNECTING; {proxy.swallowed} pongs swallowed")
            assert proxy.swallowed >= 1
            assert PING_TIMEOUT - EARLY <= quiet <= PING_TIMEOUT + SLACK
        assert_heard_again(listener, s.parent, f"recovery {episode + 1}")

    tracks = [e["track_sid"] for e in listener.of("track_subscribed", identity=IDENTITY)]
    if fault.rejoin:
        assert len(tracks) == 1 + fault.times and len(set(tracks)) == len(tracks), (
            f"each full rejoin publishes a new track: {tracks}")
    else:
        assert tracks == [first_track], f"a resume must keep the track: {tracks}"
        gone = [e for e in listener.events[events_before:]
                if e.get("event") in ("participant_disconnected", "track_unsubscribed")]
        assert not gone, f"the listener saw the participant or track go during a resume: {gone}"

    assert s.parent.close() == 0
    assert_lines(s.program, JOINED + ["STATE RECONNECTING", "STATE CONNECTED"] * fault.times + [CLOSED])
    ws = proxy.websocket_requests()
    print("signalling:", describe_requests(proxy.requests, t_first))
    recovered_by = (False, 101, "join") if fault.rejoin else (True, 101, "reconnect")
    assert [(r.resume, r.status, r.first_message) for r in ws] == [(False, 101, "join")] + [recovered_by] * fault.times


@pytest.mark.parametrize("hang", [False, True], ids=["connection-closed", "connection-left-hanging"])
def test_server_killed_and_restarted(start_private_livekit, start_proxy, start_listener, start_station,
                                     hang: bool) -> None:
    """The server is killed and back on the same ports a few seconds later, without its rooms.

    connection-closed: the program sees the signalling connection end at once, its resume finds
    nobody, and full rejoins follow until the server is back.
    connection-left-hanging: the signalling connection dies without the program being told (the
    proxy keeps its side open): the program notices only by the ping timeout or by ICE failing,
    both about 15 s on, when the server is back; the resume reaches the new server, which does
    not know the participant and refuses it with leave RECONNECT; a full rejoin follows."""
    server = start_private_livekit()
    proxy = start_proxy(server)
    s = start_station(server, proxy)

    lines_before = len(s.program.lines)
    t_kill = time.monotonic()
    if hang:
        assert proxy.hang() == 1
    server.proc.kill()
    server.proc.wait(harness.PROCESS_EXIT_TIMEOUT)
    if not hang:  # noticed at once
        i_rec, t_rec = timed_line(s.program, "STATE RECONNECTING", SLACK, lines_before)
    time.sleep(max(0.0, OUTAGE - (time.monotonic() - t_kill)))
    assert "STATE RECONNECTING" in s.program.lines[lines_before:] or hang
    server.restart(kill=True)  # same ports; rooms and participants are gone
    t_up = time.monotonic()
    if hang:  # noticed by the ping timeout or by ICE failing
        i_rec, t_rec = timed_line(s.program, "STATE RECONNECTING", max(PING_TIMEOUT, ICE_FAILED_AFTER) + SLACK,
                                  lines_before)
    # The attempt running when the server is back fails; the next comes after at most the
    # longest pause this early in the episode.
    _, t_ok = timed_line(s.program, "STATE CONNECTED", 2 * ATTEMPT_LIMIT + PAUSES[4] + SLACK, i_rec)
    print(f"killed; server back +{t_up - t_kill:.1f} s; RECONNECTING +{t_rec - t_kill:.1f} s; "
          f"CONNECTED +{t_ok - t_kill:.1f} s")
    print("signalling:", describe_requests(proxy.requests, t_kill))

    listener = start_listener(LISTENER, server=server)
    listener.wait_for("track_subscribed", identity=IDENTITY)
    assert_heard_again(listener, s.parent, "the restart")

    assert s.parent.close() == 0
    assert_lines(s.program, JOINED + ["STATE RECONNECTING", "STATE CONNECTED", CLOSED])
    recovery = [(r.resume, r.status, r.first_message) for r in proxy.websocket_requests() if r.at > t_kill]
    assert recovery[0][0], f"the first attempt must be a resume: {recovery}"
    assert not any(resume for resume, _, _ in recovery[1:]), f"after a failed resume only full rejoins: {recovery}"
    assert recovery[-1] == (False, 101, "join")
    assert len(recovery) <= ATTEMPTS
    if hang:
        assert recovery == [(True, 101, "leave"), (False, 101, "join")]


def test_udp_cut_then_healed(livekit: LiveKitServer, start_proxy, start_listener, start_station) -> None:
    proxy = start_proxy(livekit)
    s = start_station(livekit, proxy)

    lines_before = len(s.program.lines)
    with harness.udp_dropped(livekit.udp_port):
        t_cut = time.monotonic()
        i_rec, t_rec = timed_line(s.program, "STATE RECONNECTING", ICE_FAILED_AFTER + SLACK, lines_before)
        time.sleep(max(0.0, UDP_CUT - (time.monotonic() - t_cut)))
        assert "STATE CONNECTED" not in s.program.lines[i_rec:], "recovered while UDP was still dropped"
    t_heal = time.monotonic()
    # The attempt running at the heal may fail; the one after it, at most two pauses later, not.
    _, t_ok = timed_line(s.program, "STATE CONNECTED", 2 * ATTEMPT_LIMIT + PAUSES[2] + SLACK, i_rec)
    print(f"UDP cut; RECONNECTING +{t_rec - t_cut:.1f} s; healed +{t_heal - t_cut:.1f} s; "
          f"CONNECTED +{t_ok - t_heal:.1f} s after the heal")
    print("signalling:", describe_requests(proxy.requests, t_cut))
    assert t_rec - t_cut >= ICE_FAILED_AFTER - EARLY, "recovery began before ICE could have failed"

    listener = start_listener(LISTENER)
    listener.wait_for("track_subscribed", identity=IDENTITY)
    assert_heard_again(listener, s.parent, "the heal")

    assert s.parent.close() == 0
    assert_lines(s.program, JOINED + ["STATE RECONNECTING", "STATE CONNECTED", CLOSED])


# --------------------------------------------------------------------------------------------
# the room ends for good


def remove_participant(s: Station, room: str) -> None:
    s.server.remove_participant(room, IDENTITY)


def delete_room(s: Station, room: str) -> None:
    s.server.delete_room(room)


def leave_disconnect(s: Station, room: str) -> None:
    assert s.proxy.inject_leave(REASON_SERVER_SHUTDOWN, LEAVE_DISCONNECT) == 1


@pytest.mark.parametrize("end_room", [remove_participant, delete_room, leave_disconnect],
                         ids=["remove-participant", "delete-room", "leave-disconnect"])
def test_room_ended_by_server(livekit: LiveKitServer, room: str, start_proxy, start_station, end_room) -> None:
    proxy = start_proxy(livekit)
    s = start_station(livekit, proxy)

    lines_before = len(s.program.lines)
    end_room(s, room)
    i_end, _ = timed_line(s.program, "STATE DISCONNECTED", SLACK, lines_before)
    assert_ended_but_running(s, i_end, [])  # no recovery before the end
    assert len(proxy.websocket_requests()) == 1, "no recovery attempt after the room ended"


def assert_ended_but_running(s: Station, i_end: int, episode: list[str]) -> None:
    """After "STATE DISCONNECTED" the program keeps reading: audio goes nowhere without a line,
    a data frame is refused at once (no transport will come for it), and the parent's close still
    ends it in order. `episode`: the lines expected between the join and "STATE DISCONNECTED"."""
    time.sleep(0.5)  # a few audio frames after the end
    t_sent = s.parent.send_data(b"after the end")
    _, t_failed = timed_line(s.program, DATA_TIMED_OUT, DATA_WAIT + SLACK, i_end)
    print(f"data frame after the end refused after {t_failed - t_sent:.2f} s")
    assert t_failed - t_sent < DATA_WAIT - EARLY, "the refusal waited for a transport that cannot come"
    assert s.program.proc.poll() is None, "the program must keep running after the room ended"
    assert s.parent.close() == 0
    assert_lines(s.program, JOINED + episode + ["STATE DISCONNECTED", DATA_TIMED_OUT, CLOSED])


def test_outage_that_never_heals(start_private_livekit, start_proxy, start_station) -> None:
    server = start_private_livekit()
    proxy = start_proxy(server)
    s = start_station(server, proxy)

    lines_before = len(s.program.lines)
    t_kill = time.monotonic()
    server.proc.kill()
    server.proc.wait(harness.PROCESS_EXIT_TIMEOUT)
    i_rec, t_rec = timed_line(s.program, "STATE RECONNECTING", SLACK, lines_before)
    i_end, t_end = timed_line(s.program, "STATE DISCONNECTED", sum(PAUSES) + ATTEMPTS * ATTEMPT_LIMIT + SLACK, i_rec)
    print(f"killed; RECONNECTING +{t_rec - t_kill:.1f} s; DISCONNECTED +{t_end - t_rec:.1f} s later")
    recovery = [r for r in proxy.websocket_requests() if r.at > t_kill]
    print("signalling:", describe_requests([r for r in proxy.requests if r.at > t_kill], t_kill))
    assert t_end - t_rec >= sum(PAUSES) - EARLY
    assert len(recovery) == ATTEMPTS, f"{len(recovery)} attempts"
    assert [r.resume for r in recovery] == [True] + [False] * (ATTEMPTS - 1)
    for n, (a, b) in enumerate(zip(recovery[1:], recovery[2:]), start=1):
        assert b.at - a.at >= PAUSES[n - 1] - 0.1, f"pause after rejoin {n}: {b.at - a.at:.2f} s"
    assert_ended_but_running(s, i_end, ["STATE RECONNECTING"])


# --------------------------------------------------------------------------------------------
# data around a signalling drop


@pytest.mark.parametrize("held", [False, True], ids=["delivered-before-drop", "held-back-by-network"])
def test_data_sent_before_a_signalling_drop_arrives_once(livekit: LiveKitServer, start_proxy, start_listener,
                                                         start_station, held: bool) -> None:
    """Data sent just before the signalling connection drops arrives exactly once after the
    resume. `held`: UDP is dropped while the messages are sent and until the resume has begun,
    so they are still in the program's hands when it resends what the server has not seen."""
    listener = start_listener(LISTENER)
    proxy = start_proxy(livekit)
    s = start_station(livekit, proxy, listener)
    assert_heard_again(listener, s.parent, "the join")

    before = [f"just before the drop {i}".encode() for i in range(3)]
    with harness.udp_dropped(livekit.udp_port) if held else contextlib.nullcontext():
        lines_before = len(s.program.lines)
        for payload in before:
            s.parent.send_data(payload)
        assert proxy.drop() == 1
        i_rec, _ = timed_line(s.program, "STATE RECONNECTING", SLACK, lines_before)
        if held:
            proxy.wait_requests(lambda rs: any(r.first_message == "reconnect" for r in rs), SLACK, "the resume's answer")
    timed_line(s.program, "STATE CONNECTED", ATTEMPT_LIMIT + SLACK, i_rec)
    after = b"after the resume"
    s.parent.send_data(after)
    listener.wait_for("data", identity=IDENTITY, payload=after.hex(), timeout=DATA_WAIT + SLACK)
    print("program:", debug_lines(s.program, r"resum|resend"))

    received = [bytes.fromhex(e["payload"]) for e in listener.of("data", identity=IDENTITY)]
    assert received[-len(before) - 1:] == before + [after] and len(received) == len(before) + 2, received
    assert s.parent.close() == 0
    assert_lines(s.program, JOINED + ["STATE RECONNECTING", "STATE CONNECTED", CLOSED])


# --------------------------------------------------------------------------------------------
# live audio through an outage with data in it


def most_in_window(times_ns: list[int], window_ns: int) -> int:
    """The most timestamps in any window of that length."""
    most, first = 0, 0
    for last, t in enumerate(times_ns):
        while t - times_ns[first] >= window_ns:
            first += 1
        most = max(most, last - first + 1)
    return most


class LoCapture:
    """bench/lo_capture.py in its own process: kernel timestamps of the program's RTP datagrams
    to the server and of the parent's audio frames on `lo`."""

    def __init__(self, udp_dport: int, parent_port: int):
        script = Path(__file__).resolve().parents[2] / "bench" / "lo_capture.py"
        self.proc = subprocess.Popen([sys.executable, str(script), "--udp-dport", str(udp_dport)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        assert self.proc.stdout.readline().strip() == b"ready"
        self.proc.stdin.write(b"tcp %d\n" % parent_port)
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == b"ok"

    def finish(self) -> dict[str, Any]:
        out, _ = self.proc.communicate(timeout=60)
        assert self.proc.returncode == 0, f"lo_capture exited with {self.proc.returncode}"
        return json.loads(out)

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def test_data_in_an_outage_does_not_turn_the_gap_into_a_burst(livekit: LiveKitServer, start_proxy, start_listener,
                                                              start_station) -> None:
    """UDP to the server is cut until "STATE RECONNECTING", a now-playing line is sent, and the
    cut lasts OUTAGE_AFTER_DATA more. The frames of the outage are dropped as they arrive, so after
    the heal the program sends no faster than the parent does (a data frame that held the reading
    would release seconds of stale audio in one burst). The line arrives once, or is refused with
    the outage's words; the listener hears the tone again."""
    listener = start_listener(LISTENER)
    proxy = start_proxy(livekit)
    s = start_station(livekit, proxy, listener)
    _, parent_port = s.program.ready_address()
    capture = LoCapture(livekit.udp_port, parent_port)
    try:
        lines_before = len(s.program.lines)
        now_playing = b"now playing: during the outage"
        # The listener's own path stays up: it must hear everything the server hands on.
        with harness.udp_dropped(livekit.udp_port, spare=sorted(harness.udp_ports_of(listener.proc.pid))):
            i_rec, _ = timed_line(s.program, "STATE RECONNECTING", ICE_FAILED_AFTER + SLACK, lines_before)
            s.parent.send_data(now_playing)
            time.sleep(OUTAGE_AFTER_DATA)
        t_heal_ns = time.clock_gettime_ns(time.CLOCK_REALTIME)
        timed_line(s.program, "STATE CONNECTED", 2 * ATTEMPT_LIMIT + PAUSES[2] + SLACK, i_rec)
        assert_heard_again(listener, s.parent, "the outage")
        time.sleep(1.0)  # a second of steady audio after the recovery
    finally:
        s.parent.stop_audio()
        capture_result = capture.finish() if capture.proc.poll() is None else None
        capture.kill()
    assert capture_result is not None, "lo_capture ended early"

    rtp_after = [t for t in capture_result["rtp"] if t >= t_heal_ns]
    audio_after = [t for t in capture_result["audio"] if t >= t_heal_ns]
    sent_most = most_in_window(rtp_after, BURST_WINDOW_NS)
    parent_most = most_in_window(audio_after, BURST_WINDOW_NS)
    print(f"after the heal: at most {sent_most} audio packets in any 200 ms "
          f"(the parent sent at most {parent_most} frames in any 200 ms); {len(rtp_after)} packets in all; "
          f"capture dropped {capture_result['dropped']}")
    assert rtp_after, "no audio after the heal"
    # Real time is 10 frames in 200 ms; the parent's own catching up after a stall may add to it.
    assert sent_most <= max(parent_most, 10) + BURST_SLACK, f"a burst of {sent_most} packets in 200 ms after the outage"

    received = [bytes.fromhex(e["payload"]) for e in listener.of("data", identity=IDENTITY)]
    refused = s.program.lines.count(DATA_TIMED_OUT)
    print(f"the now-playing line: delivered {received.count(now_playing)} times, refused {refused} times")
    assert (received.count(now_playing), refused) in [(1, 0), (0, 1)], (received, s.program.lines)
    assert received[-1] == b"data after the outage", received

    assert s.parent.close() == 0
    assert_lines(s.program, JOINED + ["STATE RECONNECTING"] + ([DATA_TIMED_OUT] if refused else []) +
                 ["STATE CONNECTED", CLOSED])


# --------------------------------------------------------------------------------------------
# what a refused join reports


@pytest.mark.parametrize("status, body, text", [
    (401, "invalid token: expired", "unauthorized: invalid token: expired"),
    (404, "requested room does not exist", "not found"),
    (503, "node has exceeded its configured limit", "unavailable: node has exceeded its configured limit"),
    (500, "something broke", "something broke"),
    (502, "", ""),
    (200, "success", "could not establish signal connection"),
    # A status line is one line: line breaks in the body become spaces.
    (401, "first line\nsecond line", "unauthorized: first line second line"),
    (500, "one\r\ntwo", "one  two"),
], ids=["401", "404", "503", "500", "empty-body", "validate-ok", "401-line-feed", "500-crlf"])
def test_refused_join_reports_the_validation_verdict(livekit: LiveKitServer, start_proxy, start_vornix,
                                                     publish_token, status: int, body: str, text: str) -> None:
    proxy = start_proxy(livekit)
    proxy.refuse(status, body)
    token = publish_token(IDENTITY)
    program = start_vornix(url=proxy.url, name=NAME, token=token, env=DEBUG)
    assert program.wait_exit(ATTEMPT_LIMIT + SLACK) == 1
    program.stop()
    assert_lines(program, [r"READY 127\.0\.0\.1:\d+", "STATE CONNECTING", re.escape(f"STATE ERROR connect: {text}")])
    requests = proxy.requests
    assert [(r.websocket, r.validate, r.status) for r in requests] == [(True, False, status), (False, True, status)]
    assert not any(token in r.target for r in requests), "the token must not travel in the URL"


# --------------------------------------------------------------------------------------------
# a loss while the track is being published


def test_signalling_lost_while_publishing(livekit: LiveKitServer, start_proxy, start_listener, start_vornix,
                                          publish_token) -> None:
    """The signalling connection ends right after the program asked to publish its track (the
    server got the request, its answer is lost): the join has returned, so a recovery runs, its
    "STATE RECONNECTING" comes before the program's first "STATE CONNECTED", and the track is
    published all the same."""
    listener = start_listener(LISTENER)
    proxy = start_proxy(livekit)
    proxy.drop_after_client_message(TAG_ADD_TRACK)
    program = start_vornix(url=proxy.url, name=NAME, token=publish_token(IDENTITY), env=DEBUG)
    program.wait_line(r"LOG publishing as |STATE ERROR ", harness.JOIN_TIMEOUT + SLACK)
    # The recovery's "STATE CONNECTED" may come after the program's own and its LOG line.
    if not any(line.startswith("STATE ERROR") for line in program.lines):
        wait_until("the recovery's STATE CONNECTED", lambda: program.lines.count("STATE CONNECTED") >= 2,
                   ATTEMPT_LIMIT + SLACK, lambda: str(program.lines))
    print("status lines:", harness.redact(str(program.lines)))
    print("signalling:", describe_requests(proxy.requests, proxy.requests[0].at))
    assert not any(line.startswith("STATE ERROR") for line in program.lines), program.lines
    published = f"LOG publishing as '{IDENTITY}' name='{NAME}'"
    # The recovery's "STATE CONNECTED" and the program's own (followed by its LOG line) come in
    # either order.
    head = program.lines[:3]
    assert re.fullmatch(r"READY 127\.0\.0\.1:\d+", head[0]) and head[1:] == ["STATE CONNECTING",
                                                                         "STATE RECONNECTING"], program.lines
    rest = program.lines[3:6]
    assert sorted(rest) == sorted(["STATE CONNECTED", "STATE CONNECTED", published]), program.lines
    assert rest.index(published) >= 1 and rest[rest.index(published) - 1] == "STATE CONNECTED", program.lines

    listener.wait_for("track_subscribed", identity=IDENTITY)
    program.connect_parent()
    program.wait_line(r"LOG parent connected from ")
    parent = Parent(program)
    try:
        assert_heard_again(listener, parent, "the recovery")
    finally:
        assert parent.close() == 0
    assert program.lines[-1] == CLOSED and len(program.lines) == 8, program.lines


# --------------------------------------------------------------------------------------------
# a parent that never reads standard error


def test_unread_stderr_never_stalls_the_room(livekit: LiveKitServer, start_proxy, start_listener, start_vornix,
                                              publish_token) -> None:
    """Standard error is a one-page pipe nobody reads, and the client logs at debug level: a dozen
    signalling drops are each recovered, audio is heard after the last, and the program still
    ends in order when the parent closes."""
    listener = start_listener(LISTENER)
    proxy = start_proxy(livekit)
    program = start_vornix(url=proxy.url, name=NAME, token=publish_token(IDENTITY), env=DEBUG, unread_stderr=True)
    program.wait_line(re.escape(f"LOG publishing as '{IDENTITY}'"))
    listener.wait_for("track_subscribed", identity=IDENTITY)
    program.connect_parent()
    program.wait_line(r"LOG parent connected from ")
    parent = Parent(program)
    drops = 12
    for drop in range(drops):
        lines_before = len(program.lines)
        close_websocket(proxy)
        i_rec, _ = timed_line(program, "STATE RECONNECTING", SLACK, lines_before)
        timed_line(program, "STATE CONNECTED", ATTEMPT_LIMIT + SLACK, i_rec)
    assert_heard_again(listener, parent, f"{drops} drops")
    assert parent.close() == 0
    assert_lines(program, JOINED + ["STATE RECONNECTING", "STATE CONNECTED"] * drops + [CLOSED])
