from typing import Literal

import pytest

from kestrun._kestrun import H1BodyDecoder, H1BodyError, HeaderMap

PREFIX = "error reading a body from connection: "


def drain(decoder):
    """Every piece decode() hands out until it returns None."""
    pieces = []
    while (piece := decoder.decode()) is not None:
        pieces.append(piece)
    return pieces


def run(kind, length, data, *, eof=False, byte_by_byte=False):
    d = H1BodyDecoder(kind, length)
    out = []
    chunks = [data[i:i + 1] for i in range(len(data))] if byte_by_byte else [data]
    for chunk in chunks:
        d.feed(chunk)
        out.extend(drain(d))
    if eof:
        d.mark_eof()
        out.extend(drain(d))
    return d, b"".join(out)


@pytest.mark.parametrize("byte_by_byte", [False, True])
@pytest.mark.parametrize("kind, length, data, body, rest", [
    ("length", 5, b"hello world", b"hello", 6),
    ("chunked", 0, b"5;ext=1\r\nhello\r\n0\r\n\r\n", b"hello", 0),
    ("chunked", 0, b"A\r\n0123456789\r\na \r\n0123456789\r\n0\r\n\r\nGET /", b"0123456789" * 2, 5),
    ("chunked", 0, b"3\r\nabc\r\n0\r\nX-A: 1\r\nX-A: 2\r\n\r\n", b"abc", 0),
])
def test_bodies_decode_whole_and_byte_by_byte(kind, length, data, body, rest, byte_by_byte):
    d, got = run(kind, length, data, byte_by_byte=byte_by_byte)
    assert got == body and d.is_complete and d.buffered == rest


@pytest.mark.parametrize("kind, length", [("length", 0), ("empty", 0), ("nonsense", 9)])
def test_empty_framings_are_complete_at_once(kind, length):
    d = H1BodyDecoder(kind, length)
    assert d.is_complete and d.decode() is None


def test_length_hands_out_as_bytes_arrive():
    d = H1BodyDecoder("length", 5)
    d.feed(b"hel")
    assert d.decode() == b"hel" and not d.is_complete and d.decode() is None
    d.feed(b"lo world")
    assert d.decode() == b"lo" and d.is_complete and d.buffered == 6


def test_close_delimited_pieces_and_eof():
    d = H1BodyDecoder("close")
    d.feed(b"x" * 20000)
    assert [len(p) for p in drain(d)] == [8192, 8192, 3616]
    assert not d.is_complete
    d.mark_eof()
    assert d.decode() is None and d.is_complete


def test_trailers_are_taken_once():
    d, _ = run("chunked", 0, b"3\r\nabc\r\n0\r\nX-A: 1\r\nX-A: 2\r\n\r\n")
    trailers = d.take_trailers()
    assert isinstance(trailers, HeaderMap) and trailers.get_all("x-a") == [b"1", b"2"]
    assert d.take_trailers() is None
    d, _ = run("chunked", 0, b"0\r\n\r\n")
    assert d.take_trailers() is None


@pytest.mark.parametrize("data, eof, io_kind, message", [
    (b"he", True, "unexpected_eof", "end of file before message length reached"),
    (b"G\r\n", False, "invalid_input", "Invalid chunk size line: missing size digit"),
    (b"1 1\r\n", False, "invalid_input", "Invalid chunk size linear white space"),
    (b"1x\r\n", False, "invalid_input", "Invalid chunk size line: Invalid Size"),
    (b"F" * 17 + b"\r\n", False, "invalid_data", "invalid chunk size: overflow"),
    (b"1;a\nb\r\n", False, "invalid_data", "invalid chunk extension contains newline"),
    (b"1\rx", False, "invalid_input", "Invalid chunk size LF"),
    (b"1\r\naX", False, "invalid_input", "Invalid chunk body CR"),
    (b"1\r\na\rX", False, "invalid_input", "Invalid chunk body LF"),
    (b"5\r\nhel", True, "unexpected_eof", "end of file before message length reached"),
    (b"5", True, "unexpected_eof", "unexpected EOF during chunk size line"),
    (b"1;" + b"e" * 16384 + b"\r\n", False, "invalid_data", "chunk extensions over limit"),
    (b"0\r\n" + b"X-A: 1\r\n" * 101 + b"\r\n", False, "invalid_data", "chunk trailers count overflow"),
    (b"0\r\nX-A: " + b"a" * 16400 + b"\r\n\r\n", False, "invalid_data", "chunk trailers bytes over limit"),
])
def test_framing_errors(data, eof, io_kind, message):
    kind: Literal["length", "chunked"] = "length" if data == b"he" else "chunked"
    d = H1BodyDecoder(kind, 5)
    d.feed(data)
    if eof:
        d.mark_eof()
    with pytest.raises(H1BodyError) as info:
        drain(d)
    assert info.value.args == (io_kind, PREFIX + message)


def test_exactly_the_extension_limit_is_accepted():
    d, body = run("chunked", 0, b"1;" + b"e" * 16382 + b"\r\nz\r\n0\r\n\r\n")
    assert body == b"z" and d.is_complete


def test_argument_errors():
    with pytest.raises(TypeError):
        H1BodyDecoder("length").feed(bytearray(b"x"))  # type: ignore[arg-type]
    with pytest.raises(OverflowError):
        H1BodyDecoder("length", -1)
    with pytest.raises(TypeError):
        H1BodyDecoder(b"length")  # type: ignore[arg-type]


def test_no_leaks(no_leak):
    def op():
        d = H1BodyDecoder("chunked")
        d.feed(b"3\r\nabc\r\n0\r\nX-A: 1\r\n\r\n")
        drain(d)
        d.take_trailers()
        bad = H1BodyDecoder("chunked")
        bad.feed(b"G")
        try:
            bad.decode()
        except H1BodyError:
            pass
    no_leak(op)


# ---- feed_and_decode: one call per read ----

def through(kind, length, reads):
    d = H1BodyDecoder(kind, length)
    return d, [d.feed_and_decode(r) for r in reads]


@pytest.mark.parametrize("kind, length, data", [
    ("length", 5, b"hello world"),
    ("chunked", 0, b"5;ext=1\r\nhello\r\n0\r\n\r\n"),
    ("chunked", 0, b"A\r\n0123456789\r\na \r\n0123456789\r\n0\r\n\r\nGET /"),
    ("chunked", 0, b"3\r\nabc\r\n0\r\nX-A: 1\r\nX-A: 2\r\n\r\nnext"),
    ("close", 0, b"x" * 20000),
])
@pytest.mark.parametrize("size", [1, 3, 7, 100000])
def test_feed_and_decode_agrees_with_decode(kind, length, data, size):
    expected, body = run(kind, length, data)
    d, pieces = through(kind, length, [data[i:i + size] for i in range(0, len(data), size)])
    assert b"".join(p for p in pieces if p is not None) == body
    assert (d.is_complete, d.buffered) == (expected.is_complete, expected.buffered)
    assert (d.take_trailers() or {}) == (expected.take_trailers() or {})
    # A whole read yields one object: fewer, larger pieces than decode() hands out.
    if size == 100000:
        assert sum(p is not None for p in pieces) == (1 if body else 0)


def test_feed_and_decode_returns_a_read_that_is_all_body_as_is():
    d = H1BodyDecoder("length", 10)
    read = b"0123456789"
    assert d.feed_and_decode(read) is read
    assert d.is_complete and d.feed_and_decode(b"next") is None and d.buffered == 4
    c = H1BodyDecoder("close")
    big = b"y" * 50000
    assert c.feed_and_decode(big) is big  # one object, not pieces of 8192


def test_feed_and_decode_hands_out_data_before_an_error():
    d = H1BodyDecoder("chunked")
    assert d.feed_and_decode(b"3\r\nabc\r\nZ") == b"abc"
    with pytest.raises(H1BodyError) as info:
        d.feed_and_decode(b"")
    assert info.value.args == ("invalid_input", PREFIX + "Invalid chunk size line: missing size digit")
    e = H1BodyDecoder("length", 5)
    assert e.feed_and_decode(b"he") == b"he"
    e.mark_eof()
    with pytest.raises(H1BodyError) as info:
        e.feed_and_decode(b"")
    assert info.value.args == ("unexpected_eof", PREFIX + "end of file before message length reached")
    assert H1BodyDecoder("chunked").feed_and_decode(b"") is None


def test_feed_and_decode_arguments():
    assert H1BodyDecoder.feed_and_decode.__text_signature__ == "($self, data)"  # type: ignore[attr-defined]
    with pytest.raises(TypeError) as info:
        H1BodyDecoder("length", 1).feed_and_decode(bytearray(b"x"))  # type: ignore[arg-type]
    assert info.value.__notes__ == ["while processing 'data'"]
