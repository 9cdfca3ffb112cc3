"""The demo: a local LiveKit server on loopback, vornix-publish joined to a room with a station
tone, and a listener in the same room that counts what arrives.

Run through scripts/demo.sh, which builds everything first. The server's key and secret are made
afresh for each run and exist only in the demo's temporary directory.
"""

from __future__ import annotations

import os
import secrets
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "system"))

import harness  # noqa: E402  (the system tests' process helpers: server, tokens, listener, parent)

ROOM = "vornix-demo"
DATA_EVERY = 50  # one data message per second of audio


class DemoServer(harness.LiveKitServer):
    """The test server's loopback configuration with a key and secret of this run's own."""

    def __init__(self, binary: Path, workdir: Path):
        super().__init__(binary, workdir)
        self.api_key = "demo" + secrets.token_hex(4)
        self.api_secret = secrets.token_urlsafe(32)

    def config_yaml(self) -> str:
        return super().config_yaml().replace(
            f"{harness.TEST_API_KEY}: {harness.TEST_API_SECRET}", f"{self.api_key}: {self.api_secret}")

    def token(self, identity: str, **grants: object) -> str:
        video = {"roomJoin": True, "room": ROOM, **grants}
        return harness.mint_jwt({"sub": identity, "video": video}, key=self.api_key, secret=self.api_secret)


def peak_memory(pid: int) -> str:
    """The process's peak resident set size as the kernel reports it (VmHWM)."""
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def main() -> int:
    build = Path(sys.argv[1]).resolve()
    seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    frames_out = subprocess.run([str(build / "opus-tone-frames"), "--count", str(seconds * 50)],
                                check=True, capture_output=True).stdout
    packets = []
    while frames_out:
        size = int.from_bytes(frames_out[1:5], "big")
        packets.append(frames_out[5:5 + size])
        frames_out = frames_out[5 + size:]

    with tempfile.TemporaryDirectory(prefix="vornix-demo-") as tmp:
        work = Path(tmp)
        server = DemoServer(Path(os.environ["LIVEKIT_SERVER_BIN"]), work / "server")
        server.start()
        print(f"demo: LiveKit server on {server.url}")
        listener = None
        vornix = None
        try:
            listener = harness.Listener(Path(os.environ["LK_LISTENER_BIN"]), server.url,
                                        server.token("listener", canPublish=False),
                                        log_path=work / "listener.log")
            listener.wait_connected()
            vornix = harness.Vornix(build / "vornix-publish", ["--url", server.url, "--name", "Demo station"],
                                    token=server.token("station", canSubscribe=False), log_path=work / "vornix.log")
            vornix.wait_line(r"^LOG publishing as ")
            vornix.connect_parent()
            listener.wait_for("track_subscribed", identity="station")
            print(f"demo: sending {len(packets)} Opus frames (a 440 Hz tone) and a data message every second")
            next_at = time.monotonic()
            for i, packet in enumerate(packets):
                vornix.send_audio(packet)
                if i % DATA_EVERY == 0:
                    vornix.send_data(f"now playing: demo tone, second {i // DATA_EVERY}".encode())
                next_at += 0.020
                time.sleep(max(0.0, next_at - time.monotonic()))
            time.sleep(1.0)
            peak = peak_memory(vornix.proc.pid)
            vornix.close_parent()
            status = vornix.wait_exit()
            print("demo: status lines of vornix-publish:")
            for line in vornix.lines:
                print(f"  {line}")
            sent = {p.hex() for p in packets}
            # The server adds a few Opus silence frames of its own when a subscription starts.
            rtp = [e for e in listener.of("rtp", identity="station") if e["payload"] in sent]
            data = listener.of("data", identity="station")
            print(f"demo: the listener received {len(rtp)} of {len(packets)} audio packets and "
                  f"{len(data)} of {(len(packets) + DATA_EVERY - 1) // DATA_EVERY} data messages; exit status {status}")
            print(f"demo: vornix-publish's peak resident memory: {peak}")
            return 0 if status == 0 and rtp else 1
        finally:
            if vornix is not None:
                vornix.stop()
            if listener is not None:
                listener.close()
            server.stop()


if __name__ == "__main__":
    sys.exit(main())
