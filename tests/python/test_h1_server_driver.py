"""The HTTP/1 server connection driver (kestrun._h1_server) against real clients.

Each server runs on its own event loop (the default loop, and uvloop when installed) in a daemon
thread, on an ephemeral loopback port. Clients: raw sockets, h11 (a strict client), http.client,
curl and wrk. Every socket and subprocess has a timeout.
"""

import asyncio
import contextlib
import gc
import hashlib
import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import h11
import pytest

from conftest import needs_true_memory_figures
from kestrun import HeaderMap
from kestrun._h1_server import H1Config, H1Server

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))

import h1_server  # noqa: E402

TIMEOUT = 5.0
EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "h1_server.py"

try:
    import uvloop
except ImportError:  # pragma: no cover - uvloop is in requirements-dev.txt
    uvloop = None  # type: ignore[assignment]

LOOPS = ["asyncio", pytest.param("uvloop", marks=pytest.mark.skipif(uvloop is None, reason="uvloop missing"))]


# ---- a driver server in a thread ----

class Running:
    """An H1Server with `handler` on its own loop in a daemon thread."""

    def __init__(self, handler, config, loop_kind):
        self.driver = H1Server(handler, config)
        self.loop = uvloop.new_event_loop() if loop_kind == "uvloop" else asyncio.new_event_loop()
        self.port = None
        self._listener = None
        self._ready = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        assert self._ready.wait(TIMEOUT)

    def _run(self):
        asyncio.set_event_loop(self.loop)

        async def start():
            self._listener = await self.loop.create_server(self.driver, "127.0.0.1", 0)
            self.port = self._listener.sockets[0].getsockname()[1]
            self._ready.set()

        self.loop.run_until_complete(start())
        self.loop.run_forever()
        self.loop.run_until_complete(self.loop.shutdown_asyncgens())
        self.loop.close()

    def call(self, function, *args):
        """Runs function(*args) on the server's loop; returns its result."""
        future = asyncio.run_coroutine_threadsafe(_call(function, *args), self.loop)
        return future.result(TIMEOUT)

    def connections(self):
        return self.call(lambda: len(self.driver.connections))

    def tasks(self):
        """Tasks on the server's loop, other than the one asking."""
        return self.call(lambda: len([t for t in asyncio.all_tasks(self.loop)
                                      if not t.done() and t is not asyncio.current_task(self.loop)]))

    def stop(self):
        async def close():
            assert self._listener is not None
            self._listener.close()
            self.driver.close_all()
            await asyncio.sleep(0)

        asyncio.run_coroutine_threadsafe(close(), self.loop).result(TIMEOUT)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self._thread.join(TIMEOUT)


async def _call(function, *args):
    return function(*args)


@contextlib.contextmanager
def serving(handler, loop_kind="asyncio", **config):
    running = Running(handler, H1Config(**config), loop_kind)
    try:
        yield running
    finally:
        running.stop()


def wait_until(predicate, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_all(sock):
    """Reads until the server closes; returns the bytes."""
    received = bytearray()
    while True:
        try:
            chunk = sock.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        received += chunk
    return bytes(received)


def exchange(port, data, *, piece=None):
    with connect(port) as sock:
        if piece is None:
            sock.sendall(data)
        else:
            for start in range(0, len(data), piece):
                sock.sendall(data[start:start + piece])
        return read_all(sock)


def split_responses(raw):
    """Splits raw HTTP/1.1 responses with h11: [(status, headers dict, body, trailers)]."""
    conn = h11.Connection(h11.CLIENT)
    out = []
    conn.receive_data(raw)
    while True:
        # h11 wants a request for each response: feed a dummy request to advance the client state.
        conn.send(h11.Request(method="GET", target="/", headers=[("host", "t")]))
        conn.send(h11.EndOfMessage())
        response, body, trailers = None, bytearray(), []
        while True:
            event = conn.next_event()
            if event is h11.NEED_DATA:
                if conn.their_state is h11.DONE or raw == b"":
                    break
                conn.receive_data(b"")
                continue
            if isinstance(event, h11.Response):
                response = event
            elif isinstance(event, h11.Data):
                body += event.data
            elif isinstance(event, h11.EndOfMessage):
                trailers = [(n.decode(), v.decode()) for n, v in event.headers]
                break
            elif isinstance(event, h11.ConnectionClosed):
                break
        if response is None:
            break
        out.append((response.status_code, {n.decode(): v.decode() for n, v in response.headers}, bytes(body),
                    trailers))
        if conn.our_state is h11.MUST_CLOSE or conn.their_state is not h11.DONE:
            break
        conn.start_next_cycle()
    return out


# ---- handlers used by several tests ----

async def hello(request):
    request.respond(200, HeaderMap([("content-type", "text/plain")]), b"hello " + request.target.encode())


async def echo(request):
    body = await request.body()
    fields = [("x-trailers", repr(request.trailers.items() if request.trailers else None))]
    request.respond(200, HeaderMap(fields), body)


# ---- h11, a strict client ----

class H11Client:
    """h11 over a blocking socket: it refuses any response that breaks RFC 9112."""

    def __init__(self, sock):
        self.sock = sock
        self.conn = h11.Connection(h11.CLIENT)

    def roundtrip(self, method, target, headers=(), body=None, trailers=None):
        headers = [("host", "t"), *headers]
        events: list[h11.Event] = [h11.Request(method=method, target=target, headers=headers)]
        if body is not None:
            events += [h11.Data(data=piece) for piece in body]
        events.append(h11.EndOfMessage(headers=trailers or []))
        for event in events:
            self.sock.sendall(self.conn.send(event))
        response, data, end = None, bytearray(), None
        while end is None:
            event = self.conn.next_event()
            if event is h11.NEED_DATA:
                self.conn.receive_data(self.sock.recv(65536))
            elif isinstance(event, h11.Response):
                response = event
            elif isinstance(event, h11.Data):
                data += event.data
            elif isinstance(event, h11.EndOfMessage):
                end = event
        self.conn.start_next_cycle()
        assert response is not None
        return response.status_code, dict(response.headers), bytes(data), list(end.headers)


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_h11_strict_client_keep_alive(loop_kind):
    async def handler(request):
        if request.target == "/stream":
            request.start(200, HeaderMap([("trailer", "x-sum")]))
            for piece in (b"one ", b"two ", b"three"):
                await request.send(piece)
            await request.send_trailers(HeaderMap([("x-sum", "13")]))
        else:
            await echo(request)

    with serving(handler, loop_kind) as running, connect(running.port) as sock:
        client = H11Client(sock)
        status, headers, body, _ = client.roundtrip("GET", "/a")
        assert (status, headers[b"content-length"], body) == (200, b"0", b"")
        status, _, body, _ = client.roundtrip("POST", "/b", [("content-length", "5")], [b"hello"])
        assert (status, body) == (200, b"hello")
        status, headers, body, _ = client.roundtrip("POST", "/c", [("transfer-encoding", "chunked")], [b"abc", b"defg"],
                                                    trailers=[("x-in", "1")])
        assert (body, headers[b"x-trailers"]) == (b"abcdefg", b"[('x-in', b'1')]")
        status, headers, body, trailers = client.roundtrip("GET", "/stream", [("te", "trailers")])
        assert (body, trailers, headers[b"transfer-encoding"]) == (b"one two three", [(b"x-sum", b"13")], b"chunked")


def test_h11_strict_client_against_the_example(example):
    with connect(example.port) as sock:
        client = H11Client(sock)
        status, headers, body, _ = client.roundtrip("GET", "/hello-world")
        assert (status, headers[b"content-type"], body) == (200, b"text/plain", b"Hello, world!")
        status, headers, body, _ = client.roundtrip("HEAD", "/hello-world")
        assert (status, headers[b"content-length"], body) == (200, b"13", b"")
        payload = [os.urandom(1000), b"", os.urandom(70000)]
        status, headers, body, trailers = client.roundtrip(
            "PUT", "/echo", [("transfer-encoding", "chunked"), ("te", "trailers")], payload, trailers=[("x-a", "1")])
        assert body == b"".join(payload) and headers[b"trailer"] == b"x-checksum"
        assert trailers == [(b"x-checksum", hashlib.sha256(body).hexdigest().encode())]
        status, _, body, _ = client.roundtrip("POST", "/echo", [("content-length", "3")], [b"abc"])
        assert (status, body) == (200, b"abc")
        status, _, body, trailers = client.roundtrip("GET", "/stream")
        assert (body, trailers) == (b"first line\nsecond line\nthird line\n", [])
        status, _, body, _ = client.roundtrip("POST", "/unread", [("content-length", "4")], [b"abcd"])
        assert (status, body) == (200, b"not read")
        status, _, body, _ = client.roundtrip("GET", "/after-unread")
        assert body.startswith(b"GET /after-unread HTTP/1.1\n")


# ---- pipelining ----

def pipelined_burst():
    requests, expected = [], []
    for i in range(16):
        if i % 3 == 1:
            body = b"body-%d" % i
            requests.append(b"POST /p%d HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n%s" % (i, len(body), body))
            expected.append(body)
        elif i % 3 == 2:
            requests.append(b"PUT /p%d HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                            b"3\r\nabc\r\n2\r\n%02d\r\n0\r\n\r\n" % (i, i))
            expected.append(b"abc%02d" % i)
        else:
            requests.append(b"GET /p%d HTTP/1.1\r\nHost: t\r\n\r\n" % i)
            expected.append(b"")
    requests[-1] = requests[-1].replace(b"Host: t\r\n", b"Host: t\r\nConnection: close\r\n", 1)
    return b"".join(requests), expected


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("piece", [None, 1], ids=["one-send", "byte-by-byte"])
def test_sixteen_pipelined_requests_answered_in_order(loop_kind, piece):
    order = []

    async def handler(request):
        order.append(request.target)
        if request.target == "/p3":
            await asyncio.sleep(0.05)  # a slow answer must not let later ones overtake it
        await echo(request)

    burst, expected = pipelined_burst()
    with serving(handler, loop_kind) as running:
        responses = split_responses(exchange(running.port, burst, piece=piece))
    assert [body for _, _, body, _ in responses] == expected
    assert order == ["/p%d" % i for i in range(16)]


# ---- bad input ----

@pytest.mark.parametrize("request_bytes, status_line", [
    (b"GET / HTTP/1.1\r\nBad Header: x\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
    (b"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
    (b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n", b"HTTP/1.1 414 URI Too Long\r\n"),
    (b"GET / HTTP/1.1\r\n" + b"".join(b"x-%d: 1\r\n" % i for i in range(101)) + b"\r\n",
     b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
    (b"GET / HTTP/1.1\r\nx-big: " + b"v" * 20000, b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
    # Over the head cap but complete, in one send: refused like a head still arriving.
    (b"GET / HTTP/1.1\r\nHost: t\r\nx-big: " + b"v" * 20000 + b"\r\n\r\n",
     b"HTTP/1.1 431 Request Header Fields Too Large\r\n"),
    (b"GET / HTTP/2.0\r\nHost: t\r\n\r\n", b"HTTP/1.1 505 HTTP Version Not Supported\r\n"),
    (b"GET / HTTP/3.1\r\nHost: t\r\n\r\n", b"HTTP/1.1 505 HTTP Version Not Supported\r\n"),
    (b"GET / HTTP/1.x\r\nHost: t\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
    (b"GET / FTP/1.1\r\nHost: t\r\n\r\n", b"HTTP/1.1 400 Bad Request\r\n"),
    (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", b""),
], ids=["header-name", "bare-cr", "414", "431-count", "431-size", "431-size-complete", "505", "505-major", "bad-version",
        "not-http", "h2-preface"])
@pytest.mark.parametrize("loop_kind", LOOPS)
def test_bad_heads_answered_exactly_then_closed(loop_kind, request_bytes, status_line):
    served = []

    async def handler(request):
        served.append(request.target)
        await hello(request)

    with serving(handler, loop_kind, max_head_size=16384) as running:
        raw = exchange(running.port, b"GET /ok HTTP/1.1\r\nHost: t\r\n\r\n" + request_bytes)
        assert wait_until(lambda: running.connections() == 0)
    first, _, error = raw.partition(b"hello /ok")
    assert first.startswith(b"HTTP/1.1 200 OK\r\n") and served == ["/ok"]
    assert error.startswith(status_line)  # exchange() returning means the server closed
    if status_line:
        head, _, body = error.partition(b"\r\n\r\n")
        assert b"\r\nconnection: close\r\n" in head + b"\r\n"
        length = re.search(rb"content-length: (\d+)", head)
        assert length is not None and len(body) == int(length.group(1))
    else:
        assert error == b""


# Pairs of requests in one send. Where the first request's framing is ambiguous, the second must
# never be served as part of the first (nor be smuggled in as a request of its own).
SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"


@pytest.mark.parametrize("first, statuses, served", [
    # CL.CL: two different lengths.
    (b"POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nContent-Length: 40\r\n\r\nabcd", [400], []),
    # CL.TE and TE.CL: chunked wins, and the connection is not reused.
    (b"POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     [200], [("/a", b"abc")]),
    (b"POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     [200], [("/a", b"abc")]),
    # Transfer-Encoding obfuscations.
    (b"POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", [400], []),
    (b"POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding : chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", [400], []),
    (b"POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n3\r\nabc\r\n0\r\n\r\n", [400], []),
    (b"POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     [400], []),
    (b"POST /a HTTP/1.0\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", [400], []),
    # Bare CR inside the head, obsolete line folding.
    (b"POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 3\rX: y\r\n\r\nabc", [400], []),
    (b"POST /a HTTP/1.1\r\nHost: t\r\nX: a\r\n b\r\nContent-Length: 3\r\n\r\nabc", [400], []),
    # Chunk-size overflow and a line feed in a chunk extension: the body is refused.
    (b"POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1FFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n",
     [400], [("/a", "error")]),
    (b"POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3;x\nabc\r\n0\r\n\r\n", [400], [("/a", "error")]),
    # Bare LF line ends are legal (RFC 9112 section 2.2): both requests are served, separately.
    (b"POST /a HTTP/1.1\nHost: t\nContent-Length: 3\n\nabc", [200, 200], [("/a", b"abc"), ("/smuggled", b"")]),
], ids=["cl-cl", "cl-te", "te-cl", "te-xchunked", "te-space-colon", "te-identity-last", "te-two-fields",
        "te-http10", "bare-cr", "obs-fold", "chunk-overflow", "lf-in-extension", "bare-lf-ok"])
def test_smuggling_pairs(first, statuses, served):
    seen = []

    async def handler(request):
        try:
            body = await request.body()
        except Exception:  # noqa: BLE001 - recorded; the driver answers the broken body below
            seen.append((request.target, "error"))
            request.respond(400, None, b"bad body")
            return
        seen.append((request.target, body))
        request.respond(200, None, body)

    with serving(handler) as running:
        responses = split_responses(exchange(running.port, first + SMUGGLED))
    assert [status for status, _, _, _ in responses] == statuses
    assert seen == served


# ---- timeouts ----

@pytest.mark.parametrize("loop_kind", LOOPS)
def test_head_trickled_one_byte_at_a_time_is_cut_off(loop_kind):
    with serving(hello, loop_kind, header_timeout=0.6, keep_alive_timeout=30) as running, \
            connect(running.port) as sock:
        # A whole head in time is served (the deadline is not a per-byte one).
        sock.sendall(b"GET /in-time HTTP/1.1\r\n")
        time.sleep(0.2)
        sock.sendall(b"Host: t\r\n\r\n")
        assert sock.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n")
        started = time.monotonic()
        closed_after = None
        for byte in b"GET /slow HTTP/1.1\r\nHost: t\r\nX-Slow: " + b"a" * 100:
            try:
                sock.sendall(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                closed_after = time.monotonic() - started
                break
            sock.settimeout(0.2)
            try:
                if sock.recv(65536) == b"":
                    closed_after = time.monotonic() - started
                    break
            except socket.timeout:
                pass
            except ConnectionResetError:
                closed_after = time.monotonic() - started
                break
        assert closed_after is not None and 0.4 < closed_after < 3.0
        assert wait_until(lambda: running.connections() == 0)


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_partial_head_behind_a_pipelined_request_has_a_deadline(loop_kind):
    # Each head's deadline runs from its own first byte: the head of /b left in the buffer behind
    # /a gets a whole header_timeout, not what was left of /a's.
    with serving(hello, loop_kind, header_timeout=0.6, keep_alive_timeout=30) as running, \
            connect(running.port) as sock:
        sock.sendall(b"GET /a HTTP/1.1\r\nHost: t\r\n")
        time.sleep(0.35)
        sock.sendall(b"\r\nGET /b HTTP/1.1\r\nHo")
        started = time.monotonic()
        raw = read_all(sock)
        assert 0.45 < time.monotonic() - started < 3.0
    assert raw.startswith(b"HTTP/1.1 200 OK\r\n") and raw.endswith(b"hello /a")


def test_keep_alive_disabled_closes_after_each_response():
    with serving(hello, keep_alive=False, title_case_headers=True) as running:
        raw = exchange(running.port, b"GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\n\r\n")
    assert raw.startswith(b"HTTP/1.1 200 OK\r\n") and raw.endswith(b"hello /a")  # /b is never served
    assert b"\r\nConnection: close\r\n" in raw


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_idle_keep_alive_connection_closed_after_timeout(loop_kind):
    with serving(hello, loop_kind, keep_alive_timeout=0.3) as running, connect(running.port) as sock:
        sock.sendall(b"GET /a HTTP/1.1\r\nHost: t\r\n\r\n")
        started = time.monotonic()
        raw = read_all(sock)
        assert 0.2 < time.monotonic() - started < 3.0
        assert raw.startswith(b"HTTP/1.1 200 OK\r\n") and raw.endswith(b"hello /a")
        assert wait_until(lambda: running.connections() == 0)


# ---- request bodies ----

@pytest.mark.parametrize("loop_kind", LOOPS)
def test_slow_reader_pauses_the_transport(loop_kind):
    held = []

    async def handler(request):
        total = 0
        while piece := await request.read():
            total += len(piece)
            held.append(request.connection._decoder.buffered)
            await asyncio.sleep(0.002)
        request.respond(200, None, b"%d" % total)

    body = b"x" * (4 << 20)
    with serving(handler, loop_kind, read_high_water=65536) as running, connect(running.port) as sock:
        sock.sendall(b"POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
        sock.sendall(body)
        raw = read_all(sock)
    assert raw.endswith(b"\r\n\r\n%d" % len(body))
    # Paused at the high-water mark, the transport holds at most one more read (256 KiB) beyond it.
    assert max(held) < 65536 + 262144


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_expect_continue_only_when_the_body_is_read(loop_kind):
    async def handler(request):
        if request.target == "/read":
            await echo(request)
        else:
            request.respond(200, None, b"not read")

    with serving(handler, loop_kind) as running, connect(running.port) as sock:
        sock.sendall(b"POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")
        assert sock.recv(25) == b"HTTP/1.1 100 Continue\r\n\r\n"
        sock.sendall(b"hello")
        first = sock.recv(65536)
        assert first.startswith(b"HTTP/1.1 200 OK\r\n") and first.endswith(b"hello")
        # Not read: no interim response; the unsent body means the connection cannot be reused.
        sock.sendall(b"POST /skip HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")
        raw = read_all(sock)
    assert raw.startswith(b"HTTP/1.1 200 OK\r\n") and raw.endswith(b"not read") and b"100 Continue" not in raw
    assert b"\r\nconnection: close\r\n" in raw


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_unread_small_body_is_drained_and_the_connection_reused(loop_kind):
    async def handler(request):
        request.respond(200, None, b"ok " + request.target.encode())

    body = b"z" * 100000
    with serving(handler, loop_kind) as running:
        raw = exchange(running.port, b"POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n%s"
                       b"GET /b HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n" % (len(body), body))
    assert [body for _, _, body, _ in split_responses(raw)] == [b"ok /a", b"ok /b"]


def rss_peak_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        peak = re.search(r"VmHWM:\s+(\d+)", status.read())
        assert peak is not None
        return int(peak.group(1))


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs /proc")
@needs_true_memory_figures
def test_ten_mib_body_to_a_handler_that_never_reads_it():
    proc = subprocess.Popen([sys.executable, str(EXAMPLE), "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env={**os.environ})
    try:
        assert proc.stdout is not None
        line = proc.stdout.readline().decode()
        listening = re.search(r":(\d+)/", line)
        assert listening is not None
        port = int(listening.group(1))
        with connect(port) as sock:  # warm up: the interpreter's own peak comes first
            sock.sendall(b"GET /hello-world HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
            read_all(sock)
        before = rss_peak_kib(proc.pid)
        body = b"b" * (10 << 20)
        with connect(port) as sock:
            sock.sendall(b"POST /unread HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % len(body))
            sent = 0
            try:
                while sent < len(body):
                    sent += sock.send(body[sent:sent + 65536])
            except (BrokenPipeError, ConnectionResetError):
                pass
            raw = read_all(sock)
        assert raw.startswith(b"HTTP/1.1 200 OK\r\n") and raw.endswith(b"not read")
        assert rss_peak_kib(proc.pid) - before < 4096
    finally:
        proc.terminate()
        proc.wait(TIMEOUT)


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("body, error", [
    (b"5\r\nhel", "H1IncompleteMessageError"),  # the client hangs up mid-body
    (b"5\r\nhelloXX", "H1BodyError"),  # a malformed body from a client still there
], ids=["hung-up", "malformed"])
def test_body_errors_tell_a_gone_client_from_a_broken_body(loop_kind, body, error):
    seen = []

    async def handler(request):
        try:
            await request.body()
        except Exception as exc:  # noqa: BLE001 - the class is what the test checks
            seen.append(type(exc).__name__)
            request.respond(400, None, b"bad body")

    with serving(handler, loop_kind) as running, connect(running.port) as sock:
        sock.sendall(b"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + body)
        if error == "H1IncompleteMessageError":
            time.sleep(0.05)
            sock.shutdown(socket.SHUT_WR)
        raw = read_all(sock)
        assert wait_until(lambda: seen == [error])
        sock.close()
        assert wait_until(lambda: running.connections() == 0)
    if error == "H1BodyError":
        assert raw.startswith(b"HTTP/1.1 400 Bad Request\r\n") and b"\r\nconnection: close\r\n" in raw


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("half_close", [True, False])
def test_half_closed_client(loop_kind, half_close):
    events = []

    async def handler(request):
        try:
            await asyncio.sleep(0.1)
            request.respond(200, None, b"still here")
            events.append("answered")
        except asyncio.CancelledError:
            events.append("cancelled")
            raise

    with serving(handler, loop_kind, half_close=half_close) as running, connect(running.port) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: t\r\n\r\n")
        sock.shutdown(socket.SHUT_WR)  # as `nc -N` does: the request is all the client sends
        raw = read_all(sock)
        assert wait_until(lambda: len(events) == 1)
        assert wait_until(lambda: running.connections() == 0)
    if half_close:
        assert events == ["answered"] and raw.endswith(b"still here")
    else:
        assert events == ["cancelled"] and raw == b""


# ---- responses ----

@pytest.mark.parametrize("loop_kind", LOOPS)
def test_slow_client_makes_send_wait(loop_kind):
    sizes = []

    async def handler(request):
        request.start(200, None, content_length=200 * 65536)
        transport = request.connection._transport
        for _ in range(200):
            await request.send(b"r" * 65536)
            sizes.append(transport.get_write_buffer_size())
        await request.send(more=False)

    with serving(handler, loop_kind, write_high_water=65536, write_low_water=16384) as running, \
            connect(running.port) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        sock.sendall(b"GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        time.sleep(0.3)  # not reading: the server's writes must stop at the high-water mark
        stalled = len(sizes)
        raw = read_all(sock)
    assert stalled < 100
    assert len(raw.partition(b"\r\n\r\n")[2]) == 200 * 65536
    assert max(sizes) <= 65536 + 65536


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_client_gone_mid_response_cancels_the_handler(loop_kind):
    events = []

    async def handler(request):
        request.start(200, None)
        try:
            while True:
                await request.send(b"tick\n")
                await asyncio.sleep(0.01)
        except asyncio.CancelledError:
            events.append("cancelled")
            raise

    with serving(handler, loop_kind) as running:
        for _ in range(3):
            with connect(running.port) as sock:
                sock.sendall(b"GET /forever HTTP/1.1\r\nHost: t\r\n\r\n")
                assert sock.recv(65536).startswith(b"HTTP/1.1 200 OK\r\n")
        assert wait_until(lambda: events == ["cancelled"] * 3)
        assert wait_until(lambda: running.connections() == 0 and running.tasks() == 0)


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_disconnect_signal(loop_kind):
    seen = []

    async def handler(request):
        if request.target == "/wait":
            await request.wait_disconnected()
            seen.append(("gone", request.disconnected))
            return
        request.respond(200, None, b"done")
        await request.wait_disconnected()  # over at once: the response is complete
        seen.append(("complete", request.disconnected))

    with serving(handler, loop_kind, cancel_on_disconnect=False) as running:
        assert exchange(running.port, b"GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n").endswith(b"done")
        with connect(running.port) as sock:
            sock.sendall(b"GET /wait HTTP/1.1\r\nHost: t\r\n\r\n")
            time.sleep(0.1)
        assert wait_until(lambda: len(seen) == 2)
    assert seen == [("complete", False), ("gone", True)]


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_on_disconnect_callbacks_and_abort(loop_kind):
    seen = []

    async def handler(request):
        request.on_disconnect(lambda: seen.append((request.target, request.disconnected)))
        if request.target == "/abort":
            request.start(200, None, content_length=100)
            await request.send(b"partial")
            request.abort()
            return
        if request.target == "/wait":
            await asyncio.sleep(30)
        request.respond(200, None, b"done")

    with serving(handler, loop_kind, cancel_on_disconnect=False) as running:
        assert exchange(running.port, b"GET /ok HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n").endswith(b"done")
        raw = exchange(running.port, b"GET /abort HTTP/1.1\r\nHost: t\r\n\r\n")
        head, _, body = raw.partition(b"\r\n\r\n")
        assert b"content-length: 100" in head and body == b"partial"  # cut short, then closed
        with connect(running.port) as sock:
            sock.sendall(b"GET /wait HTTP/1.1\r\nHost: t\r\n\r\n")
            time.sleep(0.1)
        assert wait_until(lambda: len(seen) == 3)
        assert wait_until(lambda: running.connections() == 0)
    assert seen == [("/ok", False), ("/abort", False), ("/wait", True)]


class FakeTransport:
    """Just enough of a transport to drive a connection without sockets."""

    def __init__(self):
        self.written = 0
        self.closed = False

    def write(self, data):
        self.written += len(data)

    def get_extra_info(self, name, default=None):
        return {"peername": ("127.0.0.1", 1), "sockname": ("127.0.0.1", 2)}.get(name, default)

    def set_write_buffer_limits(self, high, low):
        pass

    def set_protocol(self, protocol):
        pass

    def pause_reading(self):
        pass

    def resume_reading(self):
        pass

    def can_write_eof(self):
        return False

    def close(self):
        self.closed = True


@needs_true_memory_figures
def test_requests_do_not_leak():
    async def handler(request):
        body = await request.body()
        request.start(200, HeaderMap([("trailer", "x-n")]))
        await request.send(body)
        await request.send_trailers(HeaderMap([("x-n", str(len(body)))]))

    burst = (b"POST /a HTTP/1.1\r\nHost: t\r\nTE: trailers\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"3\r\nabc\r\n0\r\nx-in: 1\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\n\r\n")

    async def scenario():
        transport = FakeTransport()
        conn = H1Server(handler).take_over(transport)  # type: ignore[arg-type]  # a fake transport

        async def one_round():
            conn.data_received(burst)
            for _ in range(10):
                await asyncio.sleep(0)

        for _ in range(200):
            await one_round()
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(2000):
            await one_round()
        gc.collect()
        assert not transport.closed and transport.written > 2000 * 100
        return sys.getallocatedblocks() - before

    grown = asyncio.run(scenario())
    assert grown < 200, f"{grown} blocks still allocated after 2000 rounds"


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_handler_failures(loop_kind):
    async def handler(request):
        if request.target == "/raise":
            raise RuntimeError("boom")
        if request.target == "/nothing":
            return
        if request.target == "/half":
            request.start(200, None, content_length=10)
            await request.send(b"12345")
            raise RuntimeError("half way")
        await hello(request)

    with serving(handler, loop_kind) as running:
        raw = exchange(running.port, b"GET /raise HTTP/1.1\r\nHost: t\r\n\r\nGET /nothing HTTP/1.1\r\nHost: t\r\n\r\n"
                       b"GET /ok HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        assert [(s, b) for s, _, b, _ in split_responses(raw)] == [
            (500, b"Internal Server Error"), (500, b"Internal Server Error"), (200, b"hello /ok")]
        raw = exchange(running.port, b"GET /half HTTP/1.1\r\nHost: t\r\n\r\n")
        assert raw.startswith(b"HTTP/1.1 200 OK\r\n") and raw.endswith(b"\r\n\r\n12345")


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_http10_streamed_response_is_close_delimited(loop_kind):
    async def handler(request):
        request.start(200, None)
        await request.send(b"one ")
        await request.send(b"two", more=False)

    with serving(handler, loop_kind) as running:
        raw = exchange(running.port, b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.0 200 OK\r\n") and b"transfer-encoding" not in head and body == b"one two"


# ---- hand-off ----

class Echo(asyncio.Protocol):
    def __init__(self, transport, leftover):
        self.transport = transport
        transport.write(b"[" + leftover + b"]")

    def data_received(self, data):
        self.transport.write(data.upper())

    def eof_received(self):
        self.transport.close()


@pytest.mark.parametrize("loop_kind", LOOPS)
@pytest.mark.parametrize("request_head, status", [
    (b"GET /ws HTTP/1.1\r\nHost: t\r\nConnection: upgrade\r\nUpgrade: echo\r\n\r\n", 101),
    (b"CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n", 200),
    (b"GET /detach HTTP/1.1\r\nHost: t\r\n\r\n", None),
], ids=["upgrade", "connect", "detach"])
def test_hand_off_with_leftover_bytes(loop_kind, request_head, status):
    async def handler(request):
        if status is None:
            transport, leftover = request.detach()
        else:
            request.respond(status, HeaderMap([("upgrade", "echo"), ("connection", "upgrade")] if status == 101 else []))
            transport, leftover = request.take_handoff()
        transport.set_protocol(Echo(transport, leftover))
        transport.resume_reading()

    with serving(handler, loop_kind) as running, connect(running.port) as sock:
        sock.sendall(request_head + b"early")
        time.sleep(0.1)
        sock.sendall(b"late")
        sock.shutdown(socket.SHUT_WR)
        raw = read_all(sock)
        assert wait_until(lambda: running.connections() == 0)
    if status is not None:
        head, _, raw = raw.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 %d " % status)
    assert raw == b"[early]LATE"


@pytest.mark.parametrize("loop_kind", LOOPS)
def test_take_over_with_bytes_already_read(loop_kind):
    """A sniffer reads the first bytes itself, then hands the connection to the driver."""
    class Sniffer(asyncio.Protocol):
        def __init__(self, driver):
            self.driver = driver

        def connection_made(self, transport):
            self.transport = transport

        def data_received(self, data):
            self.transport.pause_reading()
            self.driver.take_over(self.transport, data)

    driver = H1Server(hello, H1Config())
    loop = uvloop.new_event_loop() if loop_kind == "uvloop" else asyncio.new_event_loop()

    async def scenario():
        listener = await loop.create_server(lambda: Sniffer(driver), "127.0.0.1", 0)
        port = listener.sockets[0].getsockname()[1]
        raw = await loop.run_in_executor(None, exchange, port,
                                         b"GET /a HTTP/1.1\r\nHost: t\r\n\r\nGET /b HTTP/1.1\r\nHost: t\r\n"
                                         b"Connection: close\r\n\r\n")
        listener.close()
        return raw

    try:
        raw = loop.run_until_complete(asyncio.wait_for(scenario(), TIMEOUT))
    finally:
        loop.close()
    assert [body for _, _, body, _ in split_responses(raw)] == [b"hello /a", b"hello /b"]


# ---- shutdown ----

@pytest.mark.parametrize("loop_kind", LOOPS)
def test_graceful_shutdown(loop_kind):
    release = threading.Event()

    async def handler(request):
        if request.target == "/slow":
            while not release.is_set():
                await asyncio.sleep(0.01)
        await hello(request)

    with serving(handler, loop_kind) as running, connect(running.port) as idle, connect(running.port) as busy:
        idle.sendall(b"GET /first HTTP/1.1\r\nHost: t\r\n\r\n")
        assert idle.recv(65536).endswith(b"hello /first")
        busy.sendall(b"GET /slow HTTP/1.1\r\nHost: t\r\n\r\n")
        time.sleep(0.1)
        running.call(running.driver.request_shutdown)
        assert read_all(idle) == b""  # the idle connection closes at once
        release.set()
        raw = read_all(busy)  # the busy one finishes its response, marked as the last
        assert raw.startswith(b"HTTP/1.1 200 OK\r\n") and b"\r\nconnection: close\r\n" in raw
        busy.close()
        assert wait_until(lambda: running.connections() == 0)


# ---- the example server against curl and wrk ----

needs_curl = pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
needs_wrk = pytest.mark.skipif(shutil.which("wrk") is None, reason="wrk is not installed")


@pytest.fixture(scope="module", params=LOOPS)
def example(request):
    running = h1_server.start_in_thread(idle_timeout=TIMEOUT, use_uvloop=request.param == "uvloop")
    yield running
    running.stop()


def curl(*args):
    result = subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), *args], capture_output=True,
                            timeout=TIMEOUT * 2)
    assert result.returncode == 0, result.stderr.decode()
    return result


@needs_curl
def test_curl_chunked_upload_with_trailers_and_http10(example, tmp_path):
    base = f"http://127.0.0.1:{example.port}"
    payload = os.urandom(50000)
    (tmp_path / "up").write_bytes(payload)
    result = curl("-D", "-", "-o", str(tmp_path / "out"), "-H", "Transfer-Encoding: chunked", "-H", "TE: trailers",
                  "--data-binary", f"@{tmp_path / 'up'}", f"{base}/echo")
    dump = result.stdout.replace(b"\r\n", b"\n")
    assert dump.startswith(b"HTTP/1.1 200 OK\n") and b"\ntrailer: x-checksum\n" in dump
    assert b"x-checksum: " + hashlib.sha256(payload).hexdigest().encode() in dump
    assert (tmp_path / "out").read_bytes() == payload
    result = curl("--http1.0", "-D", "-", "--data-binary", "ten bytes!", f"{base}/echo")
    assert result.stdout.startswith(b"HTTP/1.0 200 OK\r\n") and result.stdout.endswith(b"\r\n\r\nten bytes!")


def test_http_client_many_requests_one_connection(example):
    conn = http.client.HTTPConnection("127.0.0.1", example.port, timeout=TIMEOUT)
    before = example.server.connections_accepted
    try:
        for i in range(50):
            body = b"%d" % i * (i * 100)
            conn.request("POST", "/echo", body=body)
            assert conn.getresponse().read() == body
            conn.request("GET", "/hello-world")
            assert conn.getresponse().read() == b"Hello, world!"
    finally:
        conn.close()
    assert example.server.connections_accepted == before + 1


@needs_wrk
def test_wrk_keep_alive_load(example):
    result = subprocess.run(["wrk", "-t1", "-c64", "-d3", "--timeout", "2s", f"http://127.0.0.1:{example.port}/hello-world"],
                            capture_output=True, timeout=30)
    out = result.stdout.decode()
    assert result.returncode == 0, out + result.stderr.decode()
    assert "Non-2xx" not in out and "Socket errors" not in out, out
    requests = re.search(r"(\d+) requests in", out)
    assert requests is not None and int(requests.group(1)) > 1000, out
