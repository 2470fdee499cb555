"""kestrun: asynchronous HTTP/1.1 and HTTP/2 for Python on a native sans-I/O protocol core."""

from typing import TYPE_CHECKING, Any

from kestrun import _kestrun
from kestrun._kestrun import (
    ConnectionClosedError,
    H1BodyError,
    H1Error,
    H1IncompleteMessageError,
    H1ParseError,
    H1UnexpectedMessageError,
    H1UserError,
    H2Error,
    H2FlowControlError,
    H2ProtocolError,
    H2StreamError,
    H2UserError,
    HeaderMap,
    KestrunError,
)

from kestrun._errors import (
    ConnectError,
    ConnectTimeout,
    DecodingError,
    HTTPStatusError,
    InvalidURL,
    PoolTimeout,
    ProtocolError,
    ProxyError,
    ReadError,
    ReadTimeout,
    RequestError,
    ResponseTooLarge,
    StreamConsumed,
    TimeoutException,
    TooManyRedirects,
    TransportError,
    UnsupportedProtocol,
    WebSocketClosed,
    WebSocketError,
    WriteError,
    WriteTimeout,
)
from kestrun.client import Client, Limits, Response, Timeout
from kestrun._auth import Auth, BasicAuth, DigestAuth, FunctionAuth, NetRCAuth
from kestrun._cookies import Cookies
from kestrun._models import Headers, Request
from kestrun._sync import SyncClient, delete, get, head, options, patch, post, put, request, stream
from kestrun._transports import ASGITransport, AsyncBaseTransport, MockTransport

if TYPE_CHECKING:
    from kestrun._config import Config
    from kestrun.server import Server

__version__ = _kestrun.__version__


def serve(app, **settings):
    """Serve an ASGI or WSGI application until SIGINT/SIGTERM; settings as `kestrun serve` options
    (host, port, uds, fd, workers, http, ssl_certfile, interface, ...). Returns the exit code."""
    from kestrun.server import serve as _serve
    return _serve(app, **settings)


def __getattr__(name: str) -> Any:
    # The server's classes are imported on first use: a client-only program does not load them.
    if name == "Config":
        from kestrun._config import Config
        return Config
    if name == "Server":
        from kestrun.server import Server
        return Server
    raise AttributeError(f"module 'kestrun' has no attribute {name!r}")


__all__ = [
    "ASGITransport",
    "AsyncBaseTransport",
    "Auth",
    "BasicAuth",
    "Cookies",
    "DecodingError",
    "DigestAuth",
    "FunctionAuth",
    "Headers",
    "MockTransport",
    "NetRCAuth",
    "Request",
    "SyncClient",
    "delete",
    "get",
    "head",
    "options",
    "patch",
    "post",
    "put",
    "request",
    "stream",
    "Client",
    "Config",
    "ConnectError",
    "ConnectTimeout",
    "HTTPStatusError",
    "InvalidURL",
    "Limits",
    "PoolTimeout",
    "ProtocolError",
    "ProxyError",
    "ReadError",
    "ReadTimeout",
    "RequestError",
    "Response",
    "ResponseTooLarge",
    "StreamConsumed",
    "Timeout",
    "TimeoutException",
    "TooManyRedirects",
    "TransportError",
    "UnsupportedProtocol",
    "WebSocketClosed",
    "WebSocketError",
    "WriteError",
    "WriteTimeout",
    "ConnectionClosedError",
    "H1BodyError",
    "H1Error",
    "H1IncompleteMessageError",
    "H1ParseError",
    "H1UnexpectedMessageError",
    "H1UserError",
    "H2Error",
    "H2FlowControlError",
    "H2ProtocolError",
    "H2StreamError",
    "H2UserError",
    "HeaderMap",
    "KestrunError",
    "Server",
    "serve",
]
