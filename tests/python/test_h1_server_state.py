import gc
import inspect
import threading
import weakref

import pytest

from kestrun import _kestrun as k

NEXT_NONE, NEXT_RAISE, NEXT_CLOSE, NEXT_DRAIN = 0, 1, 2, 3
READ_PARSE, READ_SHUTDOWN, READ_WATCHER, READ_TRANSPORT, READ_EOF = 4, 5, 6, 7, 8
REQ_OK, REQ_ALREADY, REQ_STALE, REQ_PARKED, REQ_PEER_CLOSED, REQ_CONTINUE = range(6)

GET = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
UPGRADE = b"GET /ws HTTP/1.1\r\nHost: a\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n"


class Transport:
    pass


@pytest.fixture
def tr():
    return Transport()


@pytest.fixture
def ss(tr):
    return k.H1ServerState(k.H1Codec(), tr)


def accept(ss, data=GET):
    """Positions the state and accepts one request; returns its sequence number."""
    code, _ = ss.begin_read()
    assert code in (READ_TRANSPORT, READ_PARSE)
    ss.unpark_idle_read()
    head, seq, decoder = ss.accept_head(data if code == READ_TRANSPORT else b"")
    return seq


def respond(ss, seq, status=200, *, content_length=0, **kw):
    return ss.respond_head(seq, status, None, None, content_length=content_length, **kw)


# ---- the Python surface ----

def test_constants():
    assert [k.H1_NEXT_NONE, k.H1_NEXT_RAISE, k.H1_NEXT_CLOSE, k.H1_NEXT_DRAIN, k.H1_READ_PARSE,
            k.H1_READ_SHUTDOWN, k.H1_READ_WATCHER, k.H1_READ_TRANSPORT, k.H1_READ_EOF] == list(range(9))
    assert [k.H1_REQ_OK, k.H1_REQ_ALREADY, k.H1_REQ_STALE, k.H1_REQ_PARKED, k.H1_REQ_PEER_CLOSED,
            k.H1_REQ_CONTINUE] == list(range(6))


SIGNATURES = {
    "transport_ref": "($self)", "current_decoder": "($self)", "begin_read": "($self)",
    "drain_done": "($self, complete)", "unpark_idle_read": "($self)", "accept_head": "($self, data)",
    "fail_read": "($self)", "stop_serving": "($self)", "mark_closed": "($self)", "mark_unusable": "($self)",
    "request_shutdown": "($self)", "try_send_continue": "($self, seq)", "begin_body_read": "($self, seq)",
    "end_body_read": "($self, seq, complete)", "peer_closed_now": "($self, seq)",
    "peer_closed_flag": "($self, seq)",
    "arm_watcher": "($self, seq, done, *, want=True, head_negotiated=False)",
    "store_watcher_handle": "($self, handle)", "watcher_completed": "($self, data=None, error=None)",
    "watcher_aborted": "($self)", "watcher_done": "($self)", "take_watcher_handle": "($self)",
    "take_watcher_result": "($self)",
    "respond_head": "($self, seq, status, headers, done, *, content_length=None, chunked=False, want=False)",
    "finish_response": "($self, seq)", "fail_response": "($self, seq)", "detach": "($self, seq)",
    "close_window": "($self, seq)",
}


def test_signatures_and_class():
    assert k.H1ServerState.__text_signature__ == "(codec, transport, *, keep_alive=True, half_close=False)"
    for name, sig in SIGNATURES.items():
        assert getattr(k.H1ServerState, name).__text_signature__ == sig, name
    assert k.H1ServerState.__module__ == "kestrun._kestrun"
    assert str(inspect.signature(k.H1ServerState)) == "(codec, transport, *, keep_alive=True, half_close=False)"


def test_fresh_state_properties_and_repr(tr):
    codec = k.H1Codec()
    ss = k.H1ServerState(codec, tr, keep_alive=False, half_close=True)
    assert ss.codec is codec and ss.transport_ref() is tr and ss.current_decoder() is None
    assert (ss.closed, ss.reusable, ss.upgraded, ss.half_close, ss.keep_alive_enabled,
            ss.shutdown_requested, ss.has_watcher, ss.watcher_parked) == (
        False, True, False, True, False, False, False, False)
    assert ss.current_seq == 0
    assert repr(ss) == ("H1ServerState(seq=0, closed=false, reusable=true, responded=false, "
                        "response_done=true, watcher=false)")
    with pytest.raises(AttributeError):
        ss.closed = True  # type: ignore[misc]
    with pytest.raises(AttributeError):
        ss.anything = 1  # type: ignore[attr-defined]


def test_argument_errors(tr):
    with pytest.raises(TypeError, match="'str' object is not an instance of 'H1Codec'") as info:
        k.H1ServerState("codec", tr)  # type: ignore[arg-type]
    assert info.value.__notes__ == ["while processing 'codec'"]
    with pytest.raises(TypeError, match=r"H1ServerState\(\) missing 1 required positional argument: 'transport'"):
        k.H1ServerState(k.H1Codec())  # type: ignore[call-arg]
    with pytest.raises(TypeError) as info:
        k.H1ServerState(k.H1Codec(), tr, keep_alive=1)  # type: ignore[arg-type]
    assert info.value.__notes__ == ["while processing 'keep_alive'"]
    ss = k.H1ServerState(k.H1Codec(), tr)
    with pytest.raises(TypeError, match="'bytearray' object is not an instance of 'bytes'") as info:
        ss.accept_head(bytearray(GET))  # type: ignore[arg-type]
    assert info.value.__notes__ == ["while processing 'data'"]
    with pytest.raises(OverflowError) as info:
        ss.try_send_continue(-1)
    assert info.value.__notes__ == ["while processing 'seq'"]
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted") as info:
        ss.respond_head(1, 70000, None, None)
    assert info.value.__notes__ == ["while processing 'status'"]
    with pytest.raises(TypeError) as info:
        ss.drain_done(1)  # type: ignore[arg-type]
    assert info.value.__notes__ == ["while processing 'complete'"]
    with pytest.raises(TypeError, match=r"respond_head\(\) got an unexpected keyword argument 'body'"):
        ss.respond_head(1, 200, None, None, body=b"")  # type: ignore[call-arg]
    with pytest.raises(TypeError) as info:
        ss.respond_head(1, 200, {"a": "b"}, None)  # type: ignore[arg-type]
    assert info.value.__notes__ == ["while processing 'headers'"]


def test_status_outside_three_digits_is_refused_before_the_claim(ss):
    seq = accept(ss)
    for status in (0, 99, 1000, 65535):
        with pytest.raises(ValueError, match="invalid status"):
            ss.respond_head(seq, status, None, None)
    assert "responded=false" in repr(ss)
    code, head, armed = respond(ss, seq, 204)
    assert code == REQ_OK and head.startswith(b"HTTP/1.1 204 No Content\r\n")


def test_subclass_and_cycles_are_collected():
    class Conn(k.H1ServerState):
        pass

    class T:
        conn: object

    t = T()
    conn = Conn(k.H1Codec(), t)
    t.conn = conn  # a cycle through the stored transport
    seq = accept(conn)
    conn.arm_watcher(seq, t)
    conn.store_watcher_handle(t)
    conn.watcher_completed(b"x", t)
    ref = weakref.ref(t)
    del t, conn
    gc.collect()
    assert ref() is None


# ---- the read side ----

def test_fresh_state_reads_from_the_transport_or_parses(ss, tr):
    assert ss.begin_read() == (READ_TRANSPORT, tr)
    assert ss.unpark_idle_read() is False
    buffered = k.H1ServerState(k.H1Codec(), tr)
    buffered.codec.feed(b"GET")
    assert buffered.begin_read() == (READ_PARSE, None)


def test_accept_head_returns_head_seq_and_decoder(ss):
    assert ss.begin_read()[0] == READ_TRANSPORT
    assert ss.accept_head(b"POST /up HTTP/1.1\r\nContent-Le") is None
    assert ss.current_seq == 0
    head, seq, decoder = ss.accept_head(b"ngth: 5\r\n\r\nhel")
    assert (head.method, head.target, head.body_kind, seq) == ("POST", "/up", "length", 1)
    assert ss.current_decoder() is decoder and ss.codec.buffered() == 0
    assert decoder.decode() == b"hel" and not decoder.is_complete
    assert ss.begin_read() == (NEXT_RAISE, None)
    assert repr(ss) == ("H1ServerState(seq=1, closed=false, reusable=true, responded=false, "
                        "response_done=false, watcher=false)")


@pytest.mark.parametrize("head, kind, complete", [
    (b"GET / HTTP/1.1\r\n\r\n", "empty", True),
    (b"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "empty", True),
    (b"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "length", False),
    (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "chunked", False),
])
def test_decoder_follows_the_body_kind(ss, head, kind, complete):
    ss.begin_read()
    h, seq, decoder = ss.accept_head(head)
    assert h.body_kind == kind and decoder.is_complete is complete
    assert ss.begin_body_read(seq) is (not complete)


def test_parse_error_leaves_the_state_and_fail_read_takes_the_transport(ss, tr):
    ss.begin_read()
    with pytest.raises(k.H1ParseError) as info:
        ss.accept_head(b"GET / HTTP/1.1\r\nBad Header: x\r\n\r\n")
    assert info.value.args[0] == "header_token"
    assert ss.codec.parse_error_status == 400
    assert ss.current_seq == 0 and not ss.closed
    assert ss.fail_read() is tr
    assert (ss.closed, ss.reusable) == (True, False)
    assert ss.fail_read() is None
    assert ss.begin_read() == (NEXT_NONE, None)


def test_keep_alive_cycle(ss, tr):
    for expected in (1, 2, 3):
        assert ss.begin_read() == (READ_TRANSPORT, tr)
        assert ss.unpark_idle_read() is False
        head, seq, decoder = ss.accept_head(GET)
        assert seq == expected == ss.current_seq
        code, head_bytes, armed = ss.respond_head(seq, 200, k.HeaderMap({"x-a": "1"}), None, content_length=2)
        assert code == REQ_OK and head_bytes.startswith(b"HTTP/1.1 200 OK\r\n") and b"x-a: 1\r\n" in head_bytes
        assert armed is False
        assert ss.finish_response(seq) == (False, False, None, None)
    assert ss.reusable and not ss.closed


def test_stale_sequence_numbers_change_nothing(ss):
    seq = accept(ss, b"POST / HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n")
    before = repr(ss)
    for stale in (0, seq + 1):
        assert ss.respond_head(stale, 200, None, None) == (REQ_STALE, None, False)
        assert ss.try_send_continue(stale) is False
        assert ss.begin_body_read(stale) is False
        assert ss.end_body_read(stale, True) is None
        assert ss.peer_closed_now(stale) is False
        assert ss.peer_closed_flag(stale) is False
        assert ss.arm_watcher(stale, "ev") is False
        assert ss.finish_response(stale) == (False, False, None, None)
        assert ss.detach(stale) == (REQ_STALE, None, None)
        assert ss.close_window(stale) is False
    assert repr(ss) == before


def test_unread_body_is_drained_then_the_next_head(ss):
    seq = accept(ss, b"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n")
    respond(ss, seq)
    ss.finish_response(seq)
    assert ss.begin_read() == (NEXT_DRAIN, None)
    assert ss.begin_body_read(seq) is False  # the drain owns the read
    decoder = ss.current_decoder()
    decoder.feed(b"abcGET /next HTTP/1.1\r\n\r\n")
    assert decoder.decode() == b"abc" and decoder.decode() is None and decoder.is_complete
    assert ss.drain_done(True) == (READ_PARSE, None)
    head, seq2, _ = ss.accept_head(b"")
    assert (head.target, seq2) == ("/next", seq + 1)


def test_body_reader_parked_on_the_transport_makes_the_next_read_close(ss, tr):
    seq = accept(ss, b"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n")
    assert ss.begin_body_read(seq) is True
    assert ss.begin_body_read(seq) is False
    respond(ss, seq)
    ss.finish_response(seq)
    assert ss.begin_read() == (NEXT_CLOSE, tr)
    assert (ss.closed, ss.reusable) == (True, False)
    assert ss.begin_read() == (NEXT_NONE, None)


def test_body_read_to_its_end_then_the_watcher_may_arm(ss):
    seq = accept(ss, b"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\n")
    assert ss.begin_body_read(seq)
    ss.end_body_read(seq, False)
    assert ss.arm_watcher(seq, "ev") is False  # body bytes would be taken for a departure
    assert ss.begin_body_read(seq)
    ss.end_body_read(seq, True)
    assert ss.begin_body_read(seq) is False
    assert ss.arm_watcher(seq, "ev") is True
    assert ss.watcher_done() == "ev" and ss.watcher_parked


def test_ten_mib_unread_body_is_drained_up_to_a_bound_then_closed(ss, tr):
    size = 10 * 1024 * 1024
    seq = accept(ss, b"POST /big HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % size)
    respond(ss, seq, 413)
    assert ss.finish_response(seq) == (False, False, None, None)
    assert ss.begin_read() == (NEXT_DRAIN, None)
    # The driver's one drain: decode and drop up to its bound, never holding more than a read.
    decoder, bound, drained = ss.current_decoder(), 256 * 1024, 0
    read = b"x" * 65536
    while drained < bound and not decoder.is_complete:
        decoder.feed(read)
        while (piece := decoder.decode()) is not None:
            drained += len(piece)
        assert decoder.buffered == 0
    assert drained == bound and not decoder.is_complete
    assert ss.drain_done(False) == (NEXT_CLOSE, tr)
    assert (ss.closed, ss.reusable) == (True, False)
    assert ss.begin_read() == (NEXT_NONE, None)


def test_drain_done_positions_even_after_a_shutdown_or_a_close(ss, tr):
    # begin_read stops at a non-reusable connection; the one drain in flight still reports where
    # the loop stands, which is the only way to the shutdown and end-of-stream verdicts.
    seq = accept(ss, b"POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n")
    respond(ss, seq)
    ss.finish_response(seq)
    assert ss.begin_read() == (NEXT_DRAIN, None)
    assert ss.request_shutdown() is None
    assert ss.begin_read() == (NEXT_NONE, None)
    assert ss.drain_done(True) == (READ_SHUTDOWN, None)

    other = k.H1ServerState(k.H1Codec(), tr)
    seq = accept(other, b"POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n")
    respond(other, seq)
    other.finish_response(seq)
    assert other.begin_read() == (NEXT_DRAIN, None)
    assert other.fail_response(seq) is tr
    assert other.drain_done(True) == (READ_EOF, None)


def test_shutdown_while_idle_closes_now(ss, tr):
    assert ss.begin_read() == (READ_TRANSPORT, tr)
    assert ss.request_shutdown() is tr
    assert ss.unpark_idle_read() is True
    assert (ss.closed, ss.reusable, ss.shutdown_requested) == (True, False, True)


def test_shutdown_during_a_request_ends_the_loop_after_its_response(ss, tr):
    seq = accept(ss)
    assert ss.request_shutdown() is None
    code, head, _ = respond(ss, seq)
    assert b"connection: close\r\n" in head
    assert ss.finish_response(seq) == (False, True, tr, None)


def test_shutdown_with_a_pipelined_request_still_parses_it(ss):
    seq = accept(ss, GET + GET)
    ss.request_shutdown()
    respond(ss, seq)
    assert ss.finish_response(seq)[1] is True  # the connection closes: the next request is not served
    assert ss.begin_read() == (NEXT_NONE, None)


def test_stop_serving_and_mark_closed(ss, tr):
    assert ss.mark_closed() == (tr, None, False)
    assert (ss.closed, ss.reusable) == (True, False)
    assert ss.mark_closed() == (None, None, True)
    other = k.H1ServerState(k.H1Codec(), tr)
    assert other.stop_serving() is None  # type: ignore[func-returns-value]
    assert (other.closed, other.reusable, other.transport_ref()) == (True, False, tr)
    assert other.mark_closed() == (tr, None, True)


def test_mark_unusable(ss):
    seq = accept(ss)
    assert ss.mark_unusable() is None
    respond(ss, seq)
    assert ss.finish_response(seq)[1] is True


# ---- 100-continue and the response claim ----

CONTINUE = b"POST / HTTP/1.1\r\nContent-Length: 1\r\nExpect: 100-continue\r\n\r\n"


@pytest.mark.parametrize("data, granted", [
    (CONTINUE, True),
    (CONTINUE.replace(b"HTTP/1.1", b"HTTP/1.0"), False),
    (b"POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n", False),
])
def test_continue_is_claimed_once(ss, data, granted):
    seq = accept(ss, data)
    assert ss.try_send_continue(seq) is granted
    assert ss.try_send_continue(seq) is False


def test_response_never_overtakes_a_claimed_continue(ss):
    seq = accept(ss, CONTINUE)
    assert ss.try_send_continue(seq)
    assert respond(ss, seq) == (REQ_CONTINUE, None, False)
    assert "responded=true" in repr(ss)
    code, head, armed = respond(ss, seq)
    assert code == REQ_OK and head.startswith(b"HTTP/1.1 200 OK")
    assert respond(ss, seq) == (REQ_ALREADY, None, False)


def test_claimed_response_refuses_the_continue(ss):
    seq = accept(ss, CONTINUE)
    assert respond(ss, seq)[0] == REQ_OK
    assert ss.try_send_continue(seq) is False


def test_encoder_refusal_keeps_the_claim(ss, tr):
    seq = accept(ss)
    with pytest.raises(k.H1UserError) as info:
        ss.respond_head(seq, 102, None, None)
    assert info.value.args == ("unsupported_status_code", "response has 1xx status code, not supported by server")
    assert ss.respond_head(seq, 200, None, None) == (REQ_ALREADY, None, False)
    assert ss.fail_response(seq) is tr
    assert (ss.closed, ss.reusable) == (True, False)


def test_content_length_with_chunked_is_repaired_not_refused(ss):
    seq = accept(ss)
    code, head, _ = ss.respond_head(seq, 200, None, None, content_length=5, chunked=True)
    assert code == REQ_OK
    assert head.count(b"transfer-encoding") + head.count(b"content-length") == 1


@pytest.mark.parametrize("data, length, chunked, reused", [
    (GET, 0, False, True),
    (b"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 0, False, False),
    (b"GET / HTTP/1.0\r\n\r\n", 0, False, False),
    (b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 0, False, True),
    (GET, None, True, True),
    (b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", None, True, False),  # close-delimited
])
def test_reuse_decision(tr, data, length, chunked, reused):
    ss = k.H1ServerState(k.H1Codec(), tr)
    seq = accept(ss, data)
    assert respond(ss, seq, content_length=length, chunked=chunked)[0] == REQ_OK
    assert ss.finish_response(seq) == ((False, False, None, None) if reused else (False, True, tr, None))
    assert ss.reusable is reused


def test_keep_alive_disabled_closes_after_each_response(tr):
    ss = k.H1ServerState(k.H1Codec(), tr, keep_alive=False)
    seq = accept(ss)
    code, head, _ = respond(ss, seq)
    assert b"connection: close\r\n" in head
    assert ss.finish_response(seq) == (False, True, tr, None)


@pytest.mark.parametrize("data, status, switches", [
    (UPGRADE, 101, True),
    (GET, 101, False),
    (b"CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n", 200, True),
    (b"CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n", 299, True),
    (b"CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n", 302, False),
])
def test_protocol_switch_hands_off_transport_and_leftover(tr, data, status, switches):
    ss = k.H1ServerState(k.H1Codec(), tr)
    seq = accept(ss, data + b"\x16\x03tunnel")
    code, head, armed = ss.respond_head(seq, status, None, "ev", want=True)
    assert code == REQ_OK and armed is False  # a possible switch is never watched
    if switches:
        assert ss.finish_response(seq) == (True, False, tr, b"\x16\x03tunnel")
        assert (ss.closed, ss.reusable, ss.upgraded) == (True, False, True)
        assert ss.transport_ref() is None
        assert ss.mark_closed() == (None, None, True)
        assert ss.fail_response(seq) is None
    else:
        switch, close, transport, leftover = ss.finish_response(seq)
        assert not switch and leftover is None


def test_peer_closed_request_writes_nothing(ss):
    seq = accept(ss)
    assert ss.peer_closed_now(seq) is None  # the window is open: arm and wait
    assert ss.arm_watcher(seq, "ev") is True
    assert ss.watcher_completed(b"") is True
    assert (ss.reusable, ss.peer_closed_flag(seq)) == (False, True)
    assert ss.respond_head(seq, 200, None, None) == (REQ_PEER_CLOSED, None, False)
    assert ss.respond_head(seq, 200, None, None) == (REQ_ALREADY, None, False)
    assert ss.close_window(seq) is True
    assert ss.peer_closed_now(seq) is True


# ---- the watcher ----

def test_watcher_sees_the_client_leave_mid_response(ss, tr):
    seq = accept(ss)
    code, head, armed = ss.respond_head(seq, 200, None, "ev", chunked=True, want=True)
    assert armed is True and ss.watcher_parked and ss.watcher_done() == "ev"
    assert repr(ss).endswith("watcher=true)")
    assert ss.store_watcher_handle("h") is None
    assert ss.store_watcher_handle("h2") == "h2"
    assert ss.detach(seq) == (REQ_ALREADY, None, None)
    err = OSError("reset")
    assert ss.watcher_completed(None, err) is True
    assert not ss.watcher_parked and ss.has_watcher
    assert ss.watcher_completed(b"") is False  # reported once
    assert ss.take_watcher_result() == (b"", None)
    assert ss.has_watcher  # the handle is unjoined: the slot stays for the close path
    assert ss.take_watcher_handle() == "h" and ss.take_watcher_handle() is None
    assert ss.take_watcher_result() == (None, None)
    assert not ss.has_watcher
    assert ss.finish_response(seq) == (False, True, tr, None)


def test_watcher_bytes_are_a_pipelined_request_not_a_departure(ss, tr):
    seq = accept(ss)
    assert ss.respond_head(seq, 200, None, "ev", chunked=True, want=True)[2] is True
    assert ss.watcher_completed(b"GET /2 HTTP/1.1\r\n\r\n") is False
    assert ss.reusable
    assert ss.finish_response(seq) == (False, False, None, None)
    assert ss.begin_read() == (READ_WATCHER, "ev")
    assert ss.unpark_idle_read() is False
    assert ss.take_watcher_handle() is None
    data, error = ss.take_watcher_result()
    assert not ss.has_watcher
    head, seq2, _ = ss.accept_head(data)
    assert (head.target, seq2) == ("/2", 2)


def test_watcher_after_the_window_reports_nothing(ss):
    seq = accept(ss)
    assert ss.arm_watcher(seq, "ev")
    assert ss.close_window(seq) is True and ss.close_window(seq) is False
    assert ss.watcher_completed(b"") is False
    assert ss.reusable


def test_watcher_refusals(tr):
    half = k.H1ServerState(k.H1Codec(), tr, half_close=True)
    seq = accept(half)
    assert half.respond_head(seq, 200, None, "ev", want=True)[2] is False
    assert half.arm_watcher(seq, "ev") is False

    ss = k.H1ServerState(k.H1Codec(), tr)
    seq = accept(ss)
    assert ss.respond_head(seq, 200, None, "ev", chunked=True)[2] is False  # nobody wants it
    assert ss.arm_watcher(seq, "ev", want=False) is False
    assert ss.arm_watcher(seq, "ev") is True
    assert ss.arm_watcher(seq, "ev2") is False  # one slot
    assert ss.watcher_done() == "ev"

    up = k.H1ServerState(k.H1Codec(), tr)
    seq = accept(up, UPGRADE)
    assert up.arm_watcher(seq, "ev") is False  # the switch is not decided yet
    assert up.arm_watcher(seq, "ev", head_negotiated=True) is True


def test_watcher_slot_without_a_read(ss):
    assert ss.watcher_completed(b"", "err") is False  # no slot
    assert ss.take_watcher_result() == (None, None)
    assert ss.watcher_done() is None and ss.take_watcher_handle() is None
    assert ss.store_watcher_handle("h") == "h"
    seq = accept(ss)
    assert ss.arm_watcher(seq, "ev")
    ss.watcher_aborted()
    assert ss.has_watcher and not ss.watcher_parked
    assert ss.take_watcher_result() == (None, None) and not ss.has_watcher


def test_mark_closed_reports_the_watcher_and_refuses_its_handle(ss, tr):
    seq = accept(ss)
    assert ss.arm_watcher(seq, "ev")
    assert ss.mark_closed() == (tr, "ev", False)
    assert ss.store_watcher_handle("h") == "h"


# ---- detach ----

def test_detach_hands_over_the_bytes_already_read(ss, tr):
    seq = accept(ss, GET + b"early")
    assert ss.arm_watcher(seq, "ev") is False  # "early" went back to the codec instead
    assert ss.codec.buffered() == 5
    assert ss.detach(seq) == (REQ_OK, tr, b"early")
    assert (ss.closed, ss.reusable, ss.upgraded) == (True, False, True)
    assert ss.detach(seq) == (REQ_ALREADY, None, None)
    assert ss.respond_head(seq, 200, None, None) == (REQ_ALREADY, None, False)


def test_detach_refuses_a_parked_watcher_then_appends_its_read(ss, tr):
    seq = accept(ss)
    assert ss.arm_watcher(seq, "ev")
    assert ss.detach(seq) == (REQ_PARKED, None, None)
    ss.codec.feed(b"first-")
    assert ss.watcher_completed(b"second") is False
    assert ss.detach(seq) == (REQ_OK, tr, b"first-second")
    assert ss.take_watcher_result() == (None, None)


# ---- pipelining and request smuggling ----

def serve(wire, reads=None):
    """Runs the server loop over `wire` (one read, or the given reads), answering every request
    with an empty 200 after reading its body. Returns what happened, in order."""
    reads = list(reads if reads is not None else [wire])
    tr = Transport()
    ss = k.H1ServerState(k.H1Codec(), tr)
    events: list[object] = []
    code, _ = ss.begin_read()
    while True:
        if code == READ_TRANSPORT:
            ss.unpark_idle_read()
            if not reads:
                ss.stop_serving()
                events.append("eof")
                break
            data = reads.pop(0)
        elif code == READ_PARSE:
            data = b""
        else:
            events.append(("end", code))
            break
        try:
            got = ss.accept_head(data)
        except k.H1ParseError:
            events.append(("parse_error", ss.codec.parse_error_status))
            assert ss.fail_read() is tr
            break
        if got is None:
            code = READ_TRANSPORT
            continue
        head, seq, decoder = got
        body = b""
        try:
            assert ss.begin_body_read(seq) is not decoder.is_complete
            while not decoder.is_complete:
                piece = decoder.decode()
                if piece is not None:
                    body += piece
                elif not decoder.is_complete:
                    if reads:
                        decoder.feed(reads.pop(0))
                    else:
                        decoder.mark_eof()
            ss.end_body_read(seq, True)
        except k.H1BodyError as e:
            events.append((head.target, "body_error", e.args[0]))
            ss.end_body_read(seq, False)
            ss.mark_unusable()
            ss.fail_response(seq)
            break
        events.append((head.method, head.target, body))
        assert respond(ss, seq)[0] == REQ_OK
        ss.finish_response(seq)
        code, _ = ss.begin_read()
    return events


SECOND = b"GET /second HTTP/1.1\r\nHost: a\r\n\r\n"
SMUGGLED = b"GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n"
CLOSED = ("end", NEXT_NONE)

# (name, first request, what is served). The second request follows the first in the same read.
SMUGGLING = [
    ("CL.CL differing", b"POST / HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: %d\r\n\r\nabcd" % (
        4 + len(SMUGGLED)) + SMUGGLED, [("parse_error", 400)]),
    ("CL.CL equal", b"POST / HTTP/1.1\r\nContent-Length: 4\r\nContent-Length: 4\r\n\r\nabcd",
     [("POST", "/", b"abcd"), ("GET", "/second", b""), "eof"]),
    ("CL list", b"POST / HTTP/1.1\r\nContent-Length: 4, 4\r\n\r\nabcd", [("parse_error", 400)]),
    ("CL signed", b"POST / HTTP/1.1\r\nContent-Length: +4\r\n\r\nabcd", [("parse_error", 400)]),
    ("CL.TE", b"POST / HTTP/1.1\r\nContent-Length: %d\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" % (
        5 + len(SMUGGLED)) + SMUGGLED, [("POST", "/", b""), CLOSED]),
    ("TE.CL", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n%x\r\n" % len(SMUGGLED)
     + SMUGGLED + b"\r\n0\r\n\r\n", [("POST", "/", SMUGGLED), CLOSED]),
    ("TE not last chunked", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
     [("parse_error", 400)]),
    ("TE xchunked", b"POST / HTTP/1.1\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", [("parse_error", 400)]),
    ("TE second field", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n"
     b"0\r\n\r\n", [("parse_error", 400)]),
    ("TE space before colon", b"POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\n\r\n0\r\n\r\n",
     [("parse_error", 400)]),
    ("TE vertical tab", b"POST / HTTP/1.1\r\nTransfer-Encoding: \x0bchunked\r\n\r\n0\r\n\r\n",
     [("parse_error", 400)]),
    ("TE on HTTP/1.0", b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", [("parse_error", 400)]),
    ("TE upper case", b"POST / HTTP/1.1\r\nTransfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     [("POST", "/", b"abc"), ("GET", "/second", b""), "eof"]),
    ("obs-fold", b"POST / HTTP/1.1\r\nX-A: a\r\n b\r\nContent-Length: 4\r\n\r\nabcd", [("parse_error", 400)]),
    ("obs-fold hiding TE", b"POST / HTTP/1.1\r\nX-A: a\r\n Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n"
     b"abcd", [("parse_error", 400)]),
    ("bare CR", b"POST / HTTP/1.1\rContent-Length: 4\r\n\r\nabcd", [("parse_error", 400)]),
    ("bare CR in a value", b"POST / HTTP/1.1\r\nX-A: a\rContent-Length: 4\r\n\r\nabcd", [("parse_error", 400)]),
    ("bare LF line ends", b"POST / HTTP/1.1\nContent-Length: 4\n\nabcd",
     [("POST", "/", b"abcd"), ("GET", "/second", b""), "eof"]),
    ("chunk size overflow", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1" + b"0" * 16 + b"\r\n"
     + SMUGGLED, [("/", "body_error", "invalid_data")]),
    ("chunk size 16 digits wraps nothing", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
     b"0000000000000003\r\nabc\r\n0\r\n\r\n", [("POST", "/", b"abc"), ("GET", "/second", b""), "eof"]),
    ("LF in chunk extension", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;a=b\nx\r\nabc\r\n0\r\n\r\n",
     [("/", "body_error", "invalid_data")]),
    # RFC 9112 section 7.1.1's chunk-ext grammar, held for request bodies.
    ("bare semicolon in chunk extension", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;\r\nabc\r\n0\r\n\r\n",
     [("/", "body_error", "invalid_input")]),
    ("chunk extension not a token", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;a b\r\nabc\r\n0\r\n\r\n",
     [("/", "body_error", "invalid_input")]),
    ("control byte in chunk extension",
     b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;a=\x01\r\nabc\r\n0\r\n\r\n",
     [("/", "body_error", "invalid_input")]),
    ("whitespace after chunk size", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3 \r\nabc\r\n0\r\n\r\n",
     [("/", "body_error", "invalid_input")]),
    ("chunked twice on one line", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
     [("parse_error", 400)]),
    ("chunked twice on two lines",
     b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     [("parse_error", 400)]),
    ("bare LF after chunk size", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\r\n0\r\n\r\n",
     [("/", "body_error", "invalid_input")]),
    ("chunk longer than its size", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
     [("/", "body_error", "invalid_input")]),
]


@pytest.mark.parametrize("wire, expected", [(w, e) for _, w, e in SMUGGLING], ids=[n for n, _, _ in SMUGGLING])
def test_smuggling_pairs(wire, expected):
    # Whole, and byte by byte: the framing must not depend on how the bytes arrive.
    pair = wire + SECOND
    assert serve(pair) == expected
    assert serve(pair, [pair[i:i + 1] for i in range(len(pair))]) == expected
    assert not any(isinstance(e, tuple) and "/smuggled" in e for e in expected)


def test_pipelined_burst_is_answered_in_order():
    burst = b"".join(b"POST /%d HTTP/1.1\r\nContent-Length: 2\r\n\r\n%02d" % (i, i) for i in range(16))
    expected = [("POST", "/%d" % i, b"%02d" % i) for i in range(16)] + ["eof"]
    assert serve(burst) == expected
    assert serve(burst, [burst[i:i + 7] for i in range(0, len(burst), 7)]) == expected


def test_chunked_upload_with_trailers_then_pipelined_request():
    wire = (b"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwiki\r\n5\r\npedia\r\n0\r\n"
            b"X-T: 1\r\n\r\n" + SECOND)
    assert serve(wire) == [("POST", "/c", b"wikipedia"), ("GET", "/second", b""), "eof"]


# ---- threads and leaks ----

def test_racing_claims_have_one_winner():
    for _ in range(100):
        tr = Transport()
        ss = k.H1ServerState(k.H1Codec(), tr)
        seq = accept(ss, CONTINUE)
        barrier = threading.Barrier(4)
        results = []

        def worker():
            barrier.wait()
            results.append((ss.begin_body_read(seq), ss.try_send_continue(seq),
                            ss.respond_head(seq, 200, None, None)[0], ss.fail_response(seq)))

        threads = [threading.Thread(target=worker) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert [r[0] for r in results].count(True) == 1
        assert [r[1] for r in results].count(True) <= 1
        assert [r[3] for r in results].count(tr) == 1
        codes = [r[2] for r in results]
        assert codes.count(REQ_OK) <= 1 and codes.count(REQ_CONTINUE) <= 1


def test_concurrent_driver_calls_hand_the_transport_out_once():
    # Threads run the serve loop's calls against one state at once (with the codec and decoder
    # locks nested inside the state's); whatever interleaving happens, every call returns, the
    # transport is handed out at most once, and the state ends closed.
    import random

    for round_ in range(20):
        tr = Transport()
        ss = k.H1ServerState(k.H1Codec(), tr)
        barrier = threading.Barrier(4)
        handed = []
        errors = []

        def worker(seed):
            rnd = random.Random(seed)
            barrier.wait()
            try:
                for _ in range(300):
                    seq = ss.current_seq
                    op = rnd.randrange(12)
                    if op == 0:
                        code, obj = ss.begin_read()
                        if code == NEXT_CLOSE and obj is not None:
                            handed.append(obj)
                    elif op == 1:
                        try:
                            ss.accept_head(GET if rnd.random() < 0.5 else b"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab")
                        except k.H1ParseError:
                            pass
                    elif op == 2:
                        d = ss.current_decoder()
                        if d is not None:
                            d.feed(b"xy")
                            d.feed_and_decode(b"")
                    elif op == 3:
                        ss.respond_head(seq, 200, None, None, content_length=0, want=True)
                    elif op == 4:
                        r = ss.finish_response(seq)
                        if r[2] is not None:
                            handed.append(r[2])
                    elif op == 5:
                        ss.arm_watcher(seq, "ev")
                        ss.store_watcher_handle("h")
                    elif op == 6:
                        ss.watcher_completed(b"" if rnd.random() < 0.5 else b"GET")
                        ss.take_watcher_handle()
                        ss.take_watcher_result()
                    elif op == 7:
                        ss.begin_body_read(seq)
                        ss.end_body_read(seq, rnd.random() < 0.5)
                    elif op == 8:
                        code, obj = ss.drain_done(rnd.random() < 0.5)
                        if code == NEXT_CLOSE and obj is not None:
                            handed.append(obj)
                    elif op == 9:
                        r = ss.detach(seq)
                        if r[1] is not None:
                            handed.append(r[1])
                    elif op == 10:
                        ss.try_send_continue(seq)
                        ss.close_window(seq)
                    else:
                        ss.unpark_idle_read()
                        repr(ss)
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(e)

        threads = [threading.Thread(target=worker, args=(round_ * 4 + i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        t_final, _, _ = ss.mark_closed()
        if t_final is not None:
            handed.append(t_final)
        assert handed.count(tr) <= 1 and len(handed) == handed.count(tr)
        assert ss.closed and not ss.reusable
        assert handed == [tr] or ss.upgraded


def test_no_leaks(no_leak):
    def op():
        ss = k.H1ServerState(k.H1Codec(), Transport())
        seq = accept(ss, b"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nabGET / HTTP/1.1\r\n\r\n")
        decoder = ss.current_decoder()
        assert decoder is not None
        decoder.decode()
        ss.end_body_read(seq, True)
        ss.arm_watcher(seq, object())
        ss.respond_head(seq, 200, k.HeaderMap({"a": "b"}), object(), chunked=True, want=True)
        ss.finish_response(seq)
        ss.begin_read()
        got = ss.accept_head(b"")
        assert got is not None
        head, seq, _ = got
        ss.arm_watcher(seq, object())
        ss.store_watcher_handle(object())
        ss.watcher_completed(b"x", ValueError())
        ss.detach(seq)
        ss.take_watcher_handle()
        ss.take_watcher_result()
        ss.mark_closed()
        repr(ss)
        try:
            ss.accept_head(b"\x00")
        except k.H1ParseError:
            pass
    no_leak(op)
