"""The HTTP/2 stream value classes: H2StreamState (RFC 9113 section 5.1), H2FlowControl
(section 6.9), H2ContentLength (section 8.1.1), H2DataFrameBudget and H2Stopped."""
import inspect
import threading

import pytest

from kestrun import _kestrun as k

MAX_I32 = 2**31 - 1
MIN_I32 = -(2**31)
MAX_U32 = 2**32 - 1

# ---------------------------------------------------------------------------------------------
# H2StreamState

BROKEN_PIPE = 'Io(BrokenPipe, Some("stream closed because of a broken pipe"))'

# Every kind of state: how to reach it from Idle, and the text form it prints.
STATES: dict[str, tuple[list[tuple], str]] = {
    "I": ([], "Idle"),
    "RL": ([("reserve_local",)], "ReservedLocal"),
    "RR": ([("reserve_remote",)], "ReservedRemote"),
    "O_AA": ([("recv_open", False, True)], "Open { local: AwaitingHeaders, remote: AwaitingHeaders }"),
    "O_AS": ([("recv_open", False, False)], "Open { local: AwaitingHeaders, remote: Streaming }"),
    "O_SA": ([("send_open", False)], "Open { local: Streaming, remote: AwaitingHeaders }"),
    "O_SS": ([("send_open", False), ("recv_open", False, False)], "Open { local: Streaming, remote: Streaming }"),
    "HCL_A": ([("send_open", True)], "HalfClosedLocal(AwaitingHeaders)"),
    "HCL_S": ([("send_open", True), ("recv_open", False, False)], "HalfClosedLocal(Streaming)"),
    "HCR_A": ([("recv_open", True, False)], "HalfClosedRemote(AwaitingHeaders)"),
    "HCR_S": ([("recv_open", True, False), ("send_open", False)], "HalfClosedRemote(Streaming)"),
    "C_ES": ([("send_open", True), ("recv_open", True, False)], "Closed(EndStream)"),
    "C_RR": ([("send_open", False), ("recv_reset", 1, 8, False)], "Closed(Error(Reset(1, CANCEL, Remote)))"),
    "C_AE": ([("recv_open", True, False), ("recv_reset", 1, 8, False)],
             "Closed(ErrorAfterEndStream(Reset(1, CANCEL, Remote)))"),
    "C_SR": ([("send_open", False), ("set_scheduled_reset", 8)], "Closed(ScheduledLibraryReset(CANCEL))"),
    "C_IO": ([("recv_eof",)], f"Closed(Error({BROKEN_PIPE}))"),
    "C_UR": ([("set_reset", 3, 0x1234, "user")], "Closed(Error(Reset(3, Reason(0x1234), User)))"),
}
CLOSED = [key for key in STATES if key.startswith("C_")]
NOT_CLOSED = [key for key in STATES if key not in CLOSED]


def make_state(key):
    state = k.H2StreamState()
    for name, *args in STATES[key][0]:
        getattr(state, name)(*args)
    return state


def text(key):
    return STATES[key][1] if key in STATES else key


class Raises:
    def __init__(self, exc, *args):
        self.exc, self.args = exc, args


class Unchanged:
    def __init__(self, result=None):
        self.result = result


USER_ERROR = Raises("H2UserError", "unexpected_frame_type", "unexpected frame type")
PROTOCOL_ERROR = Raises("H2ProtocolError", 1, "unspecific protocol error detected")


def reset_text(cause, stream_id, reason, initiator):
    return f"Closed({cause}(Reset({stream_id}, {reason}, {initiator})))"


# (label, method, args, {state: (result, new state)}, outcome for every other state)
TRANSITIONS: list[tuple[str, str, tuple, dict[str, object], object]] = [
    ("send_open", "send_open", (False,),
     {"I": (None, "O_SA"), "O_AA": (None, "O_SA"), "O_AS": (None, "O_SS"), "HCR_A": (None, "HCR_S"),
      "RL": (None, "HCR_S")}, USER_ERROR),
    ("send_open_eos", "send_open", (True,),
     {"I": (None, "HCL_A"), "O_AA": (None, "HCL_A"), "O_AS": (None, "HCL_S"), "HCR_A": (None, "C_ES"),
      "RL": (None, "C_ES")}, USER_ERROR),
    # An interim head goes only ahead of this end's final one (RFC 9113 section 8.1); it changes nothing.
    ("send_informational", "send_informational", (False,),
     {"O_AA": (None, "O_AA"), "O_AS": (None, "O_AS"), "HCR_A": (None, "HCR_A"), "RL": (None, "RL")}, USER_ERROR),
    ("send_informational_eos", "send_informational", (True,), {}, USER_ERROR),
    ("recv_open", "recv_open", (False, False),
     {"I": (True, "O_AS"), "RR": (True, "HCL_S"), "O_AA": (False, "O_AS"), "O_SA": (False, "O_SS"),
      "HCL_A": (False, "HCL_S")}, PROTOCOL_ERROR),
    ("recv_open_1xx", "recv_open", (False, True),
     {"I": (True, "O_AA"), "RR": (True, "RR"), "O_AA": (False, "O_AA"), "O_SA": (False, "O_SA"),
      "HCL_A": (False, "HCL_A")}, PROTOCOL_ERROR),
    ("recv_open_eos", "recv_open", (True, False),
     {"I": (True, "HCR_A"), "RR": (True, "C_ES"), "O_AA": (False, "HCR_A"), "O_SA": (False, "HCR_S"),
      "HCL_A": (False, "C_ES")}, PROTOCOL_ERROR),
    # END_STREAM decides; a 1xx flag does not matter then.
    ("recv_open_eos_1xx", "recv_open", (True, True),
     {"I": (True, "HCR_A"), "RR": (True, "C_ES"), "O_AA": (False, "HCR_A"), "O_SA": (False, "HCR_S"),
      "HCL_A": (False, "C_ES")}, PROTOCOL_ERROR),
    ("reserve_remote", "reserve_remote", (), {"I": (None, "RR")}, PROTOCOL_ERROR),
    ("reserve_local", "reserve_local", (), {"I": (None, "RL")}, USER_ERROR),
    ("recv_close", "recv_close", (),
     {"O_AA": (None, "HCR_A"), "O_AS": (None, "HCR_A"), "O_SA": (None, "HCR_S"), "O_SS": (None, "HCR_S"),
      "HCL_A": (None, "C_ES"), "HCL_S": (None, "C_ES")}, PROTOCOL_ERROR),
    ("send_close", "send_close", (),
     {"O_SA": (True, "HCL_A"), "O_SS": (True, "HCL_S"), "HCR_S": (True, "C_ES")}, Unchanged(False)),
    ("set_scheduled_reset", "set_scheduled_reset", (2,),
     {key: (True, "Closed(ScheduledLibraryReset(INTERNAL_ERROR))") for key in NOT_CLOSED}, Unchanged(False)),
    ("recv_eof", "recv_eof", (), {key: (None, "C_IO") for key in NOT_CLOSED}, Unchanged()),
    # A peer reset after the peer's END_STREAM keeps the clean end visible to readers.
    ("recv_reset", "recv_reset", (5, 8, False),
     {key: (None, reset_text("ErrorAfterEndStream" if key.startswith("HCR") else "Error", 5, "CANCEL", "Remote"))
      for key in NOT_CLOSED}, Unchanged()),
    # With frames still queued, the reset replaces a closure; a scheduled reset or an error is not
    # the peer's END_STREAM.
    ("recv_reset_queued", "recv_reset", (5, 0xabc, True),
     {key: (None, reset_text("ErrorAfterEndStream" if key.startswith("HCR") or key in ("C_ES", "C_AE")
                             else "Error", 5, "Reason(0xabc)", "Remote"))
      for key in STATES}, None),
    ("set_reset", "set_reset", (MAX_I32, MAX_U32, "library"),
     {key: (None, reset_text("Error", MAX_I32, "Reason(0xffffffff)", "Library")) for key in STATES}, None),
]


def transition_cases():
    for label, method, args, accepted, otherwise in TRANSITIONS:
        for key in STATES:
            yield pytest.param(method, args, key, accepted.get(key, otherwise), id=f"{label}-{key}")


def test_state_recipes_print_their_text_form():
    for key, (_, form) in STATES.items():
        state = make_state(key)
        assert repr(state) == form and str(state) == form, key


@pytest.mark.parametrize("method,args,key,expected", transition_cases())
def test_transition_table(method, args, key, expected):
    state = make_state(key)
    call = getattr(state, method)
    if isinstance(expected, Raises):
        with pytest.raises(getattr(k, expected.exc)) as info:
            call(*args)
        assert type(info.value) is getattr(k, expected.exc)
        assert info.value.args == expected.args
        assert repr(state) == text(key), "a refused transition leaves the state as it was"
    elif isinstance(expected, Unchanged):
        assert call(*args) is expected.result
        assert repr(state) == text(key)
    else:
        result, new = expected
        assert call(*args) is result
        assert repr(state) == text(new)


# The predicates that hold in each state; every other one is False.
PREDICATES = {
    "I": "idle recv_headers",
    "RL": "",
    "RR": "send_closed recv_headers",
    "O_AA": "recv_headers",
    "O_AS": "recv_streaming",
    "O_SA": "send_streaming recv_headers",
    "O_SS": "send_streaming recv_streaming",
    "HCL_A": "send_closed recv_headers",
    "HCL_S": "send_closed recv_streaming",
    "HCR_A": "recv_end_stream",
    "HCR_S": "send_streaming recv_end_stream",
    "C_ES": "closed send_closed recv_end_stream",
    "C_RR": "closed reset remote_reset send_closed",
    "C_AE": "closed reset remote_reset send_closed recv_end_stream",
    "C_SR": "closed reset scheduled_reset local_error send_closed",
    "C_IO": "closed reset local_error send_closed",
    "C_UR": "closed reset local_error send_closed",
}
ALL_PREDICATES = ("idle closed reset scheduled_reset local_error remote_reset send_streaming send_closed "
                  "recv_headers recv_streaming recv_end_stream").split()

# ensure_recv_open: True, False, or the exception the closing fault raises.
RECV_OPEN = {
    "C_ES": False, "C_AE": False, "HCR_A": False, "HCR_S": False, "RL": False,
    "C_RR": Raises("H2StreamError", 1, 8, "remote"),
    "C_UR": Raises("H2StreamError", 3, 0x1234, "user"),
    "C_SR": Raises("H2ProtocolError", 8, "stream no longer needed"),
    "C_IO": Raises("ConnectionClosedError", "stream closed because of a broken pipe"),
}


@pytest.mark.parametrize("key", STATES)
def test_queries(key):
    state = make_state(key)
    holding = {name for name in ALL_PREDICATES if getattr(state, "is_" + name)()}
    assert holding == set(PREDICATES[key].split())
    assert state.get_scheduled_reset() == (8 if key == "C_SR" else None)
    expected = RECV_OPEN.get(key, True)
    if isinstance(expected, Raises):
        for _ in range(2):  # raising hands out a copy: the state keeps its fault
            with pytest.raises(getattr(k, expected.exc)) as info:
                state.ensure_recv_open()
            assert info.value.args == expected.args
    else:
        assert state.ensure_recv_open() is expected
    assert repr(state) == text(key)


@pytest.mark.parametrize("initiator,remote_reset,local_error", [
    ("remote", True, False), ("user", False, True), ("library", False, True)])
def test_set_reset_initiators(initiator, remote_reset, local_error):
    state = make_state("O_SS")
    state.set_reset(stream_id=3, reason=8, initiator=initiator)
    assert (state.is_remote_reset(), state.is_local_error()) == (remote_reset, local_error)
    with pytest.raises(k.H2StreamError) as info:
        state.ensure_recv_open()
    assert info.value.args == (3, 8, initiator)


@pytest.mark.parametrize("initiator,shown", [
    ("peer", '"peer"'),
    ("", '""'),
    ("User", '"User"'),
    ('a"b\\c\n\t\x01', '"a\\"b\\\\c\\n\\t\\u{1}"'),
    ("pé€", '"pé€"'),
])
def test_set_reset_refuses_an_unknown_initiator(initiator, shown):
    state = make_state("O_SS")
    with pytest.raises(ValueError) as info:
        state.set_reset(3, 8, initiator)
    assert str(info.value) == "initiator must be 'user' | 'library' | 'remote', got " + shown
    assert repr(state) == text("O_SS")


@pytest.mark.parametrize("method,args", [
    ("recv_reset", (2**31, 8, False)),
    ("recv_reset", (MAX_U32, 8, True)),
    ("set_reset", (2**31, 8, "user")),
    ("set_reset", (2**31, 8, "peer")),  # the id is judged first
])
def test_stream_id_with_the_reserved_bit_is_refused(method, args):
    state = make_state("O_SS")
    with pytest.raises(ValueError) as info:
        getattr(state, method)(*args)
    assert str(info.value) == f"stream id {args[0]} exceeds the maximum 2147483647 (RFC 9113 5.1.1)"
    assert repr(state) == text("O_SS")


def test_lifecycle_of_a_response_with_1xx_heads():
    # A client: request sent with END_STREAM, then 100, 103, the final head, trailers.
    state = k.H2StreamState()
    state.send_open(True)
    assert state.recv_open(False, True) is False
    assert state.recv_open(False, True) is False and state.is_recv_headers()
    assert state.recv_open(False, False) is False and state.is_recv_streaming()
    for eos in (False, True):  # a header block after the final head is no longer an opening one
        with pytest.raises(k.H2ProtocolError):
            state.recv_open(eos, False)
    state.recv_close()  # trailers end the stream like END_STREAM on DATA
    assert repr(state) == "Closed(EndStream)"
    assert state.ensure_recv_open() is False and not state.send_close()


# ---------------------------------------------------------------------------------------------
# Check-and-act under threads


def run_threads(workers):
    barrier = threading.Barrier(len(workers))
    errors = []

    def wrap(fn):
        def run():
            try:
                barrier.wait()
                fn()
            except BaseException as exc:  # pragma: no cover - reported below
                errors.append(exc)
        return run

    threads = [threading.Thread(target=wrap(fn)) for fn in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def test_send_close_and_scheduled_reset_have_one_winner():
    # Both act only on a stream that is not yet Closed, and from HalfClosedRemote(Streaming) either
    # one closes it: on each stream exactly one call of all those racing may act.
    streams = [make_state("HCR_S") for _ in range(400)]
    wins: list[list[str]] = [[] for _ in streams]

    def worker(method, args):
        def run():
            for i, s in enumerate(streams):
                if getattr(s, method)(*args):
                    wins[i].append(method)
        return run

    run_threads([worker("send_close", ()), worker("set_scheduled_reset", (8,))] * 3
                + [worker("recv_eof", ())])
    for s, won in zip(streams, wins):
        form = repr(s)
        if won:
            assert len(won) == 1, won
            assert form == ("Closed(EndStream)" if won == ["send_close"] else text("C_SR"))
        else:
            assert form == text("C_IO")  # recv_eof closed it first


def test_budget_refuses_exactly_what_it_cannot_pay_under_threads():
    budget = k.H2DataFrameBudget(configured=3000)
    charged = []

    def worker():
        for _ in range(1000):
            try:
                charged.append(budget.record(255))  # charge 1
            except k.H2ProtocolError as exc:
                assert exc.args == (11, "too_many_data_frames")

    run_threads([worker] * 6)
    assert len(charged) == 3000 and set(charged) == {1}
    assert budget.available == 0


def test_window_updates_are_not_lost_under_threads():
    pair = k.H2FlowControl()

    def worker():
        for _ in range(2000):
            pair.inc_window(1)
            pair.dec_recv_window(1)
            pair.inc_window(1)

    run_threads([worker] * 6)
    assert repr(pair) == "FlowControl { window_size: Window(12000), available: Window(-12000) }"


# ---------------------------------------------------------------------------------------------
# H2FlowControl


def window(w, a):
    """A flow-control pair holding exactly (window_size, available)."""
    f = k.H2FlowControl()
    for value, up, down in ((w, f.inc_window, f.dec_send_window), (a, f.assign_capacity, f.claim_capacity)):
        step = up if value >= 0 else down
        rest = abs(value)
        while rest:
            part = min(rest, MAX_I32)
            step(part)
            rest -= part
    assert repr(f) == f"FlowControl {{ window_size: Window({w}), available: Window({a}) }}"
    return f


FLOW = Raises("H2FlowControlError", 3)


def too_large(n):
    return Raises("ValueError", f"window size {n} exceeds the maximum 2147483647 (RFC 9113 6.9.1)")


# (start (window_size, available), method, argument, outcome, end pair or None for unchanged)
WINDOW_OPS = [
    ((0, 0), "inc_window", MAX_I32, None, (MAX_I32, 0)),
    ((MAX_I32, 0), "inc_window", 1, FLOW, None),
    ((MIN_I32, 0), "inc_window", MAX_I32, None, (-1, 0)),
    ((-10, 0), "dec_send_window", MAX_I32 - 10, None, (MIN_I32 + 1, 0)),
    ((MIN_I32 + 1, 0), "dec_send_window", 1, None, (MIN_I32, 0)),
    ((MIN_I32, 0), "dec_send_window", 1, FLOW, None),
    ((0, MAX_I32), "assign_capacity", 1, FLOW, None),
    ((0, -1), "assign_capacity", MAX_I32, None, (0, MAX_I32 - 1)),
    ((0, 0), "claim_capacity", MAX_I32, None, (0, -MAX_I32)),
    ((0, MIN_I32), "claim_capacity", 1, FLOW, None),
    ((0, 0), "claim_capacity", 0, None, (0, 0)),
    ((10, 10), "dec_recv_window", 4, None, (6, 6)),
    ((MIN_I32, 5), "dec_recv_window", 1, FLOW, None),
    # The window is written before the capacity is checked, and stays lowered.
    ((0, MIN_I32), "dec_recv_window", 1, FLOW, (-1, MIN_I32)),
    ((10, 10), "send_data", 10, None, (0, 0)),
    ((10, 10), "send_data", 11, FLOW, None),
    ((-5, 0), "send_data", 0, None, (-5, 0)),
    ((-5, 0), "send_data", 1, FLOW, None),
    ((0, 0), "send_data", 1, FLOW, None),
    ((10, MIN_I32), "send_data", 5, FLOW, (5, MIN_I32)),
    # send_data has no argument check: a huge size simply does not fit any window.
    ((MAX_I32, 0), "send_data", 2**31, FLOW, None),
    ((MAX_I32, 0), "send_data", MAX_U32, FLOW, None),
] + [
    ((7, -7), method, size, too_large(size), None)
    for method in ("claim_capacity", "assign_capacity", "inc_window", "dec_send_window", "dec_recv_window")
    for size in (2**31, MAX_U32)
]


@pytest.mark.parametrize("start,method,arg,outcome,end", WINDOW_OPS,
                         ids=[f"{m}({a})@{s}" for s, m, a, _, _ in WINDOW_OPS])
def test_window_arithmetic(start, method, arg, outcome, end):
    f = window(*start)
    if outcome is None:
        assert getattr(f, method)(arg) is None
    else:
        exc = ValueError if outcome.exc == "ValueError" else getattr(k, outcome.exc)
        with pytest.raises(exc) as info:
            getattr(f, method)(arg)
        assert type(info.value) is exc
        assert info.value.args == outcome.args
    w, a = end or start
    assert repr(f) == f"FlowControl {{ window_size: Window({w}), available: Window({a}) }}"


# (window_size, available) -> window_size(), available(), has_unavailable(), unclaimed_capacity()
WINDOW_QUERIES = [
    ((0, 0), 0, 0, False, None),
    ((-10, 0), 0, 0, False, 10),
    ((-10, -20), 0, -20, False, None),
    ((100, 149), 100, 149, False, None),
    ((100, 150), 100, 150, False, 50),
    ((100, 50), 100, 50, True, None),
    ((101, 151), 101, 151, False, 50),  # half of 101 truncates to 50
    ((101, 150), 101, 150, False, None),
    ((MAX_I32, MAX_I32), MAX_I32, MAX_I32, False, None),
    ((MAX_I32, MIN_I32), MAX_I32, MIN_I32, True, None),
    # The difference exceeds the signed 32-bit range and is still exact.
    ((MIN_I32, MAX_I32), 0, MAX_I32, False, MAX_U32),
]


@pytest.mark.parametrize("pair,size,avail,unavailable,unclaimed", WINDOW_QUERIES)
def test_window_queries(pair, size, avail, unavailable, unclaimed):
    f = window(*pair)
    assert (f.window_size(), f.available(), f.has_unavailable(), f.unclaimed_capacity()) == (
        size, avail, unavailable, unclaimed)


def test_new_window_is_empty():
    f = k.H2FlowControl()
    assert (f.window_size(), f.available(), f.has_unavailable(), f.unclaimed_capacity()) == (0, 0, False, None)
    assert repr(f) == "FlowControl { window_size: Window(0), available: Window(0) }"


# ---------------------------------------------------------------------------------------------
# H2ContentLength

# (is_head, steps, is_satisfied at the end); a step is ("set", n) or ("dec", n, result).
CONTENT_LENGTH = [
    (False, [("dec", 10**6, True), ("dec", 2**64 - 1, True)], True),
    (False, [("set", 5), ("dec", 3, True), ("dec", 3, False), ("dec", 2, True), ("dec", 0, True),
             ("dec", 1, False)], True),
    (False, [("set", 5), ("dec", 3, True)], False),
    (False, [("set", 0), ("dec", 1, False)], True),
    (False, [("set", 5), ("dec", 5, True), ("set", 2)], False),  # a later declaration replaces the count
    (False, [("set", 2**64 - 1), ("dec", 2**64 - 2, True), ("dec", 2, False), ("dec", 1, True)], True),
    (True, [("set", 10), ("dec", 0, True), ("dec", 1, False), ("dec", 0, True)], True),
]


@pytest.mark.parametrize("is_head,steps,satisfied", CONTENT_LENGTH)
def test_content_length(is_head, steps, satisfied):
    c = k.H2ContentLength(is_head=is_head)
    for step in steps:
        if step[0] == "set":
            assert c.set(step[1]) is None  # type: ignore[func-returns-value]
        else:
            assert c.dec(step[1]) is step[2], step
    assert c.is_head() is is_head
    assert c.is_satisfied() is satisfied


def test_content_length_defaults():
    assert not k.H2ContentLength().is_head() and k.H2ContentLength(True).is_head()
    assert k.H2ContentLength().is_satisfied()


# ---------------------------------------------------------------------------------------------
# H2DataFrameBudget


@pytest.mark.parametrize("args,budget", [
    ((), 32767),
    ((None, None), 32767),
    ((None, 65535), 32767),
    ((None, 0), 25600),
    ((None, 51201), 25600),
    ((None, 51202), 25601),
    ((None, MAX_U32), MAX_I32),
    ((0, None), 0),
    ((0, 10**6), 0),
    ((7, 51202), 7),
    ((MAX_U32, None), MAX_U32),
])
def test_budget_resolution(args, budget):
    b = k.H2DataFrameBudget(*args)
    assert (b.available, b.empty_frames) == (budget, 0)
    assert k.H2DataFrameBudget(configured=args[0] if args else None,
                               connection_window=args[1] if args else None).available == budget


REFUSED = Raises("H2ProtocolError", 11, "too_many_data_frames")

# (budget, steps, available at the end); a step is ("record", len, charge or REFUSED, available after)
# or ("release", charge, available after).
BUDGET = [
    (25600, [("record", 100, 156, 25444), ("record", 256, 0, 25444), ("record", 1000, 0, 25600),
             ("release", 156, 25600)]),
    (25600, [("record", 1, 255, 25345), ("record", 255, 1, 25344), ("record", 300, 0, 25388),
             ("release", 255, 25600)]),
    (0, [("record", 1, REFUSED, 0), ("record", 255, REFUSED, 0), ("record", 256, 0, 0),
         ("record", 0, 0, 0), ("record", 10**6, 0, 0)]),
    (156, [("record", 100, 156, 0), ("record", 255, REFUSED, 0), ("release", 1, 1), ("record", 255, 1, 0)]),
    (300, [("record", 44, 212, 88), ("record", 167, REFUSED, 88), ("record", 168, 88, 0)]),
    # Earning back and releasing saturate instead of wrapping.
    (MAX_U32, [("record", 1, 255, MAX_U32 - 255), ("record", MAX_U32, 0, MAX_U32),
               ("record", 1, 255, MAX_U32 - 255), ("release", MAX_U32, MAX_U32)]),
    (1000, [("release", 10, 1000), ("record", 100, 156, 844), ("release", MAX_U32, 1000)]),
]


@pytest.mark.parametrize("budget,steps", BUDGET)
def test_budget_record_and_release(budget, steps):
    b = k.H2DataFrameBudget(configured=budget)
    for step in steps:
        if step[0] == "release":
            assert b.release(step[1]) is None  # type: ignore[func-returns-value]
        elif isinstance(step[2], Raises):
            with pytest.raises(k.H2ProtocolError) as info:
                b.record(step[1])
            assert info.value.args == step[2].args
        else:
            assert b.record(step[1]) == step[2], step
        assert b.available == step[-1], step
    assert b.empty_frames == sum(1 for s in steps if s[:2] == ("record", 0))


def test_empty_frames_are_capped_for_the_connection_lifetime():
    b = k.H2DataFrameBudget(configured=10)
    for i in range(1, k.H2_MAX_RECV_EMPTY_DATA_FRAMES + 1):
        assert b.record(0) == 0
        assert b.empty_frames == i
    for count in (101, 102):  # counted before the verdict
        with pytest.raises(k.H2ProtocolError) as info:
            b.record(0)
        assert info.value.args == (11, "too_many_data_frames")
        assert b.empty_frames == count
    assert b.available == 10
    b.release(5)
    assert b.record(1000) == 0  # frames with data are still accepted
    with pytest.raises(k.H2ProtocolError):
        b.record(0)


# ---------------------------------------------------------------------------------------------
# Argument conversion and signatures


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


NARROW = "out of range integral type conversion attempted"

# (factory, method, args, exception, message or None for the interpreter's own, parameter)
CONVERSIONS = [
    (k.H2StreamState, "send_open", (1,), TypeError, "'int' object is not an instance of 'bool'", "eos"),
    (k.H2StreamState, "recv_open", (True, 0), TypeError, "'int' object is not an instance of 'bool'",
     "informational"),
    (k.H2StreamState, "recv_open", (None, False), TypeError, "'None' is not an instance of 'bool'", "eos"),
    (k.H2StreamState, "recv_reset", (2**32, 8, False), OverflowError, NARROW, "stream_id"),
    (k.H2StreamState, "recv_reset", (-1, 8, False), OverflowError, None, "stream_id"),
    (k.H2StreamState, "recv_reset", (1, 2**64, False), OverflowError, None, "reason"),
    (k.H2StreamState, "recv_reset", (1, 8, 0), TypeError, "'int' object is not an instance of 'bool'", "queued"),
    (k.H2StreamState, "set_reset", (1, 8, b"user"), TypeError, "'bytes' object is not an instance of 'str'",
     "initiator"),
    (k.H2StreamState, "set_reset", (1.0, 8, "user"), TypeError, None, "stream_id"),
    (k.H2StreamState, "set_scheduled_reset", (2**32,), OverflowError, NARROW, "reason"),
    (k.H2FlowControl, "inc_window", (2**32,), OverflowError, NARROW, "sz"),
    (k.H2FlowControl, "claim_capacity", (-1,), OverflowError, None, "capacity"),
    (k.H2FlowControl, "send_data", ("1",), TypeError, None, "sz"),
    (k.H2ContentLength, "set", (2**64,), OverflowError, None, "value"),
    (k.H2ContentLength, "dec", (-1,), OverflowError, None, "len"),
    (k.H2DataFrameBudget, "record", (2**32,), OverflowError, NARROW, "payload_len"),
    (k.H2DataFrameBudget, "release", (Index(-3),), OverflowError, None, "charge"),
]


@pytest.mark.parametrize("factory,method,args,exc,message,param", CONVERSIONS,
                         ids=[f"{c[1]}-{c[5]}-{c[3].__name__}" for c in CONVERSIONS])
def test_argument_conversion_errors(factory, method, args, exc, message, param):
    obj = factory()
    before = repr(obj)
    with pytest.raises(exc) as info:
        getattr(obj, method)(*args)
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    assert info.value.__notes__ == [f"while processing '{param}'"]
    assert repr(obj) == before


@pytest.mark.parametrize("call,exc,param", [
    (lambda: k.H2ContentLength(is_head=1), TypeError, "is_head"),  # type: ignore[arg-type]
    (lambda: k.H2DataFrameBudget(configured=2**32), OverflowError, "configured"),
    (lambda: k.H2DataFrameBudget(None, -1), OverflowError, "connection_window"),
    (lambda: k.H2DataFrameBudget("1"), TypeError, "configured"),  # type: ignore[arg-type]
])
def test_constructor_conversion_errors(call, exc, param):
    with pytest.raises(exc) as info:
        call()
    assert info.value.__notes__ == [f"while processing '{param}'"]


def test_index_objects_are_accepted():
    state = k.H2StreamState()
    state.recv_reset(Index(7), Index(0x10), False)  # type: ignore[arg-type]
    assert repr(state) == "Closed(Error(Reset(7, Reason(0x10), Remote)))"
    b = k.H2DataFrameBudget(configured=Index(500), connection_window=Index(0))  # type: ignore[arg-type]
    assert b.record(Index(6)) == 250 and b.available == 250  # type: ignore[arg-type]


SIGNATURES = {
    k.H2StreamState: ("()", {
        "send_open": "(eos)", "send_informational": "(eos)", "recv_open": "(eos, informational)",
        "reserve_remote": "()",
        "reserve_local": "()", "recv_close": "()", "recv_reset": "(stream_id, reason, queued)",
        "recv_eof": "()", "send_close": "()", "set_reset": "(stream_id, reason, initiator)",
        "set_scheduled_reset": "(reason)", "get_scheduled_reset": "()", "ensure_recv_open": "()",
        **{"is_" + name: "()" for name in ALL_PREDICATES}}),
    k.H2FlowControl: ("()", {
        "window_size": "()", "available": "()", "has_unavailable": "()", "unclaimed_capacity": "()",
        "claim_capacity": "(capacity)", "assign_capacity": "(capacity)", "inc_window": "(sz)",
        "dec_send_window": "(sz)", "dec_recv_window": "(sz)", "send_data": "(sz)"}),
    k.H2ContentLength: ("(is_head=False)", {
        "is_head": "()", "set": "(value)", "dec": "(len)", "is_satisfied": "()"}),
    k.H2DataFrameBudget: ("(configured=None, connection_window=None)", {
        "record": "(payload_len)", "release": "(charge)"}),
}


@pytest.mark.parametrize("cls", SIGNATURES, ids=lambda c: c.__name__)
def test_signatures(cls):
    ctor, methods = SIGNATURES[cls]
    assert str(inspect.signature(cls)) == ctor
    public = {name for name in vars(cls) if not name.startswith("_")}
    properties = {"available", "empty_frames"} if cls is k.H2DataFrameBudget else set()
    assert public == set(methods) | properties
    obj = cls()
    for name, sig in methods.items():
        assert str(inspect.signature(getattr(obj, name))) == sig, name
    with pytest.raises(AttributeError):
        obj.extra = 1  # frozen: no instance dictionary


def test_budget_attributes_are_read_only():
    b = k.H2DataFrameBudget()
    for name in ("available", "empty_frames"):
        with pytest.raises(AttributeError):
            setattr(b, name, 1)


def test_stopped_is_built_only_by_the_connection_state():
    with pytest.raises(TypeError):
        k.H2Stopped()
    assert {name for name in vars(k.H2Stopped) if not name.startswith("_")} == {"reason", "conn"}


# ---------------------------------------------------------------------------------------------
# Leaks


def test_no_leak(no_leak):
    def operations():
        s = k.H2StreamState()
        s.send_open(False)
        s.recv_open(False, False)
        repr(s)
        for bad in (lambda: s.send_open(True), lambda: s.reserve_remote(),
                    lambda: s.set_reset(1, 8, "x"),  # type: ignore[arg-type]
                    lambda: s.recv_reset(2**31, 0, True), lambda: s.send_open(1)):  # type: ignore[arg-type]
            try:
                bad()
            except (k.KestrunError, ValueError, TypeError):
                pass
        s.set_reset(1, 8, "remote")
        try:
            s.ensure_recv_open()
        except k.H2StreamError:
            pass
        s2 = k.H2StreamState()
        s2.recv_eof()
        try:
            s2.ensure_recv_open()
        except k.ConnectionClosedError:
            pass
        f = k.H2FlowControl()
        f.inc_window(100)
        repr(f)
        for bad in (lambda: f.claim_capacity(2**31), lambda: f.send_data(1000)):
            try:
                bad()
            except (ValueError, k.H2FlowControlError):
                pass
        b = k.H2DataFrameBudget(0, None)
        try:
            b.record(1)
        except k.H2ProtocolError:
            pass
        c = k.H2ContentLength(is_head=False)
        c.set(2**63)
        c.dec(1)

    no_leak(operations)
