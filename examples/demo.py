"""kestrun's main job in a few seconds: an HTTP/1.1 server and client on the native sans-I/O core
(the server on the package's HTTP/1 connection driver over `H1ServerState`, the client on `H1Codec` +
`H1BodyDecoder`), talking to each other and to curl.

Starts examples/h1_server.py on an ephemeral port of 127.0.0.1, then
  - curl (when installed): a GET, a chunked POST asking for trailers, three GETs on one connection;
  - examples/h1_client.py: the same three kinds of exchange;
prints each exchange and shuts everything down.
"""

from __future__ import annotations

import asyncio
import shutil
import subprocess
import sys
import tempfile
from http import HTTPStatus
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import h1_client  # noqa: E402
import h1_server  # noqa: E402

from kestrun import _kestrun  # noqa: E402

TIMEOUT = 5.0
SHOWN_FIELDS = ("content-type", "content-length", "transfer-encoding", "trailer", "connection")


def show(title: str, request_line: str, status_line: str, fields, body: bytes, trailers=(), note: str = "") -> None:
    print(f"\n-- {title}")
    print(f"   > {request_line}")
    print(f"   < {status_line}" + (f"   [{note}]" if note else ""))
    for name, value in fields:
        if name.lower() in SHOWN_FIELDS:
            print(f"   < {name.lower()}: {value}")
    text = body.decode("utf-8", "replace")
    lines = text.splitlines() or [""]
    for line in lines[:6]:
        print(f"   | {line}")
    if len(lines) > 6:
        print(f"   | ... ({len(body)} bytes in all)")
    for name, value in trailers:
        print(f"   < [trailer] {name.lower()}: {value}")


# ---- curl ----

def curl(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), *args], capture_output=True,
                          timeout=TIMEOUT * 2, check=True)


def _split_dump(dump: str):
    """curl -D output: the status line, the fields, then (chunked bodies) the trailer fields."""
    head, _, trailer_text = dump.replace("\r\n", "\n").partition("\n\n")
    status_line, *lines = head.split("\n")
    return status_line, _pairs(lines), _pairs(trailer_text.split("\n"))


def _pairs(lines):
    return [tuple(part.strip() for part in line.split(":", 1)) for line in lines if ":" in line]


def curl_exchanges(base: str, workdir: Path) -> None:
    dump, out = workdir / "dump", workdir / "out"

    curl("-D", str(dump), "-o", str(out), f"{base}/hello?from=curl")
    status, fields, _ = _split_dump(dump.read_text())
    show("curl: GET", "GET /hello?from=curl HTTP/1.1", status, fields, out.read_bytes())

    (workdir / "upload").write_bytes(b"kestrun echoes this body back, chunk by chunk.\n")
    curl("-D", str(dump), "-o", str(out), "-H", "Transfer-Encoding: chunked", "-H", "TE: trailers",
         "-H", "Content-Type: text/plain", "--data-binary", f"@{workdir / 'upload'}", f"{base}/echo")
    status, fields, trailers = _split_dump(dump.read_text())
    show("curl: chunked POST with TE: trailers", "POST /echo HTTP/1.1  (transfer-encoding: chunked)",
         status, fields, out.read_bytes(), trailers)

    urls = [f"{base}/keep-alive/{i}" for i in range(1, 4)]
    args = []
    for url in urls:
        args += ["-o", "/dev/null", url]
    report = curl("-w", "%{http_code} %{num_connects}\n", *args).stdout.decode().split()
    print("\n-- curl: three GETs in one curl run (keep-alive)")
    for url, code, connects in zip(urls, report[0::2], report[1::2]):
        print(f"   > GET {url[len(base):]}  < {code}  [{'new connection' if connects != '0' else 'same connection'}]")


# ---- the example client ----

async def client_exchanges(port: int) -> None:
    async with h1_client.H1Connection("127.0.0.1", port, timeout=TIMEOUT) as conn:
        response = await conn.request("GET", "/hello?from=kestrun-client")
        show("kestrun client: GET", "GET /hello?from=kestrun-client HTTP/1.1", _status_line(response),
             _fields(response.headers), response.body)

        pieces = [b"streamed ", b"in ", b"three pieces\n"]
        response = await conn.request("POST", "/echo", [("TE", "trailers"), ("Content-Type", "text/plain")], pieces)
        show("kestrun client: chunked POST with TE: trailers", "POST /echo HTTP/1.1  (transfer-encoding: chunked)",
             _status_line(response), _fields(response.headers), response.body,
             _fields(response.trailers) if response.trailers is not None else (),
             note="same connection" if response.reused else "new connection")

        print("\n-- kestrun client: three more GETs on the same connection (keep-alive)")
        for i in range(1, 4):
            response = await conn.request("GET", f"/keep-alive/{i}")
            note = "same connection" if response.reused else "new connection"
            print(f"   > GET /keep-alive/{i}  < {response.status}  ({response.body_kind}, "
                  f"{len(response.body)} bytes)  [{note}]")
        print(f"   connections opened by the client: {conn.connections_opened}")


def _status_line(response) -> str:
    # The codec keeps the status code, not the reason phrase: show the standard one.
    try:
        phrase = HTTPStatus(response.status).phrase
    except ValueError:
        phrase = ""
    return f"HTTP/1.{0 if response.http10 else 1} {response.status} {phrase}".rstrip()


def _fields(headers):
    return [(name, value.decode("latin-1")) for name, value in headers.items()]


def main() -> int:
    print(f"kestrun demo: HTTP/1.1 on the native codec (_kestrun {_kestrun.__version__})")
    with h1_server.start_in_thread("127.0.0.1", 0, idle_timeout=TIMEOUT) as running:
        base = f"http://127.0.0.1:{running.port}"
        print(f"example server listening on {base}/")
        if shutil.which("curl"):
            with tempfile.TemporaryDirectory(prefix="kestrun-demo-") as workdir:
                curl_exchanges(base, Path(workdir))
        else:
            print("\n(curl is not installed: skipping the curl exchanges)")
        asyncio.run(asyncio.wait_for(client_exchanges(running.port), TIMEOUT * 2))
        print(f"\nserver: {running.server.connections_accepted} connections, "
              f"{running.server.requests_served} requests")
    print("server stopped; done.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
