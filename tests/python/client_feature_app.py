"""A Starlette application for the client feature tests, served by uvicorn or hypercorn (or called
in-process through kestrun.ASGITransport). Compression comes from the real codecs (Starlette's
GZipMiddleware, zlib, brotli, zstandard); digest checking follows RFC 7616 section 3.4.1 and is
checked against httpx's DigestAuth as well.
"""

from __future__ import annotations

import asyncio
import hashlib
import os
import re
import zlib
from email import policy
from email.parser import BytesParser
from urllib.parse import parse_qsl

from starlette.applications import Starlette
from starlette.middleware import Middleware
from starlette.middleware.gzip import GZipMiddleware
from starlette.requests import Request
from starlette.responses import JSONResponse, Response, StreamingResponse
from starlette.routing import Route

TEXT = "".join(f"{n} All work and no play makes Jack a dull boy. \u00e9\u00e8\n"
               for n in range(4000)).encode("utf-8")
REALM = "kestrun-test"
USERS = {"ada": "lovelace", "al\u00e9": "t\u00fcring"}


async def echo(request: Request) -> Response:
    """The request as JSON: method, path, query, headers (in order, repeated ones apart), body, and
    form fields with a digest of each uploaded file."""
    content_type = request.headers.get("content-type", "")
    result: dict = {"method": request.method, "path": request.url.path, "query": request.url.query,
                    "headers": [[k.decode("latin-1"), v.decode("latin-1")] for k, v in request.headers.raw],
                    "cookies": dict(request.cookies)}
    body = await request.body()
    if content_type.startswith("multipart/form-data"):
        result["form"] = _multipart_fields(content_type, body)
    elif content_type.startswith("application/x-www-form-urlencoded"):
        result["form"] = [list(pair) for pair in parse_qsl(body.decode("ascii"), keep_blank_values=True)]
    else:
        result["body"] = body.decode("latin-1")
        result["body_sha256"] = hashlib.sha256(body).hexdigest()
    return JSONResponse(result)


def _multipart_fields(content_type: str, body: bytes) -> list:
    """Form fields of a multipart/form-data body, by the standard library's MIME parser (RFC 7578
    is MIME multipart), with a digest of each uploaded file."""
    message = BytesParser(policy=policy.HTTP).parsebytes(
        b"content-type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    fields: list = []
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        data = part.get_payload(decode=True)
        assert isinstance(data, bytes)
        filename = part.get_filename()
        if filename is None:
            fields.append([name, data.decode("utf-8")])
        else:
            headers = {k.lower(): str(v) for k, v in part.items()
                       if k.lower() not in ("content-disposition", "content-type")}
            fields.append([name, {"filename": filename, "content_type": part.get_content_type(),
                                  "size": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                                  "headers": headers}])
    return fields


async def text(request: Request) -> Response:
    return Response(TEXT, media_type="text/plain; charset=utf-8")


def _encode(coding: str, data: bytes) -> bytes:
    if coding == "deflate":
        return zlib.compress(data)
    if coding == "br":
        import brotli  # type: ignore[import-untyped]
        return brotli.compress(data)
    if coding == "zstd":
        try:
            from compression import zstd  # type: ignore[import-not-found, unused-ignore]
            return zstd.compress(data)  # type: ignore[no-any-return, unused-ignore]
        except ImportError:
            import zstandard  # type: ignore[import-not-found, import-untyped, unused-ignore]
            return zstandard.ZstdCompressor().compress(data)  # type: ignore[no-any-return, unused-ignore]
    raise ValueError(coding)


async def encoded(request: Request) -> Response:
    """TEXT encoded with the coding named in the path, sent in small pieces."""
    coding = request.path_params["coding"]
    body = _encode(coding, TEXT)

    async def pieces():
        for start in range(0, len(body), 997):
            yield body[start:start + 997]

    return StreamingResponse(pieces(), media_type="text/plain; charset=utf-8",
                             headers={"content-encoding": coding})


async def endless(request: Request) -> Response:
    """Incompressible data for ever (through GZipMiddleware): only a streaming decoder can read it."""
    async def pieces():
        while True:
            yield os.urandom(64 * 1024)
            await asyncio.sleep(0)  # lets the disconnect listener end this when the client leaves

    return StreamingResponse(pieces(), media_type="application/octet-stream")


async def lines(request: Request) -> Response:
    """Lines with every kind of line end, cut so that ends and characters straddle the pieces."""
    body = "one\r\ntwo\nthree\rfour\r\n\r\nsix \u00e9\u20ac\nlast".encode("utf-8")
    cuts = [4, 5, 9, 15, 20, 21, 26, 28, 30, len(body)]

    async def pieces():
        start = 0
        for end in cuts:
            yield body[start:end]
            start = end

    return StreamingResponse(pieces(), media_type="text/plain; charset=utf-8")


async def headers(request: Request) -> Response:
    response = Response(b"", headers={"x-plain": "ascii"})
    response.raw_headers += [(b"x-multi", b"a"), (b"x-multi", b"b"), (b"x-latin", b"caf\xe9"),
                             (b"x-utf8", "caf\u00e9".encode("utf-8"))]
    return response


async def set_cookies(request: Request) -> Response:
    """Sets the cookies given as repeated `c` query parameters (each a whole Set-Cookie value)."""
    response = Response(b"set")
    for value in request.query_params.getlist("c"):
        response.raw_headers.append((b"set-cookie", value.encode("latin-1")))
    if "to" in request.query_params:
        response.status_code = 302
        response.headers["location"] = request.query_params["to"]
    return response


async def basic(request: Request) -> Response:
    import base64
    scheme, _, token = request.headers.get("authorization", "").partition(" ")
    if scheme.lower() == "basic":
        user, _, password = base64.b64decode(token).decode("utf-8").partition(":")
        if USERS.get(user) == password:
            return JSONResponse({"user": user})
    return Response(status_code=401, headers={"www-authenticate": f'Basic realm="{REALM}"'})


_NONCES: dict[str, int] = {}
_HASHES = {"MD5": hashlib.md5, "SHA-256": hashlib.sha256}


async def digest(request: Request) -> Response:
    """RFC 7616 with qop=auth; the algorithm is the path's (MD5, SHA-256, MD5-sess, SHA-256-sess)."""
    algorithm = request.path_params["algorithm"]
    h = _HASHES[algorithm.upper().removesuffix("-SESS")]

    def hexdigest(text: str) -> str:
        return h(text.encode("utf-8")).hexdigest()

    header = request.headers.get("authorization", "")
    if header.startswith("Digest "):
        params = {m.group(1): m.group(2) if m.group(2) is not None else m.group(3)
                  for m in re.finditer(r'(\w+)=(?:"((?:[^"\\]|\\.)*)"|([^,\s]+))', header[7:])}
        user = params.get("username", "")
        nonce = params.get("nonce", "")
        nc = int(params.get("nc", "0"), 16)
        if user in USERS and nonce in _NONCES and nc > _NONCES[nonce] and params.get("qop") == "auth" \
                and params.get("opaque") == "opaque-value" and params.get("algorithm") == algorithm:
            ha1 = hexdigest(f"{user}:{REALM}:{USERS[user]}")
            if algorithm.upper().endswith("-SESS"):
                ha1 = hexdigest(f"{ha1}:{nonce}:{params['cnonce']}")
            ha2 = hexdigest(f"{request.method}:{params['uri']}")
            expected = hexdigest(f"{ha1}:{nonce}:{params['nc']}:{params['cnonce']}:auth:{ha2}")
            target = request.url.path + (f"?{request.url.query}" if request.url.query else "")
            if params.get("response") == expected and params["uri"] == target:
                _NONCES[nonce] = nc
                return JSONResponse({"user": user, "nc": nc})
    nonce = os.urandom(12).hex()
    _NONCES[nonce] = 0
    challenge = (f'Digest realm="{REALM}", qop="auth, auth-int", algorithm={algorithm}, '
                 f'nonce="{nonce}", opaque="opaque-value"')
    return Response(status_code=401, headers={"www-authenticate": challenge})


async def status(request: Request) -> Response:
    return Response(b"status", status_code=int(request.path_params["code"]))


async def redirect(request: Request) -> Response:
    return Response(status_code=int(request.query_params.get("code", "302")),
                    headers={"location": request.query_params["to"]})


app = Starlette(
    routes=[
        Route("/echo", echo, methods=["GET", "POST", "PUT", "PATCH", "DELETE"]),
        Route("/echo/{rest:path}", echo, methods=["GET", "POST", "PUT"]),
        Route("/text", text), Route("/encoded/{coding}", encoded), Route("/endless", endless),
        Route("/lines", lines), Route("/headers", headers), Route("/set-cookies", set_cookies),
        Route("/basic", basic), Route("/digest/{algorithm}", digest), Route("/status/{code:int}", status),
        Route("/redirect", redirect, methods=["GET", "POST"]),
    ],
    middleware=[Middleware(GZipMiddleware, minimum_size=500)],
)

