"""A short tour of the native core: header maps and the exception tree."""

from kestrun import _kestrun as k


def main() -> None:
    print(f"_kestrun {k.__version__}")
    headers = k.HeaderMap([("Host", "example.com"), ("Accept", "*/*"), ("accept", "text/html")])
    headers["User-Agent"] = "kestrun-demo"
    print(repr(headers))
    print("accept values:", headers.get_all("ACCEPT"))
    print("raw items:", headers.raw_items())
    try:
        headers.add("bad name", "x")
    except ValueError as exc:
        print("refused:", exc)
    print("H2 preface:", k.H2_PREFACE)


if __name__ == "__main__":
    main()
