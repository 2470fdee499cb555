"""`kestrun serve` settings for development and deployment: the application interface, the reload,
logging and environment options on the command line, and the programmatic `kestrun.Config` /
`kestrun.Server` API."""

import asyncio
import functools
import logging
import threading

import pytest

import kestrun
from kestrun._config import ASGI2App, Config, ConfigError, detect_interface, load_app
from kestrun.cli import build_parser
from kestrun.server import config_from_args
from kestrun.wsgi import WSGIApp
from serve_util import needs_drivers

TIMEOUT = 10


def parse(*argv):
    return config_from_args(build_parser().parse_args(["serve", "m:app", *argv]))


def test_options_reach_the_settings():
    config = parse("--interface", "wsgi", "--wsgi-threads", "8", "--reload", "--reload-dir", "src",
                   "--reload-dir", "lib", "--reload-include", "*.html", "--reload-exclude", "tmp*",
                   "--reload-delay", "1.5", "--env-file", ".env", "--log-config", "log.yaml",
                   "--access-log-format", "%(h)s %(s)s")
    assert config == Config(app="m:app", interface="wsgi", wsgi_threads=8, reload=True, reload_dirs=["src", "lib"],
                            reload_includes=["*.html"], reload_excludes=["tmp*"], reload_delay=1.5,
                            env_file=".env", log_config="log.yaml", access_log_format="%(h)s %(s)s")
    defaults = parse()
    assert (defaults.interface, defaults.reload, defaults.reload_dirs, defaults.access_log_format,
            defaults.log_config, defaults.env_file, defaults.wsgi_threads) == ("auto", False, [], None, None, None, 40)


def test_a_single_reload_folder_or_glob_may_be_a_string():
    config = Config(reload_dirs="src", reload_includes="*.html", reload_excludes="tmp*")
    config.validate()
    assert (config.reload_dirs, config.reload_includes, config.reload_excludes) == (["src"], ["*.html"], ["tmp*"])


@pytest.mark.parametrize("changes, message", [
    ({"reload": True, "workers": 2, "app": "m:app"}, "--reload and --workers"),
    ({"reload": True, "app": lambda scope, receive, send: None}, "import string"),
    ({"interface": "cgi"}, "interface must be one of"),
    ({"wsgi_threads": 0}, "wsgi-threads"),
    ({"env_file": "/nonexistent/.env"}, "--env-file"),
    ({"log_config": "/nonexistent/log.json"}, "--log-config"),
    ({"access_log_format": "%(h)s %(s"}, "--access-log-format"),
])
def test_invalid_settings(changes, message):
    with pytest.raises(ConfigError, match=message):
        Config(**changes).validate()


# ---- the application interface ----

async def asgi3(scope, receive, send):
    pass


def asgi2(scope):
    async def instance(receive, send):
        pass
    return instance


class ASGI2Class:
    def __init__(self, scope):
        self.scope = scope

    async def __call__(self, receive, send):
        pass


def wsgi(environ, start_response):
    return []


class WSGIObject:
    def __call__(self, environ, start_response):
        return []


class ASGI3Object:
    async def __call__(self, scope, receive, send):
        pass


def sync_asgi3(scope, receive, send):  # a plain function returning the awaitable (wrappers do this)
    return asgi3(scope, receive, send)


@pytest.mark.parametrize("app, kind", [
    (asgi3, "asgi3"), (ASGI3Object(), "asgi3"), (sync_asgi3, "asgi3"), (functools.partial(asgi3), "asgi3"),
    (asgi2, "asgi2"), (ASGI2Class, "asgi2"),
    (wsgi, "wsgi"), (WSGIObject(), "wsgi"),
    (lambda *args: None, "unknown"),
])
def test_interface_detection(app, kind):
    assert detect_interface(app) == kind


@pytest.mark.parametrize("app, interface, wrapper", [
    (asgi3, "auto", None), (asgi3, "asgi3", None),
    (asgi2, "auto", ASGI2App), (ASGI2Class, "asgi2", ASGI2App),
    (wsgi, "auto", WSGIApp), (WSGIObject(), "wsgi", WSGIApp),
    (lambda *args: None, "wsgi", WSGIApp),  # a signature that says nothing: the setting decides
])
def test_load_app_adapts_the_interface(app, interface, wrapper):
    loaded = load_app(app, interface=interface)
    if wrapper is None:
        assert loaded is app
    else:
        assert isinstance(loaded, wrapper) and loaded.app is app
        assert load_app(loaded, interface=interface) is loaded  # adapted once, also for other event loops


@pytest.mark.parametrize("app, interface", [
    (asgi3, "wsgi"), (asgi3, "asgi2"), (wsgi, "asgi3"), (wsgi, "asgi2"), (asgi2, "wsgi"), (ASGI2Class, "asgi3"),
])
def test_a_wrong_interface_is_refused_at_load(app, interface):
    with pytest.raises(ConfigError, match=f"--interface {interface}: the application looks like"):
        load_app(app, interface=interface)


def test_an_asgi2_application_serves_through_the_wrapper():
    calls = []

    class App:
        def __init__(self, scope):
            calls.append(scope["type"])

        async def __call__(self, receive, send):
            await send({"type": "http.response.start", "status": 204})
            calls.append("sent")

    async def send(message):
        calls.append(message["status"])

    asyncio.run(load_app(App, interface="auto")({"type": "http"}, None, send))
    assert calls == ["http", 204, "sent"]


# ---- the programmatic API ----

@pytest.fixture(autouse=True)
def kestrun_loggers_restored():
    """A server set up in this process configures the kestrun loggers; later tests get them back as they were."""
    loggers = [logging.getLogger(name) for name in ("kestrun.error", "kestrun.access")]
    saved = [(logger.handlers[:], logger.propagate, logger.level) for logger in loggers]
    yield
    for logger, (handlers, propagate, level) in zip(loggers, saved):
        logger.handlers[:] = handlers
        logger.propagate = propagate
        logger.setLevel(level)


async def hello(scope, receive, send):
    if scope["type"] == "http":
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-length", b"2")]})
        await send({"type": "http.response.body", "body": b"hi"})


@needs_drivers
def test_config_and_server_are_public():
    """As in uvicorn: `Server(Config(app, host=..., port=...))`, `await server.serve()`, `should_exit`."""
    assert kestrun.Config is Config and "Config" in kestrun.__all__ and "Server" in kestrun.__all__
    config = kestrun.Config(hello, host="127.0.0.1", port=0, access_log=False, lifespan="off")
    server = kestrun.Server(config)
    result: dict[str, object] = {}

    async def main():
        serving: asyncio.Future[int] = asyncio.ensure_future(server.serve())
        await asyncio.get_running_loop().run_in_executor(None, server.started.wait, TIMEOUT)
        host, port = server.sockets[0].getsockname()[:2]
        async with kestrun.Client() as client:
            response = await client.get(f"http://{host}:{port}/")
            result["body"] = response.content
        server.should_exit = True
        result["code"] = await asyncio.wait_for(serving, TIMEOUT)

    asyncio.run(main())
    assert result == {"body": b"hi", "code": 0}
    assert server.should_exit


@needs_drivers
def test_server_run_in_a_thread_stops_on_request():
    server = kestrun.Server(kestrun.Config("test_serve_options:hello", port=0, lifespan="off"))
    codes = []
    thread = threading.Thread(target=lambda: codes.append(server.run(install_signals=False)))
    thread.start()
    try:
        assert server.started.wait(TIMEOUT)
    finally:
        server.request_exit()
        thread.join(TIMEOUT)
    assert codes == [0]


def test_serve_reports_a_bad_setting_without_serving():
    assert kestrun.Server(kestrun.Config(hello, port=0, interface="wsgi")).run(install_signals=False) == 3
