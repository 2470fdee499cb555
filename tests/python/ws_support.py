"""Shared by the WebSocket tests: an in-process kestrun server on the test's own loop, ASGI apps,
raw frames for a hand-made peer, and a websockets-library server in a thread."""

from __future__ import annotations

import asyncio
import base64
import contextlib
import hashlib
import os
import socket
import struct
import threading
from typing import Any, AsyncIterator, Callable, Optional

import pytest

TIMEOUT = 10.0


def _codec_built() -> bool:
    try:
        from kestrun._kestrun import WSCodec  # noqa: F401
    except ImportError:
        return False
    return True


needs_codec = pytest.mark.skipif(not _codec_built(), reason="this build has no WebSocket codec")


# ---- kestrun serving an app in this process ----

@contextlib.asynccontextmanager
async def serving(app: Callable, **settings: Any) -> AsyncIterator[str]:
    """`kestrun.server.Server` on the running loop, on an ephemeral loopback port; yields
    "ws://127.0.0.1:PORT" (wss:// with a certificate). Stopped (graceful shutdown) on exit."""
    from kestrun._config import Config
    from kestrun.server import Server

    settings.setdefault("lifespan", "off")
    settings.setdefault("access_log", False)
    config = Config(app=app, **settings)
    config.validate()
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    sock.setblocking(False)
    port = sock.getsockname()[1]
    server = Server(config, app)
    task = asyncio.ensure_future(server.serve([sock], announce_line=False, install_signals=False, lifespan=False))
    while not server.started.is_set():
        if task.done():
            task.result()
            raise AssertionError("the server stopped before it started")
        await asyncio.sleep(0.01)
    try:
        yield f"{'wss' if config.is_ssl else 'ws'}://127.0.0.1:{port}"
    finally:
        server.request_exit()
        await asyncio.wait_for(task, 30)
        sock.close()


# ---- ASGI apps ----

async def echo_app(scope: dict, receive: Callable, send: Callable) -> None:
    """Echoes every message; picks the client's first subprotocol; "/close/CODE" closes at once
    with CODE (reason "bye"); "/deny" refuses with websocket.close; "/teapot" with a 418 response;
    "/none" returns without an answer; "/boom" raises before accepting; "/boom-open" after."""
    if scope["type"] != "websocket":
        body = f"http {scope['path']}".encode()
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-length", b"%d" % len(body))]})
        await send({"type": "http.response.body", "body": body})
        return
    path = scope["path"]
    assert (await receive())["type"] == "websocket.connect"
    if path == "/deny":
        await send({"type": "websocket.close", "code": 1008})
        return
    if path == "/teapot":
        await send({"type": "websocket.http.response.start", "status": 418,
                    "headers": [(b"content-type", b"text/plain"), (b"x-why", b"no")]})
        await send({"type": "websocket.http.response.body", "body": b"short ", "more_body": True})
        await send({"type": "websocket.http.response.body", "body": b"and stout"})
        return
    if path == "/none":
        return
    if path == "/boom":
        raise RuntimeError("refused by a bug")
    subprotocols = scope["subprotocols"]
    await send({"type": "websocket.accept", "subprotocol": subprotocols[0] if subprotocols else None,
                "headers": [(b"x-accepted", b"yes")]})
    if path == "/boom-open":
        raise RuntimeError("a bug after accepting")
    if path.startswith("/close/"):
        await send({"type": "websocket.close", "code": int(path.rsplit("/", 1)[1]), "reason": "bye"})
        return
    if path == "/scope":
        await send({"type": "websocket.send", "text": repr({k: scope[k] for k in (
            "type", "scheme", "path", "query_string", "subprotocols", "http_version", "extensions")})})
    while True:
        message = await receive()
        if message["type"] == "websocket.disconnect":
            return
        if message.get("text") is not None:
            await send({"type": "websocket.send", "text": message["text"]})
        else:
            await send({"type": "websocket.send", "bytes": message["bytes"]})


# ---- raw frames (RFC 6455 section 5.2) for a hand-made peer ----

def frame(opcode: int, payload: bytes = b"", *, fin: bool = True, rsv: int = 0, mask: bool = True,
          length: Optional[int] = None) -> bytes:
    """One frame as a client sends it (masked unless `mask` is False); `length` overrides the
    declared payload length."""
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | (rsv << 4) | opcode])
    bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([bit | n])
    elif n < 65536:
        head += bytes([bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([bit | 127]) + struct.pack("!Q", n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def accept_key(key: bytes) -> bytes:
    """RFC 6455 section 4.2.2: the Sec-WebSocket-Accept value for a Sec-WebSocket-Key, computed here
    independently of the codec under test."""
    return base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())


def close_payload(code: int, reason: bytes = b"") -> bytes:
    return struct.pack("!H", code) + reason


class RawPeer:
    """A client on a plain socket: sends the opening handshake, then crafted frames, and reads the
    server's frames (unmasked) one at a time."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self.reader = reader
        self.writer = writer

    @classmethod
    async def open(cls, url: str, path: str = "/", extra: bytes = b"") -> "RawPeer":
        host, port = url.split("://", 1)[1].split(":")
        reader, writer = await asyncio.open_connection(host, int(port))
        writer.write(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\n"
                     b"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                     b"Sec-WebSocket-Version: 13\r\n" + extra + b"\r\n")
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), TIMEOUT)
        assert head.startswith(b"HTTP/1.1 101 "), head
        assert b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in head  # RFC 6455 section 1.3's example
        return cls(reader, writer)

    def send(self, data: bytes) -> None:
        self.writer.write(data)

    async def read_frame(self, timeout: float = TIMEOUT) -> Optional[tuple]:
        """(fin, rsv, opcode, payload) of the next frame; None when the server closed the TCP
        connection."""
        try:
            head = await asyncio.wait_for(self.reader.readexactly(2), timeout)
        except asyncio.IncompleteReadError:
            return None
        n = head[1] & 0x7F
        if n == 126:
            n = struct.unpack("!H", await self.reader.readexactly(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", await self.reader.readexactly(8))[0]
        assert not head[1] & 0x80, "a server frame must not be masked"
        payload = await self.reader.readexactly(n)
        return bool(head[0] & 0x80), (head[0] >> 4) & 7, head[0] & 0x0F, payload

    async def read_until_close(self, timeout: float = TIMEOUT) -> tuple:
        """Frames up to and including the close frame: (data frames, close code or None)."""
        seen: list = []
        while True:
            got = await self.read_frame(timeout)
            if got is None:
                return seen, None
            if got[2] == 8:
                payload = got[3]
                return seen, (struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005)
            seen.append(got)

    async def closed_by_server(self, timeout: float = TIMEOUT) -> bool:
        """Whether the server closes the TCP connection (after reading what is left)."""
        try:
            while await asyncio.wait_for(self.reader.read(65536), timeout):
                pass
        except (ConnectionError, asyncio.TimeoutError):
            return False
        return True

    def close(self) -> None:
        self.writer.close()


# ---- the websockets library's server in a thread of its own ----

class WebsocketsServer:
    """`websockets.asyncio.server.serve(handler)` on an ephemeral port, in a thread with its own loop."""

    def __init__(self, handler: Callable, **options: Any) -> None:
        self.handler = handler
        self.options = options
        self.port = 0
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self._stop: Optional[asyncio.Future] = None

    def _run(self) -> None:
        from websockets.asyncio.server import serve

        async def main() -> None:
            self._stop = asyncio.get_running_loop().create_future()
            async with serve(self.handler, "127.0.0.1", 0, **self.options) as server:
                self.port = list(server.sockets)[0].getsockname()[1]
                self.ready.set()
                await self._stop

        self.loop.run_until_complete(main())

    def __enter__(self) -> "WebsocketsServer":
        self.thread.start()
        assert self.ready.wait(TIMEOUT)
        return self

    def __exit__(self, *exc: Any) -> None:
        def stop() -> None:
            if self._stop is not None and not self._stop.done():
                self._stop.set_result(None)
        self.loop.call_soon_threadsafe(stop)
        self.thread.join(TIMEOUT)

    @property
    def url(self) -> str:
        scheme = "wss" if self.options.get("ssl") is not None else "ws"
        return f"{scheme}://{'localhost' if scheme == 'wss' else '127.0.0.1'}:{self.port}"


async def websockets_echo(ws: Any) -> None:
    """An echo handler for the websockets library's server; "/close/CODE" closes with CODE."""
    path = ws.request.path
    if path.startswith("/close/"):
        await ws.close(int(path.rsplit("/", 1)[1]), "bye")
        return
    async for message in ws:
        await ws.send(message)
