"""Request bodies from form data: `application/x-www-form-urlencoded` for `data=` alone, and
`multipart/form-data` (RFC 7578) when `files=` is given, streamed part by part and file by file in
pieces of `CHUNK` bytes, so a large file is never held in memory whole.

`files` takes a mapping or a list of (field name, value) pairs; a value is a file object, bytes or
text, or a tuple (filename, file), (filename, file, content_type) or
(filename, file, content_type, headers). A file's name and content type default to the file
object's name and the type its extension suggests.
"""

from __future__ import annotations

import io
import mimetypes
import os
import secrets
from typing import Any, AsyncIterator, Mapping, Optional
from urllib.parse import urlencode

__all__ = ["CHUNK", "encode_multipart", "encode_request_body", "encode_urlencoded"]

CHUNK = 64 * 1024


def _form_value(value: Any) -> str:
    if value is True:
        return "true"
    if value is False:
        return "false"
    if value is None:
        return ""
    if isinstance(value, bytes):
        return value.decode("utf-8")
    return str(value)


def _pairs(data: Any) -> list[tuple[str, Any]]:
    items = data.items() if isinstance(data, Mapping) else (data or ())
    flat: list[tuple[str, Any]] = []
    for name, value in items:
        if isinstance(value, (list, tuple)):
            flat.extend((name, v) for v in value)
        else:
            flat.append((name, value))
    return flat


def encode_urlencoded(data: Any) -> bytes:
    return urlencode([(name, _form_value(value)) for name, value in _pairs(data)]).encode("ascii")


def _param(text: str) -> str:
    # Quoted-string parameters in the HTML form-submission style: the quote and line breaks are
    # percent-escaped, so a name cannot end its parameter or its header line.
    return text.replace('"', "%22").replace("\r", "%0D").replace("\n", "%0A")


class _FilePart:
    __slots__ = ("name", "filename", "file", "content_type", "headers")

    def __init__(self, name: str, value: Any) -> None:
        filename: Optional[str]
        headers: Mapping[str, str] = {}
        content_type: Optional[str] = None
        if isinstance(value, tuple):
            if not 2 <= len(value) <= 4:
                raise TypeError("a file tuple is (filename, file[, content_type[, headers]])")
            filename, file = value[0], value[1]
            if len(value) > 2:
                content_type = value[2]
            if len(value) > 3:
                headers = value[3]
        else:
            file = value
            path = getattr(file, "name", None)
            filename = os.path.basename(path) if isinstance(path, str) else "upload"
        if isinstance(file, str):
            file = file.encode("utf-8")
        if content_type is None and filename:
            content_type = mimetypes.guess_type(filename)[0] or "application/octet-stream"
        self.name = name
        self.filename = filename
        self.file = file
        self.content_type = content_type
        self.headers = headers

    def head(self) -> bytes:
        disposition = f'form-data; name="{_param(self.name)}"'
        if self.filename is not None:
            disposition += f'; filename="{_param(self.filename)}"'
        lines = [f"Content-Disposition: {disposition}"]
        if self.content_type is not None:
            lines.append(f"Content-Type: {self.content_type}")
        lines.extend(f"{name}: {value}" for name, value in self.headers.items())
        return ("\r\n".join(lines) + "\r\n\r\n").encode("utf-8")

    def size(self) -> Optional[int]:
        """The file's length in bytes when it can be known without reading it, else None."""
        file = self.file
        if isinstance(file, (bytes, bytearray, memoryview)):
            return len(file)
        if isinstance(file, io.TextIOBase):
            return None  # its text is encoded as it is read
        try:
            return os.fstat(file.fileno()).st_size
        except (AttributeError, OSError, ValueError, io.UnsupportedOperation):
            return None

    def chunks(self) -> Any:
        file = self.file
        if isinstance(file, (bytes, bytearray, memoryview)):
            yield bytes(file)
            return
        if hasattr(file, "seek"):
            try:
                file.seek(0)  # the body may be sent twice (a redirect, an auth round trip)
            except OSError:
                pass
        while chunk := file.read(CHUNK):
            yield chunk.encode("utf-8") if isinstance(chunk, str) else chunk


def encode_multipart(data: Any, files: Any, boundary: Optional[bytes] = None) -> tuple[str, AsyncIterator[bytes]]:
    """(content type, body) of a multipart/form-data request; the body is produced as it is sent."""
    boundary = boundary or secrets.token_hex(16).encode("ascii")
    fields = [(name, _form_value(value)) for name, value in _pairs(data)]
    parts = [_FilePart(name, value) for name, value in
             (files.items() if isinstance(files, Mapping) else files)]

    async def body() -> AsyncIterator[bytes]:
        for name, value in fields:
            yield b"".join((b"--", boundary, b'\r\nContent-Disposition: form-data; name="',
                            _param(name).encode("utf-8"), b'"\r\n\r\n', value.encode("utf-8"), b"\r\n"))
        for part in parts:
            yield b"--" + boundary + b"\r\n" + part.head()
            for chunk in part.chunks():
                yield chunk
            yield b"\r\n"
        yield b"--" + boundary + b"--\r\n"

    return f"multipart/form-data; boundary={boundary.decode('ascii')}", body()


def multipart_length(data: Any, files: Any, boundary: bytes) -> Optional[int]:
    """The length of the body `encode_multipart` makes with `boundary`, when every file's size is
    known (a Content-Length then replaces chunked framing, which some servers refuse), else None."""
    total = len(b"--" + boundary + b"--\r\n")
    for name, value in _pairs(data):
        total += len(b"".join((b"--", boundary, b'\r\nContent-Disposition: form-data; name="',
                               _param(name).encode("utf-8"), b'"\r\n\r\n',
                               _form_value(value).encode("utf-8"), b"\r\n")))
    for name, value in (files.items() if isinstance(files, Mapping) else files):
        part = _FilePart(name, value)
        size = part.size()
        if size is None:
            return None
        total += len(b"--" + boundary + b"\r\n" + part.head()) + size + 2
    return total


def encode_request_body(data: Any, files: Any, content: Any) -> tuple[Optional[str], Any, Optional[int]]:
    """(content type, body, length or None) for `data=` and `files=`. A `data` that is not form
    fields (bytes, text, an iterable of bytes) is the raw body, as `content=` would be."""
    if content is not None:
        raise TypeError("give the body once: content=, or data=/files=")
    if files:
        boundary = secrets.token_hex(16).encode("ascii")
        content_type, body = encode_multipart(data, files, boundary)
        return content_type, body, multipart_length(data, files, boundary)
    if data is None or isinstance(data, Mapping) or (
            isinstance(data, list) and all(isinstance(item, tuple) for item in data)):
        return "application/x-www-form-urlencoded", encode_urlencoded(data), None
    return None, data, None
