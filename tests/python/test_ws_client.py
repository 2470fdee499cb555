"""`Client.websocket()` against real servers (the websockets library's and aiohttp's, plain and over
TLS, direct and through a CONNECT proxy), the handshake checks of RFC 6455 section 4.1 against
scripted servers, and `kestrun ws URL` on the command line."""

import asyncio
import ssl

import pytest

import kestrun
from client_support import kestrun_cli, run, tls_files
from ws_support import TIMEOUT, WebsocketsServer, accept_key, needs_codec, websockets_echo

pytestmark = needs_codec

MESSAGES = ["", "hello", "ünïcödé ✓", "t" * 70000, b"", b"\x00\xff" * 5, bytes(range(256)) * 300]


async def _echo_round(url: str, **options) -> kestrun.WebSocketClosed:
    async with kestrun.Client(**options.pop("client", {})) as client:
        async with client.websocket(url, **options) as ws:
            for message in MESSAGES:
                if isinstance(message, str):
                    await ws.send_text(message)
                    assert await ws.receive_text() == message
                else:
                    await ws.send_bytes(message)
                    assert await ws.receive_bytes() == message
            await ws.send_json({"a": [1, "é"]})
            assert await ws.receive_json() == {"a": [1, "é"]}
            for i in range(100):  # many in flight, order kept
                await ws.send_text(f"m{i}")
            assert [await ws.receive_text() for _ in range(100)] == [f"m{i}" for i in range(100)]
            assert await ws.ping() >= 0
            await ws.close(4000, "done")
            with pytest.raises(kestrun.WebSocketClosed) as closed:
                await ws.send_text("late")
            return closed.value


@pytest.mark.parametrize("compression", [False, True])
def test_echo_against_the_websockets_server(compression):
    with WebsocketsServer(websockets_echo, compression="deflate" if compression else None, max_size=None) as server:
        closed = run(_echo_round(server.url + "/echo", compression=compression))
    assert (closed.code, closed.reason) == (4000, "done")
    assert isinstance(closed, kestrun.WebSocketError) and isinstance(closed, kestrun.KestrunError)


@pytest.mark.parametrize("compression", [False, True])
def test_echo_against_aiohttp(compression):
    web = pytest.importorskip("aiohttp.web")
    import aiohttp

    async def handler(request):
        ws = web.WebSocketResponse(compress=compression, max_msg_size=0, protocols=("chat",))
        await ws.prepare(request)
        async for msg in ws:
            if msg.type == aiohttp.WSMsgType.TEXT:
                await ws.send_str(msg.data)
            elif msg.type == aiohttp.WSMsgType.BINARY:
                await ws.send_bytes(msg.data)
        return ws

    async def main():
        app = web.Application()
        app.router.add_get("/ws", handler)
        runner = web.AppRunner(app)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        port = runner.addresses[0][1]
        try:
            async with kestrun.Client() as client:
                async with client.websocket(f"ws://127.0.0.1:{port}/ws", subprotocols=["x", "chat"],
                                            compression=compression) as ws:
                    assert ws.subprotocol == "chat"
                    assert ("sec-websocket-extensions" in ws.response_headers) == compression
            closed = await _echo_round(f"ws://127.0.0.1:{port}/ws", compression=compression)
            assert closed.code == 1000  # aiohttp answers any close with 1000 (RFC 6455 section 5.5.1 allows it)
        finally:
            await runner.cleanup()
    run(main())


def test_server_close_codes_and_iteration():
    async def main(url):
        async with kestrun.Client() as client:
            async with client.websocket(url + "/close/4321") as ws:
                received = [message async for message in ws]  # a close ends the loop quietly
                assert received == []
                assert (ws.close_code, ws.close_reason) == (4321, "bye")
                with pytest.raises(kestrun.WebSocketClosed) as closed:
                    await ws.receive()
                assert (closed.value.code, closed.value.reason) == (4321, "bye")
                assert str(closed.value) == "WebSocket closed with code 4321: bye"
    with WebsocketsServer(websockets_echo) as server:
        run(main(server.url))


def test_subprotocol_and_headers_reach_the_server():
    seen = {}

    async def handler(ws):
        seen["protocol"] = ws.subprotocol
        seen["headers"] = dict(ws.request.headers)
        await ws.send("ok")

    async def main(url):
        async with kestrun.Client(headers={"user-agent": "tester"}) as client:
            async with client.websocket(url + "/p?q=1", subprotocols=["c", "b"], headers={"x-token": "t1"}) as ws:
                assert ws.subprotocol == "b"
                assert await ws.receive() == "ok"

    with WebsocketsServer(handler, subprotocols=["a", "b"]) as server:
        run(main(server.url))
    assert seen["protocol"] == "b"
    assert seen["headers"]["x-token"] == "t1" and seen["headers"]["user-agent"] == "tester"


def test_wss_with_a_test_ca(tmp_path):
    ca_file, cert_file, key_file = tls_files(tmp_path)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    with WebsocketsServer(websockets_echo, ssl=context) as server:
        run(_echo_round(server.url, client={"verify": ca_file}))

        async def untrusted():
            async with kestrun.Client() as client:
                with pytest.raises(kestrun.ConnectError):
                    async with client.websocket(server.url):
                        pass
        run(untrusted())


async def _scripted(answer) -> tuple:
    """A one-shot TCP server that answers the handshake with answer(key)."""
    async def serve(reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        key = [line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
               if line.lower().startswith(b"sec-websocket-key:")][0]
        writer.write(answer(key))
        await writer.drain()
        await asyncio.sleep(0.5)
        writer.close()

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    return server, f"ws://127.0.0.1:{server.sockets[0].getsockname()[1]}/"


HANDSHAKE_FAILURES = [
    (lambda key: b"HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n", "status 404"),
    (lambda key: b"HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
                 b"sec-websocket-accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n", "does not match"),
    (lambda key: b"HTTP/1.1 101 Switching Protocols\r\nupgrade: h2c\r\nconnection: upgrade\r\n"
                 b"sec-websocket-accept: " + accept_key(key) + b"\r\n\r\n", "does not upgrade"),
    (lambda key: b"HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
                 b"sec-websocket-accept: " + accept_key(key) + b"\r\nsec-websocket-protocol: evil\r\n\r\n",
     "not offered"),
    (lambda key: b"HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\nconnection: upgrade\r\n"
                 b"sec-websocket-accept: " + accept_key(key) + b"\r\nsec-websocket-extensions: x-unknown\r\n\r\n",
     "extension"),
    (lambda key: b"garbage\r\n\r\n", "broke the WebSocket handshake"),
    (lambda key: b"", "closed the connection"),
]


@pytest.mark.parametrize("answer, message", HANDSHAKE_FAILURES,
                         ids=["404", "bad-accept", "other-upgrade", "unoffered-subprotocol", "unoffered-extension",
                              "garbage", "closed"])
def test_handshake_failures(answer, message):
    async def main():
        server, url = await _scripted(answer)
        try:
            async with kestrun.Client() as client:
                with pytest.raises(kestrun.WebSocketError, match=message):
                    async with client.websocket(url, compression=False):
                        pass
        finally:
            server.close()
    run(main())


def test_unsupported_scheme_and_refused_connection():
    async def main():
        async with kestrun.Client() as client:
            with pytest.raises(kestrun.UnsupportedProtocol):
                async with client.websocket("ftp://example.org/"):
                    pass
            server = await asyncio.start_server(lambda r, w: w.close(), "127.0.0.1", 0)
            port = server.sockets[0].getsockname()[1]
            server.close()
            await server.wait_closed()
            with pytest.raises(kestrun.ConnectError):
                async with client.websocket(f"ws://127.0.0.1:{port}/"):
                    pass
    run(main())


async def _connect_proxy() -> tuple:
    """A minimal HTTP CONNECT proxy (RFC 9110 section 9.3.6) on an ephemeral port; records targets."""
    targets: list = []

    async def serve(reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        method, authority, _ = head.split(b"\r\n", 1)[0].split(b" ")
        if method != b"CONNECT":
            writer.write(b"HTTP/1.1 405 Method Not Allowed\r\ncontent-length: 0\r\n\r\n")
            writer.close()
            return
        targets.append(authority.decode())
        host, port = authority.decode().rsplit(":", 1)
        up_reader, up_writer = await asyncio.open_connection(host, int(port))
        writer.write(b"HTTP/1.1 200 Connection Established\r\n\r\n")

        async def pipe(src, dst):
            try:
                while data := await src.read(65536):
                    dst.write(data)
                    await dst.drain()
            except ConnectionError:
                pass
            finally:
                dst.close()

        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))

    server = await asyncio.start_server(serve, "127.0.0.1", 0)
    return server, f"http://127.0.0.1:{server.sockets[0].getsockname()[1]}", targets


def test_through_an_http_proxy():
    async def main(url):
        proxy, proxy_url, targets = await _connect_proxy()
        try:
            async with kestrun.Client(proxy=proxy_url) as client:
                async with client.websocket(url + "/x") as ws:
                    await ws.send_text("via proxy")
                    assert await ws.receive_text() == "via proxy"
        finally:
            proxy.close()
        return targets

    with WebsocketsServer(websockets_echo) as server:
        targets = run(main(server.url))
        assert targets == [f"127.0.0.1:{server.port}"]  # a tunnel, even for ws://


def test_cli_sends_lines_and_prints_messages():
    received: list = []

    async def handler(ws):
        if ws.request.path.startswith("/close/"):
            await websockets_echo(ws)
            return
        # Sent before anything is read: they precede the server's answer to the CLI's close.
        await ws.send("greeting ✓")
        await ws.send(b"bin")
        async for message in ws:
            received.append(message)

    with WebsocketsServer(handler) as server:
        done = kestrun_cli("ws", server.url + "/cli", input="first line\nsecond ✓\n".encode(), timeout=TIMEOUT * 3)
        assert done.returncode == 0, done.stderr
        assert done.stdout.decode().splitlines() == ["greeting ✓", "bin"]
        assert received == ["first line", "second ✓"]
        done = kestrun_cli("ws", "--binary", server.url + "/cli", input=b"raw\n", timeout=TIMEOUT * 3)
        assert done.returncode == 0 and received[-1] == b"raw"
        closed = kestrun_cli("ws", server.url + "/close/4002", input=b"", timeout=TIMEOUT * 3)
        assert closed.returncode == 1
        assert b"closed with code 4002: bye" in closed.stderr
    refused = kestrun_cli("ws", "ws://127.0.0.1:1/", input=b"", timeout=TIMEOUT * 3)
    assert refused.returncode == 7, refused.stderr  # curl's "failed to connect"
    assert b"(GET ws://127.0.0.1:1/)" in refused.stderr
