import threading

import pytest

from kestrun._kestrun import (H1BodyDecoder, H1Codec, H1ParseError, H1RequestHead, H1ResponseHead, H1UserError,
                              HeaderMap)

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def parse_request(data, **options):
    codec = H1Codec(**options)
    return codec, codec.receive_request_head(data)


# ---- construction and static helpers ----

def test_options_and_statics():
    assert H1Codec().max_buf_size == 417792
    assert H1Codec(max_buf_size=8192).max_buf_size == 8192
    with pytest.raises(ValueError, match="the max_buf_size cannot be smaller than 8192"):
        H1Codec(max_buf_size=8191)
    with pytest.raises(TypeError):
        H1Codec(8192)  # type: ignore[call-arg]  # keyword-only
    with pytest.raises(TypeError):
        H1Codec(date_header=1)  # type: ignore[arg-type]
    assert H1Codec.continue_response() == b"HTTP/1.1 100 Continue\r\n\r\n"
    assert H1Codec.connection_close(HeaderMap([("Connection", "Keep-Alive, Close")]))
    assert not H1Codec.connection_close(HeaderMap([("Connection", "closed")]))
    with pytest.raises(TypeError):
        H1RequestHead()


# ---- request heads ----

@pytest.mark.parametrize("head, expect", [
    (b"GET /a?b HTTP/1.1\r\nHost: x\r\n\r\n",
     dict(method="GET", target="/a?b", body_kind="empty", content_length=0, keep_alive=True, http10=False)),
    (b"POST http://Ex.com HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
     dict(target="http://Ex.com/", body_kind="length", content_length=5)),
    (b"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     dict(body_kind="chunked", content_length=None, keep_alive=False)),
    (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
     dict(body_kind="chunked", content_length=None, keep_alive=False)),
    (b"GET / HTTP/1.0\r\n\r\n", dict(keep_alive=False, http10=True)),
    (b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", dict(keep_alive=True)),
    (b"GET / HTTP/1.1\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", dict(keep_alive=False)),
    # "close" is final whatever the version (RFC 9112 section 9.3).
    (b"GET / HTTP/1.0\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", dict(keep_alive=False)),
    (b"PUT / HTTP/1.1\r\nExpect: 100-CONTINUE\r\n\r\n", dict(expect_continue=True)),
    (b"PUT / HTTP/1.1\r\nExpect: 100-continue, foo\r\n\r\n", dict(expect_continue=False)),
    (b"GET / HTTP/1.1\r\nTE: gzip, Trailers\r\n\r\n", dict(allow_trailers=True)),
    (b"GET / HTTP/1.1\r\nTE: trailer\r\n\r\n", dict(allow_trailers=False)),
    (b"CONNECT host:443 HTTP/1.0\r\n\r\n", dict(is_upgrade=True, target="host:443")),
    (b"CONNECT host:443 HTTP/1.0\r\nUpgrade: x\r\n\r\n", dict(is_upgrade=False)),
    (b"GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", dict(is_upgrade=True)),
    (b"\r\n\nOPTIONS * HTTP/1.1\nHost: x\n\n", dict(method="OPTIONS", target="*")),
])
def test_request_decisions(head, expect):
    codec, h = parse_request(head)
    assert isinstance(h, H1RequestHead)
    for name, value in expect.items():
        assert getattr(h, name) == value, name


def test_request_head_objects_share_strings_and_fields():
    codec = H1Codec()
    a = codec.receive_request_head(b"GET / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n")
    assert a is not None
    assert a.headers.get_all("content-length") == [b"5"]
    codec.take_body()
    b = codec.receive_request_head(b"GET / HTTP/1.1\r\n\r\n")
    c = codec.receive_request_head(b"GET / HTTP/1.1\r\n\r\n")
    assert b is not None and c is not None
    assert a.method is b.method and a.body_kind == "length" and b.body_kind is c.body_kind
    assert a.headers is a.headers and a.target is a.target
    q1 = codec.receive_request_head(b"QUERY / HTTP/1.1\r\n\r\n")
    q2 = codec.receive_request_head(b"QUERY / HTTP/1.1\r\n\r\n")
    assert q1 is not None and q2 is not None
    assert q1.method == q2.method == "QUERY" and q1.method is not q2.method
    assert repr(q1) == "H1RequestHead(method='QUERY', target='/', body_kind=empty)"


@pytest.mark.parametrize("head, kind, status", [
    (b"G@T / HTTP/1.1\r\n\r\n", "method", 400),
    (b"GET / HTTP/1.2\r\n\r\n", "version", 505),  # well formed, not spoken: RFC 9110 section 15.6.6
    (b"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", "header_token", 400),
    (b"GET / HTTP/1.1\r\nHost : x\r\n\r\n", "header_token", 400),
    (b"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", "header_token", 400),
    (b"GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", "header_token", 400),
    (b"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "header_content_length_invalid", 400),
    (b"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", "header_content_length_invalid", 400),
    (b"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", "header_content_length_invalid", 400),
    (b"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "header_transfer_encoding_invalid", 400),
    (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "header_transfer_encoding_invalid", 400),
    (b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "header_transfer_encoding_unexpected", 400),
    (b"POST / HTTP/1.1\r\nContent-Length: 18446744073709551614\r\n\r\n", "too_large", 431),
    (b"GET / HTTP/1.1\r\n" + b"A: b\r\n" * 101 + b"\r\n", "too_large", 431),
    (b"GET /" + b"a" * 65534 + b" HTTP/1.1\r\n\r\n", "uri_too_long", 414),
    (PREFACE, "version_h2", None),
    (PREFACE[:18], "version", 505),  # a request line naming HTTP/2.0: RFC 9110 section 15.6.6
    (b"GET / HTTP/2.0 \r\n\r\n", "version", 400),
])
def test_request_errors_and_automatic_status(head, kind, status):
    codec = H1Codec()
    with pytest.raises(H1ParseError) as info:
        codec.receive_request_head(head)
    assert info.value.args[0] == kind
    assert codec.parse_error_status == status


def test_error_status_persists_until_reset():
    codec = H1Codec()
    with pytest.raises(H1ParseError):
        codec.receive_request_head(b"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n")
    assert codec.receive_request_head(b"GET / HTTP/1.1\r\n\r\n") is not None
    assert codec.parse_error_status == 400
    codec.reset()
    assert codec.parse_error_status is None and codec.body_is_eof()


def test_header_limits():
    assert parse_request(b"GET / HTTP/1.1\r\n" + b"A: b\r\n" * 5 + b"\r\n", max_headers=5)[1] is not None
    with pytest.raises(H1ParseError, match="too_large"):
        parse_request(b"GET / HTTP/1.1\r\nA: b\r\n\r\n", max_headers=0)
    _, h = parse_request(b"GET / HTTP/1.1\r\nBad Name: x\r\nGood: y\r\n\r\n", ignore_invalid_headers=True)
    assert h.headers.items() == [("good", b"y")]
    # The longest request-target is accepted.
    assert parse_request(b"GET /" + b"a" * 65533 + b" HTTP/1.1\r\n\r\n")[1] is not None


def test_incomplete_head_cap():
    codec = H1Codec()
    partial = b"GET / HTTP/1.1\r\nX: " + b"a" * (417791 - 19)
    assert len(partial) == 417791
    assert codec.receive_request_head(partial) is None
    with pytest.raises(H1ParseError, match="too_large"):
        codec.receive_request_head(b"a")
    # The cap holds for a complete head too, even one that arrives in a single read (431).
    big = b"GET / HTTP/1.1\r\nX: " + b"a" * 9000 + b"\r\n\r\n"
    codec = H1Codec(max_buf_size=8192)
    with pytest.raises(H1ParseError, match="too_large"):
        codec.receive_request_head(big)
    assert codec.parse_error_status == 431
    at_cap = b"GET / HTTP/1.1\r\nX: " + b"a" * (8192 - 23) + b"\r\n\r\n"
    assert len(at_cap) == 8192
    assert H1Codec(max_buf_size=8192).receive_request_head(at_cap) is not None


def test_byte_by_byte_parses_once_and_keeps_the_rest():
    codec = H1Codec()
    data = b"POST /x HTTP/1.1\r\nContent-Length: 2\r\n\r\nhiGET / HTTP/1.1\r\n\r\n"
    heads = [h for i in range(len(data)) if (h := codec.receive_request_head(data[i:i + 1])) is not None]
    assert len(heads) == 2  # the pipelined request parses on the call that completes it
    codec2 = H1Codec()
    head_end = data.index(b"\r\n\r\n") + 4
    results = [codec2.receive_request_head(data[i:i + 1]) for i in range(head_end)]
    assert results[-1] is not None and all(r is None for r in results[:-1])
    assert codec2.receive_request_head(b"") is None and codec2.buffered() == 0


def test_pipelined_bytes_survive_reset():
    codec = H1Codec()
    first = codec.receive_request_head(b"GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n")
    assert first is not None
    assert first.target == "/1" and codec.buffered() > 0
    codec.reset()
    second = codec.receive_request_head(b"")
    assert second is not None and second.target == "/2"


# ---- response heads ----

@pytest.mark.parametrize("method, head, expect", [
    (None, b"HTTP/1.1 101 Switching Protocols\r\n\r\n", dict(body_kind="empty", is_upgrade=True, keep_alive=False)),
    ("CONNECT", b"HTTP/1.1 200 OK\r\n\r\n", dict(body_kind="empty", is_upgrade=True)),
    ("CONNECT", b"HTTP/1.1 407 No\r\nContent-Length: 2\r\n\r\n", dict(body_kind="length", is_upgrade=False)),
    ("HEAD", b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", dict(body_kind="empty", content_length=0)),
    (None, b"HTTP/1.0 200 OK\r\n\r\n", dict(body_kind="close", keep_alive=False, http10=True)),
    (None, b"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", dict(keep_alive=True)),
    (None, b"HTTP/1.1 200 OK\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n", dict(keep_alive=False)),
    (None, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", dict(body_kind="close")),
    (None, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", dict(body_kind="chunked")),
    (None, b"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\n\r\n", dict(body_kind="length", content_length=5)),
    (None, b"HTTP/1.1 204 No Content\r\n\r\n", dict(body_kind="empty")),
])
def test_response_decisions(method, head, expect):
    codec = H1Codec()
    if method:
        codec.serialize_request(method, "/")
    h = codec.receive_head(head)
    assert isinstance(h, H1ResponseHead)
    for name, value in expect.items():
        assert getattr(h, name) == value, name


def test_response_interim_and_body_left_in_buffer():
    codec = H1Codec()
    assert codec.receive_head(b"HTTP/1.1 100 Continue\r\n\r\n") is None and codec.buffered() == 0
    h = codec.receive_head(b"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc")
    assert h is not None
    assert (h.status, h.body_kind, h.content_length) == (200, "length", 3)
    assert codec.buffered() == 3 and codec.take_body() == b"abc" and codec.buffered() == 0
    assert repr(codec.receive_head(b"HTTP/1.1 204 No Content\r\n\r\n")) == (
        "H1ResponseHead(status=204, body_kind=empty, keep_alive=true)")


@pytest.mark.parametrize("head, kind", [
    (b"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "header_transfer_encoding_unexpected"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", "header_content_length_invalid"),
    (b"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", "header_content_length_invalid"),
    (b"HTTP/1.1 099 Low\r\n\r\n", "status"),
    (b"HTTP/1.1 20x OK\r\n\r\n", "status"),
])
def test_response_errors(head, kind):
    with pytest.raises(H1ParseError) as info:
        H1Codec().receive_head(head)
    assert info.value.args[0] == kind


# ---- head encoding ----

@pytest.mark.parametrize("args, kwargs, expected, eof", [
    (("GET", "/"), {}, b"GET / HTTP/1.1\r\n\r\n", True),
    (("POST", "/x"), dict(chunked=True), b"POST /x HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", False),
    (("GET", "/x"), dict(chunked=True), b"GET /x HTTP/1.1\r\n\r\n", True),
    (("POST", "/x", HeaderMap([("Content-Length", "7")])), dict(content_length=5),
     b"POST /x HTTP/1.1\r\ncontent-length: 7\r\n\r\n", False),
    (("POST", "/x", HeaderMap([("Transfer-Encoding", "gzip"), ("Content-Length", "3")])), dict(content_length=5),
     b"POST /x HTTP/1.1\r\ntransfer-encoding: gzip, chunked\r\n\r\n", False),
    (("GET", "/"), dict(http10=True), b"GET / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", True),
    (("POST", "/"), dict(http10=True, chunked=True), b"POST / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", True),
    (("GET", "/", HeaderMap([("Connection", "keep-alive, close")])), {},
     b"GET / HTTP/1.1\r\nconnection: close\r\n\r\n", True),
])
def test_request_encoding(args, kwargs, expected, eof):
    codec = H1Codec()
    assert codec.serialize_request(*args, **kwargs) == expected
    assert codec.body_is_eof() is eof


def test_request_encoding_errors_and_connection_close_flag():
    codec = H1Codec()
    with pytest.raises(ValueError, match="invalid method: invalid HTTP method"):
        codec.serialize_request("G T", "/")
    with pytest.raises(ValueError, match="invalid url: "):
        codec.serialize_request("GET", "/a b")
    codec.serialize_request("GET", "/", HeaderMap([("Connection", "keep-alive, close")]))
    assert codec.request_connection_close
    headers = HeaderMap([("X", "1")])
    codec.serialize_request("GET", "/", headers, http10=True)
    assert headers.items() == [("x", b"1")]  # the caller's map is not changed


def split_head(head):
    lines = head.split(b"\r\n")
    return lines[0], lines[1:]


@pytest.mark.parametrize("status, kwargs, status_line, fields, flags", [
    (200, {}, b"HTTP/1.1 200 OK", [b"content-length: 0"], (False, False, True)),
    (204, {}, b"HTTP/1.1 204 No Content", [], (False, False, True)),
    (200, dict(chunked=True, http10=True), b"HTTP/1.0 200 OK", [b"connection: keep-alive"], (False, True, False)),
    (200, dict(chunked=True, http10=True, keep_alive=False), b"HTTP/1.0 200 OK", [], (True, True, False)),
    (200, dict(keep_alive=False), b"HTTP/1.1 200 OK", [b"connection: close", b"content-length: 0"],
     (True, False, True)),
    (101, {}, b"HTTP/1.1 101 Switching Protocols", [], (True, False, True)),
    (599, {}, b"HTTP/1.1 599 <none>", [b"content-length: 0"], (False, False, True)),
    (203, {}, b"HTTP/1.1 203 Non Authoritative Information", [b"content-length: 0"], (False, False, True)),
    (200, dict(chunked=True), b"HTTP/1.1 200 OK", [b"transfer-encoding: chunked"], (False, False, False)),
])
def test_response_encoding(status, kwargs, status_line, fields, flags):
    codec = H1Codec(date_header=False)
    head = codec.serialize_response(status, **kwargs)
    assert head.endswith(b"\r\n\r\n")
    line, rest = split_head(head)
    assert line == status_line
    assert [f for f in rest if f] == fields
    assert (codec.response_is_last, codec.response_close_delimited, codec.body_is_eof()) == flags


def test_response_date_and_title_case():
    codec = H1Codec(title_case_headers=True)
    head = codec.serialize_response(200, HeaderMap([("x-request-id", "1")]))
    assert b"\r\nX-Request-Id: 1\r\n" in head and b"\r\nContent-Length: 0\r\n" in head
    date_line = [line for line in head.split(b"\r\n") if line.startswith(b"Date: ")][0]
    assert len(date_line) == len(b"Date: ") + 29
    assert b"x-request-id" in codec.serialize_request("GET", "/", HeaderMap([("x-request-id", "1")]))
    plain = H1Codec().serialize_response(200)
    assert plain.startswith(b"HTTP/1.1 200 OK\r\ncontent-length: 0\r\ndate: ") and plain.endswith(b" GMT\r\n\r\n")


def test_response_encoding_errors():
    codec = H1Codec()
    for status in (99, 1000):
        with pytest.raises(ValueError, match="invalid status: invalid status code"):
            codec.serialize_response(status)
    with pytest.raises(H1UserError) as info:
        codec.serialize_response(100)
    assert info.value.args == ("unsupported_status_code", "response has 1xx status code, not supported by server")
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        codec.serialize_response(70000)
    with pytest.raises(OverflowError):
        codec.serialize_response(-1)
    for order in ([("Content-Length", "5"), ("Transfer-Encoding", "chunked")],
                  [("Transfer-Encoding", "chunked"), ("Content-Length", "5")]):
        with pytest.raises(H1UserError) as info:
            codec.serialize_response(200, HeaderMap(order), content_length=5)
        assert info.value.args == ("unexpected_header", "user sent unexpected header")
    codec.receive_request_head(b"CONNECT h:1 HTTP/1.1\r\n\r\n")
    with pytest.raises(H1UserError, match="unexpected_header"):
        codec.serialize_response(200, HeaderMap([("Content-Length", "1")]))
    codec.serialize_response(200)
    assert codec.response_is_last


# ---- body framing ----

def test_length_framing():
    codec = H1Codec()
    codec.serialize_request("POST", "/", None, content_length=5)
    with pytest.raises(H1UserError) as info:
        codec.serialize_end()
    assert info.value.args == ("body_write_aborted", "user body write aborted: early end, expected 5 more bytes")
    assert codec.serialize_end() == b""
    codec.serialize_request("POST", "/", None, content_length=5)
    chunk = b"abc"
    assert codec.serialize_data(chunk) is chunk
    assert codec.serialize_data(b"defg") == b"de" and codec.body_is_eof()
    assert codec.serialize_data(b"more") == b""
    assert codec.serialize_end() == b""


def test_chunked_framing_and_shared_terminator():
    codec = H1Codec()
    empty = b""
    assert codec.serialize_data(empty) is empty
    with pytest.raises(ValueError, match="serialize_data with no request in flight"):
        codec.serialize_data(b"x")
    codec.serialize_request("POST", "/", chunked=True)
    assert codec.serialize_data(b"a" * 16) == b"10\r\n" + b"a" * 16 + b"\r\n"
    end = codec.serialize_end()
    codec.serialize_request("POST", "/", chunked=True)
    assert end == b"0\r\n\r\n" and codec.serialize_end() is end


@pytest.mark.parametrize("te, trailers, expected", [
    (b"TE: trailers\r\n", [("x-checksum", "1"), ("x-other", "2")], b"0\r\nx-checksum: 1\r\n\r\n"),
    (b"TE: trailers\r\n", [("x-other", "2")], b"0\r\n\r\n"),
    (b"", [("x-checksum", "1")], b"0\r\n\r\n"),
])
def test_trailers(te, trailers, expected):
    codec = H1Codec()
    codec.receive_request_head(b"GET / HTTP/1.1\r\n" + te + b"\r\n")
    codec.serialize_response(200, HeaderMap([("Trailer", "x-checksum, content-length")]), chunked=True)
    assert codec.serialize_trailers(HeaderMap(trailers + [("content-length", "1")])) == expected


def test_head_and_body():
    codec = H1Codec(date_header=False)
    codec.receive_request_head(b"HEAD / HTTP/1.1\r\n\r\n")
    head = codec.serialize_response(200, content_length=5)
    assert codec.serialize_head_and_body(head, b"hello") == head
    codec.reset()
    head = codec.serialize_response(200, content_length=5)
    assert codec.serialize_head_and_body(head, b"hello") == head + b"hello"
    head = codec.serialize_response(200, content_length=5)
    with pytest.raises(H1UserError, match="body_write_aborted"):
        codec.serialize_head_and_body(head, b"hell")
    head = codec.serialize_response(200, chunked=True)
    assert codec.serialize_head_and_body(head, b"hi") == head + b"2\r\nhi\r\n0\r\n\r\n"


def test_take_body_into():
    codec = H1Codec()
    codec.receive_request_head(b"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody")
    with pytest.raises(TypeError) as info:
        codec.take_body_into(b"not a decoder")  # type: ignore[arg-type]
    assert info.value.__notes__ == ["while processing 'decoder'"]
    assert codec.buffered() == 4
    decoder = H1BodyDecoder("length", 4)
    codec.take_body_into(decoder)
    assert codec.buffered() == 0 and decoder.decode() == b"body" and decoder.is_complete


def test_concurrent_parses_see_each_head_once():
    codec = H1Codec()
    request = b"GET /x HTTP/1.1\r\n\r\n"
    heads = []

    def worker():
        for _ in range(200):
            h = codec.receive_request_head(request)
            if h is not None:
                heads.append(h)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    while (h := codec.receive_request_head(b"")) is not None:
        heads.append(h)
    assert len(heads) == 800 and codec.buffered() == 0


def test_no_leaks(no_leak):
    headers = HeaderMap([("X-A", "1"), ("Trailer", "x-a")])

    def op():
        codec = H1Codec()
        h = codec.receive_request_head(b"POST /p HTTP/1.1\r\nHost: h\r\nTE: trailers\r\nContent-Length: 2\r\n\r\nhi")
        assert h is not None and h.content_length is not None
        h.headers, h.method, h.target, repr(h)
        d = H1BodyDecoder(h.body_kind, h.content_length)
        codec.take_body_into(d)
        d.decode()
        codec.serialize_response(200, headers, chunked=True)
        codec.serialize_data(b"abc")
        codec.serialize_trailers(headers)
        codec.serialize_request("POST", "/x", headers, content_length=3)
        try:
            codec.serialize_end()
        except H1UserError:
            pass
        codec.receive_head(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        try:
            codec.receive_request_head(b"BAD\x01 / HTTP/1.1\r\n\r\n")
        except H1ParseError:
            pass
    no_leak(op)
