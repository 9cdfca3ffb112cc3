"""Self-test of the system-test harness: the real LiveKit server runs with the loopback config,
tokens and admin calls mean what the helpers say, and the test listener reports audio and data
byte for byte. A Go SDK participant (tools/listener --mode publish) stands in for the program
under test here, so these tests need no part of our own client.
"""

from __future__ import annotations

import re
import time

import pytest

import harness
from harness import HarnessError, LiveKitServer, TwirpError, check_rtp_stream

@pytest.mark.parametrize(
    "case, packets, fault",
    [
        ("in order", [(10, 0, "aa"), (11, 960, "bb"), (12, 1920, "cc"), (13, 2880, "aa")], None),
        ("gap, wraps", [(65535, 2**32 - 960, "aa"), (1, 960, "cc")], None),
        ("wrong payload", [(1, 0, "aa"), (2, 960, "dd")], "never sent"),
        ("swapped payloads", [(1, 0, "aa"), (2, 960, "cc")], "out of order"),
        ("timestamp step", [(1, 0, "aa"), (2, 480, "bb")], "timestamp step"),
    ],
)
def test_pattern_check_catches_faults(case: str, packets: list[tuple[int, int, str]], fault: str | None) -> None:
    """The stream check used below fails on the faults it is there to catch."""
    events = [{"seq": s, "ts": t, "payload": p, "ssrc": 7, "pt": 111} for s, t, p in packets]
    if fault is None:
        check_rtp_stream(events, ["aa", "bb", "cc"], cyclic=True)
    else:
        with pytest.raises(AssertionError, match=fault):
            check_rtp_stream(events, ["aa", "bb", "cc"], cyclic=True)


@pytest.mark.parametrize(
    "case, packets, fault",
    [
        ("contiguous", [(5, 0, "01"), (6, 960, "02"), (7, 1920, "03")], None),
        ("late start, gap", [(9, 960, "02"), (11, 2880, "04")], None),
        ("repeat", [(5, 0, "01"), (6, 960, "01")], "out of order"),
        ("sequence number skips a frame", [(5, 0, "01"), (7, 1920, "02")], "out of order"),
        ("timestamp skips a frame", [(5, 0, "01"), (6, 1920, "02")], "timestamp step"),
        ("timestamp not 960 per frame", [(5, 0, "01"), (6, 961, "02")], "timestamp step"),
    ],
)
def test_sent_stream_check_catches_faults(case: str, packets: list[tuple[int, int, str]], fault: str | None) -> None:
    events = [{"seq": s, "ts": t, "payload": p, "ssrc": 7, "pt": 111} for s, t, p in packets]
    if fault is None:
        check_rtp_stream(events, ["01", "02", "03", "04"])
    else:
        with pytest.raises(AssertionError, match=fault):
            check_rtp_stream(events, ["01", "02", "03", "04"])


def test_redact_hides_tokens_in_reports(tmp_path) -> None:
    token = harness.join_token("someone", "r")
    log = tmp_path / "server.log"
    log.write_text(f'line 1\n"error": "invalid token: {token}, error: signature is invalid"\n')
    shown = harness.tail(log)
    assert token not in shown and token.split(".")[2] not in shown
    assert shown.endswith('"invalid token: <token>, error: signature is invalid"')


@pytest.mark.parametrize(
    "frame_type, payload, wire",
    [
        (harness.FRAME_AUDIO, b"", "0100000000"),
        (harness.FRAME_DATA, b"ab", "02000000026162"),
        (harness.FRAME_AUDIO, bytes(300), "010000012c" + "00" * 300),
        (harness.FRAME_DATA, bytes(70000), "0200011170" + "00" * 70000),
    ],
)
def test_frame_encoding(frame_type: int, payload: bytes, wire: str) -> None:
    """Parent frames: type byte, then the length as 4 bytes big-endian."""
    assert harness.encode_frame(frame_type, payload).hex() == wire


def test_server_is_up_on_loopback(livekit: LiveKitServer, room: str) -> None:
    assert livekit.http_get("/") == (200, "OK")
    assert room not in {r["name"] for r in livekit.list_rooms()}
    # v1.13.5 lists a room that does not exist as empty, without an error.
    assert livekit.list_participants(room) == []


def _expired(identity: str, room: str) -> str:
    now = int(time.time())  # well beyond the server's 60 s leeway
    return harness.join_token(identity, room, extra_claims={"nbf": now - 600, "exp": now - 300})


def _not_yet_valid(identity: str, room: str) -> str:
    now = int(time.time())
    return harness.join_token(identity, room, extra_claims={"nbf": now + 300, "exp": now + 900})


@pytest.mark.parametrize(
    "make, status, body",
    [
        (harness.publisher_token, 200, r"^success$"),
        (harness.publish_only_token, 200, r"^success$"),
        (harness.listener_token, 200, r"^success$"),
        (harness.wrong_secret_token, 401, r"^invalid token: .*signature is invalid"),
        (harness.unknown_key_token, 401, r"^invalid API key: unknownkey"),
        (_expired, 401, r"^invalid token: .*expired"),
        (_not_yet_valid, 401, r"^invalid token: .*not valid yet"),
        (lambda i, r: harness.join_token(i, r, extra_grants={"roomJoin": False}), 401, r"^permissions denied$"),
        (lambda i, r: harness.join_token("", r), 400, r"identity cannot be empty"),
    ],
    ids=["publisher", "publish-only", "listener", "wrong-secret", "unknown-key", "expired",
         "not-yet-valid", "no-roomJoin", "no-identity"],
)
def test_token_helpers_match_the_server(livekit: LiveKitServer, room: str, make, status: int, body: str) -> None:
    """The server's own verdict on each kind of token the helpers mint."""
    got_status, got_body = livekit.validate(make("someone", room))
    shown = harness.redact(got_body[:300])  # the server echoes bad tokens; never print them
    assert got_status == status, shown
    assert re.search(body, got_body.strip()), shown


@pytest.mark.parametrize(
    "token_for, status",
    [
        (lambda room: harness.admin_token(room + "-other"), 401),  # roomAdmin for another room
        (lambda room: harness.join_token("x", room), 401),  # no roomAdmin
        (lambda room: harness.admin_token(room).replace(".", ".x", 1), 401),  # broken signature
    ],
    ids=["other-room", "join-only", "garbled"],
)
def test_admin_calls_need_the_admin_grant(livekit: LiveKitServer, room: str, token_for, status: int) -> None:
    with pytest.raises(TwirpError) as e:
        livekit.twirp("ListParticipants", {"room": room}, token_for(room))
    assert e.value.status == status


@pytest.mark.parametrize("leave", ["stdin-closed", "sigterm"])
def test_listener_joins_and_is_listed(livekit: LiveKitServer, room: str, start_listener, leave: str) -> None:
    ear = start_listener("ear")
    joined = ear.events[0]
    assert joined["event"] == "connected"
    assert (joined["identity"], joined["room"]) == ("ear", room)
    assert joined["server_version"] == "1.13.5"

    livekit.wait_participants(room, lambda ids: "ear" in ids, harness.JOIN_TIMEOUT)
    (info,) = livekit.list_participants(room)
    assert info["identity"] == "ear"
    assert info["state"] in ("JOINED", "ACTIVE")

    if leave == "sigterm":
        ear.proc.terminate()
        assert ear.proc.wait(harness.PROCESS_EXIT_TIMEOUT) == 0
    assert ear.close() == 0
    assert ear.of("disconnected") == [{"event": "disconnected", "reason": "CLIENT_INITIATED"}]
    livekit.wait_participants(room, lambda ids: not ids, harness.PARTICIPANT_GONE_TIMEOUT, "empty room")


def test_published_audio_and_data_reach_a_second_listener(livekit: LiveKitServer, room: str, start_listener) -> None:
    ear = start_listener("ear")
    speaker = start_listener("speaker", mode="publish", track_name="station")
    published = speaker.wait_for("track_published", timeout=harness.JOIN_TIMEOUT)
    patterns = published["patterns"]

    ear.wait_for("participant_connected", identity="speaker")
    sub = ear.wait_for("track_subscribed", identity="speaker")
    assert (sub["track_sid"], sub["name"], sub["mime"], sub["kind"], sub["source"]) == (
        published["track_sid"], "station", "audio/opus", "audio", "MICROPHONE")

    packets = ear.wait_rtp(3 * len(patterns), track_sid=sub["track_sid"])
    check_rtp_stream(packets, patterns, cyclic=True)

    (info,) = [p for p in livekit.list_participants(room) if p["identity"] == "speaker"]
    assert [(t["sid"], t["mime_type"], t["name"]) for t in info["tracks"]] == [
        (published["track_sid"], "audio/opus", "station")]

    # Binary data, with and without a topic, both kinds; the listener tells them apart.
    sent = [(bytes([0, 1, 2, 0xFF]) + b"reliable", True, "news"), (b"\x00" * 3, True, None),
            (b"lossy", False, "t2")]
    for payload, reliable, topic in sent:
        speaker.send_data(payload, reliable=reliable, topic=topic)
        ear.wait_for("data", identity="speaker", payload=payload.hex(), topic=topic or "",
                     kind="reliable" if reliable else "lossy")

    assert speaker.close() == 0
    ear.wait_for("participant_disconnected", identity="speaker")
    assert not ear.of("error") and not speaker.of("error")


@pytest.mark.parametrize(
    "action, reason",
    [
        (lambda srv, room: srv.remove_participant(room, "ear"), "PARTICIPANT_REMOVED"),
        (lambda srv, room: srv.delete_room(room), "ROOM_DELETED"),
    ],
    ids=["remove-participant", "delete-room"],
)
def test_admin_api_reaches_the_listener(livekit: LiveKitServer, room: str, start_listener, action, reason: str) -> None:
    ear = start_listener("ear")
    livekit.wait_participants(room, lambda ids: "ear" in ids, harness.JOIN_TIMEOUT)
    # SendData reaches only ACTIVE participants; retry until the first one arrives.
    deadline = time.monotonic() + harness.JOIN_TIMEOUT
    while not ear.of("data"):
        assert time.monotonic() < deadline, "SendData never reached the listener"
        livekit.send_data(room, b"from-api", topic="admin")
        try:
            ear.wait_for("data", timeout=1.0)
        except HarnessError:
            pass
    assert ear.of("data")[0] == {"event": "data", "identity": "", "kind": "reliable", "topic": "admin",
                                 "payload": b"from-api".hex()}

    action(livekit, room)
    assert ear.wait_for("disconnected")["reason"] == reason
    assert ear.proc.wait(harness.PROCESS_EXIT_TIMEOUT) == 0


def test_room_must_exist_without_auto_create(livekit_no_autocreate: LiveKitServer, livekit: LiveKitServer,
                                            room: str, start_listener) -> None:
    srv = livekit_no_autocreate
    assert srv.port != livekit.port and srv.udp_port != livekit.udp_port
    token = harness.listener_token("ear", room)
    assert srv.validate(token) == (404, "requested room does not exist")
    assert livekit.validate(token) == (200, "success")  # the other server still creates rooms

    srv.create_room(room)
    assert srv.validate(token) == (200, "success")
    start_listener("ear", server=srv)
    srv.wait_participants(room, lambda ids: ids == {"ear"}, harness.JOIN_TIMEOUT)
    assert livekit.list_participants(room) == []  # the servers share nothing


def _sdk_log_lines(path, message: str) -> list[str]:
    return [line for line in path.read_text(errors="replace").splitlines() if f'"msg"="{message}"' in line]


def test_server_offers_only_its_loopback_candidate(livekit: LiveKitServer, start_listener, test_dir) -> None:
    """What a client sees of the loopback config: the ICE servers handed out, the server's
    candidates and its SDP. The facts are also written to sdp-facts.txt for reference."""
    speaker = start_listener("speaker", mode="publish", verbose=True)
    speaker.wait_for("track_published", timeout=harness.JOIN_TIMEOUT)
    ear = start_listener("ear", verbose=True)
    ear.wait_rtp(5)
    speaker.close()
    ear.close()

    log = speaker.log_path
    (servers,) = _sdk_log_lines(log, "Using ICE servers")
    assert re.findall(r"stun:[^\\\"]+|turns?:[^\\\"]+", servers) == ["stun:127.0.0.1:3478"]

    remote = [re.search(r'"candidate"="([^"]+)"', line).group(1)
              for line in _sdk_log_lines(log, "remote ICE candidate")]
    assert remote, "no remote candidate logged"
    for cand in remote:
        assert re.fullmatch(rf"candidate:\d+ 1 udp \d+ 127\.0\.0\.1 {livekit.udp_port} typ host.*", cand), cand

    sub_offer = _sdk_log_lines(log, "received offer for subscriber")[0]
    assert "m=application" in sub_offer and "a=max-message-size:" in sub_offer
    # The SDK may negotiate its data channels before the track: one answer or two.
    answers = _sdk_log_lines(log, "successfully set publisher answer")
    pub_answer = answers[-1]
    assert 1 <= len(answers) <= 2
    assert "m=audio" in pub_answer and "opus/48000/2" in pub_answer
    (test_dir / "sdp-facts.txt").write_text(
        "remote candidates:\n  " + "\n  ".join(remote)
        + "\n\nserver's subscriber offer:\n" + _logged_sdp(sub_offer)
        + "\nserver's publisher answer:\n" + _logged_sdp(pub_answer))


def _logged_sdp(line: str) -> str:
    m = re.search(r'"sdp"="((?:[^"\\]|\\.)*)"', line)
    assert m, line[:200]
    return m.group(1).replace("\\r\\n", "\n")


def test_private_server_restarts_on_the_same_url(start_private_livekit, start_listener, room: str) -> None:
    """A killed and restarted server answers on the same URL."""
    srv = start_private_livekit()
    url = srv.url
    first = start_listener("first", server=srv)
    srv.wait_participants(room, lambda ids: ids == {"first"}, harness.JOIN_TIMEOUT)

    srv.restart(kill=True)
    assert srv.url == url and srv.alive()
    start_listener("second", server=srv)
    srv.wait_participants(room, lambda ids: "second" in ids, harness.JOIN_TIMEOUT)
    first.wait_for("reconnecting")  # the SDK noticed its signalling socket die
    first.close()


@pytest.mark.parametrize("make", [harness.wrong_secret_token, harness.unknown_key_token], ids=["wrong-secret", "unknown-key"])
def test_listener_reports_a_refused_join_and_exits(start_listener, room: str, make) -> None:
    ear = start_listener("ear", token=make("ear", room), wait=False)
    error = ear.wait_for("error", timeout=harness.JOIN_TIMEOUT, stage="connect")
    assert "unauthorized" in error["message"], harness.redact(error["message"])
    assert "eyJ" not in ear.events_path.read_text() + ear.log_path.read_text(), "the listener printed its token"
    assert ear.proc.wait(harness.PROCESS_EXIT_TIMEOUT) == 1
    assert not ear.of("connected")


def test_proxy_answers_add_track_with_a_forged_leave(livekit: LiveKitServer, start_listener) -> None:
    """signal_proxy's leave_instead_of(): the Go SDK's add-track request never reaches the
    server, and the SDK ends its session with the forged leave's reason."""
    from types import SimpleNamespace

    from signal_proxy import LEAVE_DISCONNECT, TAG_ADD_TRACK, SignalProxy

    proxy = SignalProxy(livekit.port)
    try:
        proxy.leave_instead_of(TAG_ADD_TRACK, 5, LEAVE_DISCONNECT)  # ROOM_DELETED
        speaker = start_listener("speaker", mode="publish", server=SimpleNamespace(url=proxy.url))
        assert speaker.wait_for("disconnected", timeout=harness.JOIN_TIMEOUT)["reason"] == "ROOM_DELETED"
        assert [payload[:1] for _, payload in proxy.withheld] == [TAG_ADD_TRACK]
        assert not speaker.of("track_published")
    finally:
        proxy.close()
