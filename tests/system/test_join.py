"""Joining and leaving a real LiveKit server: the status lines of a join, what the server then
lists, the orderly leave when the parent closes its connection, and every way a join can fail
(the server's own refusals, an unreachable or untrusted endpoint, media that never connects).

Faults are made from outside the program: tokens the server refuses, a server without
auto-created rooms, a closed port, a TLS endpoint with a self-signed certificate, and UDP to the
server dropped with iptables inside the test namespace.
"""

from __future__ import annotations

import contextlib
import json
import re
import socket
import ssl
import subprocess
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterator

import pytest

import harness
import platform_texts
from harness import LOOPBACK, LiveKitServer, Vornix

pytestmark = pytest.mark.client

# One join attempt may take 5 s for the media transport to connect (plus up to 3 s for the
# validation request when the signalling handshake fails).
JOIN_ATTEMPT_LIMIT = 5.0
# A clean leave removes the participant at once; one that vanishes without a leave stays listed
# for 15-20 s (ICE disconnected + failed, then clean-up), so a few seconds tell the two apart.
CLEAN_LEAVE_TIMEOUT = 5.0
# The server lists a joined participant as ACTIVE once its primary transport is up, and the track
# with its codec once the media section is negotiated: moments after the program's own lines.
LISTED_TIMEOUT = 5.0

READY = r"READY 127\.0\.0\.1:(\d+)"


def joined_lines(identity: str, name: str) -> list[str]:
    """The status lines of a successful join, READY's port as a pattern."""
    return [READY, "STATE CONNECTING", "STATE CONNECTED",
            re.escape(f"LOG publishing as '{identity}' name='{name}'")]


def assert_lines(v: Vornix, patterns: list[str]) -> list[re.Match]:
    """Every status line so far matches the pattern at its position, and there are no others.
    Failure messages show the lines with tokens redacted."""
    lines = v.lines
    matches = [re.fullmatch(p, line) for p, line in zip(patterns, lines)]
    ok = len(lines) == len(patterns) and all(matches)
    assert ok, harness.redact(f"status lines {lines}\ndo not match {patterns}")
    return matches  # type: ignore[return-value]


def token_shown_in(v: Vornix, token: str) -> list[str]:
    """Where the token appears: 'stdout', 'stderr' or neither."""
    where = []
    if any(token in line for line in v.lines):
        where.append("stdout")
    if token in v.log_path.read_text(errors="replace"):
        where.append("stderr")
    return where


def finished_lines(v: Vornix) -> int:
    """Waits for the exit and for the last status lines; the exit status."""
    code = v.wait_exit()
    v.stop()  # the process has ended: this only closes our side and drains stdout
    return code


def wait_listed(server: LiveKitServer, room: str, identity: str, pred: Callable[[dict], bool]) -> dict[str, Any]:
    """The participant's ListParticipants entry once pred holds (or the last one seen)."""
    deadline = time.monotonic() + LISTED_TIMEOUT
    while True:
        entry = next((p for p in server.list_participants(room) if p["identity"] == identity), None)
        if entry is not None and pred(entry) or time.monotonic() >= deadline:
            return entry
        time.sleep(0.1)


def closing_reason(server: LiveKitServer, participant_sid: str) -> str | None:
    """The reason the server logged when it closed the participant, None if it has not."""
    rx = re.compile(r'participant closing\t.*"participantID": "' + re.escape(participant_sid) + r'".*"reason": "(\w+)"')
    deadline = time.monotonic() + LISTED_TIMEOUT
    while True:
        m = rx.search(server.log_text())
        if m or time.monotonic() >= deadline:
            return m.group(1) if m else None
        time.sleep(0.1)


def published_audio(entry: dict[str, Any]) -> bool:
    return entry["state"] == "ACTIVE" and len(entry["tracks"]) == 1 and entry["tracks"][0]["mime_type"] != ""


# --------------------------------------------------------------------------------------------
# joining and leaving


@pytest.mark.parametrize(
    "grants, scheme, name",
    [
        # publish + subscribe: the server makes the subscriber transport primary and offers it first
        pytest.param("publish+subscribe", "ws", "Studio A", id="subscriber-primary"),
        # publish only: the program's own publisher offer is the primary transport; the name is
        # passed through unchanged, quotes and all
        pytest.param("publish-only", "ws", "Ràdio 'Zürich' Live", id="publisher-primary"),
        # http is turned into ws; an empty display name gives an unnamed track
        pytest.param("publish-only", "http", "", id="http-url-empty-name"),
    ],
)
def test_join_publish_and_leave_when_parent_closes(livekit: LiveKitServer, room: str, start_vornix,
                                                   grants: str, scheme: str, name: str) -> None:
    identity = "station-1"
    make = harness.publisher_token if grants == "publish+subscribe" else harness.publish_only_token
    token = make(identity, room, name="Name In Token")
    url = livekit.url.replace("ws://", f"{scheme}://", 1)

    v = start_vornix(url=url, name=name, token=token)
    v.wait_line(r"LOG publishing as ")
    ready_port = int(assert_lines(v, joined_lines(identity, name))[0].group(1))

    entry = wait_listed(livekit, room, identity, published_audio)
    assert entry is not None, f"{identity} not listed in {room}"
    assert entry["state"] == "ACTIVE"
    assert entry["name"] == "Name In Token", "the participant's name comes from the token, not --name"
    assert entry["permission"]["can_subscribe"] == (grants == "publish+subscribe")
    # With redundant audio (the default) the server lists the track by the codec it receives:
    # RED over Opus. Listeners that do not take RED get the Opus inside it (test_media.py).
    assert [(t["type"], t["mime_type"], t["source"], t["name"]) for t in entry["tracks"]] == [
        ("AUDIO", "audio/red", "MICROPHONE", name)]

    parent = v.connect_parent()
    assert parent.getpeername() == (LOOPBACK, ready_port)
    parent_port = parent.getsockname()[1]
    v.wait_line(r"LOG parent connected from ")
    v.close_parent()
    assert finished_lines(v) == 0
    assert_lines(v, joined_lines(identity, name) + [
        re.escape(f"LOG parent connected from {LOOPBACK}:{parent_port}"),
        "LOG parent socket closed; disconnecting",
    ])  # and no STATE DISCONNECTED for the program's own leave

    livekit.wait_participants(room, lambda ids: identity not in ids, CLEAN_LEAVE_TIMEOUT,
                              what=f"{identity} gone after a clean leave")
    # The server names a LeaveRequest CLIENT_REQUEST_LEAVE; a lost connection would read otherwise.
    assert closing_reason(livekit, entry["sid"]) == "CLIENT_REQUEST_LEAVE"
    assert token_shown_in(v, token) == []


def test_version_in_the_join_request_and_at_debug_level(livekit: LiveKitServer, room: str, start_vornix) -> None:
    """The project's version reaches the server in the join request (which it logs with the
    sdk and os values) and a diagnostic line at debug level; the status lines are as ever."""
    version = harness.project_version()
    os_name = platform_texts.PLATFORM
    v = start_vornix(url=livekit.url, name="Versioned", token=harness.publish_only_token("versioned", room),
                     env={"VORNIX_LOG_LEVEL": "debug"})
    v.wait_line(r"LOG publishing as ")
    assert_lines(v, joined_lines("versioned", "Versioned"))

    session = [line for line in livekit.log_text().splitlines()
               if "starting RTC session" in line and '"participant": "versioned"' in line]
    assert session, "the server logged no session for the program"
    info = re.search(r'"Client": (\{[^}]*\})', session[0])  # the join request's client fields
    assert info, f"no client fields in {session[0]}"
    client = json.loads(info.group(1))
    assert (client["sdk"], client["version"], client["os"]) == ("CPP", version, os_name)

    stderr = v.log_path.read_text(errors="replace")
    assert re.search(rf"^[0-9/]+ [0-9:]+ DEBUG vornix-publish {re.escape(version)} \({os_name}\)$", stderr, re.M), \
        f"no version line in the diagnostics:\n{stderr[:2000]}"
    v.connect_parent()
    v.close_parent()
    assert finished_lines(v) == 0


def test_second_join_with_same_identity_ends_the_first(livekit: LiveKitServer, room: str, start_vornix) -> None:
    """The server closes the older session (DUPLICATE_IDENTITY): the first program reports it
    DISCONNECTED without a recovery and goes on until its parent closes; the second stays."""
    token = harness.publish_only_token("station", room)
    first = start_vornix(url=livekit.url, name="first", token=token)
    first.wait_line(r"LOG publishing as ")
    second = start_vornix(url=livekit.url, name="second", token=token)
    second.wait_line(r"LOG publishing as ")

    first.wait_line(r"STATE DISCONNECTED$")
    first.connect_parent()
    first.wait_line(r"LOG parent connected from ")  # still serving its parent
    first.close_parent()
    assert finished_lines(first) == 0
    assert_lines(first, joined_lines("station", "first") + [
        "STATE DISCONNECTED", rf"LOG parent connected from 127\.0\.0\.1:\d+", "LOG parent socket closed; disconnecting"])

    # The first one's exit does not take the second one's session with it.
    entry = wait_listed(livekit, room, "station", published_audio)
    assert entry is not None and published_audio(entry)
    assert [t["name"] for t in entry["tracks"]] == ["second"]
    assert second.proc.poll() is None
    assert_lines(second, joined_lines("station", "second"))


# --------------------------------------------------------------------------------------------
# join failures


@dataclass
class JoinTarget:
    """What a failing join is pointed at: the URL, the token, the port that appears in the
    expected text, and optional checks of the outside world afterwards."""
    url: str
    token: str
    port: int = 0
    elapsed: tuple[float, float] | None = None  # bounds in s from STATE CONNECTING to the error
    after: list[Callable[[], None]] = field(default_factory=list)


@dataclass
class Setting:
    """What a case's setup may use: the test's fixtures, and a stack that undoes its changes."""
    request: pytest.FixtureRequest
    room: str
    test_dir: Path
    stack: contextlib.ExitStack

    @property
    def livekit(self) -> LiveKitServer:
        return self.request.getfixturevalue("livekit")


@contextlib.contextmanager
def untrusted_tls_server(test_dir: Path) -> Iterator[tuple[int, list[str]]]:
    """A TLS endpoint on 127.0.0.1 with a self-signed certificate for 127.0.0.1 (valid name and
    dates; only the issuer is unknown). Yields its port and the outcome of each handshake."""
    cert, key = test_dir / "self-signed.pem", test_dir / "self-signed.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True, timeout=30)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.create_server((LOOPBACK, 0))
    listener.settimeout(0.1)
    outcomes: list[str] = []
    stop = threading.Event()

    def serve() -> None:
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except TimeoutError:
                continue
            conn.settimeout(5)
            try:
                with context.wrap_socket(conn, server_side=True):
                    outcomes.append("handshake completed")
            except (ssl.SSLError, OSError) as e:
                outcomes.append(str(e))
                conn.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    try:
        yield listener.getsockname()[1], outcomes
    finally:
        stop.set()
        thread.join(10)
        listener.close()


def wrong_secret(s: Setting) -> JoinTarget:
    return JoinTarget(s.livekit.url, harness.wrong_secret_token("station", s.room))


def unknown_key(s: Setting) -> JoinTarget:
    return JoinTarget(s.livekit.url, harness.unknown_key_token("station", s.room))


def no_identity(s: Setting) -> JoinTarget:
    token = harness.mint_jwt({"video": {"roomJoin": True, "room": s.room, "canSubscribe": False}})
    return JoinTarget(s.livekit.url, token)


def room_not_created(s: Setting) -> JoinTarget:
    server: LiveKitServer = s.request.getfixturevalue("livekit_no_autocreate")
    return JoinTarget(server.url, harness.publish_only_token("station", s.room))


def unserved_path(s: Setting) -> JoinTarget:
    return JoinTarget(s.livekit.url + "/nothing", harness.publish_only_token("station", s.room))


def closed_port(s: Setting) -> JoinTarget:
    port = harness.free_port()
    return JoinTarget(f"ws://{LOOPBACK}:{port}", harness.publish_only_token("station", s.room), port=port)


def untrusted_certificate(s: Setting) -> JoinTarget:
    port, outcomes = s.stack.enter_context(untrusted_tls_server(s.test_dir))

    def refused_every_handshake() -> None:
        assert outcomes, "the program never opened a TLS connection"
        assert "handshake completed" not in outcomes, f"a handshake went through: {outcomes}"

    return JoinTarget(f"wss://{LOOPBACK}:{port}", harness.publish_only_token("station", s.room), port=port,
                      after=[refused_every_handshake])


def media_udp_dropped(s: Setting) -> JoinTarget:
    server = s.livekit
    s.stack.enter_context(harness.udp_dropped(server.udp_port))
    return JoinTarget(server.url, harness.publish_only_token("station", s.room),
                      elapsed=(JOIN_ATTEMPT_LIMIT - 1, JOIN_ATTEMPT_LIMIT + 7))


VALIDATE = r'Get "{scheme}://127\.0\.0\.1:{port}/rtc/validate\?[^"]*": '


@pytest.mark.parametrize(
    "setup, error",
    [
        # The signalling handshake is refused; the text is what /rtc/validate answers, after
        # "unauthorized: " for 401, unchanged for other statuses, "not found" for 404.
        pytest.param(wrong_secret, r"unauthorized: invalid token: .+, error: token signature is invalid: "
                                   r"signature is invalid", id="wrong-secret"),
        pytest.param(unknown_key, r"unauthorized: invalid API key: unknownkey", id="unknown-api-key"),
        pytest.param(no_identity, r"identity cannot be empty", id="no-identity-400"),
        pytest.param(room_not_created, r"not found", id="room-not-created"),
        pytest.param(unserved_path, r"not found", id="unserved-path-prefix"),
        # Validation unreachable as well: the HTTP client's own error.
        pytest.param(closed_port,
                     VALIDATE + r"dial tcp 127\.0\.0\.1:{port}: " + platform_texts.text("connect_refused"),
                     id="closed-port"),
        pytest.param(untrusted_certificate, VALIDATE + r"tls: failed to verify certificate: "
                                                       r"x509: certificate signed by unknown authority",
                     id="untrusted-certificate"),
        # Signalling works, media never connects.
        pytest.param(media_udp_dropped, r"could not connect after timeout", id="udp-dropped"),
    ],
)
def test_join_failure_is_reported_and_exits_1(request: pytest.FixtureRequest, room: str, test_dir: Path,
                                              start_vornix, setup: Callable[[Setting], JoinTarget],
                                              error: str) -> None:
    with contextlib.ExitStack() as stack:
        target = setup(Setting(request, room, test_dir, stack))
        v = start_vornix(url=target.url, name="Studio A", token=target.token)
        v.wait_line(r"STATE CONNECTING$")
        connecting_at = time.monotonic()
        v.wait_line(r"STATE ERROR ", timeout=JOIN_ATTEMPT_LIMIT + harness.JOIN_TIMEOUT)
        elapsed = time.monotonic() - connecting_at
        assert finished_lines(v) == 1
        scheme = "https" if target.url.startswith("wss") else "http"
        text = error.format(scheme=scheme, port=target.port)
        assert_lines(v, [READY, "STATE CONNECTING", "STATE ERROR connect: " + text])
        assert "access_token" not in v.lines[-1], "the token travels in a header, never in the URL"
        if target.elapsed:
            low, high = target.elapsed
            assert low <= elapsed <= high, f"error {elapsed:.1f} s after STATE CONNECTING"
        for check in target.after:
            check()

    # The server's refusal of a bad signature quotes the token; the program masks it.
    shown = token_shown_in(v, target.token)
    assert shown == [], f"the token appears in the program's {shown}"
