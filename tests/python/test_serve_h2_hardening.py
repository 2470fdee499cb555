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
import h2.exceptions  # noqa: E402
import h2.settings  # noqa: E402
import hyperframe.frame  # noqa: E402

pytestmark = [needs_drivers, needs_h2]
TIMEOUT = 10.0


class RawH2:
    """A client connection on a blocking socket; `request` sends a head, `response` reads one back."""

    def __init__(self, port: int) -> None:
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=True, header_encoding=None, validate_outbound_headers=False))
        self.events: list = []
        self.closed = False  # the socket ended (or refused our bytes)
        self.refused = False  # the library took no more frames (it takes none after a GOAWAY)
        self.after_close: list[bytes] = []  # frames read after that, kept raw
        self._buffer = b""
        self.conn.initiate_connection()
        self.flush()

    def flush(self) -> None:
        data = self.conn.data_to_send()
        if data and not self.closed:
            try:
                self.sock.sendall(data)
            except OSError:  # the server closed: what it sent last is still to be read
                self.closed = True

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
        # Fed one frame at a time, so that the events before a frame the library refuses (a PING
        # after a graceful GOAWAY, say) are kept, and the frames after it too, raw.
        self._buffer += data
        while len(self._buffer) >= 9:
            end = 9 + int.from_bytes(self._buffer[:3], "big")
            if len(self._buffer) < end:
                break
            frame, self._buffer = self._buffer[:end], self._buffer[end:]
            if not self.refused:
                try:
                    self.events += self.conn.receive_data(frame)
                    continue
                except h2.exceptions.ProtocolError:
                    self.refused = True
            self.after_close.append(frame)
        self.flush()
        return True

    def wait(self, predicate: Any) -> Any:
        deadline = time.monotonic() + TIMEOUT
        while True:
            for event in self.events:
                if predicate(event):
                    return event
            if time.monotonic() > deadline or not self.pump():
                return None

    def sync(self) -> bool:
        """PING round trip: once it returns True, the server has read everything sent before."""
        payload = (len(self.events) % 10**8).to_bytes(8, "big")
        try:
            self.conn.ping(payload)
        except h2.exceptions.ProtocolError:  # the library saw a GOAWAY
            return False
        self.flush()
        return self.wait(lambda e: isinstance(e, h2.events.PingAckReceived) and e.ping_data == payload) is not None

    def drain(self) -> None:
        """Reads until the server closes."""
        while self.pump():
            pass

    def statuses(self) -> dict[int, int]:
        """stream id -> the response status received, before or after a GOAWAY."""
        got = {e.stream_id: int(dict(e.headers)[b":status"]) for e in self.events
               if isinstance(e, h2.events.ResponseReceived)}
        for raw in self.after_close:
            frame, length = hyperframe.frame.Frame.parse_frame_header(memoryview(raw[:9]))
            frame.parse_body(memoryview(raw[9:9 + length]))
            if isinstance(frame, hyperframe.frame.HeadersFrame):
                got[frame.stream_id] = int(dict(self.conn.decoder.decode(frame.data, raw=True))[b":status"])
        return got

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
    pytest.importorskip("starlette")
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


# ---- abandoned streams: RST_STREAM or connection loss under a running handler ----

def error_lines(server: ServeProcess) -> list[str]:
    return [line for line in server.lines if line.startswith(("ERROR", "CRITICAL")) or "Traceback" in line]


@pytest.mark.parametrize("end_stream", [True, False], ids=["body-complete", "body-pending"])
@pytest.mark.parametrize("leave", ["rst", "close"])
def test_client_leaving_is_heard_at_once(leave: str, end_stream: bool) -> None:
    """receive() returns http.disconnect and send() raises (an OSError) as soon as the client resets
    the stream or drops the connection, whether or not the request body was over; the handler that
    then ends is no application error."""
    with ServeProcess("serve_h2_apps:app", "--http", "h2", "--timeout-abandoned", "60") as server:
        client = RawH2(server.port)
        sid = client.request("/slow", method="POST", end_stream=end_stream)
        assert wait_for(lambda: stats(server.port)["started"] == 1)
        if leave == "rst":
            client.conn.reset_stream(sid)
            client.flush()
        else:
            client.close()
        # Far below --timeout-abandoned: only the disconnect itself can have ended the handler.
        assert wait_for(lambda: stats(server.port)["finished"] == 1)
        seen = stats(server.port)
        assert (seen["disconnect"], seen["send_failed"], seen["cancelled"], seen["running"]) == (1, 1, 0, 0)
        client.close()
        assert error_lines(server) == []


def test_abandoned_connections_free_their_slots_and_handlers_are_cancelled() -> None:
    """40 connections each open a request on a handler that ignores the disconnect, reset it and
    close: each leaves the connection count at once (so a limit of 10 never refuses the 41st), and
    the stubborn handlers are cancelled after --timeout-abandoned."""
    with ServeProcess("serve_h2_apps:app", "--http", "h2", "--limit-connections", "10",
                      "--timeout-abandoned", "0.5") as server:
        tasks_before = stats(server.port)["tasks"]
        for _ in range(40):
            with RawH2(server.port) as client:
                sid = client.request("/slow?stubborn")
                assert client.sync()
                client.conn.reset_stream(sid)
                client.flush()
        assert wait_for(lambda: stats(server.port)["running"] == 0)
        seen = stats(server.port)
        assert seen["started"] == 40 and seen["cancelled"] == 40
        # A newcomer is served, and no task is left behind.
        assert wait_for(lambda: stats(server.port)["tasks"] <= tasks_before)
        assert error_lines(server) == []


@pytest.mark.parametrize("complete_between, goaway", [(False, True), (True, False)],
                         ids=["resets-only", "resets-between-completed-requests"])
def test_resets_after_the_handler_started_count_as_rapid_reset(complete_between: bool, goaway: bool) -> None:
    """HEADERS then RST_STREAM, over and over, on one connection: each reset comes after its handler
    started, and still the connection is ended with GOAWAY(ENHANCE_YOUR_CALM) within the reset budget
    (RFC 9113 section 10.5). A client that completes requests between its cancellations is not."""
    with ServeProcess("serve_h2_apps:app", "--http", "h2", "--timeout-abandoned", "0.5") as server:
        with RawH2(server.port) as client:
            def terminated() -> Any:
                return next((e for e in client.events if isinstance(e, h2.events.ConnectionTerminated)), None)

            for _ in range(100):
                if complete_between:
                    assert client.response(client.request("/"))[0] == 200
                sid = client.request("/slow?stubborn")
                if not client.sync():  # the handler runs (a reset in the same read would start none)
                    break
                client.conn.reset_stream(sid)
                client.flush()
                if terminated() is not None:
                    break
            if goaway:
                end = terminated() or client.wait(lambda e: isinstance(e, h2.events.ConnectionTerminated))
                assert end is not None and end.error_code == 11
            else:
                assert terminated() is None and client.sync()
        if goaway:
            assert stats(server.port)["started"] <= 21
            assert wait_for(lambda: any("GOAWAY (error code 11)" in line for line in server.lines))


# ---- forced shutdown: --timeout-graceful-shutdown expires under running HTTP/2 handlers ----

def test_forced_shutdown_cancels_then_closes() -> None:
    """SIGTERM with two handlers that never end: after the graceful timeout each is cancelled (one
    line each), waited for, and only then is the connection closed; nothing is destroyed pending, no
    application error, no access line for a response the client did not get, a clean exit."""
    server = ServeProcess("serve_h2_apps:app", "--http", "h2", "--timeout-graceful-shutdown", "0.5")
    with server, RawH2(server.port) as client:
        sids = [client.request("/slow?stubborn") for _ in range(2)]
        assert wait_for(lambda: stats(server.port)["started"] == 2)
        server.send_signal(signal.SIGTERM)
        assert server.proc.wait(TIMEOUT) == 0
        client.drain()
        got = client.statuses()
        server._reader.join(TIMEOUT)
        log = server.log
        for text in ("Task was destroyed", "GeneratorExit", "Event loop is closed", "Traceback", "ERROR"):
            assert text not in log, log
        cancelled = [line for line in server.lines if "cancelled GET /slow?stubborn" in line]
        assert len(cancelled) == 2, log
        access = [line for line in server.lines if '"GET /slow?stubborn HTTP/2"' in line]
        # Each access line stands for a response the client really received, with that status.
        assert sorted(int(line.rsplit(" ", 1)[1]) for line in access) == sorted(got[sid] for sid in sids if sid in got)


# ---- what the operator sees ----

@pytest.mark.parametrize("leave", ["rst", "close"])
def test_client_leaving_mid_body_is_no_application_error(leave: str) -> None:
    """A client that sends part of a body and leaves: the application hears http.disconnect and
    returns without a response, which is no error of its own (no ERROR line), however many do it."""
    with ServeProcess("serve_h2_apps:app", "--http", "h2") as server:
        for _ in range(5):
            with RawH2(server.port) as client:
                sid = client.request("/upload", method="POST", end_stream=False)
                client.conn.send_data(sid, b"part of a body")
                assert client.sync()
                if leave == "rst":
                    client.conn.reset_stream(sid)
                    client.flush()
                    assert client.sync()
        assert h2_get(server.port, "/stats")[0] == 200
        assert error_lines(server) == []


def test_refused_connections_are_logged_once_per_second() -> None:
    with ServeProcess("serve_h2_apps:app", "--http", "h2", "--limit-connections", "2") as server:
        held = [RawH2(server.port) for _ in range(2)]
        try:
            for client in held:
                assert client.wait(lambda e: isinstance(e, h2.events.RemoteSettingsChanged)) is not None
            started = time.monotonic()
            for _ in range(20):
                with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
                    assert sock.recv(100) == b""  # closed at once
            assert wait_for(lambda: any("limit-connections" in line for line in server.lines))
            seconds = time.monotonic() - started
            refused = [line for line in server.lines if "limit-connections" in line]
            assert refused[0].startswith("WARNING") and len(refused) <= seconds + 1
        finally:
            for client in held:
                client.close()


# ---- streams that make no progress (--timeout-read, --timeout-write) ----

@pytest.mark.parametrize("path, expect", [("/upload", 408), ("/echo", "reset")], ids=["no-response-yet", "responding"])
def test_stalled_request_body(path: str, expect: Any) -> None:
    """A request body that stops arriving while the application waits for it: 408 when no response
    was started, else the stream is reset; other streams of the connection are unaffected."""
    with ServeProcess("serve_h2_apps:app", "--http", "h2", "--timeout-read", "0.5") as server:
        with RawH2(server.port) as client:
            sid = client.request(path, method="POST", end_stream=False)
            client.conn.send_data(sid, b"the first part and then nothing")
            client.flush()
            if expect == 408:
                status, body = client.response(sid)
                assert (status, body) == (408, b"Request Timeout\n")
            else:
                assert client.wait(lambda e: isinstance(e, h2.events.StreamReset) and e.stream_id == sid)
            assert client.response(client.request("/"))[0] == 200
        assert wait_for(lambda: any("no request body for 0.5s" in line for line in server.lines))
        assert error_lines(server) == []


def test_client_that_reads_nothing_is_reset() -> None:
    """A client whose stream window stays at zero: the response cannot move, and after
    --timeout-write the stream is reset instead of holding the handler and its buffers."""
    with ServeProcess("serve_h2_apps:app", "--http", "h2", "--timeout-write", "0.5") as server:
        with RawH2(server.port) as client:
            client.conn.update_settings({h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
            client.flush()
            sid = client.request("/big")
            assert client.wait(lambda e: isinstance(e, h2.events.StreamReset) and e.stream_id == sid)
        assert wait_for(lambda: any("read nothing for 0.5s" in line for line in server.lines))
        assert error_lines(server) == []


# ---- h2c upgrade from HTTP/1.1 (RFC 7540 section 3.2), as `curl --http2 http://` does ----

def curl(*args: str) -> subprocess.CompletedProcess:
    path = shutil.which("curl")
    if path is None:
        pytest.skip("curl is not installed")
    return subprocess.run([path, "-sS", "--max-time", str(TIMEOUT), *args], capture_output=True, text=True,
                          timeout=TIMEOUT * 2)


UPGRADE_CASES = [
    # (curl arguments after the URL's path, expected http version the application saw, expected body)
    pytest.param("/scope", (), "2", None, id="get"),
    # A request with a body is not upgraded: served over HTTP/1.1, and so is the next one.
    pytest.param("/upload", ("--data-binary", "hello"), "1.1", {"size": 5}, id="small-body"),
    pytest.param("/upload", ("--data-binary", "x" * 5000), "1.1", {"size": 5000}, id="body-after-100-continue"),
    pytest.param("/upload", ("--data-binary", "x" * 20000), "1.1", {"size": 20000}, id="large-body-stays-http1"),
]


@pytest.mark.parametrize("path, extra, version, body", UPGRADE_CASES)
def test_curl_upgrades_to_h2c(path: str, extra: tuple, version: str, body: Optional[dict]) -> None:
    with ServeProcess("serve_h2_apps:app") as server:
        url = f"http://127.0.0.1:{server.port}"
        result = curl("--http2", "-w", "\n%{http_version} %{http_code}\n", *extra, url + path, url + "/scope")
        assert result.returncode == 0, result.stderr
        lines = result.stdout.split("\n")
        first, last = json.loads(lines[0]), json.loads(lines[2])
        assert lines[1] == f"{'2' if version == '2' else '1.1'} 200"
        if body is None:
            assert first["http_version"] == "2" and first["headers"][0] == ["host", f"127.0.0.1:{server.port}"]
        else:
            assert first == body
        # The second request reuses the connection: on HTTP/2 it is stream 3.
        assert last["http_version"] == version and lines[3] == f"{'2' if version == '2' else '1.1'} 200"
        assert error_lines(server) == []


@pytest.mark.parametrize("fields", [
    pytest.param({"Upgrade": "h2c", "Connection": "Upgrade"}, id="no-settings"),
    pytest.param({"Upgrade": "h2c", "Connection": "Upgrade, HTTP2-Settings", "HTTP2-Settings": "AAM*"}, id="bad-settings"),
    pytest.param({"Upgrade": "h2c", "HTTP2-Settings": "AAMAAABk"}, id="settings-not-a-connection-option"),
    pytest.param({"Upgrade": "IRC/6.9", "Connection": "Upgrade"}, id="other-protocol"),
])
def test_improper_upgrade_is_served_as_http1(fields: dict) -> None:
    with ServeProcess("serve_h2_apps:app") as server:
        with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
            head = "".join(f"{k}: {v}\r\n" for k, v in fields.items())
            sock.sendall(f"GET /scope HTTP/1.1\r\nHost: a\r\n{head}Connection: close\r\n\r\n".encode())
            data = b""
            while chunk := sock.recv(65536):
                data += chunk
        assert data.startswith(b"HTTP/1.1 200"), data[:200]
        assert json.loads(data.partition(b"\r\n\r\n")[2])["http_version"] == "1.1"


@pytest.mark.parametrize("authority, fields, status", [
    pytest.param("good.example", (), 200, id="allowed"),
    pytest.param("evil.example", (), 400, id="not-allowed"),
    pytest.param("good.example", (("host", "evil.example"),), 400, id="host-contradicts"),
    pytest.param("evil.example", (("host", "good.example"),), 400, id="authority-contradicts"),
])
def test_django_allowed_hosts_over_h2(authority: str, fields: tuple, status: int) -> None:
    pytest.importorskip("django")
    with ServeProcess("serve_h2_django:app", "--http", "h2", "--lifespan", "off") as server:
        got, body = h2_get(server.port, "/where", authority=authority, headers=fields)
        assert got == status, body
        if status == 200:
            assert body == b"http://good.example/where"


def test_requests_reset_in_the_read_that_brought_them_never_run() -> None:
    """HEADERS and RST_STREAM sent together: no handler starts, and the state's budget for requests
    cancelled before they were accepted ends the connection (RFC 9113 section 10.5)."""
    with ServeProcess("serve_h2_apps:app", "--http", "h2") as server:
        with RawH2(server.port) as client:
            for _ in range(100):
                client.conn.reset_stream(client.request("/slow?stubborn"))
            client.flush()
            end = client.wait(lambda e: isinstance(e, h2.events.ConnectionTerminated))
            assert end is not None and end.error_code == 11
        # Only where a read boundary falls between a HEADERS and its RST_STREAM can a handler start.
        assert stats(server.port)["started"] <= 10
