"""WSGI applications served through `kestrun.wsgi.WSGIApp`: the environ, wsgi.input, streaming
responses and start_response, in-process against fake ASGI channels and wsgiref's validator; then
Flask and Django under `kestrun serve` over HTTP/1.1 and h2c."""

import asyncio
import hashlib
import io
import json
import subprocess
import sys
import threading
from wsgiref.validate import validator

import pytest

from kestrun.asgi import ClientDisconnected
from kestrun.wsgi import IN_FLIGHT, WSGIApp, build_environ
from serve_util import H2C, HERE, ServeProcess, needs_drivers, wait_for

TIMEOUT = 10


def http_scope(**changes):
    scope = {"type": "http", "http_version": "1.1", "scheme": "http", "method": "GET", "path": "/",
             "raw_path": b"/", "query_string": b"", "root_path": "", "headers": [(b"host", b"example.test")],
             "client": ("10.0.0.1", 5555), "server": ("127.0.0.1", 8000)}
    scope.update(changes)
    return scope


def call(app, body=(b"",), scope=None, on_send=None, threads=2):
    """Runs WSGIApp(app) for one request whose body arrives as the pieces `body`.

    Returns (messages sent, receive() calls, the exception the call raised or None)."""
    pieces = list(body)
    sent = []
    receives = 0

    async def receive():
        nonlocal receives
        receives += 1
        piece = pieces.pop(0)
        return {"type": "http.request", "body": piece, "more_body": bool(pieces)}

    async def send(message):
        sent.append(message)
        if on_send is not None:
            on_send(message)

    async def main():
        wsgi = WSGIApp(app, threads=threads)
        try:
            await asyncio.wait_for(wsgi(scope or http_scope(), receive, send), TIMEOUT)
        except Exception as exc:
            return exc
        finally:
            wsgi.close()
        return None

    error = asyncio.run(main())
    return sent, receives, error


def bodies(messages):
    """The non-empty body pieces, and whether the last body message ended the response. (Whether the
    last piece itself carries the end depends on the thread's timing, unless a length decides it.)"""
    body = [m for m in messages if m["type"] == "http.response.body"]
    return [m["body"] for m in body if m["body"]], bool(body) and not body[-1]["more_body"]


# ---- the environ ----

@pytest.mark.parametrize("changes, expected, absent", [
    ({"method": "POST", "path": "/api/items/x y", "root_path": "/api", "query_string": b"a=1&b=%20"},
     {"REQUEST_METHOD": "POST", "SCRIPT_NAME": "/api", "PATH_INFO": "/items/x y", "QUERY_STRING": "a=1&b=%20",
      "SERVER_NAME": "127.0.0.1", "SERVER_PORT": "8000", "REMOTE_ADDR": "10.0.0.1", "REMOTE_PORT": "5555",
      "SERVER_PROTOCOL": "HTTP/1.1", "wsgi.url_scheme": "http"}, ()),
    # PEP 3333: text is the wire bytes as latin-1, so UTF-8 in a path arrives as its bytes.
    ({"path": "/caf\u00e9"}, {"PATH_INFO": "/caf\u00c3\u00a9"}, ()),
    ({"headers": [(b"accept", b"a/b"), (b"accept", b"c/d"), (b"cookie", b"x=1"), (b"cookie", b"y=2"),
                  (b"content-type", b"text/plain"), (b"content-length", b"5"), (b"x-user", b"alice")]},
     {"HTTP_ACCEPT": "a/b,c/d", "HTTP_COOKIE": "x=1; y=2", "CONTENT_TYPE": "text/plain", "CONTENT_LENGTH": "5",
      "HTTP_X_USER": "alice"}, ("HTTP_CONTENT_TYPE", "HTTP_CONTENT_LENGTH")),
    # A field spelled with "_" would land on the same key as its "-" twin: it is dropped.
    ({"headers": [(b"x_user", b"mallory")]}, {}, ("HTTP_X_USER",)),
    # A Unix socket: no port to report, no client address.
    ({"server": ("/run/app.sock", None), "client": None, "scheme": "https", "http_version": "2"},
     {"SERVER_NAME": "localhost", "SERVER_PORT": "443", "wsgi.url_scheme": "https", "SERVER_PROTOCOL": "HTTP/2"},
     ("REMOTE_ADDR", "REMOTE_PORT")),
])
def test_environ(changes, expected, absent):
    environ = build_environ(http_scope(**changes), io.BytesIO())
    assert {key: environ[key] for key in expected} == expected
    assert not set(absent) & set(environ)
    assert environ["wsgi.version"] == (1, 0) and environ["wsgi.multithread"] is True
    assert environ["wsgi.input_terminated"] is True


# ---- wsgi.input ----

BODY = b"line one\nline two\n\na longer third line that goes on\nlast without newline"
SPLITS = {
    "whole": [BODY],
    "bytes": [BODY[i:i + 1] for i in range(len(BODY))] + [b""],
    "sevens": [BODY[i:i + 7] for i in range(0, len(BODY), 7)],
}
READS = {
    "read()": lambda f: [f.read(), f.read()],
    "read(n)": lambda f: [f.read(5), f.read(0), f.read(100), f.read(3)],
    "read(None)": lambda f: [f.read(None)],
    "readline()": lambda f: [f.readline() for _ in range(7)],
    "readline(n)": lambda f: [f.readline(4) for _ in range(20)],
    "readlines()": lambda f: [f.readlines()],
    "readlines(hint)": lambda f: [f.readlines(12), f.readlines()],
    "iteration": lambda f: list(f),
    "mixed": lambda f: [f.read(3), f.readline(), f.readline(2), f.read(10), f.readlines()],
}


@pytest.mark.parametrize("split", SPLITS)
@pytest.mark.parametrize("reads", READS)
def test_input_reads_like_a_file(split, reads):
    """Whatever the pieces the body arrives in, wsgi.input answers as a file over the whole body."""
    seen = []

    def app(environ, start_response):
        seen.append(READS[reads](environ["wsgi.input"]))
        start_response("204 No Content", [])
        return []

    _, _, error = call(app, SPLITS[split])
    assert error is None
    assert seen == [READS[reads](io.BytesIO(BODY))]


def test_input_is_pulled_as_the_application_reads():
    """The server does not read a body ahead of the application: a view reading 5 bytes of a
    100-piece body caused one receive()."""
    def app(environ, start_response):
        environ["wsgi.input"].read(5)
        start_response("200 OK", [("Content-Length", "0")])
        return []

    sent, receives, error = call(app, [b"0123456789"] * 100)
    assert error is None and receives == 1
    assert sent[0]["status"] == 200


def test_input_after_the_client_left_raises_the_disconnect_error():
    results = []

    def app(environ, start_response):
        try:
            environ["wsgi.input"].read()
        except OSError as exc:
            results.append(exc)
            raise
        return []

    async def receive():
        return {"type": "http.disconnect"}

    async def send(message):
        raise AssertionError("nothing is sent")

    async def main():
        with pytest.raises(ClientDisconnected):
            await asyncio.wait_for(WSGIApp(app)(http_scope(method="POST"), receive, send), TIMEOUT)

    asyncio.run(main())
    assert len(results) == 1 and isinstance(results[0], ClientDisconnected)


# ---- responses ----

class Closing:
    """A response iterable that records close() (PEP 3333: the server must call it)."""

    def __init__(self, pieces):
        self.pieces = pieces
        self.closed = threading.Event()

    def __iter__(self):
        return iter(self.pieces)

    def close(self):
        self.closed.set()


def test_response_pieces_leave_as_they_are_produced():
    """The second piece is produced only after the first reached the client side: nothing waits
    for the whole iterable."""
    first_sent = threading.Event()
    waited = []

    def pieces():
        yield b"first"
        waited.append(first_sent.wait(TIMEOUT))
        yield b"second"

    def app(environ, start_response):
        start_response("200 OK", [("Content-Type", "text/plain")])
        return pieces()

    def on_send(message):
        if message.get("body") == b"first":
            first_sent.set()

    sent, _, error = call(app, on_send=on_send)
    assert error is None and waited == [True]
    assert bodies(sent) == ([b"first", b"second"], True)


def test_a_client_that_leaves_stops_the_iterable_and_closes_it():
    produced = []
    iterable = Closing(None)

    def endless():
        while True:
            produced.append(1)
            yield b"x" * 100

    iterable.pieces = endless()

    def app(environ, start_response):
        start_response("200 OK", [])
        return iterable

    def on_send(message):
        if len(produced) >= 3:
            raise ClientDisconnected("the client has disconnected")

    _, _, error = call(app, on_send=on_send)
    assert isinstance(error, ClientDisconnected)
    assert iterable.closed.wait(TIMEOUT)
    assert len(produced) <= 3 + IN_FLIGHT + 1  # the thread stopped, bounded by the pieces in flight


def test_a_slow_client_holds_the_application_back():
    """While the client takes the first piece slowly, the thread produces at most IN_FLIGHT more:
    memory stays bounded whatever the application yields."""
    produced = []

    def endless():
        for i in range(1000):
            produced.append(i)
            yield b"x" * 1000

    def app(environ, start_response):
        start_response("200 OK", [])
        return endless()

    async def main():
        waited: list[int] = []

        async def receive():
            return {"type": "http.request", "body": b"", "more_body": False}

        async def send(message):
            if message["type"] == "http.response.body" and not waited:
                await asyncio.sleep(0.5)  # the thread has all the time it wants meanwhile
                waited.append(len(produced))
            if len(waited) == 1 and len(produced) > 100:
                raise ClientDisconnected("enough")

        wsgi = WSGIApp(app)
        with pytest.raises(ClientDisconnected):
            await asyncio.wait_for(wsgi(http_scope(), receive, send), TIMEOUT)
        wsgi.close()
        return waited

    waited = asyncio.run(main())
    assert waited[0] <= 1 + IN_FLIGHT + 1


def test_a_cancelled_request_ends_a_thread_waiting_for_the_body():
    """The handler is cancelled (the client reset the stream, or shutdown) while the application
    waits for body bytes that never come: the read raises the disconnect error in its thread."""
    outcome = []
    reading = threading.Event()

    def app(environ, start_response):
        reading.set()
        try:
            environ["wsgi.input"].read(10)
        except OSError as exc:
            outcome.append(type(exc))
            raise
        return []

    async def main():
        async def receive():
            await asyncio.Event().wait()  # never

        async def send(message):
            pass

        wsgi = WSGIApp(app)
        task = asyncio.ensure_future(wsgi(http_scope(method="POST"), receive, send))
        await asyncio.get_running_loop().run_in_executor(None, reading.wait, TIMEOUT)
        await asyncio.sleep(0.05)  # let the read reach the loop
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        for _ in range(200):  # the thread reports back through the loop's callbacks
            if outcome:
                break
            await asyncio.sleep(0.05)
        wsgi.close()

    asyncio.run(main())
    assert outcome == [ClientDisconnected]


def _exc_info_before_the_head(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    try:
        raise KeyError("late failure")
    except KeyError:
        start_response("503 Service Unavailable", [("Content-Length", "4")], sys.exc_info())
    return [b"busy"]


def _exc_info_after_the_head(environ, start_response):
    start_response("200 OK", [])
    yield b"partial"
    try:
        raise KeyError("late failure")
    except KeyError:
        start_response("500 Internal Server Error", [], sys.exc_info())  # re-raises the KeyError
    yield b"never"


def _write_then_iterable(environ, start_response):
    write = start_response("200 OK", [])
    write(b"a")
    write(b"")
    write(b"b")
    return Closing([b"", b"c"])


def _one_piece_with_length(environ, start_response):
    start_response("200 OK", [("Content-Length", "5"), ("X-Thing", "1")])
    return Closing([b"hello"])


def _empty(environ, start_response):
    start_response("304 Not Modified", [])
    return []


def _no_start_response(environ, start_response):
    return [b"body"]


def _start_response_twice(environ, start_response):
    start_response("200 OK", [])
    start_response("200 OK", [])
    return []


@pytest.mark.parametrize("app, status, expected_bodies, error", [
    (_exc_info_before_the_head, 503, ([b"busy"], True), None),
    (_exc_info_after_the_head, 200, ([b"partial"], False), KeyError),
    (_write_then_iterable, 200, ([b"a", b"b", b"c"], True), None),
    (_empty, 304, ([], True), None),
    (_no_start_response, None, ([], False), RuntimeError),
    (_start_response_twice, None, ([], False), RuntimeError),
])
def test_start_response_and_the_body(app, status, expected_bodies, error):
    sent, _, raised = call(app)
    starts = [m for m in sent if m["type"] == "http.response.start"]
    assert [m["status"] for m in starts] == ([status] if status else [])
    assert bodies(sent) == expected_bodies
    assert (type(raised) if raised else None) is error


def test_pieces_that_fill_the_content_length_end_the_response():
    """The response ends with the piece that completes its length, so the adapter can send it as
    one write framed with its length, whatever the thread's timing."""
    sent, _, error = call(_one_piece_with_length)
    assert error is None
    assert [m["type"] for m in sent] == ["http.response.start", "http.response.body"]
    assert (sent[1]["body"], sent[1]["more_body"]) == (b"hello", False)


def test_file_wrapper_sends_the_file_in_blocks_and_closes_it():
    data = bytes(range(256)) * 100
    file = io.BytesIO(data)

    def app(environ, start_response):
        start_response("200 OK", [("Content-Length", str(len(data)))])
        return environ["wsgi.file_wrapper"](file, 10000)

    sent, _, error = call(app)
    assert error is None
    pieces, ended = bodies(sent)
    assert b"".join(pieces) == data and ended and max(map(len, pieces)) == 10000
    # close() runs in the worker thread once the last block is handed over, which may be just after
    # the response ended.
    assert wait_for(lambda: file.closed, TIMEOUT)


@pytest.mark.parametrize("body", [[b""], [b"x" * 1000, b"y" * 24, b""]])
def test_wsgiref_validator_finds_nothing_to_complain_about(body):
    """wsgiref's validator checks the environ, wsgi.input, start_response and close() as PEP 3333 says."""
    def app(environ, start_response):
        data = environ["wsgi.input"].read(1 << 20)  # the validator insists on a size (PEP 3333's signature)
        environ["wsgi.input"].readline()
        environ["wsgi.errors"].write("")
        write = start_response("200 OK", [("Content-Type", "text/plain")])
        write(hashlib.sha256(data).hexdigest().encode())
        return Closing([b"\n", str(len(data)).encode()])

    sent, _, error = call(validator(app), body, scope=http_scope(method="POST", query_string=b"q=1"))
    assert error is None
    data = b"".join(body)
    assert b"".join(bodies(sent)[0]) == hashlib.sha256(data).hexdigest().encode() + b"\n" + \
        str(len(data)).encode()


def test_pool_threads_are_reused_bounded_and_end_on_close():
    names = []
    gate = threading.Barrier(3, timeout=TIMEOUT)

    def app(environ, start_response):
        names.append(threading.current_thread().name)
        if environ["PATH_INFO"] == "/together":
            gate.wait()  # three requests at once need three threads
        start_response("204 No Content", [])
        return []

    async def main():
        wsgi = WSGIApp(app, threads=3)

        async def receive():
            return {"type": "http.request", "body": b"", "more_body": False}

        async def send(message):
            pass

        for _ in range(5):  # one after the other: one thread serves them all
            await wsgi(http_scope(), receive, send)
        await asyncio.wait_for(asyncio.gather(*[wsgi(http_scope(path="/together"), receive, send)
                                                for _ in range(3)]), TIMEOUT)
        wsgi.close()
        await wsgi(http_scope(), receive, send)  # still usable: a new thread
        wsgi.close()

    before = threading.active_count()
    asyncio.run(main())
    # One after the other, a thread is reused (a worker may not be back in the pool when the next
    # request comes, so more than one can serve them, never more than the bound); together, three.
    assert len(set(names[:5])) <= 3 and len(set(names[5:8])) == 3
    assert all(name.startswith("kestrun-wsgi-") for name in names)
    assert wait_for(lambda: threading.active_count() <= before, TIMEOUT)


def test_lifespan_is_answered():
    async def main():
        inbox = [{"type": "lifespan.startup"}, {"type": "lifespan.shutdown"}]
        out = []

        async def receive():
            return inbox.pop(0)

        async def send(message):
            out.append(message["type"])

        await WSGIApp(_empty)({"type": "lifespan", "asgi": {"version": "3.0"}}, receive, send)
        return out

    assert asyncio.run(main()) == ["lifespan.startup.complete", "lifespan.shutdown.complete"]


# ---- under `kestrun serve` ----

def curl(url, *flags, data=None, headers=()):
    argv = ["curl", "-sS", "--max-time", str(TIMEOUT), "-w", "\n%{http_code}", *flags]
    for header in headers:
        argv += ["-H", header]
    if data is not None:
        argv += ["--data-binary", "@-"]
    out = subprocess.run(argv + [url], input=data, capture_output=True, timeout=TIMEOUT * 2, check=True).stdout
    body, _, status = out.rpartition(b"\n")
    return int(status), body


@needs_drivers
@pytest.mark.parametrize("flags", [[], H2C])
def test_flask(flags):
    pytest.importorskip("flask")
    upload = b"".join(b"%d some line of the upload\n" % i for i in range(20000))  # ~500 KB: many pieces
    with ServeProcess("serve_wsgi_apps:flask_app", "--factory", "--root-path", "/app") as server:
        assert curl(f"{server.url}/", *flags) == (200, b"hello from flask")
        # HTTP/1.1: with a Content-Length and chunked; HTTP/2 frames the body itself.
        for extra in ([[], ["-H", "transfer-encoding: chunked"]] if not flags else [[]]):
            status, body = curl(f"{server.url}/upload", *flags, *extra, data=upload)
            assert status == 200
            result = json.loads(body)
            assert (result["size"], result["sha256"]) == (len(upload), hashlib.sha256(upload).hexdigest())
        assert curl(f"{server.url}/stream?n=4", *flags) == (200, b"".join(b"piece %d\n" % i for i in range(4)))
        status, body = curl(f"{server.url}/where", *flags)
        where = json.loads(body)
        assert (where["script_root"], where["path"], where["remote"]) == ("/app", "/where", "127.0.0.1")
        own_source = (HERE / "serve_wsgi_apps.py").read_bytes()
        assert curl(f"{server.url}/file", *flags) == (200, own_source)
        assert curl(f"{server.url}/fail", *flags)[0] == 500
    assert "ValueError: the view failed" in server.log


@needs_drivers
@pytest.mark.parametrize("flags", [[], H2C])
def test_django(flags):
    pytest.importorskip("django")
    with ServeProcess("serve_wsgi_apps:django_app", "--interface", "wsgi") as server:
        status, body = curl(f"{server.url}/some/path", *flags, data=b"x" * 3000,
                            headers=["content-type: application/octet-stream"])
        assert status == 200
        assert json.loads(body) == {"method": "POST", "size": 3000, "host": server.url.split("//")[1],
                                    "path": "/some/path"}
        if not flags:  # ALLOWED_HOSTS holds: the framework refuses a foreign Host
            assert curl(f"{server.url}/", headers=["host: evil.example"])[0] == 400


@needs_drivers
@pytest.mark.parametrize("app, argv, message", [
    ("serve_wsgi_apps:flask_app", ["--factory", "--interface", "asgi3"], "looks like a WSGI application"),
    ("serve_apps:app", ["--interface", "wsgi"], "looks like an ASGI 3 application"),
])
def test_a_wrong_interface_is_a_start_up_error(app, argv, message):
    if "flask" in app:
        pytest.importorskip("flask")
    server = ServeProcess(app, *argv, wait=False)
    assert server.proc.wait(TIMEOUT * 2) == 3
    server.stop()
    assert message in server.log
