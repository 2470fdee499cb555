"""Access line formats (gunicorn's atoms), --log-config files, --env-file, and the gunicorn worker's
--access-logformat."""

import base64
import json
import os
import re
import signal
import socket
import subprocess
import sys
import textwrap

import pytest

from client_support import package_path
from kestrun import HeaderMap
from kestrun._config import ConfigError
from kestrun._logging import AccessFormatter, load_log_config, parse_env
from serve_util import H2C, HERE, ServeProcess, needs_drivers, wait_for

TIMEOUT = 10

SCOPE = {"client": ("192.0.2.7", 40000), "method": "GET", "path": "/caf\u00e9 menu", "raw_path": b"/caf%C3%A9%20menu",
         "query_string": b"a=1&b=2", "http_version": "1.1",
         "headers": [(b"host", b"example.test"), (b"user-agent", b"probe/1.0"), (b"referer", b"http://r.test/"),
                     (b"x-multi", b"one"), (b"x-multi", b"two"),
                     (b"authorization", b"Basic " + base64.b64encode(b"alice:secret"))]}
RESPONSE_FIELDS = HeaderMap([("content-type", b"text/plain"), ("x-id", b"42")])


@pytest.mark.parametrize("fmt, expected", [
    ('%(h)s %(l)s %(u)s "%(r)s" %(s)s %(b)s "%(f)s" "%(a)s"',
     '192.0.2.7 - alice "GET /caf%C3%A9%20menu?a=1&b=2 HTTP/1.1" 201 1234 "http://r.test/" "probe/1.0"'),
    ("%(m)s|%(U)s|%(q)s|%(H)s|%(B)d", "GET|/caf\u00e9 menu|a=1&b=2|HTTP/1.1|1234"),
    ("%(T)s %(D)s %(M)s %(L)s", "2 2500000 2500 2.500000"),
    ("%({x-multi}i)s %({X-ID}o)s %({absent}i)s %({absent}o)s", "one,two 42 - -"),
    ("%(unknown)s 100%% %(s)03d", "- 100% 201"),
])
def test_access_atoms(fmt, expected):
    assert AccessFormatter(fmt).line(SCOPE, 201, RESPONSE_FIELDS, 1234, 2.5) == expected


def test_access_atoms_of_time_process_and_environment(monkeypatch):
    monkeypatch.setenv("KESTRUN_TEST_REGION", "eu-1")
    line = AccessFormatter("%(t)s %(p)s %({KESTRUN_TEST_REGION}e)s").line(
        {**SCOPE, "client": None, "headers": []}, 200, None, 0, 0.0)
    assert re.fullmatch(r"\[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] <\d+> eu-1", line), line
    assert AccessFormatter("%(h)s %(u)s %(b)s").line({**SCOPE, "client": None, "headers": []}, 200, None, 0, 0) == "- - 0"


@pytest.mark.parametrize("text", [
    "A=1\nB = two words \n",
    "# a comment\n\nexport C=exported\n",
    "D='single # not a comment'\nE=\"double\\nline\"\nF=value # a comment\n",
    'G="quoted \\"inner\\" text"\nH=\nI=a=b=c\n',
])
def test_env_parser_agrees_with_python_dotenv(text):
    """The parser used without python-dotenv reads these common forms as python-dotenv does."""
    dotenv = pytest.importorskip("dotenv")
    import io
    assert parse_env(text) == dict(dotenv.dotenv_values(stream=io.StringIO(text)))


def test_a_broken_log_config_is_a_clear_error(tmp_path):
    path = tmp_path / "log.json"
    path.write_text('{"version": 1, "handlers": {"h": {"class": "no.such.Handler"}}}')
    with pytest.raises(ConfigError, match="--log-config"):
        load_log_config(str(path))


# ---- under `kestrun serve` ----

def curl(url, *flags):
    return subprocess.run(["curl", "-sS", "--max-time", str(TIMEOUT), *flags, url], capture_output=True,
                          timeout=TIMEOUT * 2, check=True).stdout


@needs_drivers
@pytest.mark.parametrize("flags", [[], H2C])
def test_access_log_format(flags):
    version = "2" if flags else "1.1"
    fmt = "ACCESS %(h)s|%(r)s|%(s)s|%(b)s|%({x-test}i)s|%({content-type}o)s|%(D)s"
    with ServeProcess("serve_apps:app", "--access-log-format", fmt) as server:
        assert curl(f"{server.url}/?q=1", "-H", "x-test: yes", *flags) == b"Hello, world!"
        assert wait_for(lambda: "ACCESS" in server.log)
    line = next(line for line in server.lines if "ACCESS" in line)
    assert re.search(rf"ACCESS 127\.0\.0\.1\|GET /\?q=1 HTTP/{re.escape(version)}\|200\|13\|yes\|"
                     rf"text/plain; charset=utf-8\|\d+$", line.strip()), line


@needs_drivers
def test_access_log_format_covers_responses_of_the_server_itself():
    with ServeProcess("serve_apps:app", "--access-log-format", "ACCESS %(s)s %(m)s %(U)s") as server:
        curl(f"{server.url}/x", "-H", "host: a b")  # an invalid Host: 400 without calling the application
        assert wait_for(lambda: "ACCESS 400 GET /x" in server.log), server.log


LOG_CONFIGS = {
    "log.json": lambda out: json.dumps({
        "version": 1,
        "formatters": {"plain": {"format": "FROM-CONFIG %(name)s %(message)s"}},
        "handlers": {"file": {"class": "logging.FileHandler", "filename": out, "formatter": "plain"}},
        "loggers": {"kestrun.access": {"handlers": ["file"], "level": "INFO", "propagate": False}},
    }),
    "log.yaml": lambda out: textwrap.dedent(f"""
        version: 1
        formatters: {{plain: {{format: "FROM-CONFIG %(name)s %(message)s"}}}}
        handlers:
          file: {{class: logging.FileHandler, filename: "{out}", formatter: plain}}
        loggers:
          kestrun.access: {{handlers: [file], level: INFO, propagate: false}}
    """),
    "log.ini": lambda out: textwrap.dedent(f"""
        [loggers]
        keys=root,access
        [handlers]
        keys=file
        [formatters]
        keys=plain
        [logger_root]
        handlers=
        [logger_access]
        qualname=kestrun.access
        handlers=file
        level=INFO
        propagate=0
        [handler_file]
        class=FileHandler
        args=({out!r},)
        formatter=plain
        [formatter_plain]
        format=FROM-CONFIG %(name)s %(message)s
    """),
}


@needs_drivers
@pytest.mark.parametrize("name", LOG_CONFIGS)
def test_log_config_file(tmp_path, name):
    if name.endswith(".yaml"):
        pytest.importorskip("yaml")
    out = tmp_path / "access.log"
    config = tmp_path / name
    config.write_text(LOG_CONFIGS[name](str(out)))
    with ServeProcess("serve_apps:app", "--log-config", str(config)) as server:
        curl(f"{server.url}/")
        assert wait_for(lambda: out.exists() and "GET / HTTP/1.1" in out.read_text())
    assert out.read_text().startswith("FROM-CONFIG kestrun.access ")
    assert "GET / HTTP/1.1" not in server.log  # the configuration moved the access line off stderr


@needs_drivers
def test_env_file_is_loaded_before_the_application(tmp_path):
    env_file = tmp_path / "app.env"
    env_file.write_text("# settings\nKESTRUN_TEST_VALUE='from the file'\n")
    with ServeProcess("serve_wsgi_apps:env_app", "--env-file", str(env_file)) as server:
        assert curl(f"{server.url}/") == b"from the file"
    # A variable set in the environment wins over the file, as with python-dotenv.
    with ServeProcess("serve_wsgi_apps:env_app", "--env-file", str(env_file),
                      env={"KESTRUN_TEST_VALUE": "from the environment"}) as server:
        assert curl(f"{server.url}/") == b"from the environment"


@needs_drivers
def test_gunicorn_worker_access_logformat_and_wsgi(tmp_path):
    pytest.importorskip("gunicorn")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([package_path(), str(HERE)])
    env["KESTRUN_TEST_VALUE"] = "from gunicorn"
    listener = socket.create_server(("127.0.0.1", 0))  # handed over as fd://: no port race
    port = listener.getsockname()[1]
    proc = subprocess.Popen([sys.executable, "-m", "gunicorn", "-k", "kestrun.workers.KestrunWorker", "-w", "1",
                             "-b", f"fd://{listener.fileno()}", "--access-logfile", "-",
                             "--access-logformat", "GUNICORN-FORMAT %(m)s %(U)s %(s)s %(b)s",
                             "serve_wsgi_apps:env_app"],  # a WSGI application: the worker tells it apart
                            cwd=str(HERE), env=env, pass_fds=[listener.fileno()], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    listener.close()
    try:
        def up():
            try:
                return curl(f"http://127.0.0.1:{port}/") == b"from gunicorn"
            except subprocess.CalledProcessError:
                return False
        assert wait_for(up, 20)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            out, _ = proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            out, _ = proc.communicate()
    assert "GUNICORN-FORMAT GET / 200 13" in out, out  # len(b"from gunicorn")
