"""Redundant audio (RED, RFC 2198) on a lossy uplink, heard by the listener page in headless
Chromium and by the test listener (which takes plain Opus).

The program runs under a group id of its own; while the tone plays, an iptables rule in the test's
namespace drops a random share (the statistic match) of that group's UDP datagrams to the server's
media port, so only the program's uplink loses packets. The page reports its receive statistics
(window.vornixInbound: packets lost and discarded, samples received and concealed); the payload
types the server sends to the page are read off `lo`. The figures of the lossy window are
printed, with the bytes per second the program sent (its own stats line) and what the test
listener missed. The assertions are what RED is for: negotiated by default and forwarded to the
browser as RED, plain Opus with VORNIX_AUDIO_RED=0, and with RED far less concealed at the
browser than was lost on the way.

Each case takes about half a minute: a fresh page and program, 3 s of audio before the window and
WINDOW_S of it inside.
"""

from __future__ import annotations

import re
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path
from typing import Any

import pytest

import harness
from harness import HarnessError, Vornix
from test_ice_tcp import PROGRAM_GID, iptables
from test_kit import BROWSER_ADDR, chromium, page_server  # noqa: F401  (fixtures)
from test_media import OPUS_PT, SERVER_OPUS_SILENCE, RtpCapture, parse_frames, tone_tool

pytestmark = pytest.mark.client

IDENTITY = "station"
LISTENER = "ear"
WARM_UP_S = 3.0   # audio before the window: the page's jitter buffer settles
WINDOW_S = 15.0   # the lossy window: 750 frames
FRAMES = int((WARM_UP_S + WINDOW_S + 4.0) / 0.020)
STATS = re.compile(r"LOG stats listeners=\d+ packets=(\d+) bytes=(\d+) ")


def tone(vornix_bin: Path, fec_loss: int | None) -> list[bytes]:
    args = [str(tone_tool(vornix_bin)), "--count", str(FRAMES)]
    if fec_loss is not None:
        args += ["--fec", str(fec_loss)]
    out = subprocess.run(args, capture_output=True, timeout=60, check=True).stdout
    return [p for _, p in parse_frames(out)]


def opus_modes(frames: list[bytes]) -> dict[str, int]:
    """How many frames of each Opus mode (RFC 6716 3.1, the TOC byte's configuration)."""
    modes = {"silk": 0, "hybrid": 0, "celt": 0}
    for f in frames:
        config = f[0] >> 3
        modes["silk" if config < 12 else "hybrid" if config < 16 else "celt"] += 1
    return {k: v for k, v in modes.items() if v}


class RtpToPage(RtpCapture):
    """Payload types of the RTP the server sends to the page (on `lo`: the page's address is local
    to the namespace), from the server's media port: SRTP leaves the header in the clear."""

    def __init__(self, server_port: int):
        self._page = socket.inet_aton(BROWSER_ADDR.split("/")[0])
        super().__init__(server_port)

    def _parse(self, ip: bytes) -> dict[str, Any] | None:
        if len(ip) < 20 or ip[0] >> 4 != 4 or ip[9] != socket.IPPROTO_UDP or ip[16:20] != self._page:
            return None
        ihl = (ip[0] & 0x0F) * 4
        src_port = struct.unpack("!H", ip[ihl:ihl + 2])[0]
        rtp = ip[ihl + 8:]
        if src_port != self._port or len(rtp) < 12 or rtp[0] >> 6 != 2 or 192 <= rtp[1] <= 223:
            return None
        return {"pt": rtp[1] & 0x7F, "ssrc": struct.unpack("!I", rtp[8:12])[0]}

    def payload_types(self, ssrc: int) -> dict[int, int]:
        """Packets of `ssrc` seen so far, by payload type."""
        counts: dict[int, int] = {}
        for p in self.packets(ssrc):
            counts[p["pt"]] = counts.get(p["pt"], 0) + 1
        return counts


class RandomLoss:
    """Drops `percent` % of the program's UDP datagrams to `port`, at random, while entered."""

    def __init__(self, port: int, percent: int):
        self.rule = ["OUTPUT", "-p", "udp", "--dport", str(port), "-m", "owner", "--gid-owner", str(PROGRAM_GID),
                     "-m", "statistic", "--mode", "random", "--probability", f"{percent / 100:.2f}", "-j", "DROP"]
        self.added = False

    def __enter__(self) -> "RandomLoss":
        iptables("-A", *self.rule)
        self.added = True
        return self

    def __exit__(self, *exc: object) -> None:
        if self.added:
            iptables("-D", *self.rule)
            self.added = False

    def dropped(self) -> int:
        for line in iptables("-S", "OUTPUT", "-v").splitlines():
            if "statistic" in line and f"--gid-owner {PROGRAM_GID}" in line and " -c " in line:
                return int(line.rsplit(" -c ", 1)[1].split()[0])
        raise HarnessError(f"loss rule not found: {iptables('-S', 'OUTPUT', '-v')}")


def stats_at(program: Vornix) -> tuple[float, int, int]:
    """(when, packets, bytes) of the program's latest stats line."""
    for line in reversed(program.lines):
        m = STATS.match(line)
        if m:
            return time.monotonic(), int(m.group(1)), int(m.group(2))
    raise HarnessError(f"no stats line yet: {program.lines}")


def program_seqs(listener: harness.Listener) -> set[int]:
    silence = SERVER_OPUS_SILENCE.hex()
    return {e["seq"] for e in listener.of("rtp", identity=IDENTITY) if e["payload"] != silence}


@pytest.mark.parametrize("loss", [5, 15])
@pytest.mark.parametrize("mode", ["plain", "red", "red+fec"])
def test_lossy_uplink_is_recovered_by_red(livekit, room, page_server, chromium, start_listener, vornix_bin,
                                          test_dir, mode, loss):
    frames = tone(vornix_bin, loss if mode == "red+fec" else None)
    red = mode != "plain"

    ear = start_listener(LISTENER)
    to_page = RtpToPage(livekit.udp_port)
    wrapper = test_dir / "vornix-in-group.sh"
    wrapper.write_text(f'#!/bin/sh\nexec setpriv --regid {PROGRAM_GID} --clear-groups -- "{vornix_bin}" "$@"\n')
    wrapper.chmod(0o755)
    env = {"VORNIX_STATS_INTERVAL": "1"}
    if not red:
        env["VORNIX_AUDIO_RED"] = "0"
    program = Vornix(wrapper, ["--url", livekit.url, "--name", "Lossy FM"],
                     token=harness.publish_only_token(IDENTITY, room), log_path=test_dir / "vornix.stderr", env=env)
    try:
        program.wait_line(r"STATE CONNECTED$")
        page = chromium.open(page_server)
        page.wait_for("the station's track", "window.vornixListener && window.vornixListener.trackSubscribed",
                      harness.JOIN_TIMEOUT + harness.MEDIA_TIMEOUT)
        subscribed = ear.wait_for("track_subscribed", identity=IDENTITY)
        program.connect_parent()
        program.wait_line(r"LOG parent connected from ")
        pump = threading.Thread(target=program.pump_audio, args=(frames,), daemon=True)
        pump.start()

        page.wait_for("audio at the page", "window.vornixInbound().then(s => s && s.packetsReceived > 100)",
                      harness.MEDIA_TIMEOUT)
        time.sleep(max(0.0, WARM_UP_S - 2.0))
        before = page.evaluate("window.vornixInbound()")
        sent_before = stats_at(program)
        heard_before = program_seqs(ear)
        with RandomLoss(livekit.udp_port, loss) as rule:
            time.sleep(WINDOW_S)
            dropped = rule.dropped()
        time.sleep(1.0)  # what was in flight when the window closed arrives
        after = page.evaluate("window.vornixInbound()")
        sent_after = stats_at(program)
        heard = program_seqs(ear) - heard_before
        pump.join(30)
        participants = livekit.list_participants(room)
    finally:
        program.close_parent()
        program.wait_exit()
        program.stop()
        to_page.close()
    # The stream the page receives the station on (a page that reconnected while it joined may
    # have had another one from the server for a while).
    page_pts = to_page.payload_types(after["ssrc"])

    track_mime = [t["mime_type"] for p in participants if p["identity"] == IDENTITY for t in p["tracks"]]
    ear_missing = (max(heard) - min(heard) + 1 - len(heard)) if heard else -1
    if heard and max(heard) - min(heard) > 0x8000:  # the sequence wrapped inside the window
        unwrapped = {(s + 0x8000) & 0xFFFF for s in heard}
        ear_missing = max(unwrapped) - min(unwrapped) + 1 - len(unwrapped)
    delta = {k: after[k] - before[k] for k in after if isinstance(after[k], (int, float))}
    # A datagram the rule drops fails in sendto (EPERM), so the stats line counts only those that
    # went out; the dropped ones come on top (a few of them RTCP or STUN, not audio).
    packets = sent_after[1] - sent_before[1] + dropped
    rate = (sent_after[2] - sent_before[2]) / max(1, sent_after[1] - sent_before[1]) * packets / (
        sent_after[0] - sent_before[0])
    concealed = delta["concealedSamples"] / max(1, delta["totalSamplesReceived"])
    dropped_share = dropped / max(1, packets)
    print(f"{mode} at {loss} % loss: {dropped} of ~{packets} datagrams dropped ({100 * dropped_share:.1f} %); "
          f"browser ({after['codec']}): packets lost {delta['packetsLost']}, concealed {100 * concealed:.2f} % "
          f"of samples ({delta['concealmentEvents']} events), discarded {delta['packetsDiscarded']}, "
          f"fec {delta['fecPacketsReceived']}; test listener ({subscribed['mime']}): {len(heard)} packets, "
          f"{ear_missing} missing; server track codec {track_mime}; "
          f"uplink {rate / 1000:.1f} kB/s; frames {opus_modes(frames)}; RTP to the page by payload type "
          f"{page_pts}; the page's codec statistics {after['codecs']}")

    # The loss happened: about the share asked for, of the program's datagrams to the server.
    assert loss / 300 < dropped_share < loss / 33, (dropped, packets)
    assert subscribed["mime"] == "audio/opus"  # the test listener takes plain Opus either way
    if red:
        # The server takes RED, lists the track by it and forwards it to the page as it came
        # (Chromium's statistics name the Opus inside: the codec it decodes). The page rebuilds a
        # lost packet from the next one's redundant block: far less concealed than was lost, and
        # the redundant copies of packets it has already are discarded as duplicates.
        assert track_mime == ["audio/red"], participants
        assert set(page_pts) == {harness.RED_PT}, page_pts
        assert concealed < dropped_share / 2, (concealed, dropped_share)
        assert delta["packetsDiscarded"] > delta["packetsReceived"] // 2, delta
    else:
        assert after["codec"] == "audio/opus", after
        assert track_mime == ["audio/opus"], participants
        assert set(page_pts) == {OPUS_PT}, page_pts
        # Without redundancy each lost packet is a gap the browser has to fill.
        assert concealed > dropped_share / 2, (concealed, dropped_share)
