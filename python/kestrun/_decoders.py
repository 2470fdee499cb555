"""Content codings of response bodies (RFC 9110 section 8.4.1): streamed decoders for gzip and
deflate (always), br (with `brotli` or `brotlicffi`) and zstd (`compression.zstd` from Python 3.14,
or `zstandard`). Each decoder takes the body as it arrives and keeps only its codec's window.

A response without Content-Encoding never reaches this module.
"""

from __future__ import annotations

import zlib
from typing import Any, Callable, Optional

from kestrun._errors import DecodingError

__all__ = ["ACCEPT_ENCODING", "Decoder", "decoder_for"]


class Decoder:
    """Turns encoded pieces into decoded ones; `flush()` at the end returns what is left and checks
    the encoded body was complete."""

    def decode(self, data: bytes) -> bytes:
        raise NotImplementedError

    def flush(self) -> bytes:
        return b""


class GzipDecoder(Decoder):
    """gzip (RFC 1952); members after the first are decoded too, as a concatenated file is."""

    def __init__(self) -> None:
        self._zlib = zlib.decompressobj(zlib.MAX_WBITS | 16)
        self._fed = False

    def decode(self, data: bytes) -> bytes:
        out = []
        try:
            while data:
                self._fed = True
                out.append(self._zlib.decompress(data))
                data = self._zlib.unused_data
                if data:
                    self._zlib = zlib.decompressobj(zlib.MAX_WBITS | 16)
        except zlib.error as exc:
            raise DecodingError(f"invalid gzip body: {exc}") from exc
        return b"".join(out)

    def flush(self) -> bytes:
        if self._fed and not self._zlib.eof:
            raise DecodingError("the gzip body ended early")
        return b""


class DeflateDecoder(Decoder):
    """"deflate" is the zlib format (RFC 1950); some servers send raw deflate (RFC 1951), which is
    accepted too, as browsers do."""

    def __init__(self) -> None:
        self._first = True
        self._zlib = zlib.decompressobj()

    def decode(self, data: bytes) -> bytes:
        if self._first and data:
            self._first = False
            try:
                return self._zlib.decompress(data)
            except zlib.error:
                self._zlib = zlib.decompressobj(-zlib.MAX_WBITS)
        try:
            return self._zlib.decompress(data)
        except zlib.error as exc:
            raise DecodingError(f"invalid deflate body: {exc}") from exc

    def flush(self) -> bytes:
        try:
            return self._zlib.flush()
        except zlib.error as exc:
            raise DecodingError(f"invalid deflate body: {exc}") from exc


def _brotli_factory() -> Optional[Callable[[], Decoder]]:
    try:
        import brotli  # type: ignore[import-not-found, import-untyped, unused-ignore]
    except ImportError:
        try:
            import brotlicffi as brotli  # type: ignore[import-not-found, import-untyped, no-redef, unused-ignore]
        except ImportError:
            return None
    module: Any = brotli

    class BrotliDecoder(Decoder):
        def __init__(self) -> None:
            self._brotli = module.Decompressor()
            self._process = getattr(self._brotli, "process", None) or self._brotli.decompress

        def decode(self, data: bytes) -> bytes:
            try:
                return self._process(data)
            except module.error as exc:
                raise DecodingError(f"invalid br body: {exc}") from exc

        def flush(self) -> bytes:
            finished = getattr(self._brotli, "is_finished", None)
            if finished is not None and not finished():
                raise DecodingError("the br body ended early")
            return b""

    return BrotliDecoder


def _zstd_factory() -> Optional[Callable[[], Decoder]]:
    try:
        from compression import zstd  # type: ignore[import-not-found, unused-ignore]

        def make() -> Any:
            return zstd.ZstdDecompressor()
        errors: tuple = (zstd.ZstdError,)
    except ImportError:
        try:
            import zstandard  # type: ignore[import-not-found, import-untyped, unused-ignore]
        except ImportError:
            return None

        def make() -> Any:
            return zstandard.ZstdDecompressor().decompressobj()
        errors = (zstandard.ZstdError,)

    class ZstdDecoder(Decoder):
        """zstd (RFC 8878); a body of several frames is decoded frame after frame."""

        def __init__(self) -> None:
            self._zstd = make()
            self._fed = False

        def decode(self, data: bytes) -> bytes:
            out = []
            try:
                while data:
                    self._fed = True
                    out.append(self._zstd.decompress(data))
                    data = getattr(self._zstd, "unused_data", b"")
                    if data:
                        self._zstd = make()
            except errors as exc:
                raise DecodingError(f"invalid zstd body: {exc}") from exc
            return b"".join(out)

        def flush(self) -> bytes:
            if self._fed and not getattr(self._zstd, "eof", True):
                raise DecodingError("the zstd body ended early")
            return b""

    return ZstdDecoder


class MultiDecoder(Decoder):
    """Several codings, applied in the order listed: decoded in reverse (RFC 9110 section 8.4)."""

    def __init__(self, decoders: list[Decoder]) -> None:
        self._decoders = decoders[::-1]

    def decode(self, data: bytes) -> bytes:
        for decoder in self._decoders:
            data = decoder.decode(data)
        return data

    def flush(self) -> bytes:
        data = b""
        for decoder in self._decoders:
            data = decoder.decode(data) + decoder.flush() if data else decoder.flush()
        return data


DECODERS: dict[str, Callable[[], Decoder]] = {"gzip": GzipDecoder, "x-gzip": GzipDecoder,
                                             "deflate": DeflateDecoder}
_br = _brotli_factory()
if _br is not None:
    DECODERS["br"] = _br
_zstd = _zstd_factory()
if _zstd is not None:
    DECODERS["zstd"] = _zstd

# What the client offers by default: every coding it can decode.
ACCEPT_ENCODING = ", ".join(name for name in DECODERS if name != "x-gzip")


def decoder_for(content_encoding: bytes) -> Optional[Decoder]:
    """The decoder for a Content-Encoding field value, or None when there is nothing to decode
    (identity, or a coding this client does not know: the body is then handed on as it came)."""
    plan = _plans.get(content_encoding)
    if plan is None:
        plan = _plan(content_encoding)
        if len(_plans) >= 64:  # servers send a handful of distinct values: a bound, not an eviction policy
            _plans.clear()
        _plans[content_encoding] = plan
    if not plan:
        return None
    return plan[0]() if len(plan) == 1 else MultiDecoder([factory() for factory in plan])


# The decoder factories per Content-Encoding field value as received (an empty tuple: nothing to
# decode), so a response pays for parsing the field only the first time its value is seen.
_plans: dict[bytes, tuple[Callable[[], Decoder], ...]] = {}


def _plan(content_encoding: bytes) -> tuple[Callable[[], Decoder], ...]:
    factories = []
    for name in content_encoding.decode("latin-1").lower().split(","):
        factory = DECODERS.get(name.strip())
        if factory is not None:
            factories.append(factory)
        elif name.strip() not in ("", "identity"):
            return ()
    return tuple(factories)
