#!/usr/bin/env python3
"""The listener page's local server: serves the page and the LiveKit client library from the build
tree, and gives each visitor a subscribe-only token for the room, minted from the server's key.

    LIVEKIT_API_KEY=... LIVEKIT_API_SECRET=... \
      python3 web/serve.py --lib build/web --livekit-url ws://127.0.0.1:7880 --room station [--port 8080]

It listens on 127.0.0.1 only and prints "PAGE http://127.0.0.1:<port>/" once it does. The key and
secret come from the environment so they never appear in a process list. Standard library only.
"""

from __future__ import annotations

import argparse
import base64
import hashlib
import hmac
import http.server
import json
import os
import secrets
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
LIBRARY = "node_modules/livekit-client/dist/livekit-client.umd.js"
TOKEN_TTL_S = 6 * 3600  # a listener may stay for a long programme; the server refreshes tokens too


def _b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def listener_token(key: str, secret: str, room: str, identity: str, now: int | None = None) -> str:
    """An HS256 access token that lets `identity` join `room` to listen: subscribe only."""
    now = int(time.time()) if now is None else now
    claims = {
        "iss": key, "sub": identity, "nbf": now - 5, "exp": now + TOKEN_TTL_S,
        "video": {"roomJoin": True, "room": room, "canSubscribe": True, "canPublish": False,
                  "canPublishData": False},
    }
    header = _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}, separators=(",", ":")).encode())
    payload = _b64url(json.dumps(claims, separators=(",", ":")).encode())
    signature = hmac.new(secret.encode(), f"{header}.{payload}".encode(), hashlib.sha256).digest()
    return f"{header}.{payload}.{_b64url(signature)}"


def make_handler(files: dict[str, tuple[Path, str]], config: dict[str, str], key: str, secret: str):
    class Handler(http.server.BaseHTTPRequestHandler):
        server_version = "vornix-page"

        def do_GET(self) -> None:  # noqa: N802 (the standard library's name)
            path = self.path.split("?", 1)[0]
            if path == "/config":
                identity = "listener-" + secrets.token_hex(4)
                body = dict(config, identity=identity,
                            token=listener_token(key, secret, config["room"], identity))
                self._send(200, "application/json", json.dumps(body).encode())
                return
            entry = files.get(path)
            if entry is None:
                self._send(404, "text/plain; charset=utf-8", b"not found\n")
                return
            try:
                data = entry[0].read_bytes()
            except OSError as e:
                self._send(500, "text/plain; charset=utf-8", f"{e}\n".encode())
                return
            self._send(200, entry[1], data)

        def _send(self, status: int, content_type: str, body: bytes) -> None:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, fmt: str, *args) -> None:  # one short line per request, no query
            sys.stderr.write(f"page: {self.command} {self.path.split('?', 1)[0]} {args[1] if len(args) > 1 else ''}\n")

    return Handler


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lib", required=True, type=Path,
                    help="the folder where web/build.sh installed the LiveKit client (e.g. build/web)")
    ap.add_argument("--livekit-url", required=True, help="the LiveKit server's URL as the browser reaches it")
    ap.add_argument("--room", required=True)
    ap.add_argument("--title", default="", help="the page's heading (default: the room name)")
    ap.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (default: any free port)")
    args = ap.parse_args()

    key, secret = os.environ.get("LIVEKIT_API_KEY", ""), os.environ.get("LIVEKIT_API_SECRET", "")
    if not key or not secret:
        print("serve.py: set LIVEKIT_API_KEY and LIVEKIT_API_SECRET (the LiveKit server's key)", file=sys.stderr)
        return 2
    library = args.lib / LIBRARY
    if not library.is_file():
        print(f"serve.py: {library} is missing: run web/build.sh {args.lib.parent}", file=sys.stderr)
        return 2
    files = {
        "/": (HERE / "index.html", "text/html; charset=utf-8"),
        "/index.html": (HERE / "index.html", "text/html; charset=utf-8"),
        "/listener.js": (HERE / "listener.js", "text/javascript; charset=utf-8"),
        "/lib/livekit-client.umd.js": (library, "text/javascript; charset=utf-8"),
    }
    config = {"url": args.livekit_url, "room": args.room, "title": args.title or args.room}
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), make_handler(files, config, key, secret))
    print(f"PAGE http://127.0.0.1:{server.server_address[1]}/", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
