"""ASGI applications the `kestrun serve` tests start in a server process (`serve_apps:app`, ...)."""

import asyncio
import hashlib
import json
import os


async def hello(scope, receive, send):
    """The benchmark's application: 13 bytes of text."""
    if scope["type"] != "http":
        return
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/plain"), (b"content-length", b"13")]})
    await send({"type": "http.response.body", "body": b"Hello, world!"})


def _text(status, text, content_type=b"text/plain; charset=utf-8"):
    body = text.encode()
    return ({"type": "http.response.start", "status": status,
             "headers": [(b"content-type", content_type), (b"content-length", str(len(body)).encode())]},
            {"type": "http.response.body", "body": body})


async def _read_body(receive):
    body = bytearray()
    while True:
        message = await receive()
        if message["type"] == "http.disconnect":
            return None
        body += message.get("body", b"")
        if not message.get("more_body", False):
            return bytes(body)


async def app(scope, receive, send):
    """Routes for the peer tests; the lifespan records that it ran (see /state)."""
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                scope["state"]["started"] = os.getpid()
                await send({"type": "lifespan.startup.complete"})
            else:
                await send({"type": "lifespan.shutdown.complete"})
                return
    path = scope["path"]
    query = dict(p.split("=", 1) for p in scope["query_string"].decode().split("&") if "=" in p)
    if path == "/":
        for message in _text(200, "Hello, world!"):
            await send(message)
    elif path == "/scope":
        body = json.dumps({k: (v.decode("latin-1") if isinstance(v, bytes) else v)
                           for k, v in scope.items() if k not in ("headers", "asgi", "extensions", "state")}
                          | {"headers": [[n.decode(), v.decode("latin-1")] for n, v in scope["headers"]],
                             "state": scope.get("state", {})})
        for message in _text(200, body, b"application/json"):
            await send(message)
    elif path == "/echo":
        # The body back as it arrives (streamed), with a checksum trailer when asked for.
        trailers = any(n == b"te" and b"trailers" in v for n, v in scope["headers"])
        await send({"type": "http.response.start", "status": 200, "trailers": trailers,
                    "headers": [(b"content-type", b"application/octet-stream")]
                    + ([(b"trailer", b"x-checksum")] if trailers else [])})
        digest = hashlib.sha256()
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                return
            digest.update(message.get("body", b""))
            more = message.get("more_body", False)
            await send({"type": "http.response.body", "body": message.get("body", b""), "more_body": more or trailers})
            if not more:
                break
        if trailers:
            await send({"type": "http.response.body", "body": b""})
            await send({"type": "http.response.trailers", "headers": [(b"x-checksum", digest.hexdigest().encode())]})
    elif path == "/stream":
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
        for i in range(int(query.get("n", "3"))):
            await send({"type": "http.response.body", "body": f"line {i}\n".encode(), "more_body": True})
        await send({"type": "http.response.body", "body": b""})
    elif path == "/big":
        size = int(query.get("size", "1048576"))
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-length", str(size).encode())]})
        chunk = b"x" * 65536
        while size > 0:
            piece = chunk[:size]
            size -= len(piece)
            await send({"type": "http.response.body", "body": piece, "more_body": size > 0})
    elif path == "/slow":
        await asyncio.sleep(int(query.get("ms", "100")) / 1000)
        for message in _text(200, "slow done"):
            await send(message)
    elif path == "/upload":
        body = await _read_body(receive)
        if body is None:
            return
        for message in _text(200, f"{len(body)} {hashlib.sha256(body).hexdigest()}"):
            await send(message)
    elif path == "/error":
        raise RuntimeError("failure before the response")
    elif path == "/error-mid":
        await send({"type": "http.response.start", "status": 200})
        await send({"type": "http.response.body", "body": b"partial", "more_body": True})
        raise RuntimeError("failure in the middle of the body")
    elif path == "/short":
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-length", b"10")]})
        await send({"type": "http.response.body", "body": b"12345"})
    elif path == "/disconnect":
        # Waits for the client to go away; records that it heard http.disconnect.
        await _read_body(receive)
        message = await receive()
        DISCONNECTS.append(message["type"])
    elif path == "/disconnects":
        for message in _text(200, json.dumps(DISCONNECTS)):
            await send(message)
    else:
        for message in _text(404, "not found"):
            await send(message)


DISCONNECTS: list = []


def create_app():
    """For --factory."""
    return app


def starlette_app():
    from starlette.applications import Starlette
    from starlette.responses import JSONResponse, PlainTextResponse, StreamingResponse
    from starlette.routing import Route
    import contextlib

    @contextlib.asynccontextmanager
    async def lifespan(app):
        yield {"greeting": "hello from lifespan"}

    async def home(request):
        return PlainTextResponse(request.state.greeting)

    async def stream(request):
        async def gen():
            for i in range(5):
                yield f"chunk {i}\n"
        return StreamingResponse(gen(), media_type="text/plain")

    async def echo(request):
        return JSONResponse({"len": len(await request.body()), "path": request.url.path,
                             "query": request.query_params.get("q")})

    return Starlette(routes=[Route("/", home), Route("/stream", stream), Route("/echo", echo, methods=["POST"])],
                     lifespan=lifespan)


def fastapi_app():
    import contextlib

    from fastapi import FastAPI
    from fastapi.responses import StreamingResponse
    from pydantic import BaseModel

    started = {}

    @contextlib.asynccontextmanager
    async def lifespan(app):
        started["yes"] = True
        yield

    api = FastAPI(lifespan=lifespan)

    class Item(BaseModel):
        name: str
        price: float

    @api.get("/items/{item_id}")
    async def read_item(item_id: int, q: str | None = None):
        return {"item_id": item_id, "q": q, "lifespan": started.get("yes", False)}

    @api.post("/items")
    async def create_item(item: Item):
        return {"name": item.name, "double": item.price * 2}

    @api.get("/stream")
    async def stream():
        async def gen():
            for i in range(3):
                yield f"part {i}\n".encode()
        return StreamingResponse(gen(), media_type="text/plain")

    return api


async def read_then_hello(scope, receive, send):
    """Reads the whole request before answering, as h2spec expects of a server (its cases send
    malformed frames after the request head and look for the error, not for a response)."""
    if scope["type"] != "http":
        return
    if await _read_body(receive) is None:
        return
    await hello(scope, receive, send)
