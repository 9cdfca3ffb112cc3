"""Helpers for the system tests: a real LiveKit server on loopback, access tokens, the server's
Twirp admin API, the Go test listener (tools/listener) and the program under test acting as
its parent over TCP.

Standard library only. Every wait has a time limit; every process started here is stopped by
its owner's close()/stop(), which the fixtures in conftest.py call at teardown.
"""

from __future__ import annotations

import base64
import contextlib
import fcntl
import hashlib
import hmac
import itertools
import json
import os
import re
import signal
import socket
import subprocess
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path
from typing import Any, Callable, Iterator

# Test-only credentials of the server the fixtures start. Never used outside the tests.
TEST_API_KEY = "devkey"
TEST_API_SECRET = "secret"

LOOPBACK = "127.0.0.1"

# Protocol-derived limits, with margin for a loaded 2-core machine.
SERVER_START_TIMEOUT = 30.0  # first start reads config, opens ports, reports node stats
JOIN_TIMEOUT = 20.0  # client ICE gathering waits ~5 s for the unreachable dummy STUN server
MEDIA_TIMEOUT = 15.0  # first RTP after subscription: ICE + DTLS on the subscriber PC
PROCESS_EXIT_TIMEOUT = 10.0
# A peer that vanishes without a leave stays listed for ICE disconnect (10 s) + failed (5 s)
# + clean-up (5 s) on the server.
PARTICIPANT_GONE_TIMEOUT = 30.0


class HarnessError(AssertionError):
    """A wait timed out or a helper process misbehaved; the message carries what was seen."""


# --------------------------------------------------------------------------------------------
# ports and names


def free_port(kind: int = socket.SOCK_STREAM) -> int:
    """A port on 127.0.0.1 that is free right now for the given socket type."""
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind((LOOPBACK, 0))
        return s.getsockname()[1]


_room_counter = itertools.count(1)


def unique_room(hint: str) -> str:
    """A room name no other test of this run uses: the hint cleaned up, a counter, the pid."""
    clean = re.sub(r"[^A-Za-z0-9_-]+", "-", hint).strip("-")[-40:] or "room"
    return f"{clean}-{next(_room_counter)}-{os.getpid()}"


# --------------------------------------------------------------------------------------------
# tokens


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def mint_jwt(
    claims: dict[str, Any],
    *,
    key: str = TEST_API_KEY,
    secret: str = TEST_API_SECRET,
    ttl: int = 600,
    nbf_offset: int = -5,
) -> str:
    """An HS256 JWT as the server expects it: iss=key, nbf, exp, plus the given claims.

    Claims given explicitly (including iss/nbf/exp) override the defaults, so a test can mint
    expired or not-yet-valid tokens.
    """
    now = int(time.time())
    body = {"iss": key, "nbf": now + nbf_offset, "exp": now + ttl}
    body.update(claims)
    header = _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    payload = _b64url(json.dumps(body, separators=(",", ":")).encode())
    signing_input = f"{header}.{payload}".encode()
    sig = hmac.new(secret.encode(), signing_input, hashlib.sha256).digest()
    return f"{header}.{payload}.{_b64url(sig)}"


def join_token(
    identity: str,
    room: str,
    *,
    name: str | None = None,
    publish: bool | None = True,
    subscribe: bool | None = True,
    publish_data: bool | None = True,
    key: str = TEST_API_KEY,
    secret: str = TEST_API_SECRET,
    ttl: int = 600,
    extra_grants: dict[str, Any] | None = None,
    extra_claims: dict[str, Any] | None = None,
) -> str:
    """A token that lets `identity` join `room`. A grant given as None is left out (the server
    then applies its default: publish/subscribe true, publishData follows publish)."""
    video: dict[str, Any] = {"roomJoin": True, "room": room}
    for field, value in (("canPublish", publish), ("canSubscribe", subscribe), ("canPublishData", publish_data)):
        if value is not None:
            video[field] = value
    video.update(extra_grants or {})
    claims: dict[str, Any] = {"sub": identity, "video": video}
    if name is not None:
        claims["name"] = name
    claims.update(extra_claims or {})
    return mint_jwt(claims, key=key, secret=secret, ttl=ttl)


def publisher_token(identity: str, room: str, name: str | None = None, **kw: Any) -> str:
    """Publish + subscribe + data, the usual participant."""
    return join_token(identity, room, name=name, **kw)


def publish_only_token(identity: str, room: str, name: str | None = None, **kw: Any) -> str:
    """Publish and publish data, no subscribe: the publisher PC is the primary one."""
    return join_token(identity, room, name=name, publish=True, subscribe=False, publish_data=True, **kw)


def listener_token(identity: str, room: str, **kw: Any) -> str:
    """Subscribe only."""
    return join_token(identity, room, publish=False, subscribe=True, publish_data=False, **kw)


def wrong_secret_token(identity: str, room: str, **kw: Any) -> str:
    """Signed with a secret the server does not have for the (known) test key."""
    return join_token(identity, room, secret=TEST_API_SECRET + "-wrong", **kw)


def unknown_key_token(identity: str, room: str, **kw: Any) -> str:
    """Issued by an API key the server does not know."""
    return join_token(identity, room, key="unknownkey", **kw)


def admin_token(room: str | None = None, **extra_grants: Any) -> str:
    """roomAdmin for `room` plus roomCreate and roomList: enough for every RoomService call."""
    video: dict[str, Any] = {"roomAdmin": True, "roomCreate": True, "roomList": True}
    if room is not None:
        video["room"] = room
    video.update(extra_grants)
    return mint_jwt({"video": video})


# --------------------------------------------------------------------------------------------
# processes


def stop_process(proc: subprocess.Popen, *, graceful: Callable[[], None] | None = None,
                 timeout: float = PROCESS_EXIT_TIMEOUT) -> int:
    """Ends `proc`: `graceful` (default SIGTERM), then SIGKILL after `timeout`. Returns its status."""
    if proc.poll() is None:
        try:
            (graceful or (lambda: proc.send_signal(signal.SIGTERM)))()
        except (OSError, ValueError):
            pass
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout)
    return proc.returncode


def project_version() -> str:
    """The version project() sets in the top-level CMakeLists.txt, the one the build stamps."""
    text = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text()
    m = re.search(r"^project\(vornix_publish VERSION ([0-9.]+)", text, re.M)
    assert m, "no project() version in CMakeLists.txt"
    return m.group(1)


_JWT = re.compile(r"eyJ[A-Za-z0-9_-]*\.[A-Za-z0-9_-]*\.[A-Za-z0-9_-]*")


def redact(text: str) -> str:
    """Text with every JWT replaced by <token>: the server logs rejected tokens in full."""
    return _JWT.sub("<token>", text)


def tail(path: Path, lines: int = 40) -> str:
    """The last lines of a log file, tokens redacted, for failure reports."""
    try:
        return redact("\n".join(path.read_text(errors="replace").splitlines()[-lines:]))
    except OSError as e:
        return f"<{path}: {e}>"


class LineReader:
    """Collects the lines a process writes to a pipe, on a thread, and lets a test wait for one."""

    def __init__(self, stream, parse: Callable[[str], Any] = lambda s: s, copy_to: Path | None = None,
                 sink: Callable[[Any], bool] | None = None):
        """`sink` sees every parsed item first, on the reader thread; an item it returns True
        for is consumed there: neither kept nor copied (for long runs that only count)."""
        self._copy = open(copy_to, "a", encoding="utf-8") if copy_to else None
        self._items: list[Any] = []
        self._cond = threading.Condition()
        self._eof = False
        self._parse = parse
        self._sink = sink
        self._thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self._thread.start()

    def _run(self, stream) -> None:
        try:
            for raw in stream:
                line = raw.decode("utf-8", "replace").rstrip("\r\n")
                item = self._parse(line)
                if self._sink is not None and self._sink(item):
                    continue
                if self._copy:
                    self._copy.write(line + "\n")
                    self._copy.flush()
                with self._cond:
                    self._items.append(item)
                    self._cond.notify_all()
        finally:
            if self._copy:
                self._copy.close()
            with self._cond:
                self._eof = True
                self._cond.notify_all()

    @property
    def items(self) -> list[Any]:
        with self._cond:
            return list(self._items)

    @property
    def eof(self) -> bool:
        with self._cond:
            return self._eof

    def wait(self, pred: Callable[[Any], bool], timeout: float, start: int = 0) -> tuple[int, Any] | None:
        """The first (index, item) at or after `start` matching `pred`; None on timeout or EOF."""
        deadline = time.monotonic() + timeout
        with self._cond:
            i = start
            while True:
                while i < len(self._items):
                    if pred(self._items[i]):
                        return i, self._items[i]
                    i += 1
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    return None
                self._cond.wait(left)

    def join(self, timeout: float) -> None:
        self._thread.join(timeout)


# --------------------------------------------------------------------------------------------
# the LiveKit server


class TwirpError(Exception):
    def __init__(self, status: int, code: str, msg: str):
        super().__init__(f"HTTP {status} {code}: {msg}")
        self.status, self.code, self.msg = status, code, msg


class LiveKitServer:
    """One livekit-server process on 127.0.0.1 with its own free ports, config and log file."""

    def __init__(self, binary: Path, workdir: Path, *, auto_create: bool = True,
                 room_config: dict[str, Any] | None = None, ice_tcp: bool = False,
                 turn: dict[str, Any] | None = None, rtc_extra: dict[str, Any] | None = None):
        self.binary = Path(binary)
        self.workdir = Path(workdir)
        self.workdir.mkdir(parents=True, exist_ok=True)
        self.auto_create = auto_create
        self.room_config = room_config or {}
        self.port = 0
        self.udp_port = 0
        self.ice_tcp = ice_tcp  # rtc.tcp_port on a free port: passive ICE-TCP candidates
        self.tcp_port = 0
        # The embedded TURN server's section (default: off) and further rtc keys (turn_servers).
        self.turn = turn or {"enabled": False}
        self.rtc_extra = rtc_extra or {}
        self.config_path = self.workdir / "livekit.yaml"
        self.log_path = self.workdir / "livekit.log"
        self.proc: subprocess.Popen | None = None

    @property
    def url(self) -> str:
        """The signalling URL a client is given."""
        return f"ws://{LOOPBACK}:{self.port}"

    @property
    def http_url(self) -> str:
        return f"http://{LOOPBACK}:{self.port}"

    def config_yaml(self) -> str:
        room = {"auto_create": self.auto_create, "empty_timeout": 10, "departure_timeout": 3}
        room.update(self.room_config)
        room_lines = "\n".join(f"  {k}: {json.dumps(v)}" for k, v in room.items())
        rtc_extra = "".join(f"\n  {k}: {json.dumps(v)}" for k, v in self.rtc_extra.items())
        # JSON scalars and flow lists are valid YAML.
        return f"""\
port: {self.port}
bind_addresses: ["{LOOPBACK}"]
keys:
  {TEST_API_KEY}: {TEST_API_SECRET}
logging:
  level: info
rtc:
  udp_port: {self.udp_port}
  tcp_port: {self.tcp_port}
  node_ip: {LOOPBACK}
  use_external_ip: false
  enable_loopback_candidate: true
  ips:
    includes: ["{LOOPBACK}/32"]
  stun_servers: ["{LOOPBACK}:3478"]{rtc_extra}
turn: {json.dumps(self.turn)}
room:
{room_lines}
"""

    def start(self) -> None:
        """Starts on free ports the first time, on the same ports (same URL) after a stop."""
        assert not self.alive(), "already running"
        if not self.port:
            self.port = free_port(socket.SOCK_STREAM)
            self.udp_port = free_port(socket.SOCK_DGRAM)
            if self.ice_tcp:
                self.tcp_port = free_port(socket.SOCK_STREAM)
        self.config_path.write_text(self.config_yaml())
        log = open(self.log_path, "ab")
        try:
            self.proc = subprocess.Popen(
                [str(self.binary), "--config", str(self.config_path)],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                cwd=self.workdir, start_new_session=True,
            )
        finally:
            log.close()
        self._wait_ready()

    def _wait_ready(self) -> None:
        deadline = time.monotonic() + SERVER_START_TIMEOUT
        last = "no answer"
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise HarnessError(f"livekit-server exited with {self.proc.returncode} while starting:\n"
                                   f"{tail(self.log_path)}")
            try:
                with urllib.request.urlopen(self.http_url + "/", timeout=2) as r:
                    if r.status == 200:
                        return
                    last = f"HTTP {r.status}"
            except urllib.error.HTTPError as e:
                last = f"HTTP {e.code}"  # 406 until node stats are fresh
            except OSError as e:
                last = str(e)
            time.sleep(0.1)
        self.stop()
        raise HarnessError(f"livekit-server not ready after {SERVER_START_TIMEOUT} s ({last}):\n{tail(self.log_path)}")

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def restart(self, *, kill: bool = True) -> None:
        """Stops the server (SIGKILL: clients see their sockets die; else an orderly shutdown
        that sends every client leave SERVER_SHUTDOWN) and starts it again on the same ports.
        Rooms and participants are gone afterwards: the server keeps them in memory only."""
        if kill and self.alive():
            self.proc.kill()
            self.proc.wait(PROCESS_EXIT_TIMEOUT)
        self.stop()
        self.proc = None
        self.start()

    def stop(self) -> int | None:
        """SIGTERM twice (the first only drains while participants remain), then SIGKILL."""
        if self.proc is None:
            return None
        proc = self.proc

        def term_twice() -> None:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(2)
            except subprocess.TimeoutExpired:
                proc.send_signal(signal.SIGTERM)

        return stop_process(proc, graceful=term_twice)

    def log_text(self) -> str:
        return self.log_path.read_text(errors="replace")

    # ---- HTTP and Twirp -------------------------------------------------------------------

    def http_get(self, path: str, headers: dict[str, str] | None = None) -> tuple[int, str]:
        """GET on the server's HTTP port; (status, body text), also for error statuses."""
        req = urllib.request.Request(self.http_url + path, headers=headers or {})
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read().decode(errors="replace")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(errors="replace")

    def validate(self, token: str) -> tuple[int, str]:
        """/rtc/validate with the token: the server's verdict on a join, without joining."""
        return self.http_get("/rtc/validate?access_token=" + urllib.request.quote(token))

    def twirp(self, method: str, body: dict[str, Any], token: str) -> dict[str, Any]:
        """POST /twirp/livekit.RoomService/<method>; the JSON answer, or TwirpError."""
        req = urllib.request.Request(
            f"{self.http_url}/twirp/livekit.RoomService/{method}",
            data=json.dumps(body).encode(),
            headers={"Authorization": "Bearer " + token, "Content-Type": "application/json"},
            method="POST",
        )
        try:
            with urllib.request.urlopen(req, timeout=10) as r:
                return json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            text = e.read().decode(errors="replace")
            try:  # Twirp errors are JSON; the auth middleware answers in plain text
                j = json.loads(text)
                raise TwirpError(e.code, j.get("code", ""), j.get("msg", "")) from None
            except ValueError:
                raise TwirpError(e.code, "", text.strip()) from None

    def list_rooms(self) -> list[dict[str, Any]]:
        return self.twirp("ListRooms", {}, admin_token()).get("rooms", [])

    def create_room(self, room: str, **options: Any) -> dict[str, Any]:
        return self.twirp("CreateRoom", {"name": room, **options}, admin_token(room))

    def list_participants(self, room: str) -> list[dict[str, Any]]:
        return self.twirp("ListParticipants", {"room": room}, admin_token(room)).get("participants", [])

    def participant_identities(self, room: str) -> set[str]:
        return {p["identity"] for p in self.list_participants(room)}

    def remove_participant(self, room: str, identity: str) -> None:
        self.twirp("RemoveParticipant", {"room": room, "identity": identity}, admin_token(room))

    def delete_room(self, room: str) -> None:
        self.twirp("DeleteRoom", {"room": room}, admin_token(room))

    def send_data(self, room: str, data: bytes, *, reliable: bool = True, topic: str | None = None,
                  destination_identities: list[str] | None = None) -> None:
        body: dict[str, Any] = {"room": room, "data": base64.b64encode(data).decode(),
                                "kind": "RELIABLE" if reliable else "LOSSY"}
        if topic is not None:
            body["topic"] = topic
        if destination_identities:
            body["destination_identities"] = destination_identities
        self.twirp("SendData", body, admin_token(room))

    def wait_participants(self, room: str, pred: Callable[[set[str]], bool], timeout: float,
                          what: str = "participants") -> set[str]:
        """Polls ListParticipants until pred(identities) holds; a missing room counts as empty."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                ids = self.participant_identities(room)
            except TwirpError as e:
                if e.status != 404:
                    raise
                ids = set()
            if pred(ids):
                return ids
            if time.monotonic() >= deadline:
                raise HarnessError(f"{what} in room {room!r} not reached after {timeout} s; last: {sorted(ids)}")
            time.sleep(0.2)


# --------------------------------------------------------------------------------------------
# the test listener


def _parse_event(line: str) -> dict[str, Any]:
    try:
        ev = json.loads(line)
        return ev if isinstance(ev, dict) else {"event": "unparsed", "line": line}
    except ValueError:
        return {"event": "unparsed", "line": line}


class Listener:
    """tools/listener joined to a room. Its JSON lines are `events`; wait_for() blocks for one.

    Events (all carry "event"): connected {identity, sid, room, server_version,
    server_protocol}; participant_connected {identity, sid}; participant_disconnected
    {identity}; track_subscribed {identity, track_sid, name, mime, kind, source};
    track_unsubscribed / track_ended / track_muted / track_unmuted {track_sid};
    rtp {identity, track_sid, seq, ts, marker, pt, ssrc, payload(hex)}; data {identity, kind
    reliable|lossy, topic, payload(hex)}; data_sent; track_published {track_sid, name,
    patterns} (publish mode); reconnecting; reconnected; disconnected {reason: the protocol's
    DisconnectReason name}; error {stage, message}.
    `sink`: see LineReader; the events it consumes are neither in `events` nor in the events file.
    """

    def __init__(self, binary: Path, url: str, token: str, *, mode: str = "listen",
                 log_path: Path, track_name: str | None = None, verbose: bool = False,
                 sink: Callable[[dict[str, Any]], bool] | None = None):
        self.log_path = log_path
        args = [str(binary), "--url", url, "--mode", mode]
        if track_name:
            args += ["--track-name", track_name]
        if verbose:
            args.append("--verbose")
        env = dict(os.environ, LISTENER_TOKEN=token)  # never on the command line
        with open(log_path, "ab") as err:
            self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                         env=env, start_new_session=True)
        self.events_path = log_path.with_suffix(".events.jsonl")
        self._reader = LineReader(self.proc.stdout, _parse_event, copy_to=self.events_path, sink=sink)

    @property
    def events(self) -> list[dict[str, Any]]:
        return self._reader.items

    def of(self, event: str, **fields: Any) -> list[dict[str, Any]]:
        return [e for e in self.events if _matches(e, event, fields)]

    def wait_for(self, event: str, timeout: float = MEDIA_TIMEOUT, start: int = 0, **fields: Any) -> dict[str, Any]:
        """The first `event` (at or after index `start`) whose fields equal `fields`."""
        hit = self._reader.wait(lambda e: _matches(e, event, fields), timeout, start)
        if hit is None:
            raise HarnessError(self._describe(f"no {event} {fields or ''} within {timeout} s"))
        return hit[1]

    def wait_rtp(self, count: int, timeout: float = MEDIA_TIMEOUT, **fields: Any) -> list[dict[str, Any]]:
        """At least `count` rtp events matching `fields`; returns all of them seen so far."""
        seen = 0

        def enough(e: dict[str, Any]) -> bool:
            nonlocal seen
            if _matches(e, "rtp", fields):
                seen += 1
            return seen >= count

        if self._reader.wait(enough, timeout) is None:
            raise HarnessError(self._describe(f"only {seen} of {count} rtp packets {fields or ''} within {timeout} s"))
        return self.of("rtp", **fields)

    def wait_connected(self, timeout: float = JOIN_TIMEOUT) -> dict[str, Any]:
        hit = self._reader.wait(lambda e: e.get("event") in ("connected", "error"), timeout)
        if hit is None or hit[1].get("event") != "connected":
            raise HarnessError(self._describe(f"listener did not join within {timeout} s"))
        return hit[1]

    def command(self, line: str) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def send_data(self, payload: bytes, *, reliable: bool = True, topic: str | None = None) -> None:
        self.command(" ".join(["data" if reliable else "lossy", payload.hex()] + ([topic] if topic else [])))

    def close(self, timeout: float = PROCESS_EXIT_TIMEOUT) -> int:
        """Leave the room (stdin closed), then SIGTERM/SIGKILL if it hangs. Returns the status."""

        def close_stdin() -> None:
            if self.proc.stdin and not self.proc.stdin.closed:
                try:
                    self.proc.stdin.close()
                except BrokenPipeError:
                    pass

        close_stdin()
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            stop_process(self.proc)
        self._reader.join(timeout)
        return self.proc.returncode

    def _describe(self, what: str) -> str:
        evs = [e for e in self.events if e.get("event") != "rtp"]
        n_rtp = len(self.events) - len(evs)
        return redact(f"{what}\nlistener events (without {n_rtp} rtp; all in {self.events_path}): "
                f"{json.dumps(evs[-30:])}\n"
                f"listener stderr ({self.log_path}):\n{tail(self.log_path, 15)}")


def _matches(e: dict[str, Any], event: str, fields: dict[str, Any]) -> bool:
    return e.get("event") == event and all(e.get(k) == v for k, v in fields.items())


# Opus RTP clock: 48 kHz, 20 ms per packet.
TICKS_PER_FRAME = 960

# Redundant audio (RFC 2198) as the program sends it unless VORNIX_AUDIO_RED=0: RED's payload
# type over Opus's. Each RTP payload is the frame as the primary block behind its one-byte header,
# and ahead of it, when the frame before went out in the packet just before and both fit in
# RED_MAX_PAYLOAD, that frame as a redundant block behind a four-byte header.
RED_PT = 63
RED_MAX_PAYLOAD = 1200
RED_MAX_BLOCK = 1023  # the block length field's 10 bits


def red_payload_sizes(frame: bytes, previous: bytes | None) -> tuple[int, int | None]:
    """The RED payload's size carrying `frame` alone, and with `previous` (the frame of the packet
    just before, None when that was not the frame before) as its redundant block, or None when
    that block cannot be there."""
    alone = 1 + len(frame)
    if previous is None or len(previous) > RED_MAX_BLOCK or 4 + len(previous) + alone > RED_MAX_PAYLOAD:
        return alone, None
    return alone, 4 + len(previous) + alone


def red_layout(sizes: list[int], frames: list[bytes], previous: list[bytes | None]) -> tuple[int, int]:
    """Checks that packets of payload(+tag) `sizes` carry `frames` in RED payloads, each alone or
    with its entry of `previous` as the redundant block, with one constant overhead on top (the
    SRTP tag), taken from the first packet, which must carry its frame alone. Returns (packets
    with a redundant block, packets that could have had one)."""
    overhead = sizes[0] - red_payload_sizes(frames[0], None)[0]
    assert previous[0] is None or red_payload_sizes(frames[0], previous[0])[1] is None, "first packet"
    repeated = possible = 0
    for n, (size, frame, before) in enumerate(zip(sizes, frames, previous)):
        alone, both = red_payload_sizes(frame, before)
        possible += both is not None
        repeated += both is not None and size - overhead == both
        assert size - overhead in (alone, both), (
            f"packet {n}: {size - overhead} payload bytes, not frame {len(frame)} alone ({alone})"
            f" or with the frame before ({both})")
    return repeated, possible


def check_rtp_stream(packets: list[dict[str, Any]], sent: list[str], *, cyclic: bool = False) -> None:
    """Asserts that rtp events of one track carry the hex payloads `sent`, one per packet, in
    order: each sequence-number step is a step of the same size through `sent` (packets lost
    or not yet subscribed are allowed, repeats and reordering are not) and timestamps advance
    960 per frame; one SSRC and one dynamic payload type. `cyclic`: `sent` repeats forever
    (the publish-mode listener); otherwise every payload in `sent` must be distinct."""
    assert packets, "no packets"
    assert cyclic or len(set(sent)) == len(sent), "sent payloads must be distinct"
    assert len({p["ssrc"] for p in packets}) == 1, "SSRC changed within one track"
    assert len({p["pt"] for p in packets}) == 1, "payload type changed within one track"
    assert 96 <= packets[0]["pt"] <= 127, "Opus must use a dynamic payload type"
    for p in packets:
        assert p["payload"] in sent, f"payload {p['payload']} was never sent"
    for a, b in zip(packets, packets[1:]):
        step = (b["seq"] - a["seq"]) & 0xFFFF
        assert 1 <= step < 1000, f"sequence went from {a['seq']} to {b['seq']}"
        assert (b["ts"] - a["ts"]) & 0xFFFFFFFF == step * TICKS_PER_FRAME, (
            f"timestamp step {a['ts']} -> {b['ts']} over {step} packet(s)")
        ia, ib = sent.index(a["payload"]), sent.index(b["payload"])
        moved = (ib - ia) % len(sent) if cyclic else ib - ia
        assert moved == (step % len(sent) if cyclic else step), (
            f"payloads out of order: {a['payload']} (seq {a['seq']}) then {b['payload']} (seq {b['seq']})")


# --------------------------------------------------------------------------------------------
# the program under test, with the test acting as its parent


FRAME_AUDIO = 1
FRAME_DATA = 2


def encode_frame(frame_type: int, payload: bytes) -> bytes:
    """One parent frame: type byte, 4-byte big-endian payload length, payload."""
    return bytes([frame_type]) + len(payload).to_bytes(4, "big") + payload


class Vornix:
    """vornix-publish started like its parent starts it: token in VORNIX_PUBLISH_TOKEN, options
    on the command line, status lines read from stdout, frames sent over TCP to the READY
    address."""

    TOKEN_ENV = "VORNIX_PUBLISH_TOKEN"

    PIPE_PAGE = 4096
    F_SETPIPE_SZ = 1031  # fcntl, Linux

    def __init__(self, binary: Path, args: list[str], *, token: str | None, log_path: Path,
                 env: dict[str, str] | None = None, unread_stderr: bool = False):
        """unread_stderr: standard error is a pipe of one page that nobody reads, as a careless
        parent leaves it."""
        self.log_path = log_path
        full_env = {k: v for k, v in os.environ.items() if k != self.TOKEN_ENV}
        if token is not None:
            full_env[self.TOKEN_ENV] = token
        full_env.update(env or {})
        self._stderr_read = self._stderr_write = None
        if unread_stderr:
            self._stderr_read, self._stderr_write = os.pipe()
            fcntl.fcntl(self._stderr_write, self.F_SETPIPE_SZ, self.PIPE_PAGE)
        with open(log_path, "ab") as err:
            self.proc = subprocess.Popen([str(binary), *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=self._stderr_write if unread_stderr else err, env=full_env,
                                         start_new_session=True)
        if self._stderr_write is not None:
            os.close(self._stderr_write)
        self._lines = LineReader(self.proc.stdout)
        self.sock: socket.socket | None = None

    @property
    def lines(self) -> list[str]:
        return self._lines.items

    def wait_line(self, pattern: str, timeout: float = JOIN_TIMEOUT, start: int = 0) -> re.Match:
        """The first status line (at or after index `start`) matching regex `pattern` from its start."""
        rx = re.compile(pattern)
        hit = self._lines.wait(lambda s: rx.match(s) is not None, timeout, start)
        if hit is None:
            raise HarnessError(f"no status line matching {pattern!r} within {timeout} s\n{self._describe()}")
        return rx.match(hit[1])

    def _describe(self) -> str:
        self._lines.join(0.5 if self.proc.poll() is not None else 0)  # let the last lines arrive
        return redact(f"exit status {self.proc.poll()}\nstdout: {self.lines[-20:]}\n"
                      f"stderr ({self.log_path}):\n{tail(self.log_path, 15)}")

    def ready_address(self, timeout: float = JOIN_TIMEOUT) -> tuple[str, int]:
        """Host and port of the READY line; IPv6 hosts come in brackets."""
        m = self.wait_line(r"READY (\[[^\]]+\]|[^:\s]+):(\d+)$", timeout)
        return m.group(1).strip("[]"), int(m.group(2))

    def connect_parent(self, timeout: float = 5.0) -> socket.socket:
        """Connects to the READY address as the parent does."""
        host, port = self.ready_address()
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        s.settimeout(timeout)
        try:
            s.connect((host, port))
        except OSError as e:
            s.close()
            raise HarnessError(f"cannot connect to {host}:{port} as the parent: {e}\n{self._describe()}") from None
        self.sock = s
        return s

    def send_frame(self, frame_type: int, payload: bytes) -> None:
        assert self.sock is not None, "connect_parent() first"
        self.sock.sendall(encode_frame(frame_type, payload))

    def send_audio(self, payload: bytes) -> None:
        self.send_frame(FRAME_AUDIO, payload)

    def send_data(self, payload: bytes) -> None:
        self.send_frame(FRAME_DATA, payload)

    def pump_audio(self, payloads: list[bytes], interval: float = 0.020) -> None:
        """Sends one audio frame per `interval`, as a live parent does (20 ms per Opus frame)."""
        next_at = time.monotonic()
        for payload in payloads:
            self.send_audio(payload)
            next_at += interval
            time.sleep(max(0.0, next_at - time.monotonic()))

    def close_parent(self) -> None:
        if self.sock is not None:
            try:
                self.sock.close()
            finally:
                self.sock = None

    def wait_exit(self, timeout: float = PROCESS_EXIT_TIMEOUT) -> int:
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"vornix-publish still running after {timeout} s\n{self._describe()}") from None

    def stop(self) -> int:
        """Teardown: closes the parent socket and kills the process if it is still running."""
        self.close_parent()
        code = stop_process(self.proc, graceful=self.proc.kill)
        self._lines.join(PROCESS_EXIT_TIMEOUT)
        if self._stderr_read is not None:
            os.close(self._stderr_read)
            self._stderr_read = None
        return code


@contextlib.contextmanager
def udp_dropped(port: int, spare: list[int] | None = None) -> Iterator[None]:
    """Drops every UDP datagram to or from `port` inside the test namespace, except those to
    or from the ports in `spare` (another client's, whose path must stay up)."""
    rules = [["INPUT", "-p", "udp", "-m", "multiport", "--ports", ",".join(map(str, spare)), "-j", "ACCEPT"]
             ] if spare else []
    rules += [["INPUT", "-p", "udp", "--dport", str(port), "-j", "DROP"],
              ["INPUT", "-p", "udp", "--sport", str(port), "-j", "DROP"]]
    added = []
    try:
        for rule in rules:
            subprocess.run(["iptables", "-w", "-A", *rule], check=True, capture_output=True, timeout=30)
            added.append(rule)
        yield
    finally:
        left = [rule for rule in added
                if subprocess.run(["iptables", "-w", "-D", *rule], capture_output=True, timeout=30).returncode]
        assert not left, f"could not remove iptables rules {left}: later tests would lose UDP"


def host_pid(pid: int) -> int:
    """The pid by which /proc (left as the host's by run.sh's PID namespace) and `ss -p` know
    our child `pid`. Only processes of our own PID namespace count: test runs of other
    checkouts on the machine have namespaces of their own that number from 1 as well."""
    ours = os.readlink("/proc/self/ns/pid")
    for entry in Path("/proc").glob("[0-9]*"):
        try:
            if os.readlink(entry / "ns" / "pid") != ours:
                continue
            nspid = (entry / "status").read_text().split("NSpid:")[1].split("\n")[0].split()
        except (OSError, IndexError):
            continue
        if int(nspid[-1]) == pid:
            return int(nspid[0])
    raise HarnessError(f"no process {pid} in /proc")


def udp_ports_of(pid: int) -> set[int]:
    """Local ports of the UDP sockets that our child `pid` holds now, from the socket table."""
    out = subprocess.run(["ss", "-H", "-u", "-a", "-n", "-p"], capture_output=True, text=True, timeout=30,
                         check=True).stdout
    owner = re.compile(rf"pid={host_pid(pid)},")
    return {int(line.split()[3].rsplit(":", 1)[1]) for line in out.splitlines() if owner.search(line)}



def make_test_ca(d: Path, common_name: str, subject_alt_name: str) -> dict[str, Path]:
    """A CA of the test's own in `d` and a server certificate it signed (P-256, two days) for
    `common_name` and `subject_alt_name` ("IP:127.0.0.1", "DNS:example.test"): paths of the CA's
    certificate ("ca"), the server's ("cert") and its key ("key")."""

    def openssl(*args: str) -> None:
        out = subprocess.run(["openssl", *args], capture_output=True, text=True, timeout=30, cwd=d)
        if out.returncode != 0:
            raise HarnessError(f"openssl {' '.join(args)}: {out.stderr.strip()}")

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=vornix test CA")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={common_name}")
    (d / "san.ext").write_text(f"subjectAltName={subject_alt_name}\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    return {"ca": d / "ca.pem", "cert": d / "server.pem", "key": d / "server.key"}

def is_rtp(payload: bytes) -> bool:
    """An RTP packet with a dynamic payload type, 96-127 or (as WebRTC gives RED, RED_PT) 35-63;
    RTCP (types 200-207, whose second byte reads as 72-79 with the marker, RFC 5761 4), STUN and
    DTLS are not."""
    pt = payload[1] & 0x7F if len(payload) >= 2 else 0
    return len(payload) >= 12 and payload[0] >> 6 == 2 and (96 <= pt <= 127 or 35 <= pt <= 63)


def udp_senders(dst_port: int, accept: Callable[[bytes], bool], duration: float) -> set[int]:
    """Source ports of the UDP datagrams to `dst_port` that cross `lo` within `duration` seconds
    and whose payload `accept` takes. Reads `lo` with a packet socket: needs root, which the
    test namespace gives."""
    eth_p_all, packet_outgoing = 0x0003, 4  # on lo each datagram shows as sent and as received
    ports: set[int] = set()
    with socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(eth_p_all)) as sock:
        sock.bind(("lo", 0))
        deadline = time.monotonic() + duration
        while (left := deadline - time.monotonic()) > 0:
            sock.settimeout(left)
            try:
                frame, addr = sock.recvfrom(1 << 16)
            except socket.timeout:
                break
            ip = frame[14:]
            if addr[2] == packet_outgoing or len(ip) < 28 or ip[0] >> 4 != 4 or ip[9] != socket.IPPROTO_UDP:
                continue
            ihl = (ip[0] & 0x0F) * 4
            src, dst = int.from_bytes(ip[ihl:ihl + 2], "big"), int.from_bytes(ip[ihl + 2:ihl + 4], "big")
            if dst == dst_port and accept(ip[ihl + 8:]):
                ports.add(src)
    return ports
