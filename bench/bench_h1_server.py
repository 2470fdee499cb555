"""The HTTP/1 server connection state's cost per request, over the codec work it wraps."""

from kestrun._kestrun import H1Codec, H1ServerState, HeaderMap

from harness import Workload

CURL_GET = b"GET / HTTP/1.1\r\nHost: localhost:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n"
MAP = HeaderMap([("Content-Type", "text/plain"), ("Server", "kestrun")])


class _Transport:
    pass


def state_cycle():
    """One keep-alive request as the server driver runs it: position, accept the head (with its body
    decoder), claim and encode the response head, finish."""
    state = H1ServerState(H1Codec(), _Transport())
    begin_read, unpark, accept_head = state.begin_read, state.unpark_idle_read, state.accept_head
    respond_head, finish_response = state.respond_head, state.finish_response

    def run():
        begin_read()
        unpark()
        head, seq, decoder = accept_head(CURL_GET)
        code, response, armed = respond_head(seq, 200, MAP, None, content_length=12)
        finish_response(seq)
    return run


def codec_cycle():
    """The codec's share of the same request: parse the head, encode the response head, reset."""
    codec = H1Codec()
    receive, serialize, reset = codec.receive_request_head, codec.serialize_response, codec.reset

    def run():
        reset()
        head = receive(CURL_GET)
        response = serialize(200, MAP, content_length=12)
    return run


WORKLOADS = [
    Workload("server state request cycle (empty body)", state_cycle(),
             {"codec parse+serialize": codec_cycle()}, max_overhead_ns={"codec parse+serialize": 1000}),
]
