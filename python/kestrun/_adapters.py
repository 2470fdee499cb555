"""Each connection driver's per-request object seen as the `asgi.Exchange` the adapter expects."""

from __future__ import annotations

import asyncio
from typing import Callable, Optional

from kestrun._kestrun import ConnectionClosedError, H1IncompleteMessageError, H2Reason, HeaderMap, KestrunError

# RFC 9113 section 8.2.2: connection-specific fields are never sent on HTTP/2.
_H2_DROPPED = ("connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade")


_GONE = (H1IncompleteMessageError, ConnectionClosedError)


class H1Exchange:
    """An `H1Request` of the HTTP/1 driver as an Exchange.

    The head is held back until the first body write: a response whose first body message is its
    last goes out through `respond` (one encode, one write).
    """

    __slots__ = ("request", "method", "target", "headers", "http_version", "scheme", "client", "server",
                 "_pending")

    def __init__(self, request) -> None:
        self.request = request
        self.method = request.method
        self.target = request.target
        self.headers = request.headers
        self.http_version = request.http_version
        self.scheme = request.scheme
        self.client = request.client
        self.server = request.server
        self._pending: Optional[tuple] = None

    async def read_body(self) -> tuple:
        request = self.request
        try:
            chunk = await request.read()
        except _GONE as exc:
            raise ConnectionResetError(str(exc)) from exc
        return chunk, not request.body_complete

    async def send_head(self, status: int, headers: HeaderMap, content_length: Optional[int], end: bool,
                        trailers: bool) -> None:
        if end or content_length is None:
            # No body, or a streamed one: the head is encoded now and goes out with the first send.
            try:
                self.request.start(status, headers, content_length=content_length,
                                   chunked=content_length is None)
                if end:
                    await self.request.send(b"", more=False)
            except _GONE as exc:
                raise ConnectionResetError(str(exc)) from exc
        else:
            self._pending = (status, headers, content_length)

    async def send_body(self, data: bytes, end: bool) -> None:
        request = self.request
        pending = self._pending
        try:
            if pending is not None:
                self._pending = None
                if end and len(data) == pending[2]:
                    request.respond(pending[0], pending[1], data)
                    return
                request.start(pending[0], pending[1], content_length=pending[2])
            await request.send(data, more=not end)
        except _GONE as exc:
            raise ConnectionResetError(str(exc)) from exc

    async def send_trailers(self, headers: HeaderMap) -> None:
        try:
            await self.request.send_trailers(headers)
        except _GONE as exc:
            raise ConnectionResetError(str(exc)) from exc

    def abort(self) -> None:
        # RFC 9112 section 9.6 / 6.3: a response that cannot be completed is ended by closing the
        # connection, so the client sees it incomplete instead of taking it for a whole message.
        self._pending = None
        abort = getattr(self.request, "abort", None)
        if abort is not None:
            abort()
            return
        transport = self.request.connection.transport_ref()
        if transport is not None:
            transport.close()

    def watch_disconnect(self, callback: Callable[[], None]) -> None:
        waiter = asyncio.ensure_future(self.request.wait_disconnected())
        waiter.add_done_callback(lambda _: callback())


class H2Exchange:
    """An `H2Stream` of the HTTP/2 driver as an Exchange.

    The response head is held back until the first body write so that a whole response goes out
    through `respond` (HEADERS and DATA in the fewest frames and one write).
    """

    __slots__ = ("stream", "method", "target", "headers", "http_version", "scheme", "client", "server",
                 "_pending", "_more")

    def __init__(self, stream, scheme: str, client: Optional[tuple], server: Optional[tuple]) -> None:
        head = stream.head
        self.stream = stream
        self.method = head.method
        self.target = head.path
        self.headers = head.headers
        self.http_version = "2"
        self.scheme = scheme
        self.client = client
        self.server = server
        self._pending: Optional[tuple] = None
        self._more = not head.end_stream

    async def read_body(self) -> tuple:
        if not self._more:
            return b"", False
        try:
            chunk = await self.stream.read()
        except KestrunError as exc:
            # A reset stream or a dead connection: for the application the client is gone. (A
            # malformed body is a stream error the driver already answered with RST_STREAM.)
            raise ConnectionResetError(str(exc)) from exc
        if chunk is None:
            self._more = False
            return b"", False
        return chunk, True

    async def send_head(self, status: int, headers: HeaderMap, content_length: Optional[int], end: bool,
                        trailers: bool) -> None:
        for name in _H2_DROPPED:
            if name in headers:
                headers = HeaderMap([(k, v) for k, v in headers.items() if k not in _H2_DROPPED])
                break
        if end:
            try:
                await self.stream.send_head(status, headers, end_stream=True)
            except KestrunError as exc:
                raise ConnectionResetError(str(exc)) from exc
        else:
            self._pending = (status, headers)

    async def send_body(self, data: bytes, end: bool) -> None:
        stream = self.stream
        pending = self._pending
        try:
            if pending is not None:
                self._pending = None
                if end:
                    await stream.respond(pending[0], pending[1], data)
                    return
                await stream.send_head(pending[0], pending[1])
            await stream.send_data(data, end_stream=end)
        except KestrunError as exc:
            raise ConnectionResetError(str(exc)) from exc

    async def send_trailers(self, headers: HeaderMap) -> None:
        pending = self._pending
        try:
            if pending is not None:
                self._pending = None
                await self.stream.send_head(pending[0], pending[1])
            await self.stream.send_trailers(headers)
        except KestrunError as exc:
            raise ConnectionResetError(str(exc)) from exc

    def abort(self) -> None:
        self._pending = None
        self.stream.reset(H2Reason.INTERNAL_ERROR)  # RFC 9113 section 8.1: an incomplete response

    def watch_disconnect(self, callback: Callable[[], None]) -> None:
        add = getattr(self.stream, "add_stop_callback", None)
        if add is not None:
            add(callback)
