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

__version__ = _kestrun.__version__

__all__ = [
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
]
