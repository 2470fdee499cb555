"""HeaderMap: build a 12-field map from pairs, then get, items() and raw_items()."""

from kestrun._kestrun import HeaderMap

from harness import Workload

PAIRS = [
    ("Host", "www.example.com"),
    ("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"),
    ("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"),
    ("Accept-Language", "en-US,en;q=0.5"),
    ("Accept-Encoding", "gzip, deflate, br"),
    ("Connection", "keep-alive"),
    ("Upgrade-Insecure-Requests", "1"),
    ("Sec-Fetch-Dest", "document"),
    ("Sec-Fetch-Mode", "navigate"),
    ("Sec-Fetch-Site", "none"),
    ("Cookie", "session=abc123; theme=dark"),
    ("Cache-Control", "max-age=0"),
]


def ours():
    m = HeaderMap(PAIRS)
    m.get("accept-encoding")
    m.items()
    m.raw_items()


def dict_of_lists():
    # What a pure-Python multi-dict does for the same job: fold, group, then flatten twice.
    d = {}
    for name, value in PAIRS:
        d.setdefault(name.lower(), []).append(value.encode())
    d.get("accept-encoding", [None])[0]
    [(n, v) for n, vs in d.items() for v in vs]
    [(n.encode(), v) for n, vs in d.items() for v in vs]


WORKLOADS = [
    Workload("HeaderMap: build 12 fields + get/items/raw_items", ours, {"dict of lists": dict_of_lists}),
]
