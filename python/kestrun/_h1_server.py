"""The HTTP/1 server connection driver: asyncio protocol callbacks around `H1ServerState`.

`H1ServerState` (the native base class) takes every decision about a connection: which request is
current, whether an unread body is drained or the connection closed, whether the connection is
reused, when a protocol switch hands the transport over. This module only adds the asynchronous
machinery: the transport callbacks, one handler task per request, futures for a body reader and a
blocked writer, and deadlines.

Per request the hot path is: `data_received` -> `accept_head` -> the handler's task ->
`respond_head` (+ `serialize_head_and_body`) -> `transport.write` -> `finish_response` ->
`begin_read`. No per-request timers: one sweeper per server checks the deadlines of the connections
that wait for a request head, a drain or a lingering close.
"""

from __future__ import annotations

import asyncio
import logging
import os
from dataclasses import dataclass
from operator import attrgetter
from typing import Any, Awaitable, Callable, Optional

from kestrun._kestrun import (
    H1_NEXT_CLOSE,
    H1_NEXT_DRAIN,
    H1_NEXT_NONE,
    H1_READ_EOF,
    H1_READ_PARSE,
    H1_READ_SHUTDOWN,
    H1_READ_TRANSPORT,
    H1_READ_WATCHER,
    H1_REQ_ALREADY,
    H1_REQ_CONTINUE,
    H1_REQ_OK,
    H1_REQ_PEER_CLOSED,
    ConnectionClosedError,
    H1BodyDecoder,
    H1BodyError,
    H1Codec,
    H1IncompleteMessageError,
    H1ParseError,
    H1RequestHead,
    H1ServerState,
    H1UserError,
    HeaderMap,
)
from kestrun._tasks import start_task
from kestrun._warn import warn_once_per_second

__all__ = ["BodyReadTimeout", "H1Config", "H1Connection", "H1Request", "H1Server"]

error_log = logging.getLogger("kestrun.error")

_CONTINUE = H1Codec.continue_response()
_GONE = "the client closed the connection"
_EMPTY = b""

# Connection phases: who gets the bytes data_received delivers.
_HEAD = 0       # waiting for a request head: bytes go to accept_head
_PENDING = 1    # a pipelined head is being parsed from the buffer soon: bytes join the buffer
_BUSY = 2       # a request is current: bytes are its body, or (after it) the next request
_DRAIN = 3      # reading and dropping an unread body after the response
_LINGER = 4     # closing: the last response is out, input is dropped until the client closes
_CLOSED = 5     # the transport is closed or was handed over: nothing more to do

_TIMED = (_HEAD, _DRAIN, _LINGER)

# Reason phrases of the interim responses a handler may send (RFC 9110 section 15.2, RFC 8297). Not
# 100 Continue: the body reader sends it, once, when the body is wanted (RFC 9110 section 10.1.1).
_INTERIM_REASONS = {102: b"Processing", 103: b"Early Hints"}
_FILE_PIECE = 262144  # bytes per read (or per sendfile call under a write timeout) of a file body


class BodyReadTimeout(TimeoutError):
    """The request body made no progress for the configured read timeout."""


@dataclass(frozen=True)
class H1Config:
    """Limits and timeouts of the HTTP/1 server connections (seconds, bytes)."""

    keep_alive: bool = True
    keep_alive_timeout: float = 5.0
    header_timeout: float = 10.0
    max_headers: Optional[int] = None
    max_head_size: int = 417792
    ignore_invalid_headers: bool = False
    title_case_headers: bool = False
    date_header: bool = True
    half_close: bool = False
    read_high_water: int = 65536
    write_high_water: int = 65536
    write_low_water: int = 16384
    max_drain: int = 262144
    cancel_on_disconnect: bool = True
    linger: float = 2.0
    # A request body the handler waits for that makes no progress this long: the read fails with
    # BodyReadTimeout and the connection closes after the response (None: no limit).
    read_timeout: Optional[float] = None
    # A response write held back by a client that reads nothing this long: the connection is
    # aborted (None: no limit).
    write_timeout: Optional[float] = None


class H1Server:
    """The protocol factory of a listening HTTP/1 server: `loop.create_server(H1Server(handler))`.

    `handler` is `async def handler(request: H1Request) -> None`, called once per request (with an
    instance of `request_class` when given). `upgrade_handler`, when given, is called in its place for
    a request that asks to switch protocols (RFC 9110 section 7.8), so the common request pays no
    check of its own for that."""

    def __init__(self, handler: Callable[["H1Request"], Awaitable[None]], config: Optional[H1Config] = None, *,
                 request_class: Optional[type] = None,
                 upgrade_handler: Optional[Callable[["H1Request"], Awaitable[None]]] = None):
        self.handler = handler
        self.upgrade_handler = upgrade_handler if upgrade_handler is not None else handler
        self.config = config if config is not None else H1Config()
        # A subclass of H1Request to create for each request (an adapter that adds its own methods).
        self.request_class = request_class if request_class is not None else H1Request
        self.connections: set = set()
        self.clock = 0.0  # loop time as of the last sweep; deadlines are set from it
        self._sweeper: Optional[asyncio.TimerHandle] = None
        c = self.config
        self._interval = max(0.01, min(0.5, c.header_timeout / 8, c.keep_alive_timeout / 8,
                                       c.linger / 4 if c.linger > 0 else 0.5,
                                       c.read_timeout / 8 if c.read_timeout else 0.5,
                                       c.write_timeout / 8 if c.write_timeout else 0.5))
        # Connections whose handler waits on the client (a body read or a paused write): the sweep
        # checks that they make progress.
        self.waiting: set = set()
        self._shutdown = False
        self._idle: Optional[asyncio.Future] = None

    def __call__(self) -> asyncio.Protocol:
        return _Accept(self)

    def take_over(self, transport: asyncio.Transport, data: bytes = _EMPTY) -> "H1Connection":
        """Serves HTTP/1 on an accepted transport whose first bytes (`data`) were already read."""
        conn = H1Connection(self, transport)
        transport.set_protocol(conn)
        conn.connection_made(transport)
        if data:
            conn.data_received(data)
        return conn

    # ---- deadlines ----

    def _register(self, conn: "H1Connection", loop: asyncio.AbstractEventLoop) -> None:
        if not self.connections:
            self.clock = loop.time()
        self.connections.add(conn)
        if self._sweeper is None:
            self._sweeper = loop.call_at(self.clock + self._interval, self._sweep, loop)

    def _unregister(self, conn: "H1Connection") -> None:
        self.connections.discard(conn)
        self.waiting.discard(conn)
        if not self.connections:
            if self._sweeper is not None:
                self._sweeper.cancel()
                self._sweeper = None
            if self._idle is not None and not self._idle.done():
                self._idle.set_result(None)

    def _sweep(self, loop: asyncio.AbstractEventLoop) -> None:
        now = self.clock = loop.time()
        for conn in [c for c in self.connections if c._phase in _TIMED and c._deadline <= now]:
            conn._deadline_passed()
        if self.waiting:
            for conn in list(self.waiting):
                conn._check_progress(now)
        self._sweeper = loop.call_at(now + self._interval, self._sweep, loop) if self.connections else None

    # ---- shutdown ----

    def request_shutdown(self) -> None:
        """Graceful shutdown: idle connections close now, busy ones after their current response."""
        self._shutdown = True
        for conn in list(self.connections):
            conn._request_shutdown()

    async def wait_closed(self, timeout: Optional[float] = None) -> bool:
        """Waits until every connection has ended; False when `timeout` passed first."""
        if not self.connections:
            return True
        if self._idle is None or self._idle.done():
            self._idle = asyncio.get_running_loop().create_future()
        try:
            await asyncio.wait_for(asyncio.shield(self._idle), timeout)
        except asyncio.TimeoutError:
            return False
        return True

    def close_all(self) -> None:
        """Hard stop: closes every connection now and cancels their running handlers."""
        for conn in list(self.connections):
            conn._abort()


class _Accept(asyncio.Protocol):
    """Stands in until the transport exists, then hands it to a new H1Connection."""

    __slots__ = ("_server",)

    def __init__(self, server: H1Server) -> None:
        self._server = server

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self._server.take_over(transport)  # type: ignore[arg-type]


class _Extra:
    """The rarely used parts of a request's state, created on first need."""

    __slots__ = ("trailers", "continued", "disconnected", "waiter", "callbacks", "handoff", "declared_trailers")

    def __init__(self) -> None:
        self.trailers: Optional[HeaderMap] = None
        self.continued = False  # "100 Continue" was written
        self.disconnected = False
        self.waiter: Optional[asyncio.Future[None]] = None  # a future for wait_disconnected
        self.callbacks: Optional[list[Callable[[], Any]]] = None  # on_disconnect callbacks
        # (transport, leftover) after a protocol switch
        self.handoff: Optional[tuple[Any, Optional[bytes]]] = None
        self.declared_trailers = False  # the response head carries a trailer field


# H1Request._state
_NO_RESPONSE = 0
_STARTED = 1
_COMPLETE = 2


class H1Request:
    """One request, handed to the handler: the request facts, its body and its response."""

    __slots__ = ("connection", "seq", "head", "method", "target", "headers", "http_version", "_decoder", "_body_done",
                 "_state", "_head_bytes", "_task", "_x")

    keep_alive = property(attrgetter("head.keep_alive"))
    expect_continue = property(attrgetter("head.expect_continue"))
    is_upgrade = property(attrgetter("head.is_upgrade"))
    client = property(attrgetter("connection._client"))
    server = property(attrgetter("connection._sockname"))
    scheme = property(attrgetter("connection._scheme"))

    def __init__(self, conn: "H1Connection", head: H1RequestHead, seq: int, decoder: H1BodyDecoder) -> None:
        self.connection = conn
        self.seq = seq
        self.head = head
        # Copied once: nearly every handler reads them, often more than once.
        self.method = head.method
        self.target = head.target
        self.headers = head.headers
        self.http_version = "1.0" if head.http10 else "1.1"
        self._decoder = decoder
        self._body_done = decoder.is_complete
        self._state = _NO_RESPONSE
        self._head_bytes: Optional[bytes] = None  # an encoded head waiting for the first body piece
        self._task: Optional[asyncio.Task[None]] = None
        self._x: Optional[_Extra] = None

    def __repr__(self) -> str:
        return f"<H1Request {self.head.method} {self.head.target!r} seq={self.seq}>"

    def _extra(self) -> "_Extra":
        x = self._x
        if x is None:
            x = self._x = _Extra()
        return x

    @property
    def body_complete(self) -> bool:
        return self._body_done

    @property
    def trailers(self) -> Optional[HeaderMap]:
        return self._x.trailers if self._x is not None else None

    @property
    def response_started(self) -> bool:
        return self._state != _NO_RESPONSE

    @property
    def response_complete(self) -> bool:
        return self._state == _COMPLETE

    @property
    def disconnected(self) -> bool:
        return self._x is not None and self._x.disconnected

    # ---- request body ----

    async def read(self) -> bytes:
        """The next piece of the request body; b"" once the body is complete."""
        if self._body_done:
            return _EMPTY
        conn = self.connection
        if conn._read_stalled:
            raise conn._stalled_error()
        decoder = self._decoder
        while True:
            try:
                piece = decoder.decode()
            except H1BodyError as exc:
                self._body_done = True
                conn.mark_unusable()  # the response head then says "connection: close"
                if conn._lost or conn._eof:
                    # The client hung up mid-body (it did not just send a broken one).
                    raise conn._gone_error() from exc
                raise
            if decoder.is_complete:
                self._body_ended()
                return piece if piece is not None else _EMPTY
            if piece is not None:
                if conn._reading_paused and decoder.buffered < conn._high_water:
                    conn._resume_reading()
                return piece
            await self._wait_for_body(conn)

    def _body_ended(self) -> None:
        self._body_done = True
        self.connection.end_body_read(self.seq, True)
        trailers = self._decoder.take_trailers()
        if trailers is not None:
            self._extra().trailers = trailers

    async def _wait_for_body(self, conn: "H1Connection") -> None:
        if conn._lost:
            raise conn._gone_error()
        # RFC 9110 section 10.1.1: the interim response goes out only when the body is really
        # wanted. The claim is decided with the response claim under one lock, so a response head
        # can never overtake it; transport writes keep their order.
        if self.head.expect_continue and conn.try_send_continue(self.seq):
            conn._transport.write(_CONTINUE)
            self._extra().continued = True
        if not conn.begin_body_read(self.seq):
            raise H1IncompleteMessageError("the request body is no longer available")
        if conn._reading_paused:
            conn._resume_reading()
        waiter = conn._reader = conn._loop.create_future()
        timeout = conn._config.read_timeout
        if timeout is not None:
            conn._read_deadline = conn._srv.clock + timeout
            conn._srv.waiting.add(conn)
        try:
            await waiter
        finally:
            conn._reader = None
            if timeout is not None:
                conn._unwatch()
            conn.end_body_read(self.seq, False)
        if conn._read_stalled:
            raise conn._stalled_error()

    async def body(self, limit: Optional[int] = None) -> bytes:
        """The whole request body (ValueError when it exceeds `limit` bytes)."""
        pieces = []
        size = 0
        while piece := await self.read():
            size += len(piece)
            if limit is not None and size > limit:
                raise ValueError(f"request body over {limit} bytes")
            pieces.append(piece)
        return b"".join(pieces)

    # ---- response ----

    def _claim(self, status: int, headers, content_length, chunked) -> bytes:
        conn = self.connection
        if conn._lost:
            raise conn._gone_error()
        if not self._body_done and self.head.expect_continue and not (self._x is not None and self._x.continued) \
                and not self._decoder.buffered:
            # The client waits for "100 Continue" before sending its body, and will not get it: it
            # may send the body or not, so the byte stream after this response is unknown
            # (RFC 9110 section 10.1.1). Close after the response (the head says so).
            conn.mark_unusable()
        code, head, _ = conn.respond_head(self.seq, status, headers, None, content_length=content_length,
                                          chunked=chunked)
        if code == H1_REQ_CONTINUE:
            # The interim response was claimed by the body reader and is already in the transport's
            # buffer (written right after the claim, without an await): claim again.
            code, head, _ = conn.respond_head(self.seq, status, headers, None, content_length=content_length,
                                              chunked=chunked)
        if code == H1_REQ_OK:
            assert head is not None  # a claimed response has its head
            self._state = _STARTED
            return head
        if code == H1_REQ_ALREADY:
            raise RuntimeError("the response was already started")
        if code == H1_REQ_PEER_CLOSED:
            raise H1IncompleteMessageError(_GONE)
        raise conn._gone_error()  # stale: the connection ended and moved past this request

    def respond(self, status: int, headers: Optional[HeaderMap] = None, body: bytes = _EMPTY) -> None:
        """The whole response, framed with Content-Length, in one write."""
        head = self._claim(status, headers, len(body), False)
        conn = self.connection
        conn._transport.write(conn.codec.serialize_head_and_body(head, body) if body else head)
        conn._response_done(self)

    def start(self, status: int, headers: Optional[HeaderMap] = None, *, content_length: Optional[int] = None,
              chunked: bool = False) -> None:
        """Claims and encodes the response head; it goes out with the first `send`.

        Without `content_length` the body is chunked (close-delimited for HTTP/1.0) unless the
        headers carry a Content-Length, or the status or method has no body."""
        if content_length is None:
            chunked = True
        self._head_bytes = self._claim(status, headers, content_length, chunked)
        if headers is not None and "trailer" in headers:
            self._extra().declared_trailers = True

    def send_informational(self, status: int, headers: HeaderMap) -> bool:
        """An interim response ahead of the final one (e.g. 103 Early Hints, RFC 8297). False when
        it cannot go out: an HTTP/1.0 client (RFC 9110 section 15.2), a response already started,
        or a client gone."""
        if status not in _INTERIM_REASONS:
            raise ValueError(f"not an interim status a handler may send: {status}")
        conn = self.connection
        if self._state != _NO_RESPONSE or self.head.http10 or conn._lost:
            return False
        # Field names and values were validated by the HeaderMap; names are lower case.
        lines = [b"HTTP/1.1 %d %s\r\n" % (status, _INTERIM_REASONS[status])]
        lines += [name.encode("ascii") + b": " + value + b"\r\n" for name, value in headers.items()]
        lines.append(b"\r\n")
        conn._transport.write(b"".join(lines))
        return True

    async def respond_file(self, status: int, headers: Optional[HeaderMap], file: Any, offset: int,
                           count: int) -> None:
        """The whole response: the head, framed with Content-Length `count`, and as body `count`
        bytes of the open binary `file` from `offset`. On a plain TCP transport the kernel copies
        them (`loop.sendfile`); otherwise (TLS, a loop without it) they are read and written in
        pieces."""
        head = self._claim(status, headers, count, False)
        conn = self.connection
        conn._transport.write(head)
        if count and not conn.codec.body_is_eof():
            if await conn._sendfile(file, offset, count):
                # The bytes went past the body encoder, exactly the length it was made for: drop
                # it (the reuse decision was taken with the head), so the end writes nothing more.
                conn.codec.reset()
            else:
                await self._send_file_pieces(file, offset, count)
        await self.send(_EMPTY, more=False)

    async def _send_file_pieces(self, file: Any, offset: int, count: int) -> None:
        loop = self.connection._loop
        fd = file.fileno()
        while count > 0:
            piece = await loop.run_in_executor(None, os.pread, fd, min(count, _FILE_PIECE), offset)
            if not piece:  # the file shrank under us: the message cannot be completed
                self.abort()
                raise H1IncompleteMessageError("the file ended before its announced length")
            offset += len(piece)
            count -= len(piece)
            await self.send(piece)

    async def send(self, data: bytes = _EMPTY, *, more: bool = True) -> None:
        """Writes a body piece; `more=False` ends the body and the response."""
        conn = self.connection
        if self._state != _STARTED:
            if self.disconnected:  # ended by the client going away, not by the handler
                raise conn._gone_error()
            raise RuntimeError("send() before start()" if self._state == _NO_RESPONSE else "the response is complete")
        if conn._lost:
            raise conn._gone_error()
        codec = conn.codec
        try:
            framed = codec.serialize_data(data) if data else _EMPTY
            if not more:
                framed += codec.serialize_end()
        except H1UserError:
            self._head_bytes = None
            conn._response_failed(self)
            raise
        head = self._head_bytes
        if head is not None:
            self._head_bytes = None
            framed = head + framed
        if framed:
            conn._transport.write(framed)
        if not more:
            conn._response_done(self)
        elif conn._write_paused:
            await conn._drain()

    async def send_trailers(self, trailers: HeaderMap) -> None:
        """Ends a chunked body with trailer fields (those the head declared in `trailer`, when the
        request allowed them with "TE: trailers"); ends the response."""
        conn = self.connection
        if self._state != _STARTED:
            if self.disconnected:
                raise conn._gone_error()
            raise RuntimeError("send_trailers() before start()" if self._state == _NO_RESPONSE
                               else "the response is complete")
        if conn._lost:
            raise conn._gone_error()
        try:
            end = conn.codec.serialize_trailers(trailers)
            if end == _LAST_CHUNK and trailers and self.head.allow_trailers and \
                    not (self._x is not None and self._x.declared_trailers):
                # RFC 9110 section 6.6.2: declaring the trailer fields in the head is a SHOULD. A
                # handler that streamed its head without the declaration still gets its trailers
                # out to a client that accepts them (RFC 9110 section 10.1.4).
                end = _undeclared_trailers(trailers)
        except H1UserError:
            self._head_bytes = None
            conn._response_failed(self)
            raise
        head = self._head_bytes
        if head is not None:
            self._head_bytes = None
            end = head + end
        conn._transport.write(end)
        conn._response_done(self)

    def abort(self) -> None:
        """Ends the response by closing the connection: the client sees it incomplete (RFC 9112
        section 9.6). Nothing is written any more; a complete response is left alone."""
        if self._state != _COMPLETE:
            self._head_bytes = None
            self.connection._response_failed(self, linger=False)

    # ---- disconnect ----

    async def wait_disconnected(self) -> None:
        """Returns once the client went away mid-request, or once the response is complete."""
        conn = self.connection
        if self._state == _COMPLETE or conn._lost or conn.peer_closed_now(self.seq) is not None:
            return
        x = self._extra()
        if x.waiter is None:
            x.waiter = conn._loop.create_future()
        await asyncio.shield(x.waiter)

    def on_disconnect(self, callback: Callable[[], Any]) -> None:
        """Calls `callback()` (soon, once) when the client goes away mid-request or the response is
        complete; `disconnected` tells which. Cheaper than a task awaiting wait_disconnected()."""
        conn = self.connection
        if self._state == _COMPLETE or conn._lost or conn.peer_closed_now(self.seq) is not None:
            conn._loop.call_soon(callback)
            return
        x = self._extra()
        if x.callbacks is None:
            x.callbacks = [callback]
        else:
            x.callbacks.append(callback)

    def _window_over(self, gone: bool) -> None:
        x = self._x
        assert x is not None  # only called when it exists
        if gone:
            x.disconnected = True
        waiter = x.waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)
        callbacks = x.callbacks
        if callbacks:
            x.callbacks = None
            call_soon = self.connection._loop.call_soon
            for callback in callbacks:
                call_soon(callback)

    # ---- hand-off ----

    def take_handoff(self):
        """After a response that switched protocols: (transport, leftover bytes), once; else None."""
        x = self._x
        if x is None:
            return None
        handoff, x.handoff = x.handoff, None
        return handoff

    def detach(self):
        """Hands the raw connection over without a response: (transport, leftover bytes)."""
        conn = self.connection
        code, transport, leftover = conn.detach(self.seq)
        if code != H1_REQ_OK:
            raise RuntimeError("the connection cannot be detached now (a response was started, or it ended)")
        self._state = _COMPLETE
        if self._x is not None:
            self._window_over(False)
        conn._handed_over(self, transport)
        return transport, leftover


class H1Connection(H1ServerState, asyncio.Protocol):
    """One HTTP/1 server connection (created by H1Server; not by applications)."""

    __slots__ = ("_srv", "_config", "_handler", "_upgrade_handler", "_loop", "_transport", "_phase", "_deadline",
                 "_parked", "_head_started", "_req", "_decoder", "_reader", "_reading_paused", "_write_paused",
                 "_drain_waiter", "_high_water", "_ka_timeout", "_drained", "_eof", "_lost", "_lost_exc",
                 "_client", "_sockname", "_scheme", "_request_class", "_read_deadline", "_write_deadline",
                 "_write_mark", "_read_stalled", "_watch_writes", "_parse_deferred")

    def __new__(cls, server: H1Server, transport: asyncio.Transport):
        config = server.config
        codec = H1Codec(max_headers=config.max_headers, ignore_invalid_headers=config.ignore_invalid_headers,
                        title_case_headers=config.title_case_headers, date_header=config.date_header,
                        max_buf_size=config.max_head_size)
        return super().__new__(cls, codec, transport, keep_alive=config.keep_alive, half_close=config.half_close)

    def __init__(self, server: H1Server, transport: asyncio.Transport) -> None:
        self._srv = server
        self._config = server.config
        self._handler = server.handler
        self._upgrade_handler = server.upgrade_handler
        self._request_class = server.request_class
        self._loop: asyncio.AbstractEventLoop = None  # type: ignore[assignment]  # until connection_made
        self._transport = transport
        self._phase = _HEAD
        self._deadline = 0.0
        self._parked = False
        self._head_started = False
        self._req: Optional[H1Request] = None
        self._decoder: Optional[H1BodyDecoder] = None
        self._reader: Optional[asyncio.Future[None]] = None
        self._reading_paused = False
        self._write_paused = False
        self._drain_waiter: Optional[asyncio.Future[None]] = None
        self._high_water = self._config.read_high_water
        self._ka_timeout = self._config.keep_alive_timeout
        self._drained = 0
        self._eof = False
        self._lost = False
        self._lost_exc: Optional[BaseException] = None
        self._client: Optional[tuple[Any, Any]] = None
        self._sockname: Optional[tuple[Any, Any]] = None
        self._scheme = "http"
        self._read_deadline = 0.0  # while a body read waits (read_timeout)
        self._write_deadline = 0.0  # while a write waits for the client to read (write_timeout)
        self._write_mark = 0  # the write buffer's size when the deadline was last renewed
        self._read_stalled = False
        # The sweep watches the write buffer's progress though no writer waits (a closed transport
        # still flushing, or a deferred request head).
        self._watch_writes = False
        self._parse_deferred = False  # the next request waits for the client to read the responses

    # ---- transport callbacks ----

    def connection_made(self, transport) -> None:
        loop = self._loop = asyncio.get_running_loop()
        config = self._config
        self._client = _address(transport.get_extra_info("peername"))
        self._sockname = _address(transport.get_extra_info("sockname"))
        if transport.get_extra_info("sslcontext") is not None:
            self._scheme = "https"
        transport.set_write_buffer_limits(config.write_high_water, config.write_low_water)
        srv = self._srv
        srv._register(self, loop)
        if srv._shutdown:
            self.request_shutdown()
        # A sniffer may have paused reading while it decided; this connection reads from now on.
        try:
            transport.resume_reading()
        except (AttributeError, RuntimeError):
            pass
        self._next(srv.clock + config.header_timeout)
        if self._phase == _HEAD:
            self._head_started = True  # the first head's deadline runs from the accept

    def data_received(self, data: bytes) -> None:
        phase = self._phase
        if phase == _HEAD:
            if self._parked:
                self._parked = False
                if self.unpark_idle_read():
                    return  # a shutdown closed the connection while it was idle
            if self._write_paused:
                self.codec.feed(data)
                self._defer_parse()
                return
            self._parse(data)
        elif phase == _BUSY or phase == _DRAIN:
            decoder = self._decoder
            assert decoder is not None  # a request is being read
            if decoder.is_complete:
                # Bytes after this request's body (a pipelined request): they wait in the codec's
                # buffer, behind anything the decoder read past the body.
                codec = self.codec
                codec.feed(data)
                if codec.buffered() >= self._high_water:
                    self._pause_reading()
                return
            decoder.feed(data)
            if phase == _DRAIN:
                self._drain_step()
                return
            reader = self._reader
            if reader is not None and not reader.done():
                reader.set_result(None)
            if decoder.buffered >= self._high_water:
                self._pause_reading()
        elif phase == _PENDING:
            self.codec.feed(data)
        # _LINGER, _CLOSED: dropped

    def eof_received(self) -> Optional[bool]:
        self._eof = True
        decoder = self._decoder
        if decoder is not None and not decoder.is_complete:
            decoder.mark_eof()
            if self._phase == _DRAIN:
                self._drain_step()
            else:
                reader = self._reader
                if reader is not None and not reader.done():
                    reader.set_result(None)
        if self._config.half_close and self._phase == _BUSY:
            return True  # the client may still read the response
        # Otherwise the transport closes itself (after flushing) and connection_lost follows.
        return None

    def connection_lost(self, exc: Optional[BaseException]) -> None:
        self._lost = True
        self._lost_exc = exc
        self._phase = _CLOSED
        req = self._req
        if req is not None and req._state != _COMPLETE:
            # The client went away mid-request. Let the state judge it like a watcher's read.
            if self.arm_watcher(req.seq, None, want=True) or self.has_watcher:
                self.watcher_completed(None if exc is not None else _EMPTY, exc)
            req._extra()
            req._window_over(True)
            reader = self._reader
            if reader is not None and not reader.done():
                reader.set_result(None)
            task = req._task
            if self._config.cancel_on_disconnect and task is not None and not task.done():
                task.cancel()
            req._state = _COMPLETE
            self.fail_response(req.seq)
        self.mark_closed()
        waiter = self._drain_waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)
        self._srv._unregister(self)

    def pause_writing(self) -> None:
        self._write_paused = True

    def resume_writing(self) -> None:
        self._write_paused = False
        waiter = self._drain_waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)
        if self._parse_deferred:
            self._parse_deferred = False
            self._watch_writes = False
            self._unwatch()
            self._resume_reading()
            self._loop.call_soon(self._parse_pending)

    # ---- the read loop ----

    def _next(self, deadline: float) -> None:
        """Asks the state where the connection stands and acts on it (no handler runs in here)."""
        code, obj = self.begin_read()
        self._follow(code, obj, deadline)

    def _follow(self, code: int, obj: Any, deadline: float) -> None:
        """Acts on a read verdict of begin_read or drain_done; `deadline` is for an idle wait."""
        while True:
            if code == H1_READ_TRANSPORT and self._eof:
                # A half-closed client sends nothing more: the connection is done.
                code = H1_READ_EOF
            if code == H1_READ_TRANSPORT:
                self._req = self._decoder = None
                self._phase = _HEAD
                self._parked = True
                self._head_started = False
                self._deadline = deadline
                if self._reading_paused:
                    self._resume_reading()
                return
            if code == H1_READ_PARSE:
                # A pipelined request is already buffered: parse it from a fresh callback, so one
                # handler never starts inside another's send().
                self._req = self._decoder = None
                self._phase = _PENDING
                self._head_started = False
                self._loop.call_soon(self._parse_pending)
                return
            if code == H1_NEXT_DRAIN:
                self._phase = _DRAIN
                self._drained = 0
                self._deadline = self._srv.clock + self._config.keep_alive_timeout
                if self._reading_paused:
                    self._resume_reading()
                self._drain_step()
                return
            if code == H1_READ_WATCHER:
                data, error = self.take_watcher_result()
                if self.unpark_idle_read() or error is not None or not data:
                    self.stop_serving()
                    code, obj = H1_NEXT_NONE, None
                    continue
                self._req = self._decoder = None
                self.codec.feed(data)  # parsed from a fresh callback, as a pipelined head is
                self._phase = _PENDING
                self._head_started = False
                self._loop.call_soon(self._parse_pending)
                return
            if code == H1_READ_SHUTDOWN or code == H1_READ_EOF:
                self.stop_serving()
                code, obj = H1_NEXT_NONE, None
                continue
            if code == H1_NEXT_CLOSE:
                self._close(obj)
                return
            if code == H1_NEXT_NONE:
                transport = self.mark_closed()[0]
                self._close(transport)
                return
            raise AssertionError(f"unexpected read verdict {code}")  # H1_NEXT_RAISE: a driver fault

    def _parse_pending(self) -> None:
        if self._phase == _PENDING:
            if self._write_paused:
                self._defer_parse()
                return
            self._phase = _HEAD
            self._parse(_EMPTY)

    def _defer_parse(self) -> None:
        """A client that sends requests faster than it reads the responses (pipelining, or an
        attacker that reads nothing): the next request waits until the transport's buffer has
        drained, so responses are never buffered without bound."""
        self._phase = _PENDING
        self._parse_deferred = True
        self._pause_reading()
        self._watch_flush(self._transport)

    def _parse(self, data: bytes) -> None:
        try:
            accepted = self.accept_head(data)
        except H1ParseError as exc:
            self._bad_request(exc)
            return
        if accepted is None:
            if not self._head_started:
                # From the first byte of a head its whole arrival has a deadline (slowloris).
                self._head_started = True
                self._deadline = self._srv.clock + self._config.header_timeout
            return
        head, seq, decoder = accepted
        self._phase = _BUSY
        self._decoder = decoder
        req = self._req = self._request_class(self, head, seq, decoder)
        req._task = start_task(self._serve(req, self._upgrade_handler if head.is_upgrade else self._handler),
                               loop=self._loop)

    async def _serve(self, req: H1Request, handler: Callable[[H1Request], Awaitable[None]]) -> None:
        try:
            await handler(req)
        except asyncio.CancelledError:
            if req._state != _COMPLETE:
                self._response_failed(req)
            raise
        except Exception as exc:
            if isinstance(exc, BodyReadTimeout) and req._state == _NO_RESPONSE and not self._lost:
                self._timeout_response(req)  # the client's fault, logged as a warning already
                return
            if req._state == _NO_RESPONSE and not self._lost:
                error_log.error("request handler failed: %s %s", req.head.method, req.head.target, exc_info=exc)
                self._internal_error(req)
            elif not self._lost or not isinstance(exc, (H1IncompleteMessageError, ConnectionClosedError)):
                error_log.error("request handler failed mid-response: %s %s", req.head.method, req.head.target,
                                exc_info=exc)
            if req._state != _COMPLETE:
                self._response_failed(req)
            return
        if req._state != _COMPLETE:
            if req._state == _STARTED or self._lost:
                self._response_failed(req)
            else:
                error_log.error("request handler returned without a response: %s %s", req.head.method,
                                req.head.target)
                self._internal_error(req)

    def _timeout_response(self, req: H1Request) -> None:
        try:
            req.respond(408, _ERROR_HEADERS, _ERROR_BODIES[408])
        except Exception:  # noqa: BLE001 - the connection is going anyway
            self._response_failed(req)

    def _internal_error(self, req: H1Request) -> None:
        try:
            req.respond(500, HeaderMap([("content-type", "text/plain; charset=utf-8")]), b"Internal Server Error")
        except Exception:  # noqa: BLE001 - the connection is going anyway
            self._response_failed(req)

    def _response_done(self, req: H1Request) -> None:
        """The whole response is in the transport: apply the reuse decision, go on reading."""
        req._state = _COMPLETE
        if req._x is not None:
            req._window_over(False)
        switch, close, transport, leftover = self.finish_response(req.seq)
        if switch:
            req._extra().handoff = (transport, leftover)
            self._handed_over(req, transport)
        elif close:
            self._close(transport)
        elif not self._lost:
            code, obj = self.begin_read()
            if code == H1_READ_TRANSPORT and not self._eof:  # the common case, inline: wait for the next head
                self._req = self._decoder = None
                self._phase = _HEAD
                self._parked = True
                self._head_started = False
                self._deadline = self._srv.clock + self._ka_timeout
                if self._reading_paused:
                    self._resume_reading()
            else:
                self._follow(code, obj, self._srv.clock + self._ka_timeout)

    def _response_failed(self, req: H1Request, *, linger: bool = False) -> None:
        req._state = _COMPLETE
        if req._x is not None:
            req._window_over(False)
        self._close(self.fail_response(req.seq), linger=linger)

    def _handed_over(self, req: H1Request, transport) -> None:
        # The transport belongs to the taker from now on; it resumes reading when it is ready.
        if transport is not None:
            transport.pause_reading()
        self._phase = _CLOSED
        self._req = self._decoder = None
        self._srv._unregister(self)

    def _drain_step(self) -> None:
        """Reads and drops what arrived of an unread body, within the drain bound."""
        decoder = self._decoder
        assert decoder is not None  # draining the body of the current request
        try:
            while (piece := decoder.decode()) is not None:
                self._drained += len(piece)
        except H1BodyError:
            self._next_after_drain(False)
            return
        if decoder.is_complete:
            self._next_after_drain(True)
        elif self._drained > self._config.max_drain or self._lost or decoder.buffered > self._config.max_drain:
            self._next_after_drain(False)

    def _next_after_drain(self, complete: bool) -> None:
        code, obj = self.drain_done(complete)
        self._follow(code, obj, self._srv.clock + self._config.keep_alive_timeout)

    def _bad_request(self, exc: H1ParseError) -> None:
        codec = self.codec
        status = codec.parse_error_status  # 400, 414, 431 or 505 (a version we do not speak); None: no answer
        transport = self.fail_read()
        if transport is None:
            return
        if status is not None and not self._lost:
            body = _ERROR_BODIES.get(status, b"Bad Request\n")
            head = codec.serialize_response(status, _ERROR_HEADERS, keep_alive=False, content_length=len(body))
            transport.write(codec.serialize_head_and_body(head, body))
        self._close(transport)

    def _deadline_passed(self) -> None:
        phase = self._phase
        if phase == _HEAD:
            # Idle between requests, or a head that did not arrive in time: close without an answer.
            if self._head_started or self.codec.buffered():
                if self.codec.buffered():  # a head begun and never finished: a slowloris client
                    warn_once_per_second("header-timeout", f"request head from {_peer(self._client)} not complete "
                                                           f"after {self._config.header_timeout:g}s; closing the "
                                                           f"connection")
                transport = self.fail_read()
            else:
                self.stop_serving()
                transport = self.mark_closed()[0]
            self._close(transport, linger=False)
        elif phase == _DRAIN:
            self._next_after_drain(False)
        elif phase == _LINGER:
            self._phase = _CLOSED
            self._transport.close()
            self._watch_flush(self._transport)

    # ---- closing ----

    def _close(self, transport, *, linger: bool = True) -> None:
        """Closes the connection's transport (given when the state handed it out)."""
        self._phase = _CLOSED
        self._req = self._decoder = None
        if transport is None or self._lost:
            return
        # RFC 9112 section 9.6: close in two steps. Closing while the client is still sending (a body
        # the server refused, more pipelined requests) makes the kernel answer with a reset, which
        # can destroy the response before the client has read it.
        if linger and not self._eof and self._config.linger > 0 and transport.can_write_eof():
            transport.write_eof()
            self._phase = _LINGER
            self._deadline = self._srv.clock + self._config.linger
            if self._reading_paused:
                self._resume_reading()
            return
        transport.close()
        self._watch_flush(transport)

    def _watch_flush(self, transport: Any) -> None:
        """Buffered responses the client must read before anything else happens: a closed
        transport writes out its buffer before it lets go of the socket, for as long as that takes,
        and a deferred request waits for it. A client that reads nothing would hold the connection
        forever: under a write timeout the sweep watches the buffer's progress."""
        timeout = self._config.write_timeout
        if timeout is not None and not self._lost:
            size = transport.get_write_buffer_size()
            if size:
                self._watch_writes = True
                self._write_mark = size
                self._write_deadline = self._srv.clock + timeout
                self._srv.waiting.add(self)

    def _request_shutdown(self) -> None:
        transport = self.request_shutdown()
        if transport is not None:
            self._close(transport, linger=False)

    def _abort(self) -> None:
        req = self._req
        if req is not None and req._task is not None and not req._task.done():
            req._task.cancel()
        self.mark_closed()
        self._phase = _CLOSED
        self._transport.abort()

    # ---- flow control ----

    def _pause_reading(self) -> None:
        if not self._reading_paused and not self._lost:
            self._reading_paused = True
            self._transport.pause_reading()

    def _resume_reading(self) -> None:
        if self._reading_paused and not self._lost:
            self._reading_paused = False
            self._transport.resume_reading()

    async def _drain(self) -> None:
        if self._lost:
            raise self._gone_error()
        waiter = self._drain_waiter
        if waiter is None or waiter.done():
            waiter = self._drain_waiter = self._loop.create_future()
        timeout = self._config.write_timeout
        if timeout is not None:
            self._write_mark = self._transport.get_write_buffer_size()
            self._write_deadline = self._srv.clock + timeout
            self._srv.waiting.add(self)
        try:
            await waiter
        finally:
            if timeout is not None:
                self._unwatch()
        if self._lost:
            raise self._gone_error()

    # ---- progress of a handler waiting on the client ----

    def _unwatch(self) -> None:
        reader, writer = self._reader, self._drain_waiter
        if (reader is None or reader.done()) and (writer is None or writer.done()) and not self._watch_writes:
            self._srv.waiting.discard(self)

    def _check_progress(self, now: float) -> None:
        """From the sweep: a waiting body read or paused write that made no progress in time."""
        config = self._config
        reader = self._reader
        if config.read_timeout is not None and reader is not None and not reader.done() and \
                self._read_deadline <= now:
            # A slow POST must not hold the connection (and its handler) forever. The handler's
            # read fails; whatever it answers, the connection closes after it.
            self._read_stalled = True
            self.mark_unusable()
            reader.set_result(None)
            warn_once_per_second("read-timeout", f"request body from {_peer(self._client)} made no progress for "
                                                 f"{self._config.read_timeout:g}s; closing the connection")
        writer = self._drain_waiter
        if config.write_timeout is not None and not self._lost and \
                (self._watch_writes or (writer is not None and not writer.done() and self._write_paused)):
            size = self._transport.get_write_buffer_size()
            if size < self._write_mark:  # the client read something: a slow reader, not a stalled one
                self._write_mark = size
                self._write_deadline = now + config.write_timeout
            elif self._write_deadline <= now:
                warn_once_per_second("write-timeout", f"client {_peer(self._client)} read nothing of its response "
                                                      f"for {self._config.write_timeout:g}s; closing the connection")
                self._watch_writes = False
                self._transport.abort()  # connection_lost wakes the writer with the disconnect error
        self._unwatch()

    def _stalled_error(self) -> BodyReadTimeout:
        return BodyReadTimeout(f"the request body made no progress for {self._config.read_timeout:g}s")

    async def _sendfile(self, file: Any, offset: int, count: int) -> bool:
        """Sends `count` bytes of `file` with the kernel's sendfile; False when the transport cannot
        (TLS, or a loop without it), before anything was sent."""
        transport = self._transport
        if transport.get_extra_info("sslcontext") is not None:
            return False
        loop = self._loop
        timeout = self._config.write_timeout
        start = offset
        try:
            while count > 0:
                # Under a write timeout each piece must go out within it, so a client that stops
                # reading cannot hold the connection.
                piece = count if timeout is None else min(count, _FILE_PIECE)
                send = loop.sendfile(transport, file, offset, piece, fallback=False)
                sent = await (send if timeout is None else asyncio.wait_for(send, timeout))
                if sent == 0:
                    raise H1IncompleteMessageError("the file ended before its announced length")
                offset += sent
                count -= sent
        except (NotImplementedError, asyncio.SendfileNotAvailableError):
            if offset == start:
                return False
            raise
        except asyncio.TimeoutError:
            warn_once_per_second("write-timeout", f"client {_peer(self._client)} read nothing of its response "
                                                  f"for {timeout:g}s; closing the connection")
            transport.abort()
            raise self._gone_error() from None
        except (OSError, RuntimeError) as exc:  # the client went away (RuntimeError: transport closing)
            if not self._lost:
                transport.abort()
            raise self._gone_error() from exc
        except H1IncompleteMessageError:
            transport.abort()
            raise
        return True

    def _gone_error(self) -> Exception:
        exc = self._lost_exc
        if exc is not None:
            return ConnectionClosedError(str(exc) or type(exc).__name__)
        return H1IncompleteMessageError(_GONE)


_LAST_CHUNK = b"0\r\n\r\n"


def _undeclared_trailers(trailers: HeaderMap) -> bytes:
    """The chunked body's end with `trailers`, built by a scratch codec whose head declares them,
    so the rules of which fields may be trailers stay the codec's."""
    scratch = H1Codec(date_header=False)
    scratch.serialize_response(200, HeaderMap([("trailer", ", ".join(trailers.keys()))]), chunked=True)
    return scratch.serialize_trailers(trailers)


_ERROR_HEADERS = HeaderMap([("content-type", "text/plain; charset=utf-8")])
_ERROR_BODIES = {
    400: b"Bad Request\n",
    408: b"Request Timeout\n",
    414: b"URI Too Long\n",
    431: b"Request Header Fields Too Large\n",
    505: b"HTTP Version Not Supported\n",
}


def _peer(client: Optional[tuple]) -> str:
    return f"{client[0]}:{client[1]}" if client else "-"


def _address(value):
    if isinstance(value, tuple) and len(value) >= 2:
        return (value[0], value[1])
    return None
