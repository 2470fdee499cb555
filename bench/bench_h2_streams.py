"""H2Streams beside the h2 package: a server receiving 1000 DATA frames of 1 KiB and 10 HEADERS
through receive() and the recv_* dispatch, a client sending 64 MiB on one stream, and 1000
concurrent request streams. Memory per idle connection and per open stream is printed after."""

import gc
import os

import h2.config
import h2.connection
import h2.events
import h2.settings
import hpack
from hyperframe import frame as hf

from kestrun._kestrun import (H2_PREFACE, H2FrameData, H2FrameHeaders, H2FrameSettings, H2FrameWindowUpdate,
                              H2Streams)

from harness import Workload

BIG = 2**31 - 1
OPTIONS = dict(initial_window_size=BIG, connection_window=BIG, max_frame_size=16384, max_header_list_size=65536,
               max_send_buf_size=1 << 20)

# ---- receive: 10 requests, each followed by 100 DATA frames of 1 KiB, in 16 KiB reads ----

STREAMS, FRAMES_PER_STREAM, CHUNK, READ = 10, 100, 1024, 16384
REQUEST = [(":method", "POST"), (":scheme", "https"), (":authority", "www.example.com"), (":path", "/upload"),
           ("content-type", "application/octet-stream"), ("content-length", str(FRAMES_PER_STREAM * CHUNK))]


def client_bytes():
    encoder = hpack.Encoder()
    out = [H2_PREFACE, hf.SettingsFrame(settings={4: 65535}).serialize()]
    payload = bytes(range(256)) * (CHUNK // 256)
    for i in range(STREAMS):
        sid = 2 * i + 1
        out.append(hf.HeadersFrame(sid, encoder.encode(REQUEST), flags=["END_HEADERS"]).serialize())
        for n in range(FRAMES_PER_STREAM):
            out.append(hf.DataFrame(sid, payload, flags=["END_STREAM"] if n == FRAMES_PER_STREAM - 1 else []).serialize())
    return b"".join(out)


WIRE = client_bytes()
READS = [WIRE[i:i + READ] for i in range(0, len(WIRE), READ)]


TOTAL = STREAMS * FRAMES_PER_STREAM * CHUNK


def ours_receive():
    """A read pump: receive, then each event to its recv_* method; a stream's handle (a list here)
    keeps the chunks delivered to it."""
    s = H2Streams("server", **OPTIONS)
    s.begin()
    receive, recv_data, recv_headers, recv_settings = s.receive, s.recv_data, s.recv_headers, s.recv_settings
    streams = []
    for chunk in READS:
        for event in receive(chunk):
            if type(event) is H2FrameData:
                v = recv_data(event)
                payload = v.payload
                if payload is not None:
                    v.handle.append(payload)
            elif type(event) is H2FrameHeaders:
                handle = []
                streams.append(handle)
                recv_headers(event, handle)
            elif type(event) is H2FrameSettings:
                recv_settings(event)
    assert sum(len(c) for h in streams for c in h) == TOTAL


def h2_receive():
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
    conn.local_settings = h2.settings.Settings(client=False,
                                               initial_values={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: BIG})
    conn.initiate_connection()
    conn.increment_flow_control_window(BIG - 65535)
    receive_data = conn.receive_data
    streams = {}
    for chunk in READS:
        for event in receive_data(chunk):
            if type(event) is h2.events.DataReceived:
                streams[event.stream_id].append(event.data)
            elif type(event) is h2.events.RequestReceived:
                streams[event.stream_id] = []
    assert sum(len(c) for h in streams.values() for c in h) == TOTAL


# ---- send: 64 MiB on one stream in 16 KiB frames; the pump takes every 4 frames ----

BODY = b"b" * (64 << 20)
WIDE = H2Streams("client", **OPTIONS).receive(
    hf.SettingsFrame(settings={4: BIG}).serialize() + hf.WindowUpdateFrame(0, BIG - 65535).serialize())


def ours_send():
    s = H2Streams("client", **OPTIONS)
    s.recv_settings(WIDE[0])
    s.recv_window_update(WIDE[1])
    s.try_claim_slot()
    sid = s.open_stream("POST", "https://h/upload", None, False, False, None)
    offset, frames, written = 0, 0, 0
    send_data, take_pending, credit_written = s.send_data, s.take_pending, s.credit_written
    while offset < len(BODY):
        offset += send_data(sid, BODY, offset, True).sent
        frames += 1
        if frames % 4 == 0 or offset == len(BODY):
            view, _ = take_pending()
            written += view.nbytes  # the transport write would take the view as is
            view.release()
            credit_written()
    assert written > len(BODY)


def h2_send():
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.receive_data(hf.SettingsFrame(settings={4: BIG}).serialize() + hf.WindowUpdateFrame(0, BIG - 65535).serialize())
    conn.data_to_send()
    conn.send_headers(1, [(":method", "POST"), (":scheme", "https"), (":authority", "h"), (":path", "/upload")])
    view = memoryview(BODY)
    written = 0
    for i, offset in enumerate(range(0, len(BODY), 16384)):
        conn.send_data(1, view[offset:offset + 16384], end_stream=offset + 16384 >= len(BODY))
        if i % 4 == 3:
            written += len(conn.data_to_send())
    written += len(conn.data_to_send())
    assert written > len(BODY)


# ---- 1000 concurrent streams: open, headers, 1 KiB body, end ----

N = 1000
KIB = b"k" * 1024


def ours_concurrent():
    s = H2Streams("client", **OPTIONS)
    s.recv_settings(WIDE[0])
    s.recv_window_update(WIDE[1])
    sids = []
    for _ in range(N):
        s.try_claim_slot()
        sids.append(s.open_stream("POST", "/u", None, False, False, None, scheme="https", authority="h"))
    for sid in sids:
        s.send_data(sid, KIB, 0, True)
    view, _ = s.take_pending()
    view.release()
    s.credit_written()


def h2_concurrent():
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    conn.receive_data(hf.SettingsFrame(settings={3: 2 * N, 4: BIG}).serialize()
                      + hf.WindowUpdateFrame(0, BIG - 65535).serialize())
    conn.data_to_send()
    headers = [(":method", "POST"), (":scheme", "https"), (":authority", "h"), (":path", "/u")]
    for i in range(N):
        conn.send_headers(2 * i + 1, headers)
    for i in range(N):
        conn.send_data(2 * i + 1, KIB, end_stream=True)
    conn.data_to_send()


WORKLOADS = [
    Workload("H2Streams 1000 DATA x 1 KiB + 10 HEADERS, recv_*", ours_receive, {"h2 H2Connection": h2_receive},
             {"h2 H2Connection": 40}),
    Workload("H2Streams send 64 MiB, 16 KiB frames", ours_send, {"h2 H2Connection": h2_send}),
    Workload("H2Streams 1000 streams x (HEADERS + 1 KiB)", ours_concurrent, {"h2 H2Connection": h2_concurrent}),
]


# ---- memory: bytes in use by the C allocator (glibc's mallinfo2), else the resident set ----

def _allocated():
    import ctypes
    try:
        libc = ctypes.CDLL("libc.so.6")
        fields = "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()

        class MallInfo2(ctypes.Structure):
            _fields_ = [(name, ctypes.c_size_t) for name in fields]

        libc.mallinfo2.restype = MallInfo2
        return lambda: libc.mallinfo2().uordblks + libc.mallinfo2().hblkhd
    except (OSError, AttributeError):
        def rss():
            with open(f"/proc/{os.getpid()}/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        return rss


rss = _allocated()


def memory_report(n_conns=20000, n_streams=100000):
    """Streams first, then connections: memory freed by one measurement would hide the other's."""
    s = H2Streams("server", **OPTIONS)
    s.receive(H2_PREFACE)
    block = hpack.Encoder().encode(REQUEST[:4])
    handle = object()
    wire = b"".join(hf.HeadersFrame(2 * i + 1, block, flags=["END_HEADERS"]).serialize() for i in range(n_streams))
    events = s.receive(wire)
    gc.collect()
    before = rss()
    for event in events:
        s.recv_headers(event, handle)
    per_stream = (rss() - before) / n_streams
    gc.collect()
    before = rss()
    conns = [H2Streams("server", **OPTIONS) for _ in range(n_conns)]
    per_conn = (rss() - before) / n_conns
    print(f"memory: {per_conn:.0f} B per idle H2Streams, {per_stream:.0f} B per open stream "
          f"(allocated bytes over {n_conns} connections / {n_streams} streams; handles shared)")
    return conns, s


if __name__ == "__main__":
    from harness import run
    rows = run(WORKLOADS)
    for row in rows:
        if row["workload"].startswith("H2Streams send 64 MiB"):
            print(f"  {row['impl']}: {len(BODY) / row['ns']:.2f} GB/s")
    memory_report()
