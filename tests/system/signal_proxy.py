"""A fault-injecting proxy for the signalling connection between the program and a LiveKit server.

The program is given ws://127.0.0.1:<proxy.port> as its server URL; the proxy relays each TCP
connection to the server's HTTP port. WebSocket connections (RFC 6455) are relayed byte for byte
from the client, and frame by frame from the server, so that a test can:

  drop()                      close every open WebSocket: both TCP connections, no close frame
  swallow_pongs()             from now on, drop the server's pong messages on the WebSockets
                              open now (connections opened later are left alone)
  hang()                      from now on, pass nothing either way on the WebSockets open now,
                              and keep the client's side open when the server's ends: a
                              connection that died without either end noticing
  drop_after_client_message(tag)
                              close the WebSocket (as drop()) right after relaying the next client
                              message that starts with `tag` (e.g. TAG_ADD_TRACK)
  inject_leave(reason, action)
                              send SignalResponse{leave: LeaveRequest{reason, action}} to the
                              client of every open WebSocket, between two whole messages
  leave_instead_of(tag, reason, action)
                              keep the next client message that starts with `tag` from the
                              server and answer it with that forged leave instead (one-shot)
  refuse(status, body)        answer every request itself with this status and plain-text body:
                              the WebSocket upgrade is refused, /rtc/validate gets the body

and can look at `requests`: every request in order, with its target, whether it asked for a
WebSocket, and for relayed WebSockets the kind of the server's first message (join, reconnect,
leave). Tokens travel in the Authorization header, which is never recorded.

Standard library only: one thread per relayed connection, all sockets with time limits; close()
ends every connection and thread it started.
"""

from __future__ import annotations

import http
import select
import socket
import struct
import threading
import time
from dataclasses import dataclass, field
from typing import Optional

LOOPBACK = "127.0.0.1"

# SignalResponse oneof members, as the tag bytes that open the protobuf (field number << 3 | wire
# type, as a varint): the messages a test needs to recognise or forge.
TAG_JOIN = b"\x0a"  # 1 join, length-delimited
TAG_LEAVE = b"\x42"  # 8 leave, length-delimited
TAG_LEGACY_PONG = b"\x90\x01"  # 18 pong, int64 varint
TAG_RECONNECT = b"\x9a\x01"  # 19 reconnect, length-delimited
TAG_PONG_RESP = b"\xa2\x01"  # 20 pong_resp, length-delimited
# SignalRequest members (client to server)
TAG_ADD_TRACK = b"\x22"  # 4 add_track, length-delimited

FIRST_MESSAGE_KINDS = {TAG_JOIN: "join", TAG_LEAVE: "leave", TAG_RECONNECT: "reconnect"}

# LeaveRequest.Action
LEAVE_DISCONNECT = 0
LEAVE_RESUME = 1
LEAVE_RECONNECT = 2

# WebSocket opcodes (RFC 6455 section 5.2)
OP_CONTINUATION = 0x0
OP_TEXT = 0x1
OP_BINARY = 0x2

HEAD_LIMIT = 64 * 1024  # an HTTP request or response head larger than this is refused
IO_TIMEOUT = 10.0  # every blocking socket call; a relay idles in select() instead
UPSTREAM_CONNECT_TIMEOUT = 5.0
JOIN_TIMEOUT = 5.0  # threads still running at close() are given this long


def leave_message(reason: int, action: int) -> bytes:
    """SignalResponse{leave: LeaveRequest{reason, action}} as protobuf (reason 2, action 3)."""
    leave = bytes([0x10]) + _varint(reason) + bytes([0x18]) + _varint(action)
    return TAG_LEAVE + _varint(len(leave)) + leave


def server_frame(payload: bytes, opcode: int = OP_BINARY) -> bytes:
    """One unmasked, final WebSocket frame, as a server sends it (RFC 6455 section 5.2)."""
    head = bytes([0x80 | opcode])
    n = len(payload)
    if n < 126:
        head += bytes([n])
    elif n < 1 << 16:
        head += bytes([126]) + struct.pack("!H", n)
    else:
        head += bytes([127]) + struct.pack("!Q", n)
    return head + payload


def _varint(value: int) -> bytes:
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def parse_frame(buf: bytes | bytearray) -> Optional[tuple[int, int, bytes]]:
    """(frame length, first header byte, unmasked payload) of the whole frame at the start of
    `buf`, or None while it is incomplete."""
    if len(buf) < 2:
        return None
    masked = buf[1] & 0x80
    n = buf[1] & 0x7F
    head = 2
    if n == 126:
        if len(buf) < 4:
            return None
        n, head = struct.unpack("!H", buf[2:4])[0], 4
    elif n == 127:
        if len(buf) < 10:
            return None
        n, head = struct.unpack("!Q", buf[2:10])[0], 10
    key = b""
    if masked:
        key, head = bytes(buf[head:head + 4]), head + 4
    if len(buf) < head + n:
        return None
    payload = bytes(buf[head:head + n])
    if masked:
        payload = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return head + n, buf[0], payload


@dataclass
class Request:
    """One request the proxy received."""

    at: float  # time.monotonic() when its head was read
    method: str
    target: str  # path and query; the token is never in it
    websocket: bool  # it asked for a WebSocket upgrade
    status: Optional[int] = None  # the status answered, None when nothing was
    first_message: Optional[str] = None  # relayed WebSockets: join, reconnect, leave or other
    last_message_at: Optional[float] = None  # relayed WebSockets: last server message passed on

    @property
    def resume(self) -> bool:
        """A resume asks to reconnect to the participant it had (reconnect=1)."""
        return "reconnect=1" in self.target.split("?", 1)[-1].split("&")

    @property
    def validate(self) -> bool:
        return self.target.split("?", 1)[0].endswith("/validate")


@dataclass
class _WebSocketLink:
    client: socket.socket
    upstream: socket.socket
    request: Request
    lock: threading.Lock = field(default_factory=threading.Lock)
    swallow_pongs: bool = False
    hung: bool = False
    in_fragmented_message: bool = False
    pending: list[bytes] = field(default_factory=list)  # injected frames waiting for a message end
    closed: bool = False


class SignalProxy:
    """Listens on 127.0.0.1:<port> and relays to 127.0.0.1:<upstream_port>."""

    def __init__(self, upstream_port: int):
        self.upstream_port = upstream_port
        self._listen = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listen.bind((LOOPBACK, 0))
        self._listen.listen(16)
        self._listen.settimeout(0.2)
        self.port = self._listen.getsockname()[1]
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._requests: list[Request] = []
        self._links: list[_WebSocketLink] = []
        self._sockets: set[socket.socket] = set()
        self._threads: list[threading.Thread] = []
        self._refusal: Optional[tuple[int, bytes]] = None
        self._drop_after: Optional[bytes] = None
        self._answer_with_leave: Optional[tuple[bytes, bytes]] = None  # (client tag, forged frame)
        # (time.monotonic(), payload) of each client message kept from the server by leave_instead_of
        self.withheld: list[tuple[float, bytes]] = []
        self._stopping = threading.Event()
        self.swallowed = 0  # pong messages dropped so far
        self._start(self._accept_loop)

    @property
    def url(self) -> str:
        return f"ws://{LOOPBACK}:{self.port}"

    @property
    def requests(self) -> list[Request]:
        with self._lock:
            return list(self._requests)

    def websocket_requests(self) -> list[Request]:
        return [r for r in self.requests if r.websocket]

    def wait_requests(self, pred, timeout: float, what: str) -> list[Request]:
        """Waits until pred(requests) holds; AssertionError with the requests seen if it does not."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not pred(list(self._requests)):
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"proxy: {what} not seen within {timeout} s; requests: {self._requests}")
                self._changed.wait(left)
            return list(self._requests)

    # ---- faults ---------------------------------------------------------------------------

    def refuse(self, status: int, body: bytes | str) -> None:
        """Answers every later request with `status` and `body` (never relayed)."""
        self._refusal = (status, body.encode() if isinstance(body, str) else body)

    def stop_refusing(self) -> None:
        """Relays later requests again."""
        self._refusal = None

    def drop(self) -> int:
        """Closes every open WebSocket link on both sides; the number closed."""
        with self._lock:
            links = [link for link in self._links if not link.closed]
        for link in links:
            self._close_link(link)
        return len(links)

    def swallow_pongs(self) -> int:
        """Drops pongs on the WebSocket links open now; the number of links affected."""
        with self._lock:
            links = [link for link in self._links if not link.closed]
        for link in links:
            with link.lock:
                link.swallow_pongs = True
        return len(links)

    def drop_after_client_message(self, tag: bytes) -> None:
        """Arms a one-shot drop: the link that next carries a client message starting with `tag`
        is closed right after relaying it."""
        self._drop_after = tag

    def leave_instead_of(self, tag: bytes, reason: int, action: int) -> None:
        """Arms a one-shot forgery: the next client message starting with `tag` is not relayed;
        its client gets SignalResponse{leave: LeaveRequest{reason, action}} instead, as if the
        server had ended the participant right then. The link stays open."""
        self._answer_with_leave = (tag, server_frame(leave_message(reason, action)))

    def hang(self) -> int:
        """Stops the WebSocket links open now, silently; the number of links affected."""
        with self._lock:
            links = [link for link in self._links if not link.closed]
        for link in links:
            with link.lock:
                link.hung = True
        return len(links)

    def inject_leave(self, reason: int, action: int) -> int:
        """Sends a forged leave to the client of every open link; the number of links."""
        frame = server_frame(leave_message(reason, action))
        with self._lock:
            links = [link for link in self._links if not link.closed]
        return sum(self._send_to_client(link, frame) for link in links)

    def _send_to_client(self, link: _WebSocketLink, frame: bytes) -> bool:
        """Sends a forged server frame between two whole server messages; False if the link is gone."""
        with link.lock:
            if link.closed:
                return False
            try:
                if link.in_fragmented_message:
                    link.pending.append(frame)
                else:
                    link.client.sendall(frame)
            except OSError:
                return False
            return True

    def close(self) -> None:
        """Stops listening, closes every connection and waits for its threads."""
        self._stopping.set()
        self.drop()
        with self._lock:
            socks = list(self._sockets)
        for s in socks:
            _shut(s)
        for t in self._threads:
            t.join(JOIN_TIMEOUT)
        self._listen.close()

    # ---- relaying -------------------------------------------------------------------------

    def _start(self, target, *args) -> None:
        t = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(t)
        t.start()

    def _track(self, s: socket.socket) -> socket.socket:
        with self._lock:
            self._sockets.add(s)
        return s

    def _accept_loop(self) -> None:
        while not self._stopping.is_set():
            try:
                conn, _ = self._listen.accept()
            except (TimeoutError, socket.timeout):
                continue
            except OSError:
                return
            conn.settimeout(IO_TIMEOUT)
            self._start(self._serve, self._track(conn))

    def _serve(self, client: socket.socket) -> None:
        upstream = None
        try:
            head, rest = _read_head(client)
            if head is None:
                return
            lines = head.decode("latin-1").split("\r\n")
            method, target = (lines[0].split(" ") + ["", ""])[:2]
            headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
            request = Request(time.monotonic(), method, target,
                              websocket=headers.get("upgrade", "").lower() == "websocket")
            with self._changed:
                self._requests.append(request)
                self._changed.notify_all()

            refusal = self._refusal
            if refusal is not None:
                status, body = refusal
                try:
                    phrase = http.HTTPStatus(status).phrase
                except ValueError:
                    phrase = "Status"
                # Recorded before the answer goes: the client may act on it (and exit) at once.
                self._set_status(request, status)
                client.sendall(f"HTTP/1.1 {status} {phrase}\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body)
                return

            try:
                upstream = self._track(socket.create_connection((LOOPBACK, self.upstream_port),
                                                                timeout=UPSTREAM_CONNECT_TIMEOUT))
            except OSError:
                return  # the server is gone: the client sees its connection closed, no answer
            upstream.settimeout(IO_TIMEOUT)
            upstream.sendall(head + rest)
            if not request.websocket:
                self._pipe(client, upstream)
                return
            response, early = _read_head(upstream)
            if response is None:
                return
            status = int(response.split(b" ", 2)[1]) if response.count(b" ") >= 1 else 0
            self._set_status(request, status)
            client.sendall(response)
            if status != 101:
                if early:
                    client.sendall(early)
                self._pipe(client, upstream)
                return
            link = _WebSocketLink(client, upstream, request)
            with self._lock:
                self._links.append(link)
            self._relay_websocket(link, early)
        except OSError:
            pass
        finally:
            for s in (client, upstream):
                if s is not None:
                    _shut(s)
                    s.close()
                    with self._lock:
                        self._sockets.discard(s)

    def _set_status(self, request: Request, status: int) -> None:
        with self._changed:
            request.status = status
            self._changed.notify_all()

    def _pipe(self, a: socket.socket, b: socket.socket) -> None:
        """Relays bytes both ways until either side ends."""
        peer = {a: b, b: a}
        while not self._stopping.is_set():
            ready, _, _ = select.select([a, b], [], [], 0.2)
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                peer[s].sendall(data)

    def _relay_websocket(self, link: _WebSocketLink, from_server: bytes) -> None:
        buf = bytearray(from_server)
        from_client = bytearray()
        try:
            self._forward_frames(link, buf)
            upstream_open = True
            while not self._stopping.is_set() and not link.closed:
                watched = [link.client, link.upstream] if upstream_open else [link.client]
                ready, _, _ = select.select(watched, [], [], 0.2)
                for s in ready:
                    try:
                        data = s.recv(65536)
                    except OSError:
                        if not (link.hung and s is link.upstream):
                            raise
                        data = b""  # a reset from the server is kept from the client too
                    if link.hung:
                        upstream_open = upstream_open and not (s is link.upstream and not data)
                        if s is link.client and not data:
                            return
                        continue  # nothing passes, and the client is not told the server left
                    if not data:
                        return
                    if s is link.client:
                        from_client += data
                        if not self._forward_client_frames(link, from_client):
                            return
                    else:
                        buf += data
                        self._forward_frames(link, buf)
        finally:
            with link.lock:
                link.closed = True

    def _forward_client_frames(self, link: _WebSocketLink, buf: bytearray) -> bool:
        """Relays every whole client frame in `buf`; False once an armed drop has closed the link."""
        while True:
            parsed = parse_frame(buf)
            if parsed is None:
                return True
            size, b0, payload = parsed
            frame = bytes(buf[:size])
            del buf[:size]
            binary = b0 & 0x0F == OP_BINARY
            forgery = self._answer_with_leave
            if forgery is not None and binary and payload.startswith(forgery[0]):
                self._answer_with_leave = None
                self.withheld.append((time.monotonic(), payload))
                self._send_to_client(link, forgery[1])
                continue
            link.upstream.sendall(frame)
            tag = self._drop_after
            if tag is not None and binary and payload.startswith(tag):
                self._drop_after = None
                self._close_link(link)
                return False

    def _forward_frames(self, link: _WebSocketLink, buf: bytearray) -> None:
        """Passes every whole server frame in `buf` to the client, except swallowed pongs."""
        while True:
            parsed = parse_frame(buf)
            if parsed is None:
                return
            size, b0, payload = parsed
            frame = bytes(buf[:size])
            del buf[:size]
            fin, compressed, opcode = b0 & 0x80, b0 & 0x40, b0 & 0x0F
            with link.lock:
                if link.closed:
                    return
                if opcode in (OP_TEXT, OP_BINARY, OP_CONTINUATION):
                    whole = opcode == OP_BINARY and fin and not compressed
                    if whole and link.request.first_message is None:
                        kind = next((k for tag, k in FIRST_MESSAGE_KINDS.items() if payload.startswith(tag)), "other")
                        with self._changed:
                            link.request.first_message = kind
                            self._changed.notify_all()
                    if whole and link.swallow_pongs and payload[:2] in (TAG_PONG_RESP, TAG_LEGACY_PONG):
                        self.swallowed += 1
                        continue
                    link.in_fragmented_message = not fin
                    link.request.last_message_at = time.monotonic()
                link.client.sendall(frame)
                if not link.in_fragmented_message:
                    for injected in link.pending:
                        link.client.sendall(injected)
                    link.pending.clear()

    def _close_link(self, link: _WebSocketLink) -> None:
        with link.lock:
            link.closed = True
            for s in (link.client, link.upstream):
                _shut(s)


def _read_head(s: socket.socket) -> tuple[Optional[bytes], bytes]:
    """An HTTP head (through the blank line) and any bytes read past it; None if the peer ends
    first or the head is too large."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        if len(buf) > HEAD_LIMIT:
            return None, b""
        data = s.recv(65536)
        if not data:
            return None, b""
        buf += data
    end = buf.index(b"\r\n\r\n") + 4
    return buf[:end], buf[end:]


def _shut(s: socket.socket) -> None:
    try:
        s.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
