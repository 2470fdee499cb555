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
import contextlib
import json as jsonlib
import re
import ssl
from typing import Any, AsyncIterator, Awaitable, Mapping, Optional, Union
from urllib.parse import urlencode, urljoin, urlsplit, urlunsplit

from kestrun import _kestrun
from kestrun._destination import ProxySelector, Target, check_tls_files, make_ssl_context, parse_url
from kestrun._errors import (
    ConnectError,
    HTTPStatusError,
    ReadError,
    RequestError,
    StreamConsumed,
    TimeoutException,
    TooManyRedirects,
    redact_url,
)
from kestrun._exchange import Exchange
from kestrun import _auth, _h2_client, _transports
from kestrun._cookies import Cookies
from kestrun._decoders import ACCEPT_ENCODING
from kestrun._models import Request, to_header_map
from kestrun._multipart import encode_request_body
from kestrun._response import ResponseFeatures
from kestrun._exchange import Refused, StaleConnection
from kestrun._kestrun import HeaderMap
from kestrun._pool import Pool

__all__ = ["Client", "Limits", "Response", "Timeout"]

USER_AGENT = f"kestrun/{_kestrun.__version__}"
_UNSET: Any = object()
# Methods that may be sent again after a connection failed under them (RFC 9110 section 9.2.2).
IDEMPOTENT = frozenset({"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"})
REDIRECTS = frozenset({301, 302, 303, 307, 308})
# Fields that carry credentials for one origin: never sent on to another by a redirect.
CREDENTIAL_FIELDS = ("authorization", "cookie", "proxy-authorization")
# A method is a token (RFC 9110 section 9.1, section 5.6.2).
_METHOD = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
_COMMON_METHODS = IDEMPOTENT | {"POST", "PATCH", "CONNECT"}


class Timeout:
    """Timeouts in seconds (None: no limit). `Timeout(5)` sets the four phases; keywords override
    one phase: `Timeout(5, connect=1)`.

    connect: to open a connection (TCP, proxy handshake, TLS); read: between response bytes (and
    until the response head once the request is sent); write: for the request to be taken by the
    socket; pool: to get a connection (or an HTTP/2 stream) when the limits are reached.
    total (default None, not set by the positional value): one deadline for the whole call,
    redirects included, from the call to the end of the response body (to the response head for
    `client.stream`, whose body the caller reads under the read timeout); when it passes, the
    call raises TimeoutException."""

    __slots__ = ("connect", "read", "write", "pool", "total")
    connect: Optional[float]
    read: Optional[float]
    write: Optional[float]
    pool: Optional[float]
    total: Optional[float]

    def __init__(self, timeout: Union[float, Timeout, None] = _UNSET, *, connect: Optional[float] = _UNSET,
                 read: Optional[float] = _UNSET, write: Optional[float] = _UNSET,
                 pool: Optional[float] = _UNSET, total: Optional[float] = _UNSET) -> None:
        if isinstance(timeout, Timeout):
            base = timeout
            self.connect, self.read, self.write, self.pool = base.connect, base.read, base.write, base.pool
            self.total = base.total
        else:
            every = 5.0 if timeout is _UNSET else timeout
            self.connect = self.read = self.write = self.pool = every
            self.total = None
        if total is not _UNSET:
            self.total = total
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
        total = "" if self.total is None else f", total={self.total}"
        return (f"Timeout(connect={self.connect}, read={self.read}, write={self.write}, "
                f"pool={self.pool}{total})")


def _timeout(value) -> Timeout:
    return value if isinstance(value, Timeout) else Timeout(value)


class Limits:
    """Connection limits: `max_connections` open at once (all origins), `max_connections_per_host`
    open at once to one origin (None: only the total bounds them), `max_idle_per_host` kept alive
    per origin, and `idle_expiry` seconds after which an idle connection is not reused.
    `max_body_size` bounds a response body read whole (None: no bound); a longer one fails with
    ResponseTooLarge. Bodies read with `client.stream` are not counted: their reader decides."""

    __slots__ = ("max_connections", "max_connections_per_host", "max_idle_per_host", "idle_expiry",
                 "max_body_size")

    def __init__(self, max_connections: int = 100, max_idle_per_host: int = 100,
                 idle_expiry: float = 15.0, *, max_connections_per_host: Optional[int] = None,
                 max_body_size: Optional[int] = None) -> None:
        if max_connections < 1 or max_idle_per_host < 0 or idle_expiry < 0 or (
                max_connections_per_host is not None and max_connections_per_host < 1) or (
                max_body_size is not None and max_body_size < 0):
            raise ValueError("limits must be positive")
        self.max_connections = max_connections
        self.max_connections_per_host = max_connections_per_host
        self.max_idle_per_host = max_idle_per_host
        self.idle_expiry = idle_expiry
        self.max_body_size = max_body_size

    def __repr__(self) -> str:
        return (f"Limits(max_connections={self.max_connections}, max_connections_per_host="
                f"{self.max_connections_per_host}, max_idle_per_host={self.max_idle_per_host}, "
                f"idle_expiry={self.idle_expiry}, max_body_size={self.max_body_size})")


class Response(ResponseFeatures):
    """An HTTP response: status, headers, body (whole, or streamed with `client.stream`).

    `Response(200, content=b"...")` (or `text=`, `json=`, `headers=`) makes one by hand, as a
    `MockTransport` handler does."""

    __slots__ = ("_history", "_source_iter")

    def __init__(self, status_code: int, *, headers=None, content: Any = None, text: Optional[str] = None,
                 json: Any = _UNSET, stream: Any = None, request: Optional[Request] = None,
                 http_version: str = "HTTP/1.1") -> None:
        fields = to_header_map(headers)
        if json is not _UNSET:
            content = jsonlib.dumps(json, separators=(",", ":"), ensure_ascii=False).encode()
            fields.setdefault("content-type", "application/json")
        elif text is not None:
            content = text.encode()
            fields.setdefault("content-type", "text/plain; charset=utf-8")
        elif isinstance(content, str):
            content = content.encode()
        url = request.url if request is not None else ""
        method = request.method if request is not None else "GET"
        self._setup(url, method, True, None, 0.0)
        self.status_code = status_code
        self._fields = fields
        self.http_version = http_version
        self._request = request
        if content is not None or stream is None:
            raw = bytes(content or b"")
            fields.setdefault("content-length", str(len(raw)))
            self._content = self._decode_whole(raw)
            self._closed = True
            self._elapsed = 0.0
        else:
            self._source_iter = stream

    @classmethod
    def _exchange(cls, url: str, method: str, stream: bool, loop: asyncio.AbstractEventLoop) -> "Response":
        """A response for a driver to fill."""
        response = cls.__new__(cls)
        response._setup(url, method, stream, loop.create_future(), loop.time())
        return response

    def _setup(self, url: str, method: str, stream: bool, ready, started: float) -> None:
        Exchange.__init__(self, url, method, stream, ready)
        self._content: Optional[bytes] = None
        self._closed = False
        self._history: Optional[list] = None  # made when first asked for: most responses have none
        self._encoding: Optional[str] = None
        self._text: Optional[str] = None
        self._num_bytes = 0
        self._started = started
        self._elapsed: Optional[float] = None
        self._headers_view = None
        self._portal = None
        self._request: Optional[Request] = None
        self._source_iter = None

    @property
    def history(self) -> list:
        """The redirect responses that led to this one, oldest first."""
        history = self._history
        if history is None:
            history = self._history = []
        return history

    @history.setter
    def history(self, value: list) -> None:
        self._history = value

    def _finished(self) -> None:
        if self._elapsed is None:
            ready = self._ready
            self._elapsed = ready.get_loop().time() - self._started if ready is not None else 0.0

    @property
    def is_success(self) -> bool:
        return 200 <= self.status_code < 300

    @property
    def is_redirect(self) -> bool:
        return self.status_code in REDIRECTS and "location" in self._fields

    async def aread(self) -> bytes:
        """Reads the rest of the body and returns all of it (decoded by its Content-Encoding)."""
        if self._content is None:
            pieces = []
            async for piece in self._decoded_pieces():
                pieces.append(piece)
            self._content = b"".join(pieces)
        return self._content

    async def _raw_pieces(self) -> AsyncIterator[bytes]:
        if self._closed:
            raise RuntimeError("the response is closed")
        source = self._source_iter
        if source is not None:
            self._source_iter = None
            async for piece in _iterate(source):
                self._num_bytes += len(piece)
                yield piece
            self._closed = True
            self._finished()
            return
        try:
            while (piece := await self._next_piece()) is not None:
                self._num_bytes += len(piece)
                yield piece
        except BaseException:
            self._abandon()
            self._closed = True
            self._finished()
            raise
        self._closed = True
        self._finished()

    async def aclose(self) -> None:
        """Releases the connection; a body not read to its end closes it."""
        if not self._closed:
            self._closed = True
            self._abandon()
            self._finished()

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
    or call `await client.aclose()` when done. A client belongs to the event loop it first sends
    on.

    `verify`: True (the system's CAs), False, a CA file or directory, or an ssl.SSLContext (used as
    given, with the ALPN protocols the client speaks set on it). `cert`: a client certificate, as
    a PEM file holding the key too, (cert file, key file) or (cert file, key file, password).
    `retries`: how many times a connection that could not be made is tried again (ConnectError,
    ConnectTimeout), after 0, 0.5, 1, 2 ... seconds.

    `cookies`: the jar's first cookies (`client.cookies` is the jar; responses' Set-Cookie fields
    go into it). `auth`: (user, password), a `kestrun.Auth`, or a callable, for every request
    without its own. `event_hooks`: {"request": [...], "response": [...]}, callables (plain or
    async) called for each hop. `transport` / `mounts`: where requests go instead of the network
    (`kestrun.ASGITransport`, `kestrun.MockTransport`), for all or by URL pattern. `trust_env`:
    proxies from the environment and credentials from .netrc ($NETRC)."""

    def __init__(self, *, http2: bool = True, http2_prior_knowledge: bool = False,
                 timeout: Union[None, float, Timeout] = _UNSET, limits: Optional[Limits] = None,
                 verify: Union[bool, str, ssl.SSLContext] = True, cert=None, proxy: Optional[str] = _UNSET,
                 headers=None, cookies=None, auth=None, follow_redirects: bool = False,
                 max_redirects: int = 20, base_url: str = "", retries: int = 0,
                 event_hooks: Optional[Mapping] = None,
                 transport: Optional[_transports.AsyncBaseTransport] = None,
                 mounts: Optional[Mapping[str, Optional[_transports.AsyncBaseTransport]]] = None,
                 trust_env: bool = True) -> None:
        self.http2 = http2
        self.http2_prior_knowledge = http2_prior_knowledge
        self.timeout = Timeout() if timeout is _UNSET else _timeout(timeout)
        self.limits = limits or Limits()
        self.follow_redirects = follow_redirects
        self.max_redirects = max_redirects
        self.base_url = base_url
        if not isinstance(retries, int) or retries < 0:
            raise ValueError("retries must be a non-negative integer")
        self.retries = retries
        self.trust_env = trust_env
        self._verify = verify
        self._cert = check_tls_files(verify, cert)
        # trust_env=False: no proxy from the environment either, as httpx.
        self._proxies = ProxySelector((_UNSET if trust_env else None) if proxy is _UNSET else proxy)
        self.headers = headers
        self._cookies = Cookies(cookies)
        self.auth = auth
        mounted = _transports.Mounts(transport, mounts)
        self._mounts: Optional[_transports.Mounts] = mounted if mounted else None
        self.event_hooks = event_hooks or {}
        self._netrc: Any = _UNSET  # loaded on first use when trust_env
        self._ssl_contexts: dict = {}
        if self._cert is not None or isinstance(verify, str):
            self._tls_context()  # loads the files now, so a bad one is reported here
        self._pool: Optional[Pool] = None
        self._base_headers: dict = {}  # per origin and route: defaults plus host and credentials
        self._resolved: dict = {}  # per URL text: see _resolve
        self._closed = False

    @property
    def headers(self) -> HeaderMap:
        """The fields sent with every request (a request's own fields replace them by name).
        Changes to it apply from the next request on."""
        return self._headers

    @headers.setter
    def headers(self, headers) -> None:
        defaults = HeaderMap([("user-agent", USER_AGENT), ("accept", "*/*"),
                              ("accept-encoding", ACCEPT_ENCODING)])
        if headers:
            _merge(defaults, HeaderMap(headers.items() if isinstance(headers, Mapping) else headers))
        self._headers = defaults
        self._headers_seen = HeaderMap(defaults)  # what the cached per-origin fields were built from
        self._forget_fields()

    def _forget_fields(self) -> None:
        self._base_headers = {}
        self._resolved = {}

    # ---- settings users change between requests ----

    @property
    def cookies(self) -> Cookies:
        return self._cookies

    @cookies.setter
    def cookies(self, value) -> None:
        self._cookies = Cookies(value)

    @property
    def auth(self) -> Optional[_auth.Auth]:
        return self._auth

    @auth.setter
    def auth(self, value) -> None:
        self._auth = _auth.coerce(value)

    @property
    def event_hooks(self) -> dict:
        return self._event_hooks

    @event_hooks.setter
    def event_hooks(self, value: Mapping) -> None:
        unknown = set(value) - {"request", "response"}
        if unknown:
            raise ValueError(f"unknown event hook kinds: {sorted(unknown)} (use 'request', 'response')")
        self._event_hooks = {"request": list(value.get("request", ())),
                             "response": list(value.get("response", ()))}

    # ---- lifecycle ----

    async def __aenter__(self) -> "Client":
        return self

    async def __aexit__(self, *exc) -> None:
        await self.aclose()

    async def aclose(self) -> None:
        self._closed = True
        if self._pool is not None:
            await self._pool.aclose()
        if self._mounts is not None:
            await self._mounts.aclose()

    def _get_pool(self) -> Pool:
        pool = self._pool
        if pool is None:
            if self._closed:
                raise RuntimeError("the client is closed")
            h2_factory = None
            if self.http2 or self.http2_prior_knowledge:
                h2_factory = _h2_factory()
            limits = self.limits
            pool = self._pool = Pool(
                asyncio.get_running_loop(), max_connections=limits.max_connections,
                max_idle_per_host=limits.max_idle_per_host, idle_expiry=limits.idle_expiry,
                ssl_context=self._ssl_context, h2_factory=h2_factory,
                max_connections_per_host=limits.max_connections_per_host, retries=self.retries,
                proxy_ssl_context=self._proxy_ssl_context)
        elif self._closed:
            raise RuntimeError("the client is closed")
        elif pool.loop is not asyncio.get_running_loop():
            # Connections, futures and timers belong to one loop; another loop cannot drive them.
            raise RuntimeError("this Client is bound to the event loop it first sent a request on; "
                               "it cannot be used from another event loop: make one Client per loop")
        return pool

    def _ssl_context(self, target: Target) -> Optional[ssl.SSLContext]:
        return self._tls_context() if target.scheme == "https" else None

    def _tls_context(self) -> ssl.SSLContext:
        context = self._ssl_contexts.get(None)
        if context is None:
            alpn = ["h2", "http/1.1"] if (self.http2 and _h2_factory() is not None) else ["http/1.1"]
            context = self._ssl_contexts[None] = make_ssl_context(self._verify, alpn, self._cert)
        return context

    def _proxy_ssl_context(self) -> ssl.SSLContext:
        """The context for an https:// proxy: the client's verification and certificate, offering
        HTTP/1.1 only, the protocol spoken to a proxy (a caller's SSLContext is used as it is)."""
        context = self._ssl_contexts.get("proxy")
        if context is None:
            if isinstance(self._verify, ssl.SSLContext):
                context = self._verify
            else:
                context = make_ssl_context(self._verify, ["http/1.1"], self._cert)
            self._ssl_contexts["proxy"] = context
        return context

    # ---- requests ----

    async def request(self, method: str, url: str, *, content=None, data=None, files=None,
                      json: Any = _UNSET, params=None, headers=None, cookies=None, auth=_UNSET,
                      timeout=_UNSET, follow_redirects: Optional[bool] = None) -> Response:
        """Sends a request and reads the whole response."""
        request = self.build_request(method, url, content=content, data=data, files=files, json=json,
                                     params=params, headers=headers)
        return await self._send(request, auth, cookies, timeout, follow_redirects, stream=False)

    @contextlib.asynccontextmanager
    async def stream(self, method: str, url: str, *, content=None, data=None, files=None,
                     json: Any = _UNSET, params=None, headers=None, cookies=None, auth=_UNSET,
                     timeout=_UNSET, follow_redirects: Optional[bool] = None):
        """Sends a request; the response's body is read as it arrives (`aiter_bytes`, `aread`)."""
        request = self.build_request(method, url, content=content, data=data, files=files, json=json,
                                     params=params, headers=headers)
        response = await self._send(request, auth, cookies, timeout, follow_redirects, stream=True)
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

    async def send(self, request: Request, *, stream: bool = False, auth=_UNSET,
                   follow_redirects: Optional[bool] = None) -> Response:
        """Sends a request made by `build_request` (or by hand); with `stream=True` the body is
        read by the caller, who closes the response."""
        return await self._send(request, auth, None, _UNSET, follow_redirects, stream=stream)

    async def get(self, url: str, *, params=None, headers=None, cookies=None, auth=_UNSET,
                  timeout=_UNSET, follow_redirects: Optional[bool] = None) -> Response:
        if params is None and headers is None and not self.base_url:
            # What build_request makes of a bare GET, without its checks for what is absent.
            request = Request.__new__(Request)
            request._init("GET", url, self._headers, None, None)
        else:
            request = self.build_request("GET", url, params=params, headers=headers)
        return await self._send(request, auth, cookies, timeout, follow_redirects, stream=False)

    async def head(self, url: str, *, params=None, headers=None, cookies=None, auth=_UNSET,
                   timeout=_UNSET, follow_redirects: Optional[bool] = None) -> Response:
        request = self.build_request("HEAD", url, params=params, headers=headers)
        return await self._send(request, auth, cookies, timeout, follow_redirects, stream=False)

    async def options(self, url: str, *, params=None, headers=None, cookies=None, auth=_UNSET,
                      timeout=_UNSET, follow_redirects: Optional[bool] = None) -> Response:
        request = self.build_request("OPTIONS", url, params=params, headers=headers)
        return await self._send(request, auth, cookies, timeout, follow_redirects, stream=False)

    async def delete(self, url: str, *, params=None, headers=None, cookies=None, auth=_UNSET,
                     timeout=_UNSET, follow_redirects: Optional[bool] = None) -> Response:
        request = self.build_request("DELETE", url, params=params, headers=headers)
        return await self._send(request, auth, cookies, timeout, follow_redirects, stream=False)

    async def post(self, url: str, *, content=None, data=None, files=None, json: Any = _UNSET,
                   params=None, headers=None, cookies=None, auth=_UNSET, timeout=_UNSET,
                   follow_redirects: Optional[bool] = None) -> Response:
        request = self.build_request("POST", url, content=content, data=data, files=files, json=json,
                                     params=params, headers=headers)
        return await self._send(request, auth, cookies, timeout, follow_redirects, stream=False)

    async def put(self, url: str, *, content=None, data=None, files=None, json: Any = _UNSET,
                  params=None, headers=None, cookies=None, auth=_UNSET, timeout=_UNSET,
                  follow_redirects: Optional[bool] = None) -> Response:
        request = self.build_request("PUT", url, content=content, data=data, files=files, json=json,
                                     params=params, headers=headers)
        return await self._send(request, auth, cookies, timeout, follow_redirects, stream=False)

    async def patch(self, url: str, *, content=None, data=None, files=None, json: Any = _UNSET,
                    params=None, headers=None, cookies=None, auth=_UNSET, timeout=_UNSET,
                    follow_redirects: Optional[bool] = None) -> Response:
        request = self.build_request("PATCH", url, content=content, data=data, files=files, json=json,
                                     params=params, headers=headers)
        return await self._send(request, auth, cookies, timeout, follow_redirects, stream=False)

    def build_request(self, method: str, url: str, *, content=None, data=None, files=None,
                      json: Any = _UNSET, params=None, headers=None) -> Request:
        """The request these arguments describe, with the client's base URL and default fields."""
        method = method.upper()
        if method not in _COMMON_METHODS and _METHOD.fullmatch(method) is None:
            raise RequestError(f"invalid request method {method!r}: a method is a token (RFC 9110 "
                               f"section 9.1)", url=url)
        if self.base_url:
            url = _join(self.base_url, url)
        if params:
            url = _with_params(url, params)
        try:
            extra = None if headers is None else HeaderMap(
                headers.items() if isinstance(headers, Mapping) else headers)
        except ValueError as exc:  # a field that cannot be sent (RFC 9110 section 5.5)
            raise RequestError(f"invalid request header: {exc}", url=url, method=method) from None
        if json is not _UNSET:
            content = jsonlib.dumps(json, separators=(",", ":"), ensure_ascii=False).encode()
            content_type: Optional[str] = "application/json"
        elif data is not None or files is not None:
            content_type, content, length = encode_request_body(data, files, content)
            if content is not None and content.__class__ is not bytes:
                content = _content(content)
            if length is not None:
                if extra is None:
                    extra = HeaderMap()
                extra.setdefault("content-length", str(length))
        else:
            content_type = None
            if content is not None and content.__class__ is not bytes:
                content = _content(content)
        if content_type is not None:
            if extra is None:
                extra = HeaderMap()
            extra.setdefault("content-type", content_type)
        request = Request.__new__(Request)
        request._init(method, url, self.headers, extra, content)
        return request

    # ---- sending: auth flow, then redirects, then one exchange per hop ----

    def _send(self, request: Request, auth, cookies, timeout, follow_redirects, *,
              stream: bool) -> Awaitable[Response]:
        """What sends `request`, to be awaited at once: in the common case `_send_one` itself, so
        a request costs one coroutine less."""
        timeouts = self.timeout if timeout is _UNSET else _timeout(timeout)
        follow = self.follow_redirects if follow_redirects is None else follow_redirects
        jar = self._cookies
        if cookies is not None:
            jar = Cookies(jar)  # this request's cookies on top of the client's, for it alone
            jar.update(cookies)
        flow = self._auth if auth is _UNSET else _auth.coerce(auth)
        if flow is None and self.trust_env and self._netrc is not None:
            flow = self._netrc_auth(request)
        total = timeouts.total
        if total is None:
            hooks = self._event_hooks  # read per request: callers change its lists in place, as with httpx
            if flow is None and not follow and self._mounts is None and not hooks["request"] \
                    and not hooks["response"]:
                # The common case, one exchange on the network: `_send_hop` without the parts
                # that have nothing to do, and one coroutine less.
                headers = request._headers
                extra = request._extra if headers is None else headers._map
                cookie = None
                if jar.jar._cookies:  # type: ignore[attr-defined]
                    cookie = jar.cookie_field(request.url)
                    if cookie is not None:
                        if request._has_field("cookie"):
                            cookie = None  # the request's own Cookie field is sent
                        else:
                            request._set_field("cookie", cookie)  # what request.headers shows
                            request._jar_cookie = True
                            if extra is not None:
                                cookie = None  # merged with the request's other fields, from _extra
                            extra = request._extra if headers is None else headers._map
                return self._send_one(request.method, request.url, extra, request.stream, timeouts, stream,
                                      cookie=cookie, request=request, jar=jar)
            return self._send_flow(request, flow, timeouts, follow, stream, jar)
        return self._send_total(request, flow, timeouts, follow, stream, jar, total)

    async def _send_total(self, request: Request, flow: Optional[_auth.Auth], timeouts: Timeout, follow: bool,
                          stream: bool, jar: Cookies, total: float) -> Response:
        """`_send_flow` under the one deadline of `Timeout(total=...)`."""
        try:
            async with asyncio.timeout_at(asyncio.get_running_loop().time() + total):
                return await self._send_flow(request, flow, timeouts, follow, stream, jar)
        except TimeoutError as exc:
            if isinstance(exc, TimeoutException):
                raise  # a phase's own timeout, which came first
            raise TimeoutException(f"the request did not complete within its total timeout of "
                                   f"{total:g} s", url=request.url, method=request.method) from None

    async def _send_flow(self, request: Request, auth: Optional[_auth.Auth], timeouts: Timeout,
                         follow: bool, stream: bool, jar: Cookies) -> Response:
        """The request, its redirects when `follow`, and the requests its auth flow asks for."""
        if auth is None:
            return await self._send_redirects(request, timeouts, follow, stream, jar)
        flow = auth.async_auth_flow(request)
        request = await flow.__anext__()
        history: list = []
        while True:
            response = await self._send_redirects(request, timeouts, follow, stream, jar)
            try:
                next_request = await flow.asend(response)
            except StopAsyncIteration:
                response.history = history + response.history
                return response
            await response.aread()  # ends the exchange, so the connection serves the next one
            history.extend(response.history)
            response.history = []
            history.append(response)
            request = next_request

    def _netrc_auth(self, request: Request) -> Optional[_auth.Auth]:
        table = self._netrc
        if table is _UNSET:
            table = self._netrc = _auth.load_netrc()
        if table is None or "@" in request.url.partition("?")[0] or "authorization" in self.headers:
            return None
        fields = request._fields_to_send()
        if fields is not None and "authorization" in fields:
            return None
        return _auth.netrc_auth(table, request.url)

    async def _send_redirects(self, request: Request, timeouts: Timeout, follow: bool, stream: bool,
                              jar: Cookies) -> Response:
        """Sends the request and, when `follow`, the requests its redirects ask for."""
        history: list = []
        strip_credentials = False
        while True:
            response = await self._send_hop(request, timeouts, stream, jar, strip_credentials)
            if not (follow and response.status_code in REDIRECTS):
                break
            location = response._fields.get("location")
            if location is None:
                break
            if len(history) >= self.max_redirects:
                await response.aclose()
                raise TooManyRedirects(f"exceeded {self.max_redirects} redirects", url=request.url,
                                       method=request.method)
            next_request = _redirect_request(request, response.status_code, location)
            if stream:
                await response.aclose()
            history.append(response)
            if not strip_credentials and parse_url(next_request.url).origin != parse_url(request.url).origin:
                # Credentials belong to the origin they were given for: from here on, whatever
                # set them (client fields, request fields, the URL), they are not sent.
                strip_credentials = True
            request = next_request
        response.history = history
        return response

    async def _send_hop(self, request: Request, timeouts: Timeout, stream: bool, jar: Cookies,
                        strip_credentials: bool) -> Response:
        """One request, one response: cookies in, request hooks, the exchange (on the network or a
        mounted transport), cookies out, response hooks."""
        if jar.jar._cookies and jar.set_cookie_header(request):  # type: ignore[attr-defined]
            request._jar_cookie = True
        hooks = self._event_hooks
        for hook in hooks["request"]:
            await _call_hook(hook, request)
        mounts = self._mounts
        transport = None if mounts is None else mounts.transport_for(request.url)
        if transport is None:
            headers = request._headers
            response = await self._send_one(request.method, request.url,
                                            request._extra if headers is None else headers._map,
                                            request.stream, timeouts, stream, strip_credentials)
        else:
            response = await transport.handle_async_request(request)
            response.url = request.url
            response.method = request.method
            if not stream:
                await response.aread()
        response._request = request
        if "set-cookie" in response._fields:
            self._keep_cookies(response, jar)
        for hook in hooks["response"]:
            await _call_hook(hook, response)
        return response

    def _keep_cookies(self, response: Response, jar: Cookies) -> None:
        self._cookies.extract_cookies(response)
        if jar is not self._cookies:
            jar.extract_cookies(response)  # the request's own jar, for the rest of its redirects

    async def _send_one(self, method: str, url: str, extra, content, timeouts: Timeout,
                        stream: bool, strip_credentials: bool = False,
                        expect_continue: bool = True, cookie: Optional[str] = None,
                        request: Optional[Request] = None, jar: Optional[Cookies] = None) -> Response:
        """One exchange on the network. A large bytes body goes to an HTTP/1.1 server with
        "Expect: 100-continue" (unless `expect_continue` is False): the driver holds the body
        until the server agrees. `cookie`: the jar's Cookie field for a request whose only own
        field it is (`extra` then holds just that field); the merged fields are cached per URL.
        `request`, `jar`: the request sent without hooks, auth or redirects (`_send`'s common case):
        the response gets it, and the jar the response's cookies."""
        pool = self._get_pool()
        if self._headers != self._headers_seen:  # changed in place since the fields were cached
            self._headers_seen = HeaderMap(self._headers)
            self._forget_fields()
        resolved = self._resolved.get(url)
        if resolved is None:
            resolved = self._resolve(url, pool)
        target, route, host, fields, h2_fields, direct_h2c, expect_h2, with_cookie = resolved
        if cookie is not None and not strip_credentials:
            pair = with_cookie.get(cookie)
            if pair is None:
                merged = HeaderMap(fields)
                merged["cookie"] = cookie
                if len(with_cookie) >= 16:  # a jar that changes often: a bound, not a policy
                    with_cookie.clear()
                pair = with_cookie[cookie] = (merged, _h2_fields(merged))
            fields, h2_fields = pair
        elif extra is not None or strip_credentials:
            fields = HeaderMap(fields)
            if strip_credentials:
                # The per-origin fields carry the client's and the URL's credentials; the request's
                # own fields lost theirs at the cross-origin hop, and a Cookie among them now comes
                # from the jar, for this URL.
                for name in CREDENTIAL_FIELDS:
                    if name in fields:
                        del fields[name]
                if route.kind == "forward" and route.proxy_authorization:
                    fields["proxy-authorization"] = route.proxy_authorization  # the proxy's own
            if extra is not None:
                _merge(fields, extra)
            h2_fields = None
        request_target = target.absolute if route.kind == "forward" else target.target
        replayable = content is None or content.__class__ is bytes
        loop = pool.loop
        limit = None if stream else self.limits.max_body_size
        stale = None
        for attempt in (0, 1):
            conn = await pool.acquire(host, target, route, connect_timeout=timeouts.connect,
                                      pool_timeout=timeouts.pool, method=method, expect_h2=expect_h2,
                                      prior_knowledge=direct_h2c)
            response = Response.__new__(Response)
            response._setup(url, method, stream, loop.create_future(), loop.time())
            response._limit = limit
            if conn.multiplexed:
                await conn.exchange(response, method, target.target, target.host_header,
                                    h2_fields or _h2_fields(fields), content, timeouts)
            else:
                try:
                    conn.send(response, method, request_target, fields, content, timeouts.read,
                              timeouts.write, method in IDEMPOTENT and replayable, expect_continue)
                except StaleConnection as exc:
                    stale = exc
                    continue  # never sent: a fresh connection takes it
                try:
                    await response._ready
                except BaseException:
                    # Cancelled (a caller's timeout, a total deadline): the connection cannot
                    # carry another request with this one half done, so it closes now.
                    response._abandon()
                    raise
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
        if response._expect and response.status_code == 417:
            # The server refused "Expect: 100-continue" (RFC 9110 section 10.1.1) without taking
            # the body: the same request again, without the expectation.
            response._abandon()
            return await self._send_one(method, url, extra, content, timeouts, stream, strip_credentials,
                                        expect_continue=False, cookie=cookie, request=request, jar=jar)
        if not stream:
            pieces = response._pieces
            raw = pieces.popleft() if len(pieces) == 1 else b"".join(pieces)
            response._content = response._decode_whole(raw) if "content-encoding" in response._fields else raw
            response._num_bytes = len(raw)
            pieces.clear()
            response._buffered = 0
            response._closed = True
            response._elapsed = loop.time() - response._started
        if request is not None:
            response._request = request
            if "set-cookie" in response._fields:
                self._keep_cookies(response, jar)  # type: ignore[arg-type]  # given with request
        return response

    def _resolve(self, url: str, pool: Pool) -> tuple:
        """Everything about a URL that does not change between requests, cached per URL text:
        (target, route, host pool, HTTP/1.1 fields, HTTP/2 fields, h2c by prior knowledge, may be h2,
        {jar Cookie value: those fields with it, for HTTP/1.1 and HTTP/2})."""
        target = parse_url(url)
        route = self._proxies.route(target)
        direct_h2c = self.http2_prior_knowledge and target.scheme == "http" and route.kind == "direct"
        expect_h2 = direct_h2c or (target.scheme == "https" and self.http2 and pool.h2_factory is not None)
        host = pool.host(target, route, direct_h2c)
        key = (host.key, target.authorization)
        base = self._base_headers.get(key)
        if base is None:
            base = self._fields_for(target, route, key)
        with_cookie: dict[str, tuple[HeaderMap, HeaderMap]] = {}
        resolved = (target, route, host, base[0], base[1], direct_h2c, expect_h2, with_cookie)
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


# Host travels as :authority (RFC 9113 section 8.3.1); the rest belong to one HTTP/1.1 connection.
_H2_DROPPED = _kestrun.H2_CONNECTION_SPECIFIC_FIELDS | {"host"}


def _h2_fields(fields: HeaderMap) -> HeaderMap:
    """The request's fields for HTTP/2: the Host field becomes :authority, and fields that belong to
    one HTTP/1.1 connection are not sent (RFC 9113 section 8.2.2)."""
    if not any(name in fields for name in _H2_DROPPED):
        return fields
    fields = HeaderMap(fields)
    for name in _H2_DROPPED:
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


def _redirect_request(request: Request, status: int, location: bytes) -> Request:
    """The request a redirect asks for (RFC 9110 section 15.4). Raises StreamConsumed when the
    body would have to be sent again but was a stream."""
    url = request.url
    next_url = urljoin(url, location.decode("latin-1"))
    method = request.method
    content = request.stream
    own = request._fields_to_send()
    fields = HeaderMap() if own is None else HeaderMap(own)
    defaults = request._defaults
    if status == 303 or (status in (301, 302) and method == "POST"):
        # The redirected request is a GET without the body.
        method = "GET" if method != "HEAD" else method
        content = None
        for name in ("content-type", "content-length", "transfer-encoding"):
            if name in fields:
                del fields[name]
    elif content is not None and content.__class__ is not bytes:
        raise StreamConsumed(
            f"the {status} redirect to {redact_url(next_url)!r} needs the request body sent again, "
            f"but the body was a stream, already consumed: it cannot be replayed (send bytes, or "
            f"follow the redirect yourself)", url=url, method=method)
    if parse_url(next_url).origin != parse_url(url).origin:
        # Credentials never follow a redirect to another origin, wherever they came from.
        for name in CREDENTIAL_FIELDS:
            if name in fields:
                del fields[name]
        if defaults is not None and any(name in defaults for name in CREDENTIAL_FIELDS):
            defaults = HeaderMap(defaults)
            for name in CREDENTIAL_FIELDS:
                if name in defaults:
                    del defaults[name]
    if request._jar_cookie and "cookie" in fields:
        del fields["cookie"]  # made again from the jar for the next URL
    return Request._from_client(method, next_url, defaults, fields or None, content)


async def _call_hook(hook, argument) -> None:
    result = hook(argument)
    if result is not None and hasattr(result, "__await__"):
        await result


def _content(content: Any) -> Any:
    """A request body as the drivers take it: bytes, or an async iterator of bytes."""
    if isinstance(content, str):
        return content.encode()
    if isinstance(content, (bytearray, memoryview)):
        return bytes(content)
    if hasattr(content, "__aiter__"):
        return content
    if hasattr(content, "__iter__"):
        return _from_sync(content)
    raise TypeError("content must be bytes, str, or an iterable or async iterable of bytes")


async def _from_sync(iterable) -> AsyncIterator[bytes]:
    for piece in iterable:
        yield piece


async def _iterate(source) -> AsyncIterator[bytes]:
    if hasattr(source, "__aiter__"):
        async for piece in source:
            yield piece
    else:
        for piece in source:
            yield piece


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
