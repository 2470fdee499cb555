"""The HTTP/2 driver with its connection's read and write pumps on one thread and the stream work on
others: the server's handlers do their reading and writing on a worker thread's loop, and the client
opens, sends and reads its streams from a loop other than its connection's. On a free-threaded build
(`make test-ft`, PYTHON_GIL=0) these threads really run at once; everywhere else the same waits and
wakes cross loops. Every byte is checked."""

import asyncio
import hashlib
import os
import threading

import pytest

from kestrun import _kestrun

pytestmark = pytest.mark.skipif(not hasattr(_kestrun, "H2Streams"), reason="H2Streams not built yet")

if hasattr(_kestrun, "H2Streams"):
    from kestrun._h2 import H2Config, H2ServerConnection, connect

STREAMS = 24
BODY = 300_000
TIMEOUT = 60


class LoopThread:
    """An event loop running on its own thread."""

    def __init__(self, name):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, name=name, daemon=True)
        self.thread.start()

    def run(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop)

    def close(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)
        self.loop.close()


async def echo_on(worker, stream):
    """The handler: the whole exchange runs on the worker thread's loop."""

    async def work():
        digest = hashlib.sha256()
        await stream.send_head(200)
        while (chunk := await stream.read()) is not None:
            digest.update(chunk)
            await stream.send_data(chunk)
        await stream.send_trailers([("x-checksum", digest.hexdigest())])

    await asyncio.wrap_future(worker.run(work()))


def test_pumps_and_stream_work_on_different_threads():
    server_loop, server_work, client_loop, client_work = (
        LoopThread(name) for name in ("server-pumps", "server-handlers", "client-pumps", "client-streams")
    )
    # Small windows and send buffers force many flow-control waits and wakes across the threads.
    config = H2Config(initial_window_size=65535, connection_window=131072, max_send_buf_size=32768)
    try:
        async def start_server():
            server = await asyncio.get_running_loop().create_server(
                lambda: H2ServerConnection(lambda stream: echo_on(server_work, stream), config), "127.0.0.1", 0
            )
            return server, server.sockets[0].getsockname()[1]

        server, port = server_loop.run(start_server()).result(TIMEOUT)
        conn = client_loop.run(connect("127.0.0.1", port, config=config)).result(TIMEOUT)

        async def exchange(i):
            body = os.urandom(BODY)
            stream = await conn.request("POST", f"/{i}", authority="t")

            async def upload():
                for start in range(0, BODY, 10_000 + i):
                    await stream.send_data(body[start:start + 10_000 + i])
                await stream.end()

            sending = asyncio.ensure_future(upload())
            head = await stream.response()
            received = await stream.read_all()
            await sending
            return head.status, received == body, stream.trailers["x-checksum"] == hashlib.sha256(body).hexdigest().encode()

        async def all_exchanges():
            return await asyncio.gather(*(exchange(i) for i in range(STREAMS)))

        results = client_work.run(all_exchanges()).result(TIMEOUT)
        assert results == [(200, True, True)] * STREAMS
        client_loop.run(conn.aclose()).result(TIMEOUT)

        async def stop_server():
            server.close()
            await server.wait_closed()

        server_loop.run(stop_server()).result(TIMEOUT)
    finally:
        for thread in (client_work, client_loop, server_work, server_loop):
            thread.close()

