"""The ASGI websocket scope under the server: the websockets library's client and hand-made peers
against kestrun's HTTP/1.1 upgrade, the opening-handshake refusals of RFC 6455 section 4.2, close
codes both ways, backpressure in both directions, keepalive, shutdown, and Starlette/FastAPI routes."""

import asyncio

import pytest

from client_support import run
from ws_support import RawPeer, close_payload, echo_app, frame, needs_codec, serving

pytestmark = needs_codec
websockets = pytest.importorskip("websockets")
from websockets.asyncio.client import connect  # noqa: E402
from websockets.typing import Subprotocol  # noqa: E402

MESSAGES: list = ["", "hello", "ünïcödé ✓", "x" * 70000, b"", b"\x00\xff" * 5, bytes(range(256)) * 300]


@pytest.mark.parametrize("compression, server_deflate", [(None, True), ("deflate", True), ("deflate", False)],
                         ids=["plain", "deflate", "deflate-refused"])
def test_echo_with_the_websockets_client(compression, server_deflate):
    async def main():
        async with serving(echo_app, ws_per_message_deflate=server_deflate) as url:
            async with connect(url + "/scope?q=1", compression=compression, subprotocols=[Subprotocol("chat"), Subprotocol("other")],
                               max_size=None) as ws:
                assert ws.subprotocol == "chat"
                assert ws.response is not None
                assert ws.response.headers["x-accepted"] == "yes"
                extensions = ws.response.headers.get("sec-websocket-extensions")
                assert (extensions is not None) == (compression == "deflate" and server_deflate)
                scope = await ws.recv()
                assert "'type': 'websocket'" in scope and "'scheme': 'ws'" in scope
                assert "'query_string': b'q=1'" in scope and "'subprotocols': ['chat', 'other']" in scope
                assert "'websocket.http.response': {}" in scope
                for message in MESSAGES:
                    await ws.send(message)
                    assert await ws.recv() == message
                # Many in flight at once: order kept.
                for i in range(200):
                    await ws.send(f"m{i}")
                assert [await ws.recv() for _ in range(200)] == [f"m{i}" for i in range(200)]
                await ws.ping(b"abc")
            assert ws.close_code == 1000
    run(main())


async def _raw_exchange(url: str, request: bytes) -> bytes:
    host, port = url.split("://", 1)[1].split(":")
    reader, writer = await asyncio.open_connection(host, int(port))
    writer.write(request)
    try:
        return await asyncio.wait_for(reader.read(65536 * 4), 10)
    finally:
        writer.close()


def _upgrade(path: str = "/", *, method: bytes = b"GET", key: bytes = b"dGhlIHNhbXBsZSBub25jZQ==",
             version: bytes = b"13", connection: bytes = b"Upgrade") -> bytes:
    lines = [method + b" " + path.encode() + b" HTTP/1.1", b"Host: x", b"Upgrade: websocket"]
    if connection:
        lines.append(b"Connection: " + connection)
    if key:
        lines.append(b"Sec-WebSocket-Key: " + key)
    if version:
        lines.append(b"Sec-WebSocket-Version: " + version)
    return b"\r\n".join(lines) + b"\r\n\r\n"


@pytest.mark.parametrize("request_bytes, status, expect", [
    (_upgrade(key=b""), 400, b""),
    (_upgrade(key=b"short=="), 400, b""),
    (_upgrade(key=b"not base64 at all!!!!!!="), 400, b""),
    (_upgrade(version=b"8"), 426, b"sec-websocket-version: 13"),
    (_upgrade(version=b""), 426, b"sec-websocket-version: 13"),
    (_upgrade(connection=b"keep-alive"), 400, b""),
    (_upgrade(method=b"POST"), 400, b""),
    (_upgrade("/deny"), 403, b""),
    (_upgrade("/none"), 500, b""),
    (_upgrade("/boom"), 500, b""),
    (_upgrade("/teapot"), 418, b"x-why: no"),
], ids=["no-key", "short-key", "bad-key", "version-8", "no-version", "no-connection-upgrade", "post",
        "close-before-accept", "no-answer", "app-raises", "denial-response"])
def test_handshake_refusals(request_bytes, status, expect):
    async def main():
        async with serving(echo_app) as url:
            answer = await _raw_exchange(url, request_bytes)
        assert answer.startswith(b"HTTP/1.1 %d " % status), answer
        assert expect.lower() in answer.lower()
        if status == 418:
            assert answer.endswith(b"short and stout") or b"short " in answer  # chunked or whole
    run(main())


def test_limit_concurrency_counts_websockets():
    async def main():
        async with serving(echo_app, limit_concurrency=1) as url:
            async with connect(url) as ws:
                await ws.send("x")
                assert await ws.recv() == "x"
                answer = await _raw_exchange(url, _upgrade("/second"))
                assert answer.startswith(b"HTTP/1.1 503 ")
            # The first one ended: room again.
            for _ in range(100):
                answer = await _raw_exchange(url, _upgrade("/deny"))
                if not answer.startswith(b"HTTP/1.1 503 "):
                    break
                await asyncio.sleep(0.05)
            assert answer.startswith(b"HTTP/1.1 403 ")
    run(main())


@pytest.mark.parametrize("argv, expected", [
    ([], {"ws": "auto", "ws_max_size": 16 * 1024 * 1024, "ws_ping_interval": 20.0, "ws_ping_timeout": 20.0,
          "ws_per_message_deflate": True}),
    (["--ws", "off", "--ws-max-size", "1000", "--ws-ping-interval", "0", "--ws-ping-timeout", "5",
      "--no-ws-per-message-deflate"],
     {"ws": "off", "ws_max_size": 1000, "ws_ping_interval": 0.0, "ws_ping_timeout": 5.0,
      "ws_per_message_deflate": False}),
])
def test_serve_options(argv, expected):
    from kestrun.cli import build_parser
    from kestrun.server import config_from_args
    config = config_from_args(build_parser().parse_args(["serve", "app:app", *argv]))
    assert {name: getattr(config, name) for name in expected} == expected


def test_ws_off_serves_upgrades_as_plain_requests():
    async def main():
        async with serving(echo_app, ws="off") as url:
            answer = await _raw_exchange(url, _upgrade("/plain"))
        assert answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(b"http /plain")
    run(main())


@pytest.mark.parametrize("path, code, reason", [
    ("/close/1000", 1000, "bye"),
    ("/close/4001", 4001, "bye"),
    ("/close/1008", 1008, "bye"),
    ("/boom-open", 1011, ""),   # RFC 6455 section 7.4.1: an unexpected condition in the server
    ("/none-after", 1000, ""),  # the application returned: a normal close
])
def test_close_from_the_application(path, code, reason):
    async def app(scope, receive, send):
        if scope["path"] == "/none-after":
            await receive()
            await send({"type": "websocket.accept"})
            return
        await echo_app(scope, receive, send)

    async def main():
        async with serving(app) as url:
            async with connect(url + path) as ws:
                with pytest.raises(websockets.ConnectionClosed):
                    await ws.recv()
                assert (ws.close_code, ws.close_reason) == (code, reason)
    run(main())


@pytest.mark.parametrize("code, reason", [(1000, ""), (1001, "going"), (4999, "x" * 123)])
def test_close_from_the_client_reaches_the_application(code, reason):
    seen: list = []

    async def app(scope, receive, send):
        await receive()
        await send({"type": "websocket.accept"})
        seen.append(await receive())
        with pytest.raises(OSError):  # ASGI 2.4: send on a closed connection raises an OSError
            await send({"type": "websocket.send", "text": "late"})

    async def main():
        async with serving(app) as url:
            async with connect(url) as ws:
                await ws.close(code, reason)
            for _ in range(200):
                if seen:
                    break
                await asyncio.sleep(0.05)
    run(main())
    assert seen == [{"type": "websocket.disconnect", "code": code, "reason": reason}]


def test_abrupt_disconnect_is_1006():
    seen: list = []

    async def app(scope, receive, send):
        await receive()
        await send({"type": "websocket.accept"})
        seen.append(await receive())

    async def main():
        async with serving(app) as url:
            peer = await RawPeer.open(url)
            peer.writer.transport.abort()
            for _ in range(200):
                if seen:
                    break
                await asyncio.sleep(0.05)
    run(main())
    assert seen == [{"type": "websocket.disconnect", "code": 1006, "reason": ""}]


def test_protocol_errors_close_the_connection():
    """Frames the server must refuse (RFC 6455 sections 5.1, 5.2, 8.1): the close code it sends."""
    cases = [
        (frame(1, b"unmasked", mask=False), 1002),
        (frame(1, b"x", rsv=4), 1002),
        (frame(1, b"\xff\xfe"), 1007),
        (frame(3, b"x"), 1002),
        (frame(9, b"x" * 126), 1002),
        (frame(2, b"x" * 2000), 1009),
    ]

    async def main():
        async with serving(echo_app, ws_max_size=1000) as url:
            for data, code in cases:
                peer = await RawPeer.open(url)
                peer.send(data)
                _, got = await peer.read_until_close()
                assert got == code, (data[:4], got)
                assert await peer.closed_by_server()
                peer.close()
    run(main())


def test_the_server_pauses_a_client_that_does_not_read():
    """A client that never reads: the application's send() blocks (bounded by the transport's
    buffer and the socket buffers) instead of buffering without end."""
    progress = {"sent": 0}
    piece = b"z" * 65536

    async def app(scope, receive, send):
        await receive()
        await send({"type": "websocket.accept"})
        while progress["sent"] < 4096:  # 256 MiB if nothing held it back
            await send({"type": "websocket.send", "bytes": piece})
            progress["sent"] += 1

    async def main():
        async with serving(app, timeout_graceful_shutdown=1) as url:
            peer = await RawPeer.open(url)
            # Wait until the sender stalls: its count stops moving.
            last = -1
            while progress["sent"] != last:
                last = progress["sent"]
                await asyncio.sleep(0.5)
            assert progress["sent"] < 1024, progress  # far below the 256 MiB it wanted to send
            stalled = progress["sent"]
            # Reading resumes the sender.
            for _ in range(stalled + 64):
                got = await peer.read_frame()
                assert got is not None and got[2] == 2
            assert progress["sent"] > stalled
            peer.writer.transport.abort()
    run(main())


def test_the_server_stops_reading_when_the_application_does_not_receive():
    async def main():
        gate = asyncio.Event()

        async def app(scope, receive, send):
            await receive()
            await send({"type": "websocket.accept"})
            await gate.wait()
            while (await receive())["type"] != "websocket.disconnect":
                pass

        async with serving(app) as url:
            peer = await RawPeer.open(url)
            payload = frame(2, b"q" * 65536)
            transport = peer.writer.transport
            sent = 0
            # Write until our own transport buffer holds a lot: the server stopped reading.
            while transport.get_write_buffer_size() < 8 * 1024 * 1024 and sent < 4096:
                peer.send(payload)
                sent += 1
                if sent % 16 == 0:
                    await asyncio.sleep(0.05)
            assert sent < 4096, "the server kept reading what the application did not receive"
            gate.set()
            await peer.writer.drain()  # the application receives: the server reads again
            peer.send(frame(8, close_payload(1000)))
            _, code = await peer.read_until_close()
            assert code == 1000
    run(main())


def test_keepalive_closes_a_peer_that_does_not_pong():
    async def main():
        async with serving(echo_app, ws_ping_interval=0.1, ws_ping_timeout=0.3) as url:
            peer = await RawPeer.open(url)
            frames, code = await peer.read_until_close()
            assert frames and frames[0][2] == 9  # a ping came first
            assert code == 1011
            assert await peer.closed_by_server()
    run(main())


def test_keepalive_keeps_a_peer_that_pongs():
    async def main():
        # A generous timeout: on a busy machine this test's answers may be late, never lost.
        async with serving(echo_app, ws_ping_interval=0.1, ws_ping_timeout=30) as url:
            peer = await RawPeer.open(url)
            pings = 0
            while pings < 3:
                got = await peer.read_frame()
                assert got is not None and got[2] == 9
                peer.send(frame(10, got[3]))
                pings += 1
            peer.send(frame(1, b"still here"))
            got = await peer.read_frame()
            while got is not None and got[2] == 9:
                peer.send(frame(10, got[3]))
                got = await peer.read_frame()
            assert got is not None and got[3] == b"still here"
            peer.close()
    run(main())


def test_shutdown_closes_with_1012():
    async def scenario():
        async with serving(echo_app) as url:
            ws = await connect(url)
            await ws.send("a")
            assert await ws.recv() == "a"
        # serving() stopped the server gracefully: the client was closed with 1012.
        with pytest.raises(websockets.ConnectionClosed):
            await ws.recv()
        assert ws.close_code == 1012
    run(scenario())


def test_ping_and_fragmented_messages_from_a_raw_peer():
    async def main():
        async with serving(echo_app) as url:
            peer = await RawPeer.open(url)
            # A text message in three fragments with a ping between them (RFC 6455 section 5.4).
            peer.send(frame(1, "frag".encode(), fin=False) + frame(9, b"p1") + frame(0, "ment".encode(), fin=False)
                      + frame(0, "ed ✓".encode()))
            pong = await peer.read_frame()
            assert pong == (True, 0, 10, b"p1")
            echoed = await peer.read_frame()
            assert echoed == (True, 0, 1, "fragmented ✓".encode())
            peer.send(frame(8, close_payload(1000, b"done")))
            _, code = await peer.read_until_close()
            assert code == 1000
            assert await peer.closed_by_server()  # RFC 6455 section 7.1.1: the server closes TCP first
    run(main())


def test_starlette_and_fastapi_routes():
    pytest.importorskip("starlette")
    pytest.importorskip("fastapi")
    from fastapi import FastAPI
    from fastapi import WebSocket as FastAPIWebSocket
    from starlette.applications import Starlette
    from starlette.routing import WebSocketRoute
    from starlette.websockets import WebSocket as StarletteWebSocket

    async def starlette_echo(ws: StarletteWebSocket) -> None:
        await ws.accept(subprotocol="json")
        async for data in ws.iter_json():
            await ws.send_json({"got": data, "path": ws.url.path})

    star = Starlette(routes=[WebSocketRoute("/ws", starlette_echo)])

    api = FastAPI()

    @api.websocket("/items/{item_id}")
    async def item_socket(websocket: FastAPIWebSocket, item_id: int) -> None:
        await websocket.accept()
        text = await websocket.receive_text()
        await websocket.send_text(f"{item_id}:{text}")
        await websocket.close(code=4000, reason="done")

    async def main():
        async with serving(star) as url:
            async with connect(url + "/ws", subprotocols=[Subprotocol("json")]) as ws:
                assert ws.subprotocol == "json"
                await ws.send('{"a": [1, 2]}')
                assert await ws.recv() == '{"got":{"a":[1,2]},"path":"/ws"}'
            with pytest.raises(websockets.InvalidStatus) as refused:  # no such route: 403
                async with connect(url + "/nope"):
                    pass
            assert refused.value.response.status_code == 403
        async with serving(api) as url:
            async with connect(url + "/items/7") as ws:
                await ws.send("hi")
                assert await ws.recv() == "7:hi"
                with pytest.raises(websockets.ConnectionClosed):
                    await ws.recv()
                assert (ws.close_code, ws.close_reason) == (4000, "done")
    run(main())


def test_denial_response_reaches_the_websockets_client():
    async def main():
        async with serving(echo_app) as url:
            with pytest.raises(websockets.InvalidStatus) as refused:
                async with connect(url + "/teapot"):
                    pass
            response = refused.value.response
            assert response.status_code == 418
            assert response.headers["x-why"] == "no"
            assert response.body == b"short and stout"
    run(main())


def test_close_frame_payload_rules():
    """RFC 6455 section 5.5.1 and 7.4: a close with a 1-byte body or an unsendable code is a
    protocol error; a valid one is echoed with the same code."""
    cases = [(frame(8, b"\x03"), 1002), (frame(8, close_payload(1005)), 1002), (frame(8, close_payload(999)), 1002),
             (frame(8, close_payload(1000, b"\xff")), 1007), (frame(8, b""), 1005),
             (frame(8, close_payload(3000, b"ok")), 3000)]

    async def main():
        async with serving(echo_app) as url:
            for data, code in cases:
                peer = await RawPeer.open(url)
                peer.send(data)
                _, got = await peer.read_until_close()
                assert got == code, (data, got)
                peer.close()
    run(main())
