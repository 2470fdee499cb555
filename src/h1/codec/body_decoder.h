#pragma once

#include "py/args.h"
#include "py/lock.h"

#include "engine/http1/body_decoder.h"

#include <string>
#include <string_view>

namespace kestrun::h1 {

PyTypeObject* body_decoder_type();
bool is_body_decoder(PyObject* obj);
// Appends bytes to a decoder's buffer under its lock (H1Codec.take_body_into, the server state).
void body_decoder_feed(PyObject* decoder, std::string_view bytes);
// A new H1BodyDecoder holding `decoder`.
PyObject* new_body_decoder(http1::BodyDecoder decoder);
// The decoder object's state: lock it before touching the decoder.
struct DecoderCore {
  py::StateLock& lock;
  http1::BodyDecoder& decoder;
};
DecoderCore decoder_core(PyObject* decoder);

// The `decoder` parameter type: an H1BodyDecoder, else the standard conversion TypeError.
struct BodyDecoderArg {
  PyObject* object = nullptr;
};

}  // namespace kestrun::h1

namespace kestrun::py {
template <>
struct Converter<h1::BodyDecoderArg> {
  static bool convert(PyObject* given, h1::BodyDecoderArg& out) {
    if (given == nullptr || !h1::is_body_decoder(given)) {
      raise_not_instance(given, "H1BodyDecoder");
      return false;
    }
    out.object = given;
    return true;
  }
};
}  // namespace kestrun::py
