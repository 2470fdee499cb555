"""The one response every server in the end-to-end HTTP/2 benchmark serves, as an ASGI and an RSGI
application: 200, text/plain, content-length 13, "Hello, world!"."""

BODY = b"Hello, world!"
_HEADERS = [(b"content-type", b"text/plain"), (b"content-length", b"13")]
_START = {"type": "http.response.start", "status": 200, "headers": _HEADERS}
_BODY = {"type": "http.response.body", "body": BODY}


async def asgi(scope, receive, send):
    if scope["type"] == "lifespan":
        while True:
            message = await receive()
            if message["type"] == "lifespan.startup":
                await send({"type": "lifespan.startup.complete"})
            elif message["type"] == "lifespan.shutdown":
                await send({"type": "lifespan.shutdown.complete"})
                return
    await send(_START)
    await send(_BODY)


class RSGI:
    """granian's native interface, its fastest configuration."""

    async def __rsgi__(self, scope, protocol):
        protocol.response_bytes(200, [("content-type", "text/plain"), ("content-length", "13")], BODY)


rsgi = RSGI()
