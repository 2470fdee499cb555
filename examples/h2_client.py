"""A small HTTP/2 client over cleartext TCP (h2c with prior knowledge) on kestrun's HTTP/2 driver.

  python examples/h2_client.py http://127.0.0.1:8080/            GET, body to stdout
  python examples/h2_client.py -d @file http://127.0.0.1:8080/x  POST a file (or -d TEXT)
  python examples/h2_client.py -n 20 http://127.0.0.1:8080/      20 concurrent GETs on one connection
  python examples/h2_client.py -i ...                             print the response head to stderr

Exit status: 0 for a complete response, 1 for a protocol or connection error (printed to stderr),
2 when it timed out.
"""

from __future__ import annotations

import argparse
import asyncio
import sys
from urllib.parse import urlsplit

from kestrun._h2 import connect
from kestrun._kestrun import KestrunError


async def fetch(conn, method, target, authority, body, headers, show_head):
    stream = await conn.request(method, target, headers, authority=authority, end_stream=body is None)
    if body is not None:
        await stream.send_data(body, end_stream=True)
    head = await stream.response()
    if show_head:
        print(f":status: {head.status}", file=sys.stderr)
        for name, value in head.headers.items():
            print(f"{name}: {value.decode('latin-1')}", file=sys.stderr)
    data = await stream.read_all()
    if show_head and stream.trailers is not None:
        for name, value in stream.trailers.items():
            print(f"{name}: {value.decode('latin-1')}", file=sys.stderr)
    return head.status, data


async def run(args) -> int:
    url = urlsplit(args.url)
    if url.scheme != "http":
        print("only http:// (h2c with prior knowledge) is supported here", file=sys.stderr)
        return 1
    target = (url.path or "/") + (f"?{url.query}" if url.query else "")
    body = None
    if args.data is not None:
        body = open(args.data[1:], "rb").read() if args.data.startswith("@") else args.data.encode()
    method = args.method or ("POST" if body is not None else "GET")
    fields = [h.split(":", 1) for h in args.header]
    headers = [(name.strip().lower(), value.strip()) for name, value in fields] or None
    conn = await connect(url.hostname, url.port or 80)
    try:
        results = await asyncio.gather(
            *(fetch(conn, method, target, url.netloc, body, headers, args.include) for _ in range(args.n))
        )
    finally:
        await conn.aclose()
    for _status, data in results:
        sys.stdout.buffer.write(data)
    sys.stdout.flush()
    return 0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("url")
    parser.add_argument("-X", "--method")
    parser.add_argument("-d", "--data")
    parser.add_argument("-H", "--header", action="append", default=[])
    parser.add_argument("-n", type=int, default=1, help="concurrent requests on the one connection")
    parser.add_argument("-i", "--include", action="store_true")
    parser.add_argument("--timeout", type=float, default=10.0)
    args = parser.parse_args()
    try:
        code = asyncio.run(asyncio.wait_for(run(args), args.timeout))
    except asyncio.TimeoutError:
        print("timed out", file=sys.stderr)
        code = 2
    except (KestrunError, OSError) as exc:
        print(f"error: {type(exc).__name__}: {exc}", file=sys.stderr)
        code = 1
    sys.exit(code)


if __name__ == "__main__":
    main()
