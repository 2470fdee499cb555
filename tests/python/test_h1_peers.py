"""The example HTTP/1.1 server and client (examples/) against independent peers.

Server side: curl, http.client and raw sockets talk to examples/h1_server.py. Client side:
examples/h1_client.py talks to http.server. Every socket and subprocess has a timeout, every port is
ephemeral.
"""

import asyncio
import hashlib
import http.client
import io
import shutil
import socket
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from kestrun import HeaderMap

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "examples"))

import h1_client  # noqa: E402
import h1_server  # noqa: E402

TIMEOUT = 5.0


@pytest.fixture(scope="module")
def server():
    running = h1_server.start_in_thread(idle_timeout=TIMEOUT)
    yield running
    running.stop()


# ---- helpers ----

def exchange(port, data, *, piece=None):
    """Writes `data` (in one send, or in sends of `piece` bytes) and reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        if piece is None:
            sock.sendall(data)
        else:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for start in range(0, len(data), piece):
                sock.sendall(data[start:start + piece])
                time.sleep(0.001)
        received = bytearray()
        while chunk := sock.recv(65536):
            received += chunk
        return bytes(received)


class _Unclosable(io.BytesIO):
    def close(self):  # http.client closes its file after each body; the next response is in it too
        pass


class _BytesSocket:
    def __init__(self, stream):
        self._stream = stream

    def makefile(self, *args, **kwargs):
        return self._stream


def parse_responses(raw, count):
    """Splits `raw` into `count` responses with http.client's parser: ([(status, headers, body)], rest)."""
    stream = _Unclosable(raw)
    out = []
    for _ in range(count):
        response = http.client.HTTPResponse(_BytesSocket(stream))  # type: ignore[arg-type]  # makefile() is all it uses
        response.begin()
        out.append((response.status, response.headers, response.read()))
    return out, stream.read()


def chunked(*pieces, trailer=b""):
    return b"".join(b"%X\r\n%s\r\n" % (len(p), p) for p in pieces) + b"0\r\n" + trailer + b"\r\n"


# ---- the example server against curl ----

needs_curl = pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")


def curl(*args):
    result = subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), *args],
                            capture_output=True, timeout=TIMEOUT * 2)
    assert result.returncode == 0, result.stderr.decode()
    return result


PAYLOAD = bytes(range(256)) * 300  # 76800 bytes: several chunks and several socket reads


@needs_curl
@pytest.mark.parametrize("args, path, status_line, fields, check_body", [
    ([], "/hello?x=1", b"HTTP/1.1 200 OK", [b"content-length: "],
     lambda body: body.startswith(b"GET /hello?x=1 HTTP/1.1\n") and b"\nuser-agent: curl/" in body),
    (["--data-binary", "hello world"], "/echo", b"HTTP/1.1 200 OK", [b"content-length: 11"],
     lambda body: body == b"hello world"),
    (["--data-binary", "@PAYLOAD", "-H", "Transfer-Encoding: chunked"], "/echo", b"HTTP/1.1 200 OK",
     [b"transfer-encoding: chunked"], lambda body: body == PAYLOAD),
    (["--http1.0"], "/stream", b"HTTP/1.0 200 OK", [],
     lambda body: body == b"first line\nsecond line\nthird line\n"),
    (["-X", "DELETE"], "/x", b"HTTP/1.1 405 Method Not Allowed", [b"allow: "],
     lambda body: body == b"method not allowed\n"),
])
def test_curl_requests(server, tmp_path, args, path, status_line, fields, check_body):
    (tmp_path / "payload").write_bytes(PAYLOAD)
    args = [a.replace("@PAYLOAD", f"@{tmp_path / 'payload'}") for a in args]
    result = curl(*args, "-D", str(tmp_path / "head"), "-o", str(tmp_path / "out"),
                  f"http://127.0.0.1:{server.port}{path}")
    head = (tmp_path / "head").read_bytes()
    assert head.startswith(status_line + b"\r\n"), head
    for field in fields:
        assert b"\r\n" + field in head, (field, head)
    assert check_body((tmp_path / "out").read_bytes())
    assert result.stderr == b""


@needs_curl
def test_curl_expect_continue_and_keep_alive(server, tmp_path):
    payload = b"0123456789" * 20000
    (tmp_path / "body").write_bytes(payload)
    before = server.server.connections_accepted
    url = f"http://127.0.0.1:{server.port}/echo"
    # A long --expect100-timeout: without the interim response curl would stall past --max-time.
    result = curl("-v", "--expect100-timeout", "60", "-H", "Expect: 100-continue",
                  "--data-binary", f"@{tmp_path / 'body'}", "-o", str(tmp_path / "one"), url,
                  "--next", "-o", str(tmp_path / "two"), f"http://127.0.0.1:{server.port}/after")
    log = result.stderr.decode()
    assert "< HTTP/1.1 100 Continue" in log
    assert "Re-using existing connection" in log
    assert (tmp_path / "one").read_bytes() == payload
    assert (tmp_path / "two").read_bytes().startswith(b"GET /after HTTP/1.1\n")
    assert server.server.connections_accepted == before + 1


# ---- the example server against http.client ----

def test_http_client_keep_alive_sequence(server):
    before = server.server.connections_accepted
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=TIMEOUT)
    try:
        conn.request("GET", "/first")
        response = conn.getresponse()
        assert (response.status, response.read()[:17]) == (200, b"GET /first HTTP/1")
        sock = conn.sock

        body = b"x" * 100000
        conn.request("POST", "/echo", body=body, headers={"Content-Type": "application/x-test"})
        response = conn.getresponse()
        assert response.getheader("content-type") == "application/x-test"
        assert response.getheader("content-length") == str(len(body))
        assert response.read() == body

        pieces = [b"alpha-", b"", b"beta-" * 5000, b"gamma"]
        conn.request("PUT", "/echo", body=iter(pieces), encode_chunked=True, headers={"TE": "trailers"})
        response = conn.getresponse()
        assert response.getheader("transfer-encoding") == "chunked"
        assert response.getheader("trailer") == "x-checksum"
        assert response.read() == b"".join(pieces)  # http.client reads past the trailer section

        conn.request("HEAD", "/head")
        response = conn.getresponse()
        assert response.status == 200 and int(response.getheader("content-length", "")) > 0
        assert response.read() == b""

        conn.request("GET", "/last")
        assert conn.getresponse().read().startswith(b"GET /last ")
        assert conn.sock is sock
    finally:
        conn.close()
    assert server.server.connections_accepted == before + 1


# ---- the example server against raw sockets ----

@pytest.mark.parametrize("piece", [None, 7], ids=["one-send", "dribbled"])
def test_pipelined_burst_answered_in_order(server, piece):
    # Bodies of both framings sit between heads: the server must stop reading each body at its end,
    # whether everything arrives in one read or heads and chunks are split across many.
    burst = (b"GET /one HTTP/1.1\r\nHost: t\r\n\r\n"
             b"POST /two HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(b"ab", b"cde") +
             b"POST /three HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nwxyz"
             b"GET /four HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
    responses, rest = parse_responses(exchange(server.port, burst, piece=piece), 4)
    assert rest == b""
    assert [status for status, _, _ in responses] == [200] * 4
    assert responses[0][2].startswith(b"GET /one ")
    assert responses[1][2] == b"abcde"
    assert responses[2][2] == b"wxyz"
    assert responses[3][2].startswith(b"GET /four ") and responses[3][1]["connection"] == "close"


def test_expect_continue_on_raw_socket(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
        sock.sendall(b"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n")
        interim = b""
        while len(interim) < 25:
            interim += sock.recv(25 - len(interim))
        assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
        sock.sendall(b"hello")
        sock.sendall(b"GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        rest = bytearray()
        while chunk := sock.recv(65536):
            rest += chunk
    [(status, _, body), (second, _, _)], after = parse_responses(bytes(rest), 2)
    assert (status, body, second, after) == (200, b"hello", 200, b"")


@pytest.mark.parametrize("request_bytes", [
    b"DELETE /x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n",
    # The body the server will not read is sent anyway: its close must not reset the response away.
    b"DELETE /x HTTP/1.1\r\nHost: t\r\nContent-Length: 3000000\r\n\r\n" + b"z" * 3000000,
], ids=["expect-continue", "unread-body"])
def test_refused_request_body_is_not_read(server, request_bytes):
    raw = exchange(server.port, request_bytes)
    assert raw.startswith(b"HTTP/1.1 405 ") and b"100 Continue" not in raw
    assert b"\r\nconnection: close\r\n" in raw


@pytest.mark.parametrize("te, trailer_section", [
    (b"TE: trailers\r\n", b"x-checksum: %s\r\n" % hashlib.sha256(b"hello world").hexdigest().encode()),
    (b"", b""),
])
def test_chunked_echo_trailers(server, te, trailer_section):
    raw = exchange(server.port, b"POST /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + te +
                   b"Transfer-Encoding: chunked\r\n\r\n" + chunked(b"hello", b" world", trailer=b"X-In: 1\r\n"))
    head, _, body = raw.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert (b"\r\ntrailer: x-checksum" in head) == bool(te)
    assert body == chunked(b"hello", b" world", trailer=trailer_section)


@pytest.mark.parametrize("request_bytes, status_line", [
    (b"GET / HTTP/1.1\r\nBad Header: x\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
    (b"GET /\x01 HTTP/1.1\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
    (b"GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", b"HTTP/1.1 400 Bad Request"),
    (b"GET /" + b"a" * 70000 + b" HTTP/1.1\r\n\r\n", b"HTTP/1.1 414 URI Too Long"),
    (b"GET / HTTP/1.1\r\n" + b"".join(b"x-%d: 1\r\n" % i for i in range(101)) + b"\r\n",
     b"HTTP/1.1 431 Request Header Fields Too Large"),
    (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n", b"HTTP/1.1 400 Bad Request"),
    # An HTTP/2 preface gets no HTTP/1 answer, only the close.
    (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", b""),
])
def test_malformed_requests_get_an_error_and_a_close(server, request_bytes, status_line):
    # A good request first: the error must also come out on a connection that served one already.
    raw = exchange(server.port, b"GET /ok HTTP/1.1\r\nHost: t\r\n\r\n" + request_bytes)
    [(status, _, _)], error = parse_responses(raw, 1)
    assert status == 200
    assert error.startswith(status_line)  # and exchange() returning at all means the server closed
    if status_line:
        assert b"\r\nconnection: close\r\n" in error
    else:
        assert error == b""


@pytest.mark.parametrize("first_request, keep_alive", [
    (b"GET /a HTTP/1.0\r\n\r\n", False),
    (b"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", True),
])
def test_http10_clients(server, first_request, keep_alive):
    with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
        sock.sendall(first_request)
        if keep_alive:
            # Read the whole first response (its length is declared) and use the connection again.
            received = bytearray()
            while b"\r\n\r\n" not in received or len(received) < received.index(b"\r\n\r\n") + 4 + int(
                    received.split(b"content-length: ")[1].split(b"\r\n")[0]):
                received += sock.recv(65536)
            sock.sendall(b"POST /b HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc")
        else:
            received = bytearray()
        while chunk := sock.recv(65536):
            received += chunk
    responses, rest = parse_responses(bytes(received), 2 if keep_alive else 1)
    assert rest == b""
    assert responses[0][0] == 200 and responses[0][2].startswith(b"GET /a HTTP/1.0\n")
    assert received.startswith(b"HTTP/1.0 200 OK\r\n")
    if keep_alive:
        assert responses[0][1]["connection"] == "keep-alive"
        assert responses[1][2] == b"abc" and responses[1][1]["connection"] is None


# ---- the example client ----

def run(coro):
    return asyncio.run(asyncio.wait_for(coro, TIMEOUT * 2))


def test_client_against_example_server(server):
    async def scenario():
        async with h1_client.H1Connection("127.0.0.1", server.port, timeout=TIMEOUT) as conn:
            first = await conn.request("GET", "/a")
            echoed = await conn.request("POST", "/echo", [("TE", "trailers")], [b"one ", b"two ", b"three"])
            streamed = await conn.request("GET", "/stream", [("TE", "trailers")])
            return conn.connections_opened, first, echoed, streamed

    opened, first, echoed, streamed = run(scenario())
    assert opened == 1 and echoed.reused and streamed.reused
    assert first.body.startswith(b"GET /a HTTP/1.1\n")
    assert (echoed.body_kind, echoed.body) == ("chunked", b"one two three")
    assert echoed.trailers.get("x-checksum") == hashlib.sha256(b"one two three").hexdigest().encode()
    assert streamed.trailers.get("x-checksum") == hashlib.sha256(streamed.body).hexdigest().encode()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, body, extra=()):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Peer-Port", str(self.client_address[1]))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path == "/close":
            # No length: the body ends when the connection closes.
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"until the end")
            self.close_connection = True
        elif self.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Trailer", "X-Sum")
            self.end_headers()
            self.wfile.write(chunked(b"abc", b"defgh", trailer=b"X-Sum: 42\r\nX-Sum: 43\r\n"))
        else:
            self._send(b"length body for " + self.path.encode())

    def do_POST(self):
        assert self.headers["Transfer-Encoding"] == "chunked"
        body = bytearray()
        while True:
            size = int(self.rfile.readline().split(b";")[0], 16)
            if size == 0:
                break
            body += self.rfile.read(size)
            assert self.rfile.read(2) == b"\r\n"
        trailers = []
        while (line := self.rfile.readline()) not in (b"\r\n", b"\n", b""):
            trailers.append(line.strip().decode())
        self._send(bytes(body), [("X-Got-Trailers", "; ".join(trailers))])


@pytest.fixture(scope="module")
def stdlib_server():
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    httpd.daemon_threads = True
    thread = threading.Thread(target=httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    thread.start()
    yield httpd.server_address[1]
    httpd.shutdown()
    httpd.server_close()
    thread.join(TIMEOUT)


def test_client_keep_alive_and_framings_against_http_server(stdlib_server):
    async def producer():
        for piece in (b"streamed ", b"in ", b"pieces"):
            await asyncio.sleep(0)
            yield piece

    async def scenario():
        async with h1_client.H1Connection("127.0.0.1", stdlib_server, timeout=TIMEOUT) as conn:
            seq = [await conn.request("GET", f"/len/{i}") for i in range(3)]
            posted = await conn.request("POST", "/upload", [("Trailer", "x-note")], producer(),
                                        trailers=HeaderMap([("x-note", "done")]))
            chunked_response = await conn.request("GET", "/chunked")
            opened_before_close = conn.connections_opened
            closing = await conn.request("GET", "/close")
            after = await conn.request("GET", "/after")
            return seq, posted, chunked_response, opened_before_close, closing, after, conn.connections_opened

    seq, posted, chunked_response, opened_before_close, closing, after, opened = run(scenario())
    assert [r.body for r in seq] == [b"length body for /len/%d" % i for i in range(3)]
    assert len({r.headers.get("x-peer-port") for r in seq + [posted]}) == 1
    assert [r.reused for r in seq] == [False, True, True]
    assert posted.body == b"streamed in pieces" and posted.headers.get("x-got-trailers") == b"x-note: done"
    assert (chunked_response.body_kind, chunked_response.body) == ("chunked", b"abcdefgh")
    assert chunked_response.trailers.get_all("x-sum") == [b"42", b"43"]
    assert opened_before_close == 1
    assert (closing.body_kind, closing.body) == ("close", b"until the end")
    # The close-delimited response used the connection up: the next request needed a new one.
    assert after.body == b"length body for /after" and not after.reused and opened == 2


def test_client_retries_idempotent_requests_on_a_connection_the_server_closed():
    with h1_server.start_in_thread(idle_timeout=0.1) as quick:
        async def scenario():
            async with h1_client.H1Connection("127.0.0.1", quick.port, timeout=TIMEOUT) as conn:
                await conn.request("GET", "/first")
                await asyncio.sleep(0.5)  # the server's idle timeout closes the kept-alive connection
                again = await conn.request("GET", "/again")
                await asyncio.sleep(0.5)
                with pytest.raises((h1_client.H1IncompleteMessageError, ConnectionError)):
                    await conn.request("POST", "/echo", body=b"not replayed")  # not idempotent
                return again, conn.connections_opened

        again, opened = run(scenario())
    assert again.body.startswith(b"GET /again ") and opened == 2
    assert quick.server.requests_served == 2


def test_client_reports_a_connection_closed_before_the_head():
    listener = socket.create_server(("127.0.0.1", 0))
    port = listener.getsockname()[1]

    def accept_and_close():
        conn, _ = listener.accept()
        conn.recv(65536)
        conn.close()

    thread = threading.Thread(target=accept_and_close, daemon=True)
    thread.start()
    try:
        with pytest.raises(h1_client.H1IncompleteMessageError):
            run(h1_client.fetch(f"http://127.0.0.1:{port}/", timeout=TIMEOUT))
    finally:
        thread.join(TIMEOUT)
        listener.close()
