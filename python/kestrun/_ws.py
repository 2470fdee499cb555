"""The WebSocket connection driver (RFC 6455), both roles, once the opening handshake is done.

`WSCodec` (native) parses and builds the frames, reassembles and validates messages, inflates and
deflates, and queues the automatic answers (pongs, the close reply, the failing close). This module
adds the asynchronous machinery: the transport callbacks, a bounded queue of received messages with
`pause_reading` behind it, `pause_writing` behind `send`, the keepalive ping and the close timers.

A read goes into the codec as one call and comes back as a batch of whole messages; the server's
ASGI layer (`_ws_server.py`) and the client (`_ws_client.py`) only see messages.
"""

from __future__ import annotations

import asyncio
import os
from collections import deque
from typing import Any, Callable, Optional, Union

from kestrun._errors import WebSocketClosed
from kestrun._kestrun import WS_BINARY, WS_CLOSE, WS_FAIL, WS_PONG, WS_TEXT, WSCodec

__all__ = ["WebSocketConnection", "CLOSE_TIMEOUT"]

# Seconds the closing handshake may take before the transport is aborted (a peer that never answers
# our close frame, or never reads it).
CLOSE_TIMEOUT = 10.0
# RFC 6455 section 7.1.5: the code of a connection that ended without a close frame.
ABNORMAL = 1006

Message = Union[str, bytes]
Outgoing = Union[str, bytes, bytearray, memoryview]


class WebSocketConnection(asyncio.Protocol):
    """One WebSocket connection on a transport handed over after the handshake (`start`).

    Received messages wait in a queue of at most `max_queue` messages or `read_high_water` bytes;
    past that the transport stops reading until the application catches up, so a fast sender meets
    TCP backpressure instead of growing memory. `send` waits while the transport's write buffer is
    above its high-water mark (`pause_writing`).
    """

    def __init__(self, codec: WSCodec, *, max_queue: int = 16, read_high_water: int = 1 << 20,
                 write_high_water: int = 65536, write_low_water: int = 16384,
                 ping_interval: Optional[float] = None, ping_timeout: Optional[float] = None,
                 close_timeout: float = CLOSE_TIMEOUT, on_closed: Optional[Callable[[], Any]] = None) -> None:
        self.codec = codec
        self._loop = asyncio.get_running_loop()
        self._transport: Any = None
        self._messages: deque[Message] = deque()
        self._queued = 0  # bytes (or characters) waiting in _messages
        self._max_queue = max_queue
        self._read_high = read_high_water
        self._write_limits = (write_high_water, write_low_water)
        self._receiver: Optional[asyncio.Future[None]] = None
        self._reading_paused = False
        self._write_paused = False
        self._drain_waiter: Optional[asyncio.Future[None]] = None
        self._ping_interval = ping_interval if ping_interval and ping_interval > 0 else None
        self._ping_timeout = ping_timeout if ping_timeout and ping_timeout > 0 else None
        self._close_timeout = close_timeout
        self._keepalive: Optional[asyncio.TimerHandle] = None
        self._keepalive_payload: Optional[bytes] = None
        self._pings: dict[bytes, asyncio.Future[float]] = {}
        self._abort_timer: Optional[asyncio.TimerHandle] = None
        self._ended = False  # no more messages will arrive (peer close, failure, or the transport ended)
        self._lost = False
        self._closed: asyncio.Future[None] = self._loop.create_future()
        self._on_closed = on_closed
        # The close as this side saw it: the peer's code and reason, ours when we failed the
        # connection, 1006 when it ended without a close frame.
        self.close_code: Optional[int] = None
        self.close_reason = ""

    # ---- set-up ----

    def start(self, transport: Any, leftover: Optional[bytes] = None) -> None:
        """Takes over `transport` (reading paused by the previous protocol) and the bytes that
        arrived after the handshake."""
        transport.set_protocol(self)
        self.connection_made(transport)
        if leftover:
            self.data_received(leftover)
        if not self._lost and not self._reading_paused:
            try:
                transport.resume_reading()
            except (AttributeError, RuntimeError):
                pass

    def connection_made(self, transport: Any) -> None:
        self._transport = transport
        transport.set_write_buffer_limits(*self._write_limits)
        if self._ping_interval is not None:
            self._keepalive = self._loop.call_later(self._ping_interval, self._send_keepalive)

    # ---- transport callbacks ----

    def data_received(self, data: bytes) -> None:
        codec = self.codec
        events: list[Any] = codec.receive(data)
        out = codec.data_to_send()
        if out:
            self._transport.write(out)
        if not events:
            return
        messages = self._messages
        for event in events:
            kind = event[0]
            if kind == WS_TEXT or kind == WS_BINARY:
                payload = event[1]
                messages.append(payload)
                self._queued += len(payload)
            elif kind == WS_PONG:
                self._pong(event[1])
            elif kind == WS_CLOSE:
                self._peer_closed(event[1], event[2])
            elif kind == WS_FAIL:
                self._fail(event[1], event[2])
            # WS_PING: the codec queued the pong (written above)
        receiver = self._receiver
        if receiver is not None and not receiver.done():
            receiver.set_result(None)
        if (len(messages) >= self._max_queue or self._queued >= self._read_high) and not self._reading_paused \
                and not self._lost:
            self._reading_paused = True
            self._transport.pause_reading()

    def eof_received(self) -> Optional[bool]:
        return None  # the transport closes; connection_lost follows

    def connection_lost(self, exc: Optional[BaseException]) -> None:
        self._lost = True
        self._ended = True
        if self.close_code is None:
            self.close_code = ABNORMAL
        for timer in (self._keepalive, self._abort_timer):
            if timer is not None:
                timer.cancel()
        self._keepalive = self._abort_timer = None
        for waiter in (self._receiver, self._drain_waiter):
            if waiter is not None and not waiter.done():
                waiter.set_result(None)
        pings, self._pings = self._pings, {}
        for ping in pings.values():
            if not ping.done():
                ping.set_exception(self.closed_error())
        if not self._closed.done():
            self._closed.set_result(None)
        if self._on_closed is not None:
            self._on_closed()

    def pause_writing(self) -> None:
        self._write_paused = True

    def resume_writing(self) -> None:
        self._write_paused = False
        waiter = self._drain_waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    # ---- the close ----

    def _peer_closed(self, code: int, reason: str) -> None:
        """The peer's close frame arrived (the codec queued our reply if we had not closed)."""
        self._ended = True
        if self.close_code is None:
            self.close_code = code
            self.close_reason = reason
        self._end_transport()

    def _fail(self, code: int, reason: str) -> None:
        """We fail the connection (RFC 6455 section 7.1.7): the codec queued the close frame."""
        self._ended = True
        if self.close_code is None:
            self.close_code = code
            self.close_reason = reason
        self._end_transport(now=True)

    def _end_transport(self, now: bool = False) -> None:
        """Both close frames are out (or the connection failed): RFC 6455 section 7.1.1 lets the
        server close TCP first; a client waits for the server to do so, within the close timeout."""
        if self._lost:
            return
        transport = self._transport
        if now and transport.can_write_eof():
            # The peer may still be sending (the rest of a message too big, say): closing now would
            # make the kernel answer with a reset that can destroy our close frame before the peer
            # read it. Half-close, drop what still arrives, and let the peer close (RFC 6455
            # section 7.1.1), within the close timeout.
            transport.write_eof()
            if self._reading_paused:
                self._reading_paused = False
                transport.resume_reading()
        elif now or not self.codec.client:
            transport.close()  # after the buffered frames are written
        self._arm_abort()

    def _arm_abort(self) -> None:
        if self._abort_timer is None and not self._lost:
            self._abort_timer = self._loop.call_later(self._close_timeout, self._abort)

    def _abort(self) -> None:
        self._abort_timer = None
        if not self._lost:
            self._transport.abort()

    def send_close(self, code: int = 1000, reason: str = "") -> None:
        """Starts the closing handshake (does nothing once this side has closed or the transport
        ended). The peer's answer ends the connection; the close timeout bounds the wait."""
        if self._lost or self.codec.state != "open":
            return
        self._transport.write(self.codec.send_close(code, reason))
        if self.codec.state == "closed":  # the peer had closed first: both frames are out
            self._end_transport()
        else:
            self._arm_abort()

    def fail(self, code: int, reason: str = "") -> None:
        """Closes with `code` without waiting for the peer's answer (a keepalive timeout, a
        shutdown): the close frame is flushed, then the transport closes."""
        if self._lost:
            return
        if self.codec.state == "open":
            self._transport.write(self.codec.send_close(code, reason))
        self._ended = True
        if self.close_code is None:
            self.close_code = ABNORMAL
        self._transport.close()
        self._arm_abort()

    def abort(self) -> None:
        if not self._lost and self._transport is not None:
            self._transport.abort()

    async def wait_closed(self) -> None:
        await asyncio.shield(self._closed)

    @property
    def closed(self) -> bool:
        """No more messages will arrive (queued ones may still be received)."""
        return self._ended

    @property
    def lost(self) -> bool:
        return self._lost

    def closed_error(self) -> WebSocketClosed:
        return WebSocketClosed(self.close_code if self.close_code is not None else ABNORMAL, self.close_reason)

    # ---- messages ----

    async def receive(self) -> Optional[Message]:
        """The next message: `str` for text, `bytes` for binary; None once the connection closed
        and every queued message was received."""
        messages = self._messages
        while not messages:
            if self._ended:
                return None
            receiver = self._receiver = self._loop.create_future()
            try:
                await receiver
            finally:
                self._receiver = None
        message = messages.popleft()
        self._queued -= len(message)
        if self._reading_paused and len(messages) < self._max_queue // 2 + 1 and self._queued < self._read_high // 2:
            self._reading_paused = False
            if not self._lost:
                self._transport.resume_reading()
        return message

    async def send(self, message: Outgoing) -> None:
        """Sends one whole message (`str` as text, bytes-like as binary); waits while the peer does
        not read. WebSocketClosed once this side or the peer closed."""
        if self._lost or self.codec.state != "open":
            raise self.closed_error()
        codec = self.codec
        self._transport.write(codec.send_text(message) if isinstance(message, str) else codec.send_bytes(message))
        if self._write_paused:
            await self._drain()

    async def _drain(self) -> None:
        while self._write_paused and not self._lost:
            waiter = self._drain_waiter
            if waiter is None or waiter.done():
                waiter = self._drain_waiter = self._loop.create_future()
            await waiter
        if self._lost:
            raise self.closed_error()

    # ---- ping ----

    def ping(self, payload: Optional[bytes] = None) -> "asyncio.Future[float]":
        """Sends a ping; the returned future gets the round-trip time in seconds when the matching
        pong arrives (a pong also answers every earlier ping, RFC 6455 section 5.5.3)."""
        if self._lost or self.codec.state != "open":
            raise self.closed_error()
        if payload is None:
            payload = os.urandom(4)
            while payload in self._pings:
                payload = os.urandom(4)
        elif payload in self._pings:
            raise ValueError("a ping with this payload is already waiting for its pong")
        waiter: asyncio.Future[float] = self._loop.create_future()
        waiter.started = self._loop.time()  # type: ignore[attr-defined]
        self._pings[payload] = waiter
        self._transport.write(self.codec.send_ping(payload))
        return waiter

    def _pong(self, payload: bytes) -> None:
        if payload == self._keepalive_payload:
            self._keepalive_payload = None
            self._schedule_keepalive()
            return
        pings = self._pings
        if payload not in pings:
            return  # unsolicited pong: a heartbeat (RFC 6455 section 5.5.3)
        now = self._loop.time()
        while pings:
            key = next(iter(pings))
            waiter = pings.pop(key)
            if not waiter.done():
                waiter.set_result(now - waiter.started)  # type: ignore[attr-defined]
            if key == payload:
                break

    def _send_keepalive(self) -> None:
        self._keepalive = None
        if self._lost or self.codec.state != "open":
            return
        payload = self._keepalive_payload = os.urandom(4)
        self._transport.write(self.codec.send_ping(payload))
        if self._ping_timeout is not None:
            self._keepalive = self._loop.call_later(self._ping_timeout, self._keepalive_timed_out)
        else:
            self._keepalive_payload = None
            self._schedule_keepalive()

    def _schedule_keepalive(self) -> None:
        if self._keepalive is not None:
            self._keepalive.cancel()
        self._keepalive = None
        if self._ping_interval is not None and not self._lost:
            self._keepalive = self._loop.call_later(self._ping_interval, self._send_keepalive)

    def _keepalive_timed_out(self) -> None:
        # As the websockets library does: 1011 "keepalive ping timeout", then the transport closes;
        # the application sees 1006 (no close frame came back).
        self._keepalive = None
        self.fail(1011, "keepalive ping timeout")


class H2StreamTransport:
    """An HTTP/2 stream seen as the transport of a WebSocket (RFC 8441 section 5): DATA frames carry
    the WebSocket bytes, END_STREAM is the TCP FIN and RST_STREAM the TCP RST.

    Two tasks move the bytes: a reader (`stream.read()`, which also gives the flow-control credit
    back, so a paused reader is backpressure on the peer) and a writer draining `write()`'s buffer
    through `stream.send_data()` within the stream's window; past the high-water mark the protocol's
    `pause_writing` holds the sender back."""

    def __init__(self, stream: Any, extra: Optional[dict] = None) -> None:
        self._stream = stream
        self._extra = extra or {}
        self._loop = asyncio.get_running_loop()
        self._protocol: Any = None
        self._buffer: list[bytes] = []
        self._buffered = 0
        self._high, self._low = 65536, 16384
        self._writing_paused = False
        self._closing = False  # END_STREAM once the buffer is out
        self._lost = False
        self._read_gate = asyncio.Event()
        self._read_gate.set()
        self._write_wake: asyncio.Future[None] = self._loop.create_future()
        self._reader: Optional[asyncio.Task[None]] = None
        self._writer: Optional[asyncio.Task[None]] = None

    # ---- the asyncio transport surface WebSocketConnection uses ----

    def set_protocol(self, protocol: Any) -> None:
        self._protocol = protocol
        if self._reader is None:
            self._reader = self._loop.create_task(self._read_loop())
            self._writer = self._loop.create_task(self._write_loop())

    def get_protocol(self) -> Any:
        return self._protocol

    def get_extra_info(self, name: str, default: Any = None) -> Any:
        return self._extra.get(name, default)

    def set_write_buffer_limits(self, high: Optional[int] = None, low: Optional[int] = None) -> None:
        self._high = high if high is not None else 65536
        self._low = low if low is not None else self._high // 4

    def get_write_buffer_size(self) -> int:
        return self._buffered

    def pause_reading(self) -> None:
        self._read_gate.clear()

    def resume_reading(self) -> None:
        self._read_gate.set()

    def is_closing(self) -> bool:
        return self._closing or self._lost

    def can_write_eof(self) -> bool:
        return True

    def write(self, data: bytes) -> None:
        if self._closing or self._lost or not data:
            return
        self._buffer.append(bytes(data))
        self._buffered += len(data)
        self._wake_writer()
        if self._buffered > self._high and not self._writing_paused:
            self._writing_paused = True
            self._protocol.pause_writing()

    def write_eof(self) -> None:
        self._closing = True
        self._wake_writer()

    def close(self) -> None:
        # The WebSocket is over in our direction: END_STREAM after what is buffered. The peer's
        # END_STREAM (or the close timeout's abort) ends the rest.
        self.write_eof()

    def abort(self) -> None:
        if self._lost:
            return
        self._stream.reset()  # RST_STREAM (CANCEL)
        self._connection_lost(None)

    # ---- the pumps ----

    def _wake_writer(self) -> None:
        if not self._write_wake.done():
            self._write_wake.set_result(None)

    async def _write_loop(self) -> None:
        stream = self._stream
        try:
            while not self._lost:
                if not self._buffer and not self._closing:
                    await self._write_wake
                    self._write_wake = self._loop.create_future()
                    continue
                data = b"".join(self._buffer) if len(self._buffer) != 1 else self._buffer[0]
                self._buffer.clear()
                end = self._closing
                await stream.send_data(data, end_stream=end)
                self._buffered -= len(data)
                if self._writing_paused and self._buffered <= self._low:
                    self._writing_paused = False
                    self._protocol.resume_writing()
                if end and not self._buffer:
                    return
        except asyncio.CancelledError:
            raise
        except Exception as exc:  # noqa: BLE001 - a reset stream or a dead connection
            self._connection_lost(exc)

    async def _read_loop(self) -> None:
        stream = self._stream
        try:
            while not self._lost:
                if not self._read_gate.is_set():
                    await self._read_gate.wait()
                chunk = await stream.read()
                if chunk is None:
                    if not self._protocol.eof_received():
                        self._closing = True
                        self._wake_writer()
                    # The peer's half is over; ours ends with END_STREAM (sent by the writer).
                    if self._writer is not None:
                        await self._writer
                    self._connection_lost(None)
                    return
                self._protocol.data_received(chunk)
        except asyncio.CancelledError:
            raise
        except Exception as exc:  # noqa: BLE001 - a reset stream or a dead connection
            self._connection_lost(exc)

    def _connection_lost(self, exc: Optional[BaseException]) -> None:
        if self._lost:
            return
        self._lost = True
        for task in (self._reader, self._writer):
            if task is not None and task is not asyncio.current_task() and not task.done():
                task.cancel()
        self._protocol.connection_lost(exc)
