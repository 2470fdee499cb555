"""HTTP/1 hot paths beside httptools, h11 and aiohttp's C serializer."""

import h11
import httptools
from aiohttp._http_writer import _serialize_headers
from multidict import CIMultiDict

from kestrun._kestrun import H1BodyDecoder, H1Codec, HeaderMap

from harness import Workload

BROWSER_GET = (
    b"GET /wiki/HTTP_1 HTTP/1.1\r\n"
    b"Host: en.wikipedia.org\r\n"
    b"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    b"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    b"Accept-Language: en-US,en;q=0.5\r\n"
    b"Accept-Encoding: gzip, deflate, br\r\n"
    b"Referer: https://www.google.com/\r\n"
    b"Connection: keep-alive\r\n"
    b"Upgrade-Insecure-Requests: 1\r\n"
    b"Sec-Fetch-Dest: document\r\n"
    b"Sec-Fetch-Mode: navigate\r\n"
    b"Sec-Fetch-Site: cross-site\r\n"
    b"Cookie: session=abc123\r\n"
    b"\r\n"
)
CURL_GET = b"GET / HTTP/1.1\r\nHost: localhost:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n"
assert len(BROWSER_GET) == 471 and BROWSER_GET.count(b"\r\n") == 14, len(BROWSER_GET)
assert len(CURL_GET) == 78, len(CURL_GET)


def kestrun_parse(data):
    codec = H1Codec()

    def run():
        head = codec.receive_request_head(data)
        head.headers  # the HeaderMap is built with the head; this only reads it
    return run


class _Collect:
    """httptools protocol: headers gathered by callbacks, as its users do."""

    def __init__(self):
        self.headers = []
        self.url = None

    def on_url(self, url):
        self.url = url

    def on_header(self, name, value):
        self.headers.append((name, value))


def httptools_parse(data):
    proto = _Collect()
    parser = httptools.HttpRequestParser(proto)

    def run():
        proto.headers = []
        parser.feed_data(data)
        parser.get_method()
    return run


def h11_parse(data):
    def run():
        conn = h11.Connection(h11.SERVER)
        conn.receive_data(data)
        conn.next_event()
    return run


FIELDS = [("Content-Type", "text/html; charset=utf-8"), ("Cache-Control", "no-cache"),
          ("Server", "kestrun"), ("X-Request-Id", "5f2b7c"), ("Vary", "Accept-Encoding")]
MAP = HeaderMap(FIELDS)
CI = CIMultiDict(FIELDS + [("Content-Length", "12"), ("Date", "Tue, 15 Dec 2026 03:52:21 GMT")])


def kestrun_serialize():
    codec = H1Codec()

    def run():
        codec.serialize_response(200, MAP, content_length=12)
    return run


def aiohttp_serialize():
    return lambda: _serialize_headers("HTTP/1.1 200 OK", CI)


def h11_serialize():
    def run():
        conn = h11.Connection(h11.SERVER)
        conn.receive_data(CURL_GET)
        conn.next_event()
        conn.send(h11.Response(status_code=200, headers=FIELDS + [("Content-Length", "12")]))
    return run


CHUNKED = b"".join(b"1000\r\n" + bytes([65 + i % 26]) * 4096 + b"\r\n" for i in range(256)) + b"0\r\n\r\n"
READS = [CHUNKED[i:i + 16384] for i in range(0, len(CHUNKED), 16384)]
HEAD = b"POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"


def kestrun_chunked():
    """One feed_and_decode per read: the read's body bytes as one object, kept."""
    def run():
        d = H1BodyDecoder("chunked")
        parts = []
        for piece in READS:
            body = d.feed_and_decode(piece)
            if body is not None:
                parts.append(body)
        assert d.is_complete
        return parts
    return run


def kestrun_chunked_pieces():
    """decode() per chunk piece, every piece kept."""
    def run():
        d = H1BodyDecoder("chunked")
        parts = []
        for piece in READS:
            d.feed(piece)
            while (body := d.decode()) is not None:
                parts.append(body)
        assert d.is_complete
        return parts
    return run


class _Body:
    def __init__(self):
        self.parts = []

    def on_body(self, body):
        self.parts.append(body)


def httptools_chunked():
    def run():
        proto = _Body()
        parser = httptools.HttpRequestParser(proto)
        parser.feed_data(HEAD)
        for piece in READS:
            parser.feed_data(piece)
        return proto.parts
    return run


WORKLOADS = [
    Workload("parse 471-byte browser GET (12 fields)", kestrun_parse(BROWSER_GET),
             {"httptools": httptools_parse(BROWSER_GET), "h11": h11_parse(BROWSER_GET)},
             {"httptools": 4, "h11": 40}),
    Workload("parse 78-byte curl GET", kestrun_parse(CURL_GET),
             {"httptools": httptools_parse(CURL_GET), "h11": h11_parse(CURL_GET)}, {"httptools": 2.5}),
    Workload("serialize 200 response head, 5 fields", kestrun_serialize(),
             {"aiohttp C serializer": aiohttp_serialize(), "h11 (with its request)": h11_serialize()},
             {"aiohttp C serializer": 3, "h11 (with its request)": 30}),
    # Both sides keep every body piece they produce.
    Workload("decode 1 MiB chunked body in 16 KiB reads", kestrun_chunked(),
             {"httptools": httptools_chunked()}, {"httptools": 1.5}),
    Workload("  the same, one decode() per chunk piece", kestrun_chunked_pieces(),
             {"httptools": httptools_chunked()}),
]
