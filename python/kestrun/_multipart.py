"""`multipart/form-data` request bodies (RFC 7578), streamed: fields first, then each file read in
pieces of CHUNK bytes as the body is sent, so a large file is never held in memory whole.

`encode_multipart(data, files)` takes `data` as a mapping or (name, value) pairs of text fields and
`files` as a mapping or (name, value) pairs, a value being a file object, bytes, or a tuple
(filename, file) or (filename, file, content_type); it returns (content type, async iterator of
bytes). A file's content type defaults to what its name's extension suggests.
"""

from __future__ import annotations

import mimetypes
import os
import secrets
from typing import Any, AsyncIterator, Mapping, Optional

__all__ = ["CHUNK", "encode_multipart"]

CHUNK = 64 * 1024


def _pairs(items: Any) -> list:
    return list(items.items() if isinstance(items, Mapping) else (items or ()))


def _param(text: str) -> str:
    # Quoted-string parameters as HTML forms write them: a quote or a line break is percent-escaped,
    # so a name cannot end its parameter or its header line.
    return text.replace('"', "%22").replace("\r", "%0D").replace("\n", "%0A")


def _file_part(name: str, value: Any) -> tuple[bytes, Any]:
    """(the part's head, its file or bytes)."""
    content_type: Optional[str] = None
    if isinstance(value, tuple):
        filename, file = value[0], value[1]
        if len(value) > 2:
            content_type = value[2]
    else:
        file = value
        path = getattr(file, "name", None)
        filename = os.path.basename(path) if isinstance(path, str) else "upload"
    if content_type is None:
        content_type = mimetypes.guess_type(filename or "")[0] or "application/octet-stream"
    disposition = f'form-data; name="{_param(name)}"'
    if filename is not None:
        disposition += f'; filename="{_param(filename)}"'
    head = f"Content-Disposition: {disposition}\r\nContent-Type: {content_type}\r\n\r\n"
    return head.encode("utf-8"), file


def encode_multipart(data: Any, files: Any, boundary: Optional[bytes] = None) -> tuple[str, AsyncIterator[bytes]]:
    """(content type, body) of a multipart/form-data request; the body is produced as it is sent."""
    boundary = boundary or secrets.token_hex(16).encode("ascii")
    fields = [(str(name), str(value)) for name, value in _pairs(data)]
    parts = [_file_part(str(name), value) for name, value in _pairs(files)]

    async def body() -> AsyncIterator[bytes]:
        for name, value in fields:
            yield b"".join((b"--", boundary, b'\r\nContent-Disposition: form-data; name="',
                            _param(name).encode("utf-8"), b'"\r\n\r\n', value.encode("utf-8"), b"\r\n"))
        for head, file in parts:
            yield b"--" + boundary + b"\r\n" + head
            if isinstance(file, (bytes, bytearray, memoryview)):
                yield bytes(file)
            else:
                while chunk := file.read(CHUNK):
                    yield chunk.encode("utf-8") if isinstance(chunk, str) else chunk
            yield b"\r\n"
        yield b"--" + boundary + b"--\r\n"

    return f"multipart/form-data; boundary={boundary.decode('ascii')}", body()
