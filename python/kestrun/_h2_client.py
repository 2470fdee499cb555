"""The client's HTTP/2 connections: the `kestrun._h2` driver's client connection, shared by the pool.

`H2Shared` counts the streams the pool handed out on one connection, so the pool opens a second
connection when the peer's MAX_CONCURRENT_STREAMS is reached instead of queueing behind it, and stops
offering a connection that received GOAWAY. `exchange` runs one request on a stream: head, body
(bytes at once, an async iterator from a writer task), response head, body (read whole, or pulled by
the caller's reads for a streamed response: the stream's receive window is the backpressure).
A stream the server refused (GOAWAY above its id, RST_STREAM REFUSED_STREAM) was never processed
(RFC 9113 section 8.7): the client sends it again on another connection.
"""

from __future__ import annotations

import asyncio
from typing import Optional

from kestrun._errors import PoolTimeout, ProtocolError, ReadError, ReadTimeout, RequestError, WriteTimeout
from kestrun._exchange import Refused
from kestrun._kestrun import ConnectionClosedError, H2Error, H2Reason, H2StreamError

try:
    from kestrun import _h2
except ImportError:  # the HTTP/2 driver is not built in: HTTP/1.1 only
    _h2 = None  # type: ignore[assignment]

AVAILABLE = _h2 is not None

# Streams assumed available before the peer's SETTINGS say (the driver waits for them anyway).
ASSUMED_STREAMS = 100
_REASONS = {int(getattr(H2Reason, name)): name for name in dir(H2Reason) if name.isupper()}


def attach(transport, loop, host, first_bytes: bytes) -> "H2Shared":
    """Starts HTTP/2 on an established transport (TLS with ALPN h2, or h2c by prior knowledge)."""
    return H2Shared(_h2.attach_client(transport, None, first_bytes), loop, host)


class H2Shared:
    __slots__ = ("conn", "loop", "host", "reserved", "idle_since", "settled", "__weakref__")

    multiplexed = True
    http_version = "HTTP/2"

    def __init__(self, conn, loop, host) -> None:
        self.conn = conn
        self.loop = loop
        self.host = host
        self.reserved = 0  # streams handed out and not finished
        self.idle_since = loop.time()
        self.settled = False  # a response arrived: the server's SETTINGS are known

    def __repr__(self) -> str:
        return f"<H2Shared reserved={self.reserved} closed={self.conn.is_closed()}>"

    def try_reserve(self) -> bool:
        conn = self.conn
        if conn.is_closed():
            if self.reserved == 0:
                self.host.discard(self)
            return False
        limit = conn.peer_max_concurrent_streams
        if limit is None:  # SETTINGS not here yet: as many as the origin's last connection allowed
            limit = self.host.stream_limit or ASSUMED_STREAMS
        else:
            self.host.stream_limit = limit
        if self.reserved >= limit:
            return False
        self.reserved += 1
        return True

    def release(self) -> None:
        self.reserved -= 1
        self.idle_since = self.loop.time()
        if self.conn.is_closed() and self.reserved == 0:
            self.host.discard(self)
        else:
            self.host.stream_slot_freed()

    def is_dead(self) -> bool:
        return self.conn.is_closed()

    def close(self) -> None:
        self.conn.abort()

    async def aclose(self) -> None:
        await self.conn.aclose()

    async def exchange(self, ex, method: str, target: str, authority: str, fields, content, timeouts) -> None:
        """Runs one request on a new stream; the outcome lands in `ex` (a Refused error asks the
        caller to send it again elsewhere)."""
        body = None
        try:
            # Waiting for a stream slot (and, on a new connection, for the server's SETTINGS) is
            # the pool phase; a connection that has answered and has a free slot opens at once.
            opening = self.conn.request(method, target, fields, authority=authority, end_stream=content is None)
            if self.settled and self.conn.can_open():
                stream = await opening
            else:
                stream = await _bounded(opening, timeouts.pool, "pool")
            body = _H2Body(self, stream, timeouts.read)
            ex._source = body
            if content is not None:
                if content.__class__ is bytes:
                    try:
                        await _bounded(stream.send_data(content, True), timeouts.write, "write")
                    except (H2Error, ConnectionClosedError):
                        pass  # the stream stopped: a response that came early, or the error, follows
                else:
                    body.writer = self.loop.create_task(body.write(ex, content, timeouts.write))
            # The read timeout is a deadline, moved on by each piece that arrives.
            read_timeout = timeouts.read
            loop = self.loop
            async with asyncio.timeout_at(None if read_timeout is None else loop.time() + read_timeout) as cm:
                head = await stream.response()
                ex._set_head(head.status, head.headers, "HTTP/2")
                if not ex._stream:
                    while (piece := await stream.read()) is not None:
                        if not ex._push(piece):
                            raise ex._error  # longer than the limit: the stream is reset
                        if read_timeout is not None:
                            cm.reschedule(loop.time() + read_timeout)
                    ex._end(stream.trailers)
                    body.finish()
            self.settled = True
        except BaseException as exc:
            if body is None:
                self.release()
            else:
                body.finish()
                body.stream.reset()
            if isinstance(exc, asyncio.CancelledError):
                raise
            ex._fail(_client_error(exc, ex, self, timeouts.read))

    def never_heard_http2(self) -> bool:
        """Whether the server has not sent even its SETTINGS yet on an h2c connection opened by
        prior knowledge: then a broken connection means the server does not speak HTTP/2."""
        prior_knowledge = self.host.key[2]
        return prior_knowledge and not self.settled and not getattr(self.conn, "_peer_settings", True)


class _H2Body:
    """A streamed response's body source: the caller's reads pull from the stream."""

    __slots__ = ("shared", "stream", "timeout", "done", "writer")

    pulls = True

    def __init__(self, shared: H2Shared, stream, timeout) -> None:
        self.shared = shared
        self.stream = stream
        self.timeout = timeout
        self.done = False
        self.writer: Optional[asyncio.Task] = None

    async def _pull(self, ex) -> Optional[bytes]:
        try:
            piece = await _bounded(self.stream.read(), self.timeout, "read")
        except asyncio.CancelledError:
            self._abandon(ex)
            raise
        except BaseException as exc:
            self.finish()
            self.stream.reset()
            ex._fail(_client_error(exc, ex, self.shared, self.timeout))
            return None
        if piece is None:
            ex._end(self.stream.trailers)
            self.finish()
        return piece

    def _abandon(self, ex) -> None:
        if not self.done:
            self.stream.close_body()  # RST_STREAM(CANCEL) unless the body had ended
            self.finish()

    def _resume_reading(self) -> None:
        pass  # reads are the backpressure

    def finish(self) -> None:
        if not self.done:
            self.done = True
            writer = self.writer
            if writer is not None and not writer.done():
                writer.cancel()
            self.shared.release()

    async def write(self, ex, content, timeout) -> None:
        stream = self.stream
        try:
            async for chunk in content:
                if not chunk:
                    continue
                if chunk.__class__ is not bytes:
                    chunk = chunk.encode() if isinstance(chunk, str) else bytes(chunk)
                await _bounded(stream.send_data(chunk), timeout, "write")
            await stream.end()
        except asyncio.CancelledError:
            raise
        except (H2Error, ConnectionClosedError):
            pass  # the stream stopped: the response side reports why, or the server answered early
        except BaseException as exc:
            stream.reset()
            ex._fail(exc if not isinstance(exc, _Timeout) else
                     WriteTimeout(f"the request body could not be written for {timeout:g} s",
                                  url=ex.url, method=ex.method))


class _Timeout(Exception):
    pass


async def _bounded(awaitable, timeout, phase: str):
    """Awaits `awaitable` under a deadline `timeout` seconds from now; raises _Timeout(phase)."""
    if timeout is None:
        return await awaitable
    try:
        async with asyncio.timeout_at(asyncio.get_running_loop().time() + timeout):
            return await awaitable
    except TimeoutError:
        raise _Timeout(phase, timeout) from None


def _client_error(exc: BaseException, ex, shared: H2Shared, read_timeout) -> BaseException:
    """The client's error for a failure on a stream."""
    url, method = ex.url, ex.method
    if isinstance(exc, _Timeout):
        phase, timeout = exc.args
        if phase == "write":
            return WriteTimeout(f"the request body could not be written for {timeout:g} s", url=url, method=method)
        if phase == "pool":
            return PoolTimeout(f"no HTTP/2 stream became available within {timeout:g} s", url=url, method=method)
        return ReadTimeout(f"no response bytes for {timeout:g} s", url=url, method=method)
    if isinstance(exc, TimeoutError):  # the read deadline of the response
        waited = "" if read_timeout is None else f" for {read_timeout:g} s"
        return ReadTimeout(f"no response bytes{waited}", url=url, method=method)
    if isinstance(exc, (ConnectionClosedError, H2Error)) and shared.host.pool.closed:
        error: BaseException = ReadError("the client was closed before the response was read to its end",
                                         url=url, method=method)
    elif isinstance(exc, (ConnectionClosedError, H2Error)) and shared.never_heard_http2():
        error = ProtocolError(
            "the server does not speak HTTP/2 by prior knowledge (h2c): the connection broke before "
            "its HTTP/2 SETTINGS arrived, as with an HTTP/1.1-only server; connect without "
            "http2_prior_knowledge", url=url, method=method)
    elif _h2 is not None and isinstance(exc, _h2.StreamRefusedError):
        error = Refused(str(exc))
    elif isinstance(exc, H2StreamError):
        reason = exc.args[1]
        error = ProtocolError(f"the server reset the stream ({_REASONS.get(reason, reason)})", url=url,
                              method=method)
    elif isinstance(exc, ConnectionClosedError):
        error = ReadError(f"the HTTP/2 connection closed: {exc}", url=url, method=method)
    elif isinstance(exc, H2Error):
        error = ProtocolError(f"HTTP/2 protocol error: {exc}", url=url, method=method)
    elif isinstance(exc, (ValueError, TypeError)):
        error = RequestError(f"the request cannot be sent over HTTP/2: {exc}", url=url, method=method)
    else:
        return exc
    error.__cause__ = exc
    return error
