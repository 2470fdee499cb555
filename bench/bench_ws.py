"""WSCodec beside the frame layers of wsproto, websockets and picows, in one process: a server
parsing and unmasking one client frame into its message (16 B, 1 KiB, 64 KiB), a client building
one masked frame, and the masking throughput on 64 KiB frames.

picows parses only inside its asyncio protocol (its handshake and read buffer included), so it
takes part in the building workloads alone, through its WSTransport over a transport that keeps
what it is given."""

from __future__ import annotations

import asyncio
import logging
import socket
import statistics
import sys
from typing import Any, Callable

import wsproto.frame_protocol as wsproto_frames
from websockets.protocol import Protocol as WsProtocol, Side as WsSide

from kestrun._kestrun import WSCodec

from harness import Workload, time_interleaved

picows: Any
try:
    import picows
    import picows.picows as picows_impl
except ImportError:  # pragma: no cover - picows is optional
    picows = None

SIZES = {"16 B": 16, "1 KiB": 1024, "64 KiB": 65536}


def payload(n: int) -> bytes:
    return bytes(range(256)) * (n // 256) + bytes(range(n % 256))


# Frames as a browser sends them: masked, one per message; and a JSON-like text message.
CLIENT_FRAMES = {name: WSCodec(True).send_bytes(payload(n)) for name, n in SIZES.items()}
TEXT = '{"id": 12345, "kind": "update", "values": [1, 2, 3], "note": "' + "x" * 940 + '"}'
CLIENT_FRAMES["1 KiB text"] = WSCodec(True).send_text(TEXT)
SIZES_RECEIVED = {**SIZES, "1 KiB text": len(TEXT)}


def parse_workloads() -> list[Workload]:
    out = []
    for name, wire in CLIENT_FRAMES.items():
        n = SIZES_RECEIVED[name]
        codec = WSCodec(False)
        wp = wsproto_frames.FrameProtocol(client=False, extensions=[])
        wsp = WsProtocol(WsSide.SERVER, max_size=None)

        def ours(codec: WSCodec = codec, wire: bytes = wire, n: int = n) -> None:
            event: Any = codec.receive(wire)[0]
            assert len(event[1]) == n

        def wsproto_parse(wp: Any = wp, wire: bytes = wire, n: int = n) -> None:
            wp.receive_bytes(wire)
            frames = list(wp.received_frames())
            assert len(frames[0].payload) == n  # bytes, or str (decoded) for text

        def websockets_parse(p: Any = wsp, wire: bytes = wire, n: int = n) -> None:
            p.receive_data(wire)
            frame = p.events_received()[0]
            # websockets leaves decoding text to its caller: the decode is part of the work.
            data = frame.data.decode() if frame.opcode.value == 1 else frame.data
            assert len(data) == n

        peers: dict[str, Callable[[], object]] = {"wsproto": wsproto_parse, "websockets": websockets_parse}
        out.append(Workload(f"WS parse+unmask {name} frame (server)", ours, peers))
    return out


class KeepTransport(asyncio.Transport):
    """A transport that keeps the last bytes written: the frame a sender builds stays alive as it
    does for the others."""

    def __init__(self) -> None:
        super().__init__()
        self.last: object = b""
        self.sock = socket.socket()  # picows reads its descriptor; nothing is sent through it

    def write(self, data: Any) -> None:
        self.last = data

    def is_closing(self) -> bool:
        return False

    def get_write_buffer_size(self) -> int:
        # Never empty: picows then hands the frame to write() as bytes instead of calling send(2)
        # on the socket itself, so it too ends with the frame in a bytes object.
        return 1

    def get_extra_info(self, name: str, default: object = None) -> object:
        return self.sock if name == "socket" else default


def build_workloads() -> list[Workload]:
    out = []
    loop = asyncio.new_event_loop()
    for name, n in SIZES.items():
        data = payload(n)
        codec = WSCodec(True)
        wp = wsproto_frames.FrameProtocol(client=True, extensions=[])
        wsp = WsProtocol(WsSide.CLIENT, max_size=None)

        def ours(codec: WSCodec = codec, data: bytes = data) -> bytes:
            return codec.send_bytes(data)

        def wsproto_build(wp: Any = wp, data: bytes = data) -> object:
            return wp.send_data(data)

        def websockets_build(p: Any = wsp, data: bytes = data) -> object:
            p.send_binary(data)
            return p.data_to_send()

        peers: dict[str, Callable[[], object]] = {"wsproto": wsproto_build, "websockets": websockets_build}
        if picows is not None:
            try:
                keep = KeepTransport()
                transport: Any = picows_impl.WSTransport
                sender = transport(True, keep, logging.getLogger("bench_ws"), loop)

                def picows_build(t: Any = sender, data: bytes = data, keep: KeepTransport = keep) -> object:
                    t.send(picows.WSMsgType.BINARY, data)
                    return keep.last

                picows_build()
                peers["picows"] = picows_build
            except Exception as exc:  # pragma: no cover - a picows whose internals moved
                print(f"picows skipped: {exc!r}", file=sys.stderr)
        out.append(Workload(f"WS mask+build {name} frame (client)", ours, peers))
    return out


def masking_throughput() -> None:
    """GB/s of 64 KiB payload through ours: masking a frame for sending, and parsing+unmasking one
    received. Both include making the result object (one exact-size bytes)."""
    n = SIZES["64 KiB"]
    sender, receiver = WSCodec(True), WSCodec(False)
    data, wire = payload(n), CLIENT_FRAMES["64 KiB"]
    # The floor: copying the payload into a new bytes object, as any result must.
    send, recv, copy = time_interleaved([lambda: sender.send_bytes(data), lambda: receiver.receive(wire),
                                         lambda: wire[1:]])
    print(f"{'WS 64 KiB bytes copy (memory speed)':44} {'python':22} {n / statistics.median(copy):11.2f} GB/s")
    for label, samples in (("mask+build", send), ("parse+unmask", recv)):
        gbps = n / statistics.median(samples)
        mark = ">=4 GB/s " + ("ok" if gbps >= 4 else "MISS")
        print(f"{'WS ' + label + ' 64 KiB throughput':44} {'kestrun':22} {gbps:11.2f} GB/s {mark:>18}")


WORKLOADS = parse_workloads() + build_workloads()

if __name__ == "__main__":
    from harness import run

    run(WORKLOADS)
    masking_throughput()
