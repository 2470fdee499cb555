import pytest

from kestrun import _kestrun as k

TREE = {
    "KestrunError": Exception,
    "ConnectionClosedError": "KestrunError",
    "H1Error": "KestrunError",
    "H1ParseError": "H1Error",
    "H1BodyError": "H1Error",
    "H1IncompleteMessageError": "H1Error",
    "H1UnexpectedMessageError": "H1Error",
    "H1UserError": "H1Error",
    "H2Error": "KestrunError",
    "H2ProtocolError": "H2Error",
    "H2StreamError": "H2Error",
    "H2UserError": "H2Error",
    "H2FlowControlError": "H2Error",
}


@pytest.mark.parametrize("name, base", TREE.items())
def test_tree_names_and_docs(name, base):
    cls = getattr(k, name)
    base_cls = base if isinstance(base, type) else getattr(k, base)
    assert cls.__bases__ == (base_cls,)
    assert cls.__module__ == "_kestrun"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__doc__


def test_branches_are_separate():
    assert not issubclass(k.ConnectionClosedError, k.H1Error)
    assert not issubclass(k.H2Error, k.H1Error)
    assert issubclass(k.H1ParseError, k.KestrunError)


def test_fixed_docstrings():
    assert k.KestrunError.__doc__ == "Base class for every kestrun error (HTTP/1 and HTTP/2)."
    assert k.H2Error.__doc__ == "Base class for every kestrun HTTP/2 protocol error."
    assert k.H2ProtocolError.__doc__ == (
        "Connection-level protocol violation (-> GOAWAY). args = (reason: int|None, message).")
    assert k.H2StreamError.__doc__ == (
        "Stream-level protocol violation (-> RST_STREAM, connection survives). "
        "args = (stream_id: int, reason: int, initiator: str).")
    assert k.H2FlowControlError.__doc__ == "Flow-control window over/underflow. args = (reason: int,)."


def test_args_render_like_any_exception():
    exc = k.H2ProtocolError(None, "boom")
    assert exc.args[0] is None and str(exc) == "(None, 'boom')"
    assert str(k.ConnectionClosedError("reset")) == "reset"
