"""The hello application of bench/e2e_serve.py: 200, text/plain, "Hello, world!" (13 bytes).

`app` is the ASGI 3 application every ASGI server runs. Run as a script (`python serve_bench_app.py
PORT`), it serves the same response with aiohttp's own web server on uvloop, aiohttp's best setup.
"""

BODY = b"Hello, world!"
_START = {"type": "http.response.start", "status": 200,
          "headers": [(b"content-type", b"text/plain"), (b"content-length", b"13")]}
_BODY = {"type": "http.response.body", "body": BODY}


async def app(scope, receive, send):
    await send(_START)
    await send(_BODY)


def _aiohttp(port: int) -> None:
    import asyncio

    import uvloop
    from aiohttp import web

    async def hello(request):
        return web.Response(body=BODY, content_type="text/plain")

    web_app = web.Application()
    web_app.router.add_get("/", hello)
    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
    web.run_app(web_app, host="127.0.0.1", port=port, access_log=None, print=None)


if __name__ == "__main__":
    import sys
    _aiohttp(int(sys.argv[1]))
