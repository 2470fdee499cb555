"""A synchronous stand-in for the HTTP/2 driver, for tests: it feeds bytes through an H2Streams,
hands every event to its recv_* method, keeps per-stream handles with what they received, and
writes what take_pending() hands out to a peer."""
from __future__ import annotations

from typing import Any

import h2.config
import h2.connection

from kestrun import _kestrun as k

SMALL: dict[str, Any] = dict(initial_window_size=65535, connection_window=65535, max_frame_size=16384,
             max_header_list_size=65536, max_send_buf_size=1 << 20)


class Handle:
    """A per-stream handle: what the read pump delivered to the stream."""

    conn: object  # set only by tests that make a reference cycle through the stream table

    def __init__(self, name=""):
        self.name = name
        self.head = None
        self.data = bytearray()
        self.trailers = None
        self.eof = False
        self.stop = None
        self.wakes = 0

    def __repr__(self):
        return f"Handle({self.name!r})"


class Driver:
    """Dispatches decoded frames like the read pump, consuming delivered data at once."""

    def __init__(self, role, *, release=True, **kwargs):
        options = dict(SMALL)
        options.update(kwargs)
        self.s = k.H2Streams(role, **options)
        self.server = role == "server"
        self.release = release
        self.opened = []  # handles of peer-opened streams, in order
        self.too_large = []  # handles of streams opened by a request head over the limits (431)
        self.flags = 0
        self.pings = 0

    def feed(self, data):
        for event in self.s.receive(data):
            self.dispatch(event)

    def dispatch(self, event):
        s = self.s
        if isinstance(event, k.H2FrameHeaders):
            spare = Handle(f"stream {event.stream_id}") if self.server else None
            v = s.recv_headers(event, spare)
            self.flags |= v.flags
            if v.kind == k.H2_HEADERS_OPENED:
                self.opened.append(v.handle)
                s.accepted(v.stream_id)
            elif v.kind == k.H2_HEADERS_TOO_LARGE:
                self.too_large.append(v.handle)  # answered 431 by the driver, never accepted
            if v.kind in (k.H2_HEADERS_OPENED, k.H2_HEADERS_HEAD, k.H2_HEADERS_TOO_LARGE):
                v.handle.head = event
            elif v.kind == k.H2_HEADERS_TRAILERS:
                v.handle.trailers = event.headers
            if v.handle is not None and v.eof:
                v.handle.eof = True
        elif isinstance(event, k.H2FrameData):
            v = s.recv_data(event)
            self.flags |= v.flags
            if v.handle is not None:
                if v.payload is not None:
                    v.handle.data += v.payload
                    if self.release:
                        self.flags |= s.release_capacity(event.stream_id, len(v.payload))
                        if v.budgeted:
                            s.release_data_frame(event.stream_id, len(v.payload))
                if v.eof:
                    v.handle.eof = True
        elif isinstance(event, k.H2FrameWindowUpdate):
            for handle in s.recv_window_update(event):
                handle.wakes += 1
        elif isinstance(event, k.H2FrameRstStream):
            r = s.recv_reset(event)
            if r is not None:
                handle, stop, _notify, flags = r
                handle.stop = stop
                self.flags |= flags
        elif isinstance(event, k.H2FrameSettings):
            _initial, woken, flags = s.recv_settings(event)
            for handle in woken:
                handle.wakes += 1
            self.flags |= flags
        elif isinstance(event, k.H2FramePing):
            self.pings += 1
            self.flags |= s.recv_ping(event)
        elif isinstance(event, k.H2FrameGoAway):
            pairs, flags = s.recv_go_away(event)
            for handle, stop in pairs:
                handle.stop = stop
            self.flags |= flags
        elif isinstance(event, k.H2FrameStreamError):
            s.reset_on_error(event.stream_id, event.error_code)
        self.flags |= s.maybe_goaway_reply()

    def take(self):
        view, _stopping = self.s.take_pending()
        data = bytes(view)
        view.release()
        for handle in self.s.credit_written():
            handle.wakes += 1
        return data

    def send_all(self, sid, body, *, end_stream=True):
        """Sends as much of body as the windows allow; returns the offset reached."""
        offset = 0
        while offset < len(body):
            v = self.s.send_data(sid, body, offset, end_stream)
            if v.stopped is not None:
                raise AssertionError(f"stream {sid} stopped: {v.stopped!r}")
            if v.sent == 0:
                if v.flags & k.H2_FLAG_CAPACITY:
                    self.s.next_capacity_wake()
                    continue
                break
            offset += v.sent
        if not body and end_stream:
            self.s.send_data(sid, body, 0, True)
        return offset


def h2_peer(*, client_side, settings=None):
    config = h2.config.H2Configuration(client_side=client_side, header_encoding=None)
    conn = h2.connection.H2Connection(config)
    conn.initiate_connection()
    if settings:
        conn.update_settings(settings)
    return conn


def exchange(driver, peer, on_peer_event=None, rounds=50):
    """Moves bytes both ways until neither side has anything to say."""
    for _ in range(rounds):
        ours = driver.take()
        events = peer.receive_data(ours) if ours else []
        if on_peer_event:
            for event in events:
                on_peer_event(event)
        theirs = peer.data_to_send()
        if theirs:
            driver.feed(theirs)
        if not ours and not theirs and not driver.s.has_pending():
            return
    raise AssertionError("the conversation did not settle")
