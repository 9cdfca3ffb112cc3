"""Headless Chromium (Debian's `chromium`) driven over the DevTools protocol on a pipe
(--remote-debugging-pipe: commands on fd 3, answers on fd 4, each message ending in a NUL byte),
so the tests need no WebSocket client and no driver of their own. Standard library only.

    with Chromium(profile_dir, log_path) as chrome:
        page = chrome.open("http://127.0.0.1:8080/")
        page.evaluate("document.title")
"""

from __future__ import annotations

import base64
import fcntl
import json
import os
import shutil
import subprocess
import threading
import time
from pathlib import Path
from typing import Any

from harness import HarnessError, stop_process

# The flags known to work on these machines as root, without a network: background services off
# (their connection attempts would fail), a fresh profile; plus autoplay without a gesture and
# fake media devices, since no one clicks on the page.
FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--autoplay-policy=no-user-gesture-required", "--use-fake-ui-for-media-stream",
    "--window-size=900,800",
]
COMMAND_TIMEOUT = 30.0


def _above_9(fd: int) -> int:
    high = fcntl.fcntl(fd, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(fd)
    return high


def chromium_path() -> str | None:
    return os.environ.get("CHROMIUM_BIN") or shutil.which("chromium")


class Page:
    def __init__(self, browser: "Chromium", session: str):
        self._browser, self._session = browser, session

    def call(self, method: str, **params: Any) -> dict[str, Any]:
        return self._browser.call(method, params, session=self._session)

    def evaluate(self, expression: str) -> Any:
        """The value of a JavaScript expression in the page (JSON-serialisable; promises awaited)."""
        r = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise HarnessError(f"page script failed: {r['exceptionDetails'].get('text')} "
                               f"{r['exceptionDetails'].get('exception', {}).get('description', '')}")
        return r["result"].get("value")

    def wait_for(self, what: str, expression: str, timeout: float) -> Any:
        """Evaluates `expression` until it is truthy; its value. HarnessError with the page's
        state (window.vornixListener) when the time runs out."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() >= deadline:
                state = self.evaluate("JSON.stringify(window.vornixListener || null)")
                raise HarnessError(f"{what} not seen on the page within {timeout} s; page state: {state}")
            time.sleep(0.2)

    def screenshot(self, path: Path) -> None:
        data = self.call("Page.captureScreenshot", format="png")["data"]
        path.write_bytes(base64.b64decode(data))


class Chromium:
    def __init__(self, profile_dir: Path, log_path: Path, binary: str | None = None):
        binary = binary or chromium_path()
        if not binary:
            raise HarnessError("chromium is not installed (scripts/install-deps.sh installs it)")
        profile_dir.mkdir(parents=True, exist_ok=True)
        cmd_r, cmd_w = os.pipe()
        out_r, out_w = os.pipe()
        # The child's ends move above fd 9 first, so that placing them on 3 and 4 overwrites neither.
        cmd_r, out_w = _above_9(cmd_r), _above_9(out_w)
        # Chromium reads its commands on fd 3 and answers on fd 4.
        shell = f'exec "$0" "$@" 3<&{cmd_r} 4>&{out_w} {cmd_r}<&- {out_w}>&-'
        with open(log_path, "ab") as log:
            self.proc = subprocess.Popen(
                ["bash", "-c", shell, binary, *FLAGS, f"--user-data-dir={profile_dir}",
                 "--remote-debugging-pipe", "about:blank"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, pass_fds=(cmd_r, out_w), start_new_session=True)
        os.close(cmd_r)
        os.close(out_w)
        self._out = os.fdopen(cmd_w, "wb")
        self._in = os.fdopen(out_r, "rb")
        self._next_id = 0
        self._answers: dict[int, dict[str, Any]] = {}
        self._cond = threading.Condition()
        self._eof = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        buf = b""
        while True:
            chunk = self._in.read1(65536)
            if not chunk:
                break
            buf += chunk
            while b"\0" in buf:
                raw, buf = buf.split(b"\0", 1)
                msg = json.loads(raw)
                if "id" in msg:
                    with self._cond:
                        self._answers[msg["id"]] = msg
                        self._cond.notify_all()
        with self._cond:
            self._eof = True
            self._cond.notify_all()

    def call(self, method: str, params: dict[str, Any] | None = None, *, session: str | None = None,
             timeout: float = COMMAND_TIMEOUT) -> dict[str, Any]:
        with self._cond:
            self._next_id += 1
            ident = self._next_id
        msg: dict[str, Any] = {"id": ident, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        self._out.write(json.dumps(msg).encode() + b"\0")
        self._out.flush()
        deadline = time.monotonic() + timeout
        with self._cond:
            while ident not in self._answers:
                left = deadline - time.monotonic()
                if self._eof or left <= 0:
                    raise HarnessError(f"chromium gave no answer to {method} "
                                       f"({'exited' if self._eof else f'{timeout} s'})")
                self._cond.wait(left)
            answer = self._answers.pop(ident)
        if "error" in answer:
            raise HarnessError(f"chromium: {method}: {answer['error']}")
        return answer.get("result", {})

    def open(self, url: str) -> Page:
        target = self.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = self.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page = Page(self, session)
        page.call("Page.enable")
        page.call("Page.navigate", url=url)
        return page

    def close(self) -> None:
        try:
            self.call("Browser.close", timeout=5)
        except (HarnessError, OSError):
            pass
        stop_process(self.proc)
        for f in (self._out, self._in):
            try:
                f.close()
            except OSError:
                pass

    def __enter__(self) -> "Chromium":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()
