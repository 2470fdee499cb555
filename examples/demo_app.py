"""A small ASGI application for `kestrun serve demo_app:app` (run from this folder).

Routes:
  GET  /         text
  GET  /json     a JSON document
  GET  /stream   a response streamed in five pieces
  POST /echo     the posted body back as it arrives, then an x-sha256 trailer (when the client
                 accepts trailers: "TE: trailers" on HTTP/1.1, always on HTTP/2)
"""

import asyncio
import hashlib
import json


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while (message := await receive())["type"] != "lifespan.shutdown":
            scope["state"]["started"] = True
            await send({"type": "lifespan.startup.complete"})
        await send({"type": "lifespan.shutdown.complete"})
        return
    path, method = scope["path"], scope["method"]
    if path == "/":
        await respond(send, 200, b"text/plain; charset=utf-8", b"Hello from kestrun!\n")
    elif path == "/json":
        document = {"server": "kestrun", "http_version": scope["http_version"], "path": path,
                    "query": scope["query_string"].decode(), "lifespan": scope.get("state", {}).get("started", False)}
        await respond(send, 200, b"application/json", json.dumps(document).encode() + b"\n")
    elif path == "/stream":
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"text/plain")]})
        for i in range(1, 6):
            await send({"type": "http.response.body", "body": f"piece {i} of 5\n".encode(), "more_body": True})
            await asyncio.sleep(0.05)
        await send({"type": "http.response.body", "body": b""})
    elif path == "/echo" and method == "POST":
        trailers = scope["http_version"] == "2" or any(
            name == b"te" and b"trailers" in value for name, value in scope["headers"])
        content_type = dict(scope["headers"]).get(b"content-type", b"application/octet-stream")
        await send({"type": "http.response.start", "status": 200, "trailers": trailers,
                    "headers": [(b"content-type", content_type)] + ([(b"trailer", b"x-sha256")] if trailers else [])})
        digest = hashlib.sha256()
        more = True
        while more:
            message = await receive()
            if message["type"] == "http.disconnect":
                return
            chunk, more = message.get("body", b""), message.get("more_body", False)
            digest.update(chunk)
            await send({"type": "http.response.body", "body": chunk, "more_body": more or trailers})
        if trailers:
            await send({"type": "http.response.body", "body": b""})
            await send({"type": "http.response.trailers", "headers": [(b"x-sha256", digest.hexdigest().encode())]})
    else:
        await respond(send, 404, b"text/plain", b"not found\n")


async def respond(send, status, content_type, body):
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", content_type), (b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})
