"""vornix-publish over ICE-TCP (RFC 6544) when UDP to the server's media port is blocked.

The server runs with rtc.tcp_port set, so it offers a passive TCP candidate besides its UDP one.
Only the program's UDP is blocked: it runs under a group id of its own, and an iptables rule in
the test's network namespace drops UDP from that group to the server's UDP port (the owner
match sees the sending socket, so the listener, running as root, keeps its UDP path). A second
rule, which accepts, counts what the program sends to the server's TCP port. Both rules are
removed in a finally.
"""

from __future__ import annotations

import json
import os
import subprocess
import time
from pathlib import Path
from typing import Callable

import pytest

import harness
from harness import HarnessError, Listener, LiveKitServer, Vornix

pytestmark = pytest.mark.client

IDENTITY = "station"
LISTENER = "ear"
PROGRAM_GID = 47_811  # a group nobody else in the namespace uses
# The blank frame the server's forwarder sends on its own (livekit-server pkg/sfu/downtrack.go).
SERVER_OPUS_SILENCE = bytes([0xF8, 0xFF, 0xFE]) + bytes(77)
TONE_PACKETS = 50
DATA_TIMEOUT = 10.0


def iptables(*args: str) -> str:
    out = subprocess.run(["iptables", *args], capture_output=True, text=True, timeout=10)
    if out.returncode != 0:
        raise HarnessError(f"iptables {' '.join(args)}: {out.stderr.strip()}")
    return out.stdout


class ProgramFirewall:
    """Drops the program's UDP to the server and counts its TCP to the server's ICE-TCP port."""

    def __init__(self, server: LiveKitServer):
        owner = ["-m", "owner", "--gid-owner", str(PROGRAM_GID)]
        self.udp_rule = ["OUTPUT", "-p", "udp", "--dport", str(server.udp_port), *owner, "-j", "DROP"]
        self.tcp_rule = ["OUTPUT", "-p", "tcp", "--dport", str(server.tcp_port), *owner, "-j", "ACCEPT"]
        self._added: list[list[str]] = []

    def __enter__(self) -> "ProgramFirewall":
        try:
            for rule in (self.udp_rule, self.tcp_rule):
                iptables("-A", *rule)
                self._added.append(rule)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc) -> None:
        for rule in reversed(self._added):
            iptables("-D", *rule)
        self._added.clear()

    def packets(self, rule: list[str]) -> int:
        """Packets that matched `rule` so far (its counter in `iptables -S -v` form)."""
        rule_text = " ".join(rule[1:])
        for line in iptables("-S", "OUTPUT", "-v").splitlines():
            # "-A OUTPUT -p udp -m udp --dport N -m owner --gid-owner G -j DROP -c PACKETS BYTES"
            if " -c " in line and all(part in line.split() for part in rule_text.split()):
                return int(line.rsplit(" -c ", 1)[1].split()[0])
        raise HarnessError(f"rule not found: {rule_text}\n{iptables('-S', 'OUTPUT', '-v')}")


def tone_frames(vornix_bin: Path) -> list[bytes]:
    """TONE_PACKETS real Opus packets (440 Hz, 20 ms each) from tools/opus_tone_frames."""
    tool = Path(os.environ.get("OPUS_TONE_FRAMES_BIN", vornix_bin.parent / "opus-tone-frames"))
    if not os.access(tool, os.X_OK):
        pytest.fail(f"{tool} is missing: ninja -C {vornix_bin.parent} opus-tone-frames", pytrace=False)
    out = subprocess.run([str(tool), "--count", str(TONE_PACKETS)], capture_output=True, timeout=30,
                         check=True).stdout
    frames, i = [], 0
    while i < len(out):
        length = int.from_bytes(out[i + 1:i + 5], "big")
        frames.append(out[i + 5:i + 5 + length])
        i += 5 + length
    return frames


def wait_until(what: str, pred: Callable[[], bool], describe: Callable[[], str],
               timeout: float = harness.MEDIA_TIMEOUT) -> None:
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() >= deadline:
            raise HarnessError(f"{what} not seen within {timeout} s: {describe()}")
        time.sleep(0.05)


def program_rtp(listener: Listener) -> list[bytes]:
    return [bytes.fromhex(e["payload"]) for e in listener.of("rtp", identity=IDENTITY)
            if bytes.fromhex(e["payload"]) != SERVER_OPUS_SILENCE]


def publisher_connection_type(server: LiveKitServer, room: str) -> list[str]:
    """connectionType of the server's "participant active" entries for the program in `room`."""
    types = []
    for line in server.log_text().splitlines():
        parts = line.split("\t")
        if len(parts) < 6 or parts[4] != "participant active":
            continue
        fields = json.loads(parts[5])
        if fields.get("room") == room and fields.get("participant") == IDENTITY:
            types.append(fields.get("connectionType"))
    return types


@pytest.fixture
def tcp_livekit(start_private_livekit) -> LiveKitServer:
    return start_private_livekit(ice_tcp=True)


@pytest.fixture
def start_program_in_group(vornix_bin: Path, test_dir: Path):
    """Starts vornix-publish under PROGRAM_GID (setpriv), as Vornix; killed at teardown."""
    started: list[Vornix] = []
    wrapper = test_dir / "vornix-in-group.sh"
    wrapper.write_text(f'#!/bin/sh\nexec setpriv --regid {PROGRAM_GID} --clear-groups -- "{vornix_bin}" "$@"\n')
    wrapper.chmod(0o755)

    def start(server: LiveKitServer, token: str) -> Vornix:
        program = Vornix(wrapper, ["--url", server.url, "--name", "Station over TCP"], token=token,
                         log_path=test_dir / f"vornix-{len(started)}.stderr")
        started.append(program)
        return program

    yield start
    for program in reversed(started):
        program.stop()


def test_publishes_audio_and_data_over_ice_tcp_when_udp_is_blocked(tcp_livekit, room, start_listener,
                                                                   start_program_in_group, vornix_bin):
    assert tcp_livekit.tcp_port > 0
    frames = tone_frames(vornix_bin)
    listener = start_listener(LISTENER, server=tcp_livekit)
    with ProgramFirewall(tcp_livekit) as firewall:
        program = start_program_in_group(tcp_livekit, harness.publish_only_token(IDENTITY, room))
        program.wait_line(r"STATE CONNECTED$")
        listener.wait_for("participant_connected", identity=IDENTITY)
        listener.wait_for("track_subscribed", identity=IDENTITY)
        program.connect_parent()
        program.wait_line(r"LOG parent connected from ")

        # The server saw the program's selected pair on TCP.
        assert publisher_connection_type(tcp_livekit, room) == ["tcp"]
        # The program tried UDP first (checks of the higher-priority pair) and was cut off there.
        assert firewall.packets(firewall.udp_rule) > 0
        tcp_before = firewall.packets(firewall.tcp_rule)
        assert tcp_before > 0

        program.pump_audio(frames)
        program.send_data(b"reliable data over tcp")
        wait_until(f"{len(frames)} program packets at the listener", lambda: len(program_rtp(listener)) >= len(frames),
                   lambda: f"{len(program_rtp(listener))} arrived")
        assert program_rtp(listener) == frames
        message = listener.wait_for("data", payload=b"reliable data over tcp".hex(), timeout=DATA_TIMEOUT)
        assert (message["identity"], message["kind"]) == (IDENTITY, "reliable")
        # Every one of those went over the TCP connection.
        assert firewall.packets(firewall.tcp_rule) - tcp_before >= len(frames)

        program.close_parent()
        assert program.wait_exit() == 0
        program.stop()
        states = [line for line in program.lines if line.startswith("STATE ")]
        assert states == ["STATE CONNECTING", "STATE CONNECTED"], program.lines
