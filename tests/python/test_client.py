"""kestrun.Client over HTTP/1.1 against real peers: http.server, scripted asyncio servers, uvicorn
and hypercorn; keep-alive and the idle watcher, redirects, streaming, and the error tree."""

from __future__ import annotations

import asyncio
import hashlib
import json
import os
import re
import socket
import sys

import pytest

import kestrun
from kestrun import HeaderMap

from client_support import (
    ScriptedServer,
    asgi_app_dir,
    free_port,
    http_server,
    need_module,
    package_path,
    process,
    read_head,
    read_request,
    run,
)


@pytest.fixture(scope="module")
def echo_url():
    with http_server() as url:
        yield url


# ---------------------------------------------------------------- requests and responses

METHOD_CASES = [
    # (method, call keyword arguments, expected echoed body, expected content-type or None)
    ("GET", {}, "", None),
    ("POST", {"content": b"raw bytes"}, "raw bytes", None),
    ("POST", {"json": {"a": [1, 2], "b": "\u00e9"}}, '{"a":[1,2],"b":"\u00c3\u00a9"}', "application/json"),
    ("PUT", {"content": "text body"}, "text body", None),
    ("PATCH", {"content": bytearray(b"patch")}, "patch", None),
    ("DELETE", {}, "", None),
    ("OPTIONS", {}, "", None),
]


@pytest.mark.parametrize("method, kwargs, body, content_type", METHOD_CASES)
def test_methods_and_bodies(echo_url, method, kwargs, body, content_type):
    async def main():
        async with kestrun.Client() as client:
            via_request = await client.request(method, echo_url + "/echo?x=1", params={"y": "2 3"}, **kwargs)
            shortcut = getattr(client, method.lower())
            via_shortcut = await shortcut(echo_url + "/echo?x=1", params={"y": "2 3"}, **kwargs)
            return via_request, via_shortcut

    for response in run(main()):
        assert (response.status_code, response.reason_phrase, response.http_version) == (200, "OK", "HTTP/1.1")
        echo = response.json()
        assert (echo["method"], echo["path"], echo["query"], echo["body"]) == (method, "/echo", "x=1&y=2+3", body)
        headers = dict(echo["headers"])
        assert headers.get("content-type") == content_type
        assert headers["host"] == echo_url.split("//")[1]
        assert headers["user-agent"] == f"kestrun/{kestrun.__version__}"


def test_head_has_no_body_and_status_helpers(echo_url):
    async def main():
        async with kestrun.Client() as client:
            head = await client.head(echo_url + "/bytes/100")
            missing = await client.get(echo_url + "/status/404")
            broken = await client.get(echo_url + "/status/503")
            return head, missing, broken

    head, missing, broken = run(main())
    assert (head.status_code, head.headers["content-length"], head.content) == (200, "100", b"")
    assert head.raise_for_status() is head
    for response, kind in ((missing, "client error"), (broken, "server error")):
        with pytest.raises(kestrun.HTTPStatusError) as caught:
            response.raise_for_status()
        assert caught.value.response is response
        assert kind in str(caught.value) and str(response.status_code) in str(caught.value)
    assert isinstance(caught.value, kestrun.KestrunError)


def test_text_uses_the_charset_of_the_content_type(echo_url):
    async def main():
        async with kestrun.Client() as client:
            return await client.get(echo_url + "/charset")

    response = run(main())
    assert (response.encoding, response.text) == ("iso8859-1", "caf\u00e9")


def test_headers_defaults_overrides_and_url_credentials(echo_url):
    host = echo_url.split("//")[1]

    async def main():
        async with kestrun.Client(headers={"X-Default": "d", "Accept": "text/plain"},
                                  base_url=echo_url) as client:
            plain = await client.get("/echo")
            overridden = await client.get("/echo", headers=[("x-default", "1"), ("X-Default", "2"),
                                                             ("x-extra", "e")])
            as_map = await client.get("/echo", headers=HeaderMap({"x-map": "m"}))
            credentials = await client.get(f"http://user:p%40ss@{host}/echo")
            return plain, overridden, as_map, credentials

    plain, overridden, as_map, credentials = (dict_multi(r.json()["headers"]) for r in run(main()))
    assert plain["x-default"] == ["d"] and plain["accept"] == ["text/plain"]
    assert overridden["x-default"] == ["1", "2"] and overridden["x-extra"] == ["e"]
    assert as_map["x-map"] == ["m"] and as_map["x-default"] == ["d"]
    assert credentials["authorization"] == ["Basic dXNlcjpwQHNz"]  # user:p@ss


def dict_multi(pairs):
    result: dict[str, list[str]] = {}
    for name, value in pairs:
        result.setdefault(name, []).append(value)
    return result


def test_redirects(echo_url):
    async def main():
        async with kestrun.Client(follow_redirects=True, max_redirects=5) as client:
            followed = await client.post(echo_url + "/redirect/3", content=b"payload")
            not_followed = await client.get(echo_url + "/redirect/1", follow_redirects=False)
            with pytest.raises(kestrun.TooManyRedirects) as caught:
                await client.get(echo_url.replace("//", "//user:secret@") + "/loop")
            return followed, not_followed, caught.value

    followed, not_followed, error = run(main())
    # /redirect/3 answers 302 (POST becomes GET without its body), then 307 and 302 to /echo.
    assert [r.status_code for r in followed.history] == [302, 307, 302]
    echo = followed.json()
    assert (echo["method"], echo["path"], echo["body"]) == ("GET", "/echo", "")
    assert (not_followed.status_code, not_followed.headers["location"], not_followed.history) == (302, "/echo", [])
    assert isinstance(error, kestrun.RequestError) and "exceeded 5 redirects" in str(error)
    assert "secret" not in str(error) and "//user:[secure]@" in str(error)


def test_307_keeps_method_and_body(echo_url):
    async def main():
        async with kestrun.Client(follow_redirects=True) as client:
            return await client.put(echo_url + "/redirect/2", content=b"kept")

    echo = run(main()).json()
    assert (echo["method"], echo["body"]) == ("PUT", "kept")


# ---------------------------------------------------------------- keep-alive and the pool

def counting_server(*, close_idle_after=None, garbage_after=False, answer_once_then_drop=False):
    """Answers every request with "ok" (keep-alive). Options script the idle period: close the
    connection after `close_idle_after` seconds, write bytes after the response, or take the second
    request on a connection and close without answering."""

    async def handler(reader, writer):
        served = 0
        while True:
            try:
                if close_idle_after is not None and served:
                    head, _ = await asyncio.wait_for(read_request(reader), close_idle_after)
                else:
                    head, _ = await read_request(reader)
            except (asyncio.TimeoutError, asyncio.IncompleteReadError):
                return
            if answer_once_then_drop and served:
                return
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")
            if garbage_after:
                writer.write(b"HTTP/1.1 200 OK\r\n\r\n")
            await writer.drain()
            served += 1

    return ScriptedServer(handler)


def test_keep_alive_reuses_one_connection():
    with counting_server() as server:
        async def main():
            async with kestrun.Client() as client:
                return [(await client.get(server.url + "/")).content for _ in range(5)]

        assert run(main()) == [b"ok"] * 5
        assert server.connections == 1


@pytest.mark.parametrize("script", [
    pytest.param(dict(close_idle_after=0.05), id="server closes the idle connection"),
    pytest.param(dict(garbage_after=True), id="server writes on the idle connection"),
])
def test_idle_watcher_retires_connections_the_server_gave_up(script):
    with counting_server(**script) as server:
        async def main():
            async with kestrun.Client() as client:
                first = await client.get(server.url + "/")
                await asyncio.sleep(0.3)
                assert client._pool is not None
                pooled = [conn for host in client._pool.hosts.values() for conn in host.idle]
                second = await client.get(server.url + "/")
                return first.content, second.content, pooled

        first, second, pooled = run(main())
        assert (first, second) == (b"ok", b"ok")
        assert pooled == []  # noticed while idle, never offered for reuse
        assert server.connections == 2


@pytest.mark.parametrize("method, retried", [("GET", True), ("POST", False)])
def test_request_on_a_connection_closed_under_it_is_retried_once_when_idempotent(method, retried):
    with counting_server(answer_once_then_drop=True) as server:
        async def main():
            async with kestrun.Client() as client:
                await client.get(server.url + "/")
                return await client.request(method, server.url + "/", content=b"x")

        if retried:
            assert run(main()).content == b"ok"
            assert server.connections == 2
        else:
            with pytest.raises(kestrun.ReadError, match="closed the kept-alive connection"):
                run(main())


def test_limits_bound_connections_and_the_pool_timeout_fires():
    async def slow(reader, writer):
        while True:
            await read_request(reader)
            await asyncio.sleep(0.05)
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")
            await writer.drain()

    with ScriptedServer(slow) as server:
        async def main():
            limits = kestrun.Limits(max_connections=3)
            async with kestrun.Client(limits=limits) as client:
                bodies = await asyncio.gather(*(client.get(server.url + "/") for _ in range(12)))
                hurried = await asyncio.gather(
                    *(client.get(server.url + "/", timeout=kestrun.Timeout(5, pool=0.02)) for _ in range(6)),
                    return_exceptions=True)
                return bodies, hurried

        bodies, hurried = run(main())
        assert [b.content for b in bodies] == [b"ok"] * 12
        assert server.connections == 3
        assert [r.content for r in hurried[:3]] == [b"ok"] * 3
        for error in hurried[3:]:
            assert isinstance(error, kestrun.PoolTimeout) and isinstance(error, TimeoutError)
            assert "no connection became free within 0.02 s" in str(error)


# ---------------------------------------------------------------- bodies: trailers, streaming

def test_chunked_response_with_trailers_and_stream_reading():
    async def chunked(reader, writer):
        while True:
            await read_request(reader)
            writer.write(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ntrailer: x-checksum\r\n\r\n"
                         b"5\r\nhello\r\n6\r\n world\r\n0\r\nx-checksum: abc\r\nx-more: 1\r\n\r\n")
            await writer.drain()

    with ScriptedServer(chunked) as server:
        async def main():
            async with kestrun.Client() as client:
                whole = await client.get(server.url + "/")
                async with client.stream("GET", server.url + "/") as streamed:
                    pieces = [piece async for piece in streamed.aiter_bytes()]
                    trailers = streamed.trailers
                return whole, pieces, trailers

        whole, pieces, trailers = run(main())
        assert whole.content == b"hello world"
        assert list(whole.trailers.items()) == [("x-checksum", b"abc"), ("x-more", b"1")]
        assert b"".join(pieces) == b"hello world" and trailers["x-checksum"] == b"abc"
        assert server.connections == 1


async def numbered_pieces(count: int, size: int):
    for index in range(count):
        yield bytes([index % 251]) * size


def expected_digest(count: int, size: int) -> str:
    digest = hashlib.sha256()
    for index in range(count):
        digest.update(bytes([index % 251]) * size)
    return digest.hexdigest()


def asgi_server(kind: str, tmp_path):
    port = free_port()
    app_dir = asgi_app_dir(tmp_path)
    if kind == "kestrun":
        env = dict(os.environ, PYTHONPATH=f"{package_path()}:{app_dir}")
        argv = [sys.executable, "-m", "kestrun", "serve", "--host", "127.0.0.1", "--port", str(port),
                "client_app:app"]
        return process(argv, port, cwd=app_dir, env=env), f"http://127.0.0.1:{port}"
    need_module(kind)
    if kind == "uvicorn":
        argv = [sys.executable, "-m", "uvicorn", "--host", "127.0.0.1", "--port", str(port),
                "--log-level", "warning", "client_app:app"]
    else:
        argv = [sys.executable, "-m", "hypercorn", "--bind", f"127.0.0.1:{port}", "client_app:app"]
    return process(argv, port, cwd=app_dir), f"http://127.0.0.1:{port}"


@pytest.mark.parametrize("kind", ["uvicorn", "hypercorn", "kestrun"])
def test_asgi_servers_get_and_10_mib_streamed_both_ways(kind, tmp_path):
    server, url = asgi_server(kind, tmp_path)
    count, size = 160, 65536  # 10 MiB

    async def main():
        async with kestrun.Client(http2=False, timeout=30) as client:
            hello = await client.get(url + "/")
            downloaded = hashlib.sha256()
            async with client.stream("GET", url + f"/bytes/{count * size}") as response:
                async for piece in response.aiter_bytes():
                    downloaded.update(piece)
            echoed = hashlib.sha256()
            total = 0
            async with client.stream("POST", url + "/echo", content=numbered_pieces(count, size)) as response:
                async for piece in response.aiter_bytes():
                    echoed.update(piece)
                    total += len(piece)
            return hello, downloaded.hexdigest(), echoed.hexdigest(), total

    with server:
        hello, downloaded, echoed, total = run(main())
    assert (hello.status_code, hello.content, hello.headers["x-http-version"]) == (200, b"Hello, world!", "1.1")
    assert downloaded == hashlib.sha256(b"k" * (count * size)).hexdigest()
    assert (total, echoed) == (count * size, expected_digest(count, size))


def test_streamed_request_body_with_a_declared_length(echo_url):
    async def main():
        async with kestrun.Client() as client:
            return await client.post(echo_url + "/echo", content=numbered_pieces(3, 4),
                                     headers={"content-length": "12"})

    # A declared length frames the streamed body with Content-Length instead of chunks.
    assert run(main()).json()["body"] == "\x00\x00\x00\x00\x01\x01\x01\x01\x02\x02\x02\x02"


# ---------------------------------------------------------------- faults

def refused_url():
    port = free_port()  # nothing listens there once the probe socket is closed
    return f"http://127.0.0.1:{port}/"


async def never_answer(reader, writer):
    await asyncio.sleep(30)


async def head_then_hang(reader, writer):
    await read_request(reader)
    writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\npartial")
    await writer.drain()
    await asyncio.sleep(30)


async def never_read(reader, writer):
    await asyncio.sleep(30)


FAULTS = [
    # (id, server handler or None for refused, request kwargs, expected class, text in message)
    # ECONNREFUSED, in words that differ by loop: uvloop "Connection refused", asyncio "Connect call failed".
    ("refused", None, {}, kestrun.ConnectError, "[Errno 111]"),
    ("no head within the read timeout", never_answer, {"timeout": kestrun.Timeout(5, read=0.2)},
     kestrun.ReadTimeout, "no response bytes for 0.2 s"),
    ("body stalls past the read timeout", head_then_hang, {"timeout": kestrun.Timeout(5, read=0.2)},
     kestrun.ReadTimeout, "no response bytes"),
    ("request body not taken within the write timeout", never_read,
     {"method": "POST", "content": "stream", "timeout": kestrun.Timeout(5, write=0.2)},
     kestrun.WriteTimeout, "could not be written for 0.2 s"),
]


@pytest.mark.parametrize("handler, kwargs, error, text", [case[1:] for case in FAULTS],
                         ids=[case[0] for case in FAULTS])
def test_transport_faults(handler, kwargs, error, text):
    kwargs = dict(kwargs)
    method = kwargs.pop("method", "GET")
    if kwargs.get("content") == "stream":
        kwargs["content"] = numbered_pieces(4096, 65536)  # 256 MiB, more than the socket buffers hold

    async def main(url):
        async with kestrun.Client() as client:
            with pytest.raises(error) as caught:
                await client.request(method, url, **kwargs)
            # The client stays usable after a failure.
            return caught.value

    if handler is None:
        url = refused_url()
        exc = run(main(url))
    else:
        with ScriptedServer(handler) as server:
            url = server.url + "/"
            exc = run(main(url))
    assert text in str(exc) and url in str(exc) and method in str(exc)
    assert isinstance(exc, kestrun.TransportError) and isinstance(exc, kestrun.KestrunError)


def test_connect_timeout():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    filler = socket.create_connection(("127.0.0.1", port))  # fills the accept queue; later SYNs wait

    async def main():
        async with kestrun.Client(timeout=kestrun.Timeout(5, connect=0.2)) as client:
            with pytest.raises(kestrun.ConnectTimeout, match="connect timed out after 0.2 s") as caught:
                await client.get(f"http://127.0.0.1:{port}/")
            return caught.value

    try:
        exc = run(main())
    finally:
        filler.close()
        listener.close()
    assert isinstance(exc, TimeoutError) and isinstance(exc, kestrun.TimeoutException)


BROKEN_RESPONSES = [
    # (id, bytes the server writes before closing, expected class, cause class or None, text)
    ("closes mid-body (length)", b"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nonly some",
     kestrun.ProtocolError, None, "91 bytes before the end of the body"),
    ("closes mid-body (chunked)", b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\na\r\nhello",
     kestrun.ProtocolError, kestrun.H1BodyError, "end of file before message length reached"),
    ("closes before the head", b"", kestrun.ProtocolError, kestrun.H1IncompleteMessageError,
     "closed the connection before sending a response"),
    ("malformed head", b"HTTP/1.1 2000 OK\r\n\r\n", kestrun.ProtocolError, kestrun.H1ParseError,
     "malformed response head"),
    ("bad chunk size", b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nzz\r\n",
     kestrun.ProtocolError, kestrun.H1BodyError, "missing size digit"),
]


@pytest.mark.parametrize("stream", [False, True], ids=["read whole", "streamed"])
@pytest.mark.parametrize("data, error, cause, text", [case[1:] for case in BROKEN_RESPONSES],
                         ids=[case[0] for case in BROKEN_RESPONSES])
def test_broken_responses_are_errors_never_short_bodies(data, error, cause, text, stream):
    async def broken(reader, writer):
        await read_request(reader)
        writer.write(data)
        await writer.drain()

    async def main(url):
        async with kestrun.Client() as client:
            if not stream:
                return await client.get(url)
            async with client.stream("GET", url) as response:
                return [piece async for piece in response.aiter_bytes()]

    with ScriptedServer(broken) as server:
        with pytest.raises(error) as caught:
            run(main(server.url + "/"))
    assert text in str(caught.value)
    if cause is not None:
        assert isinstance(caught.value.__cause__, cause)


def test_response_longer_than_its_content_length_is_cut_and_not_reused():
    async def overlong(reader, writer):
        while True:
            await read_request(reader)
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello world")
            await writer.drain()

    with ScriptedServer(overlong) as server:
        async def main():
            async with kestrun.Client() as client:
                return [(await client.get(server.url + "/")).content for _ in range(3)]

        assert run(main()) == [b"hello"] * 3
        assert server.connections == 3


def test_server_answering_before_the_body_is_sent():
    async def early(reader, writer):
        await read_head(reader)
        writer.write(b"HTTP/1.1 413 Content Too Large\r\ncontent-length: 3\r\nconnection: close\r\n\r\nbig")
        await writer.drain()
        await asyncio.sleep(0.5)

    async def endless():
        while True:
            yield b"x" * 65536
            await asyncio.sleep(0)

    with ScriptedServer(early) as server:
        async def main():
            async with kestrun.Client() as client:
                return await client.post(server.url + "/", content=endless())

        response = run(main())
    assert (response.status_code, response.content) == (413, b"big")


# ---------------------------------------------------------------- the error tree and options

def test_error_tree():
    tree = {
        kestrun.RequestError: kestrun.KestrunError,
        kestrun.TransportError: kestrun.RequestError,
        kestrun.ConnectError: kestrun.TransportError,
        kestrun.ProxyError: kestrun.TransportError,
        kestrun.ReadError: kestrun.ConnectionClosedError,
        kestrun.WriteError: kestrun.ConnectionClosedError,
        kestrun.TimeoutException: TimeoutError,
        kestrun.ConnectTimeout: kestrun.TimeoutException,
        kestrun.ReadTimeout: kestrun.TimeoutException,
        kestrun.WriteTimeout: kestrun.TimeoutException,
        kestrun.PoolTimeout: kestrun.TimeoutException,
        kestrun.ProtocolError: kestrun.RequestError,
        kestrun.TooManyRedirects: kestrun.RequestError,
        kestrun.UnsupportedProtocol: kestrun.RequestError,
        kestrun.HTTPStatusError: kestrun.KestrunError,
    }
    for cls, base in tree.items():
        assert issubclass(cls, base), (cls, base)
    exc = kestrun.ReadTimeout("no response bytes for 1 s", url="https://u:pw@example.org/x", method="GET")
    assert str(exc) == "no response bytes for 1 s (GET https://u:[secure]@example.org/x)"
    assert exc.url == "https://u:[secure]@example.org/x"


@pytest.mark.parametrize("url, error, text", [
    ("ftp://example.org/", kestrun.UnsupportedProtocol, "unsupported URL scheme 'ftp'"),
    ("http://", kestrun.InvalidURL, "invalid URL 'http://': no host"),
    ("http://example.org:99999/", kestrun.InvalidURL, "invalid URL"),
])
def test_bad_urls(url, error, text):
    async def main():
        async with kestrun.Client(proxy=None) as client:
            await client.get(url)

    with pytest.raises(error, match=text):
        run(main())


def test_timeout_and_limits_options():
    assert kestrun.Timeout(3) == kestrun.Timeout(connect=3, read=3, write=3, pool=3)
    custom = kestrun.Timeout(3, connect=1, pool=None)
    assert (custom.connect, custom.read, custom.write, custom.pool) == (1, 3, 3, None)
    assert kestrun.Timeout(None).read is None and kestrun.Timeout().read == 5.0
    assert kestrun.Timeout(custom) == custom
    with pytest.raises(ValueError):
        kestrun.Timeout(-1)
    with pytest.raises(ValueError):
        kestrun.Limits(max_connections=0)
    assert kestrun.Client(timeout=2).timeout == kestrun.Timeout(2)


def test_closed_client_refuses_requests(echo_url):
    async def main():
        client = kestrun.Client()
        assert (await client.get(echo_url + "/echo")).status_code == 200
        await client.aclose()
        with pytest.raises(RuntimeError, match="closed"):
            await client.get(echo_url + "/echo")

    run(main())


def test_server_speaking_first_is_refused_with_a_clear_error():
    async def talks_first(reader, writer):
        writer.write(b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")  # an HTTP/2 SETTINGS frame
        await writer.drain()
        await asyncio.sleep(5)

    with ScriptedServer(talks_first) as server:
        async def main():
            async with kestrun.Client(http2=False) as client:
                await client.get(server.url + "/")

        with pytest.raises((kestrun.ConnectError, kestrun.ProtocolError)) as caught:
            run(main())
    # Bytes that arrive before the request was written poison the connection (one retry on a fresh
    # one); bytes that arrive after it are a malformed response.
    assert re.search("no usable connection: the server sent bytes outside any response|malformed response head",
                     str(caught.value))


def test_http10_server_with_keep_alive_gets_http10_requests():
    requests = []

    async def http10(reader, writer):
        while True:
            head, body = await read_request(reader)
            requests.append((head.split(b"\r\n")[0], body))
            writer.write(b"HTTP/1.0 200 OK\r\nconnection: keep-alive\r\ncontent-length: 2\r\n\r\nok")
            await writer.drain()

    with ScriptedServer(http10) as server:
        async def main():
            async with kestrun.Client() as client:
                first = await client.get(server.url + "/a")
                second = await client.post(server.url + "/b", content=b"body")
                return first, second

        first, second = run(main())
    assert (first.http_version, first.content, second.content) == ("HTTP/1.0", b"ok", b"ok")
    assert requests == [(b"GET /a HTTP/1.1", b""), (b"POST /b HTTP/1.0", b"body")]
    assert server.connections == 1
