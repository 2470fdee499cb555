"""ASGI applications for the HTTP/2 hardening tests (`serve_h2_apps:...` in a `kestrun serve` process)."""

import asyncio
import json
import os
import resource

# What the slow handlers saw, for /stats.
_stats = {"started": 0, "disconnect": 0, "send_failed": 0, "cancelled": 0, "finished": 0, "running": 0}

try:
    from starlette.applications import Starlette
    from starlette.middleware import Middleware
    from starlette.middleware.trustedhost import TrustedHostMiddleware
    from starlette.requests import Request
    from starlette.responses import JSONResponse
    from starlette.routing import Route
except ImportError:  # the tests that need it skip
    pass
else:
    async def _where(request: Request) -> JSONResponse:
        return JSONResponse({"host": request.headers.get("host"), "url": str(request.url),
                             "url_for": str(request.url_for("where")), "server": list(request.scope["server"] or ())})

    # Only good.example (with any port) is served: what a deployment behind a name does.
    trusted = Starlette(routes=[Route("/where", _where, name="where")],
                        middleware=[Middleware(TrustedHostMiddleware, allowed_hosts=["good.example"])])


def _json(body: dict) -> list:
    data = json.dumps(body).encode()
    return [{"type": "http.response.start", "status": 200,
             "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(data)).encode())]},
            {"type": "http.response.body", "body": data}]


async def _slow(receive, send, query: str) -> None:
    """Waits for the client to leave, then tries to answer anyway, as a careless application would;
    with `stubborn` in the query it ignores the client and sleeps on."""
    _stats["started"] += 1
    _stats["running"] += 1
    try:
        if "stubborn" in query:
            await asyncio.sleep(3600)
        message = await receive()
        while message["type"] == "http.request" and message.get("more_body"):
            message = await receive()
        if message["type"] == "http.request":
            message = await receive()  # the body is over: this waits for the client to leave
        if message["type"] == "http.disconnect":
            _stats["disconnect"] += 1
        try:
            await send({"type": "http.response.start", "status": 200, "headers": []})
            await send({"type": "http.response.body", "body": b"late"})
        except OSError:
            _stats["send_failed"] += 1
        _stats["finished"] += 1
    except asyncio.CancelledError:
        _stats["cancelled"] += 1
        raise
    finally:
        _stats["running"] -= 1


async def app(scope, receive, send):
    if scope["type"] != "http":
        return
    path = scope["path"]
    if path == "/slow":
        return await _slow(receive, send, scope["query_string"].decode())
    if path == "/stats":
        rss_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        body = dict(_stats, pid=os.getpid(), maxrss_kib=rss_kib, tasks=len(asyncio.all_tasks()))
        for message in _json(body):
            await send(message)
        return
    if path == "/upload":  # reads the whole body, answers with its size
        size = 0
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                return
            size += len(message.get("body", b""))
            if not message.get("more_body"):
                break
        for message in _json({"size": size}):
            await send(message)
        return
    if path == "/echo":  # answers at once, then streams the body back as it arrives
        await send({"type": "http.response.start", "status": 200, "headers": []})
        while True:
            message = await receive()
            if message["type"] == "http.disconnect":
                return
            more = message.get("more_body", False)
            await send({"type": "http.response.body", "body": message.get("body", b""), "more_body": more})
            if not more:
                return
    if path == "/big":  # more than a window's worth, for clients that do not read
        await send({"type": "http.response.start", "status": 200, "headers": []})
        await send({"type": "http.response.body", "body": b"x" * (4 << 20)})
        return
    for message in _json({"path": path, "headers": [[n.decode(), v.decode("latin-1")] for n, v in scope["headers"]],
                          "server": scope["server"], "http_version": scope["http_version"]}):
        await send(message)
