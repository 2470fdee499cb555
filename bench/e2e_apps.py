"""The "hello" response served by each peer of the end-to-end HTTP/1 benchmark (bench/e2e_h1_server.py).

Every server answers GET /hello-world with status 200, content-type text/plain and the 13-byte body
"Hello, world!" (each adds its own date/server fields), over keep-alive HTTP/1.1.
"""

BODY = b"Hello, world!"


async def asgi_hello(scope, receive, send):
    """A bare ASGI 3 application (uvicorn, granian --interface asgi)."""
    if scope["type"] != "http":
        return
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/plain"), (b"content-length", b"13")]})
    await send({"type": "http.response.body", "body": BODY})


async def rsgi_hello(scope, proto):
    """The same on granian's native interface, its fastest configuration."""
    proto.response_bytes(200, [("content-type", "text/plain")], BODY)


def aiohttp_main(port: int) -> None:
    """aiohttp's low-level server (no router, no middleware) on uvloop."""
    import asyncio

    import uvloop
    from aiohttp import web

    async def handler(request):
        return web.Response(body=BODY, content_type="text/plain")

    async def serve():
        server = web.Server(handler, access_log=None)
        loop = asyncio.get_running_loop()
        await loop.create_server(server, "127.0.0.1", port, backlog=1024)
        await asyncio.Event().wait()

    uvloop.run(serve())


if __name__ == "__main__":
    import sys

    aiohttp_main(int(sys.argv[1]))
