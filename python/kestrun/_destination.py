"""Where a request goes and how the connection there is made.

`parse_url` splits a request URL once into what the pool and the drivers need (cached per URL text,
because clients repeat URLs); `Route` is the proxy decision for an origin; `open_connection` dials
the origin directly, through an HTTP proxy (RFC 9110 section 9.3.6 CONNECT tunnels for https://, or
forwarding with absolute-form targets for http://, RFC 9112 section 3.2.2) or through a SOCKS5 proxy
(RFC 1928, with the username/password method of RFC 1929), then starts TLS with ALPN.
"""

from __future__ import annotations

import asyncio
import base64
import errno
import ipaddress
import os
import re
import socket
import ssl
from typing import Optional
from urllib.parse import unquote, urlsplit

from kestrun._errors import (
    ConnectError,
    ConnectTimeout,
    InvalidURL,
    ProxyError,
    UnsupportedProtocol,
    redact_url,
)
from kestrun._kestrun import H1Codec, H1Error, HeaderMap, ProxyIntercept, ProxyMatcher

DEFAULT_PORTS = {"http": 80, "https": 443}
# A URL never holds a space or a control character (RFC 3986 section 2): they cannot be sent in a
# request line and must be percent-encoded by the caller.
_UNSENDABLE = re.compile(r"[\x00-\x20\x7f]")
_CHARACTER_NAMES = {" ": "a space", "\t": "a tab", "\r": "a carriage return", "\n": "a line feed"}


class Target:
    """One request URL, split: its origin, the request-target and the Host field value."""

    __slots__ = ("url", "scheme", "host", "port", "origin", "target", "host_header", "authorization",
                 "absolute")

    def __init__(self, url: str) -> None:
        bad = _UNSENDABLE.search(url)
        if bad is not None:
            raise InvalidURL(f"invalid URL {redact_url(url)!r}: {_CHARACTER_NAMES.get(bad.group(), 'a control character')}"
                             f" at position {bad.start()} (percent-encode it)")
        try:
            parts = urlsplit(url)
            port = parts.port
        except ValueError as exc:
            raise InvalidURL(f"invalid URL {redact_url(url)!r}: {exc}") from None
        scheme = parts.scheme.lower()
        if scheme not in DEFAULT_PORTS:
            raise UnsupportedProtocol(
                f"unsupported URL scheme {scheme!r}: only http:// and https:// are supported", url=url)
        host = parts.hostname
        if not host:
            raise InvalidURL(f"invalid URL {redact_url(url)!r}: no host")
        default = DEFAULT_PORTS[scheme]
        self.url = url
        self.scheme = scheme
        self.host = host
        self.port = default if port is None else port
        self.origin = (scheme, host, self.port)
        target = parts.path or "/"
        if parts.query:
            target += "?" + parts.query
        self.target = target
        # The Host field: the URL's host as written (IPv6 in brackets), the port only when not the
        # scheme's default (RFC 9110 section 7.2).
        shown = f"[{host}]" if ":" in host else host
        self.host_header = shown if self.port == default else f"{shown}:{self.port}"
        # What an HTTP proxy is sent for http:// (absolute-form, without user information).
        self.absolute = f"{scheme}://{self.host_header}{target}"
        self.authorization: Optional[str] = None
        if parts.username is not None:
            credentials = f"{unquote(parts.username)}:{unquote(parts.password or '')}"
            self.authorization = "Basic " + base64.b64encode(credentials.encode()).decode("ascii")


_TARGETS: dict = {}


def parse_url(url: str) -> Target:
    """The split form of `url`, from a bounded cache."""
    target = _TARGETS.get(url)
    if target is None:
        target = Target(url)
        if len(_TARGETS) >= 1024:
            _TARGETS.clear()
        _TARGETS[url] = target
    return target


class Route:
    """How to reach one origin: "direct", "forward" (an HTTP proxy forwards absolute-form requests),
    "tunnel" (CONNECT through an HTTP proxy), "socks5" or "socks5h" (the proxy resolves the name).
    `proxy_tls`: the HTTP proxy is reached over TLS (an https:// proxy URL); a tunnel to an
    https:// origin then carries TLS inside TLS."""

    __slots__ = ("kind", "proxy_host", "proxy_port", "proxy_url", "proxy_authorization", "socks_auth",
                 "proxy_tls", "key")

    def __init__(self, kind: str, intercept: Optional[ProxyIntercept] = None) -> None:
        self.kind = kind
        self.proxy_url: Optional[str] = None
        self.proxy_host: Optional[str] = None
        self.proxy_port: Optional[int] = None
        self.proxy_authorization: Optional[str] = None
        self.socks_auth: Optional[tuple[str, str]] = None
        self.proxy_tls = False
        if intercept is not None:
            self.proxy_url = intercept.uri  # never holds credentials
            parts = urlsplit(self.proxy_url)
            self.proxy_host = parts.hostname
            self.proxy_port = parts.port or {"http": 80, "https": 443}.get(parts.scheme, 1080)
            self.proxy_authorization = intercept.basic_auth()
            self.socks_auth = intercept.raw_auth()
            self.proxy_tls = parts.scheme == "https"
        self.key = (kind, self.proxy_url, self.proxy_authorization, self.socks_auth)

    def __repr__(self) -> str:
        return f"Route({self.kind}, proxy={self.proxy_url})"


DIRECT = Route("direct")


class ProxySelector:
    """The client's proxy choice: none, one proxy URL for every destination, or the environment's
    (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY) through the native matcher."""

    def __init__(self, proxy) -> None:
        if proxy is None:
            self._matcher = None
        elif isinstance(proxy, str):
            self._matcher = ProxyMatcher.from_parts(all=proxy)
            if self._matcher.intercept("http://example.invalid/") is None:
                raise ValueError(f"unsupported proxy URL: {_hide(proxy)}")
        else:  # the default
            self._matcher = ProxyMatcher.from_env()
        self._routes: dict = {}

    def route(self, target: Target) -> Route:
        if self._matcher is None:
            return DIRECT
        route = self._routes.get(target.origin)
        if route is None:
            intercept = self._matcher.intercept(f"{target.scheme}://{target.host_header}/")
            if intercept is None:
                route = DIRECT
            else:
                scheme = intercept.uri.partition(":")[0]
                if scheme in ("socks5", "socks5h"):
                    route = Route(scheme, intercept)
                elif scheme in ("socks4", "socks4a"):
                    raise ProxyError("SOCKS4 proxies are not supported; use socks5:// or socks5h://",
                                     url=target.url)
                else:
                    route = Route("forward" if target.scheme == "http" else "tunnel", intercept)
            if len(self._routes) >= 1024:
                self._routes.clear()
            self._routes[target.origin] = route
        return route


def _hide(url: str) -> str:
    return redact_url(url)


# ---- TLS ----

def check_tls_files(verify, cert) -> Optional[tuple]:
    """Checks, when the client is made, that the CA file or directory and the client certificate
    files exist, so a wrong path is named at once rather than at the first https:// request.
    Returns `cert` as (cert file, key file or None, password or None), or None."""
    if isinstance(verify, str) and not os.path.exists(verify):
        raise FileNotFoundError(errno.ENOENT, f"CA bundle {verify!r} (verify=) does not exist", verify)
    if cert is None:
        return None
    if isinstance(cert, (str, os.PathLike)):
        cert = (cert,)
    if not isinstance(cert, tuple) or not 1 <= len(cert) <= 3:
        raise TypeError("cert must be a file name, (cert file, key file) or (cert file, key file, password)")
    certfile, keyfile, password = (tuple(cert) + (None, None))[:3]
    for path in (certfile, keyfile):
        if path is not None and not os.path.exists(path):
            raise FileNotFoundError(errno.ENOENT, f"client certificate file {os.fspath(path)!r} (cert=) "
                                                  f"does not exist", path)
    return certfile, keyfile, password


def make_ssl_context(verify, alpn: list, cert: Optional[tuple] = None) -> ssl.SSLContext:
    """An SSL context for `verify` (True: the system's CAs; False: no verification; a str: a CA
    file or directory; an SSLContext: used as given) offering the ALPN protocols `alpn`, with the
    client certificate `cert` (see check_tls_files) loaded."""
    if isinstance(verify, ssl.SSLContext):
        # The caller's context, with the protocols this client speaks: ALPN is how a server
        # chooses HTTP/2 (RFC 7301), and a context made without it would silently mean HTTP/1.1.
        verify.set_alpn_protocols(alpn)
        if cert is not None:
            _load_cert(verify, cert)
        return verify
    if verify is True:
        context = ssl.create_default_context()
    elif verify is False:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
    elif isinstance(verify, str):
        try:
            context = (ssl.create_default_context(capath=verify) if os.path.isdir(verify)
                       else ssl.create_default_context(cafile=verify))
        except ssl.SSLError as exc:
            raise ssl.SSLError(exc.errno, f"cannot load the CA bundle {verify!r} (verify=): {exc}") from exc
    else:
        raise TypeError("verify must be True, False, a CA file path or an ssl.SSLContext")
    context.set_alpn_protocols(alpn)
    if cert is not None:
        _load_cert(context, cert)
    return context


def _load_cert(context: ssl.SSLContext, cert: tuple) -> None:
    try:
        context.load_cert_chain(*cert)
    except ssl.SSLError as exc:  # not PEM, a key that does not match, a wrong password
        raise ssl.SSLError(exc.errno, f"cannot load the client certificate {os.fspath(cert[0])!r} "
                                      f"(cert=): {exc}") from exc


# ---- dialing ----

class _Handshake(asyncio.Protocol):
    """Collects bytes while a proxy handshake runs on a fresh transport, before the real protocol
    takes the transport over."""

    def __init__(self, loop) -> None:
        self.loop = loop
        self.transport: asyncio.Transport = None  # type: ignore[assignment]  # until connection_made
        self.buffer = bytearray()
        self.closed = False
        self.error: Optional[BaseException] = None
        self.waiter: Optional[asyncio.Future] = None

    def connection_made(self, transport) -> None:
        self.transport = transport

    def data_received(self, data: bytes) -> None:
        self.buffer += data
        self._wake()

    def eof_received(self):
        self.closed = True
        self._wake()
        return False

    def connection_lost(self, exc) -> None:
        self.closed = True
        self.error = exc
        self._wake()

    def _wake(self) -> None:
        if self.waiter is not None and not self.waiter.done():
            self.waiter.set_result(None)

    async def read_more(self) -> None:
        if self.closed:
            raise ConnectionResetError("the proxy closed the connection during the handshake")
        self.waiter = self.loop.create_future()
        await self.waiter
        self.waiter = None

    def hand_over(self, protocol) -> None:
        """Gives the transport to `protocol`, with the bytes and the closure seen so far."""
        transport = self.transport
        transport.set_protocol(protocol)
        protocol.connection_made(transport)
        if self.buffer:
            data = bytes(self.buffer)
            self.buffer.clear()
            protocol.data_received(data)
        if self.closed:
            protocol.connection_lost(self.error)

    async def read_exactly(self, count: int) -> bytes:
        while len(self.buffer) < count:
            await self.read_more()
        data = bytes(self.buffer[:count])
        del self.buffer[:count]
        return data


async def open_connection(loop, target: Target, route: Route, ssl_context,
                          connect_timeout: Optional[float], method: str = "", proxy_ssl_context=None):
    """Dials `target` along `route` and returns (transport, handshake, alpn): the transport still
    belongs to `handshake` (a `_Handshake`), which hands it and anything it collected to the real
    protocol with `hand_over`. TLS (for https://) runs over the tunnel for proxied routes. Raises
    ConnectError, ConnectTimeout or ProxyError with the URL (credentials hidden) in the message."""
    use_tls = target.scheme == "https"
    try:
        async with asyncio.timeout(connect_timeout):
            if route.kind == "direct":
                tls = ssl_context if use_tls else None
                transport, handshake = await loop.create_connection(
                    lambda: _Handshake(loop), target.host, target.port, ssl=tls,
                    server_hostname=target.host if tls else None)
            elif route.kind == "forward":
                tls = proxy_ssl_context if route.proxy_tls else None
                transport, handshake = await loop.create_connection(
                    lambda: _Handshake(loop), route.proxy_host, route.proxy_port, ssl=tls,
                    server_hostname=route.proxy_host if tls else None)
            else:
                transport, handshake = await _open_proxy(loop, route, proxy_ssl_context)
                try:
                    if route.kind == "tunnel":
                        await _connect_tunnel(handshake, target, route)
                    else:
                        await _socks5(loop, handshake, target, route)
                    if use_tls:
                        if handshake.buffer:
                            raise ProxyError("the proxy sent bytes before the TLS handshake", url=target.url)
                        transport = await loop.start_tls(transport, handshake, ssl_context,
                                                         server_hostname=target.host)
                        handshake.transport = transport
                except BaseException:
                    transport.abort()
                    raise
    except TimeoutError:
        raise ConnectTimeout(f"connect timed out after {connect_timeout:g} s", url=target.url,
                             method=method) from None
    except ProxyError as exc:
        exc.method = method
        raise
    except ssl.SSLError as exc:
        raise ConnectError(f"TLS handshake failed: {exc}", url=target.url, method=method) from exc
    except (OSError, ValueError) as exc:
        where = "" if route.kind == "direct" else f" through proxy {route.proxy_url}"
        raise ConnectError(f"connection failed{where}: {exc}", url=target.url, method=method) from exc
    alpn = None
    if use_tls:
        ssl_object = transport.get_extra_info("ssl_object")
        alpn = ssl_object.selected_alpn_protocol() if ssl_object is not None else None
    return transport, handshake, alpn


async def _open_proxy(loop, route: Route, proxy_ssl_context):
    tls = proxy_ssl_context if route.proxy_tls else None
    try:
        transport, handshake = await loop.create_connection(
            lambda: _Handshake(loop), route.proxy_host, route.proxy_port, ssl=tls,
            server_hostname=route.proxy_host if tls else None)
    except OSError as exc:
        raise ProxyError(f"cannot connect to proxy {route.proxy_url}: {exc}") from exc
    return transport, handshake


async def _connect_tunnel(handshake: _Handshake, target: Target, route: Route) -> None:
    """CONNECT host:port through an HTTP proxy (RFC 9110 section 9.3.6)."""
    authority = f"[{target.host}]:{target.port}" if ":" in target.host else f"{target.host}:{target.port}"
    fields = HeaderMap([("host", authority)])
    if route.proxy_authorization:
        fields["proxy-authorization"] = route.proxy_authorization
    codec = H1Codec()
    handshake.transport.write(codec.serialize_request("CONNECT", authority, fields))
    head = None
    try:
        while head is None:
            head = codec.receive_head(bytes(handshake.buffer))
            handshake.buffer.clear()
            if head is None:
                await handshake.read_more()
    except (H1Error, ConnectionResetError) as exc:
        raise ProxyError(f"proxy {route.proxy_url} broke the CONNECT exchange: {exc}", url=target.url) from exc
    if not 200 <= head.status < 300:
        raise ProxyError(f"proxy {route.proxy_url} refused the tunnel with status {head.status}",
                         url=target.url)
    handshake.buffer += codec.take_body()


_SOCKS_REPLIES = {
    1: "general SOCKS server failure", 2: "connection not allowed by ruleset", 3: "network unreachable",
    4: "host unreachable", 5: "connection refused", 6: "TTL expired", 7: "command not supported",
    8: "address type not supported",
}


async def _socks5(loop, handshake: _Handshake, target: Target, route: Route) -> None:
    """SOCKS5 CONNECT (RFC 1928) with username/password authentication (RFC 1929) when the proxy
    URL carries credentials. "socks5h" sends the host name to the proxy; "socks5" resolves it here."""
    write = handshake.transport.write
    where = f"SOCKS5 proxy {route.proxy_url}"
    try:
        write(b"\x05\x02\x00\x02" if route.socks_auth else b"\x05\x01\x00")
        version, method = await handshake.read_exactly(2)
        if version != 5:
            raise ProxyError(f"{where} is not a SOCKS5 server", url=target.url)
        if method == 2 and route.socks_auth:
            user, password = (part.encode() for part in route.socks_auth)
            if len(user) > 255 or len(password) > 255:
                raise ProxyError(f"{where}: user name or password longer than 255 bytes", url=target.url)
            write(b"\x01" + bytes([len(user)]) + user + bytes([len(password)]) + password)
            _, status = await handshake.read_exactly(2)
            if status != 0:
                raise ProxyError(f"{where} rejected the user name and password", url=target.url)
        elif method != 0:
            raise ProxyError(f"{where} accepts none of the offered authentication methods",
                             url=target.url)
        write(b"\x05\x01\x00" + await _socks_address(loop, target, route.kind == "socks5h")
              + target.port.to_bytes(2, "big"))
        version, reply, _, address_type = await handshake.read_exactly(4)
        if reply != 0:
            reason = _SOCKS_REPLIES.get(reply, f"reply {reply}")
            raise ProxyError(f"{where} could not connect: {reason}", url=target.url)
        skip = {1: 4, 4: 16}.get(address_type)
        if skip is None:
            skip = (await handshake.read_exactly(1))[0]
        await handshake.read_exactly(skip + 2)  # the bound address and port, unused
    except ConnectionResetError as exc:
        raise ProxyError(f"{where} closed the connection during the handshake", url=target.url) from exc


async def _socks_address(loop, target: Target, remote_dns: bool) -> bytes:
    try:
        address = ipaddress.ip_address(target.host)
    except ValueError:
        if remote_dns:
            name = target.host.encode("idna")
            return b"\x03" + bytes([len(name)]) + name
        infos = await loop.getaddrinfo(target.host, target.port, type=socket.SOCK_STREAM)
        address = ipaddress.ip_address(infos[0][4][0])
    return (b"\x01" if address.version == 4 else b"\x04") + address.packed
