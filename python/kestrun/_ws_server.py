"""The ASGI `websocket` scope (ASGI 2.4) on top of the server's connection drivers.

A request that asks for a WebSocket (RFC 6455 section 4.2.1: GET with "Upgrade: websocket" on
HTTP/1.1; RFC 8441: an extended CONNECT with ":protocol: websocket" on HTTP/2) reaches
`WebSocketServer.serve` instead of the `http` cycle. The opening handshake is checked here; the
application then sees `websocket.connect` and decides with `websocket.accept` (a 101 response and
the transport handed to the `WebSocketConnection` driver; on HTTP/2 a 200 response and the stream
as the transport), `websocket.close` (a 403 before accepting) or the `websocket.http.response`
extension (any HTTP response in place of the handshake).
"""

from __future__ import annotations

import asyncio
import base64
import binascii
import logging
from typing import Any, Optional

from kestrun import asgi
from kestrun._errors import WebSocketClosed
from kestrun._kestrun import HeaderMap, WSCodec, ws_accept_key, ws_deflate_accept
from kestrun._ws import H2StreamTransport, WebSocketConnection

__all__ = ["WebSocketServer"]

error_log = logging.getLogger("kestrun.error")
access_log = logging.getLogger("kestrun.access")

EXTENSIONS: dict[str, dict[str, Any]] = {"websocket.http.response": {}}
_SCHEMES = {"http": "ws", "https": "wss", "ws": "ws", "wss": "wss"}
_GONE = (ConnectionError, OSError)

# Cycle states.
_CONNECTING = 0  # the application has not answered the handshake
_RESPONDING = 1  # a denial response (websocket.http.response) is being sent
_OPEN = 2        # accepted: messages flow
_DONE = 3        # closed by the application, refused, or the connection ended


def _token_in(values: list, token: bytes) -> bool:
    """Whether a comma list header (all its `values`) holds `token`, case-insensitively."""
    return any(part.strip().lower() == token for value in values for part in value.split(b","))


class WebSocketServer:
    """The WebSocket settings of one server and the registry of its open connections."""

    def __init__(self, state: asgi.ServerState, *, max_size: int = 16 * 1024 * 1024,
                 ping_interval: Optional[float] = 20.0, ping_timeout: Optional[float] = 20.0,
                 per_message_deflate: bool = True) -> None:
        self.state = state
        self.max_size = max_size
        self.ping_interval = ping_interval
        self.ping_timeout = ping_timeout
        self.per_message_deflate = per_message_deflate
        self.cycles: set[WebSocketCycle] = set()
        self.shutting_down = False
        self._idle: Optional[asyncio.Future[None]] = None  # wait_closed's, set when the last cycle ends

    @staticmethod
    def wants(exchange: Any) -> bool:
        """The request asks for a WebSocket: "Upgrade: websocket" on HTTP/1.1 (RFC 6455 section
        4.1), or an extended CONNECT with ":protocol: websocket" on HTTP/2 (RFC 8441 section 4)."""
        if getattr(exchange, "is_upgrade", False):
            return _token_in(exchange.headers.get_all("upgrade"), b"websocket")
        return exchange.method == "CONNECT" and _h2_protocol(exchange) == "websocket"

    async def serve(self, exchange: Any) -> None:
        state = self.state
        refusal = _check_handshake(exchange)
        if refusal is not None:
            status, extra = refusal
            await _plain_response(state, exchange, status, extra)
            return
        if self.shutting_down:
            await _plain_response(state, exchange, 503, None)
            return
        limit = state.limit_concurrency
        if limit is not None and state.active >= limit:
            await _plain_response(state, exchange, 503, None)
            return
        cycle = WebSocketCycle(self, exchange)
        state.total += 1
        state.active += 1
        self.cycles.add(cycle)
        try:
            await cycle.run()
        finally:
            state.active -= 1
            self.cycles.discard(cycle)
            idle = self._idle
            if not self.cycles and idle is not None and not idle.done():
                idle.set_result(None)

    def shutdown(self) -> None:
        """Server shutdown: every open WebSocket is closed with 1012 (service restart)."""
        self.shutting_down = True
        for cycle in list(self.cycles):
            cycle.shutdown()

    async def wait_closed(self) -> None:
        """Returns once every WebSocket of this server has ended."""
        if not self.cycles:
            return
        if self._idle is None or self._idle.done():
            self._idle = asyncio.get_running_loop().create_future()
        await asyncio.shield(self._idle)

    def abort_all(self) -> None:
        for cycle in list(self.cycles):
            cycle.abort()


def _h2_protocol(exchange: Any) -> Optional[str]:
    """The :protocol pseudo-header of an HTTP/2 request (RFC 8441 section 4), if any."""
    stream = getattr(exchange, "stream", None)
    head = getattr(stream, "head", None)
    return getattr(head, "protocol", None)


def _check_handshake(exchange: Any) -> Optional[tuple[int, Optional[HeaderMap]]]:
    """RFC 6455 section 4.2.1 (RFC 8441 section 5 over HTTP/2: CONNECT, no key): None for a valid
    opening handshake, else (status, extra fields)."""
    headers = exchange.headers
    h2 = exchange.http_version == "2"
    if not h2 and (exchange.method != "GET" or not _token_in(headers.get_all("connection"), b"upgrade")):
        return 400, None
    versions = headers.get_all("sec-websocket-version")
    if versions != [b"13"]:
        # Section 4.4: the versions this server speaks.
        return 426, HeaderMap([("sec-websocket-version", b"13")])
    if h2:
        return None
    keys = headers.get_all("sec-websocket-key")
    if len(keys) != 1:
        return 400, None
    try:
        if len(base64.b64decode(keys[0], validate=True)) != 16:
            return 400, None
    except (binascii.Error, ValueError):
        return 400, None
    return None


async def _plain_response(state: asgi.ServerState, exchange: Any, status: int, extra: Optional[HeaderMap]) -> None:
    text = {400: b"Bad Request\n", 403: b"Forbidden\n", 426: b"Upgrade Required\n", 500: b"Internal Server Error\n",
            503: b"Service Unavailable\n"}.get(status, b"Error\n")
    headers = HeaderMap([("content-type", b"text/plain; charset=utf-8")])
    if status in (400, 426):
        headers.add("connection", b"close")
    if extra is not None:
        for name, value in extra.items():
            headers.add(name, value)
    if state.server_header:
        headers.add("server", b"kestrun")
    try:
        pending = exchange.respond(status, headers, text)
        if pending is not None:
            await pending
    except _GONE:
        pass
    _log(state, exchange, str(status))


def _log(state: asgi.ServerState, exchange: Any, outcome: str) -> None:
    if state.access_log:
        client = exchange.client
        access_log.info('%s - "WebSocket %s" %s', f"{client[0]}:{client[1]}" if client else "-", exchange.target,
                        outcome)


def _subprotocols(headers: HeaderMap) -> list:
    return [part.strip() for value in headers.get_all("sec-websocket-protocol")
            for part in value.decode("latin-1").split(",") if part.strip()]


class WebSocketCycle:
    """One WebSocket between the application and a connection: the ASGI receive/send pair."""

    def __init__(self, server: WebSocketServer, exchange: Any) -> None:
        self.server = server
        self.state = server.state
        self.exchange = exchange
        scope = asgi.build_scope(self.state, exchange)
        scope["type"] = "websocket"
        scope["scheme"] = _SCHEMES.get(scope["scheme"], "ws")
        del scope["method"]
        scope["subprotocols"] = _subprotocols(exchange.headers)
        scope["extensions"] = EXTENSIONS
        self.scope = scope
        self.conn: Optional[WebSocketConnection] = None
        self._phase = _CONNECTING
        self._connect_sent = False
        self._response: Optional[tuple[int, HeaderMap]] = None  # a denial response's start
        self._gone: Optional[asyncio.Future[None]] = None  # the client left before the handshake ended
        self._shutdown = False

    # ---- the application call ----

    async def run(self) -> None:
        state = self.state
        try:
            await state.app(self.scope, self.receive, self.send)
        except BaseException as exc:
            if isinstance(exc, (KeyboardInterrupt, SystemExit)):
                raise
            if not isinstance(exc, (asyncio.CancelledError, asgi.ClientDisconnected)):
                error_log.error("Exception in ASGI application", exc_info=exc)
            await self._finish(failed=True)
            if isinstance(exc, asyncio.CancelledError) and (self.conn is None or not self.conn.lost):
                raise
        else:
            await self._finish(failed=False)

    async def _finish(self, failed: bool) -> None:
        phase = self._phase
        if phase == _CONNECTING:
            if not failed:
                error_log.error("ASGI callable returned without sending handshake.")
            await self._refuse(500)
        elif phase == _RESPONDING:
            # A denial response the application did not complete: the client must not take it for
            # a whole message.
            self._phase = _DONE
            self.exchange.abort()
        conn = self.conn
        if conn is not None:
            # RFC 6455 section 7.4.1: 1000 when the application simply returned, 1011 when it failed.
            if not conn.closed:
                conn.send_close(1011 if failed else 1000)
            await conn.wait_closed()

    def shutdown(self) -> None:
        conn = self.conn
        if conn is not None and not self._shutdown:
            self._shutdown = True
            conn.send_close(1012)

    def abort(self) -> None:
        if self.conn is not None:
            self.conn.abort()
        elif self._phase != _DONE:
            self.exchange.abort()

    # ---- receive ----

    async def receive(self) -> dict:
        if not self._connect_sent:
            self._connect_sent = True
            return {"type": "websocket.connect"}
        conn = self.conn
        if conn is None:
            # Before the handshake was answered (or after a refusal) only the client's leaving can
            # come.
            if self._phase == _CONNECTING:
                if self._gone is None:
                    self._gone = asyncio.get_running_loop().create_future()
                    self.exchange.watch_disconnect(self._on_gone)
                await self._gone
            return {"type": "websocket.disconnect", "code": 1006, "reason": ""}
        message = await conn.receive()
        if message is None:
            self._phase = _DONE
            return {"type": "websocket.disconnect", "code": conn.close_code, "reason": conn.close_reason}
        if message.__class__ is str:
            return {"type": "websocket.receive", "text": message}
        return {"type": "websocket.receive", "bytes": message}

    def _on_gone(self) -> None:
        gone = self._gone
        if gone is not None and not gone.done():
            gone.set_result(None)

    # ---- send ----

    async def send(self, message: dict) -> None:
        kind = message["type"]
        phase = self._phase
        if phase == _OPEN:
            conn = self.conn
            assert conn is not None  # accepted
            if kind == "websocket.send":
                data = message.get("bytes")
                if data is None:
                    data = message.get("text")
                    if data is None:
                        raise RuntimeError("ASGI: 'websocket.send' needs 'bytes' or 'text'")
                try:
                    await conn.send(data)
                except WebSocketClosed:
                    self._phase = _DONE
                    raise asgi.ClientDisconnected("the client has disconnected") from None
                return
            if kind == "websocket.close":
                code = message.get("code", 1000)
                reason = message.get("reason") or ""
                if conn.lost or conn.codec.state != "open":
                    self._phase = _DONE
                    raise asgi.ClientDisconnected("the client has disconnected")
                conn.send_close(code, reason)
                self._phase = _DONE
                return
            raise RuntimeError(f"ASGI: unexpected message type {kind!r} on an accepted WebSocket")
        if phase == _CONNECTING:
            if kind == "websocket.accept":
                await self._accept(message)
            elif kind == "websocket.close":
                await self._refuse(403)
            elif kind == "websocket.http.response.start":
                headers = _fields(message.get("headers", ()))
                if self.state.server_header and "server" not in headers:
                    headers.add("server", b"kestrun")
                self._response = (_status(message), headers)
                self._phase = _RESPONDING
            else:
                raise RuntimeError(f"ASGI: unexpected message type {kind!r} before the WebSocket handshake")
            return
        if phase == _RESPONDING:
            if kind != "websocket.http.response.body":
                raise RuntimeError(f"ASGI: unexpected message type {kind!r} in a WebSocket denial response")
            await self._denial_body(message)
            return
        raise asgi.ClientDisconnected("the WebSocket is closed")

    async def _accept(self, message: dict) -> None:
        exchange = self.exchange
        server = self.server
        headers = exchange.headers
        h2 = exchange.http_version == "2"
        if h2:
            fields = HeaderMap()  # RFC 8441 section 5: a 200 response, no key to answer
        else:
            fields = HeaderMap([("upgrade", b"websocket"), ("connection", b"Upgrade"),
                                ("sec-websocket-accept", ws_accept_key(headers.get_all("sec-websocket-key")[0]))])
        subprotocol = message.get("subprotocol")
        if subprotocol is not None:
            if subprotocol not in self.scope["subprotocols"]:
                # RFC 6455 section 4.2.2: the server selects one of the client's values or none.
                raise RuntimeError(f"ASGI: subprotocol {subprotocol!r} was not offered by the client")
            fields.add("sec-websocket-protocol", subprotocol)
        deflate: Any = None  # the negotiated parameters (a dict)
        if server.per_message_deflate:
            offers = headers.get_all("sec-websocket-extensions")
            if offers:
                accepted = ws_deflate_accept(", ".join(v.decode("latin-1") for v in offers))
                if accepted is not None:
                    fields.add("sec-websocket-extensions", accepted[0])
                    deflate = accepted[1]
        extra = message.get("headers")
        if extra:
            for name, value in _fields(extra).items():
                if name not in fields:
                    fields.add(name, value)
        if self.state.server_header and "server" not in fields:
            fields.add("server", b"kestrun")
        codec = WSCodec(False, max_message_size=server.max_size, deflate=deflate)
        self._phase = _OPEN
        transport: Any
        leftover: Optional[bytes] = None
        try:
            if h2:
                await exchange.send_head(200, fields, None, False, False)
                transport = H2StreamTransport(exchange.stream, {"peername": exchange.client,
                                                                "sockname": exchange.server})
            else:
                exchange.respond(101, fields, b"")
                handoff = exchange.take_handoff()
                if handoff is None:
                    raise ConnectionResetError("the connection ended during the handshake")
                transport, leftover = handoff
        except _GONE:
            self._phase = _DONE
            raise asgi.ClientDisconnected("the client has disconnected") from None
        config = self.state.config
        conn = self.conn = WebSocketConnection(
            codec, ping_interval=server.ping_interval, ping_timeout=server.ping_timeout,
            read_high_water=max(config.limit_body_buffer, 65536))
        conn.start(transport, leftover)
        if server.shutting_down:
            self.shutdown()
        _log(self.state, exchange, "[accepted]")

    async def _refuse(self, status: int) -> None:
        self._phase = _DONE
        await _plain_response(self.state, self.exchange, status, None)

    async def _denial_body(self, message: dict) -> None:
        assert self._response is not None  # set by the start message
        status, headers = self._response
        body = message.get("body", b"")
        more = message.get("more_body", False)
        exchange = self.exchange
        try:
            if not more:
                self._phase = _DONE
                if headers is not None:
                    self._response = (status, None)  # type: ignore[assignment]  # the head is out
                    pending = exchange.respond(status, headers, body)
                    if pending is not None:
                        await pending
                    _log(self.state, exchange, str(status))
                else:
                    await exchange.send_body(body, True)
                return
            if headers is not None:
                self._response = (status, None)  # type: ignore[assignment]
                await exchange.send_head(status, headers, None, False, False)
                _log(self.state, exchange, str(status))
            if body:
                await exchange.send_body(body, False)
        except _GONE:
            self._phase = _DONE
            raise asgi.ClientDisconnected("the client has disconnected") from None


def _status(message: dict) -> int:
    status = message.get("status")
    if status.__class__ is not int or not 200 <= status <= 599:
        raise RuntimeError(f"ASGI: invalid response status {status!r}")
    return status


def _fields(headers: Any) -> HeaderMap:
    try:
        return HeaderMap(headers)
    except (TypeError, ValueError) as exc:
        raise RuntimeError(f"ASGI: invalid response headers: {exc}") from None

