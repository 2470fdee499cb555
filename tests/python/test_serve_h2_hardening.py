"""`kestrun serve` over HTTP/2 against clients that lie, leave, stall or flood, driven by a raw peer
(the `h2` library on a blocking socket) so each frame is the test's choice. Each test starts its own
server process (tests/python/serve_h2_apps.py) on port 0 and stops it by pid."""

from __future__ import annotations

import json
import shutil
import signal
import socket
import subprocess
import time
from typing import Any, Optional

import pytest

from serve_util import ServeProcess, needs_drivers, needs_h2, wait_for

h2 = pytest.importorskip("h2")
import h2.config  # noqa: E402
import h2.connection  # noqa: E402
import h2.events  # noqa: E402

pytestmark = [needs_drivers, needs_h2]
TIMEOUT = 10.0


class RawH2:
    """A client connection on a blocking socket; `request` sends a head, `response` reads one back."""

    def __init__(self, port: int) -> None:
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=True, header_encoding=None, validate_outbound_headers=False))
        self.conn.initiate_connection()
        self.flush()
        self.events: list = []
        self.closed = False

    def flush(self) -> None:
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, path: str, *, authority: Optional[str] = "good.example", headers: tuple = (),
                method: str = "GET", end_stream: bool = True) -> int:
        sid = self.conn.get_next_available_stream_id()
        fields = [(":method", method), (":scheme", "http"), (":path", path)]
        if authority is not None:
            fields.append((":authority", authority))
        self.conn.send_headers(sid, fields + list(headers), end_stream=end_stream)
        self.flush()
        return sid

    def pump(self) -> bool:
        """Reads once; False once the server closed."""
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, socket.timeout):
            data = b""
        if not data:
            self.closed = True
            return False
        self.events += self.conn.receive_data(data)
        self.flush()
        return True

    def wait(self, predicate: Any) -> Any:
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            for event in self.events:
                if predicate(event):
                    return event
            if self.closed or not self.pump():
                break
        for event in self.events:
            if predicate(event):
                return event
        return None

    def response(self, sid: int) -> tuple[int, bytes]:
        """(status, body) of stream `sid`; the body is read to its end."""
        head = self.wait(lambda e: isinstance(e, h2.events.ResponseReceived) and e.stream_id == sid)
        assert head is not None, f"no response on stream {sid}: {self.events}"
        self.wait(lambda e: isinstance(e, (h2.events.StreamEnded, h2.events.StreamReset)) and e.stream_id == sid)
        body = b"".join(e.data for e in self.events if isinstance(e, h2.events.DataReceived) and e.stream_id == sid)
        for e in self.events:
            if isinstance(e, h2.events.DataReceived) and e.stream_id == sid:
                self.conn.acknowledge_received_data(e.flow_controlled_length, sid)
        self.flush()
        return int(dict(head.headers)[b":status"]), body

    def close(self) -> None:
        self.sock.close()

    def __enter__(self) -> "RawH2":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()


def h2_get(port: int, path: str, **kwargs: Any) -> tuple[int, bytes]:
    with RawH2(port) as client:
        return client.response(client.request(path, **kwargs))


def stats(port: int) -> dict:
    status, body = h2_get(port, "/stats")
    assert status == 200
    return json.loads(body)


# ---- :authority is the request's Host (RFC 9113 section 8.3.1) ----

HOST_CASES = [
    # (authority, extra fields, expected status, expected host the application sees)
    pytest.param("good.example", (), 200, "good.example", id="authority-only"),
    pytest.param("good.example:8443", (), 200, "good.example:8443", id="authority-with-port"),
    pytest.param("good.example", (("host", "good.example"),), 200, "good.example", id="host-agrees"),
    pytest.param("good.example", (("host", "GOOD.example"),), 200, "GOOD.example", id="host-agrees-case"),
    pytest.param("good.example", (("host", "evil.example"),), 400, None, id="host-disagrees"),
    pytest.param("evil.example", (), 400, None, id="untrusted-authority"),
    pytest.param(None, (("host", "good.example"),), 200, "good.example", id="host-only"),
    pytest.param("good.example", (("host", "good.example"), ("host", "good.example")), 400, None, id="two-hosts"),
]


@pytest.mark.parametrize("authority, fields, status, host", HOST_CASES)
def test_authority_is_the_host_starlette_checks(authority: Optional[str], fields: tuple, status: int,
                                                host: Optional[str]) -> None:
    """Starlette's TrustedHostMiddleware serves h2 requests for its name and no other, whichever of
    :authority and Host names it; url_for builds from the request's host, not the bind address."""
    with ServeProcess("serve_h2_apps:trusted", "--http", "h2") as server:
        got, body = h2_get(server.port, "/where", authority=authority, headers=fields)
        assert got == status, body
        if status == 200:
            seen = json.loads(body)
            assert seen["host"] == host
            assert seen["url"] == f"http://{host}/where"
            assert seen["url_for"] == f"http://{host}/where"
            assert seen["server"] == ["127.0.0.1", server.port]


def test_host_comes_first_in_the_scope() -> None:
    with ServeProcess("serve_h2_apps:app", "--http", "h2") as server:
        got, body = h2_get(server.port, "/scope", headers=(("accept", "*/*"),))
        assert got == 200
        assert json.loads(body)["headers"][:2] == [["host", "good.example"], ["accept", "*/*"]]


def test_disagreeing_host_is_refused_by_the_server() -> None:
    """An application without a host check of its own (Django's ALLOWED_HOSTS reads Host) never sees
    a request whose Host contradicts its :authority."""
    with ServeProcess("serve_h2_apps:app", "--http", "h2") as server:
        got, _ = h2_get(server.port, "/scope", headers=(("host", "evil.example"),))
        assert got == 400
        assert h2_get(server.port, "/scope", headers=(("host", "good.example"),))[0] == 200
