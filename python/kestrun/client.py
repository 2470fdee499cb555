"""`kestrun.Client`: the asynchronous HTTP client.

    async with kestrun.Client(base_url="https://example.org", timeout=10) as client:
        response = await client.get("/items", params={"page": 2})
        response.raise_for_status()
        items = response.json()

        async with client.stream("GET", "/big") as response:
            async for piece in response.aiter_bytes():
                ...

Connections are pooled per origin (HTTP/1.1 keep-alive; HTTP/2 multiplexing when the server
offers it by ALPN, or with `http2_prior_knowledge` for http:// URLs). Proxies come from the
environment (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY) unless `proxy` says otherwise.
"""

from __future__ import annotations

import asyncio
import codecs
import contextlib
import http
import json as jsonlib
import ssl
from typing import Any, AsyncIterator, Mapping, Optional, Union
from urllib.parse import urlencode, urljoin, urlsplit, urlunsplit

from kestrun import _kestrun
from kestrun._destination import ProxySelector, Target, make_ssl_context, parse_url
from kestrun._errors import (
    ConnectError,
    HTTPStatusError,
    ReadError,
    RequestError,
    TooManyRedirects,
    redact_url,
)
from kestrun._exchange import Exchange
from kestrun import _h2_client
from kestrun._exchange import Refused, StaleConnection
from kestrun._kestrun import HeaderMap
from kestrun._pool import Pool

__all__ = ["Client", "Limits", "Response", "Timeout"]

USER_AGENT = f"kestrun/{_kestrun.__version__}"
_UNSET: Any = object()
# Methods that may be sent again after a connection failed under them (RFC 9110 section 9.2.2).
IDEMPOTENT = frozenset({"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
REDIRECTS = frozenset({301, 302, 303, 307, 308})


class Timeout:
    """Per-phase timeouts in seconds (None: no limit). `Timeout(5)` sets all four phases;
    keywords override one phase: `Timeout(5, connect=1)`."""

    __slots__ = ("connect", "read", "write", "pool")
    connect: Optional[float]
    read: Optional[float]
    write: Optional[float]
    pool: Optional[float]

    def __init__(self, timeout: Union[float, Timeout, None] = _UNSET, *, connect: Optional[float] = _UNSET,
                 read: Optional[float] = _UNSET, write: Optional[float] = _UNSET,
                 pool: Optional[float] = _UNSET) -> None:
        if isinstance(timeout, Timeout):
            base = timeout
            self.connect, self.read, self.write, self.pool = base.connect, base.read, base.write, base.pool
        else:
            every = 5.0 if timeout is _UNSET else timeout
            self.connect = self.read = self.write = self.pool = every
        if connect is not _UNSET:
            self.connect = connect
        if read is not _UNSET:
            self.read = read
        if write is not _UNSET:
            self.write = write
        if pool is not _UNSET:
            self.pool = pool
        for phase in self.__slots__:
            value = getattr(self, phase)
            if value is not None and (not isinstance(value, (int, float)) or value < 0):
                raise ValueError(f"timeout {phase} must be a non-negative number or None")

    def __eq__(self, other) -> bool:
        return isinstance(other, Timeout) and all(
            getattr(self, p) == getattr(other, p) for p in self.__slots__)

    def __repr__(self) -> str:
        return (f"Timeout(connect={self.connect}, read={self.read}, write={self.write}, "
                f"pool={self.pool})")


def _timeout(value) -> Timeout:
    return value if isinstance(value, Timeout) else Timeout(value)


class Limits:
    """Connection limits: `max_connections` open at once (all origins), `max_idle_per_host` kept
    alive per origin, and `idle_expiry` seconds after which an idle connection is not reused."""

    __slots__ = ("max_connections", "max_idle_per_host", "idle_expiry")

    def __init__(self, max_connections: int = 100, max_idle_per_host: int = 100,
                 idle_expiry: float = 15.0) -> None:
        if max_connections < 1 or max_idle_per_host < 0 or idle_expiry < 0:
            raise ValueError("limits must be positive")
        self.max_connections = max_connections
        self.max_idle_per_host = max_idle_per_host
        self.idle_expiry = idle_expiry

    def __repr__(self) -> str:
        return (f"Limits(max_connections={self.max_connections}, max_idle_per_host="
                f"{self.max_idle_per_host}, idle_expiry={self.idle_expiry})")


class Response(Exchange):
    """An HTTP response: status, headers, body (whole, or streamed with `client.stream`)."""

    __slots__ = ("_content", "_closed", "history")

    def __init__(self, url: str, method: str, stream: bool, ready) -> None:
        Exchange.__init__(self, url, method, stream, ready)
        self._content: Optional[bytes] = None
        self._closed = False
        self.history: list = []

    @property
    def reason_phrase(self) -> str:
        try:
            return http.HTTPStatus(self.status_code).phrase
        except ValueError:
            return ""

    @property
    def is_success(self) -> bool:
        return 200 <= self.status_code < 300

    @property
    def is_redirect(self) -> bool:
        return self.status_code in REDIRECTS and "location" in self.headers

    @property
    def content(self) -> bytes:
        if self._content is None:
            raise RuntimeError("the body of a streamed response is not read yet: call `await response.aread()`")
        return self._content

    @property
    def encoding(self) -> str:
        content_type = self.headers.get("content-type") if self.headers is not None else None
        if content_type:
            for param in content_type.decode("latin-1").split(";")[1:]:
                name, _, value = param.partition("=")
                if name.strip().lower() == "charset":
                    charset = value.strip().strip('"\'')
                    try:
                        return codecs.lookup(charset).name
                    except LookupError:
                        break
        return "utf-8"

    @property
    def text(self) -> str:
        return self.content.decode(self.encoding, errors="replace")

    def json(self, **kwargs) -> Any:
        return jsonlib.loads(self.content, **kwargs)

    async def aread(self) -> bytes:
        """Reads the rest of the body and returns all of it."""
        if self._content is None:
            pieces = []
            async for piece in self.aiter_bytes():
                pieces.append(piece)
            self._content = b"".join(pieces)
        return self._content

    async def aiter_bytes(self) -> AsyncIterator[bytes]:
        """The body in the pieces it arrived in. A fully read response yields its content."""
        if self._content is not None:
            if self._content:
                yield self._content
            return
        if self._closed:
            raise RuntimeError("the response is closed")
        try:
            while (piece := await self._next_piece()) is not None:
                yield piece
        except BaseException:
            self._abandon()
            self._closed = True
            raise
        self._closed = True

    async def aclose(self) -> None:
        """Releases the connection; a body not read to its end closes it."""
        if not self._closed:
            self._closed = True
            self._abandon()

    def raise_for_status(self) -> "Response":
        if 400 <= self.status_code < 600:
            kind = "client error" if self.status_code < 500 else "server error"
            raise HTTPStatusError(
                f"{kind} '{self.status_code} {self.reason_phrase}' for url '{redact_url(self.url)}'",
                response=self)
        return self

    def __repr__(self) -> str:
        return f"<Response [{self.status_code} {self.reason_phrase}]>"


class Client:
    """An asynchronous HTTP client with a connection pool. Use as `async with Client() as client:`
    or call `await client.aclose()` when done."""

    def __init__(self, *, http2: bool = True, http2_prior_knowledge: bool = False,
                 timeout: Union[None, float, Timeout] = _UNSET, limits: Optional[Limits] = None,
                 verify: Union[bool, str, ssl.SSLContext] = True, proxy: Optional[str] = _UNSET,
                 headers=None, follow_redirects: bool = False, max_redirects: int = 20,
                 base_url: str = "") -> None:
        self.http2 = http2
        self.http2_prior_knowledge = http2_prior_knowledge
        self.timeout = Timeout() if timeout is _UNSET else _timeout(timeout)
        self.limits = limits or Limits()
        self.follow_redirects = follow_redirects
        self.max_redirects = max_redirects
        self.base_url = base_url
        self._verify = verify
        self._proxies = ProxySelector(_UNSET if proxy is _UNSET else proxy)
        defaults = HeaderMap([("user-agent", USER_AGENT), ("accept", "*/*")])
        if headers:
            _merge(defaults, HeaderMap(headers.items() if isinstance(headers, Mapping) else headers))
        self.headers = defaults
        self._ssl_contexts: dict = {}
        self._pool: Optional[Pool] = None
        self._base_headers: dict = {}  # per origin and route: defaults plus host and credentials
        self._resolved: dict = {}  # per URL text: see _resolve
        self._closed = False

    # ---- lifecycle ----

    async def __aenter__(self) -> "Client":
        return self

    async def __aexit__(self, *exc) -> None:
        await self.aclose()

    async def aclose(self) -> None:
        self._closed = True
        if self._pool is not None:
            await self._pool.aclose()

    def _get_pool(self) -> Pool:
        pool = self._pool
        if pool is None:
            if self._closed:
                raise RuntimeError("the client is closed")
            h2_factory = None
            if self.http2 or self.http2_prior_knowledge:
                h2_factory = _h2_factory()
            pool = self._pool = Pool(
                asyncio.get_running_loop(), max_connections=self.limits.max_connections,
                max_idle_per_host=self.limits.max_idle_per_host, idle_expiry=self.limits.idle_expiry,
                ssl_context=self._ssl_context, h2_factory=h2_factory)
        elif self._closed:
            raise RuntimeError("the client is closed")
        return pool

    def _ssl_context(self, target: Target) -> Optional[ssl.SSLContext]:
        if target.scheme != "https":
            return None
        context = self._ssl_contexts.get(None)
        if context is None:
            alpn = ["h2", "http/1.1"] if (self.http2 and _h2_factory() is not None) else ["http/1.1"]
            context = self._ssl_contexts[None] = make_ssl_context(self._verify, alpn)
        return context

    # ---- requests ----

    async def request(self, method: str, url: str, *, headers=None, content=None, json: Any = _UNSET,
                      params=None, timeout=_UNSET, follow_redirects: Optional[bool] = None) -> Response:
        """Sends a request and reads the whole response."""
        return await self._send(method, url, headers, content, json, params, timeout, follow_redirects,
                                stream=False)

    @contextlib.asynccontextmanager
    async def stream(self, method: str, url: str, *, headers=None, content=None, json: Any = _UNSET,
                     params=None, timeout=_UNSET, follow_redirects: Optional[bool] = None):
        """Sends a request; the response's body is read as it arrives (`aiter_bytes`, `aread`)."""
        response = await self._send(method, url, headers, content, json, params, timeout,
                                    follow_redirects, stream=True)
        try:
            yield response
        finally:
            await response.aclose()

    @contextlib.asynccontextmanager
    async def websocket(self, url: str, *, subprotocols=(), headers=None, max_size: int = 16 * 1024 * 1024,
                        compression: bool = True, timeout=_UNSET, ping_interval: Optional[float] = 20.0,
                        ping_timeout: Optional[float] = 20.0):
        """Opens a WebSocket (ws:// or wss://, RFC 6455 over HTTP/1.1) through the client's proxy and
        TLS settings; closes it (1000) when the block ends."""
        from kestrun import _ws_client
        if self._closed:
            raise RuntimeError("the client is closed")
        url = _join(self.base_url, url) if self.base_url else url
        http_url, target = _ws_client._ws_url(url)
        timeouts = self.timeout if timeout is _UNSET else _timeout(timeout)
        context = None
        if target.scheme == "https":
            context = self._ssl_contexts.get("websocket")
            if context is None:
                context = self._ssl_contexts["websocket"] = make_ssl_context(self._verify, ["http/1.1"])
        extra = None
        if headers:
            extra = HeaderMap(headers.items() if isinstance(headers, Mapping) else headers)
        options = dict(base_headers=self.headers, subprotocols=subprotocols, headers=extra, max_size=max_size,
                       compression=compression, ping_interval=ping_interval, ping_timeout=ping_timeout)
        shared = self._h2_for_websocket(http_url)
        if shared is not None:
            # RFC 8441: a stream of the pooled HTTP/2 connection, the server having enabled it.
            ws = await _ws_client.connect_h2(shared, url, read_timeout=timeouts.read, **options)
        else:
            ws = await _ws_client.connect(url, route=self._proxies.route(target), ssl_context=context,
                                          connect_timeout=timeouts.connect, read_timeout=timeouts.read, **options)
        try:
            yield ws
        finally:
            await ws.close()

    def _h2_for_websocket(self, http_url: str):
        """A pooled HTTP/2 connection to the URL's origin whose server sent
        SETTINGS_ENABLE_CONNECT_PROTOCOL, with one stream reserved on it; else None."""
        pool = self._pool
        if pool is None or not (self.http2 or self.http2_prior_knowledge):
            return None
        host = self._resolve(http_url, pool)[2]
        for conn in host.shared:
            if getattr(conn.conn, "peer_enable_connect_protocol", False) and conn.try_reserve():
                return conn
        return None

    async def get(self, url: str, *, headers=None, params=None, timeout=_UNSET,
                  follow_redirects: Optional[bool] = None) -> Response:
        return await self._send("GET", url, headers, None, _UNSET, params, timeout, follow_redirects,
                                stream=False)

    async def head(self, url: str, *, headers=None, params=None, timeout=_UNSET,
                   follow_redirects: Optional[bool] = None) -> Response:
        return await self._send("HEAD", url, headers, None, _UNSET, params, timeout, follow_redirects,
                                stream=False)

    async def options(self, url: str, *, headers=None, params=None, timeout=_UNSET,
                      follow_redirects: Optional[bool] = None) -> Response:
        return await self._send("OPTIONS", url, headers, None, _UNSET, params, timeout,
                                follow_redirects, stream=False)

    async def delete(self, url: str, *, headers=None, params=None, timeout=_UNSET,
                     follow_redirects: Optional[bool] = None) -> Response:
        return await self._send("DELETE", url, headers, None, _UNSET, params, timeout,
                                follow_redirects, stream=False)

    async def post(self, url: str, *, headers=None, content=None, json: Any = _UNSET, params=None,
                   timeout=_UNSET, follow_redirects: Optional[bool] = None) -> Response:
        return await self._send("POST", url, headers, content, json, params, timeout, follow_redirects,
                                stream=False)

    async def put(self, url: str, *, headers=None, content=None, json: Any = _UNSET, params=None,
                  timeout=_UNSET, follow_redirects: Optional[bool] = None) -> Response:
        return await self._send("PUT", url, headers, content, json, params, timeout, follow_redirects,
                                stream=False)

    async def patch(self, url: str, *, headers=None, content=None, json: Any = _UNSET, params=None,
                    timeout=_UNSET, follow_redirects: Optional[bool] = None) -> Response:
        return await self._send("PATCH", url, headers, content, json, params, timeout,
                                follow_redirects, stream=False)

    async def _send(self, method, url, headers, content, json, params, timeout, follow_redirects,
                    *, stream: bool) -> Response:
        method = method.upper()
        if self.base_url:
            url = _join(self.base_url, url)
        if params:
            url = _with_params(url, params)
        extra = None if headers is None else HeaderMap(
            headers.items() if isinstance(headers, Mapping) else headers)
        if json is not _UNSET:
            content = jsonlib.dumps(json, separators=(",", ":"), ensure_ascii=False).encode()
            if extra is None:
                extra = HeaderMap()
            extra.setdefault("content-type", "application/json")
        elif content is not None and content.__class__ is not bytes:
            if isinstance(content, str):
                content = content.encode()
            elif isinstance(content, (bytearray, memoryview)):
                content = bytes(content)
            elif not hasattr(content, "__aiter__"):
                raise TypeError("content must be bytes, str or an async iterator of bytes")
        timeouts = self.timeout if timeout is _UNSET else _timeout(timeout)
        follow = self.follow_redirects if follow_redirects is None else follow_redirects

        history: list = []
        while True:
            response = await self._send_one(method, url, extra, content, timeouts, stream)
            if not (follow and response.status_code in REDIRECTS):
                break
            location = response.headers.get("location")
            if location is None:
                break
            if len(history) >= self.max_redirects:
                await response.aclose()
                raise TooManyRedirects(f"exceeded {self.max_redirects} redirects", url=url, method=method)
            if stream:
                await response.aclose()
            history.append(response)
            next_url = urljoin(url, location.decode("latin-1"))
            if response.status_code == 303 or (response.status_code in (301, 302) and method == "POST"):
                # RFC 9110 section 15.4: the redirected request is a GET without the body.
                method = "GET" if method != "HEAD" else method
                content = None
                if extra is not None:
                    for name in ("content-type", "content-length", "transfer-encoding"):
                        if name in extra:
                            del extra[name]
            elif content is not None and content.__class__ is not bytes:
                break  # a streamed body cannot be sent again: hand the redirect to the caller
            if extra is not None and "authorization" in extra and \
                    parse_url(next_url).origin != parse_url(url).origin:
                extra = HeaderMap(extra)
                del extra["authorization"]  # credentials never follow a redirect to another origin
            url = next_url
        response.history = history
        return response

    async def _send_one(self, method: str, url: str, extra, content, timeouts: Timeout,
                        stream: bool) -> Response:
        pool = self._get_pool()
        resolved = self._resolved.get(url)
        if resolved is None:
            resolved = self._resolve(url, pool)
        target, route, host, fields, h2_fields, direct_h2c, expect_h2 = resolved
        if extra is not None:
            fields = HeaderMap(fields)
            _merge(fields, extra)
            h2_fields = None
        request_target = target.absolute if route.kind == "forward" else target.target
        replayable = content is None or content.__class__ is bytes
        loop = pool.loop
        stale = None
        for attempt in (0, 1):
            conn = await pool.acquire(host, target, route, connect_timeout=timeouts.connect,
                                      pool_timeout=timeouts.pool, method=method, expect_h2=expect_h2,
                                      prior_knowledge=direct_h2c)
            response = Response(url, method, stream, loop.create_future())
            if conn.multiplexed:
                await conn.exchange(response, method, target.target, target.host_header,
                                    h2_fields or _h2_fields(fields), content, timeouts)
            else:
                try:
                    conn.send(response, method, request_target, fields, content, timeouts.read,
                              timeouts.write, method in IDEMPOTENT and replayable)
                except StaleConnection as exc:
                    stale = exc
                    continue  # never sent: a fresh connection takes it
                await response._ready
            error = response._error
            if error is None:
                break
            if isinstance(error, Refused):
                # Never processed by the server: safe to send again, on another connection.
                if attempt == 0 and replayable:
                    continue
                raise ReadError("the server refused the request stream", url=url, method=method) from error
            if isinstance(error, StaleConnection):
                # The request may have reached a server that was closing the connection. Send it
                # again, once, when doing so cannot repeat an effect (RFC 9110 section 9.2.2).
                if attempt == 0 and method in IDEMPOTENT and replayable:
                    continue
                raise ReadError("the server closed the kept-alive connection before answering",
                                url=url, method=method) from error
            raise error
        else:
            raise ConnectError(f"no usable connection: {stale}", url=url, method=method)
        if not stream:
            pieces = response._pieces
            response._content = pieces.popleft() if len(pieces) == 1 else b"".join(pieces)
            pieces.clear()
            response._buffered = 0
            response._closed = True
        return response

    def _resolve(self, url: str, pool: Pool) -> tuple:
        """Everything about a URL that does not change between requests, cached per URL text:
        (target, route, host pool, HTTP/1.1 fields, HTTP/2 fields, h2c by prior knowledge, may be h2)."""
        target = parse_url(url)
        route = self._proxies.route(target)
        direct_h2c = self.http2_prior_knowledge and target.scheme == "http" and route.kind == "direct"
        expect_h2 = direct_h2c or (target.scheme == "https" and self.http2 and pool.h2_factory is not None)
        host = pool.host(target, route, direct_h2c)
        key = (host.key, target.authorization)
        base = self._base_headers.get(key)
        if base is None:
            base = self._fields_for(target, route, key)
        resolved = (target, route, host, base[0], base[1], direct_h2c, expect_h2)
        if len(self._resolved) >= 1024:
            self._resolved.clear()
        self._resolved[url] = resolved
        return resolved

    def _fields_for(self, target: Target, route, key) -> tuple:
        """The default fields of requests to one origin, for HTTP/1.1 and for HTTP/2."""
        fields = HeaderMap([("host", target.host_header)])
        _merge(fields, self.headers)
        if target.authorization is not None and "authorization" not in fields:
            fields["authorization"] = target.authorization
        if route.kind == "forward" and route.proxy_authorization:
            fields["proxy-authorization"] = route.proxy_authorization
        if len(self._base_headers) >= 1024:
            self._base_headers.clear()
        base = self._base_headers[key] = (fields, _h2_fields(fields))
        return base


def _h2_fields(fields: HeaderMap) -> HeaderMap:
    """The request's fields for HTTP/2: the Host field becomes :authority, and fields that belong to
    one HTTP/1.1 connection are not sent (RFC 9113 section 8.2.2)."""
    if not any(name in fields for name in _h2_client.CONNECTION_SPECIFIC):
        return fields
    fields = HeaderMap(fields)
    for name in _h2_client.CONNECTION_SPECIFIC:
        if name in fields:
            del fields[name]
    return fields


def _merge(into: HeaderMap, extra: HeaderMap) -> None:
    """Fields of `extra` replace the fields of the same name in `into`."""
    for name in extra.keys():
        values = extra.get_all(name)
        into[name] = values[0]
        for value in values[1:]:
            into.add(name, value)


def _join(base: str, url: str) -> str:
    if "://" in url:
        return url
    return base.rstrip("/") + "/" + url.lstrip("/") if url else base


def _with_params(url: str, params) -> str:
    parts = urlsplit(url)
    items = params.items() if isinstance(params, Mapping) else params
    flat: list[tuple[str, str]] = []
    for name, value in items:
        if isinstance(value, (list, tuple)):
            flat.extend((name, _param(v)) for v in value)
        else:
            flat.append((name, _param(value)))
    query = urlencode(flat)
    query = f"{parts.query}&{query}" if parts.query else query
    return urlunsplit((parts.scheme, parts.netloc, parts.path, query, parts.fragment))


def _param(value) -> str:
    if value is True:
        return "true"
    if value is False:
        return "false"
    return "" if value is None else str(value)


def _h2_factory():
    """What starts HTTP/2 on a transport when the HTTP/2 driver is available, else None."""
    return _h2_client.attach if _h2_client.AVAILABLE else None
