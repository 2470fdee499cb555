"""kestrun.Client options for timeouts, limits, retries and TLS (client certificates, a caller's
SSLContext), and the errors that say plainly what went wrong: h2c to an HTTP/1.1 server, a missing
CA file, reading after the client closed, a second event loop."""

from __future__ import annotations

import asyncio
import socket
import ssl
import threading

import pytest

import kestrun
from kestrun import _h2_client

from client_support import ScriptedServer, http_server, need_module, read_request, run

PATIENCE = 20.0


def slow_server(delay: float = 0.3):
    """Answers each request with "ok" after `delay` seconds (keep-alive)."""

    async def handler(reader, writer):
        while True:
            await read_request(reader)
            await asyncio.sleep(delay)
            writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")
            await writer.drain()

    return ScriptedServer(handler)


def test_options_and_their_checks():
    timeout = kestrun.Timeout(5, total=30)
    assert (timeout.read, timeout.total) == (5, 30) and kestrun.Timeout(5).total is None
    assert kestrun.Timeout(timeout) == timeout and "total=30" in repr(timeout)
    limits = kestrun.Limits(max_connections_per_host=4, max_body_size=1 << 20)
    assert (limits.max_connections_per_host, limits.max_body_size) == (4, 1 << 20)
    assert kestrun.Limits().max_body_size is None and kestrun.Limits().max_connections_per_host is None
    for bad in (lambda: kestrun.Timeout(total=-1), lambda: kestrun.Limits(max_connections_per_host=0),
                lambda: kestrun.Limits(max_body_size=-1), lambda: kestrun.Client(retries=-1)):
        with pytest.raises(ValueError):
            bad()


def test_max_connections_per_host_bounds_one_origin_not_the_others():
    with slow_server() as first, slow_server() as second:
        async def main():
            limits = kestrun.Limits(max_connections=10, max_connections_per_host=2)
            async with kestrun.Client(proxy=None, limits=limits, timeout=kestrun.Timeout(PATIENCE)) as client:
                responses = await asyncio.gather(*(client.get(first.url + "/") for _ in range(6)),
                                                 *(client.get(second.url + "/") for _ in range(2)))
                return [r.content for r in responses]

        contents = run(main())
    assert contents == [b"ok"] * 8
    assert (first.connections, second.connections) == (2, 2)


def test_retries_reconnect_after_a_refused_connection():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))  # bound, not listening yet: connections are refused
    url = f"http://127.0.0.1:{listener.getsockname()[1]}/"

    async def answer(reader, writer):
        await read_request(reader)
        writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")
        await writer.drain()
        writer.close()

    async def main():
        async with kestrun.Client(proxy=None) as client:
            with pytest.raises(kestrun.ConnectError):
                await client.get(url)

        async def listen_soon():
            await asyncio.sleep(0.2)
            return await asyncio.start_server(answer, sock=listener)

        starting = asyncio.ensure_future(listen_soon())
        # Tries at 0, 0, 0.5, 1, 2 and 4 seconds: the server is up long before the last one.
        async with kestrun.Client(proxy=None, retries=5) as client:
            response = await client.get(url)
        server = await starting
        server.close()
        return response

    try:
        assert run(main()).content == b"ok"
    finally:
        listener.close()


@pytest.mark.parametrize("failure, retried", [
    (kestrun.ConnectError("refused"), True),
    (kestrun.ConnectTimeout("connect timed out after 1 s"), True),
    (kestrun.ProxyError("proxy refused the tunnel with status 403"), False),  # an answer, not a failure to connect
])
def test_which_connect_failures_are_retried(monkeypatch, failure, retried):
    from kestrun import _pool
    real = _pool.open_connection
    calls = []

    async def failing_once(*args, **kwargs):
        calls.append(args[1].url)
        if len(calls) == 1:
            raise failure
        return await real(*args, **kwargs)

    monkeypatch.setattr(_pool, "open_connection", failing_once)
    with http_server() as url:
        async def main():
            async with kestrun.Client(proxy=None, retries=1) as client:
                return (await client.get(url + "/echo")).status_code

        if retried:
            assert run(main()) == 200 and len(calls) == 2
        else:
            with pytest.raises(type(failure)):
                run(main())
            assert len(calls) == 1


# ---------------------------------------------------------------- TLS

def client_certificates(tmp_path):
    """A CA, a server certificate for localhost and a client certificate, as files; the client key
    also encrypted with the password "pw"."""
    trustme = need_module("trustme")
    from cryptography.hazmat.primitives import serialization
    ca = trustme.CA()
    server = ca.issue_cert("localhost")
    client = ca.issue_cert("client@example.org")
    files = {name: tmp_path / f"{name}.pem" for name in ("ca", "server", "client_cert", "client_key",
                                                         "client_both", "client_key_encrypted")}
    ca.cert_pem.write_to_path(str(files["ca"]))
    server.private_key_and_cert_chain_pem.write_to_path(str(files["server"]))
    client.cert_chain_pems[0].write_to_path(str(files["client_cert"]))
    client.private_key_pem.write_to_path(str(files["client_key"]))
    client.private_key_and_cert_chain_pem.write_to_path(str(files["client_both"]))
    key = serialization.load_pem_private_key(client.private_key_pem.bytes(), None)
    files["client_key_encrypted"].write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.BestAvailableEncryption(b"pw")))
    return {name: str(path) for name, path in files.items()}


class TLSServer:
    """A TLS server in a thread: it records the ALPN protocol chosen and the client certificate's
    subject, answers one HTTP/1.1 request per connection with "ok" (or, when the chosen protocol is
    h2, closes). `require_cert`: the handshake fails without a client certificate."""

    def __init__(self, files, *, alpn=("http/1.1",), require_cert=False):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(files["server"])
        context.set_alpn_protocols(list(alpn))
        if require_cert:
            context.verify_mode = ssl.CERT_REQUIRED
            context.load_verify_locations(files["ca"])
        self.context = context
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"https://localhost:{self.listener.getsockname()[1]}"
        self.seen: list = []
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        while True:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                return
            try:
                with self.context.wrap_socket(raw, server_side=True) as conn:
                    peer = conn.getpeercert()
                    subject = peer.get("subject") if peer else None
                    self.seen.append((conn.selected_alpn_protocol(), subject))
                    if conn.selected_alpn_protocol() == "h2":
                        continue
                    data = b""
                    while b"\r\n\r\n" not in data:
                        data += conn.recv(65536)
                    conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\nok")
            except (OSError, ssl.SSLError):
                self.seen.append(("handshake failed", None))

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes the accept() of the thread (Linux)
        except OSError:
            pass
        self.listener.close()
        self.thread.join(PATIENCE)


@pytest.mark.parametrize("form", ["one file", "(cert, key)", "(cert, key, password)"])
def test_client_certificate(tmp_path, form):
    files = client_certificates(tmp_path)
    cert = {"one file": files["client_both"], "(cert, key)": (files["client_cert"], files["client_key"]),
            "(cert, key, password)": (files["client_cert"], files["client_key_encrypted"], "pw")}[form]

    async def main(url, **options):
        async with kestrun.Client(proxy=None, verify=files["ca"], http2=False, **options) as client:
            return await client.get(url + "/")

    with TLSServer(files, require_cert=True) as server:
        assert run(main(server.url, cert=cert)).content == b"ok"
        with pytest.raises(kestrun.TransportError):
            run(main(server.url))  # no certificate: the server ends the handshake
    (alpn, subject), refused = server.seen
    assert alpn == "http/1.1" and subject is not None and refused == ("handshake failed", None)


@pytest.mark.skipif(not _h2_client.AVAILABLE, reason="the HTTP/2 driver is not built in")
def test_a_callers_ssl_context_still_offers_http2(tmp_path):
    files = client_certificates(tmp_path)
    context = ssl.create_default_context(cafile=files["ca"])  # made without ALPN

    async def main(url):
        async with kestrun.Client(proxy=None, verify=context, timeout=kestrun.Timeout(PATIENCE)) as client:
            with pytest.raises(kestrun.TransportError):
                await client.get(url + "/")  # the server closes an h2 connection at once

    with TLSServer(files, alpn=("h2", "http/1.1")) as server:
        run(main(server.url))
    assert server.seen[0][0] == "h2"


@pytest.mark.parametrize("options, named", [
    ({"verify": "/nonexistent/ca.pem"}, "CA bundle '/nonexistent/ca.pem' (verify=) does not exist"),
    ({"cert": "/nonexistent/client.pem"}, "client certificate file '/nonexistent/client.pem' (cert=)"),
    ({"cert": (__file__, "/nonexistent/key.pem")}, "client certificate file '/nonexistent/key.pem'"),
])
def test_missing_tls_files_are_named_when_the_client_is_made(options, named):
    with pytest.raises(FileNotFoundError) as caught:
        kestrun.Client(**options)
    assert named in str(caught.value)


def test_unusable_tls_files_are_named_when_the_client_is_made(tmp_path):
    files = client_certificates(tmp_path)
    cases = [
        ({"verify": __file__}, f"cannot load the CA bundle {__file__!r} (verify=)"),
        ({"cert": files["client_cert"]}, "cannot load the client certificate"),  # no key in it
        ({"cert": (files["client_cert"], files["client_key_encrypted"], "wrong")},
         f"cannot load the client certificate {files['client_cert']!r} (cert=)"),
    ]
    for options, named in cases:
        with pytest.raises(ssl.SSLError) as caught:
            kestrun.Client(**options)
        assert named in str(caught.value)


# ---------------------------------------------------------------- clear errors

@pytest.mark.skipif(not _h2_client.AVAILABLE, reason="the HTTP/2 driver is not built in")
def test_h2c_to_an_http11_only_server_says_so():
    with http_server() as url:
        async def main():
            async with kestrun.Client(proxy=None, http2_prior_knowledge=True) as client:
                await client.get(url + "/echo")

        with pytest.raises(kestrun.ProtocolError, match=r"does not speak HTTP/2 by prior knowledge \(h2c\)"):
            run(main())


async def endless(reader, writer):
    await read_request(reader)
    writer.write(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n")
    while True:
        writer.write(b"4000\r\n" + b"x" * 0x4000 + b"\r\n")
        await writer.drain()


def test_reading_a_stream_after_the_client_closed_says_so():
    with ScriptedServer(endless) as server:
        async def main():
            client = kestrun.Client(proxy=None)
            async with client.stream("GET", server.url + "/") as response:
                pieces = response.aiter_bytes()
                await pieces.__anext__()
                await client.aclose()
                with pytest.raises(kestrun.ReadError, match="the client was closed") as caught:
                    async with asyncio.timeout(PATIENCE):
                        async for _ in pieces:
                            pass
                return caught.value

        run(main())


def test_a_client_used_from_a_second_event_loop_says_so():
    with http_server() as url:
        client = kestrun.Client(proxy=None)

        async def fetch():
            return (await client.get(url + "/echo")).status_code

        assert run(fetch()) == 200
        with pytest.raises(RuntimeError, match="cannot be used from another event loop"):
            run(fetch())
