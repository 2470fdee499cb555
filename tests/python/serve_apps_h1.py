"""ASGI applications for the hardening and extension tests of `kestrun serve` (started in a server
process as `serve_apps_h1:NAME`)."""

import asyncio
import json
import os

EVENTS: list = []  # what the applications saw, read back through /events


async def _text(send, status, text):
    body = text.encode()
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"text/plain"), (b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    path = scope["path"]
    if path == "/events":
        await _text(send, 200, json.dumps(EVENTS))
    elif path == "/stream-until-gone":
        # Streams until send() fails; records how it failed (ASGI 2.4: an OSError).
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
        try:
            while True:
                await send({"type": "http.response.body", "body": b"x" * 1024, "more_body": True})
                await asyncio.sleep(0.01)
        except Exception as exc:
            EVENTS.append([type(exc).__name__, isinstance(exc, OSError)])
            raise
    elif path == "/upload":
        EVENTS.append("upload called")
        size = 0
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                EVENTS.append("upload disconnected")
                return
            size += len(message.get("body", b""))
            if not message.get("more_body", False):
                break
        await _text(send, 200, str(size))
    elif path == "/early-hints":
        await send({"type": "http.response.early_hint",
                    "links": [b"</style.css>; rel=preload; as=style", b"</app.js>; rel=preload; as=script"]})
        await _text(send, 200, "page")
    elif path == "/trailers":
        # Trailers without declaring them in a trailer field.
        await send({"type": "http.response.start", "status": 200, "trailers": True,
                    "headers": [(b"content-type", b"text/plain")]})
        await send({"type": "http.response.body", "body": b"body", "more_body": True})
        await send({"type": "http.response.body", "body": b""})
        await send({"type": "http.response.trailers", "headers": [(b"x-checksum", b"abc"), (b"content-type", b"no")]})
    elif path == "/whole":
        # A large body in one message: the server writes it whole, without waiting for the client.
        EVENTS.append("whole")
        size = int(scope["query_string"].decode().partition("=")[2] or "1000000")
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-length", str(size).encode())]})
        await send({"type": "http.response.body", "body": b"w" * size})
    elif path == "/tls":
        await _text(send, 200, json.dumps(scope["extensions"].get("tls")))
    elif path == "/extensions":
        await _text(send, 200, json.dumps(sorted(scope.get("extensions", {}))))
    else:
        await _text(send, 404, "not found")


def starlette_app():
    """StreamingResponse without end, and FileResponse of $SERVE_FILE (sent with pathsend)."""
    from starlette.applications import Starlette
    from starlette.responses import FileResponse, StreamingResponse
    from starlette.routing import Route

    async def forever(request):
        async def gen():
            while True:
                yield b"y" * 1024
                await asyncio.sleep(0.01)
        return StreamingResponse(gen(), media_type="text/plain")

    async def file(request):
        return FileResponse(os.environ["SERVE_FILE"])

    return Starlette(routes=[Route("/forever", forever), Route("/file", file, methods=["GET", "HEAD"])])
