"""vornix-publish on a LiveKit cluster on one machine, and on regions the way the hosted service
lists them: Debian's redis-server and two LiveKit nodes sharing it, Debian's nginx as the
WebSocket load balancer and as the hosted service's front (TLS under a hosted-service name).

Cluster: the room is placed on node A with CreateRoom's node_id (checked in Redis). A signalling
connection that reaches node B for it is relayed to A over Redis. A node that is killed counts as
gone 5 s after its last refresh; until then requests may still be routed to it.

Regions: nginx serves https://station.test.livekit.cloud (a certificate from a CA of the test's
own, trusted by the program through SSL_CERT_FILE) with /settings/regions listing the two nodes
as two regions, and passes everything else to node A, as the project URL of the hosted service
reaches one region. The name is mapped to 127.0.0.1 in a hosts file of the program's own: it runs
in a mount namespace of its own with that file bound over /etc/hosts. A region outside those a
project is pinned to is an nginx server answering 403 to everything, the handshake and
/rtc/validate alike, as the service does.

Each test prints the seconds from the fault to STATE CONNECTED and to the listener hearing the
program's audio again (also appended to cluster-figures.txt under the run's base directory).
Timings are asserted only against the recovery policy's limits.
"""

from __future__ import annotations

import json
import os
import re
import socket
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from types import SimpleNamespace
from typing import Callable, Iterator

import pytest

import harness
from conftest import _register_log
from harness import HarnessError, Listener, LiveKitServer, Vornix
from test_recovery import (ATTEMPT_LIMIT, ATTEMPTS, CLOSED, DEBUG, ICE_FAILED_AFTER, IDENTITY, JOINED, LISTENER,
                           NAME, PAUSES, SLACK, Parent, assert_heard_again, assert_lines, frame_number, program_rtp,
                           timed_line, wait_until)

pytestmark = pytest.mark.client

HOSTED = "station.test.livekit.cloud"
HOSTED_URL = f"wss://{HOSTED}"
NODE_GONE = 5.0  # a node counts as gone this long after its last refresh
# The whole recovery episode: ten attempts and the pauses between them.
EPISODE = ATTEMPTS * ATTEMPT_LIMIT + sum(PAUSES)


# --------------------------------------------------------------------------------------------
# the components


def wait_port(port: int, what: str, proc: subprocess.Popen, log: Path, timeout: float = 10.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise HarnessError(f"{what} exited with {proc.returncode}:\n{harness.tail(log)}")
        try:
            socket.create_connection((harness.LOOPBACK, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise HarnessError(f"{what} not listening on {port} after {timeout} s:\n{harness.tail(log)}")


class Redis:
    def __init__(self, workdir: Path):
        self.port = harness.free_port()
        self.log_path = workdir / "redis.log"
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(
                ["redis-server", "--port", str(self.port), "--bind", harness.LOOPBACK, "--save", "",
                 "--appendonly", "no", "--dir", str(workdir)],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        wait_port(self.port, "redis-server", self.proc, self.log_path)

    def hget(self, key: str, field: str) -> str:
        out = subprocess.run(["redis-cli", "-p", str(self.port), "hget", key, field], capture_output=True,
                             text=True, timeout=10, check=True)
        return out.stdout.strip()

    def stop(self) -> None:
        harness.stop_process(self.proc, graceful=self.proc.terminate)


class Node(LiveKitServer):
    """A cluster member: a LiveKitServer with the Redis address set."""

    def __init__(self, binary: Path, workdir: Path, redis: Redis):
        super().__init__(binary, workdir)
        self.redis = redis

    def config_yaml(self) -> str:
        return super().config_yaml() + f"redis:\n  address: {harness.LOOPBACK}:{self.redis.port}\n"

    @property
    def node_id(self) -> str:
        m = re.search(r'"nodeID":\s*"(ND_[A-Za-z0-9]+)"', self.log_text())
        assert m, f"no node id in the log:\n{harness.tail(self.log_path)}"
        return m.group(1)

    def kill(self) -> float:
        """SIGKILL; when it was sent."""
        at = time.monotonic()
        self.proc.kill()
        self.proc.wait(harness.PROCESS_EXIT_TIMEOUT)
        return at


@dataclass
class Cluster:
    redis: Redis
    a: Node
    b: Node


class Nginx:
    """nginx in the foreground with a configuration of the test's own; its access log names the
    upstream of each request."""

    def __init__(self, workdir: Path, servers: str):
        self.dir = workdir / "nginx"
        (self.dir / "tmp").mkdir(parents=True, exist_ok=True)
        self.log_path = self.dir / "error.log"
        self.access_path = self.dir / "access.log"
        d = self.dir
        conf = f"""\
worker_processes 1;
error_log {d}/error.log info;
pid {d}/nginx.pid;
events {{ worker_connections 256; }}
http {{
  client_body_temp_path {d}/tmp/body;
  proxy_temp_path {d}/tmp/proxy;
  fastcgi_temp_path {d}/tmp/fastcgi;
  uwsgi_temp_path {d}/tmp/uwsgi;
  scgi_temp_path {d}/tmp/scgi;
  log_format upstreams '$request_uri $status $upstream_addr auth=$http_authorization';
  access_log {d}/access.log upstreams;
  map $http_upgrade $connection_upgrade {{ default upgrade; '' close; }}
  proxy_http_version 1.1;
  proxy_set_header Upgrade $http_upgrade;
  proxy_set_header Connection $connection_upgrade;
  proxy_set_header Host $host;
  proxy_connect_timeout 1s;
  proxy_read_timeout 3600s;
  proxy_next_upstream error timeout;
{servers}
}}
"""
        (d / "nginx.conf").write_text(conf)
        with open(self.log_path, "ab") as log:
            self.proc = subprocess.Popen(["nginx", "-p", str(d), "-c", str(d / "nginx.conf"), "-g", "daemon off;"],
                                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                         start_new_session=True)

    def access(self) -> list[str]:
        return self.access_path.read_text(errors="replace").splitlines() if self.access_path.exists() else []

    def stop(self) -> None:
        harness.stop_process(self.proc, graceful=self.proc.terminate)


def upstream(name: str, primary: list[int], backup: list[int] = ()) -> str:
    peers = "".join(f"    server {harness.LOOPBACK}:{p} max_fails=1 fail_timeout=30s;\n" for p in primary)
    peers += "".join(f"    server {harness.LOOPBACK}:{p} backup;\n" for p in backup)
    return f"  upstream {name} {{\n{peers}  }}\n"


def plain_server(port: int, upstream_name: str) -> str:
    return (f"  server {{\n    listen {harness.LOOPBACK}:{port};\n"
            f"    location / {{ proxy_pass http://{upstream_name}; }}\n  }}\n")


@pytest.fixture
def start_cluster(livekit_bin: Path, test_dir: Path, request: pytest.FixtureRequest) -> Iterator[Callable[[], Cluster]]:
    made: list[Cluster] = []

    def start() -> Cluster:
        redis = Redis(test_dir)
        _register_log(request, "redis-server log", redis.log_path)
        nodes = []
        try:
            for label in ("a", "b"):
                node = Node(livekit_bin, test_dir / f"node-{label}", redis)
                nodes.append(node)
                _register_log(request, f"livekit-server node {label} log", node.log_path)
                node.start()
        except Exception:
            for node in nodes:
                node.stop()
            redis.stop()
            raise
        cluster = Cluster(redis, nodes[0], nodes[1])
        made.append(cluster)
        return cluster

    yield start
    for cluster in made:
        cluster.b.stop()
        cluster.a.stop()
        cluster.redis.stop()


@pytest.fixture
def start_nginx(test_dir: Path, request: pytest.FixtureRequest) -> Iterator[Callable[[str], Nginx]]:
    started: list[Nginx] = []

    def start(servers: str) -> Nginx:
        nginx = Nginx(test_dir, servers)
        started.append(nginx)
        _register_log(request, "nginx error log", nginx.log_path)
        for port in re.findall(r"listen 127\.0\.0\.1:(\d+)", servers):
            wait_port(int(port), "nginx", nginx.proc, nginx.log_path)
        return nginx

    yield start
    for nginx in started:
        nginx.stop()


def place_room(cluster: Cluster, room: str) -> None:
    """Creates the room on node A and checks where Redis says it lives."""
    cluster.b.create_room(room, node_id=cluster.a.node_id)
    assert cluster.redis.hget("room_node_map", room) == cluster.a.node_id


# --------------------------------------------------------------------------------------------
# the station and its figures


@dataclass
class Station:
    program: Vornix
    parent: Parent
    listener: Listener
    sent: list[bytes]


def join_station(program: Vornix, listener: Listener) -> Station:
    program.wait_line(re.escape(f"LOG publishing as '{IDENTITY}'"), harness.JOIN_TIMEOUT + ATTEMPT_LIMIT * 3)
    listener.wait_for("track_subscribed", identity=IDENTITY)
    program.connect_parent()
    program.wait_line(r"LOG parent connected from ")
    assert_lines(program, JOINED)
    station = Station(program, Parent(program), listener, [])
    send_data_and_wait(station, 5, "before")
    return station


def send_data_and_wait(s: Station, count: int, label: str) -> None:
    for i in range(count):
        payload = f"{label} {i}".encode()
        s.parent.send_data(payload)
        s.sent.append(payload)
    for payload in s.sent[-count:]:
        s.listener.wait_for("data", identity=IDENTITY, payload=payload.hex(), kind="reliable",
                            timeout=harness.MEDIA_TIMEOUT)


def assert_data_in_order_once(s: Station) -> None:
    """Every message accepted while both were in the room arrived, in the order sent, and once.
    The one exception: what the room had not acknowledged when its node died. The program cannot
    know whether that arrived, so a full rejoin sends it again (it says how many); those may
    arrive a second time, in order, after their first copies and before what came later."""
    got = [bytes.fromhex(e["payload"]) for e in s.listener.of("data", identity=IDENTITY)]
    ours = [p for p in got if p in s.sent]
    before = [p for p in s.sent if p.startswith(b"before ")]
    after = s.sent[len(before):]
    resent = [int(n) for n in re.findall(r"(\d+) reliable data messages wait for the rejoined room",
                                         s.program.log_path.read_text(errors="replace"))]
    again = max(resent, default=0)
    assert again <= len(before), f"{again} sent again, {len(before)} before the rejoin"
    # The first copies of the last `again` may or may not have arrived: before[:k], k from
    # len(before) - again on.
    allowed = [before[:k] + before[len(before) - again:] + after for k in range(len(before) - again, len(before) + 1)]
    assert set(s.sent) <= set(ours), f"missing: {[p for p in s.sent if p not in ours]}"
    assert ours in allowed, f"twice or out of order ({again} sent again after the rejoin): {got}"


def heard_at(listener: Listener, first_frame: int, timeout: float) -> float:
    """Waits until the listener receives audio frame >= first_frame; when it did."""
    wait_until(f"audio frame >= {first_frame} at the listener",
               lambda: [e for e in program_rtp(listener) if (frame_number(e["payload"]) or -1) >= first_frame],
               timeout)
    return time.monotonic()


def record(request: pytest.FixtureRequest, case: str, figures: str) -> None:
    line = f"{case}: {figures}"
    print(line)
    base = request.config.getoption("basetemp") or "."
    with open(Path(base) / "cluster-figures.txt", "a") as f:
        f.write(line + "\n")


def recover_after_kill(request: pytest.FixtureRequest, case: str, s: Station, victim: Node,
                       events: list[str]) -> None:
    """Kills `victim` and waits for the status lines in `events` (after the join's), the
    listener hearing the audio again and a data message; prints the figures."""
    lines_before = len(s.program.lines)
    t_kill = victim.kill()
    first_after = s.parent.frames
    figures = []
    at = lines_before
    for event in events:
        # A signalling connection relayed by the surviving node may be left open (the relay gives
        # up after about 7.5 s); ICE fails 15 s after the last packet whatever happens.
        limit = ICE_FAILED_AFTER + SLACK if event == "STATE RECONNECTING" else EPISODE + SLACK
        at, t = timed_line(s.program, event, limit, at)
        figures.append(f"{event.split()[-1]} +{t - t_kill:.1f} s")
    t_heard = heard_at(s.listener, first_after + 1, EPISODE + harness.MEDIA_TIMEOUT + SLACK)
    figures.append(f"tone again +{t_heard - t_kill:.1f} s")
    record(request, case, ", ".join(figures))
    send_data_and_wait(s, 3, "after")
    assert_heard_again(s.listener, s.parent, case)


# --------------------------------------------------------------------------------------------
# the cluster


@pytest.mark.parametrize("route", ["through-b", "through-nginx"])
def test_room_node_killed(route: str, request: pytest.FixtureRequest, room: str, start_cluster, start_nginx,
                          start_vornix, start_listener, publish_token) -> None:
    """The room on node A; program and listener reach it through node B (relayed over Redis) or
    through nginx in front of both. Node A killed: RECONNECTING, then CONNECTED on B."""
    c = start_cluster()
    place_room(c, room)
    if route == "through-b":
        url = c.b.url
    else:
        lb_port = harness.free_port()
        start_nginx(upstream("nodes", [c.a.port, c.b.port]) + plain_server(lb_port, "nodes"))
        url = f"ws://{harness.LOOPBACK}:{lb_port}"
    listener = start_listener(LISTENER, server=SimpleNamespace(url=url))
    program = start_vornix(url=url, name=NAME, token=publish_token(IDENTITY), env=DEBUG)
    s = join_station(program, listener)
    recover_after_kill(request, f"cluster {route}, room's node killed", s, c.a,
                       ["STATE RECONNECTING", "STATE CONNECTED"])
    assert c.redis.hget("room_node_map", room) == c.b.node_id
    assert_data_in_order_once(s)
    assert s.parent.close() == 0
    assert_lines(s.program, JOINED + ["STATE RECONNECTING", "STATE CONNECTED", CLOSED])


def test_signalling_node_killed_resume_keeps_the_room(request: pytest.FixtureRequest, room: str, start_cluster,
                                                      start_nginx, start_vornix, start_listener,
                                                      publish_token) -> None:
    """The room on node A, the program's signalling through nginx to node B (A only as its
    backup), the listener on A. Node B killed: the resume reaches A through nginx and the
    program stays the same participant in the same room."""
    c = start_cluster()
    place_room(c, room)
    lb_port = harness.free_port()
    nginx = start_nginx(upstream("b_first", [c.b.port], [c.a.port]) + plain_server(lb_port, "b_first"))
    listener = start_listener(LISTENER, server=c.a)
    program = start_vornix(url=f"ws://{harness.LOOPBACK}:{lb_port}", name=NAME, token=publish_token(IDENTITY),
                           env=DEBUG)
    s = join_station(program, listener)
    sid_before = {p["identity"]: p["sid"] for p in c.a.list_participants(room)}[IDENTITY]
    recover_after_kill(request, "cluster, signalling node killed", s, c.b, ["STATE RECONNECTING", "STATE CONNECTED"])
    assert {p["identity"]: p["sid"] for p in c.a.list_participants(room)}[IDENTITY] == sid_before
    assert c.redis.hget("room_node_map", room) == c.a.node_id
    assert_data_in_order_once(s)
    assert s.parent.close() == 0
    assert_lines(s.program, JOINED + ["STATE RECONNECTING", "STATE CONNECTED", CLOSED])
    # nginx logs a WebSocket when it ends: the join went to B, the resume (B refused) on to A.
    sockets = [line for line in nginx.access() if line.startswith("/rtc?")]
    assert len(sockets) == 2 and "reconnect=1" not in sockets[0] and "reconnect=1" in sockets[1], sockets
    assert sockets[0].split()[2] == f"{harness.LOOPBACK}:{c.b.port}", sockets
    assert sockets[1].split(" auth=")[0].endswith(f"{harness.LOOPBACK}:{c.a.port}"), sockets  # "B, A" tried


GO_PUBLISHER = os.environ.get("VORNIX_GO_PUBLISHER")


@pytest.mark.skipif(not GO_PUBLISHER, reason="VORNIX_GO_PUBLISHER names bench-go-publisher (bench/peers/build.sh)")
@pytest.mark.parametrize("case", ["through-b", "through-nginx", "signalling-node"])
def test_go_sdk_publisher_for_comparison(case: str, request: pytest.FixtureRequest, room: str, test_dir: Path,
                                         start_cluster, start_nginx, start_listener, publish_token) -> None:
    """The official Go SDK's publisher (bench/peers) in the cluster cases above, for the figures:
    after the kill the listener must hear it again."""
    c = start_cluster()
    place_room(c, room)
    lb_port = harness.free_port()
    victim, listener_url = c.a, f"ws://{harness.LOOPBACK}:{lb_port}"
    if case == "through-b":
        listener_url = url = c.b.url
    elif case == "through-nginx":
        start_nginx(upstream("nodes", [c.a.port, c.b.port]) + plain_server(lb_port, "nodes"))
        url = listener_url
    else:
        start_nginx(upstream("b_first", [c.b.port], [c.a.port]) + plain_server(lb_port, "b_first"))
        url, victim, listener_url = listener_url, c.b, c.a.url
    listener = start_listener(LISTENER, server=SimpleNamespace(url=listener_url))
    program = Vornix(Path(GO_PUBLISHER), ["--url", url, "--name", NAME], token=publish_token(IDENTITY),
                     log_path=test_dir / "go-publisher.stderr")
    parent = None
    try:
        program.wait_line("STATE CONNECTED$")
        listener.wait_for("track_subscribed", identity=IDENTITY)
        program.connect_parent()
        parent = Parent(program)
        s = Station(program, parent, listener, [])
        send_data_and_wait(s, 5, "before")
        recover_after_kill(request, f"Go SDK publisher, cluster {case}", s, victim, [])
    finally:
        if parent is not None:
            parent.stop_audio()
        program.stop()


# --------------------------------------------------------------------------------------------
# the hosted service's regions


@pytest.fixture(scope="module")
def hosted_ca(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    """A CA of the test's own and a certificate it signed for the hosted-service name."""
    return harness.make_test_ca(tmp_path_factory.mktemp("hosted-ca"), HOSTED, f"DNS:{HOSTED}")


class SilentPort:
    """Accepts connections and never answers; counts them."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind((harness.LOOPBACK, 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted: list[socket.socket] = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self) -> None:
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted.append(conn)

    def close(self) -> None:
        self.sock.close()
        for conn in self.accepted:
            conn.close()


def regions_json(*urls: tuple[str, str]) -> str:
    # The way the service writes it: distance as a string.
    return json.dumps({"regions": [{"region": name, "url": url, "distance": str(100 * (i + 1))}
                                   for i, (name, url) in enumerate(urls)]})


def hosted_server(ca: dict[str, Path], regions: str, project_port: int) -> str:
    """The hosted name on port 443: /settings/regions as `regions` says, the rest to the project's
    region at project_port."""
    return f"""\
  server {{
    listen {harness.LOOPBACK}:443 ssl;
    server_name {HOSTED};
    ssl_certificate {ca['cert']};
    ssl_certificate_key {ca['key']};
    location = /settings/regions {{
{regions}
    }}
    location / {{ proxy_pass http://{harness.LOOPBACK}:{project_port}; }}
  }}
"""


def regions_listed(body: str) -> str:
    body = body.replace("'", "\\'")
    return f"      default_type application/json;\n      add_header Cache-Control 'public, max-age=30' always;\n" \
           f"      return 200 '{body}';"


def regions_status(status: int, text: str) -> str:
    return f"      return {status} '{text}';"


def regions_silent(port: int) -> str:
    return f"      proxy_pass http://{harness.LOOPBACK}:{port}; proxy_read_timeout 60s;"


@pytest.fixture
def start_hosted_vornix(vornix_bin: Path, test_dir: Path,
                        hosted_ca: dict[str, Path]) -> Iterator[Callable[..., Vornix]]:
    """Factory: the program with the hosted name in a hosts file of its own (a mount namespace
    with the file bound over /etc/hosts) and the test CA trusted."""
    hosts = test_dir / "hosts"
    hosts.write_text(f"127.0.0.1 localhost\n127.0.0.1 {HOSTED}\n")
    wrapper = test_dir / "vornix-with-hosts"
    wrapper.write_text('#!/bin/sh\nexec unshare --mount sh -c \'mount --bind "$0" /etc/hosts && exec "$@"\' '
                       f'"{hosts}" "{vornix_bin}" "$@"\n')
    wrapper.chmod(0o755)
    started: list[Vornix] = []

    def start(token: str, url: str = HOSTED_URL) -> Vornix:
        proc = Vornix(wrapper, ["--url", url, "--name", NAME], token=token,
                      log_path=test_dir / f"vornix-{len(started)}.stderr",
                      env={**DEBUG, "SSL_CERT_FILE": str(hosted_ca["ca"])})
        started.append(proc)
        return proc

    yield start
    for proc in reversed(started):
        proc.stop()


def token_shown(v: Vornix, token: str) -> bool:
    return any(token in line for line in v.lines) or token in v.log_path.read_text(errors="replace")


def region_debug(v: Vornix) -> list[str]:
    return [line for line in v.log_path.read_text(errors="replace").splitlines() if "region" in line]


def test_first_region_down_joins_through_the_second(request: pytest.FixtureRequest, room: str, hosted_ca,
                                                     start_cluster, start_nginx, start_hosted_vornix,
                                                     start_listener, publish_token) -> None:
    """The project's own region and the first listed one are down (nothing listens there): the
    join moves on to the second region."""
    c = start_cluster()
    down = harness.free_port()  # nobody listens
    regions = regions_json(("down", f"ws://{harness.LOOPBACK}:{down}"), ("b", c.b.url))
    nginx = start_nginx(hosted_server(hosted_ca, regions_listed(regions), down))
    listener = start_listener(LISTENER, server=c.b)
    token = publish_token(IDENTITY)
    t_start = time.monotonic()
    program = start_hosted_vornix(token)
    s = join_station(program, listener)
    t_connected = time.monotonic()
    record(request, "regions, first region down at the start",
           f"CONNECTED +{t_connected - t_start:.1f} s after the start (the listener was already there)")
    assert [line for line in nginx.access() if line.startswith("/settings/regions")][0].endswith(f"auth=Bearer {token}")
    assert c.b.participant_identities(room) >= {IDENTITY}
    assert not token_shown(program, token)
    print("\n".join(region_debug(program)))
    assert s.parent.close() == 0


def test_rooms_node_killed_rejoins_on_the_other_region(request: pytest.FixtureRequest, room: str, hosted_ca,
                                                        start_cluster, start_nginx, start_hosted_vornix,
                                                        start_listener, publish_token) -> None:
    """Joined through the project URL (region a's node, A); A killed while streaming: the full
    rejoins go to the region it was on, then the other region, and land on B."""
    c = start_cluster()
    place_room(c, room)
    regions = regions_json(("a", c.a.url), ("b", c.b.url))
    start_nginx(hosted_server(hosted_ca, regions_listed(regions), c.a.port))
    listener = start_listener(LISTENER, server=c.b)
    token = publish_token(IDENTITY)
    s = join_station(start_hosted_vornix(token), listener)
    recover_after_kill(request, "regions, room's node killed", s, c.a, ["STATE RECONNECTING", "STATE CONNECTED"])
    assert c.redis.hget("room_node_map", room) == c.b.node_id
    assert_data_in_order_once(s)
    assert not token_shown(s.program, token)
    print("\n".join(region_debug(s.program)))
    assert s.parent.close() == 0
    assert_lines(s.program, JOINED + ["STATE RECONNECTING", "STATE CONNECTED", CLOSED])


@pytest.mark.parametrize("endpoint", ["status-500", "no-answer"])
def test_regions_endpoint_failing_leaves_the_given_url(endpoint: str, room: str, hosted_ca, start_cluster,
                                                       start_nginx, start_hosted_vornix, start_listener,
                                                       publish_token) -> None:
    """The regions endpoint answers 500, or takes the request and never answers: the program
    joins through the given URL all the same, without waiting for the lookup."""
    c = start_cluster()
    silent = SilentPort()
    try:
        regions = regions_status(500, "internal error") if endpoint == "status-500" else regions_silent(silent.port)
        nginx = start_nginx(hosted_server(hosted_ca, regions, c.a.port))
        listener = start_listener(LISTENER, server=c.a)
        token = publish_token(IDENTITY)
        s = join_station(start_hosted_vornix(token), listener)
        assert_heard_again(listener, s.parent, "the join")
        asked = [line for line in nginx.access() if line.startswith("/settings/regions")]
        if endpoint == "status-500":
            assert asked and asked[0].split()[1] == "500", nginx.access()
        else:
            wait_until("the lookup at the silent endpoint", lambda: silent.accepted, SLACK)
        assert c.a.participant_identities(room) >= {IDENTITY}
        assert s.parent.close() == 0
    finally:
        silent.close()


@pytest.mark.parametrize("endpoint", ["listed", "refused", "room-missing"])
def test_refused_token_is_final(endpoint: str, request: pytest.FixtureRequest, room: str, hosted_ca,
                                start_cluster, start_nginx, start_hosted_vornix, publish_token) -> None:
    """The token is refused (401) by the given URL's validation, with the regions listed or
    refused as well; or (room-missing) the given URL's server does not create rooms and its
    validation answers 404: the join fails with the validation's text and no region is tried."""
    regions_port = SilentPort()  # stands for every listed region: counts connections
    try:
        listed = regions_json(("a", f"ws://{harness.LOOPBACK}:{regions_port.port}"),
                              ("b", f"wss://{harness.LOOPBACK}:{regions_port.port}"))
        regions = regions_status(401, "invalid token") if endpoint == "refused" else regions_listed(listed)
        if endpoint == "room-missing":
            project, token, error = request.getfixturevalue("livekit_no_autocreate"), publish_token(IDENTITY), \
                "STATE ERROR connect: not found"
        else:
            project, token, error = start_cluster().a, harness.wrong_secret_token(IDENTITY, room), \
                r"STATE ERROR connect: unauthorized: .+"
        start_nginx(hosted_server(hosted_ca, regions, project.port))
        program = start_hosted_vornix(token)
        assert program.wait_exit(ATTEMPT_LIMIT + SLACK) == 1
        program.stop()
        assert len(program.lines) == 3, program.lines
        assert re.fullmatch(error, program.lines[2]), program.lines
        assert regions_port.accepted == [], "a region was tried"
        assert not token_shown(program, token)
    finally:
        regions_port.close()


def forbidding_region(port: int, text: str, log: Path) -> str:
    """A region outside those the project is pinned to: 403 and `text` for the handshake and the
    validation request alike; its requests logged to `log`."""
    return (f"  server {{\n    listen {harness.LOOPBACK}:{port};\n    access_log {log} upstreams;\n"
            f"    location / {{ return 403 '{text}'; }}\n  }}\n")


def logged_paths(log: Path) -> list[str]:
    """The request paths and statuses a forbidding region logged: "/rtc 403", "/rtc/validate 403"."""
    lines = log.read_text(errors="replace").splitlines() if log.exists() else []
    return [f"{line.split()[0].split('?')[0]} {line.split()[1]}" for line in lines]


@pytest.mark.parametrize("region_b", ["lets-in", "forbids"])
def test_region_pinning_moves_on_to_an_allowed_region(region_b: str, room: str, test_dir: Path, hosted_ca,
                                                      livekit, start_nginx, start_hosted_vornix, start_listener,
                                                      publish_token) -> None:
    """The project is pinned to region b: its own URL and region a answer 403 to the handshake and
    to /rtc/validate. The join moves on through the list and gets in through b; when b forbids it
    too (forbids), it fails with the first refusal's text, the project URL's."""
    fronts = {name: (harness.free_port(), test_dir / f"region-{name}.log") for name in ("project", "a", "b")}
    servers = "".join(forbidding_region(port, f"region not allowed: {name}", log)
                      for name, (port, log) in fronts.items() if name != "b" or region_b == "forbids")
    b_url = livekit.url if region_b == "lets-in" else f"ws://{harness.LOOPBACK}:{fronts['b'][0]}"
    regions = regions_json(("a", f"ws://{harness.LOOPBACK}:{fronts['a'][0]}"), ("b", b_url))
    start_nginx(hosted_server(hosted_ca, regions_listed(regions), fronts["project"][0]) + servers)
    token = publish_token(IDENTITY)
    program = start_hosted_vornix(token)
    if region_b == "lets-in":
        listener = start_listener(LISTENER)
        s = join_station(program, listener)
        assert livekit.participant_identities(room) >= {IDENTITY}
        assert s.parent.close() == 0
    else:
        assert program.wait_exit(ATTEMPT_LIMIT + SLACK) == 1
        program.stop()
        assert program.lines[2:] == ["STATE ERROR connect: region not allowed: project"], program.lines
        assert logged_paths(fronts["b"][1]) == ["/rtc 403", "/rtc/validate 403"]
    for name in ("project", "a"):
        assert logged_paths(fronts[name][1]) == ["/rtc 403", "/rtc/validate 403"], name
    assert not token_shown(program, token)
    print("\n".join(region_debug(program)))
