"""kestrun.Client over HTTP/2: nghttpd (h2c and TLS with a certificate made by the test), hypercorn
and kestrun serve (h2c), servers written with the h2 package (MAX_CONCURRENT_STREAMS, GOAWAY mid-flight, resets), and
h2specd driving `kestrun get` through every client case."""

from __future__ import annotations

import asyncio
import hashlib
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import kestrun
from kestrun import _h2_client

from conftest import PEER_TIMEOUT
from client_support import (
    ROOT,
    ScriptedServer,
    asgi_app_dir,
    free_port,
    free_port_run,
    kestrun_cli,
    need,
    need_module,
    package_path,
    process,
    run,
    tls_files,
)

pytestmark = pytest.mark.skipif(not _h2_client.AVAILABLE, reason="the HTTP/2 driver is not built in")

BIG = 10 * 1024 * 1024


@pytest.fixture(scope="module")
def docroot(tmp_path_factory):
    root = tmp_path_factory.mktemp("docroot")
    (root / "hello.txt").write_bytes(b"Hello, world!")
    (root / "big.bin").write_bytes(os.urandom(BIG))
    return root


@pytest.fixture(scope="module")
def nghttpd_h2c(docroot):
    binary = need("nghttpd")
    port = free_port()
    with process([binary, "--no-tls", "-d", str(docroot), "--trailer", "x-checksum: abc", str(port)], port):
        yield f"http://127.0.0.1:{port}"


def pool_shape(client):
    return [(len(host.conns), host.protocol) for host in client._pool.hosts.values()]


def test_h2c_get_100_concurrent_on_one_connection_download_and_trailers(nghttpd_h2c, docroot):
    async def main():
        async with kestrun.Client(http2_prior_knowledge=True, proxy=None) as client:
            first = await client.get(nghttpd_h2c + "/hello.txt")
            many = await asyncio.gather(*(client.get(nghttpd_h2c + "/hello.txt") for _ in range(100)))
            digest = hashlib.sha256()
            async with client.stream("GET", nghttpd_h2c + "/big.bin") as response:
                async for piece in response.aiter_bytes():
                    digest.update(piece)
                trailers = response.trailers
            missing = await client.get(nghttpd_h2c + "/missing")
            return first, many, digest.hexdigest(), trailers, missing, pool_shape(client)

    first, many, digest, trailers, missing, shape = run(main())
    assert (first.status_code, first.http_version, first.content) == (200, "HTTP/2", b"Hello, world!")
    assert first.headers["content-length"] == "13" and "host" not in first.headers
    assert {r.content for r in many} == {b"Hello, world!"}
    assert digest == hashlib.sha256((docroot / "big.bin").read_bytes()).hexdigest()
    assert trailers["x-checksum"] == b"abc"
    assert missing.status_code == 404
    assert shape == [(1, "h2")]  # everything multiplexed on one connection


def test_max_body_size_resets_the_stream_not_the_connection(nghttpd_h2c):
    async def main():
        limits = kestrun.Limits(max_body_size=1024 * 1024)
        async with kestrun.Client(http2_prior_knowledge=True, proxy=None, limits=limits) as client:
            with pytest.raises(kestrun.ResponseTooLarge, match=r"max_body_size \(1048576 bytes\)"):
                await client.get(nghttpd_h2c + "/big.bin")
            # Streamed, the same body is not counted; the connection carries on.
            async with client.stream("GET", nghttpd_h2c + "/big.bin") as response:
                size = sum([len(piece) async for piece in response.aiter_bytes()])
            hello = await client.get(nghttpd_h2c + "/hello.txt")
            return size, hello.content, pool_shape(client)

    assert run(main()) == (BIG, b"Hello, world!", [(1, "h2")])


def test_reading_a_stream_after_the_client_closed_says_so(nghttpd_h2c):
    async def main():
        client = kestrun.Client(http2_prior_knowledge=True, proxy=None)
        async with client.stream("GET", nghttpd_h2c + "/big.bin") as response:
            pieces = response.aiter_bytes()
            await pieces.__anext__()
            async with asyncio.timeout(PEER_TIMEOUT):
                await client.aclose()
                with pytest.raises(kestrun.ReadError, match="the client was closed"):
                    async for _ in pieces:
                        pass

    run(main())


def test_h2_over_tls_by_alpn(docroot, tmp_path):
    binary = need("nghttpd")
    ca_file, cert_file, key_file = tls_files(tmp_path)
    port = free_port()

    async def main(**options):
        async with kestrun.Client(proxy=None, verify=ca_file, **options) as client:
            responses = await asyncio.gather(*(client.get(f"https://localhost:{port}/hello.txt")
                                               for _ in range(20)))
            return responses, pool_shape(client)

    with process([binary, "-d", str(docroot), str(port), key_file, cert_file], port):
        responses, shape = run(main())
        assert {(r.http_version, r.content) for r in responses} == {("HTTP/2", b"Hello, world!")}
        assert shape == [(1, "h2")]
        # kestrun get picks HTTP/2 by ALPN as well.
        done = kestrun_cli("get", "-i", "--cacert", ca_file, f"https://localhost:{port}/hello.txt")
        assert done.returncode == 0 and done.stdout.startswith(b"HTTP/2 200 OK\r\n")
        assert done.stdout.endswith(b"\r\n\r\nHello, world!")


@pytest.mark.parametrize("kind", ["hypercorn", "kestrun"])
def test_asgi_h2c_streams_10_mib_both_ways(tmp_path, kind):
    port = free_port()
    app_dir = asgi_app_dir(tmp_path)
    count, size = 160, 65536

    async def pieces():
        for index in range(count):
            yield bytes([index % 251]) * size

    async def main():
        async with kestrun.Client(http2_prior_knowledge=True, proxy=None, timeout=30) as client:
            hello = await client.get(f"http://127.0.0.1:{port}/")
            echoed = hashlib.sha256()
            total = 0
            async with client.stream("POST", f"http://127.0.0.1:{port}/echo", content=pieces()) as response:
                async for piece in response.aiter_bytes():
                    echoed.update(piece)
                    total += len(piece)
            return hello, echoed.hexdigest(), total

    expected = hashlib.sha256()
    for index in range(count):
        expected.update(bytes([index % 251]) * size)
    env = None
    if kind == "hypercorn":
        need_module("hypercorn")
        argv = [sys.executable, "-m", "hypercorn", "--bind", f"127.0.0.1:{port}", "client_app:app"]
    else:
        env = dict(os.environ, PYTHONPATH=f"{package_path()}{os.pathsep}{app_dir}")
        argv = [sys.executable, "-m", "kestrun", "serve", "--host", "127.0.0.1", "--port", str(port),
                "client_app:app"]
    with process(argv, port, cwd=app_dir, env=env):
        hello, digest, total = run(main())
    assert (hello.http_version, hello.content, hello.headers["x-http-version"]) == ("HTTP/2", b"Hello, world!", "2")
    assert (total, digest) == (count * size, expected.hexdigest())


# ---------------------------------------------------------------- scripted HTTP/2 servers (h2 package)

class H2Server:
    """An h2-package server in a thread. Each request is answered with its path after `delay`
    seconds. `max_streams` is advertised; `goaway_after` requests on the first connection: the first
    is answered, then a GOAWAY names it as the last processed stream (the others never are);
    `reset` answers with RST_STREAM(INTERNAL_ERROR) instead; `head` replaces the response head's
    fields, unchecked (to send a malformed one)."""

    def __init__(self, *, max_streams=100, delay=0.0, goaway_after=None, reset=False, head=None):
        self.h2 = need_module("h2")
        self.max_streams, self.delay, self.goaway_after, self.reset = max_streams, delay, goaway_after, reset
        self.head = head
        self.connections = 0
        self.streams_seen = 0

    async def handle(self, reader, writer):
        import h2.config
        import h2.connection
        import h2.events
        import h2.settings
        index = self.connections
        conn = h2.connection.H2Connection(h2.config.H2Configuration(
            client_side=False, header_encoding=None, validate_outbound_headers=self.head is None))
        conn.initiate_connection()
        conn.update_settings({h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: self.max_streams})
        writer.write(conn.data_to_send())
        pending = []

        async def answer(stream_id, path):
            await asyncio.sleep(self.delay)
            if self.reset:
                conn.reset_stream(stream_id, 2)
            else:
                head = self.head or [(b":status", b"200"), (b"content-length", str(len(path)).encode())]
                conn.send_headers(stream_id, head)
                conn.send_data(stream_id, path, end_stream=True)
            writer.write(conn.data_to_send())

        while True:
            data = await reader.read(65536)
            if not data:
                return
            for event in conn.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    self.streams_seen += 1
                    path = dict(event.headers)[b":path"]
                    pending.append((event.stream_id, path))
                    if self.goaway_after is not None and index == 1 and len(pending) == self.goaway_after:
                        first = pending[0][0]
                        await answer(*pending[0])
                        conn.close_connection(last_stream_id=first)
                        writer.write(conn.data_to_send())
                        await asyncio.sleep(0.2)
                        return
                    if self.goaway_after is None or index > 1:
                        asyncio.get_running_loop().create_task(answer(event.stream_id, path))
            writer.write(conn.data_to_send())

    def __enter__(self):
        outer = self

        async def handler(reader, writer):
            outer.connections += 1
            await outer.handle(reader, writer)

        self.scripted = ScriptedServer(handler).__enter__()
        self.url = self.scripted.url
        return self

    def __exit__(self, *exc):
        self.scripted.__exit__(*exc)


def test_max_concurrent_streams_opens_a_second_connection():
    with H2Server(max_streams=2, delay=0.2) as server:
        async def main():
            async with kestrun.Client(http2_prior_knowledge=True, proxy=None) as client:
                await client.get(server.url + "/warm")  # the server's SETTINGS are known from here on
                responses = await asyncio.gather(*(client.get(server.url + f"/{i}") for i in range(6)))
                return responses, pool_shape(client)

        responses, shape = run(main())
    assert [r.content for r in responses] == [f"/{i}".encode() for i in range(6)]
    assert shape == [(3, "h2")] and server.connections == 3


def test_goaway_mid_flight_retries_the_refused_streams():
    with H2Server(goaway_after=4) as server:
        async def main():
            async with kestrun.Client(http2_prior_knowledge=True, proxy=None) as client:
                return await asyncio.gather(*(client.get(server.url + f"/{i}") for i in range(4)))

        responses = run(main())
    # The first stream was answered before the GOAWAY; the other three went to a new connection.
    assert [r.content for r in responses] == [b"/0", b"/1", b"/2", b"/3"]
    assert server.connections == 2 and server.streams_seen == 7


def test_stream_reset_by_the_server_is_a_protocol_error():
    with H2Server(reset=True) as server:
        async def main():
            async with kestrun.Client(http2_prior_knowledge=True, proxy=None) as client:
                with pytest.raises(kestrun.ProtocolError, match=r"reset the stream \(INTERNAL_ERROR\)") as caught:
                    await client.get(server.url + "/x")
                return caught.value

        error = run(main())
    assert isinstance(error.__cause__, kestrun.H2StreamError)


@pytest.mark.parametrize("head", [
    pytest.param([(b"content-length", b"2")], id="no-status"),
    pytest.param([(b":status", b"200"), (b":path", b"/x"), (b"content-length", b"2")], id="request-pseudo-header"),
])
def test_malformed_response_head_is_a_protocol_error(head):
    # RFC 9113 sections 8.1.1 and 8.3.2: a response head carries :status and no request pseudo-header.
    with H2Server(head=head) as server:
        async def main():
            async with kestrun.Client(http2_prior_knowledge=True, proxy=None) as client:
                with pytest.raises(kestrun.ProtocolError) as caught:
                    await client.get(server.url + "/x")
                return caught.value

        error = run(main())
    assert isinstance(error.__cause__, kestrun.H2StreamError)


def test_h2c_read_timeout():
    async def silent(reader, writer):
        await reader.read(65536)
        await asyncio.sleep(30)  # never answers, not even SETTINGS

    with ScriptedServer(silent) as server:
        async def main():
            async with kestrun.Client(http2_prior_knowledge=True, proxy=None,
                                      timeout=kestrun.Timeout(5, read=0.3, pool=0.3)) as client:
                await client.get(server.url + "/")

        with pytest.raises(kestrun.TimeoutException):
            run(main())


# ---------------------------------------------------------------- h2spec (client cases)

# ../shared/tools/h2spec beside the checkout (the worktrees sit one level deeper).
H2SPECD = next((p / "shared" / "tools" / "h2spec" / "h2specd" for p in ROOT.parents
                if (p / "shared" / "tools" / "h2spec" / "h2specd").exists()), None)


def test_h2specd_every_client_case(tmp_path):
    if H2SPECD is None:
        pytest.skip("h2specd is not in ../shared/tools/h2spec")
    client = tmp_path / "kestrun-get"
    client.write_text(f"#!/bin/sh\nPYTHONPATH={package_path()} exec {sys.executable} -m kestrun get "
                      f"--http2-prior-knowledge --timeout {PEER_TIMEOUT} \"$@\" >/dev/null 2>&1\n")
    client.chmod(0o755)
    # h2specd listens on one port per case from -f up.
    port = free_port_run(64)
    done = subprocess.run([str(H2SPECD), "-p", str(port), "-f", str(port + 1), "-o", str(PEER_TIMEOUT),
                           "-e", str(client)], capture_output=True, text=True, timeout=600)
    summary = re.search(r"(\d+) tests, (\d+) passed, (\d+) skipped, (\d+) failed", done.stdout)
    assert summary, done.stdout[-2000:]
    total, passed, skipped, failed = map(int, summary.groups())
    failures = [line for line in done.stdout.splitlines() if "\u00d7" in line]
    assert (failed, passed) == (0, total), failures
