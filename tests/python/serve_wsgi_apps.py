"""WSGI applications the `kestrun serve` tests start in a server process: Flask and Django, unchanged."""

import hashlib
import importlib
import os
import time
from typing import Any


def _django(module: str) -> Any:
    """A Django module (Django ships no type information)."""
    return importlib.import_module(module)


def flask_app():
    """Factory: Flask is imported only by the tests that use it."""
    from flask import Flask, Response, request, send_file

    app = Flask(__name__)

    @app.route("/")
    def index():
        return "hello from flask"

    @app.route("/upload", methods=["POST"])
    def upload():
        # Line by line from wsgi.input: works for a Content-Length body and a chunked one alike.
        digest = hashlib.sha256()
        size = 0
        for line in request.stream:
            digest.update(line)
            size += len(line)
        return {"size": size, "sha256": digest.hexdigest(), "content_length": request.content_length}

    @app.route("/stream")
    def stream():
        count = int(request.args.get("n", "3"))

        def pieces():  # runs after the view returned: no request context here
            for i in range(count):
                yield f"piece {i}\n"
                time.sleep(0.01)
        return Response(pieces(), mimetype="text/plain")

    @app.route("/where")
    def where():
        return {"url": request.url, "script_root": request.script_root, "path": request.path,
                "remote": request.remote_addr, "scheme": request.scheme}

    @app.route("/file")
    def file():
        # send_file hands the open file to the server's wsgi.file_wrapper.
        return send_file(os.path.abspath(__file__), mimetype="text/plain")

    @app.route("/fail")
    def fail():
        raise ValueError("the view failed")

    return app


def _django_application():
    django = _django("django")
    settings = _django("django.conf").settings

    if not settings.configured:
        settings.configure(
            DEBUG=False, SECRET_KEY="kestrun-tests-only", ROOT_URLCONF=__name__,
            ALLOWED_HOSTS=["127.0.0.1", "localhost"], MIDDLEWARE=[], INSTALLED_APPS=[],
            DATABASES={}, USE_TZ=True, LOGGING_CONFIG=None,
        )
        django.setup()
    return _django("django.core.wsgi").get_wsgi_application()


def _django_view(request):
    return _django("django.http").JsonResponse({"method": request.method, "size": len(request.body), "host": request.get_host(),
                         "path": request.path})


def __getattr__(name):
    # `serve_wsgi_apps:django_app` configures Django on first use, and `urlpatterns` is its URL table.
    if name == "django_app":
        return _django_application()
    if name == "urlpatterns":
        return [_django("django.urls").re_path(r"^.*$", _django_view)]
    raise AttributeError(name)


def env_app(environ, start_response):
    """Plain WSGI: the value of $KESTRUN_TEST_VALUE as this process sees it (for --env-file)."""
    body = os.environ.get("KESTRUN_TEST_VALUE", "<unset>").encode()
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]
