"""ASGI extensions of `kestrun serve`: http.response.pathsend, http.response.early_hint and
http.response.trailers, over HTTP/1.1 (plain and TLS) and HTTP/2, with Starlette's FileResponse as
the real user of pathsend. The driver's own file response is checked in process."""

import asyncio
import contextlib
import hashlib
import json
import os
import socket
import ssl
import subprocess
import threading
import time

import pytest

from kestrun import HeaderMap
from serve_util import ServeProcess, need_tool, needs_drivers, needs_h2

pytestmark = needs_drivers
TIMEOUT = 10.0
APP = "serve_apps_h1:app"


def read_all(sock):
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except (ConnectionResetError, socket.timeout):
        pass
    return data


def h1(port, raw, tls=None):
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as sock:
        if tls is not None:
            sock = tls.wrap_socket(sock, server_hostname="127.0.0.1")
        sock.sendall(raw)
        return read_all(sock)


def h2_request(port, path, method="GET", extra=(), tls=None):
    """One request over h2c with prior knowledge, or over h2 when `tls` (an SSLContext offering h2)
    is given: (interim heads, head, body, trailers, reset)."""
    import h2.config
    import h2.connection
    import h2.events
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.send_headers(1, [(":method", method), (":path", path), (":scheme", "http" if tls is None else "https"),
                          (":authority", "a"), *extra], end_stream=True)
    interim, head, body, trailers, reset = [], None, b"", None, None
    with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as raw:
        sock = raw
        if tls is not None:
            sock = tls.wrap_socket(raw, server_hostname="127.0.0.1")
            assert sock.selected_alpn_protocol() == "h2"
        sock.sendall(conn.data_to_send())
        done = False
        while not done:
            data = sock.recv(65536)
            if not data:
                break
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.InformationalResponseReceived):
                    interim.append(list(event.headers))  # in order: repeated fields (link) kept
                elif isinstance(event, h2.events.ResponseReceived):
                    head = dict(event.headers)
                elif isinstance(event, h2.events.DataReceived):
                    body += event.data
                    conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                elif isinstance(event, h2.events.TrailersReceived):
                    trailers = dict(event.headers)
                elif isinstance(event, h2.events.StreamReset):
                    reset, done = event.error_code, True
                elif isinstance(event, h2.events.StreamEnded):
                    done = True
            sock.sendall(conn.data_to_send())
    return interim, head, body, trailers, reset


@pytest.fixture(scope="module")
def big_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("files") / "data.bin"
    path.write_bytes(os.urandom(3_000_000))
    return path


@pytest.fixture(scope="module")
def tls_files(tmp_path_factory):
    trustme = pytest.importorskip("trustme")
    ca = trustme.CA()
    folder = tmp_path_factory.mktemp("tls")
    ca.cert_pem.write_to_path(str(folder / "ca.pem"))
    ca.issue_cert("127.0.0.1").private_key_and_cert_chain_pem.write_to_path(str(folder / "server.pem"))
    return folder


@pytest.fixture(scope="module")
def starlette_server(big_file):
    pytest.importorskip("starlette")
    with ServeProcess("serve_apps_h1:starlette_app", "--factory", env={"SERVE_FILE": str(big_file)}) as server:
        yield server


@pytest.fixture(scope="module")
def server():
    with ServeProcess(APP) as running:
        yield running


def test_extensions_are_advertised(server):
    data = h1(server.port, b"GET /extensions HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    body = data.partition(b"\r\n\r\n")[2]
    assert {"http.response.pathsend", "http.response.early_hint", "http.response.trailers"} <= set(json.loads(body))


# ---- pathsend ----

@pytest.mark.parametrize("method", ["GET", "HEAD"])
def test_starlette_file_response_over_http1(starlette_server, big_file, method):
    data = h1(starlette_server.port, f"{method} /file HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n".encode())
    head, _, body = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200") and b"content-length: 3000000" in head.lower()
    assert body == (big_file.read_bytes() if method == "GET" else b"")


def test_starlette_file_responses_on_one_keep_alive_connection(starlette_server, big_file):
    """The connection goes on after a file body: its framing ended exactly."""
    with socket.create_connection(("127.0.0.1", starlette_server.port), timeout=TIMEOUT) as sock:
        sock.sendall(b"GET /file HTTP/1.1\r\nHost: a\r\n\r\nGET /file HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
        data = read_all(sock)
    first, second = data.split(b"HTTP/1.1 200", 2)[1:]
    expected = big_file.read_bytes()
    assert first.endswith(b"\r\n\r\n" + expected) and second.endswith(b"\r\n\r\n" + expected)


def test_starlette_file_response_over_tls(big_file, tls_files):
    pytest.importorskip("starlette")
    with ServeProcess("serve_apps_h1:starlette_app", "--factory", "--ssl-certfile", str(tls_files / "server.pem"),
                      env={"SERVE_FILE": str(big_file)}) as running:
        ctx = ssl.create_default_context(cafile=str(tls_files / "ca.pem"))
        ctx.set_alpn_protocols(["http/1.1"])
        data = h1(running.port, b"GET /file HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", tls=ctx)
    assert data.partition(b"\r\n\r\n")[2] == big_file.read_bytes()


@needs_h2
def test_starlette_file_response_over_http2(starlette_server, big_file):
    _, head, body, _, reset = h2_request(starlette_server.port, "/file")
    assert head[b":status"] == b"200" and head[b"content-length"] == b"3000000" and reset is None
    assert hashlib.sha256(body).digest() == hashlib.sha256(big_file.read_bytes()).digest()


# ---- early hints ----

def test_early_hints_over_http1(server):
    data = h1(server.port, b"GET /early-hints HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
    assert data.startswith(b"HTTP/1.1 103 Early Hints\r\nlink: </style.css>; rel=preload; as=style\r\n"
                           b"link: </app.js>; rel=preload; as=script\r\n\r\nHTTP/1.1 200 ")
    assert data.endswith(b"\r\n\r\npage")


def test_no_early_hints_for_an_http10_client(server):
    data = h1(server.port, b"GET /early-hints HTTP/1.0\r\nHost: a\r\n\r\n")
    assert data.startswith(b"HTTP/1.0 200 ") and b"103" not in data and data.endswith(b"page")


EARLY_LINKS = [b"</style.css>; rel=preload; as=style", b"</app.js>; rel=preload; as=script"]


def _h2_tls_context(tls_files):
    ctx = ssl.create_default_context(cafile=str(tls_files / "ca.pem"))
    ctx.set_alpn_protocols(["h2"])
    return ctx


@needs_h2
@pytest.mark.parametrize("transport", ["h2c", "h2"])
def test_early_hints_over_http2(server, tls_files, transport):
    """RFC 9113 section 8.1: the 103 goes as interim HEADERS ahead of the final head, on the same
    stream, without END_STREAM; a strict peer (the h2 package) reads both."""
    with contextlib.ExitStack() as stack:
        if transport == "h2c":
            port, tls = server.port, None
        else:
            running = stack.enter_context(ServeProcess(APP, "--ssl-certfile", str(tls_files / "server.pem")))
            port, tls = running.port, _h2_tls_context(tls_files)
        _, _, body, _, _ = h2_request(port, "/extensions", tls=tls)
        assert {"http.response.early_hint", "http.response.pathsend"} <= set(json.loads(body))
        interim, head, body, _, reset = h2_request(port, "/early-hints", tls=tls)
    assert len(interim) == 1
    assert interim[0][0] == (b":status", b"103") and [value for name, value in interim[0] if name == b"link"] == EARLY_LINKS
    assert b"date" not in dict(interim[0])
    assert head[b":status"] == b"200" and body == b"page" and reset is None


@needs_h2
def test_curl_shows_the_103_before_the_200_over_h2c(server):
    curl = need_tool("curl")
    done = subprocess.run([curl, "-sS", "-v", "--http2-prior-knowledge", f"http://127.0.0.1:{server.port}/early-hints"],
                          capture_output=True, timeout=TIMEOUT * 3)
    assert done.returncode == 0, done.stderr
    verbose = done.stderr.decode("latin-1")
    assert "< HTTP/2 103" in verbose and "< HTTP/2 200" in verbose
    assert verbose.index("< HTTP/2 103") < verbose.index("< HTTP/2 200")
    assert "< link: </style.css>; rel=preload; as=style" in verbose
    assert done.stdout == b"page"


@needs_h2
def test_kestrun_client_skips_interim_heads_over_h2c(server):
    """Our own client takes the final head as the response, never the 103 before it."""
    import kestrun

    async def main():
        async with kestrun.Client(http2_prior_knowledge=True, proxy=None) as client:
            return await client.get(f"http://127.0.0.1:{server.port}/early-hints")

    response = asyncio.run(main())
    assert (response.status_code, response.http_version, response.content) == (200, "HTTP/2", b"page")


# ---- trailers ----

@pytest.mark.parametrize("te, trailers", [(b"trailers", True), (None, False)])
def test_undeclared_trailers_over_http1(server, te, trailers):
    """Sent whenever the client accepts them (TE: trailers), though the application did not declare
    them; fields never allowed as trailers (content-type) are still dropped."""
    raw = b"GET /trailers HTTP/1.1\r\nHost: a\r\nConnection: close\r\n" + (b"TE: %s\r\n" % te if te else b"") + b"\r\n"
    data = h1(server.port, raw)
    head, _, body = data.partition(b"\r\n\r\n")
    assert b"transfer-encoding: chunked" in head.lower()
    assert body == (b"4\r\nbody\r\n0\r\nx-checksum: abc\r\n\r\n" if trailers else b"4\r\nbody\r\n0\r\n\r\n")


@needs_h2
def test_trailers_over_http2(server):
    _, head, body, trailers, _ = h2_request(server.port, "/trailers", extra=[("te", "trailers")])
    assert head[b":status"] == b"200" and body == b"body" and trailers[b"x-checksum"] == b"abc"


# ---- the driver's respond_file, in process ----

class _Driver:
    """An H1Server whose handler sends a file, on an asyncio loop in a thread; counts loop.sendfile."""

    def __init__(self, path, config=None):
        from kestrun._h1_server import H1Config, H1Server
        self.sendfile_calls = 0
        self.loop = asyncio.new_event_loop()
        original = self.loop.sendfile

        async def counting(*args, **kwargs):
            self.sendfile_calls += 1
            return await original(*args, **kwargs)

        self.loop.sendfile = counting  # type: ignore[method-assign]
        size = path.stat().st_size

        async def handler(request):
            with open(path, "rb") as file:
                await request.respond_file(200, HeaderMap([("content-type", "application/octet-stream")]), file, 10,
                                           size - 10)

        self.server = H1Server(handler, config or H1Config())
        ready = threading.Event()

        def run():
            asyncio.set_event_loop(self.loop)
            sock = socket.create_server(("127.0.0.1", 0))
            self.listener = self.loop.run_until_complete(self.loop.create_server(self.server, sock=sock))
            self.port = sock.getsockname()[1]
            ready.set()
            self.loop.run_forever()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        assert ready.wait(TIMEOUT)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(TIMEOUT)


@pytest.mark.parametrize("write_timeout", [None, 5.0])
def test_driver_responds_with_a_file_range_through_sendfile(big_file, write_timeout):
    from kestrun._h1_server import H1Config
    driver = _Driver(big_file, H1Config(write_timeout=write_timeout))
    try:
        with socket.create_connection(("127.0.0.1", driver.port), timeout=TIMEOUT) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            time.sleep(0.2)
            data = read_all(sock)
        expected = big_file.read_bytes()[10:]
        parts = data.split(b"HTTP/1.1 200 OK\r\n")
        assert len(parts) == 3 and all(p.endswith(b"\r\n\r\n" + expected) for p in parts[1:])
        assert driver.sendfile_calls >= 2
    finally:
        driver.close()


def test_h11_client_reads_early_hints_and_undeclared_trailers(server):
    """A strict peer parses both on one keep-alive connection."""
    h11 = pytest.importorskip("h11")
    client = h11.Connection(h11.CLIENT)
    seen = []
    with socket.create_connection(("127.0.0.1", server.port), timeout=TIMEOUT) as sock:
        for path in ("/early-hints", "/trailers"):
            sock.sendall(client.send(h11.Request(method="GET", target=path,
                                                 headers=[("Host", "a"), ("TE", "trailers")])))
            sock.sendall(client.send(h11.EndOfMessage()))
            while True:
                event = client.next_event()
                if event is h11.NEED_DATA:
                    client.receive_data(sock.recv(65536))
                    continue
                if isinstance(event, h11.InformationalResponse):
                    seen.append((path, event.status_code, [v for k, v in event.headers if k == b"link"]))
                elif isinstance(event, h11.EndOfMessage):
                    seen.append((path, "end", list(event.headers)))
                    break
            client.start_next_cycle()
    assert seen == [
        ("/early-hints", 103, [b"</style.css>; rel=preload; as=style", b"</app.js>; rel=preload; as=script"]),
        ("/early-hints", "end", []),
        ("/trailers", "end", [(b"x-checksum", b"abc")]),
    ]
