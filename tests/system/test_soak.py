"""The soak run's audio marking (tests/system/soak.py): the frame number it hides in Opus padding
must come back out, and the packets must still be valid Opus that sounds like the tone."""

from __future__ import annotations

import json
import os
import subprocess
from pathlib import Path

import pytest

import soak
from test_recovery import SERVER_OPUS_SILENCE


def tool(vornix_bin: Path, name: str) -> Path:
    """A helper from the program's build tree (OPUS_TONE_FRAMES_BIN overrides opus-tone-frames)."""
    override = os.environ.get("OPUS_TONE_FRAMES_BIN") if name == "opus-tone-frames" else None
    path = Path(override) if override else vornix_bin.parent / name
    if not os.access(path, os.X_OK):
        pytest.fail(f"{path} is missing: ninja -C {vornix_bin.parent} {name}", pytrace=False)
    return path


def decoded(check: Path, packets: list[bytes]) -> dict:
    text = "".join(p.hex() + "\n" for p in packets)
    out = subprocess.run([str(check)], input=text.encode(), capture_output=True, timeout=30)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    return json.loads(out.stdout)


def test_numbered_frames_decode_as_the_tone_and_give_their_number_back(vornix_bin: Path) -> None:
    tone = soak.tone_packets(tool(vornix_bin, "opus-tone-frames"))
    check = tool(vornix_bin, "opus-tone-check")
    numbers = [0, 1, 255, 256, 65535, 2**32 - 1] + list(range(2, len(tone) - 6 + 2))
    marked = [soak.numbered(p, n) for p, n in zip(tone, numbers)]
    assert [soak.frame_of(m.hex()) for m in marked] == numbers
    # Padding is not audio: the decoder hears exactly what it hears without it.
    assert decoded(check, marked) == decoded(check, tone)


@pytest.mark.parametrize("payload", [SERVER_OPUS_SILENCE, "", "f8", (b"\xf8" + b"SOAK").hex()])
def test_packets_without_a_number(payload: str) -> None:
    assert soak.frame_of(payload) is None
