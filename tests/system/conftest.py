"""Fixtures for the system tests. tests/system/run.sh sets the environment and runs pytest in a
network namespace that has only `lo`:

  VORNIX_BIN            the program under test
  LIVEKIT_SERVER_BIN    livekit-server built by scripts/install-livekit.sh
  LK_LISTENER_BIN       tools/listener built by tools/listener/build.sh

Fixtures that need a server or the listener fail when their variable is missing; tests that
need neither (test_cli.py) run without them.

  livekit                 the session's server (auto_create on), checked alive for each test
  livekit_no_autocreate   a second server with room.auto_create false, started on first use
  start_private_livekit(auto_create=True, room_config=None, ice_tcp=False)
                          a server of the test's own (to kill or restart, or with ICE-TCP on
                          a free rtc.tcp_port); stopped at teardown
  room                    a room name unique to the test
  start_listener(identity, room=..., mode="listen"|"publish", token=None, wait=True)
                          tools/listener joined to the room; left at teardown
  start_vornix(url=None, name=None, token=None, args=None, env=None)
                          the program under test (see harness.Vornix: status lines, parent
                          socket, frames); killed at teardown if still running
  publish_token(identity="vornix", name=...)
                          a publish-only token for `room`
  test_dir                a directory for the test's logs under pytest's basetemp

harness.py has the rest: token helpers (join_token, publisher_token, publish_only_token,
listener_token, wrong_secret_token, unknown_key_token, admin_token, mint_jwt), the server's
Twirp calls (LiveKitServer.list_participants, remove_participant, delete_room, send_data,
create_room, validate), check_rtp_stream and the protocol-derived timeouts.
When a test fails, the tails of the logs it used (server, listeners, program) are added to its
report, with tokens redacted.

Tests that need the product's own LiveKit client to join a room carry @pytest.mark.client, so
`-m client` / `-m "not client"` selects them.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
from pathlib import Path
from typing import Any, Callable, Iterator

import pytest

import harness
from harness import Listener, LiveKitServer, Vornix


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line("markers", "client: needs vornix-publish's own LiveKit client to join a room")


def _binary(var: str, what: str) -> Path:
    value = os.environ.get(var)
    if not value:
        pytest.fail(f"{var} is not set: run tests/system/run.sh <build dir> ({what})", pytrace=False)
    path = Path(value)
    if not os.access(path, os.X_OK):
        pytest.fail(f"{var}={path} is not an executable ({what})", pytrace=False)
    return path


# Log files of the current test, appended to its report when it fails.
_LOGS_KEY = pytest.StashKey[list]()


def _register_log(request: pytest.FixtureRequest, label: str, path: Path) -> None:
    request.node.stash.setdefault(_LOGS_KEY, []).append((label, path))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: pytest.CallInfo) -> Iterator[None]:
    outcome = yield
    report = outcome.get_result()
    if report.failed:
        for label, path in item.stash.get(_LOGS_KEY, []):
            report.sections.append((f"{label} ({path})", harness.tail(path, 60)))


@pytest.fixture(scope="session", autouse=True)
def wine_warmed_up() -> Iterator[None]:
    """With the Windows program under Wine: the prefix's wineserver kept until the session ends,
    and one run before the tests. Left alone, the wineserver ends a few seconds after its last
    process, and a program starting in that moment loses its connection to it. The first program
    under the server starts the prefix's services, which live as long as the server and keep that
    program's output open, and it could end before writing a line: no test should be that run."""
    program = os.environ.get("VORNIX_BIN")
    if os.environ.get("VORNIX_PLATFORM") != "windows" or not program:
        yield
        return
    wineserver = shutil.which("wineserver")
    prefix = os.environ.get("VORNIX_WINEPREFIX")
    env = {**os.environ, "WINEPREFIX": prefix} if prefix else None
    if wineserver and env:
        subprocess.run([wineserver, "-p"], env=env, timeout=30, check=False)
    subprocess.run([program, "--help"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=120, check=False)
    try:
        yield
    finally:
        if wineserver and env:
            subprocess.run([wineserver, "-k"], env=env, stderr=subprocess.DEVNULL, timeout=30, check=False)


@pytest.fixture(scope="session")
def livekit_bin() -> Path:
    return _binary("LIVEKIT_SERVER_BIN", "LiveKit server")


@pytest.fixture(scope="session")
def listener_bin() -> Path:
    return _binary("LK_LISTENER_BIN", "test listener")


@pytest.fixture(scope="session")
def vornix_bin() -> Path:
    return _binary("VORNIX_BIN", "program under test")


@pytest.fixture(scope="session")
def _livekit_session(livekit_bin: Path, tmp_path_factory: pytest.TempPathFactory) -> Iterator[LiveKitServer]:
    server = LiveKitServer(livekit_bin, tmp_path_factory.mktemp("livekit"))
    server.start()
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture(scope="session")
def _livekit_no_autocreate_session(livekit_bin: Path,
                                   tmp_path_factory: pytest.TempPathFactory) -> Iterator[LiveKitServer]:
    server = LiveKitServer(livekit_bin, tmp_path_factory.mktemp("livekit-no-autocreate"), auto_create=False)
    server.start()
    try:
        yield server
    finally:
        server.stop()


def _checked(server: LiveKitServer, request: pytest.FixtureRequest, label: str) -> LiveKitServer:
    if not server.alive():
        pytest.fail(f"{label} is no longer running:\n{harness.tail(server.log_path)}", pytrace=False)
    _register_log(request, label, server.log_path)
    return server


@pytest.fixture
def livekit(_livekit_session: LiveKitServer, request: pytest.FixtureRequest) -> LiveKitServer:
    """The session's LiveKit server (rooms are created on join)."""
    return _checked(_livekit_session, request, "livekit-server log")


@pytest.fixture
def livekit_no_autocreate(_livekit_no_autocreate_session: LiveKitServer,
                          request: pytest.FixtureRequest) -> LiveKitServer:
    """A second LiveKit server whose rooms must be created before anyone joins."""
    return _checked(_livekit_no_autocreate_session, request, "livekit-server (no auto_create) log")


@pytest.fixture
def start_private_livekit(livekit_bin: Path, test_dir: Path,
                          request: pytest.FixtureRequest) -> Iterator[Callable[..., LiveKitServer]]:
    """Factory for a server of the test's own, for tests that stop or restart it:
    start_private_livekit(auto_create=True, room_config={...}, ice_tcp=False, turn={...},
    rtc_extra={...}). Stopped at teardown."""
    started: list[LiveKitServer] = []

    def start(*, auto_create: bool = True, room_config: dict[str, Any] | None = None,
              ice_tcp: bool = False, turn: dict[str, Any] | None = None,
              rtc_extra: dict[str, Any] | None = None) -> LiveKitServer:
        server = LiveKitServer(livekit_bin, test_dir / f"livekit-{len(started)}", auto_create=auto_create,
                               room_config=room_config, ice_tcp=ice_tcp, turn=turn, rtc_extra=rtc_extra)
        started.append(server)
        _register_log(request, f"private livekit-server {len(started) - 1} log", server.log_path)
        server.start()
        return server

    yield start
    for server in reversed(started):
        server.stop()


@pytest.fixture
def room(request: pytest.FixtureRequest) -> str:
    return harness.unique_room(request.node.name)


@pytest.fixture
def test_dir(request: pytest.FixtureRequest, tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A directory for this test's logs (kept under pytest's basetemp)."""
    return tmp_path_factory.mktemp(re.sub(r"[^A-Za-z0-9_-]+", "_", request.node.name)[:60], numbered=True)


@pytest.fixture
def start_listener(listener_bin: Path, room: str, test_dir: Path,
                   request: pytest.FixtureRequest) -> Iterator[Callable[..., Listener]]:
    """Factory: start_listener("alice") joins `room` on `server` (default: the session's
    `livekit`) with a subscribe-only token (mode="publish": publish+subscribe) and waits for
    the join unless wait=False."""
    started: list[Listener] = []

    def start(identity: str, *, room: str = room, mode: str = "listen", token: str | None = None,
              server: LiveKitServer | None = None, wait: bool = True, verbose: bool = False,
              track_name: str | None = None) -> Listener:
        srv = server or request.getfixturevalue("livekit")
        if token is None:
            token = (harness.publisher_token(identity, room, name=identity) if mode == "publish"
                     else harness.listener_token(identity, room))
        log_path = test_dir / f"listener-{identity}.log"
        _register_log(request, f"listener {identity} stderr", log_path)
        listener = Listener(listener_bin, srv.url, token, mode=mode, log_path=log_path,
                            track_name=track_name, verbose=verbose)
        started.append(listener)
        if wait:
            listener.wait_connected()
        return listener

    yield start
    for listener in reversed(started):
        listener.close()


@pytest.fixture
def start_vornix(vornix_bin: Path, test_dir: Path, request: pytest.FixtureRequest) -> Iterator[Callable[..., Vornix]]:
    """Factory: start_vornix(url=..., name=..., token=...) runs the program under test with
    --url/--name (each left out when None) plus `args`, the token in VORNIX_PUBLISH_TOKEN
    (left unset when None)."""
    started: list[Vornix] = []

    def start(*, url: str | None = None, name: str | None = None, token: str | None = None,
              args: list[str] | None = None, env: dict[str, str] | None = None,
              unread_stderr: bool = False) -> Vornix:
        argv: list[str] = []
        if url is not None:
            argv += ["--url", url]
        if name is not None:
            argv += ["--name", name]
        argv += args or []
        log_path = test_dir / f"vornix-{len(started)}.stderr"
        _register_log(request, "vornix-publish stderr", log_path)
        proc = Vornix(vornix_bin, argv, token=token, log_path=log_path, env=env, unread_stderr=unread_stderr)
        started.append(proc)
        return proc

    yield start
    for proc in reversed(started):
        proc.stop()


@pytest.fixture
def publish_token(room: str) -> Callable[..., str]:
    """Factory for the program's token: publish_token("station", name="Station 1")."""

    def make(identity: str = "vornix", **kw: Any) -> str:
        return harness.publish_only_token(identity, room, **kw)

    return make
