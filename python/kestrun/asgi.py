"""The ASGI 3 adapter: lifespan, and one `http` cycle per request on top of a connection driver.

The drivers (HTTP/1 and HTTP/2) hand each request over as an `Exchange`: the parsed request, a body
reader and a response writer for exactly one request. This module turns it into the ASGI scope and
the `receive`/`send` pair, runs the application, and owns the HTTP semantics a server must add on
top of a codec: the request checks of RFC 9112/9110, error responses, content-length accounting of
the response, trailers, and telling the application when the client went away.

The call path is kept lean on purpose (it is the per-request cost of the server): the scope is a copy
of a per-connection template with the request fields filled in, `receive` and `send` are bound
methods of one object per request, and nothing here starts a task.
"""

from __future__ import annotations

import asyncio
import inspect
import logging
import os
import re
import ssl
import time
from typing import Any, Awaitable, Callable, Optional, Protocol
from urllib.parse import unquote

from kestrun._kestrun import HeaderMap, KestrunError

error_log = logging.getLogger("kestrun.error")
access_log = logging.getLogger("kestrun.access")

ASGI_VERSION = {"version": "3.0", "spec_version": "2.4"}
# Extensions offered in every http scope. ASGI says the value is a dict (empty here).
_EXTENSIONS_H1: dict[str, dict[str, Any]] = {"http.response.trailers": {}, "http.response.pathsend": {},
                                             "http.response.early_hint": {}}
# HTTP/2 sends early hints as interim HEADERS ahead of the final head (RFC 9113 section 8.1).
_EXTENSIONS_H2: dict[str, dict[str, Any]] = {"http.response.trailers": {}, "http.response.pathsend": {},
                                             "http.response.early_hint": {}}
_FILE_PIECE = 131072  # bytes per read of a file sent with 'http.response.pathsend' where no sendfile is had

# RFC 3986 section 3.2.2 host (IP-literal or reg-name without the comma, so that a comma list of
# hosts is refused) and an optional port. No user information, no path, no whitespace.
_VALID_HOST = re.compile(rb"(?:\[[0-9A-Fa-f:.vV]+\]|[A-Za-z0-9\-._~!$&'()*+;=%]+)(?::[0-9]*)?")

_STATUS_PHRASE = {400: b"Bad Request", 405: b"Method Not Allowed", 408: b"Request Timeout",
                  413: b"Content Too Large", 500: b"Internal Server Error", 503: b"Service Unavailable"}


class ClientDisconnected(OSError):
    """`send` on a request whose client has gone (ASGI 2.4: a subclass of OSError)."""


class ResponseCut(RuntimeError):
    """The application's response broke its own framing (content-length); it was cut off."""


class Exchange(Protocol):
    """One request as a connection driver hands it to the adapter (the contract, not an implementation).

    Request facts (attributes): `method` (str), `target` (str: the request-target of HTTP/1 or the
    :path of HTTP/2), `headers` (a `HeaderMap` of the request fields; HTTP/2 pseudo-fields excluded),
    `http_version` ("1.0", "1.1" or "2"), `scheme` ("http" or "https": whether the connection is
    TLS), `client` and `server` (ASGI address tuples or None).

    Body: `await read_body()` returns (chunk, more): the next piece of the body as `bytes` and
    whether more follows; (b"", False) once the body is over. It raises `KestrunError` when the body
    fails to decode and `ConnectionError` when the client went away.

    Response: `respond(status, headers, body)` writes a whole response framed with its length (one
    encode, one write where the driver can); it returns None when done at once, else an awaitable; `await send_head(status, headers, content_length,
    end, trailers)` writes the head
    (`headers` a `HeaderMap`; `content_length` None for a streamed body; `end` True when there is no
    body at all; `trailers` True when trailers will follow); `await send_body(data, end)` writes one
    chunk, `end` marking the last; `await send_trailers(headers)` ends the response with trailers.
    Each raises `ConnectionError` when the client went away. `abort()` cuts a response that cannot be
    completed: the HTTP/1 connection is closed, the HTTP/2 stream reset with INTERNAL_ERROR.

    Disconnect: `watch_disconnect(callback)` asks the driver to call `callback()` once if the client
    goes away before the response is complete.

    Optional (looked up with getattr; the adapter does without): `send_informational(status,
    headers)` writes an interim response (103 Early Hints) and may return an awaitable;
    `await send_file(status, headers, file, offset, count)` writes a whole response whose body is
    `count` bytes of an open binary file from `offset`, framed with that length. `tls` (read on TLS
    connections): the ASGI `tls` extension's dict, or None. `read_body` may raise `TimeoutError`
    when the body made no progress for the server's read timeout.
    """

    # Read-only for the adapter: a driver may hold them as attributes or properties.
    @property
    def method(self) -> str: ...
    @property
    def target(self) -> str: ...
    @property
    def headers(self) -> HeaderMap: ...
    @property
    def http_version(self) -> str: ...
    @property
    def scheme(self) -> str: ...
    @property
    def client(self) -> Optional[tuple]: ...
    @property
    def server(self) -> Optional[tuple]: ...

    async def read_body(self) -> tuple:
        raise NotImplementedError

    def respond(self, status: int, headers: HeaderMap, body: bytes) -> Optional[Awaitable[None]]:
        raise NotImplementedError

    async def send_head(self, status: int, headers: HeaderMap, content_length: Optional[int], end: bool,
                        trailers: bool) -> None:
        raise NotImplementedError

    async def send_body(self, data: bytes, end: bool) -> None:
        raise NotImplementedError

    async def send_trailers(self, headers: HeaderMap) -> None:
        raise NotImplementedError

    def abort(self) -> None:
        raise NotImplementedError

    def watch_disconnect(self, callback: Callable[[], None]) -> None:
        raise NotImplementedError


class ServerState:
    """What all connections of one server share: settings, counters and the lifespan state."""

    def __init__(self, app: Callable, config: Any, trusted: Any = None) -> None:
        self.app = app
        self.config = config
        self.trusted = trusted  # TrustedProxies or None: forwarded fields are ignored
        self.root_path = config.root_path.rstrip("/")
        self.limit_concurrency = config.limit_concurrency
        self.lifespan_state: dict = {}
        self.active = 0  # ASGI calls running now
        self.total = 0  # requests accepted since start
        self.connections: set = set()
        self.tasks: set = set()
        self.shutting_down = False
        self.on_max_requests: Optional[Callable[[], None]] = None
        self.max_requests = config.limit_max_requests
        self.limit_request_body: Optional[int] = getattr(config, "limit_request_body", None)
        self.server_header = config.server_header
        # Decided once: the per-request path only reads a flag.
        self.access_log = config.access_log and access_log.isEnabledFor(logging.INFO)
        self.access_format = _access_formatter(config)  # None: the built-in line
        self.last_host: Optional[bytes] = None
        self.targets: dict = {}  # request-target -> (path, raw_path, query_string), see build_scope
        self.websocket: Any = None  # a _ws_server.WebSocketServer when WebSocket is on


def split_target(target: str) -> tuple:
    """request-target -> (raw path bytes, query bytes). Absolute-form loses its scheme and authority."""
    if target[:1] != "/" and "://" in target:  # absolute-form, RFC 9112 section 3.2.2
        rest = target.split("://", 1)[1]
        slash = rest.find("/")
        query_mark = rest.find("?")
        if slash < 0 or (0 <= query_mark < slash):
            target = "/" + (rest[query_mark:] if query_mark >= 0 else "")
        else:
            target = rest[slash:]
    path, sep, query = target.partition("?")
    # The codec only accepts visible ASCII in a target, so latin-1 is an exact byte round-trip.
    return path.encode("latin-1"), query.encode("latin-1")


def decode_path(raw_path: bytes) -> str:
    """Percent-decoded path; UTF-8 sequences become characters (ASGI `path`)."""
    text = raw_path.decode("latin-1")
    if "%" not in text:
        return text
    return unquote(text, encoding="utf-8", errors="surrogateescape")


def check_host(state: ServerState, values: list, http_version: str) -> bool:
    """RFC 9112 section 3.2: an HTTP/1.1 request carries exactly one valid Host field (`values`); an
    HTTP/1.0 or HTTP/2 request at most one (HTTP/2 drivers present :authority as Host, RFC 9113
    section 8.3.1, so two values there are an authority and a Host that disagree).

    The caller skips this for the common case: the one value equal to `state.last_host`, the last
    value found valid (clients repeat their Host)."""
    if len(values) != 1:
        return not values and http_version != "1.1"
    value = values[0]
    if _VALID_HOST.fullmatch(value) is None:
        return False
    state.last_host = value
    return True


def _forwarded(state: ServerState, headers: HeaderMap, scope: dict) -> None:
    """Apply X-Forwarded-For/Proto when the direct peer is a trusted proxy."""
    client = scope["client"]
    if (client[0] if client else None) not in state.trusted:
        return
    proto = headers.get_all("x-forwarded-proto")
    if proto:
        # The last value was set by the proxy next to us, the one we trust.
        value = proto[-1].decode("latin-1").rsplit(",", 1)[-1].strip().lower()
        if value in ("http", "https", "ws", "wss"):
            scope["scheme"] = value
    forwarded_for = headers.get_all("x-forwarded-for")
    if forwarded_for:
        hops = [h.strip() for v in forwarded_for for h in v.decode("latin-1").split(",") if h.strip()]
        # Walk back from the nearest hop; the first one that is not a trusted proxy is the client.
        chosen = hops[0] if hops else None
        for hop in reversed(hops):
            if hop not in state.trusted:
                chosen = hop
                break
        if chosen:
            scope["client"] = (chosen, 0)


def target_parts(root: str, target: str) -> tuple:
    """request-target -> the scope's (path, raw_path, query_string), with the root path in front."""
    if target[:1] == "/":  # origin-form, the common case
        path, _, query = target.partition("?")
        # The codec only accepts visible ASCII in a target, so latin-1 is an exact byte round-trip.
        raw_path = path.encode("latin-1")
        query_string = query.encode("latin-1")
        if "%" in path:
            path = unquote(path, encoding="utf-8", errors="surrogateescape")
    else:
        raw_path, query_string = split_target(target)
        path = decode_path(raw_path)
    if root:
        path = root + path
        raw_path = root.encode("utf-8") + raw_path
    return path, raw_path, query_string


_TARGETS_KEPT = 256  # request-targets whose scope parts are kept (clients repeat a few)


def build_scope(state: ServerState, exchange: Exchange) -> dict:
    target = exchange.target
    root = state.root_path
    targets = state.targets
    parts = targets.get(target)
    if parts is None:
        parts = target_parts(root, target)
        if len(targets) >= _TARGETS_KEPT:
            targets.clear()
        targets[target] = parts
    path, raw_path, query_string = parts
    headers = exchange.headers
    version = exchange.http_version
    scheme = exchange.scheme
    scope = {
        "type": "http",
        "asgi": ASGI_VERSION,
        "http_version": version,
        "scheme": scheme,
        "method": exchange.method,
        "path": path,
        "raw_path": raw_path,
        "query_string": query_string,
        "root_path": root,
        "headers": headers.raw_items(),
        "client": exchange.client,
        "server": exchange.server,
        "state": state.lifespan_state.copy() if state.lifespan_state else {},
        "extensions": _EXTENSIONS_H2 if version == "2" else _EXTENSIONS_H1,
    }
    if scheme == "https":
        tls = getattr(exchange, "tls", None)
        if tls is not None:
            scope["extensions"] = {**scope["extensions"], "tls": tls}
    if state.trusted is not None:
        _forwarded(state, headers, scope)
    return scope


_TLS_VERSIONS = {"TLSv1": 0x0301, "TLSv1.1": 0x0302, "TLSv1.2": 0x0303, "TLSv1.3": 0x0304}
# RFC 4514 section 3: the short names of attribute types; others keep their long name.
_DN_NAMES = {"commonName": "CN", "localityName": "L", "stateOrProvinceName": "ST", "organizationName": "O",
             "organizationalUnitName": "OU", "countryName": "C", "streetAddress": "STREET", "domainComponent": "DC",
             "userId": "UID"}


def tls_extension(ssl_object: Any) -> dict[str, Any]:
    """The ASGI `tls` extension of a TLS connection: its protocol version and, when the client
    presented one, its certificate (the leaf only: Python's ssl module gives no chain)."""
    der = ssl_object.getpeercert(binary_form=True)
    subject = ssl_object.getpeercert().get("subject") if der else None
    return {
        "server_cert": None,
        "client_cert_chain": [ssl.DER_cert_to_PEM_cert(der)] if der else [],
        "client_cert_name": _rfc4514(subject) if subject else None,
        "client_cert_error": None,  # a certificate that failed verification fails the handshake
        "tls_version": _TLS_VERSIONS.get(ssl_object.version()),
        "cipher_suite": None,  # Python's ssl module names the suite but does not give its number
    }


def _rfc4514(subject: tuple) -> str:
    """A certificate subject as getpeercert() gives it -> an RFC 4514 string (last RDN first)."""
    def escape(value: str) -> str:
        out = "".join("\\" + c if c in ',+"\\<>;' else c for c in value)
        if out.startswith(("#", " ")):
            out = "\\" + out
        if out.endswith(" ") and not out.endswith("\\ "):
            out = out[:-1] + "\\ "
        return out
    return ",".join("+".join(f"{_DN_NAMES.get(name, name)}={escape(value)}" for name, value in rdn)
                    for rdn in reversed(subject))


# Response progress of one cycle: nothing yet; the start message is held (to learn the body's length
# from the first body message); the head is out and the body streams; the body ended and trailers
# are due; over (complete, failed or cut off).
_IDLE, _HEAD, _STREAMING, _TRAILERS, _DONE = range(5)
_GONE = (ConnectionError, OSError)


class HTTPCycle:
    """One request/response between an `Exchange` and the application.

    Attributes other than the first four start at their class defaults: a request that needs only
    the common path sets few of them.
    """

    status = 0
    _phase = _IDLE
    _wrote = False  # something reached the exchange (the head at least): a 500 is no longer possible
    _body_done = False
    _disconnected = False
    _failed_body = False
    _gone: Optional[asyncio.Future] = None
    _headers: HeaderMap = None  # type: ignore[assignment]  # set by 'http.response.start', read after it
    _length: Optional[int] = None
    _sent = 0
    _trailers = False
    _no_body = False
    _received = 0  # request body bytes received, when the server limits them
    _started = 0.0  # time.perf_counter() at the call, taken only for an access format that may need it

    def __init__(self, state: ServerState, exchange: Exchange, scope: dict) -> None:
        self.exchange = exchange
        self.state = state
        self.scope = scope

    # ---- receive ----

    async def receive(self) -> dict:
        if not self._body_done and not self._disconnected:
            try:
                chunk, more = await self.exchange.read_body()
            except KestrunError:
                # RFC 9112 section 6.3: a body that cannot be decoded.
                await self._body_refused(400, b"Bad Request\n")
                return {"type": "http.disconnect"}
            except TimeoutError:  # before _GONE: it is an OSError too
                await self._body_refused(408, b"Request Timeout\n")
                return {"type": "http.disconnect"}
            except _GONE:
                self._on_disconnect()
                return {"type": "http.disconnect"}
            limit = self.state.limit_request_body
            if limit is not None:
                self._received += len(chunk)
                if self._received > limit:
                    await self._body_refused(413, b"Content Too Large\n")
                    return {"type": "http.disconnect"}
            if not more:
                self._body_done = True
            return {"type": "http.request", "body": chunk, "more_body": more}
        # The body is over: the next event is the client leaving, or the end of this response.
        if self._disconnected or self._phase == _DONE:
            return {"type": "http.disconnect"}
        if self._gone is None:
            self._gone = asyncio.get_running_loop().create_future()
            self.exchange.watch_disconnect(self._on_disconnect)
        await self._gone
        return {"type": "http.disconnect"}

    def _on_disconnect(self) -> None:
        self._disconnected = True
        gone = self._gone
        if gone is not None and not gone.done():
            gone.set_result(None)

    async def _body_refused(self, status: int, text: bytes) -> None:
        """The request body cannot be read to its end (malformed, stalled or too large): the server
        answers `status` in place of the application (if nothing was sent yet), and the connection
        carries no further request."""
        self._failed_body = True
        self._body_done = True
        if not self._wrote:
            self._phase = _DONE
            await self._simple(status, text, close=True)
        elif self._phase != _DONE:
            self._phase = _DONE
            self.exchange.abort()  # part of the response is out: it cannot end as a valid message
        self._on_disconnect()

    # ---- send ----

    async def send(self, message: dict) -> None:
        if self._disconnected:
            if self._failed_body:
                return  # the 400 went out in place of the application's response
            raise ClientDisconnected("the client has disconnected")
        kind = message["type"]
        phase = self._phase
        if kind == "http.response.start":
            if phase != _IDLE:
                raise RuntimeError("ASGI: 'http.response.start' sent twice")
            status = message["status"]
            if status.__class__ is not int or not 200 <= status <= 599:
                # Informational responses are the server's business (100 Continue); 101 needs an upgrade.
                raise RuntimeError(f"ASGI: invalid response status {status!r}")
            try:
                headers = HeaderMap(message.get("headers", ()))
            except (TypeError, ValueError) as exc:
                raise RuntimeError(f"ASGI: invalid response headers: {exc}") from None
            values = headers.get_all("content-length")
            if values:
                try:
                    length = int(values[0])
                    if length < 0 or (len(values) > 1 and any(v != values[0] for v in values)):
                        raise ValueError
                except ValueError:
                    raise RuntimeError(f"ASGI: invalid content-length {values!r}") from None
                self._length = length
            if self.state.server_header:
                headers.setdefault("server", b"kestrun")  # unless the application set its own
            self.status = status
            self._headers = headers
            if message.get("trailers", False):
                self._trailers = True
            if status in (204, 304) or self.exchange.method == "HEAD":
                # RFC 9110 sections 9.3.2, 15.3.5, 15.4.5: no content; a body the application sends is
                # dropped.
                self._no_body = True
            self._phase = _HEAD  # written with the first body message, to learn its length
        elif kind == "http.response.body":
            if phase == _HEAD:
                body = message.get("body", b"")
                if not message.get("more_body", False) and not self._trailers and not self._no_body and \
                        (self._length is None or self._length == len(body)):
                    # The whole response at once, framed with its length: one encode, one write.
                    self._phase = _DONE
                    self._wrote = True
                    self._sent = len(body)
                    try:
                        pending = self.exchange.respond(self.status, self._headers, body)
                        if pending is not None:
                            await pending
                    except _GONE:
                        self._client_gone()
                    if self._gone is not None:
                        self._complete()
                    return
                await self._first_body(message)
            elif phase == _STREAMING:
                await self._body(message)
            elif phase == _IDLE:
                raise RuntimeError("ASGI: 'http.response.body' sent before 'http.response.start'")
            else:
                raise RuntimeError("ASGI: 'http.response.body' sent after the response body ended")
        elif kind == "http.response.pathsend":
            if phase != _HEAD:
                raise RuntimeError("ASGI: 'http.response.pathsend' sent before 'http.response.start'" if phase == _IDLE
                                   else "ASGI: 'http.response.pathsend' sent after the response body started")
            await self._pathsend(message["path"])
        elif kind == "http.response.early_hint":
            if phase == _IDLE:  # once the response started the hints are moot: ignored
                await self._early_hint(message.get("links", ()))
        elif kind == "http.response.trailers":
            if phase != _TRAILERS:
                raise RuntimeError("ASGI: 'http.response.trailers' sent without 'trailers: True' in "
                                   "'http.response.start', or before the end of the body")
            if message.get("more_trailers", False):
                raise RuntimeError("ASGI: 'more_trailers' is not supported")
            headers = _header_map(message.get("headers", ()))
            self._phase = _DONE
            if not self._no_body:
                try:
                    await self.exchange.send_trailers(headers)
                except _GONE:
                    self._client_gone()
            self._complete()
        else:
            raise RuntimeError(f"ASGI: unexpected message type {kind!r} in an http scope")

    async def _first_body(self, message: dict) -> None:
        body = message.get("body", b"")
        more = message.get("more_body", False)
        length = self._length
        exchange = self.exchange
        self._wrote = True
        if self._no_body:
            self._phase = _STREAMING
            try:
                await exchange.send_head(self.status, self._headers, length, True, False)
            except _GONE:
                self._client_gone()
            if not more:
                self._end_body()
            return
        if not more and not self._trailers:  # only a length mismatch gets here (see send)
            assert length is not None
            self._cut("the response body is shorter than its content-length" if len(body) < length else
                      "the response body is longer than its content-length")
        if length is not None and len(body) > length:
            self._cut("the response body is longer than its content-length")
        self._phase = _STREAMING
        self._sent = len(body)
        try:
            await exchange.send_head(self.status, self._headers, length, False, self._trailers)
            if body or not more:
                await exchange.send_body(body, False)
        except _GONE:
            self._client_gone()
        if not more:
            self._end_body()

    async def _body(self, message: dict) -> None:
        body = message.get("body", b"")
        more = message.get("more_body", False)
        if self._no_body:
            if not more:
                self._end_body()
            return
        self._sent += len(body)
        length = self._length
        if length is not None:
            if self._sent > length:
                self._cut("the response body is longer than its content-length")
            if not more and self._sent != length:
                self._cut("the response body is shorter than its content-length")
        end = not more and not self._trailers
        if body or end:
            try:
                await self.exchange.send_body(body, end)
            except _GONE:
                self._client_gone()
        if not more:
            self._end_body()

    async def _early_hint(self, links: Any) -> None:
        """RFC 8297: a 103 response with the links, where the client can take one."""
        send_informational = getattr(self.exchange, "send_informational", None)
        if send_informational is None or not links:
            return
        headers = _header_map([(b"link", link) for link in links])
        try:
            pending = send_informational(103, headers)
            if inspect.isawaitable(pending):
                await pending
        except _GONE:
            self._client_gone()

    async def _pathsend(self, path: str) -> None:
        """The body is the file at `path`: sent by the kernel where the driver can, else read in pieces."""
        try:
            file = open(path, "rb")
        except OSError as exc:
            raise RuntimeError(f"ASGI: 'http.response.pathsend' cannot open {path!r}: {exc.strerror}") from None
        with file:
            size = os.fstat(file.fileno()).st_size
            if self._length is None:
                self._length = size
                self._headers.add("content-length", str(size).encode())
            elif self._length != size:
                self._cut("the file's size differs from the response's content-length")
            exchange = self.exchange
            self._wrote = True
            self._phase = _STREAMING
            self._sent = size
            send_file = getattr(exchange, "send_file", None)
            try:
                if self._no_body or (size == 0 and not self._trailers):
                    await exchange.send_head(self.status, self._headers, size, True, False)
                elif send_file is not None and not self._trailers:
                    await send_file(self.status, self._headers, file, 0, size)
                else:
                    await exchange.send_head(self.status, self._headers, size, False, self._trailers)
                    await self._send_pieces(file, size)
            except _GONE:
                self._client_gone()
        self._end_body()

    async def _send_pieces(self, file: Any, size: int) -> None:
        loop = asyncio.get_running_loop()
        fd = file.fileno()
        offset = 0
        while offset < size:
            piece = await loop.run_in_executor(None, os.pread, fd, min(size - offset, _FILE_PIECE), offset)
            if not piece:
                self._cut("the file ended before its announced length")
            offset += len(piece)
            await self.exchange.send_body(piece, offset >= size and not self._trailers)
        if size == 0:
            await self.exchange.send_body(b"", not self._trailers)

    def _client_gone(self) -> None:
        self._on_disconnect()
        raise ClientDisconnected("the client has disconnected")

    def _end_body(self) -> None:
        if self._trailers:
            self._phase = _TRAILERS
        else:
            self._phase = _DONE
            self._complete()

    def _complete(self) -> None:
        gone = self._gone
        if gone is not None and not gone.done():
            gone.set_result(None)

    def _cut(self, why: str) -> None:
        """A response that cannot be sent as a valid message is cut off, never completed."""
        error_log.error("%s %s: %s; response cut off", self.scope["method"], self.scope["path"], why)
        self._phase = _DONE
        self._wrote = True
        self.exchange.abort()
        self._on_disconnect()
        raise ResponseCut(f"ASGI: {why}")

    async def _simple(self, status: int, text: bytes, close: bool = False) -> None:
        headers = HeaderMap([("content-type", b"text/plain; charset=utf-8")])
        if close:
            headers.add("connection", b"close")
        if self.state.server_header:
            headers.add("server", b"kestrun")
        self.status = status
        self._wrote = True
        self._phase = _DONE
        try:
            if self.exchange.method == "HEAD":
                await self.exchange.send_head(status, headers, len(text), True, False)
            else:
                await _respond(self.exchange, status, headers, text)
        except _GONE:
            self.status = 0  # the client got nothing: no access line claims it did
            self._on_disconnect()

    # ---- the application call ----

    def unfinished(self) -> None:
        if self._disconnected:
            # The handler ended because its client left: not an application error.
            error_log.debug("ASGI callable returned after the client disconnected: %s %s", self.scope["method"],
                            self.scope["path"])
        elif self._phase in (_IDLE, _HEAD):
            error_log.error("ASGI callable returned without starting a response")
        else:
            error_log.error("ASGI callable returned without completing the response")

    async def failed(self) -> None:
        if self._phase == _DONE:
            return
        if not self._wrote and not self._disconnected:
            await self._simple(500, b"Internal Server Error\n")  # nothing reached the client yet
            return
        # Part of the response is out (RFC 9112 section 9.6 / RFC 9113 section 5.4.2: cut it), or the
        # client left (nobody to answer): end the exchange without a response.
        self._phase = _DONE
        self.exchange.abort()

    def log_access(self) -> None:
        scope = self.scope
        formatter = self.state.access_format
        if formatter is not None:
            access_log.info("%s", formatter.line(scope, self.status, self._headers, self._sent,
                                                 time.perf_counter() - self._started))
            return
        client = scope["client"]
        query = scope["query_string"]
        target = scope["raw_path"].decode("latin-1") + ("?" + query.decode("latin-1") if query else "")
        access_log.info('%s - "%s %s HTTP/%s" %d', f"{client[0]}:{client[1]}" if client else "-",
                        scope["method"], target, scope["http_version"], self.status)


async def _respond(exchange: Exchange, status: int, headers: HeaderMap, body: bytes) -> None:
    pending = exchange.respond(status, headers, body)
    if pending is not None:
        await pending


def _header_map(headers: Any) -> HeaderMap:
    try:
        return HeaderMap(headers)
    except (TypeError, ValueError) as exc:
        raise RuntimeError(f"ASGI: invalid response headers: {exc}") from None


async def simple_response(state: ServerState, exchange: Exchange, status: int, close: bool = False) -> None:
    """A response the server gives without calling the application."""
    text = _STATUS_PHRASE.get(status, b"Error") + b"\n"
    headers = HeaderMap([("content-type", b"text/plain; charset=utf-8")])
    if close:
        headers.add("connection", b"close")
    if state.server_header:
        headers.add("server", b"kestrun")
    try:
        if exchange.method == "HEAD":
            await exchange.send_head(status, headers, len(text), True, False)
        else:
            await _respond(exchange, status, headers, text)
    except _GONE:
        pass
    if state.access_log and state.access_format is not None:
        raw_path, query = split_target(exchange.target)
        scope = {"client": exchange.client, "method": exchange.method, "raw_path": raw_path,
                 "path": decode_path(raw_path), "query_string": query, "http_version": exchange.http_version,
                 "headers": exchange.headers.raw_items()}
        sent = 0 if exchange.method == "HEAD" else len(text)
        access_log.info("%s", state.access_format.line(scope, status, headers, sent, 0.0))
    elif state.access_log:
        client = exchange.client
        access_log.info('%s - "%s %s HTTP/%s" %d', f"{client[0]}:{client[1]}" if client else "-",
                        exchange.method, exchange.target, exchange.http_version, status)


async def handle(state: ServerState, exchange: Exchange, upgrade: bool = False) -> None:
    """Serves one request: checks, scope, the application call, errors. `upgrade`: the request asks
    to switch protocols (an HTTP/1.1 Upgrade, an HTTP/2 CONNECT), so it may open a WebSocket; the
    drivers tell, so that other requests skip that check."""
    version = exchange.http_version
    hosts = exchange.headers.get_all("host")
    if (len(hosts) != 1 or hosts[0] != state.last_host) and not check_host(state, hosts, version):
        return await simple_response(state, exchange, 400, close=True)
    target = exchange.target
    if target[:1] != "/":
        if target == "*":  # RFC 9112 section 3.2.4: only OPTIONS asks about the server itself
            if exchange.method != "OPTIONS":
                return await simple_response(state, exchange, 400, close=True)
            return await _options_star(state, exchange)
        if exchange.method == "CONNECT":  # no tunnels here: RFC 9110 section 9.3.6
            return await simple_response(state, exchange, 405)
        if "://" not in target:
            return await simple_response(state, exchange, 400, close=True)
    body_limit = state.limit_request_body
    if body_limit is not None and _declared_length(exchange.headers) > body_limit:
        # Refused before the application runs; the unread body ends the connection.
        return await simple_response(state, exchange, 413, close=True)
    if upgrade:
        websocket = state.websocket
        if websocket is not None and websocket.wants(exchange):
            return await websocket.serve(exchange)
    limit = state.limit_concurrency
    if limit is not None and state.active >= limit:
        return await simple_response(state, exchange, 503)
    state.total += 1
    state.active += 1
    cycle = HTTPCycle(state, exchange, build_scope(state, exchange))
    if state.access_format is not None:
        cycle._started = time.perf_counter()
    try:
        await state.app(cycle.scope, cycle.receive, cycle.send)
    except BaseException as exc:
        if isinstance(exc, (KeyboardInterrupt, SystemExit, GeneratorExit)):
            raise  # GeneratorExit: the task is being destroyed, no request to answer any more
        cancelled = isinstance(exc, asyncio.CancelledError)
        if cycle._disconnected and not cancelled:
            # Raised because the client left (frameworks wrap the disconnect in their own errors).
            error_log.debug("ASGI application ended after the client disconnected: %r", exc)
        elif not (cancelled or isinstance(exc, (ClientDisconnected, ResponseCut))):
            error_log.error("Exception in ASGI application", exc_info=exc)
        await cycle.failed()
        if cancelled and not cycle._disconnected:
            if state.access_log and cycle.status:
                cycle.log_access()  # the client got the 500 of a cancelled request
            raise
    else:
        if cycle._phase != _DONE:
            if not cycle._disconnected:  # an application that stops because its client left did no wrong
                cycle.unfinished()
            await cycle.failed()
    finally:
        state.active -= 1
        if cycle._gone is not None:
            cycle._complete()
    if state.access_log and cycle.status:
        cycle.log_access()
    if state.max_requests is not None and state.total >= state.max_requests and state.on_max_requests is not None:
        state.on_max_requests()


def _declared_length(headers: HeaderMap) -> int:
    """The request's Content-Length (the driver validated it), or -1."""
    values = headers.get_all("content-length")
    try:
        return int(values[0]) if values else -1
    except ValueError:
        return -1


def _access_formatter(config: Any) -> Any:
    fmt = getattr(config, "access_log_format", None)
    if not fmt:
        return None
    from kestrun._logging import AccessFormatter
    return AccessFormatter(fmt)


async def _options_star(state: ServerState, exchange: Exchange) -> None:
    """RFC 9110 section 9.3.7: OPTIONS * asks about the server itself; answered here."""
    headers = HeaderMap([("allow", b"GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS")])
    if state.server_header:
        headers.add("server", b"kestrun")
    try:
        await _respond(exchange, 200, headers, b"")
    except _GONE:
        pass


# ---- lifespan ----

class LifespanFailed(Exception):
    """The application refused to start (or failed while starting)."""


class Lifespan:
    """Runs the application's lifespan scope (ASGI lifespan protocol) in a task of its own."""

    def __init__(self, app: Callable, mode: str, state: dict) -> None:
        self.app = app
        self.mode = mode  # "auto", "on" ("off" never builds one)
        self.state = state
        self._to_app: asyncio.Queue = asyncio.Queue()
        self._startup_done = asyncio.Event()
        self._shutdown_done = asyncio.Event()
        self._task: Optional[asyncio.Task] = None
        self.failed: Optional[str] = None
        self.unsupported = False
        self._error = False

    async def startup(self) -> None:
        """Returns once the application started; raises LifespanFailed when it could not."""
        self._task = asyncio.get_running_loop().create_task(self._main())
        await self._to_app.put({"type": "lifespan.startup"})
        await self._startup_done.wait()
        if self.failed is not None or (self._error and self.mode == "on"):
            raise LifespanFailed(self.failed or "the application failed in its lifespan startup")

    async def shutdown(self) -> None:
        if self.unsupported or self._error or self._task is None:
            return
        await self._to_app.put({"type": "lifespan.shutdown"})
        await self._shutdown_done.wait()

    async def _main(self) -> None:
        scope = {"type": "lifespan", "asgi": ASGI_VERSION, "state": self.state}
        try:
            await self.app(scope, self._receive, self._send)
        except BaseException as exc:
            if isinstance(exc, (KeyboardInterrupt, SystemExit)):
                raise
            self._error = True
            if self.mode == "auto" and not self._startup_done.is_set():
                self.unsupported = True
                error_log.info("ASGI 'lifespan' protocol appears unsupported.")
            else:
                error_log.error("Exception in 'lifespan' protocol", exc_info=exc)
        finally:
            # An application that returns (or fails) ends the protocol: nobody waits any longer.
            if not self._startup_done.is_set() and not self._error:
                self.unsupported = True
            self._startup_done.set()
            self._shutdown_done.set()

    async def _receive(self) -> dict:
        return await self._to_app.get()

    async def _send(self, message: dict) -> None:
        kind = message["type"]
        if kind == "lifespan.startup.complete":
            self._startup_done.set()
        elif kind == "lifespan.startup.failed":
            self.failed = message.get("message", "") or "the application's startup failed"
            self._startup_done.set()
        elif kind == "lifespan.shutdown.complete":
            self._shutdown_done.set()
        elif kind == "lifespan.shutdown.failed":
            error_log.error("the application's shutdown failed: %s", message.get("message", ""))
            self._shutdown_done.set()
        else:
            raise RuntimeError(f"ASGI: unexpected message type {kind!r} in a lifespan scope")
