"""The 13-byte response the client benchmark asks for, as an RSGI app for granian."""

BODY = b"Hello, world!"
HEADERS = [("content-type", "text/plain")]


async def app(scope, proto):
    proto.response_bytes(200, HEADERS, BODY)
