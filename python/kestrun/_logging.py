"""Logging set-up (--log-config), the access line format (--access-log-format) and --env-file.

The access format takes gunicorn's atoms, so a format written for gunicorn works unchanged:

    h remote address        l "-"                      u user name (Basic auth) or "-"
    t [time of the request] r request line             s status
    m method                U path (decoded)           q query string
    H protocol              b response body bytes      B response body bytes (a number)
    f referer               a user agent               p "<pid>"
    T seconds (integer)     D microseconds             M milliseconds
    L seconds ("1.000123")  {name}i request field      {name}o response field
    {name}e environment variable of the process

It is compiled once: the per-request work is reading the atoms the format names, nothing else.
"""

from __future__ import annotations

import base64
import importlib
import json
import logging
import logging.config
import os
import re
import time
from typing import Any, Callable, Dict, List, Tuple

from kestrun._config import TRACE_LEVEL, ConfigError, configure_logging

access_log = logging.getLogger("kestrun.access")

_ATOM = re.compile(r"%\(([^)]*)\)")

# What one access line is made from: the request's scope (or the same keys for a request the server
# answered itself), the status, the response fields, the body bytes sent and the seconds it took.
Record = Tuple[dict, int, Any, int, float]


def _request_field(name: str) -> Callable[..., str]:
    wanted = name.encode("latin-1")

    def get(scope: dict, *_: Any) -> str:
        values = [v for n, v in scope["headers"] if n == wanted]
        return b",".join(values).decode("latin-1") if values else "-"
    return get


def _response_field(name: str) -> Callable[..., str]:
    def get(scope: dict, status: int, headers: Any, *_: Any) -> str:
        values = headers.get_all(name) if headers is not None else []
        return b",".join(values).decode("latin-1") if values else "-"
    return get


def _user(scope: dict, *_: Any) -> str:
    for name, value in scope["headers"]:
        if name == b"authorization" and value[:6].lower() == b"basic ":
            try:
                return base64.b64decode(value[6:].strip(), validate=True).split(b":", 1)[0].decode("latin-1")
            except ValueError:
                return "-"
    return "-"


def _target(scope: dict) -> str:
    query = scope["query_string"]
    return scope["raw_path"].decode("latin-1") + ("?" + query.decode("latin-1") if query else "")


_ATOMS: Dict[str, Callable[..., Any]] = {
    "h": lambda scope, *_: scope["client"][0] if scope.get("client") else "-",
    "l": lambda *_: "-",
    "u": _user,
    "t": lambda *_: time.strftime("[%d/%b/%Y:%H:%M:%S %z]"),
    "r": lambda scope, *_: f"{scope['method']} {_target(scope)} HTTP/{scope['http_version']}",
    "s": lambda scope, status, *_: status,
    "m": lambda scope, *_: scope["method"],
    "U": lambda scope, *_: scope["path"],
    "q": lambda scope, *_: scope["query_string"].decode("latin-1"),
    "H": lambda scope, *_: f"HTTP/{scope['http_version']}",
    "b": lambda scope, status, headers, sent, *_: str(sent),
    "B": lambda scope, status, headers, sent, *_: sent,
    "f": _request_field("referer"),
    "a": _request_field("user-agent"),
    "T": lambda *record: int(record[4]),
    "D": lambda *record: int(record[4] * 1_000_000),
    "M": lambda *record: int(record[4] * 1_000),
    "L": lambda *record: "%d.%06d" % (int(record[4]), int(record[4] * 1_000_000) % 1_000_000),
    "p": lambda *_: f"<{os.getpid()}>",
}


def _atom(name: str) -> Callable[..., Any]:
    if len(name) > 3 and name[0] == "{" and name[-2] == "}":
        field, kind = name[1:-2].lower(), name[-1]
        if kind == "i":
            return _request_field(field)
        if kind == "o":
            return _response_field(field)
        if kind == "e":
            variable = name[1:-2]
            return lambda *_: os.environ.get(variable, "-")
    return _ATOMS.get(name, lambda *_: "-")  # gunicorn writes "-" for an atom it does not know


class AccessFormatter:
    """One compiled --access-log-format."""

    def __init__(self, fmt: str) -> None:
        self.format = fmt
        self.atoms: List[Tuple[str, Callable[..., Any]]] = [(name, _atom(name)) for name in
                                                            dict.fromkeys(_ATOM.findall(fmt))]
        try:
            fmt % {name: 0 for name, _ in self.atoms}
        except (TypeError, ValueError, KeyError) as exc:
            raise ConfigError(f"--access-log-format {fmt!r} is not a valid format: {exc}") from None

    def line(self, scope: dict, status: int, headers: Any, sent: int, seconds: float) -> str:
        return self.format % {name: get(scope, status, headers, sent, seconds) for name, get in self.atoms}


# ---- --log-config ----

def load_log_config(source: Any) -> None:
    """A dictConfig dict, or a file: .json, .yaml/.yml (dictConfig) or anything else as fileConfig INI.

    Loggers that exist already stay enabled unless the configuration says otherwise (the server's
    own loggers exist by the time it is read)."""
    try:
        if isinstance(source, dict):
            logging.config.dictConfig({"disable_existing_loggers": False, **source})
            return
        path = os.fspath(source)
        if path.endswith(".json"):
            with open(path) as file:
                logging.config.dictConfig({"disable_existing_loggers": False, **json.load(file)})
        elif path.endswith((".yaml", ".yml")):
            try:
                yaml = importlib.import_module("yaml")  # PyYAML is optional and ships no type information
            except ImportError:
                raise ConfigError("--log-config: a YAML file needs PyYAML (pip install pyyaml)") from None
            with open(path) as file:
                logging.config.dictConfig({"disable_existing_loggers": False, **yaml.safe_load(file)})
        else:
            logging.config.fileConfig(path, disable_existing_loggers=False)
    except ConfigError:
        raise
    except Exception as exc:  # json, yaml, configparser and logging each raise their own kinds
        raise ConfigError(f"--log-config {source!r}: {type(exc).__name__}: {exc}") from None


def setup_logging(level: str, log_config: Any = None) -> None:
    """The loggers `kestrun.error` and `kestrun.access` as the settings ask.

    With a log configuration, it decides handlers and levels; --log-level only sets the level of
    those two loggers when the configuration leaves it unset."""
    if log_config is None:
        configure_logging(level)
        return
    logging.addLevelName(TRACE_LEVEL, "TRACE")
    load_log_config(log_config)
    numeric = TRACE_LEVEL if level == "trace" else getattr(logging, level.upper())
    for name in ("kestrun.error", "kestrun.access"):
        logger = logging.getLogger(name)
        if logger.level == logging.NOTSET:
            logger.setLevel(numeric)


# ---- --env-file ----

_ENV_LINE = re.compile(r"\s*(?:export\s+)?([A-Za-z_][A-Za-z0-9_.]*)\s*=\s*(.*?)\s*")


def load_env_file(path: str) -> None:
    """KEY=value lines into os.environ; variables already set keep their value (as python-dotenv)."""
    try:
        from dotenv import load_dotenv
    except ImportError:
        pass
    else:
        load_dotenv(path, override=False)
        return
    for key, value in parse_env(open(path, encoding="utf-8").read()).items():
        os.environ.setdefault(key, value)


def parse_env(text: str) -> Dict[str, str]:
    """The dotenv subset used without python-dotenv: comments, `export`, single and double quotes
    (double quotes with \\n, \\t, \\" and \\\\ escapes), no variable expansion."""
    values: Dict[str, str] = {}
    for line in text.splitlines():
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        match = _ENV_LINE.fullmatch(line)
        if match is None:
            continue
        key, value = match.groups()
        if value[:1] in ("'", '"') and len(value) >= 2 and value.rfind(value[0]) > 0:
            quote = value[0]
            value = value[1:value.rfind(quote)]
            if quote == '"':
                value = re.sub(r'\\([nt"\\])', lambda m: {"n": "\n", "t": "\t"}.get(m[1], m[1]), value)
        else:
            value = value.split(" #", 1)[0].rstrip()
        values[key] = value
    return values
