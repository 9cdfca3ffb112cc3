"""The demo: a local LiveKit server on loopback with a key made for this run, vornix-publish fed by
vornix-feed (a tone or a file, and a now-playing message every few seconds), and the listener page
on 127.0.0.1. Runs until Ctrl-C or for --seconds, then ends everything in order: the feed (which
closes the program's connection, so it leaves the room), the page server, the LiveKit server.

Run through scripts/demo.sh, which installs and builds everything first.
"""

from __future__ import annotations

import argparse
import os
import secrets
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "system"))

import harness  # noqa: E402  (the system tests' process helpers: server, tokens)

ROOM = "vornix-demo"
NOW_PLAYING_EVERY_S = 5.0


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
        return harness.mint_jwt({"sub": identity, "video": video},
                                key=self.api_key, secret=self.api_secret, ttl=24 * 3600)


def program_pid(feed_pid: int) -> int | None:
    """vornix-publish's pid: the feed's only child."""
    try:
        children = Path(f"/proc/{feed_pid}/task/{feed_pid}/children").read_text().split()
        return int(children[0]) if children else None
    except OSError:
        return None


def peak_memory(pid: int | None) -> str:
    """The process's peak resident set size as the kernel reports it (VmHWM)."""
    if pid is not None:
        try:
            for line in Path(f"/proc/{pid}/status").read_text().splitlines():
                if line.startswith("VmHWM:"):
                    return line.split(":", 1)[1].strip()
        except OSError:
            pass
    return "unknown"


def now_playing(feed: subprocess.Popen, stop: threading.Event, what: str) -> None:
    """A now-playing message for the feed's data input every few seconds."""
    start = time.monotonic()
    while not stop.is_set():
        elapsed = int(time.monotonic() - start)
        try:
            feed.stdin.write(f"now playing: {what} · {elapsed // 60}:{elapsed % 60:02d}\n".encode())
            feed.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            return
        stop.wait(NOW_PLAYING_EVERY_S)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", type=Path, required=True)
    ap.add_argument("--page-lib", type=Path, required=True)
    ap.add_argument("--seconds", type=float, default=0, help="run this long (0: until Ctrl-C)")
    ap.add_argument("--file", help="an Ogg Opus file to play in a loop instead of the tone")
    ap.add_argument("--port", type=int, default=8080, help="the page's port on 127.0.0.1 (0: any free one)")
    args = ap.parse_args()
    build = args.build.resolve()
    t0 = time.monotonic()

    def say(text: str) -> None:
        print(f"demo [{time.monotonic() - t0:5.1f} s]: {text}", flush=True)

    interrupted = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: interrupted.set())
    signal.signal(signal.SIGTERM, lambda *_: interrupted.set())

    with tempfile.TemporaryDirectory(prefix="vornix-demo-") as tmp:
        work = Path(tmp)
        server = DemoServer(Path(os.environ["LIVEKIT_SERVER_BIN"]), work / "server")
        page = feed = None
        stop_messages = threading.Event()
        status = 1
        try:
            server.start()
            say(f"LiveKit server on {server.url} (room {ROOM}, key made for this run)")

            env = dict(os.environ, LIVEKIT_API_KEY=server.api_key, LIVEKIT_API_SECRET=server.api_secret)
            page = subprocess.Popen([sys.executable, str(ROOT / "web" / "serve.py"), "--lib", str(args.page_lib),
                                     "--livekit-url", server.url, "--room", ROOM, "--title", "Demo station",
                                     "--port", str(args.port)],
                                    stdout=subprocess.PIPE, stderr=open(work / "page.log", "wb"), env=env,
                                    start_new_session=True)
            line = page.stdout.readline().decode().strip()
            if not line.startswith("PAGE "):
                say(f"the page server did not start:\n{(work / 'page.log').read_text()}")
                return 1
            url = line.split(" ", 1)[1]

            source = ["--file", args.file, "--loop"] if args.file else ["--tone", "440"]
            what = Path(args.file).name if args.file else "demo tone, 440 Hz"
            feed_env = dict(os.environ, VORNIX_PUBLISH_TOKEN=server.token("station", canSubscribe=False))
            # A session of its own: Ctrl-C reaches this script only, which ends the feed in order.
            feed = subprocess.Popen([str(build / "vornix-feed"), *source, "--data", "-", "--",
                                     str(build / "vornix-publish"), "--url", server.url, "--name", "Demo station"],
                                    stdin=subprocess.PIPE, env=feed_env, start_new_session=True)
            threading.Thread(target=now_playing, args=(feed, stop_messages, what), daemon=True).start()
            say(f"vornix-publish started by vornix-feed ({what}, a now-playing message every "
                f"{NOW_PLAYING_EVERY_S:g} s)")
            say(f"listen at {url}  (open it in a browser on this machine; "
                f"{'Ctrl-C' if not args.seconds else f'{args.seconds:g} s, or Ctrl-C,'} ends the demo)")

            deadline = time.monotonic() + args.seconds if args.seconds else None
            while not interrupted.is_set() and feed.poll() is None:
                if deadline is not None and time.monotonic() >= deadline:
                    break
                interrupted.wait(0.2)
            if feed.poll() is not None:
                say(f"vornix-feed ended by itself with status {feed.returncode}")
                return 1
            peak = peak_memory(program_pid(feed.pid))
            say("ending: the feed first (the program leaves the room), then the page server and LiveKit")
            stop_messages.set()
            feed.send_signal(signal.SIGINT)
            status = feed.wait(30)
            say(f"vornix-feed and vornix-publish ended with status {status}; "
                f"vornix-publish's peak resident memory: {peak}")
            return 0 if status == 0 else 1
        finally:
            stop_messages.set()
            if feed is not None:
                harness.stop_process(feed, graceful=lambda: feed.send_signal(signal.SIGINT), timeout=30)
            if page is not None:
                harness.stop_process(page)
            server.stop()
            say("done")


if __name__ == "__main__":
    sys.exit(main())
