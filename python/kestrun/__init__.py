"""kestrun: asynchronous HTTP/1.1 and HTTP/2 for Python on a native sans-I/O protocol core."""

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
    HTTPStatusError,
    PoolTimeout,
    ProtocolError,
    ProxyError,
    ReadError,
    ReadTimeout,
    RequestError,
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

__version__ = _kestrun.__version__


def serve(app, **settings):
    """Serve an ASGI 3 application until SIGINT/SIGTERM; settings as `kestrun serve` options
    (host, port, uds, fd, workers, http, ssl_certfile, ...). Returns the exit code."""
    from kestrun.server import serve as _serve
    return _serve(app, **settings)


__all__ = [
    "Client",
    "ConnectError",
    "ConnectTimeout",
    "HTTPStatusError",
    "Limits",
    "PoolTimeout",
    "ProtocolError",
    "ProxyError",
    "ReadError",
    "ReadTimeout",
    "RequestError",
    "Response",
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
    "serve",
]
