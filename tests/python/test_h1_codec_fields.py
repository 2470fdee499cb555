"""H1Codec methods that take a HeaderMap write every field of it, in the map's order, whatever its
size: small maps and maps past the inline snapshot storage (many fields, long values)."""

import pytest

from kestrun._kestrun import H1Codec, HeaderMap


def fields_of(head):
    return head.split(b"\r\n\r\n")[0].split(b"\r\n")[1:]


def table(count, value_size):
    return [(f"X-F{i % 7}", chr(97 + i % 26) * value_size) for i in range(count)]


def expected_lines(items):
    # The map groups the values of a name at its first position, in stored order.
    order: list[str] = []
    values: dict[str, list[str]] = {}
    for name, value in items:
        key = name.lower()
        if key not in values:
            order.append(key)
            values[key] = []
        values[key].append(value)
    return [f"{k}: {v}".encode() for k in order for v in values[k]]


@pytest.mark.parametrize("count,value_size", [(0, 0), (1, 0), (5, 10), (24, 10), (25, 10), (3, 2000), (300, 40)])
def test_every_field_is_written(count, value_size):
    items = table(count, value_size)
    headers = HeaderMap(items)
    codec = H1Codec(date_header=False)
    response = codec.serialize_response(200, headers, content_length=0)
    assert fields_of(response) == expected_lines(items) + [b"content-length: 0"]
    request = codec.serialize_request("POST", "http://h/", headers, chunked=True)
    assert fields_of(request) == expected_lines(items) + [b"transfer-encoding: chunked"]
    trailers = HeaderMap([(f"T-{n}", v) for n, v in items])
    end = codec.serialize_trailers(trailers)
    assert end.startswith(b"0\r\n") and end.endswith(b"\r\n\r\n")
    one = H1Codec(date_header=False)
    one.serialize_request("POST", "http://h/", chunked=True)
    whole = one.serialize_head_and_body(b"HEAD", b"", trailers)
    assert whole.startswith(b"HEAD")


def test_headers_taken_at_the_call_and_wrong_types_refused(no_leak):
    headers = HeaderMap([("A", "1")])
    codec = H1Codec(date_header=False)
    assert fields_of(codec.serialize_response(200, headers)) == [b"a: 1", b"content-length: 0"]
    headers.add("B", "2")
    assert fields_of(codec.serialize_response(200, None)) == [b"content-length: 0"]
    for bad in ({"a": "1"}, [("a", "1")], "a"):
        with pytest.raises(TypeError):
            codec.serialize_response(200, bad)  # type: ignore[arg-type]
        with pytest.raises(TypeError):
            codec.serialize_trailers(bad)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        codec.serialize_trailers(None)  # type: ignore[arg-type]
    assert H1Codec().serialize_trailers(HeaderMap([("x", "1")])) == b""  # no body in flight
    big = HeaderMap(table(40, 100))
    no_leak(lambda: codec.serialize_response(200, big, content_length=1))
