"""vornix-publish through the LiveKit server's embedded TURN server when nothing direct gets through.

The server runs with TURN on, in the test namespace: over UDP (the join response lists
turn:127.0.0.1:<port>?transport=udp), over TLS on port 443 with a certificate from a CA of the
test's own (turns:127.0.0.1:443?transport=tcp; the program trusts the CA through SSL_CERT_FILE),
and over plain TCP (the TLS port with external_tls, so the server takes TURN over TCP there, and
a turn:...?transport=tcp entry in rtc.turn_servers with credentials made the server's way).
Loopback peers are allowed through the relay (allow_restricted_peer_cidrs).

The program runs under a group id of its own; iptables rules in the namespace drop its UDP to the
server's media port and its TCP to the server's ICE-TCP port (for the TCP and TLS relays all of
its UDP), so only the relay is left. The listener is not restricted. The same test runs the two
direct paths too, for comparison; each prints the join time (program start to STATE CONNECTED)
and the forwarding latency of audio frames and data messages (parent frame sent to the listener's
event), also written to transport-figures.txt under the run's base directory.

From a network where only an HTTP proxy gets out, the server is named by a host name that only
the program and the proxy know (a hosts file of their own, bound over /etc/hosts in a mount
namespace of each), with a TURN/TLS certificate for that name: the join, a resume and a rejoin
through the proxy, and the proxy's refusals of the relay's tunnel, each a line on standard error.
"""

from __future__ import annotations

import hashlib
import re
import shutil
import socket
import statistics
import subprocess
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest

import harness
from harness import HarnessError, LiveKitServer, Vornix
from signal_proxy import LEAVE_RECONNECT, SignalProxy
from test_ice_tcp import (IDENTITY, LISTENER, PROGRAM_GID, iptables, program_rtp, publisher_connection_type,
                          tone_frames, wait_until)
from test_recovery import (ATTEMPT_LIMIT, CLOSED, JOINED, REASON_STATE_MISMATCH, SLACK, Parent, assert_heard_again,
                           assert_lines, timed_line)

pytestmark = pytest.mark.client

NAME = "Recovery FM"  # the name test_recovery's status line patterns expect
DATA_TIMEOUT = 10.0
LATENCY_SAMPLES = 10
TURN_TLS_PORT = 443  # the port the server announces for TURN over TLS, whatever tls_port says
# LiveKit's TURN credentials for a participant id of our choosing: the server checks them the
# same way (a base62 username "key|participant|expiry", a password from the API secret).
TURN_TEST_PARTICIPANT = "PA_turntest"
TURN_TEST_EXPIRY = 4102444800  # 2100-01-01


def livekit_base62(data: bytes) -> str:
    """The base62 of github.com/jxskiss/base62 (what the server decodes TURN usernames with)."""
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    out, pos = [], len(data) * 8
    while pos > 0:
        r, i = pos & 7, pos >> 3
        if r == 0:
            i, r = i - 1, 8
        b = data[i] >> (8 - r)
        if r < 6 and i > 0:
            b |= data[i - 1] << r
        b &= 0x3F
        size = 6
        if b & 0x1E == 0x1E:
            if pos > 6 or b > 0x1F:
                size = 5
            b &= 0x1F
        out.append(alphabet[b])
        pos -= size
    return "".join(out)


def livekit_turn_credentials() -> tuple[str, str]:
    username = livekit_base62(f"{harness.TEST_API_KEY}|{TURN_TEST_PARTICIPANT}|{TURN_TEST_EXPIRY}".encode())
    digest = hashlib.sha256(f"{harness.TEST_API_SECRET}|{TURN_TEST_PARTICIPANT}|{TURN_TEST_EXPIRY}".encode()).digest()
    return username, livekit_base62(digest)


def test_base62_matches_the_servers_encoding() -> None:
    # Values from github.com/jxskiss/base62 v1.1.0 EncodeToString.
    assert livekit_base62(b"hello") == "vxGblhG"
    assert livekit_base62(b"x") == "4B"
    assert livekit_base62(b"devkey|PA_turntest|4102444800") == "wADO0QDNyATM0wHdzVGduJXd09VQQxXeKbN7KjM"
    assert livekit_turn_credentials()[1] == "5rN81fvF1IEavyMrtb8TKXBWNBJMG3s1r8on4GqFW6b"


@pytest.fixture(scope="module")
def test_ca(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """A CA of the test's own and a certificate for IP 127.0.0.1 it signed (P-256, two days)."""
    return harness.make_test_ca(tmp_path_factory.mktemp("turn-ca"), harness.LOOPBACK, f"IP:{harness.LOOPBACK}")


@dataclass
class Route:
    """One way from the program to the server, and what the server must report for it."""
    name: str
    connection_type: str  # the server's connectionType for the publisher
    block_all_udp: bool = False  # the program has no UDP at all (TCP and TLS relays)
    turn: dict[str, Any] | None = None
    rtc_extra: dict[str, Any] = field(default_factory=dict)
    relay_port: int = 0  # where the program's relay traffic goes (counted)
    relay_proto: str = "udp"
    blocked: bool = True  # direct paths cut


def make_route(kind: str, ca: dict[str, Path]) -> Route:
    base = {"enabled": True, "domain": harness.LOOPBACK, "allow_restricted_peer_cidrs": ["127.0.0.0/8"]}
    if kind == "direct-udp":
        # TURN is offered but not needed: the relay is allocated, and ranks below the direct pair.
        return Route(kind, "udp", blocked=False, turn={**base, "udp_port": harness.free_port(socket.SOCK_DGRAM)})
    if kind == "ice-tcp":
        return Route(kind, "tcp")
    if kind == "turn-udp":
        port = harness.free_port(socket.SOCK_DGRAM)
        return Route(kind, "turn", turn={**base, "udp_port": port}, relay_port=port)
    if kind == "turn-tls":
        return Route(kind, "turn", block_all_udp=True, relay_proto="tcp", relay_port=TURN_TLS_PORT,
                     turn={**base, "tls_port": TURN_TLS_PORT, "cert_file": str(ca["cert"]), "key_file": str(ca["key"])})
    if kind == "turn-tcp":
        port = harness.free_port()
        username, password = livekit_turn_credentials()
        return Route(kind, "turn", block_all_udp=True, relay_proto="tcp", relay_port=port,
                     turn={**base, "tls_port": port, "external_tls": True},
                     rtc_extra={"turn_servers": [{"host": harness.LOOPBACK, "port": port, "protocol": "tcp",
                                                  "username": username, "credential": password}]})
    raise ValueError(kind)


class Rules:
    """iptables rules in force for a `with` block."""

    def __init__(self, rules: list[list[str]]):
        self.rules = rules
        self._added: list[list[str]] = []

    def __enter__(self) -> "Rules":
        try:
            for rule in self.rules:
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


class Firewall(Rules):
    """Cuts the program's direct paths to the server and counts what it sends to the relay."""

    def __init__(self, server: LiveKitServer, path: Route):
        super().__init__([])
        owner = ["-m", "owner", "--gid-owner", str(PROGRAM_GID)]
        self.relay_rule: list[str] | None = None
        if path.relay_port:
            self.relay_rule = ["OUTPUT", "-p", path.relay_proto, "--dport", str(path.relay_port), *owner, "-j", "ACCEPT"]
            self.rules.append(self.relay_rule)
        if path.blocked:
            if path.block_all_udp:
                self.rules.append(["OUTPUT", "-p", "udp", *owner, "-j", "DROP"])
            else:
                self.rules.append(["OUTPUT", "-p", "udp", "--dport", str(server.udp_port), *owner, "-j", "DROP"])
        if path.blocked and path.name != "ice-tcp":
            self.rules.append(["OUTPUT", "-p", "tcp", "--dport", str(server.tcp_port), *owner, "-j", "DROP"])

    def relay_packets(self) -> int:
        assert self.relay_rule is not None
        text = " ".join(self.relay_rule[1:])
        for line in iptables("-S", "OUTPUT", "-v").splitlines():
            if " -c " in line and all(part in line.split() for part in text.split()):
                return int(line.rsplit(" -c ", 1)[1].split()[0])
        raise HarnessError(f"rule not found: {text}")


def with_hosts_file(hosts: Path | None, argv: list[str]) -> list[str]:
    """argv run in a mount namespace of its own with `hosts` bound over /etc/hosts (None: as is)."""
    if hosts is None:
        return argv
    return ["unshare", "--mount", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', str(hosts), *argv]


@pytest.fixture
def start_program(vornix_bin: Path, test_dir: Path, request: pytest.FixtureRequest):
    """Starts vornix-publish under PROGRAM_GID with the given environment (and hosts file, if
    any); stopped at teardown."""
    started: list[Vornix] = []

    def start(server: LiveKitServer, token: str, env: dict[str, str], url: str | None = None,
              hosts: Path | None = None) -> Vornix:
        wrapper = test_dir / f"vornix-in-group-{len(started)}.sh"
        argv = with_hosts_file(hosts, ["setpriv", "--regid", str(PROGRAM_GID), "--clear-groups", "--", str(vornix_bin)])
        wrapper.write_text("#!/bin/sh\nexec " + " ".join(f"'{a}'" for a in argv) + ' "$@"\n')
        wrapper.chmod(0o755)
        log_path = test_dir / f"vornix-{len(started)}.stderr"
        program = Vornix(wrapper, ["--url", url or server.url, "--name", NAME], token=token,
                         log_path=log_path, env=env)
        started.append(program)
        return program

    yield start
    for program in reversed(started):
        program.stop()


class TinyProxy:
    """Debian's tinyproxy on loopback, asking for a user and password (Basic); started for one test.
    `connect_ports`: the only ports it opens tunnels to (default: any); `hosts`: a hosts file of its
    own for the names it is asked to connect to."""

    def __init__(self, user: str, password: str, connect_ports: tuple[int, ...] = (), hosts: Path | None = None):
        # It drops to nobody before it opens its log: a directory of its own that nobody can reach.
        workdir = Path(tempfile.mkdtemp(prefix="vornix-tinyproxy-"))
        workdir.chmod(0o777)
        self.port = harness.free_port()
        self.log_path = workdir / "tinyproxy.log"
        conf = workdir / "tinyproxy.conf"
        conf.write_text(f"User nobody\nGroup nogroup\nPort {self.port}\nListen {harness.LOOPBACK}\nTimeout 600\n"
                        f"MaxClients 50\nLogLevel Connect\nLogFile \"{self.log_path}\"\n"
                        f"BasicAuth {user} {password}\n" + "".join(f"ConnectPort {p}\n" for p in connect_ports))
        self.proc = subprocess.Popen(with_hosts_file(hosts, ["tinyproxy", "-d", "-c", str(conf)]),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while True:
            with socket.socket() as s:
                if s.connect_ex((harness.LOOPBACK, self.port)) == 0:
                    break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise HarnessError(f"tinyproxy did not start: {harness.tail(self.log_path)}")
            time.sleep(0.05)

    def connect_targets(self) -> list[str]:
        """The host:port of every CONNECT it was asked for, in order."""
        text = self.log_path.read_text(errors="replace") if self.log_path.exists() else ""
        return [line.split(": CONNECT ", 1)[1].split()[0] for line in text.splitlines() if ": CONNECT " in line]

    def stop(self) -> None:
        harness.stop_process(self.proc)
        shutil.rmtree(self.log_path.parent, ignore_errors=True)


class ProxyOnly(Rules):
    """The program opens TCP connections to the proxies' ports only and sends no UDP."""

    def __init__(self, *proxy_ports: int):
        owner = ["-m", "owner", "--gid-owner", str(PROGRAM_GID)]
        # Connections the program opens (a SYN), not the parent's connection it accepts.
        super().__init__([*(["OUTPUT", "-p", "tcp", "--dport", str(port), *owner, "-j", "ACCEPT"] for port in proxy_ports),
                          ["OUTPUT", "-p", "tcp", "--syn", *owner, "-j", "DROP"],
                          ["OUTPUT", "-p", "udp", *owner, "-j", "DROP"]])


def hear_the_frames(program: Vornix, listener, frames: list[bytes]) -> None:
    """The parent writes the frames; the listener gets each one's packet, byte for byte, in order."""
    program.pump_audio(frames)
    wait_until(f"{len(frames)} program packets at the listener", lambda: len(program_rtp(listener)) >= len(frames),
               lambda: f"{len(program_rtp(listener))} arrived")
    assert program_rtp(listener) == frames


def test_turn_over_tls_through_an_http_proxy(test_ca, start_private_livekit, room, start_listener, start_program,
                                             vornix_bin, test_dir) -> None:
    """Only an HTTP proxy lets the program out (its UDP and every TCP connection but the one to
    the proxy are dropped): the signalling goes through the proxy, and so does the media, as TURN
    over TLS in a CONNECT tunnel, as a browser in such a network does. The proxy asks for
    credentials, which come from the proxy URL and are never shown."""
    path = make_route("turn-tls", test_ca)
    server = start_private_livekit(ice_tcp=True, turn=path.turn)
    proxy = TinyProxy("station", "pr0xy-secret")
    try:
        listener = start_listener(LISTENER, server=server)
        proxy_url = f"http://station:pr0xy-secret@{harness.LOOPBACK}:{proxy.port}"
        env = {"VORNIX_LOG_LEVEL": "debug", "SSL_CERT_FILE": str(test_ca["ca"]), "HTTPS_PROXY": proxy_url,
               "HTTP_PROXY": proxy_url}
        with ProxyOnly(proxy.port):
            started = time.monotonic()
            program = start_program(server, harness.publish_only_token(IDENTITY, room), env)
            program.wait_line(r"STATE CONNECTED$", timeout=harness.JOIN_TIMEOUT + 10)
            join_s = time.monotonic() - started
            listener.wait_for("track_subscribed", identity=IDENTITY)
            program.connect_parent()
            program.wait_line(r"LOG parent connected from ")
            assert publisher_connection_type(server, room) == ["turn"]
            frames = tone_frames(vornix_bin)
            hear_the_frames(program, listener, frames)
            payload = b"through the proxy"
            program.send_data(payload)
            listener.wait_for("data", identity=IDENTITY, payload=payload.hex(), timeout=DATA_TIMEOUT)
            program.close_parent()
            assert program.wait_exit() == 0
            program.stop()
        targets = proxy.connect_targets()
        (test_dir / "tinyproxy.log").write_text(proxy.log_path.read_text(errors="replace"))
        print(f"turn-tls through the proxy: join {join_s:.2f} s; CONNECT targets {targets}")
        assert f"{harness.LOOPBACK}:{TURN_TLS_PORT}" in targets, "the relay did not go through the proxy"
        assert f"{harness.LOOPBACK}:{server.port}" in targets, "the signalling did not go through the proxy"
        shown = "\n".join(program.lines) + program.log_path.read_text(errors="replace")
        assert "pr0xy-secret" not in shown
        assert [line for line in program.lines if line.startswith("STATE ")] == ["STATE CONNECTING", "STATE CONNECTED"]
    finally:
        proxy.stop()


def figures_file(test_dir: Path) -> Path:
    return test_dir.parent / "transport-figures.txt"


def measure_latencies(program: Vornix, listener, label: str) -> tuple[list[float], list[float]]:
    """LATENCY_SAMPLES audio frames, then as many data messages, one at a time: for each, ms from
    the parent's send to the listener's event. The data arrive byte for byte, reliable."""
    audio_latencies = []
    for n in range(LATENCY_SAMPLES):
        payload = b"\xf8LAT" + n.to_bytes(4, "big")  # an Opus TOC byte (CELT, 20 ms) and a number
        sent = time.monotonic()
        program.send_audio(payload)
        listener.wait_for("rtp", identity=IDENTITY, payload=payload.hex(), timeout=DATA_TIMEOUT)
        audio_latencies.append((time.monotonic() - sent) * 1000)
        time.sleep(0.02)

    latencies = []
    for n in range(LATENCY_SAMPLES):
        payload = f"{label} data {n} ".encode() + bytes(range(256))
        sent = time.monotonic()
        program.send_data(payload)
        message = listener.wait_for("data", payload=payload.hex(), timeout=DATA_TIMEOUT)
        latencies.append((time.monotonic() - sent) * 1000)
        assert (message["identity"], message["kind"]) == (IDENTITY, "reliable")
    return audio_latencies, latencies


def record_figures(test_dir: Path, label: str, join_s: float, audio_latencies: list[float],
                   latencies: list[float]) -> None:
    figure = (f"{label}: join {join_s:.2f} s; latency parent to listener, median (min-max) of "
              f"{LATENCY_SAMPLES}: audio {statistics.median(audio_latencies):.1f} ms "
              f"({min(audio_latencies):.1f}-{max(audio_latencies):.1f}), data {statistics.median(latencies):.1f} ms "
              f"({min(latencies):.1f}-{max(latencies):.1f})")
    print(figure)
    with open(figures_file(test_dir), "a") as f:
        f.write(figure + "\n")


@pytest.mark.parametrize("kind", ["direct-udp", "ice-tcp", "turn-udp", "turn-tcp", "turn-tls"])
def test_publishes_through_each_path(kind: str, test_ca, start_private_livekit, room, start_listener, start_program,
                                     vornix_bin, test_dir) -> None:
    path = make_route(kind, test_ca)
    server = start_private_livekit(ice_tcp=True, turn=path.turn, rtc_extra=path.rtc_extra)
    frames = tone_frames(vornix_bin)
    listener = start_listener(LISTENER, server=server)
    env = {"VORNIX_LOG_LEVEL": "debug", "SSL_CERT_FILE": str(test_ca["ca"])}
    with Firewall(server, path) as firewall:
        started = time.monotonic()
        program = start_program(server, harness.publish_only_token(IDENTITY, room), env)
        program.wait_line(r"STATE CONNECTED$", timeout=harness.JOIN_TIMEOUT + 10)
        join_s = time.monotonic() - started
        listener.wait_for("participant_connected", identity=IDENTITY)
        listener.wait_for("track_subscribed", identity=IDENTITY)
        program.connect_parent()
        program.wait_line(r"LOG parent connected from ")

        assert publisher_connection_type(server, room) == [path.connection_type]
        if path.turn:
            assert "relayed address" in program.log_path.read_text(errors="replace")
        relay_before = firewall.relay_packets() if firewall.relay_rule else 0

        hear_the_frames(program, listener, frames)

        audio_latencies, latencies = measure_latencies(program, listener, kind)
        if firewall.relay_rule:
            # Audio and data went through the relay's connection.
            assert firewall.relay_packets() - relay_before >= len(frames)

        program.close_parent()
        assert program.wait_exit() == 0
        program.stop()
        states = [line for line in program.lines if line.startswith("STATE ")]
        assert states == ["STATE CONNECTING", "STATE CONNECTED"], program.lines

    record_figures(test_dir, kind, join_s, audio_latencies, latencies)


@pytest.fixture
def proxy_for() -> Any:
    proxies: list[SignalProxy] = []

    def start(server: LiveKitServer) -> SignalProxy:
        proxy = SignalProxy(server.port)
        proxies.append(proxy)
        return proxy

    yield start
    for proxy in proxies:
        proxy.close()


def resume_then_rejoin(program: Vornix, listener, parent: Parent, signalling: SignalProxy, label: str) -> None:
    """A resume (the signalling dropped), then a full rejoin (leave RECONNECT); the tone is heard again after each."""
    for step, act in (("resume", lambda: signalling.drop()),
                      ("rejoin", lambda: signalling.inject_leave(REASON_STATE_MISMATCH, LEAVE_RECONNECT))):
        lines_before = len(program.lines)
        t_fault = time.monotonic()
        assert act() == 1
        i_rec, _ = timed_line(program, "STATE RECONNECTING", SLACK, lines_before)
        _, t_ok = timed_line(program, "STATE CONNECTED", ATTEMPT_LIMIT + SLACK, i_rec)
        print(f"{label} {step}: CONNECTED {t_ok - t_fault:.2f} s after the fault")
        assert_heard_again(listener, parent, step)


@pytest.mark.parametrize("kind", ["turn-udp", "turn-tcp", "turn-tls"])
def test_recovers_through_the_relay(kind: str, test_ca, start_private_livekit, room, start_listener, start_program,
                                    proxy_for) -> None:
    """A resume (signalling lost: ICE restarts on the relayed pair) and then a full rejoin (leave
    RECONNECT: new transports, new allocations with the rejoin's credentials), both through TURN."""
    path = make_route(kind, test_ca)
    server = start_private_livekit(ice_tcp=True, turn=path.turn, rtc_extra=path.rtc_extra)
    listener = start_listener(LISTENER, server=server)
    proxy = proxy_for(server)
    env = {"VORNIX_LOG_LEVEL": "debug", "SSL_CERT_FILE": str(test_ca["ca"])}
    with Firewall(server, path):
        program = start_program(server, harness.publish_only_token(IDENTITY, room), env, url=proxy.url)
        program.wait_line(r"LOG publishing as ")
        listener.wait_for("track_subscribed", identity=IDENTITY)
        program.connect_parent()
        program.wait_line(r"LOG parent connected from ")
        assert_lines(program, JOINED)
        parent = Parent(program)
        try:
            assert_heard_again(listener, parent, "the join")
            resume_then_rejoin(program, listener, parent, proxy, kind)
            # The first participant and the rejoined one both came in through the relay.
            assert publisher_connection_type(server, room) == ["turn", "turn"]
            assert parent.close() == 0
        finally:
            parent.stop_audio()
        assert_lines(program, JOINED + ["STATE RECONNECTING", "STATE CONNECTED"] * 2 + [CLOSED])


# ------------------------------------------------------------------------------------------------
# A network where only the proxy gets out, the server known by name

SERVER_HOST = "media.vornix.test"  # known to the program and the proxy only, from their hosts file
PROXY_HOST = "proxy.vornix.test"   # an address where nothing listens first, then the proxy's
PROXY_USER = "station"
PROXY_PASSWORD = "pr0xy-secret"
WRONG_PASSWORD = "wr0ng-secret"


@pytest.fixture(scope="module")
def named_ca(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """A CA of the test's own and a certificate it signed for SERVER_HOST."""
    return harness.make_test_ca(tmp_path_factory.mktemp("named-turn-ca"), SERVER_HOST, f"DNS:{SERVER_HOST}")


@pytest.fixture
def private_hosts(test_dir: Path) -> Path:
    hosts = test_dir / "hosts"
    hosts.write_text(f"127.0.0.1 localhost\n::1 {PROXY_HOST}\n127.0.0.1 {PROXY_HOST}\n"
                     f"127.0.0.1 {SERVER_HOST}\n")
    return hosts


def start_named_server(start_private_livekit, ca: dict[str, Path]) -> LiveKitServer:
    """The server with TURN over TLS only (announced as turns:SERVER_HOST:443), ICE-TCP on."""
    path = make_route("turn-tls", ca)
    return start_private_livekit(ice_tcp=True, turn={**path.turn, "domain": SERVER_HOST})


def proxy_url(port: int, credentials: str | None) -> str:
    return f"http://{credentials + '@' if credentials else ''}{PROXY_HOST}:{port}"


def secrets_shown(program: Vornix, token: str) -> list[str]:
    shown = "\n".join(program.lines) + program.log_path.read_text(errors="replace")
    return [name for name, secret in (("proxy password", PROXY_PASSWORD), ("wrong password", WRONG_PASSWORD),
                                      ("token", token)) if secret in shown]


def test_media_through_the_proxy_by_name_recovers_through_it(named_ca, private_hosts, start_private_livekit, room,
                                                             start_listener, start_program, proxy_for, vornix_bin,
                                                             test_dir) -> None:
    """The proxy asks for Basic credentials, given in the proxy URLs. Signalling (through a
    signalling proxy of the test's, which forces the resume and the rejoin) and TURN over TLS both
    go through CONNECT tunnels to SERVER_HOST; the certificate is checked for that name."""
    server = start_named_server(start_private_livekit, named_ca)
    signalling = proxy_for(server)
    proxy = TinyProxy(PROXY_USER, PROXY_PASSWORD, hosts=private_hosts)
    try:
        listener = start_listener(LISTENER, server=server)
        url = proxy_url(proxy.port, f"{PROXY_USER}:{PROXY_PASSWORD}")
        env = {"SSL_CERT_FILE": str(named_ca["ca"]), "HTTP_PROXY": url, "HTTPS_PROXY": url}
        token = harness.publish_only_token(IDENTITY, room)
        with ProxyOnly(proxy.port):
            started = time.monotonic()
            program = start_program(server, token, env, url=f"ws://{SERVER_HOST}:{signalling.port}",
                                    hosts=private_hosts)
            program.wait_line(r"STATE CONNECTED$", timeout=harness.JOIN_TIMEOUT + 10)
            join_s = time.monotonic() - started
            listener.wait_for("track_subscribed", identity=IDENTITY)
            program.connect_parent()
            program.wait_line(r"LOG parent connected from ")
            assert publisher_connection_type(server, room) == ["turn"]

            frames = tone_frames(vornix_bin)
            hear_the_frames(program, listener, frames)
            audio_latencies, latencies = measure_latencies(program, listener, "through the proxy")

            parent = Parent(program)
            try:
                resume_then_rejoin(program, listener, parent, signalling, "through the proxy,")
                assert publisher_connection_type(server, room) == ["turn", "turn"]
                assert parent.close() == 0
            finally:
                parent.stop_audio()
        record_figures(test_dir, "turn-tls through the proxy by name", join_s, audio_latencies, latencies)
        assert_lines(program, JOINED + ["STATE RECONNECTING", "STATE CONNECTED"] * 2 + [CLOSED])
        targets = proxy.connect_targets()
        (test_dir / "tinyproxy.log").write_text(proxy.log_path.read_text(errors="replace"))
        # The join, the resume and the rejoin each opened a signalling tunnel; the join and the
        # rejoin (new transports) each a relay's.
        assert targets.count(f"{SERVER_HOST}:{signalling.port}") >= 3, targets
        assert targets.count(f"{SERVER_HOST}:{TURN_TLS_PORT}") >= 2, targets
        assert set(targets) == {f"{SERVER_HOST}:{signalling.port}", f"{SERVER_HOST}:{TURN_TLS_PORT}"}, targets
        assert secrets_shown(program, token) == []
        assert " WARN turn " not in program.log_path.read_text(errors="replace"), "a relay failed"
    finally:
        proxy.stop()


@dataclass
class Refusal:
    name: str
    relay_credentials: str | None  # user:password in HTTPS_PROXY, the relay's proxy
    answer: str                    # the proxy's answer, after "proxyconnect tcp <proxy>: " (a regex)
    signalling_port_only: bool = False  # the proxy opens tunnels to the signalling port only
    relay_proxy_down: bool = False      # HTTPS_PROXY names a port where nothing listens


REFUSALS = [
    Refusal("tunnel-port-denied", f"{PROXY_USER}:{PROXY_PASSWORD}", "403 Access violation", signalling_port_only=True),
    Refusal("no-credentials", None, "407 Proxy Authentication Required"),
    # tinyproxy answers wrong credentials (unlike missing ones) with 401.
    Refusal("wrong-password", f"{PROXY_USER}:{WRONG_PASSWORD}", "401 Unauthorized"),
    Refusal("proxy-down", f"{PROXY_USER}:{PROXY_PASSWORD}", r"dial tcp \S+: connect: connection refused",
            relay_proxy_down=True),
]


@pytest.mark.parametrize("case", REFUSALS, ids=lambda c: c.name)
def test_relay_refused_by_the_proxy(case: Refusal, named_ca, private_hosts, start_private_livekit, room,
                                    start_program) -> None:
    """The signalling gets through (HTTP_PROXY, right credentials), the relay's tunnel does not
    (HTTPS_PROXY): the join ends as any join whose media never connects, and standard error says
    why in one line, at the default log level, without the password."""
    server = start_named_server(start_private_livekit, named_ca)
    proxy = TinyProxy(PROXY_USER, PROXY_PASSWORD, hosts=private_hosts,
                      connect_ports=(server.port,) if case.signalling_port_only else ())
    try:
        relay_port = harness.free_port() if case.relay_proxy_down else proxy.port
        env = {"SSL_CERT_FILE": str(named_ca["ca"]),
               "HTTP_PROXY": proxy_url(proxy.port, f"{PROXY_USER}:{PROXY_PASSWORD}"),
               "HTTPS_PROXY": proxy_url(relay_port, case.relay_credentials)}
        token = harness.publish_only_token(IDENTITY, room)
        with ProxyOnly(*{proxy.port, relay_port}):  # a proxy that is down refuses, as on a real network
            program = start_program(server, token, env, url=f"ws://{SERVER_HOST}:{server.port}", hosts=private_hosts)
            assert program.wait_exit(harness.JOIN_TIMEOUT + 15) == 1
            program.stop()
        assert_lines(program, [r"READY 127\.0\.0\.1:\d+", "STATE CONNECTING",
                               "STATE ERROR connect: could not connect after timeout"])
        stderr = program.log_path.read_text(errors="replace")
        print(stderr)
        expected = (re.escape(f"turn turns:{SERVER_HOST}:{TURN_TLS_PORT}?transport=tcp: proxyconnect tcp "
                              f"http://{PROXY_HOST}:{relay_port}: ") + case.answer)
        warnings = [line.split(" WARN ", 1)[1] for line in stderr.splitlines() if " WARN " in line]
        relay_warnings = [w for w in warnings if w.startswith("turn ")]
        assert len(relay_warnings) == 1 and re.fullmatch(expected, relay_warnings[0]), warnings
        assert secrets_shown(program, token) == []
        if not case.relay_proxy_down:
            assert f"{SERVER_HOST}:{TURN_TLS_PORT}" in proxy.connect_targets(), "the relay did not ask the proxy"
    finally:
        proxy.stop()
