"""Framework applications for the protocol matrix and the browser test, each behind the framework's
own host check (Starlette's TrustedHostMiddleware, Django's ALLOWED_HOSTS) for localhost and 127.0.0.1.

`starlette_app` serves this folder's `static/` files with StaticFiles, one file with FileResponse
(which uses http.response.pathsend when the server advertises it), a page whose script fetches
`/version` and writes the answer into the DOM, and `/version` itself (the scope's http_version)."""

import os
from pathlib import Path
from typing import Any

HOSTS = ["localhost", "127.0.0.1"]
PAGE = b"""<!doctype html>
<html><head><title>fetch</title></head><body><p id="out">pending</p>
<script>
fetch("/version").then(r => r.text().then(t => { document.getElementById("out").textContent = "status=" + r.status + " " + t; }))
  .catch(e => { document.getElementById("out").textContent = "failed " + e; });
</script></body></html>
"""


def starlette_app() -> Any:
    from starlette.applications import Starlette
    from starlette.middleware import Middleware
    from starlette.middleware.trustedhost import TrustedHostMiddleware
    from starlette.requests import Request
    from starlette.responses import FileResponse, HTMLResponse, PlainTextResponse
    from starlette.routing import Mount, Route
    from starlette.staticfiles import StaticFiles

    folder = Path(os.environ["SERVE_STATIC"])

    async def page(request: Request) -> HTMLResponse:
        return HTMLResponse(PAGE)

    async def version(request: Request) -> PlainTextResponse:
        return PlainTextResponse(f"http/{request.scope['http_version']} host={request.headers['host']}")

    async def file(request: Request) -> FileResponse:
        return FileResponse(folder / "big.bin", media_type="application/octet-stream")

    return Starlette(routes=[Route("/", page), Route("/version", version), Route("/file", file),
                             Mount("/static", StaticFiles(directory=folder))],
                     middleware=[Middleware(TrustedHostMiddleware, allowed_hosts=HOSTS)])


def django_asgi_app() -> Any:
    """Configured here, in process: each server runs in a process of its own."""
    import django
    from django.conf import settings

    settings.configure(DEBUG=False, ALLOWED_HOSTS=HOSTS, ROOT_URLCONF=__name__, SECRET_KEY="not-secret",
                       MIDDLEWARE=[], LOGGING_CONFIG=None)
    django.setup()
    from django.core.asgi import get_asgi_application

    return get_asgi_application()


def _where(request: Any) -> Any:
    from django.http import HttpResponse

    body = f"{request.method} {request.build_absolute_uri()} {len(request.body)}"
    return HttpResponse(body, content_type="text/plain")


def _urlpatterns() -> list:
    try:
        from django.urls import path
    except ImportError:
        return []
    return [path("where", _where)]


urlpatterns = _urlpatterns()
