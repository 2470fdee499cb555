import importlib
import subprocess
import sys
import threading
import tomllib
from pathlib import Path

import pytest

import kestrun
from kestrun import _kestrun

# Every attribute the module binds, in registration order.
ATTRIBUTES = """
__version__ KestrunError ConnectionClosedError HeaderMap http_date uri_parts redact_url
H2Codec H2FrameHeaders H2FrameData H2FrameSettings H2FrameWindowUpdate H2FramePing
H2FrameGoAway H2FrameRstStream H2FramePriority H2FrameStreamError H2StreamState H2FlowControl
H2ContentLength H2DataFrameBudget H2Streams H2Stopped H2RecvHeadersVerdict H2RecvDataVerdict
H2SendVerdict H2ResetVerdict H2_FLAG_WAKE H2_FLAG_SLOT_FREED H2_FLAG_CONN_DONE
H2_FLAG_STOP_ACCEPTING H2_FLAG_CAPACITY H2_HEADERS_IGNORED H2_HEADERS_OPENED H2_HEADERS_HEAD
H2_HEADERS_TRAILERS H2_HEADERS_TOO_LARGE H2Error H2ProtocolError H2StreamError H2UserError H2FlowControlError H2Reason
H2_DEFAULT_HEADER_TABLE_SIZE H2_DEFAULT_INITIAL_WINDOW_SIZE H2_DEFAULT_MAX_FRAME_SIZE
H2_MAX_MAX_FRAME_SIZE H2_MAX_STREAM_ID H2_DEFAULT_DATA_FRAME_OVERHEAD_THRESHOLD
H2_DEFAULT_DATA_FRAME_BUDGET H2_MAX_RECV_EMPTY_DATA_FRAMES H2_PREFACE H2_CONNECTION_SPECIFIC_FIELDS H1Error H1ParseError
H1BodyError H1IncompleteMessageError H1UnexpectedMessageError H1UserError H1Codec H1ResponseHead
H1RequestHead H1BodyDecoder H1ServerState H1ClientState OnceLatch H1_WATCH_HANDOFF
H1_WATCH_IDLE_EOF H1_WATCH_IDLE_BYTES H1_WATCH_IDLE_ERROR H1_WATCH_IGNORED H1_NEXT_NONE
H1_NEXT_RAISE H1_NEXT_CLOSE H1_NEXT_DRAIN H1_READ_PARSE H1_READ_SHUTDOWN H1_READ_WATCHER
H1_READ_TRANSPORT H1_READ_EOF H1_REQ_OK H1_REQ_ALREADY H1_REQ_STALE H1_REQ_PARKED
H1_REQ_PEER_CLOSED H1_REQ_CONTINUE ProxyMatcher ProxyIntercept WSCodec WS_TEXT WS_BINARY WS_CLOSE
WS_PING WS_PONG WS_FAIL ws_accept_key ws_deflate_offer ws_deflate_accept ws_deflate_response
""".split()

CONSTANTS = {
    "H2_FLAG_WAKE": 1, "H2_FLAG_SLOT_FREED": 2, "H2_FLAG_CONN_DONE": 4, "H2_FLAG_STOP_ACCEPTING": 8,
    "H2_FLAG_CAPACITY": 16, "H2_HEADERS_IGNORED": 0, "H2_HEADERS_OPENED": 1, "H2_HEADERS_HEAD": 2,
    "H2_HEADERS_TRAILERS": 3, "H2_HEADERS_TOO_LARGE": 4, "H2_DEFAULT_HEADER_TABLE_SIZE": 4096,
    "H2_DEFAULT_INITIAL_WINDOW_SIZE": 65535, "H2_DEFAULT_MAX_FRAME_SIZE": 16384,
    "H2_MAX_MAX_FRAME_SIZE": 2**24 - 1, "H2_MAX_STREAM_ID": 2**31 - 1,
    "H2_DEFAULT_DATA_FRAME_OVERHEAD_THRESHOLD": 256, "H2_DEFAULT_DATA_FRAME_BUDGET": 25600,
    "H2_MAX_RECV_EMPTY_DATA_FRAMES": 100, "H2_PREFACE": b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    "H2_CONNECTION_SPECIFIC_FIELDS": frozenset({"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                                                "upgrade"}),
    "H1_WATCH_HANDOFF": 0, "H1_WATCH_IDLE_EOF": 1, "H1_WATCH_IDLE_BYTES": 2, "H1_WATCH_IDLE_ERROR": 3,
    "H1_WATCH_IGNORED": 4, "H1_NEXT_NONE": 0, "H1_NEXT_RAISE": 1, "H1_NEXT_CLOSE": 2,
    "H1_NEXT_DRAIN": 3, "H1_READ_PARSE": 4, "H1_READ_SHUTDOWN": 5, "H1_READ_WATCHER": 6,
    "H1_READ_TRANSPORT": 7, "H1_READ_EOF": 8, "H1_REQ_OK": 0, "H1_REQ_ALREADY": 1, "H1_REQ_STALE": 2,
    "H1_REQ_PARKED": 3, "H1_REQ_PEER_CLOSED": 4, "H1_REQ_CONTINUE": 5,
    "WS_TEXT": 1, "WS_BINARY": 2, "WS_CLOSE": 8, "WS_PING": 9, "WS_PONG": 10, "WS_FAIL": -1,
}

SUBCLASSABLE = {"H1ClientState", "H1ServerState", "H2Streams"}


def test_attribute_order_follows_the_registration_table():
    assert len(ATTRIBUTES) == 99
    bound = [name for name in vars(_kestrun) if not (name.startswith("__") and name != "__version__")]
    # Every attribute is bound, in table order: a missing class fails here, not later in a caller.
    assert bound == ATTRIBUTES


def test_the_version_comes_from_pyproject():
    # pyproject.toml is the version's one home; the build compiles it into the module.
    pyproject = Path(__file__).resolve().parents[2] / "pyproject.toml"
    version = tomllib.loads(pyproject.read_text())["project"]["version"]
    assert _kestrun.__version__ == kestrun.__version__ == version


def test_constants_and_version():
    assert _kestrun.__version__ == "0.4.2"
    assert _kestrun.__doc__ == ""
    for name, value in CONSTANTS.items():
        assert getattr(_kestrun, name) == value, name
        assert type(getattr(_kestrun, name)) is type(value)
    assert len(_kestrun.H2_PREFACE) == 24


def test_import_twice_returns_the_same_module():
    assert importlib.import_module("kestrun._kestrun") is _kestrun
    again = subprocess.run(
        [sys.executable, "-c", "from kestrun import _kestrun as a; import kestrun._kestrun as b; "
         "assert a is b and a.HeaderMap is b.HeaderMap"],
        capture_output=True, text=True)
    assert again.returncode == 0, again.stderr


def bound_classes():
    return [getattr(_kestrun, n) for n in ATTRIBUTES
            if isinstance(getattr(_kestrun, n, None), type)
            and not issubclass(getattr(_kestrun, n), BaseException)]


def test_class_conventions():
    classes = bound_classes()
    assert classes
    for cls in classes:
        assert cls.__module__ == "kestrun._kestrun", cls
        assert cls.__qualname__ == cls.__name__
        if cls.__name__ in SUBCLASSABLE:
            type(cls.__name__ + "Sub", (cls,), {})
        else:
            with pytest.raises(TypeError):
                type(cls.__name__ + "Sub", (cls,), {})
        with pytest.raises(TypeError):
            cls.some_attribute = 1
        if cls.__text_signature__ is None:
            with pytest.raises(TypeError):
                cls()


def test_objects_are_frozen():
    m = _kestrun.HeaderMap()
    with pytest.raises(AttributeError):
        m.anything = 1  # type: ignore[attr-defined]
    assert not hasattr(m, "__dict__")


def test_types_are_created_once_across_threads():
    seen = []
    code = ("import threading\n"
            "ids = []\n"
            "def use():\n"
            "    from kestrun import _kestrun\n"
            "    ids.append(id(_kestrun.HeaderMap))\n"
            "ts = [threading.Thread(target=use) for _ in range(8)]\n"
            "[t.start() for t in ts]; [t.join() for t in ts]\n"
            "assert len(set(ids)) == 1, ids\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


# Runs `import kestrun._kestrun` in a fresh subinterpreter and prints what happened; the private
# module behind subinterpreters changed between 3.12, 3.13 and 3.14.
SUBINTERPRETER_IMPORT = """
import sys
code = "import kestrun._kestrun"
try:
    from concurrent import interpreters
except ImportError:
    interpreters = None
if interpreters is not None:
    try:
        interpreters.create().exec(code)
    except interpreters.ExecutionFailed as e:
        print("refused", e.excinfo.type.__name__, e.excinfo.msg)
    else:
        print("loaded")
elif sys.version_info >= (3, 13):
    import _interpreters
    failure = _interpreters.run_string(_interpreters.create(), code)
    print("loaded" if failure is None else f"refused {failure.type.__name__} {failure.msg}")
else:
    import _xxsubinterpreters
    try:
        _xxsubinterpreters.run_string(_xxsubinterpreters.create(), code)
    except _xxsubinterpreters.RunFailedError as e:
        print("refused", e)
    else:
        print("loaded")
"""


@pytest.mark.skipif(sys.version_info < (3, 12), reason="subinterpreter support is declared from 3.12 on")
def test_a_subinterpreter_cannot_load_the_module():
    # Its types and exception classes are process-wide: a second interpreter must not share them.
    result = subprocess.run([sys.executable, "-c", SUBINTERPRETER_IMPORT], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("refused"), result.stdout
    assert "ImportError" in result.stdout and "subinterpreters" in result.stdout, result.stdout
