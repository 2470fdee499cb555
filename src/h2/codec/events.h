// The HTTP/2 frame layer's Python face shared by its owners (H2Codec and H2Streams): the frame
// event classes, H2Reason and the H2UserError kinds.
#pragma once

#include "py/args.h"
#include "py/compat.h"
#include "py/lock.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/http2/codec.h"

namespace kestrun::h2 {

PyTypeObject* codec_type();
PyTypeObject* frame_headers_type();
PyTypeObject* frame_data_type();
PyTypeObject* frame_settings_type();
PyTypeObject* frame_window_update_type();
PyTypeObject* frame_ping_type();
PyTypeObject* frame_goaway_type();
PyTypeObject* frame_rst_stream_type();
PyTypeObject* frame_priority_type();
PyTypeObject* frame_stream_error_type();
PyTypeObject* reason_type();

// ---- event layouts, for the owners' recv_* methods that take events back ----

struct HeadersFields {
  py::PyRef method, scheme, authority, path, protocol;  // str; empty when the pseudo-header is absent
  py::PyRef headers;                          // the HeaderMap of regular fields
  std::optional<std::uint32_t> status;
  std::optional<std::uint64_t> content_length;
  std::uint32_t stream_id = 0;
  bool end_stream = false;
  bool end_headers = true;
  bool content_length_invalid = false;
  bool is_informational = false;
  bool too_large = false;  // over a server's request-head limits (read by H2Streams.recv_headers)
  bool connect = false;    // :method is CONNECT (the extended CONNECT rule)
};

struct DataFields {
  py::PyRef data;  // bytes
  std::uint32_t stream_id = 0;
  std::uint32_t flow_controlled_len = 0;
  std::uint32_t padding = 0;
  bool end_stream = false;
};

struct SettingsFields {
  std::optional<std::uint32_t> header_table_size, max_concurrent_streams, initial_window_size, max_frame_size,
      max_header_list_size;
  std::optional<bool> enable_push;
  std::optional<bool> enable_connect_protocol;
  bool ack = false;
};

struct WindowUpdateFields {
  std::uint32_t stream_id = 0;
  std::uint32_t increment = 0;
};

struct PingFields {
  py::PyRef data;  // 8 bytes
  bool ack = false;
};

struct GoAwayFields {
  py::PyRef debug_data;  // bytes
  std::uint32_t last_stream_id = 0;
  std::uint32_t error_code = 0;
};

struct RstStreamFields {
  std::uint32_t stream_id = 0;
  std::uint32_t error_code = 0;
};

struct PriorityFields {
  std::uint32_t stream_id = 0;
};

struct StreamErrorFields {
  std::uint32_t stream_id = 0;
  std::uint32_t error_code = 0;
};

// Events are immutable after creation: their fields may be read without any lock.
template <typename Fields>
struct EventObject {
  PyObject ob_base;
  Fields state;
};

// The class of events with these fields (H2FrameHeaders for HeadersFields, ...).
template <typename Fields>
PyTypeObject* event_type();
template <>
PyTypeObject* event_type<HeadersFields>();
template <>
PyTypeObject* event_type<DataFields>();
template <>
PyTypeObject* event_type<SettingsFields>();
template <>
PyTypeObject* event_type<WindowUpdateFields>();
template <>
PyTypeObject* event_type<PingFields>();
template <>
PyTypeObject* event_type<GoAwayFields>();
template <>
PyTypeObject* event_type<RstStreamFields>();
template <>
PyTypeObject* event_type<PriorityFields>();
template <>
PyTypeObject* event_type<StreamErrorFields>();

template <typename Fields>
const Fields& event_fields(PyObject* event) {
  return reinterpret_cast<EventObject<Fields>*>(event)->state;
}

template <typename Fields>
bool is_event(PyObject* obj) {
  PyTypeObject* t = event_type<Fields>();
  return t != nullptr && Py_IS_TYPE(obj, t);
}

// A parameter that takes one event class: `arg.fields` are the event's fields; any other object
// raises the standard conversion TypeError naming the class.
template <typename Fields>
struct EventArg {
  PyObject* object = nullptr;
  const Fields* fields = nullptr;
};

// Builds the list of event objects for `events`, in order, while the owner's lock is held (the
// views inside the events point into the decoder's buffers). The events are consumed: header
// blocks move into their HeaderMaps. On failure returns nullptr with an exception set, and hands
// whatever was built to `tx`, to be released after the lock is let go.
PyObject* build_event_list(std::vector<http2::Event>& events, py::Transition& tx);

}  // namespace kestrun::h2

namespace kestrun::py {
template <typename Fields>
struct Converter<h2::EventArg<Fields>> {
  static bool convert(PyObject* given, h2::EventArg<Fields>& out) {
    if (given == nullptr || !h2::is_event<Fields>(given)) {
      PyTypeObject* t = h2::event_type<Fields>();
      if (t == nullptr) return false;
      const char* dot = std::strrchr(t->tp_name, '.');  // "kestrun._kestrun.H2FrameHeaders"
      raise_not_instance(given, dot != nullptr ? dot + 1 : t->tp_name);
      return false;
    }
    out.object = given;
    out.fields = &h2::event_fields<Fields>(given);
    return true;
  }
};
}  // namespace kestrun::py
