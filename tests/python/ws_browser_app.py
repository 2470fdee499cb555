"""The application the headless-browser test serves: a page whose script opens a WebSocket back to the
server, sends a message and writes the echo into the page; "/done" answers once that WebSocket has
closed, so the page's load event (and so the browser's DOM dump) waits for the whole exchange."""

import asyncio

PAGE = b"""<!doctype html><html><head><meta charset="utf-8"></head><body><p id="out">waiting</p>
<script>
const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/echo");
ws.onopen = () => ws.send("browser says \\u2713");
ws.onmessage = (event) => { document.getElementById("out").textContent = "echo: " + event.data; ws.close(1000); };
ws.onerror = () => { document.getElementById("out").textContent = "error"; };
</script><img src="/done" alt=""></body></html>"""

_closed: list = []


def _event() -> asyncio.Event:
    if not _closed:
        _closed.append(asyncio.Event())
    return _closed[0]


async def app(scope, receive, send):
    if scope["type"] == "lifespan":
        while (await receive())["type"] != "lifespan.shutdown":
            await send({"type": "lifespan.startup.complete"})
        await send({"type": "lifespan.shutdown.complete"})
        return
    if scope["type"] == "websocket":
        await receive()
        await send({"type": "websocket.accept"})
        while True:
            message = await receive()
            if message["type"] == "websocket.disconnect":
                _event().set()
                return
            await send({"type": "websocket.send", "text": message.get("text") or ""})
    if scope["path"] == "/done":
        try:
            await asyncio.wait_for(_event().wait(), 30)
        except asyncio.TimeoutError:
            pass
        await send({"type": "http.response.start", "status": 204, "headers": []})
        await send({"type": "http.response.body", "body": b""})
        return
    await send({"type": "http.response.start", "status": 200,
                "headers": [(b"content-type", b"text/html; charset=utf-8"), (b"content-length", b"%d" % len(PAGE))]})
    await send({"type": "http.response.body", "body": PAGE})
