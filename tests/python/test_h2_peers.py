"""H2Codec against independent HTTP/2 implementations: a whole h2 conversation in both directions,
and HPACK round trips with the hpack package (RFC 7541), property-based."""
import json
import pathlib

import h2.config
import h2.connection
import h2.events
import hpack
import pytest
from hyperframe import frame as hf
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kestrun import _kestrun as k

PROPERTY = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def h2_client():
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding=None))
    conn.initiate_connection()
    return conn


def shape(event):
    """An event as (class name, its public attributes), HeaderMaps as their items."""
    fields = {}
    for name in dir(event):
        if not name.startswith("_"):
            value = getattr(event, name)
            fields[name] = value.items() if isinstance(value, k.HeaderMap) else value
    return type(event).__name__, fields


def test_h2_client_conversation_decodes():
    client = h2_client()
    client.send_headers(1, [(":method", "POST"), (":scheme", "https"), (":authority", "example.com"),
                            (":path", "/upload?x=1"), ("content-length", "11"), ("user-agent", "peer/1.0")])
    client.send_data(1, b"hello ")
    client.send_data(1, b"world")
    client.send_headers(1, [("x-checksum", "abc")], end_stream=True)
    client.ping(b"12345678")
    client.send_headers(3, [(":method", "GET"), (":scheme", "https"), (":authority", "example.com"), (":path", "/")],
                        end_stream=True)
    client.reset_stream(3, error_code=8)
    client.increment_flow_control_window(1000)
    client.close_connection(error_code=0, additional_data=b"done")
    data = client.data_to_send()

    server = k.H2Codec(role="server")
    assert server.feed_preface(data) is True
    events = [shape(e) for e in server.receive(b"")]
    names = [name for name, _ in events]
    assert names == ["H2FrameSettings", "H2FrameHeaders", "H2FrameData", "H2FrameData", "H2FrameHeaders",
                     "H2FramePing", "H2FrameHeaders", "H2FrameRstStream", "H2FrameWindowUpdate", "H2FrameGoAway"]
    settings_, request, body1, body2, trailers, ping, second, reset, update, goaway = (f for _, f in events)
    assert settings_["ack"] is False and settings_["max_concurrent_streams"] == 100
    assert {key: request[key] for key in ("stream_id", "method", "scheme", "authority", "path", "end_stream",
                                          "content_length", "headers")} == dict(
        stream_id=1, method="POST", scheme="https", authority="example.com", path="/upload?x=1", end_stream=False,
        content_length=11, headers=[("content-length", b"11"), ("user-agent", b"peer/1.0")])
    assert (body1["data"] + body2["data"], body2["end_stream"]) == (b"hello world", False)
    assert (trailers["stream_id"], trailers["end_stream"], trailers["headers"]) == (1, True, [("x-checksum", b"abc")])
    assert (ping["ack"], ping["data"]) == (False, b"12345678")
    assert (second["stream_id"], second["end_stream"], second["path"]) == (3, True, "/")
    assert (reset["stream_id"], reset["error_code"]) == (3, 8)
    assert (update["stream_id"], update["increment"]) == (0, 1000)
    assert (goaway["last_stream_id"], goaway["error_code"], goaway["debug_data"]) == (0, 0, b"done")
    assert server.buffered() == 0


def test_h2_client_reads_our_frames():
    client = h2_client()
    client.send_headers(1, [(":method", "GET"), (":scheme", "https"), (":authority", "h"), (":path", "/")],
                        end_stream=True)
    client.ping(b"pingpong")
    server = k.H2Codec(role="server")
    assert server.feed_preface(client.data_to_send()) is True
    peer_settings, request, ping = server.receive(b"")
    assert isinstance(peer_settings, k.H2FrameSettings) and isinstance(ping, k.H2FramePing)
    assert isinstance(request, k.H2FrameHeaders)
    assert request.method == "GET"
    server.set_send_header_table_size(peer_settings.header_table_size or 4096)

    big = "v" * 20000  # forces CONTINUATION frames
    out = (server.serialize_settings(max_concurrent_streams=50) + server.serialize_settings_ack()
           + server.serialize_ping_ack(ping.data)
           + server.serialize_response_headers(1, 200, k.HeaderMap([("content-type", "text/plain"), ("x-big", big)]))
           + server.serialize_data(1, b"body")
           + server.serialize_trailers(1, k.HeaderMap([("grpc-status", "0")]))
           + server.serialize_go_away(1, 0, b"bye"))
    received = client.receive_data(out)
    kinds = [type(e).__name__ for e in received]
    assert kinds == ["RemoteSettingsChanged", "SettingsAcknowledged", "PingAckReceived", "ResponseReceived",
                     "DataReceived", "TrailersReceived", "StreamEnded", "ConnectionTerminated"]
    response = received[3]
    assert response.headers == [(b":status", b"200"), (b"content-type", b"text/plain"), (b"x-big", big.encode())]
    assert received[4].data == b"body"
    assert received[5].headers == [(b"grpc-status", b"0")]
    assert (received[7].error_code, received[7].additional_data) == (0, b"bye")


# ---------------------------------------------------------------------------------------------
# HPACK round trips

CONNECTION_SPECIFIC = {"connection", "transfer-encoding", "upgrade", "keep-alive", "proxy-connection", "te"}
TOKEN = "abcdefghijklmnopqrstuvwxyz0123456789-_.!#$%&'*+^`|~"
VALUE_BYTES = [9] + list(range(0x20, 0x7F)) + list(range(0x80, 0x100))

names = st.one_of(
    st.sampled_from(["accept", "cookie", "x-a", "x-b", "content-type", "cache-control", "set-cookie"]),
    st.text(alphabet=TOKEN, min_size=1, max_size=16).filter(lambda n: n not in CONNECTION_SPECIFIC),
)
values = st.one_of(
    st.sampled_from([b"", b"1", b"gzip, deflate", b"text/html"]),
    st.lists(st.sampled_from(VALUE_BYTES), max_size=60).map(bytes),
)
header_lists = st.lists(st.tuples(names, values), max_size=12)
table_sizes = st.one_of(st.none(), st.sampled_from([0, 1, 64, 256, 4096, 65536]), st.integers(0, 4096))


def grouped(pairs):
    """The pairs in HeaderMap order: by first appearance of each name, its values together."""
    order: dict[str, list[bytes]] = {}
    for name, value in pairs:
        order.setdefault(name, []).append(value)
    return [(name, value) for name, vals in order.items() for value in vals]


def header_block(data):
    frames: list[hf.HeadersFrame | hf.ContinuationFrame] = []
    while data:
        frame, length = hf.Frame.parse_frame_header(memoryview(data[:9]))
        frame.parse_body(memoryview(data[9:9 + length]))
        assert isinstance(frame, (hf.HeadersFrame, hf.ContinuationFrame))
        frames.append(frame)
        data = data[9 + length:]
    return b"".join(f.data for f in frames)


@PROPERTY
# 101 has no place in HTTP/2 (RFC 9113 section 8.6): the codec refuses to write it.
@given(st.lists(st.tuples(st.one_of(st.none(), st.integers(100, 999).filter(lambda s: s != 101)), header_lists,
                          table_sizes), min_size=1, max_size=8))
def test_our_blocks_decode_in_hpack(blocks):
    codec = k.H2Codec()
    decoder = hpack.Decoder()
    for i, (status, pairs, table_size) in enumerate(blocks):
        if table_size is not None:
            codec.set_send_header_table_size(table_size)
        headers = k.HeaderMap(pairs)
        stream_id = 2 * i + 1
        if status is None:
            data = codec.serialize_trailers(stream_id, headers)
            expected = []
        else:
            data = codec.serialize_response_headers(stream_id, status, headers)
            expected = [(b":status", str(status).encode())]
        expected += [(n.encode(), v) for n, v in grouped(pairs)]
        assert decoder.decode(header_block(data), raw=True) == expected
        assert decoder.header_table_size <= 4096


@PROPERTY
@given(st.lists(st.tuples(header_lists, st.booleans(), st.booleans(), table_sizes), min_size=1, max_size=8))
def test_hpack_blocks_decode_in_ours(blocks):
    codec = k.H2Codec(role="server")
    encoder = hpack.Encoder()
    for i, (pairs, huffman, sensitive, table_size) in enumerate(blocks):
        if table_size is not None:
            encoder.header_table_size = min(table_size, 4096)
        request = [(b":method", b"GET"), (b":scheme", b"https"), (b":path", b"/")]
        listed = request + [(n.encode(), v, sensitive) for n, v in pairs]
        data = encoder.encode(listed, huffman=huffman)
        [event] = codec.receive(hf.HeadersFrame(2 * i + 1, data, flags=["END_HEADERS"]).serialize())
        assert isinstance(event, k.H2FrameHeaders)
        assert (event.method, event.scheme, event.path) == ("GET", "https", "/")
        assert event.headers.items() == grouped(pairs)


@PROPERTY
@given(st.lists(st.integers(1, 40), max_size=30))
def test_any_split_of_the_input_gives_the_same_events(cuts):
    encoder = hpack.Encoder()
    request = [(":method", "GET"), (":path", "/x"), ("a", "b" * 30)]
    first, second = encoder.encode(request), encoder.encode(request)
    data = b"".join([
        hf.SettingsFrame(settings={1: 1024, 3: 10}).serialize(),
        hf.HeadersFrame(1, first, flags=["END_HEADERS"]).serialize(),
        hf.DataFrame(1, b"d" * 100, flags=["PADDED", "END_STREAM"], pad_length=5).serialize(),
        hf.HeadersFrame(3, second[:1]).serialize(),
        hf.ContinuationFrame(3, b"").serialize(),  # an empty fragment
        hf.ContinuationFrame(3, second[1:], flags=["END_HEADERS"]).serialize(),
        hf.WindowUpdateFrame(3, window_increment=7).serialize(),
    ])
    whole = [shape(e) for e in k.H2Codec(role="server").receive(data)]
    codec = k.H2Codec(role="server")
    pieces, at = [], 0
    for cut in cuts:
        pieces.append(data[at:at + cut])
        at += cut
    pieces.append(data[at:])
    split = [shape(e) for piece in pieces for e in codec.receive(piece)]
    assert split == whole
    assert [name for name, _ in whole] == ["H2FrameSettings", "H2FrameHeaders", "H2FrameData", "H2FrameHeaders",
                                           "H2FrameWindowUpdate"]


APPENDIX_C = pathlib.Path(__file__).resolve().parents[2].parent / "shared" / "testdata" / "hpack" / "rfc7541-appendix-c.json"
PSEUDO = {":method": "method", ":scheme": "scheme", ":authority": "authority", ":path": "path", ":status": "status"}


def appendix_c_series():
    if not APPENDIX_C.exists():
        return [pytest.param(None, marks=pytest.mark.skip(reason=f"public HPACK vectors not found at {APPENDIX_C}"))]
    return [pytest.param(series, id=series["name"]) for series in json.loads(APPENDIX_C.read_text())["series"]]


@pytest.mark.parametrize("series", appendix_c_series())
def test_rfc7541_appendix_c_series(series):
    # One connection per series: every step's block leans on the dynamic table the earlier ones built.
    codec = k.H2Codec(role="server")
    for i, step in enumerate(series["steps"]):
        [event] = codec.receive(hf.HeadersFrame(2 * i + 1, bytes.fromhex(step["wire"]), flags=["END_HEADERS"]).serialize())
        assert isinstance(event, k.H2FrameHeaders)
        pseudo = {PSEUDO[n]: (int(v) if n == ":status" else v) for n, v in step["headers"] if n in PSEUDO}
        assert {attr: getattr(event, attr) for attr in pseudo} == pseudo
        assert event.headers.items() == [(n, v.encode()) for n, v in step["headers"] if n not in PSEUDO]


if __name__ == "__main__":
    pytest.main([__file__])
