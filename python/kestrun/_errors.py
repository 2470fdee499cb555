"""The client's exception classes, on top of the native module's tree.

    KestrunError                       (native: every kestrun error)
    ├── InvalidURL                     a URL that cannot be sent (a space or a control character)
    ├── RequestError                   one request failed; `url` is the URL with the password hidden
    │   ├── UnsupportedProtocol        not an http:// or https:// URL
    │   ├── StreamConsumed             a redirect needs the body again, but it was an async iterator
    │   ├── TransportError
    │   │   ├── ConnectError           the connection could not be made (refused, DNS, TLS)
    │   │   ├── ProxyError             the proxy refused or broke the tunnel or the request
    │   │   ├── ReadError              the transport failed while reading     (also ConnectionClosedError)
    │   │   │   └── ResponseTooLarge   a body read whole was longer than `Limits.max_body_size`
    │   │   ├── WriteError             the transport failed while writing     (also ConnectionClosedError)
    │   │   └── TimeoutException       a deadline passed                      (also the built-in TimeoutError)
    │   │       ├── ConnectTimeout, ReadTimeout, WriteTimeout, PoolTimeout
    │   ├── ProtocolError              the server broke HTTP; the native H1Error/H2Error is the cause
    │   ├── TooManyRedirects
    │   └── DecodingError              a body broke its Content-Encoding (gzip, deflate, br, zstd)
    ├── HTTPStatusError                raise_for_status() on a 4xx or 5xx response
    └── WebSocketError                 a WebSocket handshake or connection failed
        └── WebSocketClosed            the connection is closed; `code` and `reason` say how

The native classes carry no attributes; these add `url` (and `response` for HTTPStatusError) because
an application handling a failed request wants to know which one failed.
"""

from __future__ import annotations

# redact_url(url): the URL with its password replaced by "[secure]" (the user name stays), for
# messages, reprs and logs; the URL itself keeps the password, as the request needs it. The engine's,
# so the messages it writes itself hide passwords the same way.
from kestrun._kestrun import ConnectionClosedError, KestrunError, redact_url


class InvalidURL(KestrunError):
    """The URL cannot be sent: it holds a space or a control character (RFC 3986 section 2),
    or a part of it does not parse. Raised before any connection is used."""


class RequestError(KestrunError):
    """A request could not be completed. `url` is the request URL with credentials hidden."""

    def __init__(self, message: str, *, url: str = "", method: str = "") -> None:
        self.url = redact_url(url)
        self.method = method
        if self.url:
            message = f"{message} ({method + ' ' if method else ''}{self.url})"
        super().__init__(message)


class UnsupportedProtocol(RequestError):
    """The URL's scheme is not http or https."""


class StreamConsumed(RequestError):
    """The request must be sent again (a 307 or 308 redirect keeps the body, RFC 9110 section
    15.4.8), but its body was an async iterator that was already consumed."""


class TransportError(RequestError):
    """The connection failed: it could not be made, broke, or timed out."""


class ConnectError(TransportError):
    """The connection to the server (or to the proxy) could not be made."""


class ProxyError(TransportError):
    """The proxy refused the connection or the request, or broke the protocol."""


class ReadError(TransportError, ConnectionClosedError):
    """The transport failed while the response was being read."""


class ResponseTooLarge(ReadError):
    """A response body read whole (not streamed) grew past `Limits.max_body_size`; the connection
    is closed."""


class WriteError(TransportError, ConnectionClosedError):
    """The transport failed while the request was being written."""


class TimeoutException(TransportError, TimeoutError):
    """A timeout phase ran out; the subclass names the phase."""

    def __init__(self, message: str, *, url: str = "", method: str = "") -> None:
        # TimeoutError is an OSError whose constructor would read a 2-tuple as (errno, strerror);
        # one message argument keeps str(exc) the message.
        RequestError.__init__(self, message, url=url, method=method)

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class ConnectTimeout(TimeoutException):
    """No connection (TCP, proxy handshake and TLS) within the connect timeout."""


class ReadTimeout(TimeoutException):
    """No response bytes arrived within the read timeout."""


class WriteTimeout(TimeoutException):
    """The request could not be written within the write timeout."""


class PoolTimeout(TimeoutException):
    """No connection became free within the pool timeout."""


class ProtocolError(RequestError):
    """The server's messages broke HTTP (a malformed head, a body cut short, a bad frame)."""


class TooManyRedirects(RequestError):
    """More redirects than `max_redirects` were followed."""


class DecodingError(RequestError):
    """The response body could not be decoded by its Content-Encoding (RFC 9110 section 8.4)."""


class HTTPStatusError(KestrunError):
    """`raise_for_status()` met a 4xx or 5xx status; `response` is the response."""

    def __init__(self, message: str, *, response) -> None:
        super().__init__(message)
        self.response = response


class WebSocketError(KestrunError):
    """A WebSocket could not be opened (the server refused or broke the handshake) or failed."""


class WebSocketClosed(WebSocketError):
    """The WebSocket is closed: `code` is the close code (RFC 6455 section 7.4; 1006 when the
    connection ended without a close frame), `reason` the close reason."""

    def __init__(self, code: int, reason: str = "") -> None:
        super().__init__(code, reason)
        self.code = code
        self.reason = reason

    def __str__(self) -> str:
        return f"WebSocket closed with code {self.code}" + (f": {self.reason}" if self.reason else "")


__all__ = [
    "ConnectError", "ConnectTimeout", "DecodingError", "HTTPStatusError", "InvalidURL", "PoolTimeout", "ProtocolError",
    "ProxyError", "ReadError", "ReadTimeout", "RequestError", "ResponseTooLarge", "StreamConsumed",
    "TimeoutException", "TooManyRedirects", "TransportError", "UnsupportedProtocol", "WebSocketClosed", "WebSocketError", "WriteError",
    "WriteTimeout", "redact_url",
]
