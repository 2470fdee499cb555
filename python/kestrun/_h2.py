"""HTTP/2 connection driver for both roles on asyncio (RFC 9113).

The connection object is at once the `asyncio.Protocol` and the native `H2Streams` state (subclassed):
`data_received` is the read pump (`receive`, then one `recv_*` call per frame event), and the write
pump is a callback scheduled once per loop iteration whenever a state call reports queued bytes, so
every frame produced in one iteration leaves in one `transport.write` of a zero-copy memoryview.

The state decides every protocol question and returns whom to wake; this module only keeps the
waiters. A stream's waiters may live on another thread's loop (free-threaded builds): every wake goes
through `_wake`, which crosses loops with `call_soon_threadsafe`, and the per-stream Python fields are
guarded by a per-stream lock. Nothing here relies on the GIL.
"""

from __future__ import annotations

import asyncio
import logging
import threading
from asyncio.events import _get_running_loop
from collections import deque
from dataclasses import dataclass
from typing import Any, Awaitable, Callable, Optional, SupportsIndex

from kestrun._kestrun import (
    H2_FLAG_CAPACITY,
    H2_FLAG_CONN_DONE,
    H2_FLAG_SLOT_FREED,
    H2_FLAG_STOP_ACCEPTING,
    H2_FLAG_WAKE,
    H2_HEADERS_HEAD,
    H2_HEADERS_OPENED,
    H2_HEADERS_TOO_LARGE,
    H2_HEADERS_TRAILERS,
    ConnectionClosedError,
    H2Codec,
    H2Error,
    H2FlowControlError,
    H2FrameData,
    H2FrameGoAway,
    H2FrameHeaders,
    H2FramePing,
    H2FramePriority,
    H2FrameRstStream,
    H2FrameSettings,
    H2FrameStreamError,
    H2FrameWindowUpdate,
    H2ProtocolError,
    H2StreamError,
    H2Reason,
    H2Stopped,
    H2Streams,
    HeaderMap,
    KestrunError,
)
from kestrun._tasks import start_task
from kestrun._warn import warn_once_per_second

__all__ = [
    "H2Config",
    "H2Stream",
    "H2ServerConnection",
    "H2ClientConnection",
    "StreamRefusedError",
    "attach_client",
    "connect",
    "upgrade_request_frames",
]

_log = logging.getLogger("kestrun.error")

_ABORT_AFTER_CLOSE = 5.0  # a closing transport whose peer stops reading is aborted after this long

_WAKE_ONLY = H2_FLAG_WAKE

# The answer to a request head over the header-list size or the field count (RFC 9113 section
# 10.5.1, RFC 6585 section 5).
_TOO_LARGE_HEADERS = HeaderMap([("content-type", "text/plain; charset=utf-8")])
_TOO_LARGE_BODY = b"Request Header Fields Too Large\n"


class StreamRefusedError(ConnectionClosedError):
    """The peer did not process the request (RFC 9113 sections 6.8 and 8.7): a GOAWAY excluded the
    stream, the peer refused it with REFUSED_STREAM, or the connection was closing before the stream
    was opened. Nothing of it was processed, so it is safe to retry on another connection.
    args = (message,)."""


@dataclass(frozen=True, slots=True)
class H2Config:
    """Connection settings; each limit bounds memory or work a peer can make us spend."""

    initial_window_size: int = 1 << 20  # per-stream receive window: how far a sender may run ahead
    connection_window: int = 1 << 22  # receive window shared by all streams of a connection
    max_frame_size: int = 16384  # largest frame we accept
    max_header_list_size: int = 65536  # largest decoded header block we accept
    max_send_buf_size: int = 1 << 18  # per stream: DATA bytes queued and not yet on the wire
    max_concurrent_streams: Optional[int] = 100  # server role: advertised and enforced
    max_pending_accept_reset_streams: int = 20  # rapid-reset defence
    max_local_error_reset_streams: Optional[int] = 1024  # malformed-stream flood defence
    auto_date_header: bool = True
    graceful_timeout: float = 30.0  # server shutdown(): how long open streams may still run
    idle_timeout: Optional[float] = None  # server: close a connection without streams after this
    # Server: a handler whose client reset its stream or closed the connection is cancelled after
    # this long (it was told at once; this bounds one that does not listen).
    abandoned_timeout: Optional[float] = None
    # Server: a request body that makes no progress this long while the handler waits for it gets
    # 408 (or RST_STREAM once the response started); a response the client takes none of this
    # long (its window stays closed, or it stops reading the connection) is reset.
    read_timeout: Optional[float] = None
    write_timeout: Optional[float] = None
    enable_connect_protocol: bool = False  # server: accept extended CONNECT (RFC 8441, WebSocket)


_DEFAULT_CONFIG = H2Config()


def _set_none(fut: asyncio.Future) -> None:
    if not fut.done():
        fut.set_result(None)


def _wake(fut: asyncio.Future) -> None:
    """Resolves a waiter from any thread."""
    loop = fut.get_loop()
    if loop is _get_running_loop():
        if not fut.done():
            fut.set_result(None)
    else:
        try:
            loop.call_soon_threadsafe(_set_none, fut)
        except RuntimeError:  # that loop is closed: nobody is waiting any more
            pass


def _new_future() -> asyncio.Future:
    loop = _get_running_loop()
    if loop is None:
        raise RuntimeError("no running event loop")
    return loop.create_future()


class H2Stream:
    """One HTTP/2 stream as the application sees it; also the handle the connection state keeps.

    One task reads (`response`, `read`) and one task writes (`send_*`) at a time; they may be the same
    task or not, and may run on another loop than the connection's."""

    __slots__ = (
        "connection",
        "stream_id",
        "head",
        "trailers",
        "refused",
        "_lock",
        "_chunks",
        "_eof",
        "_stop",
        "_stop_by",
        "_rwait",
        "_swait",
        "_sready",
        "_send_done",
        "_stop_callbacks",
        "task",
        "_head_sent",
    )

    def __init__(self, connection: "_H2Connection", head: Optional[H2FrameHeaders] = None) -> None:
        self.connection = connection
        self.stream_id = head.stream_id if head is not None else 0
        self.head = head
        self.trailers: Optional[HeaderMap] = None
        self.refused = False
        self._lock = threading.Lock()
        self._chunks: deque = deque()  # (payload, budgeted); bounded by our receive window
        self._eof = False
        self._stop: Optional[H2Stopped] = None  # once the stream stopped
        self._stop_by = "remote"
        self._rwait: Optional[asyncio.Future] = None  # the reader waiting for head, data or end
        self._swait: Optional[asyncio.Future] = None  # the writer waiting for window or room
        self._sready = False  # a send wake arrived while no writer was waiting
        self._send_done = False
        self._stop_callbacks: Optional[list] = None  # (loop, callback) to call once the stream stops
        self.task: Optional[asyncio.Task] = None  # server: the handler's task while it runs
        self._head_sent = False  # server: the response head is queued

    def __repr__(self) -> str:
        return f"<H2Stream {self.stream_id}>"

    def add_stop_callback(self, callback) -> None:
        """Calls `callback()` once, on the caller's event loop, when the stream stops (reset by
        either side, or the connection ended); at once if it already stopped. A server uses it to
        tell an application waiting for more of the request that the client went away."""
        loop = asyncio.get_running_loop()
        with self._lock:
            if self._stop is None:
                if self._stop_callbacks is None:
                    self._stop_callbacks = []
                self._stop_callbacks.append((loop, callback))
                return
        loop.call_soon(callback)

    @property
    def stopped(self) -> bool:
        return self._stop is not None

    # ----- called by the connection (any thread) -----

    def _deliver(self, payload: Optional[bytes], budgeted: bool, eof: bool) -> None:
        with self._lock:
            if payload:
                self._chunks.append((payload, budgeted))
            if eof:
                self._eof = True
            waiter, self._rwait = self._rwait, None
        if waiter is not None:
            _wake(waiter)

    def _deliver_head(self, head: H2FrameHeaders, eof: bool) -> None:
        with self._lock:
            self.head = head
            if eof:
                self._eof = True
            waiter, self._rwait = self._rwait, None
        if waiter is not None:
            _wake(waiter)

    def _deliver_trailers(self, trailers: HeaderMap) -> None:
        with self._lock:
            self.trailers = trailers
            self._eof = True
            waiter, self._rwait = self._rwait, None
        if waiter is not None:
            _wake(waiter)

    def _publish_stop(self, stop, by: str) -> None:
        """The stream stopped: readers see the rest of what arrived, then the stop; writers see it."""
        with self._lock:
            if self._stop is None:
                self._stop = stop
                self._stop_by = by
            rwait, self._rwait = self._rwait, None
            swait, self._swait = self._swait, None
            self._sready = True
            callbacks, self._stop_callbacks = self._stop_callbacks, None
        if rwait is not None:
            _wake(rwait)
        if swait is not None:
            _wake(swait)
        if callbacks:
            for loop, callback in callbacks:
                loop.call_soon_threadsafe(callback)

    def _wake_send(self) -> None:
        with self._lock:
            self._sready = True
            waiter, self._swait = self._swait, None
        if waiter is not None:
            _wake(waiter)

    def _stop_error(self, stop: Optional[H2Stopped] = None, by: Optional[str] = None) -> BaseException:
        """The exception a stopped stream raises (a fresh one each time)."""
        if stop is None:
            stop, by = self._stop, self._stop_by
            assert stop is not None  # called once the stream stopped
        sid = self.stream_id
        reason = stop.reason
        if stop.conn:
            cause = self.connection.conn_error()
            if self.refused:
                exc: BaseException = StreamRefusedError(f"stream {sid} was not processed by the peer")
            else:
                exc = ConnectionClosedError(str(cause) if cause is not None else "connection closed")
            exc.__cause__ = cause
            return exc
        if reason is None:
            return H2StreamError(sid, int(H2Reason.CANCEL), "user")
        if reason == H2Reason.REFUSED_STREAM and by == "remote" and not self.connection.is_server and self.head is None:
            self.refused = True
            return StreamRefusedError(f"stream {sid} was refused by the peer")
        return H2StreamError(sid, reason, by or "remote")

    # ----- receiving -----

    async def response(self) -> H2FrameHeaders:
        """Client: the final response head (1xx heads are skipped)."""
        while True:
            with self._lock:
                head = self.head
                stop = self._stop
                if head is None and stop is None:
                    waiter = self._rwait = _new_future()
            if head is not None:
                return head
            if stop is not None:
                raise self._stop_error()
            await waiter

    async def read(self) -> Optional[bytes]:
        """The next chunk of the peer's body (never empty), or None at its end."""
        while True:
            with self._lock:
                if self._chunks:
                    payload, budgeted = self._chunks.popleft()
                    break
                if self._eof:
                    return None
                stop = self._stop
                if stop is None:
                    waiter = self._rwait = _new_future()
            if stop is not None:
                raise self._stop_error()
            await self._wait(waiter, self.connection._config.read_timeout, self._read_stalled)
        # The application has the bytes: give their credit back to the peer (the state aggregates
        # WINDOW_UPDATEs) and their DATA-frame budget charge back to the connection.
        conn = self.connection
        n = len(payload)
        flags = conn.release_capacity(self.stream_id, n)
        if budgeted:
            conn.release_data_frame(self.stream_id, n)
        if flags:
            conn._on_flags(flags)
        return payload

    async def read_all(self) -> bytes:
        parts = []
        while (chunk := await self.read()) is not None:
            parts.append(chunk)
        return b"".join(parts)

    def close_body(self) -> None:
        """The reader is done: a complete body gives back its unread credit; an unfinished one is
        cancelled with RST_STREAM(CANCEL)."""
        verdict = self.connection.aclose_body(self.stream_id)
        self.connection._reset_verdict(verdict, "user")

    # ----- sending -----

    def _after_send(self, verdict) -> None:
        flags = verdict.flags
        if flags:
            conn = self.connection
            if flags != _WAKE_ONLY:
                conn._on_flags(flags)
            elif not conn._flush_pending:
                conn._want_flush()
        if verdict.stopped is not None:
            raise self._stop_error(verdict.stopped, self._stop_by if self._stop is not None else "user")
        reader_stop = verdict.reader_stop
        if reader_stop is not None:
            # A complete response ended the exchange (RFC 9113 section 8.1): the request body's
            # readers stop with NO_ERROR.
            verdict.handle._publish_stop(reader_stop, "user")

    @staticmethod
    async def _wait(waiter: asyncio.Future, timeout: Optional[float], stalled: Callable[[], None]) -> None:
        """Awaits `waiter`; if nothing wakes it within `timeout`, `stalled()` is called (it ends
        the stream, which wakes the waiter with the stop)."""
        if timeout is None:
            await waiter
            return
        timer = waiter.get_loop().call_later(timeout, stalled)
        try:
            await waiter
        finally:
            timer.cancel()

    def _read_stalled(self) -> None:
        """No request body for the read timeout while the handler waits for it (RFC 9110 15.5.9)."""
        if self._stop is not None or self._eof:
            return
        conn = self.connection
        timeout = conn._config.read_timeout
        warn_once_per_second("h2-read-timeout", "HTTP/2 stream %d from %s: no request body for %gs; %s",
                             self.stream_id, _peer_text(conn.get_extra_info("peername")), timeout,
                             "response cut off" if self._head_sent else "answered 408")
        if self._head_sent:
            self.reset(H2Reason.CANCEL)
            return
        # A complete 408 ends the exchange: the reader stops (NO_ERROR) and the rest of the body is
        # refused with RST_STREAM, as RFC 9113 section 8.1 allows once the response is complete.
        body = b"Request Timeout\n"
        sid = self.stream_id
        self._head_sent = True
        try:
            self._after_send(conn.send_response_head(
                sid, 408, [("content-type", "text/plain; charset=utf-8"), ("content-length", str(len(body)))], False))
            verdict = conn.send_data(sid, body, 0, True)
            self._send_done = True
            self._after_send(verdict)
            if not verdict.done:  # no window for even that: give up on the stream
                self.reset(H2Reason.CANCEL)
        except KestrunError:
            pass  # the stream ended meanwhile
        self.close_body()

    def _write_stalled(self) -> None:
        """The client took none of the response for the write timeout: the stream is reset."""
        if self._stop is not None or self._send_done:
            return
        conn = self.connection
        warn_once_per_second("h2-write-timeout", "HTTP/2 stream %d from %s: the client read nothing for %gs; "
                             "stream reset", self.stream_id, _peer_text(conn.get_extra_info("peername")),
                             conn._config.write_timeout)
        self.reset(H2Reason.CANCEL)

    def send_informational(self, status: int, headers=None) -> bool:
        """Server: an interim (1xx) head ahead of the final one, e.g. 103 Early Hints (RFC 9113
        section 8.1; 101 has no place in HTTP/2, section 8.6). False once the final head went."""
        if not 100 <= status <= 199 or status == 101:
            raise ValueError(f"not an interim status a handler may send: {status}")
        if self._head_sent:
            return False
        self._after_send(self.connection.send_response_head(self.stream_id, status, headers, False))
        return True

    async def send_head(self, status: int, headers=None, end_stream: bool = False) -> None:
        """Server: the response head."""
        self._head_sent = True
        verdict = self.connection.send_response_head(self.stream_id, status, headers, end_stream)
        if end_stream:
            self._send_done = True
        self._after_send(verdict)

    async def respond(self, status: int, headers=None, body: bytes = b"") -> None:
        """Server: head, whole body and END_STREAM."""
        sent = self.respond_nowait(status, headers, body)
        if sent is not None:
            await self._send_from(body, sent, True)

    def respond_nowait(self, status: int, headers=None, body: bytes = b"") -> Optional[int]:
        """Server: queues the head and as much of `body` (then END_STREAM) as the flow-control
        windows take now. None when the whole response is queued (the usual case: no coroutine to
        run); else how much of `body` was, the rest to be sent with `send_data`."""
        self._head_sent = True
        conn = self.connection
        sid = self.stream_id
        if not body:
            self._send_done = True
            self._after_send(conn.send_response_head(sid, status, headers, True))
            return None
        self._after_send(conn.send_response_head(sid, status, headers, False))
        verdict = conn.send_data(sid, body, 0, True)
        if verdict.done:  # the whole body fitted in one frame
            self._send_done = True
            self._after_send(verdict)
            return None
        self._after_send(verdict)
        return verdict.sent

    async def send_data(self, data: bytes, end_stream: bool = False) -> None:
        """Queues all of `data` under flow control; returns once every byte is queued."""
        await self._send_from(data, 0, end_stream)

    async def _send_from(self, data: bytes, offset: int, end_stream: bool) -> None:
        conn = self.connection
        sid = self.stream_id
        while True:
            # Cleared before asking the state: a wake that lands after the state said "no room"
            # finds the flag cleared and sets it, so the wait below cannot miss it.
            self._sready = False
            verdict = conn.send_data(sid, data, offset, end_stream)
            if verdict.done:
                if end_stream:
                    self._send_done = True
                self._after_send(verdict)
                return
            if verdict.flags or verdict.stopped is not None:
                self._after_send(verdict)
            sent = verdict.sent
            if sent:
                offset += sent
                continue
            with self._lock:
                if self._sready:
                    continue
                waiter = self._swait = _new_future()
            await self._wait(waiter, self.connection._config.write_timeout, self._write_stalled)

    async def end(self) -> None:
        await self.send_data(b"", True)

    async def send_trailers(self, trailers) -> None:
        verdict = self.connection.send_trailers(self.stream_id, trailers)
        self._send_done = True
        self._after_send(verdict)

    def reset(self, reason: SupportsIndex = H2Reason.CANCEL) -> None:
        """RST_STREAM now; a no-op for a finished stream."""
        self._send_done = True
        verdict = self.connection.reset_stream(self.stream_id, int(reason))
        self.connection._reset_verdict(verdict, "user")


class _H2Connection(H2Streams, asyncio.Protocol):
    """What both roles share: the pumps, wakes, failure and closing."""

    __slots__ = (
        "_config",
        "_loop",
        "_transport",
        "_flush_pending",
        "_in_pump",
        "_paused",
        "_credit_owed",
        "_closing",
        "_closed",
        "_abort_timer",
        "_dispatch",
        "__weakref__",
    )

    # Each role handles a HEADERS frame its own way.
    _on_headers: Callable[[H2FrameHeaders], None]

    def _setup(self, config: H2Config) -> None:
        self._config = config
        self._loop: asyncio.AbstractEventLoop = None  # type: ignore[assignment]  # until connection_made
        self._transport = None
        self._flush_pending = False
        self._in_pump = False
        self._paused = False
        self._credit_owed = False
        self._closing = False
        self._closed: Optional[asyncio.Future] = None
        self._abort_timer: Optional[asyncio.TimerHandle] = None
        self._dispatch: dict[type, Callable[[Any], None]] = {
            H2FrameHeaders: self._on_headers,
            H2FrameData: self._on_data,
            H2FrameWindowUpdate: self._on_window_update,
            H2FrameRstStream: self._on_reset,
            H2FrameSettings: self._on_settings,
            H2FramePing: self._on_ping,
            H2FrameGoAway: self._on_go_away,
            H2FramePriority: self._on_priority,
            H2FrameStreamError: self._on_stream_error,
        }

    @staticmethod
    def _state_args(config: H2Config) -> dict:
        return dict(
            initial_window_size=config.initial_window_size,
            connection_window=config.connection_window,
            max_frame_size=config.max_frame_size,
            max_header_list_size=config.max_header_list_size,
            max_send_buf_size=config.max_send_buf_size,
            max_pending_accept_reset_streams=config.max_pending_accept_reset_streams,
            max_local_error_reset_streams=config.max_local_error_reset_streams,
            auto_date_header=config.auto_date_header,
        )

    # ----- transport side -----

    def connection_made(self, transport) -> None:
        self._loop = asyncio.get_running_loop()
        self._transport = transport
        self._closed = self._loop.create_future()
        self.begin()
        self._flush()

    def pause_writing(self) -> None:
        # The peer is not reading: stop taking frames from the state and stop reading, so neither
        # our buffers nor the answers a peer's frames demand (PING, SETTINGS acks) can grow.
        self._paused = True
        if self._transport is not None:
            self._transport.pause_reading()

    def resume_writing(self) -> None:
        self._paused = False
        if self._transport is not None and not self._closing:
            self._transport.resume_reading()
        if self._credit_owed:
            self._credit_owed = False
            for handle in self.credit_written():
                handle._wake_send()
        self._flush()

    def eof_received(self):
        return False  # HTTP/2 has no half-close: the connection ends

    def connection_lost(self, exc) -> None:
        self._transport = None
        if self._abort_timer is not None:
            self._abort_timer.cancel()
            self._abort_timer = None
        message = "connection closed" if exc is None else f"connection lost: {exc}"
        self._fail(None, message)
        self._connection_finished()
        if self._closed is not None and not self._closed.done():
            self._closed.set_result(None)

    def _connection_finished(self) -> None:
        pass

    # ----- write pump -----

    def _want_flush(self) -> None:
        if self._flush_pending:
            return
        self._flush_pending = True
        loop = self._loop
        if loop is None:
            return
        if loop is _get_running_loop():
            if not self._in_pump:  # the read pump flushes at the end of its batch
                loop.call_soon(self._flush)
        else:
            try:
                loop.call_soon_threadsafe(self._flush)
            except RuntimeError:
                pass

    def _flush(self) -> None:
        # Cleared first: bytes queued after this point schedule a new flush.
        self._flush_pending = False
        transport = self._transport
        if transport is None or self._paused:
            return
        view, _stopping = self.take_pending()
        if not len(view):
            return
        # The transport sends what it can now and keeps a reference to the rest; the batch gives
        # its buffer back to the state once the last reference to the view is gone.
        transport.write(view)
        del view
        if self._paused:
            # The write filled the transport's buffer: the bytes are not on the wire yet, so the
            # senders get their room back only when it drains (resume_writing).
            self._credit_owed = True
            return
        for handle in self.credit_written():
            handle._wake_send()

    def _on_flags(self, flags: int) -> None:
        if flags & H2_FLAG_WAKE:
            self._want_flush()
        if flags & H2_FLAG_CAPACITY:
            handle = self.next_capacity_wake()
            if handle is not None:
                handle._wake_send()
        if flags & H2_FLAG_SLOT_FREED:
            self._slot_freed()
        if flags & (H2_FLAG_CONN_DONE | H2_FLAG_STOP_ACCEPTING):
            self._call_on_loop(self._close_transport)

    def _call_on_loop(self, callback) -> None:
        loop = self._loop
        if loop is None:
            return
        if loop is _get_running_loop():
            callback()
        else:
            try:
                loop.call_soon_threadsafe(callback)
            except RuntimeError:
                pass

    def _slot_freed(self) -> None:
        pass

    # ----- read pump -----

    def data_received(self, data: bytes) -> None:
        self._in_pump = True
        try:
            try:
                events = self.receive(data)
            except H2Error as exc:
                self._connection_error(exc)
                return
            if events:
                self._frames_arrived()
            dispatch = self._dispatch
            for event in events:
                try:
                    dispatch[type(event)](event)
                except H2StreamError as exc:
                    self._stream_error(exc.args[0], exc.args[1])
                except (H2ProtocolError, H2FlowControlError) as exc:
                    self._connection_error(exc)
                    return
            self._after_batch()
            flags = self.maybe_goaway_reply()
            if flags:
                self._on_flags(flags)
        finally:
            self._in_pump = False
        if self._flush_pending:
            self._flush()

    def _frames_arrived(self) -> None:
        """A read completed at least one frame."""

    def _after_batch(self) -> None:
        """Every frame of one read was dispatched (before its answers are written)."""

    def _on_data(self, frame: H2FrameData) -> None:
        verdict = self.recv_data(frame)
        handle = verdict.handle
        if handle is not None:
            payload = verdict.payload
            eof = verdict.eof
            if payload or eof:
                handle._deliver(payload, verdict.budgeted, eof)
        flags = verdict.flags
        if flags:
            self._on_flags(flags)

    def _on_window_update(self, frame: H2FrameWindowUpdate) -> None:
        for handle in self.recv_window_update(frame):
            handle._wake_send()

    def _on_reset(self, frame: H2FrameRstStream) -> None:
        result = self.recv_reset(frame)
        if result is not None:
            handle, stop, _notify_body, flags = result
            # Readers always drain what already arrived before they see the stop, so a peer that
            # had finished its half (notify_body false) still reads as a complete body.
            handle._publish_stop(stop, "remote")
            if flags:
                self._on_flags(flags)
            self._peer_reset(handle)

    def _peer_reset(self, handle: Any) -> None:
        """The peer reset the stream of `handle` (already told through its stop)."""

    def _on_settings(self, frame: H2FrameSettings) -> None:
        _initial, wake_windows, flags = self.recv_settings(frame)
        for handle in wake_windows:
            handle._wake_send()
        if flags:
            self._on_flags(flags)

    def _on_ping(self, frame: H2FramePing) -> None:
        flags = self.recv_ping(frame)
        if flags:
            self._on_flags(flags)

    def _on_go_away(self, frame: H2FrameGoAway) -> None:
        pairs, flags = self.recv_go_away(frame)
        for handle, stop in pairs:
            handle.refused = True  # above the peer's last stream id: never processed (RFC 9113 6.8)
            handle._publish_stop(stop, "remote")
        if flags:
            self._on_flags(flags)

    def _on_priority(self, frame: H2FramePriority) -> None:
        pass  # RFC 9113 section 5.3.2: priority signals may be ignored

    def _on_stream_error(self, event: H2FrameStreamError) -> None:
        self._stream_error(event.stream_id, event.error_code)

    def _stream_error(self, sid: int, reason: SupportsIndex) -> None:
        try:
            verdict = self.reset_on_error(sid, reason)
        except (H2ProtocolError, H2FlowControlError) as exc:
            self._connection_error(exc)
            return
        self._reset_verdict(verdict, "library")

    def _reset_verdict(self, verdict, by: str) -> None:
        flags = verdict.flags
        if flags:
            self._on_flags(flags)
        handle = verdict.handle
        if handle is not None and verdict.stop is not None:
            handle._publish_stop(verdict.stop, by)

    # ----- failure and closing -----

    def _connection_error(self, exc: BaseException) -> None:
        """A connection error of the peer's making (RFC 9113 section 5.4.1): GOAWAY, then close."""
        if isinstance(exc, H2ProtocolError):
            reason = exc.args[0] if exc.args and exc.args[0] is not None else H2Reason.PROTOCOL_ERROR
        elif isinstance(exc, H2FlowControlError):
            reason = exc.args[0] if exc.args else H2Reason.FLOW_CONTROL_ERROR
        else:
            reason = H2Reason.PROTOCOL_ERROR
        if self.is_server and not self.is_failed():
            # The operator must see defences at work; a flood of connections must not flood the log.
            peer = self.get_extra_info("peername")
            warn_once_per_second(f"h2-goaway-{reason}", "HTTP/2 connection from %s closed with GOAWAY (error code %d): %s",
                                 _peer_text(peer), reason, exc.args[1] if len(exc.args) > 1 else exc)
        if not self.is_failed():
            self._on_flags(self.send_goaway(reason))
        self._fail(type(exc)(*exc.args), "connection closed")
        self._close_transport()

    def _fail(self, exc: Optional[BaseException], message: str) -> None:
        for handle, stop in self.fail(exc, message):
            handle._publish_stop(stop, "remote")
        self._slot_freed()

    def _close_transport(self) -> None:
        self._closing = True
        transport = self._transport
        if transport is None:
            return
        self._flush()
        if not self.is_failed():
            self._fail(None, "connection closed")
        if not transport.is_closing():
            transport.close()  # sends what is buffered first
            self._abort_timer = self._loop.call_later(_ABORT_AFTER_CLOSE, transport.abort)

    def abort(self, exc: Optional[BaseException] = None) -> None:
        """Ends the connection now: GOAWAY (INTERNAL_ERROR when `exc` is given), every stream fails."""
        if self._transport is not None and not self.is_failed():
            self._on_flags(self.send_goaway(H2Reason.INTERNAL_ERROR if exc is not None else H2Reason.NO_ERROR))
        self._fail(exc, "connection closed")
        self._close_transport()

    async def wait_closed(self) -> None:
        if self._closed is not None:
            await asyncio.shield(self._closed)

    def on_transport_closed(self, callback: Callable[[], None]) -> None:
        """Calls `callback()` once the transport is gone (whatever still runs on its streams); at
        once if it is gone already or never came."""
        closed = self._closed
        if closed is None or closed.done():
            callback()
        else:
            closed.add_done_callback(lambda _: callback())

    @property
    def num_active(self) -> int:
        return self.num_streams

    def get_extra_info(self, name: str, default=None):
        transport = self._transport
        return default if transport is None else transport.get_extra_info(name, default)


Handler = Callable[[H2Stream], Awaitable[None]]

_PREFACE_SIZE = 24  # RFC 9113 section 3.4
_FRAME_HEADER_SIZE = 9
_DEFAULT_MAX_FRAME = 16384  # RFC 9113 section 6.5.2: in force until our SETTINGS are acknowledged
_match_preface = H2Codec.match_preface


def _hpack_int(value: int, prefix_bits: int, first: int) -> bytes:
    """RFC 7541 section 5.1: an integer with an N-bit prefix."""
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes((first | value,))
    out = bytearray((first | limit,))
    value -= limit
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _hpack_literal(name: bytes, value: bytes) -> bytes:
    """RFC 7541 section 6.2.2: literal field without indexing, new name, no Huffman coding. It
    leaves the decoder's dynamic table alone, which the client's encoder alone may fill."""
    return b"\x00" + _hpack_int(len(name), 7, 0) + name + _hpack_int(len(value), 7, 0) + value


def _frame(kind: int, flags: int, stream_id: int, payload: bytes) -> bytes:
    return len(payload).to_bytes(3, "big") + bytes((kind, flags)) + stream_id.to_bytes(4, "big") + payload


def upgrade_request_frames(fields: list[tuple[bytes, bytes]], body: bytes = b"") -> bytes:
    """The HTTP/1.1 request of an h2c upgrade (RFC 7540 section 3.2) as the frames of stream 1, as
    if the client had sent them: HEADERS (+ CONTINUATION) with `fields` (pseudo-fields first), and
    the body, if any, in one DATA frame that ends the stream. `body` must fit one default frame."""
    assert len(body) <= _DEFAULT_MAX_FRAME
    block = b"".join(_hpack_literal(name, value) for name, value in fields)
    pieces = [block[i:i + _DEFAULT_MAX_FRAME] for i in range(0, len(block), _DEFAULT_MAX_FRAME)] or [b""]
    end_stream = 0 if body else 0x1
    frames = []
    for i, piece in enumerate(pieces):
        end_headers = 0x4 if i == len(pieces) - 1 else 0
        frames.append(_frame(0x1, end_stream | end_headers, 1, piece) if i == 0 else _frame(0x9, end_headers, 1, piece))
    if body:
        frames.append(_frame(0x0, 0x1, 1, body))
    return b"".join(frames)


def _peer_text(peer: Any) -> str:
    if isinstance(peer, tuple) and len(peer) >= 2:
        return f"{peer[0]}:{peer[1]}"
    return str(peer) if peer else "-"


def _cancel_abandoned(task: asyncio.Task, stream: H2Stream, timeout: float) -> None:
    if task.done():
        return
    head = stream.head
    warn_once_per_second("h2-abandoned", "cancelled %s %s (HTTP/2 stream %d): its client left %gs ago and the "
                         "handler was still running", head.method if head else "-", head.path if head else "-",
                         stream.stream_id, timeout)
    task.cancel()


class H2ServerConnection(_H2Connection):
    """One server connection: calls `handler(stream)` in a task for each request stream."""

    __slots__ = ("_handler", "_running", "_waiting", "_handler_limit", "_idle_timer", "_graceful_timer", "_last_rx",
                 "_drained", "_live", "_reset_debt", "_upgrade", "_upgrade_buffer", "_opened",
                 "_flooded")

    def __new__(cls, handler: Handler, config: Optional[H2Config] = None):
        config = config or _DEFAULT_CONFIG
        return super().__new__(
            cls, "server", max_concurrent_streams=config.max_concurrent_streams,
            enable_connect_protocol=config.enable_connect_protocol, **cls._state_args(config)
        )

    def __init__(self, handler: Handler, config: Optional[H2Config] = None) -> None:
        self._setup(config or _DEFAULT_CONFIG)
        self._handler = handler
        self._running = 0  # handlers started and not finished
        # Streams whose handlers wait for a free place. Peer-opened streams are bounded by
        # max_concurrent_streams, but a stream the peer resets frees its place at once while its
        # handler may still be busy elsewhere; so handlers are bounded too, and a request reset
        # while it waits here counts against the rapid-reset limit (it was never accepted).
        self._waiting: deque = deque()
        self._handler_limit = (config or _DEFAULT_CONFIG).max_concurrent_streams or 100
        self._idle_timer: Optional[asyncio.TimerHandle] = None
        self._graceful_timer: Optional[asyncio.TimerHandle] = None
        self._last_rx = 0.0
        self._drained: Optional[asyncio.Future] = None
        self._live: set[H2Stream] = set()  # streams whose handler runs
        # Streams the client reset while their handler ran, less responses completed: see _peer_reset.
        self._reset_debt = 0
        self._upgrade: Optional[bytes] = None  # an h2c upgrade's request, as frames of stream 1
        self._upgrade_buffer = b""
        self._opened: list[H2Stream] = []  # requests of the read being dispatched
        self._flooded = False  # closed for a reset flood

    def adopt_upgraded(self, transport, first_bytes: bytes, request_frames: bytes) -> None:
        """Takes over a connection upgraded from HTTP/1.1 with 101 (RFC 7540 section 3.2); the
        upgrade's request is served as stream 1, half-closed (remote). `request_frames` (see
        `upgrade_request_frames`) go in right after the client's preface and first SETTINGS, so
        that stream 1 is the first stream and is served under the client's settings."""
        self._upgrade = request_frames
        self.adopt(transport, first_bytes)
        transport.resume_reading()  # the HTTP/1 driver paused it at the hand-off

    def _splice_upgrade(self, data: bytes) -> bytes:
        """The bytes to decode now: nothing until the client's preface and first frame are in."""
        buffer = self._upgrade_buffer + data if self._upgrade_buffer else data
        header_end = _PREFACE_SIZE + _FRAME_HEADER_SIZE
        if len(buffer) >= _PREFACE_SIZE and not _match_preface(buffer[:_PREFACE_SIZE]):
            end = 0  # not a preface: the state refuses it as it is
        elif len(buffer) >= header_end:
            end = header_end + int.from_bytes(buffer[_PREFACE_SIZE:_PREFACE_SIZE + 3], "big")
            if end - header_end > _DEFAULT_MAX_FRAME:
                end = 0  # an oversized frame: refused as it is, never buffered
            elif len(buffer) < end:
                self._upgrade_buffer = buffer
                return b""
        else:
            self._upgrade_buffer = buffer
            return b""
        frames, self._upgrade, self._upgrade_buffer = self._upgrade, None, b""
        assert frames is not None
        return buffer[:end] + frames + buffer[end:] if end else buffer

    def adopt(self, transport, first_bytes: bytes = b"") -> None:
        """Takes over a transport whose first bytes another protocol (a sniffer) already read."""
        transport.set_protocol(self)
        self.connection_made(transport)
        if first_bytes:
            self.data_received(bytes(first_bytes))

    def connection_made(self, transport) -> None:
        super().connection_made(transport)
        idle = self._config.idle_timeout
        if idle is not None:
            self._last_rx = self._loop.time()
            self._idle_timer = self._loop.call_later(idle, self._idle_check)

    def _frames_arrived(self) -> None:
        # Only whole frames count as activity: a peer trickling one frame a byte at a time (an
        # HTTP/2 slowloris) is as idle as a silent one.
        if self._idle_timer is not None:
            self._last_rx = self._loop.time()

    def data_received(self, data: bytes) -> None:
        if self._upgrade is not None:
            data = self._splice_upgrade(data)
            if not data:
                return
        _H2Connection.data_received(self, data)  # not super(): no proxy object made for every read

    def _idle_check(self) -> None:
        self._idle_timer = None
        if self._transport is None or self._closing:
            return
        idle = self._config.idle_timeout
        due = self._last_rx + idle
        now = self._loop.time()
        if self.num_streams == 0 and self._running == 0 and now >= due:
            self.shutdown()
            # The graceful close waits for the peer's PING acknowledgement (RFC 9113 section 6.8),
            # which a silent peer never sends: without this it would hold its slot for good.
            self._idle_timer = self._loop.call_later(idle, self._idle_abort)
        else:
            self._idle_timer = self._loop.call_at(max(due, now + idle / 4), self._idle_check)

    def _idle_abort(self) -> None:
        self._idle_timer = None
        if self._transport is not None and self.num_streams == 0 and self._running == 0:
            self.abort()

    def _on_headers(self, frame: H2FrameHeaders) -> None:
        stream = H2Stream(self, frame)
        verdict = self.recv_headers(frame, stream)
        kind = verdict.kind
        if kind == H2_HEADERS_OPENED:
            if verdict.eof:
                stream._eof = True  # not shared with anyone yet
            if verdict.flags:
                self._on_flags(verdict.flags)
            # Started once the whole read is dispatched: a request the same read also resets
            # (HEADERS and RST_STREAM sent together, the rapid-reset pattern) never reaches the
            # application, and the state charges it to the reset budget as never accepted.
            self._opened.append(stream)
            return
        if kind == H2_HEADERS_TOO_LARGE:
            if verdict.eof:
                stream._eof = True
            if verdict.flags:
                self._on_flags(verdict.flags)
            start_task(self._refuse_too_large(stream), loop=self._loop)
            return
        if kind == H2_HEADERS_TRAILERS:
            verdict.handle._deliver_trailers(frame.headers)
        if verdict.flags:
            self._on_flags(verdict.flags)

    def _after_batch(self) -> None:
        opened = self._opened
        if not opened:
            return
        self._opened = []
        for stream in opened:
            if stream._stop is not None:
                continue
            if self._running < self._handler_limit:
                self._start_handler(stream)
            else:
                self._waiting.append(stream)

    async def _refuse_too_large(self, stream: H2Stream) -> None:
        """Answers 431 to a request whose head is over the limits, without the application; the
        connection goes on. The stream is not accepted: a peer resetting such streams spends its
        rapid-reset allowance."""
        try:
            await stream.respond(431, _TOO_LARGE_HEADERS, _TOO_LARGE_BODY)
        except (H2StreamError, ConnectionClosedError):
            pass  # the peer reset the stream or the connection ended meanwhile
        finally:
            self._end_stream(stream, False)

    def _start_handler(self, stream: H2Stream) -> None:
        """Runs the handler in a task of its own. From Python 3.12 the task starts eagerly: a handler
        that never waits answers inside the read that brought its request, and its frames leave in
        that read's single write. Either way `asyncio.current_task()` is the handler's task, which
        `asyncio.timeout`, anyio and sniffio need."""
        self.accepted(stream.stream_id)  # the request reached the application (rapid-reset accounting)
        self._running += 1
        self._live.add(stream)
        task = start_task(self._run_handler(stream), loop=self._loop)
        if not task.done():  # an eager handler may have finished already
            stream.task = task

    async def _run_handler(self, stream: H2Stream) -> None:
        failed = False
        try:
            await self._handler(stream)
        except (H2StreamError, ConnectionClosedError):
            pass  # the stream or the connection ended under the handler; the peer knows already
        except asyncio.CancelledError:
            failed = True
        except Exception as exc:
            failed = True
            _log.error("HTTP/2 request handler failed on stream %d", stream.stream_id, exc_info=exc)
        finally:
            self._live.discard(stream)
            stream.task = None
            if stream._send_done and self._reset_debt and (stream._stop is None or stream._stop_by != "remote"):
                self._reset_debt -= 1  # a completed exchange pays back one cancelled one
            if not stream._send_done or stream._chunks or not stream._eof:  # else nothing to end
                self._end_stream(stream, failed)
            self._running -= 1
            waiting = self._waiting
            while waiting and self._running < self._handler_limit:
                stream = waiting.popleft()
                if stream._stop is None:  # one the peer reset meanwhile is never started
                    self._start_handler(stream)
            if self._running == 0 and self._drained is not None and not self._drained.done():
                self._drained.set_result(None)

    def _peer_reset(self, stream: Any) -> None:
        if stream._send_done:
            return  # its response is complete: nothing was wasted
        # Rapid reset (CVE-2023-44487): a request the client cancels cost us work (a handler run,
        # or at least its decoding) and the client nothing, whether or not its handler started;
        # each is charged against one budget (the state keeps its own, stricter tally of those
        # never accepted). Completed exchanges pay it back, so a client that only now and then
        # cancels a request never runs out.
        self._reset_debt += 1
        if self._reset_debt > self._config.max_pending_accept_reset_streams:
            # The client floods: its handlers are not given time to notice it left (connection_lost),
            # or an attacker reconnecting would keep thousands of them alive. Raised to the read
            # pump: the rest of this read is not dispatched.
            self._flooded = True
            raise H2ProtocolError(int(H2Reason.ENHANCE_YOUR_CALM), "too_many_resets")
        if stream.task is not None:
            self._abandon(stream)

    def _abandon(self, stream: H2Stream) -> None:
        """The client is gone from a running handler (told already): it gets `abandoned_timeout`
        seconds to notice and end, then it is cancelled."""
        timeout = self._config.abandoned_timeout
        task = stream.task
        if timeout is None or task is None or task.done():
            return
        self._loop.call_later(timeout, _cancel_abandoned, task, stream, timeout)

    def connection_lost(self, exc) -> None:
        super().connection_lost(exc)
        self._opened = []  # a read that failed half-way never started them
        for stream in list(self._live):
            if stream._send_done:
                continue
            if self._flooded and stream.task is not None:
                stream.task.cancel()
            else:
                self._abandon(stream)

    def cancel_handlers(self, why: str) -> list[asyncio.Task]:
        """Cancels every running handler (one log line each); returns their tasks to wait for."""
        tasks = []
        for stream in list(self._live):
            task = stream.task
            if task is not None and not task.done():
                head = stream.head
                assert head is not None  # a server stream is created from its request head
                _log.warning("cancelled %s %s (HTTP/2 stream %d): %s", head.method, head.path, stream.stream_id, why)
                task.cancel()
                tasks.append(task)
        return tasks

    def _end_stream(self, stream: H2Stream, failed: bool) -> None:
        sid = stream.stream_id
        if not stream._send_done:
            # The handler left without finishing its response (RFC 9113 section 8.1).
            self._reset_verdict(self.reset_stream(sid, H2Reason.INTERNAL_ERROR if failed else H2Reason.CANCEL), "user")
        if stream._chunks or not stream._eof:
            # An unread request body: give its credit back, or cancel the rest of it.
            self._reset_verdict(self.aclose_body(sid), "user")

    def shutdown(self) -> None:
        """Graceful two-phase GOAWAY (RFC 9113 section 6.8): open streams finish, then it closes."""
        if self._transport is None or self._closing:
            return
        flags = self.begin_graceful_shutdown()
        if flags:
            self._on_flags(flags)
            self._graceful_timer = self._loop.call_later(self._config.graceful_timeout, self.abort)

    def _connection_finished(self) -> None:
        for timer in (self._idle_timer, self._graceful_timer):
            if timer is not None:
                timer.cancel()
        self._idle_timer = self._graceful_timer = None

    async def wait_closed(self) -> None:
        await super().wait_closed()
        if self._running:
            if self._drained is None or self._drained.done():
                self._drained = self._loop.create_future()
            await asyncio.shield(self._drained)


class H2ClientConnection(_H2Connection):
    """One client connection; `request()` opens streams within the peer's MAX_CONCURRENT_STREAMS."""

    __slots__ = ("_slot_lock", "_slot_gen", "_slot_waiters", "_scheme", "_peer_settings")

    def __new__(cls, config: Optional[H2Config] = None):
        config = config or _DEFAULT_CONFIG
        return super().__new__(cls, "client", enable_push=False, **cls._state_args(config))

    def __init__(self, config: Optional[H2Config] = None) -> None:
        self._setup(config or _DEFAULT_CONFIG)
        self._slot_lock = threading.Lock()
        self._slot_gen = 0
        self._slot_waiters: list = []
        self._scheme = "http"
        # Until the server's first SETTINGS arrive its MAX_CONCURRENT_STREAMS is unknown; requests
        # wait for them (one round trip, once) rather than have streams refused (RFC 9113 6.5.2).
        self._peer_settings = False

    def connection_made(self, transport) -> None:
        if transport.get_extra_info("ssl_object") is not None:
            self._scheme = "https"
        super().connection_made(transport)

    def _on_headers(self, frame: H2FrameHeaders) -> None:
        verdict = self.recv_headers(frame, None)
        kind = verdict.kind
        if kind == H2_HEADERS_HEAD:
            verdict.handle._deliver_head(frame, verdict.eof)
        elif kind == H2_HEADERS_TRAILERS:
            verdict.handle._deliver_trailers(frame.headers)
        if verdict.flags:
            self._on_flags(verdict.flags)

    def _on_settings(self, frame: H2FrameSettings) -> None:
        super()._on_settings(frame)
        if not self._peer_settings and not frame.ack:
            self._peer_settings = True
            self._slot_freed()

    def _slot_freed(self) -> None:
        with self._slot_lock:
            self._slot_gen += 1
            waiters, self._slot_waiters = self._slot_waiters, []
        for waiter in waiters:
            _wake(waiter)

    def _closed_error(self) -> BaseException:
        cause = self.conn_error()
        if cause is None or self.goaway_info() is not None:
            exc: BaseException = StreamRefusedError("the connection is closing; the request was not sent")
        else:
            exc = ConnectionClosedError(str(cause))
        exc.__cause__ = cause
        return exc

    async def request(
        self,
        method: str,
        target: str,
        headers=None,
        *,
        scheme: Optional[str] = None,
        authority: Optional[str] = None,
        end_stream: bool = False,
        protocol: Optional[str] = None,
    ) -> H2Stream:
        """Opens a request stream and queues its head; returns the stream at once. `protocol`
        makes it an extended CONNECT (RFC 8441), once the server enabled it."""
        while True:
            gen = self._slot_gen
            if self.is_closed():
                raise self._closed_error()
            if self._peer_settings and self.try_claim_slot():
                break
            waiter = _new_future()
            with self._slot_lock:
                if self._slot_gen != gen:
                    continue
                self._slot_waiters.append(waiter)
            await waiter
        stream = H2Stream(self)
        sid = self.open_stream(
            method,
            target,
            headers,
            end_stream,
            method == "HEAD",
            stream,
            scheme=scheme or self._scheme,
            authority=authority,
            protocol=protocol,
        )
        if sid is None:
            raise self._closed_error()
        stream.stream_id = sid
        if end_stream:
            stream._send_done = True
        self._want_flush()
        return stream

    async def aclose(self, linger: float = 0.25) -> None:
        """GOAWAY(NO_ERROR), then close; streams still open fail.

        RFC 9113 section 6.8: frames the server sent before it saw our GOAWAY are still processed
        (a PING is answered) for up to `linger` seconds, or until the server closes, which it does
        once it has seen the GOAWAY and has nothing in flight."""
        if self._transport is not None and not self._closing:
            if not self.is_failed():
                self._on_flags(self.send_goaway(H2Reason.NO_ERROR))
                self._flush()
                if linger > 0 and self._closed is not None:
                    try:
                        await asyncio.wait_for(asyncio.shield(self._closed), linger)
                    except asyncio.TimeoutError:
                        pass
            self._close_transport()
        await self.wait_closed()


async def connect(
    host: Optional[str] = None,
    port: Optional[int] = None,
    *,
    ssl=None,
    server_hostname: Optional[str] = None,
    sock=None,
    config: Optional[H2Config] = None,
) -> H2ClientConnection:
    """Dials (or wraps `sock`) and starts an HTTP/2 client connection; with TLS, ALPN must pick "h2"."""
    loop = asyncio.get_running_loop()
    # Either host and port or sock is given; the loop checks which.
    transport, conn = await loop.create_connection(
        lambda: H2ClientConnection(config), host, port, ssl=ssl, server_hostname=server_hostname,  # type: ignore[arg-type]
        sock=sock,
    )
    if ssl is not None:
        ssl_object = transport.get_extra_info("ssl_object")
        if ssl_object is None or ssl_object.selected_alpn_protocol() != "h2":
            transport.abort()
            raise ConnectionClosedError("the server did not select HTTP/2 (ALPN h2)")
    return conn


def attach_client(transport, config: Optional[H2Config] = None, first_bytes: bytes = b"") -> H2ClientConnection:
    """Starts an HTTP/2 client connection on an established transport (plain, TLS or a tunnel).

    `first_bytes`: whatever the previous protocol already received from the server (a server may send
    its SETTINGS as soon as the connection is up)."""
    conn = H2ClientConnection(config)
    transport.set_protocol(conn)
    conn.connection_made(transport)
    if first_bytes:
        conn.data_received(bytes(first_bytes))
    return conn
