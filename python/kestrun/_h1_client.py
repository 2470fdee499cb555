"""The HTTP/1.1 client connection: an asyncio.Protocol on the native `H1ClientState`.

The state object decides; this class adds the asynchronous machinery. One exchange at a time:

    pool claims (try_begin_exchange) -> send(): the idle watcher's slot is taken over, the request is
    serialized by the H1Codec (head and a bytes body in one buffer), exchange_started, one write;
    a body from an async iterator is written by a writer task (store_writer / writer_done) while the
    response is read -> data_received: receive_head, then the body (a declared length is counted
    here without copying; chunked and close-delimited bodies go through an H1BodyDecoder) -> the
    exchange ends: end_exchange, and a reusable connection arms the idle watcher and goes back to
    its pool.

Between exchanges the connection is idle and the watcher is armed: a server that closes (or, wrongly,
writes) is judged by `watcher_completed` the moment the protocol callback runs, so the pool never
hands out a connection that is known dead. No per-read tasks, no wait_for: one future per exchange,
one timer per exchange for the read timeout, re-armed lazily.
"""

from __future__ import annotations

import asyncio
import select
from typing import Optional

from kestrun._exchange import HIGH_WATER, Exchange, StaleConnection, final_status_line
from kestrun._errors import ProtocolError, ReadError, ReadTimeout, RequestError, WriteError, WriteTimeout
from kestrun._kestrun import (
    HeaderMap,
    H1_WATCH_IDLE_BYTES,
    H1_WATCH_IDLE_ERROR,
    H1BodyDecoder,
    H1ClientState,
    H1Codec,
    H1Error,
    H1IncompleteMessageError,
    H1ResponseHead,
    H1UnexpectedMessageError,
)

# A body at least this large is offered with "Expect: 100-continue" (RFC 9110 section 10.1.1), so
# a server that refuses the request (401, 413, a redirect) says so before the body is sent.
EXPECT_CONTINUE_SIZE = 1 << 20
# How long to wait for "100 Continue" before sending the body anyway: servers that ignore the
# expectation never send one (RFC 9110 section 10.1.1 lets the client go on after a while).
CONTINUE_WAIT = 1.0


class H1Connection(H1ClientState, asyncio.Protocol):
    __slots__ = ("_loop", "_codec", "_pool", "_ex", "_head", "_decoder", "_remaining", "_paused",
                 "_write_paused", "_drain_waiter", "_last_read", "_timer", "_read_timeout", "uses",
                 "idle_since", "_got_bytes", "_head_start", "_request_close", "_sent_at", "_write_timer", "_write_left",
                 "_continue_waiter")

    http_version = "HTTP/1.1"
    multiplexed = False
    pulls = False  # pushes body pieces into the exchange from data_received

    def __new__(cls, transport, loop, pool):
        return super().__new__(cls, transport)

    def __init__(self, transport, loop, pool) -> None:
        self._loop = loop
        self._codec = H1Codec()
        self._pool = pool
        self._ex = None  # the current exchange
        self._head: Optional[H1ResponseHead] = None
        self._decoder: Optional[H1BodyDecoder] = None
        self._remaining = 0
        self._paused = False
        self._write_paused = False
        self._drain_waiter = None
        self._last_read = 0.0
        self._timer = None
        self._read_timeout = None
        self.uses = 0  # exchanges started on this connection
        self.idle_since = loop.time()
        self._got_bytes = False
        self._head_start: Optional[bytes] = None  # the first read of a head that spans reads
        self._request_close = False
        self._sent_at = 0.0
        self._write_timer = None
        self._write_left = 0  # bytes of the request still in the transport's buffer at the last look
        self._continue_waiter: Optional[asyncio.Future[None]] = None  # a body held for 100 Continue

    def __repr__(self) -> str:
        return f"<H1Connection {H1ClientState.__repr__(self)} uses={self.uses}>"

    # ---- the pool's view ----

    def is_available(self) -> bool:
        return not self.busy and not self.is_dead()

    def close(self) -> None:
        """Closes the connection (pool expiry, client close); a response still being read fails."""
        ex = self._ex
        if ex is not None:
            self._fail_exchange(ReadError("the client was closed before the response was read to its end",
                                          url=ex.url, method=ex.method))
            return
        transport = self.close_now()
        if transport is not None:
            transport.close()

    # ---- sending ----

    def send(self, ex, method: str, target: str, headers, content, read_timeout, write_timeout,
             replayable: bool = True, expect_continue: bool = False) -> None:
        """Starts an exchange on a connection the pool claimed; the response arrives in `ex`.
        Raises StaleConnection when the connection died before the request could be written."""
        # The idle period ends: take over the watcher's slot (its verdicts ran in the callbacks).
        self.take_watcher_handle()
        self.take_watcher_result()
        transport = self.transport_ref()
        if transport is None or self.is_dead() or (not replayable and self.uses and _readable(transport)):
            self.end_exchange()
            error = self.error
            raise StaleConnection(str(error) if error is not None else "the server closed the connection")
        codec = self._codec
        codec.reset()
        try:
            held = None
            if content is None:
                data = codec.serialize_request(method, target, headers, http10=self.peer_http10)
            elif content.__class__ is bytes and expect_continue and len(content) >= EXPECT_CONTINUE_SIZE \
                    and not self.peer_http10 and "expect" not in headers:
                headers = HeaderMap(headers)
                headers["expect"] = "100-continue"
                data = codec.serialize_request(method, target, headers, content_length=len(content))
                held = content
            elif content.__class__ is bytes:
                data = codec.serialize_head_and_body(
                    codec.serialize_request(method, target, headers, http10=self.peer_http10,
                                            content_length=len(content)), content)
            else:
                # A body of unknown length needs chunked framing: HTTP/1.1 even to an HTTP/1.0
                # server that kept the connection open (an HTTP/1.0 request could not carry it).
                data = codec.serialize_request(method, target, headers, chunked=True)
        except ValueError as exc:
            # Nothing was written: the connection goes back to the pool as it was.
            self._release(True)
            raise RequestError(f"the request cannot be sent: {exc}", url=ex.url, method=ex.method) from None
        self._request_close = codec.request_connection_close
        self._ex = ex
        self._head = None
        self._decoder = None
        self._got_bytes = False
        self._head_start = None
        self.uses += 1
        ex._source = self
        self.exchange_started()
        transport.write(data)
        if self._write_paused and write_timeout is not None:
            # The socket did not take it all: the rest must leave within the write timeout.
            self._write_left = transport.get_write_buffer_size()
            self._write_timer = self._loop.call_at(self._loop.time() + write_timeout, self._on_write_timer,
                                                   ex, write_timeout)
        self._read_timeout = read_timeout
        if read_timeout is not None:
            # One timer per connection, not per request: it stays armed across quick exchanges
            # and, when it fires, re-arms itself for the deadline the latest read implies.
            self._sent_at = now = self._loop.time()
            timer = self._timer
            if timer is None or timer.when() > now + read_timeout:
                if timer is not None:
                    timer.cancel()
                self._timer = self._loop.call_at(now + read_timeout, self._on_read_timer)
        if held is not None:
            ex._expect = True
            self._continue_waiter = self._loop.create_future()
            task = self._loop.create_task(self._write_after_continue(ex, held, write_timeout))
            refused = self.store_writer(task)
            if refused is not None:
                refused.cancel()
        elif content is not None and content.__class__ is not bytes:
            task = self._loop.create_task(self._write_body(ex, content, write_timeout))
            refused = self.store_writer(task)
            if refused is not None:
                refused.cancel()

    async def _write_after_continue(self, ex, content: bytes, write_timeout) -> None:
        """Sends a body held back by "Expect: 100-continue" once the server said 100 Continue, or
        after CONTINUE_WAIT without an answer; not at all when a final response came first (the
        connection then closes with the exchange, RFC 9110 section 10.1.1)."""
        waiter = self._continue_waiter
        assert waiter is not None
        timer = self._loop.call_later(CONTINUE_WAIT, _settle, waiter)
        try:
            await waiter
            timer.cancel()
            transport = self.transport_ref()
            if transport is None or ex is not self._ex or self._head is not None:
                return  # a final response came first: the body is not wanted
            transport.write(content)
            if self._write_paused:
                await self._drain(write_timeout)
            if ex is self._ex:
                self.writer_done()
        except asyncio.CancelledError:
            raise
        except WriteTimeout as exc:
            self._fail_exchange(WriteTimeout(str(exc), url=ex.url, method=ex.method))
        finally:
            timer.cancel()
            if self._continue_waiter is waiter:
                self._continue_waiter = None
            self.take_writer()

    async def _write_body(self, ex, content, write_timeout) -> None:
        codec = self._codec
        try:
            async for chunk in content:
                if not chunk:
                    continue
                if chunk.__class__ is not bytes:
                    chunk = chunk.encode() if isinstance(chunk, str) else bytes(chunk)
                transport = self.transport_ref()
                if transport is None or ex is not self._ex:
                    return  # the exchange already ended; its error says why
                transport.write(codec.serialize_data(chunk))
                if self._write_paused:
                    await self._drain(write_timeout)
            transport = self.transport_ref()
            if transport is not None and ex is self._ex:
                transport.write(codec.serialize_end())
                self.writer_done()
        except asyncio.CancelledError:
            raise
        except WriteTimeout as exc:
            self._fail_exchange(WriteTimeout(str(exc), url=ex.url, method=ex.method))
        except BaseException as exc:  # the caller's iterator failed: the request is cut short
            if ex is self._ex:
                self._fail_exchange(exc)
        finally:
            self.take_writer()

    async def _drain(self, write_timeout) -> None:
        waiter = self._drain_waiter = self._loop.create_future()
        timer = None
        if write_timeout is not None:
            timer = self._loop.call_later(write_timeout, _expire, waiter, write_timeout)
        try:
            await waiter
        finally:
            self._drain_waiter = None
            if timer is not None:
                timer.cancel()

    def pause_writing(self) -> None:
        self._write_paused = True

    def resume_writing(self) -> None:
        self._write_paused = False
        timer = self._write_timer
        if timer is not None:
            self._write_timer = None
            timer.cancel()
        waiter = self._drain_waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    # ---- receiving ----

    def data_received(self, data: bytes) -> None:
        ex = self._ex
        if ex is None:
            self._idle_bytes(data)
            return
        self._got_bytes = True
        if self._timer is not None:
            self._last_read = self._loop.time()
        if self._head is None:
            waiter = self._continue_waiter
            if waiter is not None and not waiter.done():
                start = data if self._head_start is None else self._head_start + data
                if start[9:10] == b"1":
                    waiter.set_result(None)  # an interim response (100 Continue): the body may go
            try:
                head = self._codec.receive_head(data)
            except H1Error as exc:
                self._fail_exchange(ProtocolError(f"malformed response head: {exc.args[-1]}",
                                                  url=ex.url, method=ex.method), exc)
                return
            if head is None:
                start = self._head_start
                if start is None:
                    self._head_start = data
                elif len(start) < 1024 and b"\r\n" not in start:
                    self._head_start = start + data  # until the status line is whole
                return
            self._head = head
            waiter = self._continue_waiter
            if waiter is not None and not waiter.done():
                waiter.set_result(None)  # a final response without 100 Continue: the body is held
            if head.http10:
                self.set_peer_http10(True)
            ex._set_head(head.status, head.headers, "HTTP/1.0" if head.http10 else "HTTP/1.1")
            start = self._head_start
            if start is not None:
                self._head_start = None
                data_start = start + data
            else:
                data_start = data
            # The reason phrase as sent (the codec keeps only the status) is cut out of these
            # bytes if it is asked for; a large read is not kept alive for it.
            if len(data_start) <= 4096:
                ex._head_bytes = data_start
            else:
                line = final_status_line(data_start)
                ex._head_bytes = None if line is None else line + b"\r\n"
            kind = head.body_kind
            if kind == "length":
                self._remaining = head.content_length
                data = self._codec.take_body()
                if data:
                    self._length_data(ex, data)
            elif kind == "empty":
                self._complete(ex, None, False)
            else:
                self._decoder = H1BodyDecoder(kind)
                self._codec.take_body_into(self._decoder)
                self._decode(ex, b"")
        elif self._decoder is None:
            self._length_data(ex, data)
        else:
            self._decode(ex, data)

    def _length_data(self, ex, data: bytes) -> None:
        # A declared length is counted here: the received bytes are handed on as they are.
        remaining = self._remaining
        size = len(data)
        if size < remaining:
            self._remaining = remaining - size
            if ex._push(data):
                self._check_backpressure(ex)
            else:
                self._refused_body(ex)
            return
        # Bytes past the declared length are not a next response (nothing was pipelined): the
        # connection is not reused (RFC 9112 section 6.3).
        extra = size > remaining
        self._remaining = 0
        if ex._push(data[:remaining] if extra else data):
            self._complete(ex, None, extra)
        else:
            self._refused_body(ex)

    def _decode(self, ex, data: bytes) -> None:
        """Chunked and close-delimited bodies: one decoder call per read."""
        decoder = self._decoder
        assert decoder is not None  # called once the head chose a decoded body
        try:
            piece = decoder.feed_and_decode(data)
            if piece and not ex._push(piece):
                self._refused_body(ex)
                return
        except H1Error as exc:
            self._fail_exchange(ProtocolError(f"malformed response body: {exc.args[-1]}",
                                              url=ex.url, method=ex.method), exc)
            return
        if decoder.is_complete:
            self._complete(ex, decoder.take_trailers(), decoder.buffered > 0)
        else:
            self._check_backpressure(ex)

    def _refused_body(self, ex) -> None:
        """The exchange refused the body (longer than its limit): the rest is not read."""
        error = ex._error
        assert error is not None  # set by the refusing _push
        self._fail_exchange(error)

    def _check_backpressure(self, ex) -> None:
        if ex._stream and not self._paused and ex._buffered > HIGH_WATER:
            transport = self.transport_ref()
            if transport is not None:
                self._paused = True
                transport.pause_reading()

    def _resume_reading(self) -> None:
        if self._paused:
            self._paused = False
            transport = self.transport_ref()
            if transport is not None:
                transport.resume_reading()

    def _complete(self, ex, trailers, extra: bool) -> None:
        head = self._head
        assert head is not None  # a body completes after its head
        # A request still being written (the server answered early) leaves the connection unusable.
        reusable = (head.keep_alive and not extra and not self._request_close and not self._write_paused
                    and head.body_kind != "close" and self._codec.buffered() == 0)
        self._ex = None  # the read timer, still armed, finds no exchange and lapses
        if self._paused:
            self._resume_reading()
        writer = self.take_writer()
        if writer is not None and not self.writer_finished:
            # The server answered before the request body was sent: the rest is not wanted and the
            # connection cannot carry another request.
            reusable = False
            writer.cancel()
        ex._end(trailers)
        self._release(reusable)

    def _release(self, reusable: bool) -> None:
        if reusable:
            self.end_exchange()
            self.arm_watcher(self)
            self.idle_since = self._loop.time()
            self._pool.release(self)
        else:
            transport = self.close_now()
            if transport is not None:
                transport.close()
            self.end_exchange()
            self._pool.discard(self)

    # ---- failures and closure ----

    def _fail_exchange(self, error: BaseException, cause: Optional[BaseException] = None) -> None:
        if cause is not None:
            error.__cause__ = cause
        self._stop_timer()
        transport = self.fail(error.with_traceback(None))
        if transport is not None:
            transport.abort()
        writer = self.take_writer()
        if writer is not None and writer is not asyncio.current_task():
            writer.cancel()
        ex, self._ex = self._ex, None
        if ex is not None:
            ex._fail(error)
        self.end_exchange()
        self._pool.discard(self)

    def _abandon(self, ex) -> None:
        """The caller closed a streamed response before its end."""
        if ex is self._ex:
            self._stop_timer()
            writer = self.take_writer()
            if writer is not None:
                writer.cancel()
            self._ex = None
            transport = self.close_now()
            if transport is not None:
                transport.abort()
            self.end_exchange()
            self._pool.discard(self)

    def _idle_bytes(self, data: bytes) -> None:
        verdict, _ = self.watcher_completed(data, None)
        if verdict == H1_WATCH_IDLE_BYTES or not self.closed:
            # Bytes outside any response poison the connection (never reused).
            transport = self.fail(H1UnexpectedMessageError(
                "the server sent bytes outside any response"))
            if transport is not None:
                transport.abort()
        self._pool.discard(self)

    def eof_received(self):
        return False  # the transport closes itself; connection_lost follows

    def connection_lost(self, exc) -> None:
        waiter = self._drain_waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)
        ex = self._ex
        if ex is None:
            verdict, _ = self.watcher_completed(b"" if exc is None else None, exc)
            if verdict == H1_WATCH_IDLE_ERROR:
                self.fail(ReadError(f"connection lost while idle: {exc}"))
            self.close_now()
            self._pool.discard(self)
            return
        if self._head is None:
            if not self._got_bytes and self.uses > 1:
                error: BaseException = StaleConnection("the server closed the kept-alive connection")
            elif exc is not None:
                error = ReadError(f"connection lost before the response head: {exc}",
                                  url=ex.url, method=ex.method)
            else:
                error = ProtocolError("the server closed the connection before sending a response",
                                      url=ex.url, method=ex.method)
                error.__cause__ = H1IncompleteMessageError("connection closed before the response head")
            self._fail_exchange(error)
            return
        if self._decoder is not None:
            self._decoder.mark_eof()
            self._decode(ex, b"")
            if self._ex is not ex:
                return  # completed (close-delimited) or failed by the decoder
        if exc is not None:
            error = ReadError(f"connection lost in the response body: {exc}", url=ex.url, method=ex.method)
        else:
            error = ProtocolError(f"the server closed the connection {self._remaining} bytes before the "
                                  f"end of the body", url=ex.url, method=ex.method)
        self._fail_exchange(error)

    # ---- timers ----

    def _on_read_timer(self) -> None:
        self._timer = None
        ex = self._ex
        timeout = self._read_timeout
        if ex is None or timeout is None:
            return
        now = self._loop.time()
        due = max(self._last_read, self._sent_at) + timeout
        if self._paused or self._write_paused:
            # The caller is not reading, or the request is still being written (the write
            # timeout governs that): not a delay of the server's response.
            due = now + timeout
        if now < due:
            self._timer = self._loop.call_at(due, self._on_read_timer)
            return
        self._fail_exchange(ReadTimeout(f"no response bytes for {timeout:g} s", url=ex.url,
                                        method=ex.method))

    def _on_write_timer(self, ex: Exchange, timeout: float) -> None:
        self._write_timer = None
        if ex is not self._ex or not self._write_paused:
            return
        transport = self.transport_ref()
        left = transport.get_write_buffer_size() if transport is not None else 0
        if left < self._write_left:  # progress: the socket took some bytes in this period
            self._write_left = left
            self._write_timer = self._loop.call_at(self._loop.time() + timeout, self._on_write_timer,
                                                   ex, timeout)
            return
        self._fail_exchange(WriteTimeout(f"the request body could not be written for {timeout:g} s",
                                         url=ex.url, method=ex.method))

    def _stop_timer(self) -> None:
        timer = self._timer
        if timer is not None:
            self._timer = None
            timer.cancel()
        timer = self._write_timer
        if timer is not None:
            self._write_timer = None
            timer.cancel()


def _readable(transport) -> bool:
    """Whether the socket has something to read right now. The idle watcher hears a server's close
    only on the next turn of the event loop; a request that must not be sent twice (it could not be
    retried) first asks the socket, so a close that already arrived is not raced."""
    sock = transport.get_extra_info("socket")
    if sock is None:
        return False
    poller = select.poll()
    poller.register(sock.fileno(), select.POLLIN)
    return bool(poller.poll(0))


def _settle(waiter) -> None:
    if not waiter.done():
        waiter.set_result(None)


def _expire(waiter, timeout) -> None:
    if not waiter.done():
        waiter.set_exception(WriteTimeout(f"the request body could not be written for {timeout:g} s"))

