"""kestrun.Client faults a user meets: unsendable requests, cancellation, deadlines on both protocols,
credentials on redirects, changed client fields, bodies that cannot be replayed or are too long, and
passwords in messages."""

from __future__ import annotations

import asyncio
import json

import pytest

import kestrun
from kestrun import _h2_client
from kestrun._errors import redact_url

from client_support import ScriptedServer, http_server, kestrun_cli, read_request, run

MiB = 1024 * 1024
# Bounds for "at once" and "does not hang": generous, so a busy machine does not break them.
PATIENCE = 20.0


@pytest.fixture(scope="module")
def echo_url():
    with http_server() as url:
        yield url


def keep_alive_server(*, hang_paths=()):
    """Answers every request with its path (keep-alive); a path in `hang_paths` is never answered."""

    async def handler(reader, writer):
        while True:
            head, _ = await read_request(reader)
            path = head.split(b" ", 2)[1]
            if path in hang_paths:
                await asyncio.sleep(60)
                return
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n%s" % (len(path), path))
            await writer.drain()

    return ScriptedServer(handler)


# ---------------------------------------------------------------- requests that cannot be sent

UNSENDABLE = [
    # (id, request arguments, expected class, text in the message)
    ("space in the path", {"url": "/a b"}, kestrun.InvalidURL, "a space at position"),
    ("line feed in the query", {"url": "/a?x=1\nHost: evil"}, kestrun.InvalidURL, "a line feed"),
    ("method not a token", {"method": "GE T"}, kestrun.RequestError, "invalid request method 'GE T'"),
    ("header value with a line break", {"headers": {"x-a": "1\r\nx-b: 2"}}, kestrun.RequestError,
     "invalid request header: invalid header value"),
]


@pytest.mark.parametrize("kwargs, error, text", [case[1:] for case in UNSENDABLE],
                         ids=[case[0] for case in UNSENDABLE])
def test_unsendable_requests_raise_and_leak_no_connection(kwargs, error, text):
    with keep_alive_server() as server:
        async def main():
            limits = kestrun.Limits(max_connections=1)
            async with kestrun.Client(limits=limits, timeout=kestrun.Timeout(10, pool=2), proxy=None) as client:
                await client.get(server.url + "/warm")  # an idle connection the failures could take
                for _ in range(100):
                    with pytest.raises(error, match=text) as caught:
                        await client.request(kwargs.get("method", "GET"), server.url + kwargs.get("url", "/"),
                                             headers=kwargs.get("headers"))
                after = await client.get(server.url + "/after")
                return caught.value, after

        exc, after = run(main())
    assert isinstance(exc, kestrun.KestrunError)
    # httpx's tree: a bad URL is not a failed request, since none was attempted.
    assert isinstance(exc, kestrun.RequestError) == (error is not kestrun.InvalidURL)
    assert after.content == b"/after" and server.connections == 1


def test_cli_reports_an_unsendable_url_in_one_line():
    done = kestrun_cli("get", "http://127.0.0.1:9/a b")
    lines = done.stderr.decode().splitlines()
    assert done.returncode == 3, done.stderr  # curl: URL malformed
    assert len(lines) == 1 and "invalid URL" in lines[0] and "Traceback" not in lines[0]


# ---------------------------------------------------------------- cancellation

async def _cancel_wait_for(client, url):
    await asyncio.wait_for(client.get(url), 0.3)


async def _cancel_timeout(client, url):
    async with asyncio.timeout(0.3):
        await client.get(url)


async def _cancel_stream(client, url):
    async with asyncio.timeout(0.3):
        async with client.stream("GET", url) as response:
            await response.aread()


@pytest.mark.parametrize("cancel", [_cancel_wait_for, _cancel_timeout, _cancel_stream],
                         ids=["wait_for", "asyncio.timeout", "stream"])
def test_cancelled_http11_request_gives_its_connection_back_at_once(cancel):
    with keep_alive_server(hang_paths=(b"/hang",)) as server:
        async def main():
            limits = kestrun.Limits(max_connections=1)
            # The pool timeout is far shorter than the server's silence: a connection kept by the
            # cancelled request makes the next one fail.
            async with kestrun.Client(limits=limits, timeout=kestrun.Timeout(60, pool=5), proxy=None) as client:
                with pytest.raises(TimeoutError):
                    await cancel(client, server.url + "/hang")
                return await client.get(server.url + "/next")

        response = run(main())
    assert response.content == b"/next" and server.connections == 2


# ---------------------------------------------------------------- deadlines on both protocols

SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
SETTINGS_ACK = b"\x00\x00\x00\x04\x01\x00\x00\x00\x00"


async def h2_silent(reader, writer):
    """An HTTP/2 server that settles the connection and then never answers a request."""
    await reader.read(65536)  # the client's preface and SETTINGS
    writer.write(SETTINGS + SETTINGS_ACK)
    await writer.drain()
    while await reader.read(65536):
        pass


async def h1_silent(reader, writer):
    await read_request(reader)
    await asyncio.sleep(60)


async def h1_trickle(reader, writer):
    """A response whose bytes come often enough for the read timeout but never end."""
    await read_request(reader)
    writer.write(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n")
    while True:
        writer.write(b"1\r\nx\r\n")
        await writer.drain()
        await asyncio.sleep(0.05)


DEADLINES = [
    # (id, server, Client options, expected class, text in the message)
    ("h2 head within the read timeout", h2_silent, {"http2_prior_knowledge": True,
     "timeout": kestrun.Timeout(60, read=0.5)}, kestrun.ReadTimeout, "no response bytes for 0.5 s"),
    ("h2 head within the total timeout", h2_silent, {"http2_prior_knowledge": True,
     "timeout": kestrun.Timeout(60, total=0.5)}, kestrun.TimeoutException, "total timeout of 0.5 s"),
    ("h1 head within the total timeout", h1_silent, {"timeout": kestrun.Timeout(60, total=0.5)},
     kestrun.TimeoutException, "total timeout of 0.5 s"),
    ("h1 endless body within the total timeout", h1_trickle, {"timeout": kestrun.Timeout(60, total=0.5)},
     kestrun.TimeoutException, "total timeout of 0.5 s"),
]


@pytest.mark.parametrize("handler, options, error, text", [case[1:] for case in DEADLINES],
                         ids=[case[0] for case in DEADLINES])
def test_deadlines_end_requests_to_silent_servers(handler, options, error, text):
    if options.get("http2_prior_knowledge") and not _h2_client.AVAILABLE:
        pytest.skip("the HTTP/2 driver is not built in")
    with ScriptedServer(handler) as server:
        async def main():
            async with kestrun.Client(proxy=None, **options) as client:
                # The outer bound only stops a hang from stalling the suite; it is not the check.
                async with asyncio.timeout(PATIENCE):
                    with pytest.raises(error, match=text) as caught:
                        await client.get(server.url + "/")
                # The connection of the request that timed out is not handed out again.
                with pytest.raises(error):
                    async with asyncio.timeout(PATIENCE):
                        await client.get(server.url + "/")
                return caught.value

        exc = run(main())
    assert isinstance(exc, TimeoutError) and server.url in str(exc)


@pytest.mark.skipif(not _h2_client.AVAILABLE, reason="the HTTP/2 driver is not built in")
def test_cli_timeout_covers_the_http2_response_head():
    with ScriptedServer(h2_silent) as server:
        done = kestrun_cli("get", "--http2-prior-knowledge", "--timeout", "0.5", server.url + "/", timeout=60)
    assert done.returncode == 28, done.stderr
    assert b"no response bytes for 0.5 s" in done.stderr


def test_write_timeout_for_a_bytes_body_the_server_does_not_read():
    async def never_read(reader, writer):
        await asyncio.sleep(60)

    with ScriptedServer(never_read) as server:
        async def main():
            async with kestrun.Client(proxy=None, timeout=kestrun.Timeout(60, write=0.5)) as client:
                async with asyncio.timeout(PATIENCE):
                    await client.post(server.url + "/", content=b"x" * (32 * MiB))

        with pytest.raises(kestrun.WriteTimeout, match="could not be written for 0.5 s"):
            run(main())


# ---------------------------------------------------------------- redirects

def redirecting_server(location: str, status: int = 302):
    async def handler(reader, writer):
        while True:
            await read_request(reader)
            writer.write(b"HTTP/1.1 %d Moved\r\nlocation: %s\r\ncontent-length: 0\r\n\r\n"
                         % (status, location.encode()))
            await writer.drain()

    return ScriptedServer(handler)


CREDENTIALS = {"authorization": "Bearer secret", "cookie": "session=secret",
               "proxy-authorization": "Basic secret"}


@pytest.mark.parametrize("source", ["client headers", "request headers", "URL user information"])
def test_credentials_never_follow_a_redirect_to_another_origin(echo_url, source):
    with redirecting_server(echo_url + "/echo") as other:
        async def main(url):
            client_headers = CREDENTIALS if source == "client headers" else None
            request_headers = CREDENTIALS if source == "request headers" else None
            if source == "URL user information":
                url = url.replace("//", "//user:secret@")
            async with kestrun.Client(proxy=None, headers=client_headers, follow_redirects=True) as client:
                response = await client.get(url, headers=request_headers)
            return json.loads(response.content), response.history

        # The same origin keeps them (a control), another origin never sees them.
        same, _ = run(main(echo_url + "/redirect/1"))
        cross, history = run(main(other.url + "/"))
    expected = {"authorization"} if source == "URL user information" else set(CREDENTIALS)
    assert {name for name, _ in same["headers"]} >= expected
    assert not {name for name, _ in cross["headers"]} & set(CREDENTIALS), cross["headers"]
    assert [r.status_code for r in history] == [302]


@pytest.mark.parametrize("method, status, outcome", [
    ("POST", 307, "consumed"),
    ("POST", 308, "consumed"),
    ("PUT", 301, "consumed"),  # the method stays, so the body would have to be sent again
    ("POST", 302, "GET"),  # becomes a GET without a body (RFC 9110 section 15.4.3)
    ("PUT", 303, "GET"),
])
def test_streamed_body_on_a_redirect_that_keeps_the_body_raises_stream_consumed(echo_url, method, status, outcome):
    async def pieces():
        yield b"one "
        yield b"two"

    with redirecting_server(echo_url + "/echo", status) as server:
        async def main():
            async with kestrun.Client(proxy=None, follow_redirects=True) as client:
                return await client.request(method, server.url + "/", content=pieces())

        if outcome == "consumed":
            with pytest.raises(kestrun.StreamConsumed, match="cannot be replayed") as caught:
                run(main())
            assert isinstance(caught.value, kestrun.RequestError) and str(status) in str(caught.value)
        else:
            echo = run(main()).json()
            assert (echo["method"], echo["body"]) == (outcome, "")


# ---------------------------------------------------------------- client fields

def test_changes_to_client_headers_apply_to_the_next_request(echo_url):
    async def main():
        async with kestrun.Client(proxy=None, headers={"x-first": "1"}) as client:
            seen = []
            async def fields():
                echo = (await client.get(echo_url + "/echo")).json()
                seen.append({name: value for name, value in echo["headers"] if name.startswith("x-")})
            await fields()
            client.headers["x-added"] = "2"
            await fields()
            del client.headers["x-first"]
            await fields()
            client.headers = {"x-replaced": "3"}
            await fields()
            return seen, client.headers["user-agent"]

    seen, agent = run(main())
    assert seen == [{"x-first": "1"}, {"x-first": "1", "x-added": "2"}, {"x-added": "2"}, {"x-replaced": "3"}]
    assert agent.startswith(b"kestrun/")  # assigning keeps the defaults, as httpx does


# ---------------------------------------------------------------- body size limit

async def endless_length(reader, writer):
    await read_request(reader)
    writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 1000000000000\r\n\r\n")
    piece = b"x" * 65536
    while True:
        writer.write(piece)
        await writer.drain()


async def endless_chunked(reader, writer):
    await read_request(reader)
    writer.write(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n")
    piece = b"10000\r\n" + b"x" * 65536 + b"\r\n"
    while True:
        writer.write(piece)
        await writer.drain()


@pytest.mark.parametrize("handler", [endless_length, endless_chunked], ids=["content-length", "chunked"])
def test_max_body_size_bounds_bodies_read_whole_not_streamed(handler):
    with ScriptedServer(handler) as server:
        async def main():
            limits = kestrun.Limits(max_body_size=MiB)
            async with kestrun.Client(proxy=None, limits=limits) as client:
                async with asyncio.timeout(PATIENCE):
                    with pytest.raises(kestrun.ResponseTooLarge, match=r"max_body_size \(1048576 bytes\)") as caught:
                        await client.get(server.url + "/")
                    streamed = 0
                    async with client.stream("GET", server.url + "/") as response:
                        async for piece in response.aiter_bytes():
                            streamed += len(piece)
                            if streamed > 4 * MiB:
                                break
                return caught.value, streamed

        exc, streamed = run(main())
    assert isinstance(exc, kestrun.ReadError) and streamed > 4 * MiB


# ---------------------------------------------------------------- passwords in messages

@pytest.mark.parametrize("url, shown", [
    ("http://user:pw@example.org/a", "http://user:[secure]@example.org/a"),
    ("http://user@example.org/a", "http://user@example.org/a"),  # no password: nothing to hide
    ("http://example.org/a?to=x@y", "http://example.org/a?to=x@y"),
    ("http://a:b:c@example.org:81/", "http://a:[secure]@example.org:81/"),
    # a URL that does not parse still hides its password: it is cut where any parser would cut it
    ("http://u:pw@[bad/x", "http://u:[secure]@[bad/x"),
    ("//u:pw@example.org/a", "//u:[secure]@example.org/a"),
])
def test_redact_url_hides_the_password_as_httpx_does(url, shown):
    assert redact_url(url) == shown


def test_password_stays_out_of_errors_but_in_the_response_url(echo_url):
    url = echo_url.replace("//", "//user:hunter2@")

    async def main():
        async with kestrun.Client(proxy=None, follow_redirects=True) as client:
            response = await client.get(url + "/redirect/1")
            with pytest.raises(kestrun.HTTPStatusError) as status_error:
                (await client.get(url + "/status/404")).raise_for_status()
            return response, status_error.value

    response, status_error = run(main())
    # As httpx: the response's URL is the one requested, usable for another request.
    assert response.history[0].url == url + "/redirect/1"
    texts = [str(status_error), repr(status_error), repr(response), repr(response.history)]
    assert not [text for text in texts if "hunter2" in text]
    assert "user:[secure]@" in str(status_error)
