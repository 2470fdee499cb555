"""The WSGI hello application of bench/e2e_wsgi.py: 200, text/plain, "Hello, world!" (13 bytes)."""

BODY = b"Hello, world!"
HEADERS = [("Content-Type", "text/plain"), ("Content-Length", "13")]


def app(environ, start_response):
    start_response("200 OK", HEADERS)
    return [BODY]
