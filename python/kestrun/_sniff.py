"""The first protocol of every accepted connection: picks HTTP/1 or HTTP/2 and hands the transport on.

Over TLS the choice is ALPN's (RFC 9113 section 3.2). In clear text a client that knows the server
speaks HTTP/2 starts with the 24-octet preface (RFC 9113 section 3.3, "prior knowledge"); anything
else is HTTP/1. The sniffer reads only until the first bytes tell the two apart, then gives the
driver the transport together with every byte it already read.
"""

from __future__ import annotations

import asyncio
from typing import Callable, Optional

from kestrun._kestrun import H2Codec

_match_preface = H2Codec.match_preface


class Sniffer(asyncio.Protocol):
    """Waits for ALPN or the first bytes, then calls `to_h1(transport, data)` or `to_h2(transport, data)`.

    `http` is "auto", "h1" or "h2" (what the server accepts). A connection that says nothing within
    `timeout` seconds is closed: it counts against the connection limit while it waits.
    """

    __slots__ = ("_to_h1", "_to_h2", "_http", "_timeout", "_transport", "_buffer", "_timer", "_on_lost")

    def __init__(self, to_h1: Callable, to_h2: Callable, http: str, timeout: float,
                 on_lost: Optional[Callable[[], None]] = None) -> None:
        self._to_h1 = to_h1
        self._to_h2 = to_h2
        self._http = http
        self._timeout = timeout
        self._transport: Optional[asyncio.BaseTransport] = None
        self._buffer = b""
        self._timer: Optional[asyncio.TimerHandle] = None
        self._on_lost = on_lost  # called when the connection ends before a driver took it

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self._transport = transport
        ssl_object = transport.get_extra_info("ssl_object")
        if ssl_object is not None:
            alpn = ssl_object.selected_alpn_protocol()
            if alpn == "h2":
                return self._hand(self._to_h2, b"")
            if alpn == "http/1.1" or self._http == "h1":
                return self._hand(self._to_h1, b"")
        elif self._http == "h1":
            return self._hand(self._to_h1, b"")
        elif self._http == "h2":
            return self._hand(self._to_h2, b"")
        self._timer = asyncio.get_running_loop().call_later(self._timeout, self._expired)

    def data_received(self, data: bytes) -> None:
        buffer = self._buffer + data if self._buffer else data
        verdict = _match_preface(buffer)
        if verdict is None:  # a prefix of the preface so far: wait for more
            self._buffer = buffer
            return
        self._buffer = b""
        self._hand(self._to_h2 if verdict else self._to_h1, buffer)

    def eof_received(self) -> Optional[bool]:
        return False  # nothing to serve: close

    def connection_lost(self, exc: Optional[Exception]) -> None:
        self._cancel_timer()
        if self._transport is not None:
            self._transport = None
            if self._on_lost is not None:
                self._on_lost()

    def _hand(self, to: Callable, data: bytes) -> None:
        self._cancel_timer()
        transport, self._transport = self._transport, None
        to(transport, data)

    def _expired(self) -> None:
        self._timer = None
        if self._transport is not None:
            self._transport.close()

    def _cancel_timer(self) -> None:
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
