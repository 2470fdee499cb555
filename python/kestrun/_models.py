"""`Headers` (a text view over a `HeaderMap`) and `Request` (what a request hook, an auth flow or a
transport sees of one request).

Parsed heads arrive as native `HeaderMap`s with `bytes` values; `Headers` decodes a value only when it
is read, so a response whose headers nobody reads costs nothing here.
"""

from __future__ import annotations

from typing import Any, Iterable, Iterator, Mapping, MutableMapping, Optional, Union

from kestrun._kestrun import HeaderMap

__all__ = ["Headers", "Request", "decode_value"]

HeaderSource = Union[None, "Headers", HeaderMap, Mapping[Any, Any], Iterable[tuple[Any, Any]]]


def decode_value(value: bytes) -> str:
    """A field value as text: ASCII or UTF-8 when it is valid as such, else Latin-1 (every byte
    maps to one character, so nothing is lost; RFC 9110 section 5.5)."""
    try:
        return value.decode("ascii")
    except UnicodeDecodeError:
        try:
            return value.decode("utf-8")
        except UnicodeDecodeError:
            return value.decode("latin-1")


def to_header_map(headers: HeaderSource) -> HeaderMap:
    """A new `HeaderMap` holding `headers` (any of the forms `Headers` accepts)."""
    if headers is None:
        return HeaderMap()
    if isinstance(headers, Headers):
        return HeaderMap(headers._map)
    if isinstance(headers, HeaderMap):
        return HeaderMap(headers)
    if isinstance(headers, Mapping):
        return HeaderMap(list(headers.items()))
    return HeaderMap(list(headers))


class Headers(MutableMapping[str, str]):
    """Case-insensitive, multi-valued header fields with `str` values. `get()` and `[]` of a
    repeated field join its values with ", " (RFC 9110 section 5.3); `get_list()` and
    `multi_items()` keep them apart; `raw` keeps the bytes."""

    __slots__ = ("_map",)

    def __init__(self, headers: HeaderSource = None) -> None:
        # A HeaderMap handed in is viewed, not copied: a response's parsed head is the map itself.
        self._map = headers if isinstance(headers, HeaderMap) else to_header_map(headers)

    @property
    def raw(self) -> list[tuple[bytes, bytes]]:
        return self._map.raw_items()

    def get_list(self, key: str, split_commas: bool = False) -> list[str]:
        values = [decode_value(v) for v in self._map.get_all(key)]
        if not split_commas:
            return values
        return [part.strip() for value in values for part in value.split(",")]

    def multi_items(self) -> list[tuple[str, str]]:
        return [(name, decode_value(value)) for name, value in self._map.items()]

    def items(self) -> list[tuple[str, str]]:  # type: ignore[override]
        return [(name, self[name]) for name in self._map.keys()]

    def keys(self) -> list[str]:  # type: ignore[override]
        return self._map.keys()

    def values(self) -> list[str]:  # type: ignore[override]
        return [self[name] for name in self._map.keys()]

    def get(self, key: str, default: Any = None) -> Any:
        values = self._map.get_all(key)
        if not values:
            return default
        if len(values) == 1:
            return decode_value(values[0])
        return ", ".join(decode_value(v) for v in values)

    def __getitem__(self, key: str) -> str:
        value = self.get(key)
        if value is None:
            raise KeyError(key.lower())
        return value

    def __setitem__(self, key: str, value: Union[str, bytes]) -> None:
        self._map[key] = value

    def __delitem__(self, key: str) -> None:
        del self._map[key]

    def add(self, key: str, value: Union[str, bytes]) -> None:
        self._map.add(key, value)

    def __contains__(self, key: object) -> bool:
        return key in self._map

    def __iter__(self) -> Iterator[str]:
        return iter(self._map.keys())

    def __len__(self) -> int:
        return len(self._map.keys())

    def copy(self) -> "Headers":
        return Headers(HeaderMap(self._map))

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Headers):
            other_items = other.multi_items()
        elif isinstance(other, (HeaderMap, Mapping, list)):
            try:
                other_items = Headers(to_header_map(other)).multi_items()
            except (TypeError, ValueError):
                return False
        else:
            return NotImplemented
        return sorted(self.multi_items()) == sorted(other_items)

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        items = self.multi_items()
        shown = [(n, "[secure]" if n in ("authorization", "proxy-authorization") else v) for n, v in items]
        if len({n for n, _ in items}) == len(items):
            return f"Headers({dict(shown)!r})"
        return f"Headers({shown!r})"


class Request:
    """One request as hooks, auth flows and transports see it: `method`, `url` (text), `headers`
    (the client's default fields merged with the request's own; Host, URL credentials and proxy
    credentials are added when it is sent) and the body (`content`, or `stream`: bytes, an iterable
    or an async iterable of bytes)."""

    __slots__ = ("method", "url", "stream", "_extensions", "_content", "_headers", "_defaults", "_extra",
                 "_jar_cookie")

    def __init__(self, method: str, url: str, *, headers: HeaderSource = None,
                 content: Any = None, extensions: Optional[dict] = None) -> None:
        self._init(method.upper(), str(url), None, to_header_map(headers), _body(content))
        if extensions is not None:
            self.extensions = extensions

    def _init(self, method: str, url: str, defaults: Optional[HeaderMap], extra: Optional[HeaderMap],
              content: Any) -> None:
        self.method = method
        self.url = url
        self.stream = content
        self._extensions: Optional[dict] = None  # made when first asked for: most requests never are
        self._content = content if content is None or content.__class__ is bytes else None
        # The merged `headers` are made when first asked for; until then sending merges the
        # client's cached per-origin fields with `_extra`, as a request nobody looks at needs.
        self._headers: Optional[Headers] = None
        self._defaults = defaults
        self._extra = extra
        self._jar_cookie = False  # the Cookie field came from the client's jar, for this URL

    @classmethod
    def _from_client(cls, method: str, url: str, defaults: Optional[HeaderMap], extra: Optional[HeaderMap],
                     content: Any) -> "Request":
        request = cls.__new__(cls)
        request._init(method, url, defaults, extra, content)
        return request

    @property
    def extensions(self) -> dict:
        extensions = self._extensions
        if extensions is None:
            extensions = self._extensions = {}
        return extensions

    @extensions.setter
    def extensions(self, value: dict) -> None:
        self._extensions = value

    @property
    def headers(self) -> Headers:
        headers = self._headers
        if headers is None:
            fields = HeaderMap() if self._defaults is None else HeaderMap(self._defaults)
            if self._extra is not None:
                merge_fields(fields, self._extra)
            headers = self._headers = Headers(fields)
        return headers

    @headers.setter
    def headers(self, value: HeaderSource) -> None:
        self._headers = value if isinstance(value, Headers) else Headers(to_header_map(value))

    def _has_field(self, name: str) -> bool:
        headers = self._headers
        if headers is not None:
            return name in headers
        return (self._extra is not None and name in self._extra) or \
            (self._defaults is not None and name in self._defaults)

    def _set_field(self, name: str, value: str) -> None:
        """Sets a field without making the merged `headers` (the sender merges `_extra`)."""
        headers = self._headers
        if headers is not None:
            headers[name] = value
        else:
            if self._extra is None:
                self._extra = HeaderMap()
            self._extra[name] = value

    def _fields_to_send(self) -> Optional[HeaderMap]:
        """What the sender merges over the per-origin fields: the request's own fields."""
        headers = self._headers
        return self._extra if headers is None else headers._map

    @property
    def content(self) -> bytes:
        if self._content is None:
            if self.stream is None:
                return b""
            raise RuntimeError("the request body is a stream: call `await request.aread()` (or "
                               "`request.read()` for a sync iterable) first")
        return self._content

    def read(self) -> bytes:
        if self._content is None:
            if hasattr(self.stream, "__aiter__"):
                raise RuntimeError("the request body is an async iterator: use `await request.aread()`")
            self._content = b"".join(_as_bytes(p) for p in (self.stream or ()))
            self.stream = self._content
        return self._content

    async def aread(self) -> bytes:
        if self._content is None:
            if hasattr(self.stream, "__aiter__"):
                self._content = b"".join([_as_bytes(p) async for p in self.stream])
                self.stream = self._content
            else:
                return self.read()
        return self._content

    def __repr__(self) -> str:
        from kestrun._errors import redact_url
        return f"<Request({self.method!r}, {redact_url(self.url)!r})>"


def merge_fields(into: HeaderMap, extra: HeaderMap) -> None:
    """Fields of `extra` replace the fields of the same name in `into`."""
    for name in extra.keys():
        values = extra.get_all(name)
        into[name] = values[0]
        for value in values[1:]:
            into.add(name, value)


def _body(content: Any) -> Any:
    if isinstance(content, str):
        return content.encode()
    if isinstance(content, (bytearray, memoryview)):
        return bytes(content)
    return content


def _as_bytes(piece: Any) -> bytes:
    return piece if piece.__class__ is bytes else piece.encode() if isinstance(piece, str) else bytes(piece)
