"""Black-box checks of vornix-publish's command line, start-up checks and first status lines.

Runs the built binary (VORNIX_BIN, else <repo>/build/vornix-publish) with no LiveKit server: the
join is pointed at a closed local port and only its error prefix is checked.
"""

import os
import re
import socket
import subprocess
from pathlib import Path

import pytest

import platform_texts

REPO = Path(__file__).resolve().parents[2]
BIN = os.environ.get("VORNIX_BIN", str(REPO / "build" / "vornix-publish"))
TOKEN = "eyJhbGciOiJIUzI1NiJ9.black-box-secret"
CLOSED_URL = "ws://127.0.0.1:1"
# A guard against a hung program; the join against a closed port fails well within it.
RUN_TIMEOUT_S = 60

USAGE_AFTER_NAME = (
    ":\n"
    "  -addr string\n"
    "    \tlocalhost TCP address to listen on for audio/data frames (default \"127.0.0.1:0\")\n"
    "  -name string\n"
    "    \tpublisher participant display name (informational)\n"
    "  -url string\n"
    "    \tLiveKit server URL, e.g. wss://vornix.livekit.cloud\n"
)
USAGE = "Usage of " + platform_texts.program_name(BIN) + re.escape(USAGE_AFTER_NAME)


def run(args, token=TOKEN):
    env = {k: v for k, v in os.environ.items() if k != "VORNIX_PUBLISH_TOKEN"}
    if token is not None:
        env["VORNIX_PUBLISH_TOKEN"] = token
    proc = subprocess.run(
        [BIN, *args],
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=RUN_TIMEOUT_S,
    )
    if token:
        assert token.encode() not in proc.stdout
        assert token.encode() not in proc.stderr
    assert b"\r" not in proc.stdout
    return proc


@pytest.fixture(scope="module", autouse=True)
def binary_present():
    if not os.access(BIN, os.X_OK):
        pytest.fail(f"no executable at {BIN}; build it or set VORNIX_BIN")


@pytest.mark.parametrize(
    "args,token",
    [
        (["--help"], None),
        (["-h"], TOKEN),
        (["--url", CLOSED_URL, "-help=yes"], TOKEN),
        (["--h"], ""),
    ],
)
def test_help_prints_usage_and_exits_zero(args, token):
    proc = run(args, token)
    assert proc.returncode == 0
    assert proc.stdout == b""
    assert re.fullmatch(USAGE, proc.stderr.decode())


@pytest.mark.parametrize(
    "args,first_line",
    [
        (["--port=5"], "flag provided but not defined: -port"),
        (["--url", CLOSED_URL, "-url"], "flag needs an argument: -url"),
        (["---url", CLOSED_URL], "bad flag syntax: ---url"),
        (["-=x"], "bad flag syntax: -=x"),
    ],
)
def test_command_line_errors(args, first_line):
    proc = run(args)
    assert proc.returncode == 2
    assert proc.stdout == b""
    assert re.fullmatch(re.escape(first_line + "\n") + USAGE, proc.stderr.decode())


@pytest.mark.parametrize(
    "args,token,line",
    [
        ([], None, "STATE ERROR missing VORNIX_PUBLISH_TOKEN environment variable"),
        (["--url", CLOSED_URL], None, "STATE ERROR missing VORNIX_PUBLISH_TOKEN environment variable"),
        (["--url", CLOSED_URL], "", "STATE ERROR missing VORNIX_PUBLISH_TOKEN environment variable"),
        ([], TOKEN, "STATE ERROR missing --url"),
        (["--url="], TOKEN, "STATE ERROR missing --url"),
        (["extra", "--url", CLOSED_URL], TOKEN, "STATE ERROR missing --url"),
    ],
)
def test_missing_configuration(args, token, line):
    proc = run(args, token)
    assert proc.returncode == 2
    assert proc.stdout.decode() == line + "\n"
    assert b"Usage of" not in proc.stderr


@pytest.mark.parametrize(
    "addr,error",
    [
        ("127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"),
        ("::1:0", "listen tcp: address ::1:0: too many colons in address"),
        ("127.0.0.1:70000", "listen tcp: address 70000: invalid port"),
        ("127.0.0.1:nosuchservice", "listen tcp: lookup tcp/nosuchservice: unknown port"),
        ("10.1.2.3:0", "listen tcp 10.1.2.3:0: {bind_address_not_available}"),
    ],
)
def test_listen_errors(addr, error):
    proc = run(["--url", CLOSED_URL, "--addr", addr])
    assert proc.returncode == 1
    expected = re.escape(f"STATE ERROR listen on {addr}: {error}\n").replace(
        re.escape("{bind_address_not_available}"), platform_texts.text("bind_address_not_available"))
    assert re.fullmatch(expected, proc.stdout.decode()), proc.stdout


def test_busy_port_is_a_bind_error():
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        addr = "127.0.0.1:%d" % busy.getsockname()[1]
        proc = run(["--url", CLOSED_URL, "--addr", addr])
    assert proc.returncode == 1
    assert re.fullmatch(re.escape(f"STATE ERROR listen on {addr}: listen tcp {addr}: ")
                        + platform_texts.text("bind_address_in_use") + "\n", proc.stdout.decode()), proc.stdout


@pytest.mark.parametrize(
    "args,ready",
    [
        ([], r"READY 127\.0\.0\.1:(\d+)"),
        (["--addr", "127.0.0.1:0"], r"READY 127\.0\.0\.1:(\d+)"),
        (["--addr", "localhost:0"], r"READY 127\.0\.0\.1:(\d+)"),
    ],
)
def test_ready_then_connecting_then_connect_error(args, ready):
    proc = run(["--url", CLOSED_URL, "--name", "Radio 1", *args])
    assert proc.returncode == 1
    lines = proc.stdout.decode().split("\n")
    assert lines[-1] == "", "output must end in one LF"
    lines = lines[:-1]
    assert len(lines) == 3, lines
    match = re.fullmatch(ready, lines[0])
    assert match and 0 < int(match.group(1)) < 65536
    assert lines[1] == "STATE CONNECTING"
    assert lines[2].startswith("STATE ERROR connect: ")


def test_ipv6_loopback_ready_format():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback")
    proc = run(["--url", CLOSED_URL, "--addr", "[0:0:0:0:0:0:0:1]:0"])
    first = proc.stdout.decode().split("\n")[0]
    assert re.fullmatch(r"READY \[::1\]:\d+", first), first
    assert proc.returncode == 1
