"""One request/response exchange as the connection drivers fill it and the client reads it.

A driver sets the head, pushes body pieces, and ends or fails the exchange, all from its protocol
callbacks; the client awaits `_ready` (resolved when the head arrived for a streamed response, when
the whole body arrived otherwise) and then reads. Errors travel in `_error`, never as exceptions set
on futures, so a response nobody reads never logs "exception was never retrieved".

The public `Response` subclasses this class, so a request costs one object and one future.
"""

from __future__ import annotations

import asyncio
from collections import deque
from typing import Any, Optional

from kestrun._errors import ResponseTooLarge
from kestrun._kestrun import HeaderMap

# Streamed responses: the driver stops reading the socket above HIGH buffered bytes and resumes
# below LOW, so a slow consumer holds at most about HIGH bytes plus one read.
HIGH_WATER = 1 << 20
LOW_WATER = 1 << 18


class StaleConnection(Exception):
    """The server closed a reused keep-alive connection before answering (RFC 9112 section 9.3.1);
    the request may be sent again on a fresh connection when that cannot repeat an effect."""


class Refused(Exception):
    """The server did not process the request (an HTTP/2 stream refused or above a GOAWAY's last
    stream id, RFC 9113 section 8.7): it may be sent again on another connection."""


def final_status_line(head_bytes: bytes) -> Optional[bytes]:
    """The status line of the final response in the bytes an HTTP/1.x response head arrived in,
    past any interim (1xx) heads that came first (RFC 9112 section 4), or None."""
    begin = 0
    while head_bytes.startswith(b"1", begin + 9):  # an interim response's head comes first
        after = head_bytes.find(b"\r\n\r\n", begin)
        if after < 0:
            break
        begin = after + 4
    end = head_bytes.find(b"\r\n", begin, begin + 1024)
    return head_bytes[begin:end] if end > 0 else None


class Exchange:
    __slots__ = ("status_code", "_fields", "http_version", "trailers", "url", "method", "_pieces",
                 "_buffered", "_done", "_error", "_waiter", "_ready", "_source", "_stream", "_limit",
                 "_head_bytes", "_expect",
                 "__weakref__")

    # Set with the head, which arrives before the exchange is handed to its reader. The public
    # `Response.headers` is a text view over `_fields`, made when first asked for.
    _fields: HeaderMap
    trailers: Optional[HeaderMap]

    def __init__(self, url: str, method: str, stream: bool, ready: asyncio.Future[None]) -> None:
        self.url = url
        self.method = method
        self.status_code = 0
        self._fields = None  # type: ignore[assignment]  # until the head arrives
        self.http_version = ""
        self.trailers = None
        self._pieces: deque[bytes] = deque()
        self._buffered = 0
        self._done = False
        self._error: Optional[BaseException] = None
        self._waiter: Optional[asyncio.Future[None]] = None
        self._ready = ready  # a future: resolved with None, never with an exception
        # The driver object: `pulls` (False: it pushes pieces; True: `await _pull(exchange)` reads
        # the next one), `_resume_reading()`, `_abandon(exchange)`.
        self._source: Any = None
        self._stream = stream
        self._head_bytes: Optional[bytes] = None  # HTTP/1.x: the bytes the head came in (see final_status_line)
        self._expect = False  # HTTP/1.x: sent with "Expect: 100-continue", the body held back
        self._limit: Optional[int] = None  # the most body bytes held at once (a body read whole)

    # ---- driver side ----

    def _set_head(self, status: int, headers: HeaderMap, http_version: str) -> None:
        self.status_code = status
        self._fields = headers
        self.http_version = http_version
        if self._stream and not self._ready.done():
            self._ready.set_result(None)

    def _push(self, piece: bytes) -> bool:
        """Adds a body piece; False when the body grew past the limit and the exchange failed
        (with ResponseTooLarge): the driver then drops the connection or stream."""
        self._pieces.append(piece)
        self._buffered += len(piece)
        limit = self._limit
        if limit is not None and self._buffered > limit:
            self._pieces.clear()
            self._buffered = 0
            self._fail(ResponseTooLarge(f"the response body is longer than max_body_size ({limit} bytes)",
                                        url=self.url, method=self.method))
            return False
        waiter = self._waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)
        return True

    def _end(self, trailers: Optional[HeaderMap]) -> None:
        self.trailers = trailers
        self._done = True
        self._source = None
        self._wake()

    def _fail(self, error: BaseException) -> None:
        if self._done:
            return
        self._error = error
        self._done = True
        self._source = None
        self._wake()

    def _wake(self) -> None:
        if not self._ready.done():
            self._ready.set_result(None)
        waiter = self._waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    # ---- consumer side ----

    async def _next_piece(self) -> Optional[bytes]:
        """The next body piece, or None at the end; raises the exchange's error."""
        while True:
            pieces = self._pieces
            if pieces:
                piece = pieces.popleft()
                self._buffered -= len(piece)
                source = self._source
                if source is not None and self._buffered < LOW_WATER:
                    source._resume_reading()
                return piece
            if self._error is not None:
                raise self._error
            if self._done:
                return None
            source = self._source
            if source is not None and source.pulls:
                # A source that reads on demand (an HTTP/2 stream): its reads are the backpressure.
                piece = await source._pull(self)
                if piece is None:
                    continue  # the source ended or failed the exchange
                return piece
            self._waiter = self._ready.get_loop().create_future()
            try:
                await self._waiter
            finally:
                self._waiter = None

    def _abandon(self) -> None:
        """The consumer stops reading before the end: the driver drops the connection or stream."""
        source = self._source
        if source is not None and not self._done:
            self._source = None
            source._abandon(self)
        self._done = True
        self._pieces.clear()
        self._buffered = 0
