"""`Client.websocket()`: the client side of RFC 6455 over HTTP/1.1.

    async with client.websocket("wss://example.org/chat", subprotocols=["chat"]) as ws:
        await ws.send_text("hello")
        async for message in ws:
            ...

The connection is dialled like a request's (the client's proxy choice and TLS settings; an HTTP
proxy is crossed with a CONNECT tunnel, RFC 9110 section 9.3.6), the opening handshake of RFC 6455
section 4.1 is sent and checked, and the transport is handed to the `WebSocketConnection` driver.
"""

from __future__ import annotations

import asyncio
import base64
import json as jsonlib
import os
from typing import Any, AsyncIterator, Iterable, Optional, Union

from kestrun._destination import Route, Target, open_connection
from kestrun._errors import UnsupportedProtocol, WebSocketClosed, WebSocketError
from kestrun._kestrun import (
    H2_CONNECTION_SPECIFIC_FIELDS,
    H1Codec,
    H1Error,
    HeaderMap,
    KestrunError,
    WSCodec,
    ws_accept_key,
    ws_deflate_offer,
    ws_deflate_response,
)
from kestrun._ws import H2StreamTransport, Message, WebSocketConnection

__all__ = ["WebSocket", "connect"]

_HTTP_SCHEMES = {"ws": "http", "wss": "https", "http": "http", "https": "https"}
# RFC 9113 section 8.2.2: connection-specific fields are never sent on HTTP/2 (Host becomes :authority).
_H2_DROPPED = H2_CONNECTION_SPECIFIC_FIELDS | {"host"}


class WebSocket:
    """An open client WebSocket. Messages are `str` (text) or `bytes` (binary)."""

    def __init__(self, conn: WebSocketConnection, url: str, subprotocol: Optional[str],
                 response_headers: HeaderMap, http_version: str = "HTTP/1.1") -> None:
        self._conn = conn
        self.url = url
        self.subprotocol = subprotocol
        self.response_headers = response_headers
        self.http_version = http_version  # "HTTP/2" over an extended CONNECT stream (RFC 8441)

    def __repr__(self) -> str:
        state = "open" if self._conn.close_code is None else f"closed {self._conn.close_code}"
        return f"<WebSocket {self.url} {state}>"

    @property
    def close_code(self) -> Optional[int]:
        """The close code once the connection closed (the server's, 1006 without a close frame)."""
        return self._conn.close_code if self._conn.closed else None

    @property
    def close_reason(self) -> Optional[str]:
        return self._conn.close_reason if self._conn.closed else None

    # ---- sending ----

    async def send(self, message: Union[str, bytes, bytearray, memoryview]) -> None:
        await self._conn.send(message)

    async def send_text(self, text: str) -> None:
        if not isinstance(text, str):
            raise TypeError(f"send_text() takes a str, not {type(text).__name__}")
        await self._conn.send(text)

    async def send_bytes(self, data: Union[bytes, bytearray, memoryview]) -> None:
        if isinstance(data, str):
            raise TypeError("send_bytes() takes bytes, not str")
        await self._conn.send(data)

    async def send_json(self, value: Any, *, binary: bool = False) -> None:
        text = jsonlib.dumps(value, separators=(",", ":"), ensure_ascii=False)
        await self._conn.send(text.encode() if binary else text)

    # ---- receiving ----

    async def receive(self) -> Message:
        """The next message; WebSocketClosed once the connection closed."""
        message = await self._conn.receive()
        if message is None:
            raise self._conn.closed_error()
        return message

    async def receive_text(self) -> str:
        message = await self.receive()
        if not isinstance(message, str):
            raise WebSocketError("expected a text message, received a binary one")
        return message

    async def receive_bytes(self) -> bytes:
        message = await self.receive()
        if not isinstance(message, bytes):
            raise WebSocketError("expected a binary message, received a text one")
        return message

    async def receive_json(self) -> Any:
        return jsonlib.loads(await self.receive())

    def __aiter__(self) -> AsyncIterator[Message]:
        return self._iterate()

    async def _iterate(self) -> AsyncIterator[Message]:
        """Messages until the connection closes (a normal close ends the loop quietly)."""
        while True:
            message = await self._conn.receive()
            if message is None:
                return
            yield message

    # ---- control ----

    async def ping(self, payload: Optional[bytes] = None) -> float:
        """Sends a ping and waits for its pong; returns the round-trip time in seconds."""
        return await self._conn.ping(payload)

    async def close(self, code: int = 1000, reason: str = "") -> None:
        """The closing handshake (RFC 6455 section 7): sends the close frame and waits until the
        server closed the connection (bounded by the close timeout)."""
        self._conn.send_close(code, reason)
        await self._conn.wait_closed()

    async def wait_closed(self) -> None:
        await self._conn.wait_closed()


def _ws_url(url: str) -> tuple[str, Target]:
    """(the http:// or https:// form of a ws:// or wss:// URL, its split form); error messages
    about the connection name the URL as the caller wrote it."""
    scheme, sep, rest = url.partition("://")
    http_scheme = _HTTP_SCHEMES.get(scheme.lower()) if sep else None
    if http_scheme is None:
        raise UnsupportedProtocol(f"unsupported URL scheme {scheme!r}: only ws:// and wss:// are supported", url=url)
    http_url = http_scheme + "://" + rest.partition("#")[0]
    target = Target(http_url)  # not the shared cache's: its url is this URL
    target.url = url
    return http_url, target


async def connect(url: str, *, route: Route, ssl_context: Any, connect_timeout: Optional[float],
                  read_timeout: Optional[float], base_headers: HeaderMap, subprotocols: Iterable[str] = (),
                  headers: Optional[HeaderMap] = None, max_size: int = 16 * 1024 * 1024,
                  compression: bool = True, ping_interval: Optional[float] = 20.0,
                  ping_timeout: Optional[float] = 20.0) -> WebSocket:
    """Dials `url` and runs the opening handshake (RFC 6455 section 4.1)."""
    loop = asyncio.get_running_loop()
    _, target = _ws_url(url)
    if route.kind == "forward":
        # A WebSocket needs the raw connection: cross an HTTP proxy with CONNECT even for ws://.
        tunnel = Route.__new__(Route)
        for name in Route.__slots__:
            setattr(tunnel, name, getattr(route, name))
        tunnel.kind = "tunnel"
        route = tunnel
    transport, handshake, _ = await open_connection(loop, target, route, ssl_context, connect_timeout, "GET")
    try:
        return await asyncio.wait_for(
            _handshake(transport, handshake, url, target, base_headers, list(subprotocols), headers, max_size,
                       compression, ping_interval, ping_timeout), read_timeout)
    except asyncio.TimeoutError:
        transport.abort()
        raise WebSocketError(f"no answer to the WebSocket handshake within {read_timeout:g} s") from None
    except BaseException:
        transport.abort()
        raise


async def _handshake(transport: Any, handshake: Any, url: str, target: Target, base_headers: HeaderMap,
                     subprotocols: list, headers: Optional[HeaderMap], max_size: int, compression: bool,
                     ping_interval: Optional[float], ping_timeout: Optional[float]) -> WebSocket:
    key = base64.b64encode(os.urandom(16)).decode("ascii")
    fields, offer = _handshake_fields(target, base_headers, subprotocols, headers, compression, False)
    fields["upgrade"] = "websocket"
    fields["connection"] = "Upgrade"
    fields["sec-websocket-key"] = key
    codec = H1Codec()
    transport.write(codec.serialize_request("GET", target.target, fields))
    head = None
    try:
        while head is None:
            head = codec.receive_head(bytes(handshake.buffer))
            handshake.buffer.clear()
            if head is None:
                await handshake.read_more()
    except H1Error as exc:
        raise WebSocketError(f"the server broke the WebSocket handshake: {exc}") from exc
    except ConnectionResetError:
        raise WebSocketError("the server closed the connection during the WebSocket handshake") from None
    if head.status != 101:
        raise WebSocketError(f"the server refused the WebSocket handshake with status {head.status}")
    response = head.headers
    accept = response.get_all("sec-websocket-accept")
    if not _has_token(response.get_all("upgrade"), "websocket") or \
            not _has_token(response.get_all("connection"), "upgrade"):
        raise WebSocketError("the server's 101 response does not upgrade to websocket")
    if accept != [ws_accept_key(key).encode("ascii")]:
        raise WebSocketError("the server's Sec-WebSocket-Accept does not match the key")
    subprotocol, deflate = _negotiated(response, subprotocols, offer)
    conn = WebSocketConnection(WSCodec(True, max_message_size=max_size, deflate=deflate),
                               ping_interval=ping_interval, ping_timeout=ping_timeout)
    leftover = codec.take_body() + bytes(handshake.buffer)
    handshake.buffer.clear()
    transport.pause_reading()
    conn.start(transport, leftover)
    if handshake.closed and not conn.lost:
        conn.connection_lost(handshake.error)
    return WebSocket(conn, url, subprotocol, response)


def _negotiated(response: HeaderMap, subprotocols: list, offer: Optional[str]) -> tuple[Optional[str], Any]:
    """The subprotocol and the permessage-deflate parameters the server chose (RFC 6455 section
    4.1, RFC 7692 section 5); WebSocketError when it chose something that was not offered."""
    chosen = response.get_all("sec-websocket-protocol")
    subprotocol = None
    if chosen:
        subprotocol = chosen[0].decode("latin-1").strip()
        if len(chosen) > 1 or subprotocol not in subprotocols:
            raise WebSocketError(f"the server chose a subprotocol that was not offered: {subprotocol!r}")
    deflate: Any = None  # the negotiated parameters (a dict)
    extensions = response.get_all("sec-websocket-extensions")
    if extensions:
        answer = ", ".join(value.decode("latin-1") for value in extensions)
        if offer is None:
            raise WebSocketError(f"the server accepted an extension that was not offered: {answer!r}")
        try:
            deflate = ws_deflate_response(answer, offer)
        except ValueError as exc:
            raise WebSocketError(f"the server's extension answer is invalid: {exc}") from None
    return subprotocol, deflate


def _handshake_fields(target: Target, base_headers: HeaderMap, subprotocols: list, headers: Optional[HeaderMap],
                      compression: bool, h2: bool) -> tuple[HeaderMap, Optional[str]]:
    """The request fields of the opening handshake (without the HTTP/1.1 upgrade fields)."""
    fields = HeaderMap() if h2 else HeaderMap([("host", target.host_header)])
    for name, value in base_headers.items():
        if name not in ("accept", "host"):
            fields.add(name, value)
    if target.authorization is not None and "authorization" not in fields:
        fields["authorization"] = target.authorization
    fields["sec-websocket-version"] = "13"
    if subprotocols:
        fields["sec-websocket-protocol"] = ", ".join(subprotocols)
    offer = None
    if compression:
        offer = ws_deflate_offer()
        fields["sec-websocket-extensions"] = offer
    if headers is not None:
        for name, value in headers.items():
            if not (h2 and name in _H2_DROPPED):
                fields[name] = value
    return fields, offer


async def connect_h2(shared: Any, url: str, *, read_timeout: Optional[float], base_headers: HeaderMap,
                     subprotocols: Iterable[str] = (), headers: Optional[HeaderMap] = None,
                     max_size: int = 16 * 1024 * 1024, compression: bool = True,
                     ping_interval: Optional[float] = 20.0, ping_timeout: Optional[float] = 20.0) -> WebSocket:
    """A WebSocket on a new stream of a pooled HTTP/2 connection whose server enabled extended
    CONNECT (RFC 8441 sections 4 and 5); `shared` is the connection, one stream reserved on it."""
    _, target = _ws_url(url)
    offered = list(subprotocols)
    fields, offer = _handshake_fields(target, base_headers, offered, headers, compression, True)
    stream = None
    try:
        stream = await shared.conn.request("CONNECT", target.target, fields, authority=target.host_header,
                                           protocol="websocket")
        head = await asyncio.wait_for(stream.response(), read_timeout)
        if head.status != 200:
            raise WebSocketError(f"the server refused the WebSocket handshake with status {head.status}")
        subprotocol, deflate = _negotiated(head.headers, offered, offer)
    except BaseException as exc:
        if stream is not None:
            stream.reset()
        shared.release()
        if isinstance(exc, asyncio.TimeoutError):
            raise WebSocketError(f"no answer to the WebSocket handshake within {read_timeout:g} s") from None
        if isinstance(exc, KestrunError) and not isinstance(exc, WebSocketError):
            raise WebSocketError(f"the WebSocket stream failed: {exc}") from exc
        raise
    conn = WebSocketConnection(WSCodec(True, max_message_size=max_size, deflate=deflate),
                               ping_interval=ping_interval, ping_timeout=ping_timeout, on_closed=shared.release)
    conn.start(H2StreamTransport(stream))
    return WebSocket(conn, url, subprotocol, head.headers, "HTTP/2")


def _has_token(values: list, token: str) -> bool:
    return any(part.strip().lower() == token for value in values for part in value.decode("latin-1").split(","))
