// Every class and function the module binds, by getter. Each class lives only in its own file; a
// getter that no source file defines fails the link, so no attribute can silently go missing.
#pragma once

#include "py/compat.h"

// Declares `PyTypeObject* getter()` inside namespace `ns`, reopening that namespace at each use.
// Two classes may share a getter name in different namespaces: `kestrun::h1::codec_type`,
// `kestrun::h2::codec_type` and `kestrun::ws_py::codec_type` are three separate declarations.
#define KESTRUN_CLASS(ns, getter) \
  namespace ns {                  \
  PyTypeObject* getter();         \
  }
// The same for a module-level function: it declares `PyMethodDef* getter()`. For example,
// `ws_py::accept_key_def` is defined in src/ws/handshake.cpp, where it returns the address of a
// static PyMethodDef.
#define KESTRUN_FUNCTION(ns, getter) \
  namespace ns {                     \
  PyMethodDef* getter();           \
  }

// Each entry expands to a declaration only. Both macros are undefined after the list, so any file
// that includes this header can use the names `KESTRUN_CLASS` and `KESTRUN_FUNCTION` for its own
// purposes.
KESTRUN_CLASS(kestrun::http_py, header_map_type)
KESTRUN_FUNCTION(kestrun::http_py, http_date_def)
KESTRUN_FUNCTION(kestrun::http_py, uri_parts_def)
KESTRUN_FUNCTION(kestrun::http_py, redact_url_def)
KESTRUN_CLASS(kestrun::h2, codec_type)
KESTRUN_CLASS(kestrun::h2, frame_headers_type)
KESTRUN_CLASS(kestrun::h2, frame_data_type)
KESTRUN_CLASS(kestrun::h2, frame_settings_type)
KESTRUN_CLASS(kestrun::h2, frame_window_update_type)
KESTRUN_CLASS(kestrun::h2, frame_ping_type)
KESTRUN_CLASS(kestrun::h2, frame_goaway_type)
KESTRUN_CLASS(kestrun::h2, frame_rst_stream_type)
KESTRUN_CLASS(kestrun::h2, frame_priority_type)
KESTRUN_CLASS(kestrun::h2, frame_stream_error_type)
KESTRUN_CLASS(kestrun::h2, stream_state_type)
KESTRUN_CLASS(kestrun::h2, flow_control_type)
KESTRUN_CLASS(kestrun::h2, content_length_type)
KESTRUN_CLASS(kestrun::h2, data_frame_budget_type)
KESTRUN_CLASS(kestrun::h2, streams_type)
KESTRUN_CLASS(kestrun::h2, stopped_type)
KESTRUN_CLASS(kestrun::h2, recv_headers_verdict_type)
KESTRUN_CLASS(kestrun::h2, recv_data_verdict_type)
KESTRUN_CLASS(kestrun::h2, send_verdict_type)
KESTRUN_CLASS(kestrun::h2, reset_verdict_type)
KESTRUN_CLASS(kestrun::h2, reason_type)
KESTRUN_CLASS(kestrun::h1, codec_type)
KESTRUN_CLASS(kestrun::h1, response_head_type)
KESTRUN_CLASS(kestrun::h1, request_head_type)
KESTRUN_CLASS(kestrun::h1, body_decoder_type)
KESTRUN_CLASS(kestrun::h1, server_state_type)
KESTRUN_CLASS(kestrun::h1, client_state_type)
KESTRUN_CLASS(kestrun::latch, once_latch_type)
KESTRUN_CLASS(kestrun::proxy_py, proxy_matcher_type)
KESTRUN_CLASS(kestrun::proxy_py, proxy_intercept_type)
KESTRUN_CLASS(kestrun::ws_py, codec_type)
KESTRUN_FUNCTION(kestrun::ws_py, accept_key_def)
KESTRUN_FUNCTION(kestrun::ws_py, deflate_offer_def)
KESTRUN_FUNCTION(kestrun::ws_py, deflate_accept_def)
KESTRUN_FUNCTION(kestrun::ws_py, deflate_response_def)

#undef KESTRUN_CLASS
#undef KESTRUN_FUNCTION
