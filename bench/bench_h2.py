"""H2Codec receive beside pure-Python HTTP/2 stacks: one request header block into its event (warm and
cold HPACK tables) against hpack.Decoder, and a DATA-heavy stream against h2's H2Connection."""

import h2.config
import h2.connection
import h2.settings
import hpack
from hyperframe import frame as hf

from kestrun._kestrun import H2_PREFACE, H2Codec

from harness import Workload

REQUEST = [
    (":method", "GET"),
    (":scheme", "https"),
    (":authority", "www.example.com"),
    (":path", "/articles/2024/http2-in-depth?page=2&sort=recent"),
    ("user-agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"),
    ("accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"),
    ("accept-language", "en-US,en;q=0.5"),
    ("accept-encoding", "gzip, deflate, br"),
    ("referer", "https://www.example.com/articles/2024"),
    ("upgrade-insecure-requests", "1"),
    ("sec-fetch-dest", "document"),
    ("sec-fetch-mode", "navigate"),
    ("sec-fetch-site", "same-origin"),
    ("cookie", "session=abc123; theme=dark"),
    ("cache-control", "max-age=0"),
]

# The block a fresh peer sends: every field a literal (Huffman-coded), most of them indexed.
BLOCK = hpack.Encoder().encode(REQUEST)
HEADERS = hf.HeadersFrame(1, BLOCK, flags=["END_HEADERS", "END_STREAM"]).serialize()

warm_codec = H2Codec(role="server")
warm_decoder = hpack.Decoder()


def ours_warm():
    return warm_codec.receive(HEADERS)


def hpack_warm():
    return warm_decoder.decode(BLOCK)


def ours_cold():
    return H2Codec(role="server").receive(HEADERS)


def hpack_cold():
    return hpack.Decoder().decode(BLOCK)


# ---- a DATA-heavy stream: 10 requests, each followed by 100 DATA frames of 1 KiB ----

STREAMS = 10
FRAMES_PER_STREAM = 100
CHUNK = 1024
READ = 16384


def data_stream():
    encoder = hpack.Encoder()
    out = [hf.SettingsFrame(settings={1: 4096, 3: 100, 4: 65535}).serialize()]
    payload = bytes(range(256)) * (CHUNK // 256)
    for i in range(STREAMS):
        stream_id = 2 * i + 1
        out.append(hf.HeadersFrame(stream_id, encoder.encode(REQUEST[:-2] + [("content-length", "102400")]),
                                   flags=["END_HEADERS"]).serialize())
        for n in range(FRAMES_PER_STREAM):
            flags = ["END_STREAM"] if n == FRAMES_PER_STREAM - 1 else []
            out.append(hf.DataFrame(stream_id, payload, flags=flags).serialize())
    return b"".join(out)


FRAMES = data_stream()
READS = [FRAMES[i:i + READ] for i in range(0, len(FRAMES), READ)]
H2_READS = [H2_PREFACE + READS[0]] + READS[1:]
BIG_WINDOW = 2**30


def ours_stream():
    codec = H2Codec(role="server")
    codec.feed_preface(H2_PREFACE)
    count = 0
    for chunk in READS:
        count += len(codec.receive(chunk))
    assert count == 1 + STREAMS * (1 + FRAMES_PER_STREAM)


def h2_stream():
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    # Windows wide enough for the whole stream, in force at once (no SETTINGS round trip needed).
    conn.local_settings = h2.settings.Settings(
        client=False, initial_values={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: BIG_WINDOW})
    conn.initiate_connection()
    conn.increment_flow_control_window(BIG_WINDOW)
    count = 0
    for chunk in H2_READS:
        count += len(conn.receive_data(chunk))
    assert count > STREAMS * FRAMES_PER_STREAM


WORKLOADS = [
    Workload("H2 HEADERS -> event, warm table", ours_warm, {"hpack.Decoder": hpack_warm}, {"hpack.Decoder": 20}),
    Workload("H2 HEADERS -> event, cold table", ours_cold, {"hpack.Decoder": hpack_cold}, {"hpack.Decoder": 50}),
    Workload("H2 1000 DATA x 1 KiB + 10 HEADERS, 16 KiB reads", ours_stream,
             {"h2 H2Connection": h2_stream}, {"h2 H2Connection": 40}),
]
