// What the HTTP/1 server connection state needs of the codec object it owns: its lock and engine
// codec (taken inside the state's own lock) and the head objects a parse builds.
#pragma once

#include "py/args.h"
#include "py/lock.h"

#include <span>
#include <vector>

#include "engine/http/field.h"
#include "engine/http1/codec.h"

namespace kestrun::h1 {

PyTypeObject* codec_type();
bool is_codec(PyObject* obj);

// The codec object's state: lock it before touching the codec or the field scratch.
struct CodecCore {
  py::StateLock& lock;
  http1::Codec& codec;
  std::vector<http::Field>& fields;  // reused by every head parse
};
CodecCore codec_core(PyObject* codec);

// A new H1RequestHead from a parse's views (call before the parse's receipt is committed).
PyObject* new_request_head(const http1::ParsedRequestHead& head, std::span<const http::Field> fields);

// The `codec` parameter type: an H1Codec, else the standard conversion TypeError.
struct CodecArg {
  PyObject* object = nullptr;
};

}  // namespace kestrun::h1

namespace kestrun::py {
template <>
struct Converter<h1::CodecArg> {
  static bool convert(PyObject* given, h1::CodecArg& out) {
    if (given == nullptr || !h1::is_codec(given)) {
      raise_not_instance(given, "H1Codec");
      return false;
    }
    out.object = given;
    return true;
  }
};
}  // namespace kestrun::py
