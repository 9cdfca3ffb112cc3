"""The station kit against a real LiveKit server: vornix-feed (the reference parent) feeding the
program from an Ogg Opus file, raw PCM or a tone, and the listener page in headless Chromium.

The Ogg Opus files are made by each test with Debian's opusenc from a WAV file it writes itself.
The test listener (tools/listener) counts what arrives; tools/opus_tone_check hears it.
"""

from __future__ import annotations

import json
import math
import os
import re
import signal
import struct
import subprocess
import sys
import time
import wave
from pathlib import Path
from typing import Any

import pytest

import harness
from browser import Chromium, chromium_path
from conftest import _register_log
from harness import HarnessError, LineReader
from test_media import SERVER_OPUS_SILENCE, decoded_tone, wait_until

pytestmark = pytest.mark.client

IDENTITY = "station"
SAMPLE_RATE = 48000
FEED_START_TIMEOUT = harness.JOIN_TIMEOUT + 10.0  # the program's join, then the first frame
REPO = Path(__file__).resolve().parents[2]
OUTAGE_S = 3.0  # long enough that a feed pausing while the program reconnects falls visibly behind


# --------------------------------------------------------------------------------------------
# helpers


def tone_pcm(seconds: float, left_hz: float, right_hz: float) -> bytes:
    """s16le stereo samples of one sine per channel at half scale."""
    frames = []
    for i in range(int(seconds * SAMPLE_RATE)):
        t = i / SAMPLE_RATE
        frames.append(struct.pack("<hh", int(16000 * math.sin(2 * math.pi * left_hz * t)),
                                  int(16000 * math.sin(2 * math.pi * right_hz * t))))
    return b"".join(frames)


def make_ogg_opus(path: Path, seconds: float, hz: float, opusenc_args: list[str]) -> Path:
    wav = path.with_suffix(".wav")
    with wave.open(str(wav), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(SAMPLE_RATE)
        w.writeframes(tone_pcm(seconds, hz, hz))
    subprocess.run(["opusenc", "--quiet", *opusenc_args, str(wav), str(path)], check=True, timeout=60)
    return path


def ogg_packets(path: Path) -> list[bytes]:
    """The packets of an Ogg file's single logical stream (RFC 3533), headers included."""
    data, i, packets, partial = path.read_bytes(), 0, [], b""
    while i < len(data):
        assert data[i:i + 4] == b"OggS", f"no Ogg page at offset {i}"
        segments = data[i + 26]
        table = data[i + 27:i + 27 + segments]
        i += 27 + segments
        for lacing in table:
            partial += data[i:i + lacing]
            i += lacing
            if lacing < 255:
                packets.append(partial)
                partial = b""
    return packets


def station_rtp(listener: harness.Listener) -> list[dict[str, Any]]:
    silence = SERVER_OPUS_SILENCE.hex()
    return [e for e in listener.of("rtp", identity=IDENTITY) if e["payload"] != silence]


def assert_unbroken_run(packets: list[dict[str, Any]], sent: list[str], *, cyclic: bool = False) -> None:
    """The packets carry one unbroken run of `sent` (repeated forever when `cyclic`), in order,
    with consecutive sequence numbers and 960 ticks per packet: nothing lost, repeated or
    reordered after the first packet the listener got. Encoders repeat packets (silence), so
    the run is found by position, not by payload."""
    payloads = [p["payload"] for p in packets]
    pool = sent * (len(payloads) // len(sent) + 2) if cyclic else sent
    starts = range(len(sent)) if cyclic else range(len(sent) - len(payloads) + 1)
    assert any(pool[k:k + len(payloads)] == payloads for k in starts), "the payloads are not one run of the sent packets"
    for a, b in zip(packets, packets[1:]):
        assert (b["seq"] - a["seq"]) & 0xFFFF == 1, f"sequence went from {a['seq']} to {b['seq']}"
        assert (b["ts"] - a["ts"]) & 0xFFFFFFFF == harness.TICKS_PER_FRAME, f"timestamp {a['ts']} -> {b['ts']}"


class Feed:
    """vornix-feed running the program under test: status lines from its stdout, its stderr
    (the progress line) in a log file, its stdin a pipe unless `stdin_bytes` is fed to it."""

    def __init__(self, feed_bin: Path, vornix_bin: Path, feed_args: list[str], program_args: list[str], *,
                 token: str, log_path: Path):
        self.log_path = log_path
        env = {k: v for k, v in os.environ.items() if k != "VORNIX_PUBLISH_TOKEN"}
        env["VORNIX_PUBLISH_TOKEN"] = token
        with open(log_path, "ab") as err:
            self.proc = subprocess.Popen([str(feed_bin), *feed_args, "--", str(vornix_bin), *program_args],
                                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err, env=env,
                                         start_new_session=True)
        self._lines = LineReader(self.proc.stdout)

    @property
    def lines(self) -> list[str]:
        return self._lines.items

    def stderr(self) -> str:
        return self.log_path.read_text(errors="replace")

    def wait_line(self, prefix: str, timeout: float = FEED_START_TIMEOUT) -> str:
        hit = self._lines.wait(lambda s: s.startswith(prefix), timeout)
        if hit is None:
            raise HarnessError(f"no line {prefix!r} from vornix-feed within {timeout} s: {self.lines}\n"
                               f"{harness.tail(self.log_path, 20)}")
        return hit[1]

    def write(self, data: bytes) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def close_stdin(self) -> None:
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except BrokenPipeError:
                pass

    def wait_exit(self, timeout: float) -> int:
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError(f"vornix-feed still running after {timeout} s: {self.lines}\n"
                               f"{harness.tail(self.log_path, 20)}") from None

    def stop(self) -> None:
        self.close_stdin()
        if self.proc.poll() is None:
            # SIGTERM ends the program in order through the frame connection; the group kill
            # is for a feed that hangs (the program runs in a process group of its own).
            harness.stop_process(self.proc)
        self._lines.join(harness.PROCESS_EXIT_TIMEOUT)


@pytest.fixture(scope="session")
def feed_bin(vornix_bin: Path) -> Path:
    path = Path(os.environ.get("VORNIX_FEED_BIN", vornix_bin.parent / "vornix-feed"))
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is missing: ninja -C build vornix-feed", pytrace=False)
    return path


@pytest.fixture
def start_feed(feed_bin: Path, vornix_bin: Path, livekit, room: str, test_dir: Path, request):
    started: list[Feed] = []

    def start(feed_args: list[str], server=None) -> Feed:
        log_path = test_dir / f"feed-{len(started)}.stderr"
        _register_log(request, "vornix-feed stderr", log_path)
        url = (server or livekit).url
        feed = Feed(feed_bin, vornix_bin, feed_args, ["--url", url, "--name", "Kit station"],
                    token=harness.publish_only_token(IDENTITY, room), log_path=log_path)
        started.append(feed)
        return feed

    yield start
    for feed in reversed(started):
        feed.stop()


# --------------------------------------------------------------------------------------------
# vornix-feed


FILE_CASES = [
    # id, opusenc options, whether the file's packets reach the room as they are
    pytest.param(["--framesize", "20"], True, id="stereo-20ms-passed-through"),
    pytest.param(["--framesize", "60"], False, id="stereo-60ms-encoded-again"),
    pytest.param(["--framesize", "20", "--downmix-mono"], False, id="mono-encoded-again"),
]


@pytest.mark.parametrize("opusenc_args,passed_through", FILE_CASES)
def test_feed_plays_an_ogg_opus_file_into_the_room(start_listener, start_feed, test_dir, vornix_bin,
                                                   opusenc_args, passed_through):
    path = make_ogg_opus(test_dir / "station.opus", 2.0, 523.0, opusenc_args)
    listener = start_listener("ear")
    feed = start_feed(["--file", str(path)])
    listener.wait_for("track_subscribed", identity=IDENTITY, timeout=FEED_START_TIMEOUT)

    assert feed.wait_exit(20.0) == 0  # the file's end closes the connection; the program leaves
    received = station_rtp(listener)
    print(f"feed {opusenc_args}: {len(received)} packets at the listener")
    assert feed.lines[0].startswith("READY ") and "STATE CONNECTED" in feed.lines
    # The first packets may go out before the server has set up the listener's subscription.
    assert 80 <= len(received) <= 101, len(received)
    heard = decoded_tone(vornix_bin, [bytes.fromhex(p["payload"]) for p in received])
    assert 513.0 < heard["frequency"] < 533.0 and heard["rms"] > 0.1, heard
    file_audio = [p.hex() for p in ogg_packets(path)[2:]]
    if passed_through:
        assert_unbroken_run(received, file_audio)
        assert "encoding them again" not in feed.stderr()
    else:
        assert not {p["payload"] for p in received} & set(file_audio)
        assert "encoding them again at 20 ms" in feed.stderr()
    assert "frames sent" in feed.stderr()


@pytest.mark.parametrize("parent", [[sys.executable, str(REPO / "examples" / "parent.py")],
                                    ["node", str(REPO / "examples" / "parent.js")]], ids=["python", "node"])
def test_example_parent_plays_a_file_and_sends_data(livekit, room, start_listener, test_dir, vornix_bin, parent):
    path = make_ogg_opus(test_dir / "station.opus", 2.0, 523.0, ["--framesize", "20"])
    file_audio = [p.hex() for p in ogg_packets(path)[2:]]
    listener = start_listener("ear")
    env = dict(os.environ, VORNIX_PUBLISH_TOKEN=harness.publish_only_token(IDENTITY, room))
    proc = subprocess.run([*parent, str(path), str(vornix_bin), "--url", livekit.url, "--name", "Example"],
                          env=env, capture_output=True, timeout=60)
    assert proc.returncode == 0, proc
    assert b"STATE CONNECTED" in proc.stdout
    received = station_rtp(listener)
    assert len(received) >= 80, len(received)
    assert_unbroken_run(received, file_audio)
    # One message a second of the file (101 packets: seconds 0 to 2); the first may go out before
    # the listener's subscription is active.
    data = [bytes.fromhex(e["payload"]).decode() for e in listener.of("data", identity=IDENTITY)]
    seconds = [f"now playing: second {s}" for s in range(3)]
    assert len(data) >= 2 and data == seconds[-len(data):], data


def test_feed_loops_a_file_until_stopped(start_listener, start_feed, test_dir):
    path = make_ogg_opus(test_dir / "jingle.opus", 0.5, 523.0, ["--framesize", "20"])
    file_audio = [p.hex() for p in ogg_packets(path)[2:]]
    listener = start_listener("ear")
    feed = start_feed(["--file", str(path), "--loop"])
    listener.wait_for("track_subscribed", identity=IDENTITY, timeout=FEED_START_TIMEOUT)
    wait_until("three rounds of the file", lambda: len(station_rtp(listener)) >= 3 * len(file_audio),
               lambda: f"{len(station_rtp(listener))} packets")
    feed.proc.send_signal(signal.SIGINT)  # Ctrl-C: an orderly end
    assert feed.wait_exit(20.0) == 0
    assert_unbroken_run(station_rtp(listener), file_audio, cyclic=True)
    assert feed.lines[-1] == "STATE DISCONNECTED" or "STATE DISCONNECTED" not in feed.lines, feed.lines


def test_feed_sends_pcm_from_stdin_and_lines_of_a_data_file(start_listener, start_feed, test_dir, vornix_bin):
    messages = ["now playing: first", "now playing: Ünïcode ✓", "third"]
    data_file = test_dir / "now-playing.txt"
    data_file.write_text("\n".join(messages[:2]) + "\n\n" + messages[2] + "\n", encoding="utf-8")
    listener = start_listener("ear")
    feed = start_feed(["--pcm", "--data", str(data_file)])
    listener.wait_for("track_subscribed", identity=IDENTITY, timeout=FEED_START_TIMEOUT)
    feed.write(tone_pcm(2.0, 660.0, 660.0))
    feed.close_stdin()  # the end of the PCM ends the feed
    assert feed.wait_exit(20.0) == 0

    received = station_rtp(listener)
    assert 80 <= len(received) <= 100, len(received)
    heard = decoded_tone(vornix_bin, [bytes.fromhex(p["payload"]) for p in received])
    assert 650.0 < heard["frequency"] < 670.0 and heard["rms"] > 0.1, heard
    data = [bytes.fromhex(e["payload"]).decode() for e in listener.of("data", identity=IDENTITY)]
    assert data == messages  # one message a line, the empty line skipped


def test_feed_keeps_feeding_through_a_server_restart(start_private_livekit, start_listener, start_feed):
    server = start_private_livekit()
    feed = start_feed(["--tone", "440", "--data", "-"], server=server)
    feed.wait_line("STATE CONNECTED")
    server.proc.kill()
    server.proc.wait(harness.PROCESS_EXIT_TIMEOUT)
    feed.wait_line("STATE RECONNECTING", 15.0)
    time.sleep(OUTAGE_S)
    server.restart(kill=True)  # same ports; the program rejoins
    wait_until("STATE CONNECTED again", lambda: feed.lines.count("STATE CONNECTED") >= 2,
               lambda: str(feed.lines), timeout=60.0)
    assert feed.proc.poll() is None, feed.lines

    listener = start_listener("ear", server=server)
    listener.wait_for("track_subscribed", identity=IDENTITY)
    wait_until("audio after the restart", lambda: len(station_rtp(listener)) >= 25,
               lambda: f"{len(station_rtp(listener))} packets")
    feed.write(b"after the restart\n")
    listener.wait_for("data", identity=IDENTITY, payload=b"after the restart".hex(), timeout=10.0)
    feed.proc.send_signal(signal.SIGTERM)
    assert feed.wait_exit(20.0) == 0
    # The last progress line: frames went out on every 20 ms deadline, the outage included.
    last = re.findall(r"feed: ([0-9.]+) s, ([0-9]+) frames sent", feed.stderr())[-1]
    elapsed, frames = float(last[0]), int(last[1])
    print(f"feed through the restart: {frames} frames in {elapsed} s")
    assert frames >= 0.95 * elapsed * 50, (elapsed, frames)


@pytest.mark.parametrize("args,complaint", [
    (["--tone", "0"], "--tone wants"),
    (["--pcm", "--data", "-"], "--pcm reads standard input"),
    (["--tone", "440", "--loop"], "--loop goes with --file"),
    (["--file", "a.opus", "--pcm"], "one of --file, --tone and --pcm"),
    (["--bogus"], "unknown option"),
], ids=["tone-out-of-range", "pcm-and-data-on-stdin", "loop-without-file", "two-sources", "unknown"])
def test_feed_refuses_a_bad_command_line(feed_bin, vornix_bin, args, complaint):
    proc = subprocess.run([str(feed_bin), *args, "--", str(vornix_bin)], capture_output=True, timeout=10)
    assert proc.returncode == 2 and complaint in proc.stderr.decode() and b"usage:" in proc.stderr
    proc = subprocess.run([str(feed_bin), "--tone", "440"], capture_output=True, timeout=10)
    assert proc.returncode == 2 and b"missing after --" in proc.stderr


@pytest.mark.parametrize("token,program_args,status,line", [
    (None, ["--url", "ws://127.0.0.1:1"], 2, "STATE ERROR missing VORNIX_PUBLISH_TOKEN"),
    ("eyJhbGciOiJIUzI1NiJ9.e30.c2ln", ["--url", "ws://127.0.0.1:1"], 1, "STATE ERROR connect:"),
], ids=["no-token", "join-fails"])
def test_feed_ends_with_the_programs_exit_status(feed_bin, vornix_bin, token, program_args, status, line):
    env = {k: v for k, v in os.environ.items() if k != "VORNIX_PUBLISH_TOKEN"}
    if token:
        env["VORNIX_PUBLISH_TOKEN"] = token
    proc = subprocess.run([str(feed_bin), "--tone", "440", "--", str(vornix_bin), *program_args], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert proc.returncode == status, proc
    assert any(s.startswith(line) for s in proc.stdout.decode().splitlines()), proc.stdout
    assert b"frames sent" not in proc.stderr  # it never started feeding


def test_feed_reports_a_file_that_is_not_ogg_opus_before_starting_the_program(feed_bin, test_dir):
    bogus = test_dir / "not-opus.opus"
    bogus.write_bytes(b"RIFF" + bytes(4096))
    # The program's path does not exist: had the feed started it, the complaint would be another.
    proc = subprocess.run([str(feed_bin), "--file", str(bogus), "--", "/nonexistent/vornix-publish"],
                          capture_output=True, timeout=10)
    assert proc.returncode == 1 and b"no Opus audio" in proc.stderr, proc.stderr


# --------------------------------------------------------------------------------------------
# the listener page


@pytest.fixture
def page_server(livekit, room: str, test_dir: Path, request):
    lib = os.environ.get("LISTENER_PAGE_LIB")
    if not lib or not Path(lib, "node_modules/livekit-client/dist/livekit-client.umd.js").is_file():
        pytest.fail("LISTENER_PAGE_LIB is not set or incomplete: run web/build.sh <build dir>", pytrace=False)
    env = dict(os.environ, LIVEKIT_API_KEY=harness.TEST_API_KEY, LIVEKIT_API_SECRET=harness.TEST_API_SECRET)
    log_path = test_dir / "page-server.log"
    _register_log(request, "page server log", log_path)
    with open(log_path, "ab") as err:
        proc = subprocess.Popen([sys.executable, str(REPO / "web" / "serve.py"), "--lib", lib, "--livekit-url",
                                 livekit.url, "--room", room, "--title", "Kit station"],
                                stdout=subprocess.PIPE, stderr=err, env=env, start_new_session=True)
    lines = LineReader(proc.stdout)
    hit = lines.wait(lambda s: s.startswith("PAGE "), 10.0)
    try:
        if hit is None:
            raise HarnessError(f"page server did not start: {harness.tail(log_path)}")
        yield hit[1].split(" ", 1)[1]
    finally:
        harness.stop_process(proc)


# Chromium gathers no ICE candidate on a loopback interface, and the test namespace has only
# `lo`. A veth pair inside the namespace, one end with one address of this test's own (TEST-NET-1,
# RFC 5737), gives it a host address; its checks to the server's 127.0.0.1 candidate stay inside
# the namespace. (The dummy link type is not available on every kernel these tests run on.)
BROWSER_IF, BROWSER_PEER, BROWSER_ADDR = "kitpage0", "kitpage1", "192.0.2.1/32"


@pytest.fixture
def chromium(test_dir: Path):
    if not chromium_path():
        pytest.fail("chromium is not installed: scripts/install-deps.sh installs it", pytrace=False)
    ip = lambda *a: subprocess.run(["ip", *a], check=True, capture_output=True, timeout=30)  # noqa: E731
    ip("link", "add", BROWSER_IF, "type", "veth", "peer", "name", BROWSER_PEER)
    try:
        ip("addr", "add", BROWSER_ADDR, "dev", BROWSER_IF)
        ip("link", "set", BROWSER_PEER, "up")
        ip("link", "set", BROWSER_IF, "up")
        browser = Chromium(test_dir / "chromium-profile", test_dir / "chromium.log")
        try:
            yield browser
        finally:
            browser.close()
    finally:
        ip("link", "del", BROWSER_IF)


def test_listener_page_plays_the_station_in_stereo_and_shows_its_messages(page_server, chromium, start_feed,
                                                                         test_dir):
    feed = start_feed(["--tone", "440,660", "--data", "-"])
    feed.wait_line("STATE CONNECTED")
    page = chromium.open(page_server)
    page.wait_for("the connected room", "window.vornixListener && window.vornixListener.state === 'connected'",
                  harness.JOIN_TIMEOUT)
    page.wait_for("the station's track", "window.vornixListener.trackSubscribed", harness.MEDIA_TIMEOUT)
    # Each channel carries its own pitch: the left 440 Hz, the right 660 Hz, apart.
    channels = page.wait_for(
        "440 Hz on the left and 660 Hz on the right",
        "(c => Math.abs(c[0].hz - 440) < 10 && Math.abs(c[1].hz - 660) < 10 && c)(window.vornixListener.channels)",
        harness.MEDIA_TIMEOUT)
    print(f"page channels: {channels}")
    assert all(c["dbfs"] > -30 for c in channels), channels

    feed.write("now playing: Ünïcode ✓\n".encode())
    feed.write(b"\xff\xfe not text\n")
    messages = page.wait_for("both messages", "window.vornixListener.messages.length >= 2 && "
                             "window.vornixListener.messages", 10.0)
    assert [(m["text"], m["binary"], m["from"]) for m in messages] == [
        ("now playing: Ünïcode ✓", False, IDENTITY),
        ("11 bytes: ff fe 20 6e 6f 74 20 74 65 78 74", True, IDENTITY)]
    text = page.evaluate("document.body.innerText")
    assert "now playing: Ünïcode ✓" in text and "connected" in text and "440 Hz" in text and "660 Hz" in text
    (test_dir / "page.txt").write_text(text, encoding="utf-8")
    page.screenshot(test_dir / "page.png")
    print(f"page text:\n{text}")
