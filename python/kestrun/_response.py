"""What `Response` offers on top of the exchange a driver fills: text headers, the request, timing,
content decoding, and the ways to read the body (`aiter_raw`, `aiter_bytes`, `aiter_text`,
`aiter_lines`, and their synchronous twins for `SyncClient`).

The body pieces a driver pushes are the bytes on the wire (after transfer framing). A response with
a Content-Encoding gets a decoder when its body is first read; one without never looks for one.
"""

from __future__ import annotations

import codecs
import datetime
import http
import json as jsonlib
from typing import Any, AsyncIterator, Callable, Iterator, Optional

from kestrun._decoders import Decoder, decoder_for
from kestrun._exchange import Exchange, final_status_line
from kestrun._models import Headers, Request

__all__ = ["ResponseFeatures", "standard_reason"]


def standard_reason(status: int) -> str:
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return ""


class ResponseFeatures(Exchange):
    """The reading side of `Response` (which adds construction, the connection's end and
    `raise_for_status`)."""

    __slots__ = ("_content", "_closed", "_encoding", "_text", "_num_bytes", "_started",
                 "_elapsed", "_headers_view", "_portal", "_request")

    _content: Optional[bytes]
    _closed: bool
    _encoding: Optional[str]
    _text: Optional[str]
    _num_bytes: int
    _started: float
    _elapsed: Optional[float]
    _headers_view: Optional[Headers]
    _portal: Any
    _request: Optional[Request]

    # ---- the head ----

    @property
    def headers(self) -> Headers:
        view = self._headers_view
        if view is None:
            view = self._headers_view = Headers(self._fields)
        return view

    @property
    def reason_phrase(self) -> str:
        """The reason phrase as the server sent it (HTTP/1.x), else the standard one."""
        head = self._head_bytes
        line = None if head is None else final_status_line(head)
        # "HTTP/1.1 200 OK": the version, a space, three digits, a space, the phrase (RFC 9112
        # section 4); a line of another status is an interim response's.
        if line and line[9:12] == b"%03d" % self.status_code:
            return line[13:].decode("latin-1")
        return standard_reason(self.status_code)

    @property
    def request(self) -> Request:
        request = self._request
        if request is None:
            raise RuntimeError("this response has no request (it was not sent by a client)")
        return request

    @request.setter
    def request(self, value: Request) -> None:
        self._request = value

    @property
    def is_informational(self) -> bool:
        return 100 <= self.status_code < 200

    @property
    def is_error(self) -> bool:
        return 400 <= self.status_code < 600

    @property
    def is_client_error(self) -> bool:
        return 400 <= self.status_code < 500

    @property
    def is_server_error(self) -> bool:
        return 500 <= self.status_code < 600

    @property
    def elapsed(self) -> datetime.timedelta:
        """Time from sending the request to the end of the response (read or closed)."""
        if self._elapsed is None:
            raise RuntimeError("'.elapsed' may only be read after the response has been read or closed")
        return datetime.timedelta(seconds=self._elapsed)

    @property
    def num_bytes_downloaded(self) -> int:
        """Body bytes received so far, as they came (before content decoding)."""
        return self._num_bytes

    @property
    def cookies(self) -> Any:
        from kestrun._cookies import Cookies
        cookies = Cookies()
        if self._request is not None:
            cookies.extract_cookies(self)
        return cookies

    # ---- text ----

    @property
    def charset_encoding(self) -> Optional[str]:
        content_type = self._fields.get("content-type")
        if content_type:
            for param in content_type.decode("latin-1").split(";")[1:]:
                name, _, value = param.partition("=")
                if name.strip().lower() == "charset":
                    try:
                        return codecs.lookup(value.strip().strip('"\'')).name
                    except LookupError:
                        return None
        return None

    @property
    def encoding(self) -> str:
        """The body's text encoding: as set, else the Content-Type charset, else UTF-8."""
        encoding = self._encoding
        if encoding is None:
            encoding = self.charset_encoding or "utf-8"
        return encoding

    @encoding.setter
    def encoding(self, value: str) -> None:
        if self._text is not None:
            raise ValueError("the encoding cannot be set after `text` was read")
        codecs.lookup(value)
        self._encoding = value

    @property
    def text(self) -> str:
        text = self._text
        if text is None:
            text = self._text = self.content.decode(self.encoding, errors="replace")
        return text

    @property
    def content(self) -> bytes:
        if self._content is None:
            raise RuntimeError("the body of a streamed response is not read yet: call `await response.aread()`")
        return self._content

    def json(self, **kwargs: Any) -> Any:
        return jsonlib.loads(self.content, **kwargs)

    # ---- decoding ----

    def _decoder(self) -> Optional[Decoder]:
        encoding = self._fields.get("content-encoding")
        return None if encoding is None else decoder_for(encoding)

    def _decode_whole(self, raw: bytes) -> bytes:
        """The content of a body read at once (`raw` is what came)."""
        self._num_bytes = len(raw)
        encoding = self._fields.get("content-encoding")
        if encoding is not None:
            decoder = decoder_for(encoding)
            if decoder is not None:
                return decoder.decode(raw) + decoder.flush()
        return raw

    # ---- reading ----

    def _raw_pieces(self) -> AsyncIterator[bytes]:
        raise NotImplementedError  # Response

    async def aiter_raw(self, chunk_size: Optional[int] = None) -> AsyncIterator[bytes]:
        """The body as it came, before content decoding."""
        if self._content is not None:
            raise RuntimeError("the raw body is gone: the response was read already")
        async for piece in _rechunk(self._raw_pieces(), chunk_size):
            yield piece

    async def aiter_bytes(self, chunk_size: Optional[int] = None) -> AsyncIterator[bytes]:
        """The body decoded by its Content-Encoding, in the pieces it arrived in, or in
        `chunk_size` pieces (the last may be shorter). A fully read response yields its content."""
        async for piece in _rechunk(self._decoded_pieces(), chunk_size):
            yield piece

    async def _decoded_pieces(self) -> AsyncIterator[bytes]:
        content = self._content
        if content is not None:
            if content:
                yield content
            return
        decoder = self._decoder() if "content-encoding" in self._fields else None
        if decoder is None:
            async for piece in self._raw_pieces():
                yield piece
            return
        async for piece in self._raw_pieces():
            piece = decoder.decode(piece)
            if piece:
                yield piece
        tail = decoder.flush()
        if tail:
            yield tail

    async def aiter_text(self, chunk_size: Optional[int] = None) -> AsyncIterator[str]:
        decoder = codecs.getincrementaldecoder(self.encoding)(errors="replace")
        async for piece in self.aiter_bytes(chunk_size):
            text = decoder.decode(piece)
            if text:
                yield text
        text = decoder.decode(b"", True)
        if text:
            yield text

    async def aiter_lines(self) -> AsyncIterator[str]:
        """The body's text line by line, without the line ends (\\n, \\r\\n or \\r)."""
        lines = _LineSplitter()
        async for text in self.aiter_text():
            for line in lines.feed(text):
                yield line
        for line in lines.flush():
            yield line

    # ---- synchronous reading (SyncClient) ----

    def _sync_iter(self, agen: AsyncIterator[Any]) -> Iterator[Any]:
        portal = self._portal
        if portal is None:
            raise RuntimeError("use the `aiter_*` methods with an asynchronous client")
        return portal.iterate(agen)

    def read(self) -> bytes:
        if self._content is None:
            self._sync_call(self.aread)  # type: ignore[attr-defined]
        return self.content

    def iter_bytes(self, chunk_size: Optional[int] = None) -> Iterator[bytes]:
        return self._sync_iter(self.aiter_bytes(chunk_size))

    def iter_raw(self, chunk_size: Optional[int] = None) -> Iterator[bytes]:
        return self._sync_iter(self.aiter_raw(chunk_size))

    def iter_text(self, chunk_size: Optional[int] = None) -> Iterator[str]:
        return self._sync_iter(self.aiter_text(chunk_size))

    def iter_lines(self) -> Iterator[str]:
        return self._sync_iter(self.aiter_lines())

    def close(self) -> None:
        if not self._closed:
            self._sync_call(self.aclose)  # type: ignore[attr-defined]

    def _sync_call(self, method: Callable[[], Any]) -> Any:
        portal = self._portal
        if portal is None:
            raise RuntimeError("use `await response.aread()` / `aclose()` with an asynchronous client")
        return portal.call(method())


async def _rechunk(pieces: AsyncIterator[bytes], size: Optional[int]) -> AsyncIterator[bytes]:
    if size is None:
        async for piece in pieces:
            yield piece
        return
    if size <= 0:
        raise ValueError("chunk_size must be positive")
    pending = bytearray()
    async for piece in pieces:
        pending += piece
        while len(pending) >= size:
            yield bytes(pending[:size])
            del pending[:size]
    if pending:
        yield bytes(pending)


class _LineSplitter:
    """Splits text arriving in pieces into lines; a "\\r\\n" split between two pieces is one end."""

    def __init__(self) -> None:
        self._partial: list[str] = []
        self._trailing_cr = False

    def feed(self, text: str) -> list[str]:
        if self._trailing_cr:
            text = "\r" + text
            self._trailing_cr = False
        if text.endswith("\r"):
            self._trailing_cr = True
            text = text[:-1]
        if not text:
            return []
        ends_line = text[-1] in "\r\n"
        lines = text.splitlines()
        if len(lines) == 1 and not ends_line:
            self._partial.append(lines[0])
            return []
        if self._partial:
            lines[0] = "".join(self._partial) + lines[0]
            self._partial = []
        if not ends_line:
            self._partial = [lines.pop()]
        return lines

    def flush(self) -> list[str]:
        if not self._partial and not self._trailing_cr:
            return []
        line = "".join(self._partial)
        self._partial = []
        self._trailing_cr = False
        return [line]
