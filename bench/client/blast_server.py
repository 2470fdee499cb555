"""A loopback HTTP/1.1 server for the client benchmark's bulk download and idle-connection figures.

Every request gets a response of `size` bytes (the path's last segment, e.g. /bytes/1073741824),
written from one preallocated buffer; connections stay open between requests. Started and stopped
by bench/client/load.py.
"""

import asyncio
import sys

CHUNK = memoryview(b"x" * (1 << 20))


class Blast(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport
        self.buffer = b""
        self.sending = None
        self.paused = asyncio.Event()
        self.paused.set()

    def data_received(self, data):
        self.buffer += data
        while b"\r\n\r\n" in self.buffer:
            head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
            target = head.split(b" ", 2)[1].decode()
            size = int(target.rsplit("/", 1)[1]) if target.startswith("/bytes/") else 13
            self.transport.write(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % size)
            if size == 13:
                self.transport.write(b"Hello, world!")
            else:
                self.sending = asyncio.get_running_loop().create_task(self.send(size))

    async def send(self, size):
        # Writes in 1 MiB pieces, waiting whenever the transport's buffer is full.
        while size > 0:
            piece = CHUNK[:min(size, len(CHUNK))]
            self.transport.write(piece)
            size -= len(piece)
            await self.paused.wait()

    def pause_writing(self):
        self.paused.clear()

    def resume_writing(self):
        self.paused.set()

    def connection_lost(self, exc):
        if self.sending is not None:
            self.sending.cancel()


async def main(port):
    loop = asyncio.get_running_loop()
    server = await loop.create_server(Blast, "127.0.0.1", port, backlog=4096)
    print("ready", flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    try:
        import uvloop
        uvloop.install()
    except ImportError:
        pass
    asyncio.run(main(int(sys.argv[1])))
