"""Each connection driver's per-request object seen as the `asgi.Exchange` the adapter expects."""

from __future__ import annotations

from typing import Any, Awaitable, Callable, Optional

from kestrun._h1_server import H1Request
from kestrun._kestrun import (
    H2_CONNECTION_SPECIFIC_FIELDS,
    ConnectionClosedError,
    H1IncompleteMessageError,
    H2Reason,
    HeaderMap,
    KestrunError,
)
from kestrun.asgi import tls_extension

# RFC 9113 section 8.2.2: connection-specific fields are never sent on HTTP/2.
_H2_DROPPED = H2_CONNECTION_SPECIFIC_FIELDS


_GONE = (H1IncompleteMessageError, ConnectionClosedError)


class H1Exchange(H1Request):
    """An `H1Request` of the HTTP/1 driver that is also an Exchange: the driver creates it in place of a
    plain request (`H1Server(..., request_class=H1Exchange)`), so a request is one object. The request
    facts (`method`, `target`, `headers`, `http_version`, `scheme`, `client`, `server`) and `abort()`
    are the request's own."""

    __slots__ = ()

    async def read_body(self) -> tuple:
        try:
            chunk = await self.read()
        except _GONE as exc:
            raise ConnectionResetError(str(exc)) from exc
        return chunk, not self._body_done

    def respond(self, status: int, headers: Optional[HeaderMap] = None, body: bytes = b"") -> None:
        # Synchronous: the driver writes the whole response at once (no awaitable to return). What
        # H1Request.respond does, without its frame: this runs once per request.
        try:
            head = self._claim(status, headers, len(body), False)
            conn = self.connection
            conn._transport.write(conn.codec.serialize_head_and_body(head, body) if body else head)
            conn._response_done(self)
        except _GONE as exc:
            raise ConnectionResetError(str(exc)) from exc

    async def send_head(self, status: int, headers: HeaderMap, content_length: Optional[int], end: bool,
                        trailers: bool) -> None:
        # The driver holds the encoded head and writes it with the first send (one write).
        try:
            self.start(status, headers, content_length=content_length, chunked=content_length is None and not end)
            if end:
                await self.send(b"", more=False)
        except _GONE as exc:
            raise ConnectionResetError(str(exc)) from exc

    async def send_body(self, data: bytes, end: bool) -> None:
        try:
            await self.send(data, more=not end)
        except _GONE as exc:
            raise ConnectionResetError(str(exc)) from exc

    async def send_trailers(self, headers: HeaderMap) -> None:
        try:
            await H1Request.send_trailers(self, headers)
        except _GONE as exc:
            raise ConnectionResetError(str(exc)) from exc

    @property
    def tls(self) -> Optional[dict]:
        ssl_object = self.connection._transport.get_extra_info("ssl_object")
        return tls_extension(ssl_object) if ssl_object is not None else None

    def send_informational(self, status: int, headers: HeaderMap) -> bool:
        try:
            return H1Request.send_informational(self, status, headers)  # False for HTTP/1.0 clients
        except _GONE as exc:
            raise ConnectionResetError(str(exc)) from exc

    async def send_file(self, status: int, headers: HeaderMap, file: Any, offset: int, count: int) -> None:
        try:
            await self.respond_file(status, headers, file, offset, count)
        except _GONE as exc:
            raise ConnectionResetError(str(exc)) from exc

    # abort(): the request's own. RFC 9112 sections 6.3 and 9.6: a response that cannot be completed
    # is ended by closing the connection, so the client sees it incomplete instead of taking it for a
    # whole message.

    def watch_disconnect(self, callback: Callable[[], None]) -> None:
        self.on_disconnect(callback)


class H2Exchange:
    """An `H2Stream` of the HTTP/2 driver as an Exchange."""

    __slots__ = ("stream", "method", "target", "headers", "http_version", "scheme", "client", "server", "_more")

    def __init__(self, stream, scheme: str, client: Optional[tuple], server: Optional[tuple]) -> None:
        head = stream.head
        self.stream = stream
        self.method = head.method
        self.target = head.path or ""  # CONNECT has no :path
        self.headers = _with_host(head.headers, head.authority)
        self.http_version = "2"
        self.scheme = scheme
        self.client = client
        self.server = server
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

    def respond(self, status: int, headers: HeaderMap, body: bytes) -> Optional[Awaitable[None]]:
        # Synchronous when the flow-control windows take the whole response (the usual case); else
        # the awaitable that sends the rest.
        try:
            sent = self.stream.respond_nowait(status, _h2_fields(headers), body)
        except KestrunError as exc:
            raise ConnectionResetError(str(exc)) from exc
        return None if sent is None else self.send_body(body[sent:], True)

    async def send_head(self, status: int, headers: HeaderMap, content_length: Optional[int], end: bool,
                        trailers: bool) -> None:
        try:
            await self.stream.send_head(status, _h2_fields(headers), end_stream=end)
        except KestrunError as exc:
            raise ConnectionResetError(str(exc)) from exc

    def send_informational(self, status: int, headers: HeaderMap) -> bool:
        try:
            return self.stream.send_informational(status, _h2_fields(headers))
        except KestrunError as exc:
            raise ConnectionResetError(str(exc)) from exc

    async def send_body(self, data: bytes, end: bool) -> None:
        try:
            await self.stream.send_data(data, end_stream=end)
        except KestrunError as exc:
            raise ConnectionResetError(str(exc)) from exc

    async def send_trailers(self, headers: HeaderMap) -> None:
        try:
            await self.stream.send_trailers(headers)
        except KestrunError as exc:
            raise ConnectionResetError(str(exc)) from exc

    def abort(self) -> None:
        self.stream.reset(H2Reason.INTERNAL_ERROR)  # RFC 9113 section 8.1: an incomplete response

    def watch_disconnect(self, callback: Callable[[], None]) -> None:
        add = getattr(self.stream, "add_stop_callback", None)
        if add is not None:
            add(callback)


def _with_host(headers: HeaderMap, authority: Optional[str]) -> HeaderMap:
    """The request fields with :authority presented as `host`, as HTTP/1.1 would carry it (RFC 9113
    section 8.3.1; ASGI asks for it): first, unless a `host` field came too.

    A `host` field that disagrees with :authority is kept beside it, so the request carries two hosts
    and the adapter's Host check refuses it (400): an application that trusts `host` must not see a
    value the request's own authority contradicts (RFC 9113 section 8.3.1: they must be the same)."""
    if authority is None:
        return headers
    if "host" not in headers:
        return HeaderMap([("host", authority), *headers.raw_items()])
    hosts = headers.get_all("host")
    if len(hosts) == 1 and hosts[0].decode("latin-1").lower() == authority.lower():
        return headers
    return HeaderMap([("host", authority), *headers.raw_items()])


def _h2_fields(headers: HeaderMap) -> HeaderMap:
    """RFC 9113 section 8.2.2: connection-specific fields are never sent on HTTP/2."""
    for name in _H2_DROPPED:
        if name in headers:
            return HeaderMap([(k, v) for k, v in headers.items() if k not in _H2_DROPPED])
    return headers
