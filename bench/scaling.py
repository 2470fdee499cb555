"""Thread scaling on a free-threaded interpreter: each thread works on its own objects, so two threads
on two cores should finish twice the work in the time one thread does its share.

Prints, per case, the best of several runs of one thread doing N operations and of two threads doing N
each at once, and the scaling 2 * t1 / t2 (2.00 is perfect). The best run is the one least disturbed by
the rest of the machine (on a shared virtual machine, interference only ever adds time); contention
inside the module would show in every run, the best included.

Each thread builds its own inputs as well as its own objects: bytes or tuples made by one thread and
read by two make both threads write the same shared reference counts, which measures the benchmark,
not the module (a server's threads each parse the bytes they received themselves). Plain Python work is the reference: it shows
what the interpreter itself reaches on this machine. Meaningful only with the GIL off and an idle
machine; `make bench` runs it under the free-threaded interpreter when one is available.
"""

from __future__ import annotations

import sys
import threading
import time
from typing import Callable

import hpack
from hyperframe import frame as hf

from kestrun._kestrun import H1Codec, H2Codec, HeaderMap

BROWSER_GET = (
    b"GET /wiki/HTTP_1 HTTP/1.1\r\n"
    b"Host: en.wikipedia.org\r\n"
    b"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0\r\n"
    b"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    b"Accept-Language: en-US,en;q=0.5\r\n"
    b"Accept-Encoding: gzip, deflate, br\r\n"
    b"Connection: keep-alive\r\n"
    b"Cookie: session=abc123\r\n"
    b"\r\n"
)

PAIRS = [
    ("Host", "www.example.com"),
    ("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"),
    ("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"),
    ("Accept-Language", "en-US,en;q=0.5"),
    ("Accept-Encoding", "gzip, deflate, br"),
    ("Connection", "keep-alive"),
    ("Cookie", "session=abc123; theme=dark"),
    ("Cache-Control", "max-age=0"),
]

REQUEST = [(":method", "GET"), (":scheme", "https"), (":authority", "www.example.com"), (":path", "/a?b=c")]
REQUEST += [(n.lower(), v) for n, v in PAIRS if n not in ("Host", "Connection")]
HEADERS = hf.HeadersFrame(1, hpack.Encoder().encode(REQUEST), flags=["END_HEADERS", "END_STREAM"]).serialize()


def own_bytes(b: bytes) -> bytes:
    return bytes(bytearray(b))


def own_pairs() -> list[tuple[str, str]]:
    return [(n, v) for n, v in PAIRS]


# Each case makes one thread's operation, called in that thread: every thread gets its own objects.
def h1_parse() -> Callable[[], object]:
    codec = H1Codec()
    request = own_bytes(BROWSER_GET)

    def op():
        return codec.receive_request_head(request).headers
    return op


def h2_headers() -> Callable[[], object]:
    codec = H2Codec(role="server")
    frame = own_bytes(HEADERS)

    def op():
        return codec.receive(frame)
    return op


def header_map() -> Callable[[], object]:
    pairs = own_pairs()

    def op():
        m = HeaderMap(pairs)
        m.get("accept-encoding")
        return m.items()
    return op


def plain_python() -> Callable[[], object]:
    pairs = own_pairs()

    def op():
        d: dict[str, list[bytes]] = {}
        for name, value in pairs:
            d.setdefault(name.lower(), []).append(value.encode())
        return [(n, v) for n, vs in d.items() for v in vs]
    return op


RUNS = 11

CASES = {
    "H1Codec.receive_request_head": h1_parse,
    "H2Codec.receive (HEADERS)": h2_headers,
    "HeaderMap build + items": header_map,
    "plain Python (reference)": plain_python,
}


def run_threads(make: Callable[[], Callable[[], object]], threads: int, n: int) -> float:
    """Seconds from a common start until the last of `threads` threads has done `n` operations."""
    barrier = threading.Barrier(threads + 1)
    done: list[float] = []

    def work():
        op = make()
        barrier.wait()
        for _ in range(n):
            op()
        done.append(time.perf_counter())

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for w in workers:
        w.start()
    barrier.wait()
    start = time.perf_counter()
    for w in workers:
        w.join()
    return max(done) - start


def calibrate(make: Callable[[], Callable[[], object]], seconds: float = 0.2) -> int:
    n = 1000
    while run_threads(make, 1, n) < seconds:
        n *= 2
    return n


def main() -> int:
    gil = getattr(sys, "_is_gil_enabled", lambda: True)()
    print(f"thread scaling, 2 threads on 2 objects against 1 thread; GIL {'on' if gil else 'off'}")
    if gil:
        print("  (with the GIL on, threads cannot run Python in parallel: figures near 1.0 are expected)")
    print(f"{'case':34} {'1 thread':>10} {'2 threads':>10} {'scaling':>8}")
    for name, make in CASES.items():
        n = calibrate(make)
        one, two = [], []
        for _ in range(RUNS):
            one.append(run_threads(make, 1, n))
            two.append(run_threads(make, 2, n))
        t1, t2 = min(one), min(two)
        print(f"{name:34} {t1 * 1e3:8.1f}ms {t2 * 1e3:8.1f}ms {2 * t1 / t2:7.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
