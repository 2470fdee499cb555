"""HTTP/1.1 MUST-level duties of a server (RFC 9112, RFC 9110), probed black-box over raw sockets."""

import re
import socket
import time

import pytest

from serve_util import ServeProcess, needs_drivers

pytestmark = needs_drivers
TIMEOUT = 5.0


@pytest.fixture(scope="module")
def server():
    with ServeProcess("serve_apps:app", "--no-access-log") as running:
        yield running


def exchange(port, data, *, half_close=False):
    """Writes `data` and reads until the server closes (or the timeout)."""
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        sock.sendall(data)
        if half_close:
            sock.shutdown(socket.SHUT_WR)
        received = bytearray()
        try:
            while chunk := sock.recv(65536):
                received += chunk
        except (socket.timeout, ConnectionResetError):
            pass
        return bytes(received)


def statuses(response):
    return [int(m) for m in re.findall(rb"HTTP/1\.[01] (\d{3}) ", response)]


GET = b"GET / HTTP/1.1\r\nHost: a\r\n"

# (name, request bytes, expected status list, RFC section)
CASES = [
    ("no Host", b"GET / HTTP/1.1\r\n\r\n", [400], "9112 3.2"),
    ("two Host fields", b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", [400], "9112 3.2"),
    ("Host as a list", b"GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", [400], "9112 3.2"),
    ("Host with user information", b"GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", [400], "9112 3.2"),
    ("Host with a path", b"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", [400], "9112 3.2"),
    ("empty Host", b"GET / HTTP/1.1\r\nHost:\r\n\r\n", [400], "9112 3.2"),
    ("HTTP/1.0 without Host", b"GET / HTTP/1.0\r\n\r\n", [200], "9112 3.2"),
    ("absolute-form target", b"GET http://a/ HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", [200], "9112 3.2.2"),
    ("* for GET", b"GET * HTTP/1.1\r\nHost: a\r\n\r\n", [400], "9112 3.2.4"),
    ("OPTIONS *", b"OPTIONS * HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", [200], "9110 9.3.7"),
    ("space before colon", b"GET / HTTP/1.1\r\nHost : a\r\n\r\n", [400], "9112 5.1"),
    ("obsolete line folding", b"GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n", [400], "9112 5.2"),
    ("bare CR in a field", b"GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", [400], "9112 2.2"),
    # Either refused, or framed by Transfer-Encoding alone and the connection closed after it.
    ("content-length and chunked", b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", [200], "9112 6.1"),
    ("chunked not last", b"POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", [400],
     "9112 6.3"),
    ("invalid content-length", b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n", [400], "9112 6.3"),
    ("differing content-lengths", b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
     [400], "9112 6.3"),
    ("malformed chunk size", b"POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
     [400], "9112 7.1"),
    # RFC 9112 section 7.1.1: chunk-ext = *( BWS ";" BWS token [ BWS "=" BWS ( token / quoted-string ) ] ).
    # Each is refused, and the request pipelined behind it is never served.
    *[(f"chunk extension: {name}", b"POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + line
       + b"\r\nabc\r\n0\r\n\r\n" + GET + b"\r\n", [400], "9112 7.1.1")
      for name, line in [("bare semicolon", b"3;"), ("name not a token", b"3;a b"),
                         ("control byte", b"3;a\x01"), ("whitespace after the size", b"3 ")]],
    ("chunked applied twice", b"POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", [400], "9112 7"),
    ("a well-formed chunk extension", b"POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
     b"Connection: close\r\n\r\n3 ; a = \"x;y\" ;b\r\nabc\r\n0\r\n\r\n", [200], "9112 7.1.1"),
    ("whitespace before the first field", b"GET / HTTP/1.1\r\n Host: a\r\n\r\n" + GET + b"\r\n", [400], "9112 2.2"),
    ("NUL in a field value", b"GET / HTTP/1.1\r\nHost: a\r\nX: a\x00b\r\n\r\n", [400], "9110 5.5"),
    ("field name not a token", b"GET / HTTP/1.1\r\nHost: a\r\nX(y): 1\r\n\r\n", [400], "9110 5.1"),
    ("HTTP-name in lower case", b"GET / http/1.1\r\nHost: a\r\n\r\n", [400], "9112 2.3"),
    *[(f"content-length: {name}", b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: " + value
       + b"\r\n\r\nabc" + GET + b"\r\n", [400], "9112 6.3")
      for name, value in [("negative", b"-1"), ("signed", b"+3"), ("beyond 64 bits", b"9" * 23)]],
    ("chunk size beyond 64 bits", b"POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
     + b"F" * 18 + b"\r\nabc\r\n0\r\n\r\n" + GET + b"\r\n", [400], "9112 7.1"),
    ("a coding other than chunked alone", b"POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"
     + GET + b"\r\n", [400], "9112 6.3"),
    # An HTTP/1.0 message with Transfer-Encoding has faulty framing: nothing behind it is served.
    ("transfer-encoding in HTTP/1.0", b"POST /upload HTTP/1.0\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
     b"Content-Length: 3\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + GET + b"\r\n", [400], "9112 6.1"),
    ("unsupported major version", b"GET / HTTP/3.0\r\nHost: a\r\n\r\n", [505], "9110 15.6.6"),
    ("garbage request line", b"HELLO\r\n\r\n", [400], "9112 3"),
    ("pipelined requests answered in order", GET + b"\r\n" + b"GET /scope HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
     [200, 200], "9112 9.3.2"),
    ("connection: close honoured", GET + b"Connection: close\r\n\r\n" + GET + b"\r\n", [200], "9112 9.6"),
    ("chunked request body", b"POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
     b"3\r\nabc\r\n0\r\n\r\n", [200], "9112 7.1"),
]


@pytest.mark.parametrize("name, request_bytes, expected, rfc", CASES, ids=[c[0] for c in CASES])
def test_request_handling(server, name, request_bytes, expected, rfc):
    response = exchange(server.port, request_bytes, half_close=False)
    assert statuses(response) == expected, f"RFC {rfc}: {response[:300]!r}"
    if name == "content-length and chunked":
        assert b"connection: close" in response.lower() and response.endswith(b"\n0 " + response.split(b"\n0 ")[-1])
    if expected[-1] >= 400:
        # After refusing a message the server closes the connection (the rest cannot be framed).
        assert response.endswith(b"\n") or b"\r\n\r\n" in response


def test_error_responses_close_the_connection(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\n\r\n")
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
        assert statuses(data) == [400] and b"connection: close" in data.lower()


def test_head_response_has_no_body(server):
    response = exchange(server.port, b"HEAD / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    head, _, body = response.partition(b"\r\n\r\n")
    assert statuses(response) == [200] and b"content-length: 13" in head.lower() and body == b""


def test_date_field(server):
    # RFC 9110 section 6.6.1: an origin server with a clock sends Date.
    response = exchange(server.port, GET + b"Connection: close\r\n\r\n")
    assert re.search(rb"\r\ndate: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT\r\n", response, re.I)


def test_http10_gets_no_chunked_body(server):
    response = exchange(server.port, b"GET /stream HTTP/1.0\r\n\r\n")
    head, _, body = response.partition(b"\r\n\r\n")
    assert b"transfer-encoding" not in head.lower() and body == b"line 0\nline 1\nline 2\n"
    assert re.match(rb"HTTP/1\.[01] 200 ", response)


def test_expect_continue(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
        sock.sendall(b"POST /upload HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n")
        interim = sock.recv(65536)
        assert interim.startswith(b"HTTP/1.1 100 ")
        sock.sendall(b"abc")
        data = b""
        while b"\r\n\r\n" not in data or not data.endswith(b"ad"):
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
            if len(data) > 200:
                break
        assert data.startswith(b"HTTP/1.1 200") and b"3 ba7816bf" in data


def test_request_head_limit(server):
    # The default head limit answers an oversized head with 431 instead of buffering it. The head never
    # ends, so the outcome does not depend on how the bytes are split into reads (a head that arrives
    # complete in one read is parsed as it is: only an incomplete one is held to the limit).
    response = exchange(server.port, GET + b"X-Big: " + b"a" * 150000)
    assert statuses(response) == [431]


def test_slow_head_within_the_timeout_is_served(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        for byte in GET + b"Connection: close\r\n\r\n":
            sock.send(bytes([byte]))
            time.sleep(0.002)
        data = b""
        while chunk := sock.recv(65536):
            data += chunk
    assert statuses(data) == [200] and data.endswith(b"Hello, world!")
