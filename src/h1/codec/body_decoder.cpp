// H1BodyDecoder: one received HTTP/1 body, decoded under the object's lock.
#include "h1/codec/body_decoder.h"

#include "errors/errors.h"
#include "h1/errors/errors.h"
#include "http/header_map.h"
#include "py/lock.h"
#include "py/props.h"
#include "py/types.h"

#include "engine/http1/body_decoder.h"

#include <cstring>
#include <string_view>
#include <vector>

namespace kestrun::h1 {
namespace {

using py::Transition;

// Python object layout of H1BodyDecoder. The nested State is built by py::allocate from the
// decoder given to construct or new_body_decoder, and torn down through py::deallocate in the
// dealloc slot.
struct BodyDecoderObject {
  PyObject ob_base;
  struct State {
    explicit State(http1::BodyDecoder d) : decoder(std::move(d)) {}
    py::StateLock lock{py::LockRank::kDecoder};  // taken inside a server state's (and codec's) lock
    http1::BodyDecoder decoder;
    std::vector<std::string_view> pieces;  // feed_and_decode's views, reused
  } state;
};

// Unchecked cast: callers must pass an H1BodyDecoder. The Python methods get one through the
// type's own slots, and body_decoder_feed's callers get one through the BodyDecoderArg converter.
BodyDecoderObject::State& st(PyObject* self) { return reinterpret_cast<BodyDecoderObject*>(self)->state; }

// kind names the framing and is resolved by http1::BodyDecoder::from_kind; length defaults to 0
// per the signature in kDoc.
PyObject* construct(PyTypeObject* type, py::Text kind, std::uint64_t length) {
  return reinterpret_cast<PyObject*>(
      py::allocate<BodyDecoderObject>(type, http1::BodyDecoder::from_kind(kind.utf8, length)));
}

// Appending may allocate, so it runs inside guard_alloc; the bytes are only stored, and decoding
// waits for decode or feed_and_decode.
PyObject* feed(PyObject* self, py::Bytes data) {
  auto& s = st(self);
  return py::guard_alloc([&]() -> PyObject* {
    Transition tx(s.lock);
    s.decoder.feed(data.data);
    Py_RETURN_NONE;
  });
}

PyObject* mark_eof(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  s.decoder.mark_eof();
  Py_RETURN_NONE;
}

// Returns bytes for data, and None both when more input is needed and when the body is done; a
// caller tells the two apart with is_complete.
PyObject* decode(PyObject* self) {
  auto& s = st(self);
  http1::BodyIoKind io_kind;
  std::string message;
  {
    Transition tx(s.lock);
    http1::DecodeResult r = s.decoder.decode();
    switch (r.status) {
      case http1::DecodeStatus::kData:
        return PyBytes_FromStringAndSize(r.data.data(), static_cast<Py_ssize_t>(r.data.size()));
      case http1::DecodeStatus::kNeedMore:
      case http1::DecodeStatus::kComplete:
        Py_RETURN_NONE;
      case http1::DecodeStatus::kError:
        break;
    }
    // The error details are copied out while the lock is still held. The exception is then raised
    // after the lock is dropped.
    io_kind = s.decoder.error_io_kind();
    message = s.decoder.error_message();
  }
  return raise_body_error(io_kind, message);
}

// One call per transport read: the body bytes of `data` (and of anything buffered before it) as one
// bytes object, decoded straight from `data`; the caller's object itself when it is all body.
PyObject* feed_and_decode(PyObject* self, py::Bytes data) {
  auto& s = st(self);
  return py::guard_alloc([&]() -> PyObject* {
    http1::BodyIoKind io_kind;
    std::string message;
    {
      Transition tx(s.lock);
      PyObject* out = nullptr;
      bool failed = false;
      // Cleared on each call, so views left over from an earlier read are never joined into this
      // one.
      s.pieces.clear();
      // The first callback collects each decoded piece as a view. The second is called from inside
      // decode_through while those views are still valid, and joins them into one bytes object.
      const http1::DecodeStatus status = s.decoder.decode_through(
          data.data, [&](std::string_view piece) { s.pieces.push_back(piece); },
          [&] {
            if (s.pieces.empty()) return;
            // Pieces that run back to back over the whole read are the read itself.
            std::size_t total = 0;
            // For a 10-byte read decoded as pieces at offsets 0 (4 bytes) and 4 (6 bytes), whole
            // stays true and total reaches 10. If a chunk-size line sits between the pieces, the
            // second piece's start does not match the running total, and the bytes are copied
            // instead.
            bool whole = s.pieces[0].data() == data.data.data();
            for (std::string_view p : s.pieces) {
              whole = whole && p.data() == data.data.data() + total;
              total += p.size();
            }
            if (whole && total == data.data.size()) {
              out = Py_NewRef(data.object);  // every byte is body: no copy
              return;
            }
            // Copy path: one bytes object sized to the sum of the pieces, filled in order.
            out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total));
            if (out == nullptr) {
              failed = true;
              return;
            }
            char* at = PyBytes_AS_STRING(out);
            for (std::string_view p : s.pieces) {
              std::memcpy(at, p.data(), p.size());
              at += p.size();
            }
          });
      // PyBytes_FromStringAndSize has already set MemoryError.
      if (failed) return nullptr;
      // Data decoded before a framing error is handed out; the error comes with the next call.
      if (out != nullptr) return out;
      // No body bytes in this read, and no error: more input is needed or the body is complete.
      if (status != http1::DecodeStatus::kError) Py_RETURN_NONE;
      io_kind = s.decoder.error_io_kind();
      message = s.decoder.error_message();
    }
    // Raised outside the lock, with the io_kind and message copied above.
    return raise_body_error(io_kind, message);
  });
}

// Returns None when the decoder has no trailer fields. Otherwise the fields are copied into a
// HeaderMap under the lock, and the Python wrapper is built after the lock is released.
PyObject* take_trailers(PyObject* self) {
  auto& s = st(self);
  return py::guard_alloc([&]() -> PyObject* {
    http::HeaderMap map;
    {
      Transition tx(s.lock);
      std::span<const http::Field> fields = s.decoder.take_trailers();
      if (fields.empty()) Py_RETURN_NONE;
      // Trailer names were checked as tokens by the trailer parse: fold them while copying.
      if (!map.add_folding(fields)) {
        // add_folding refused a name; the caller sees a ValueError with the header map's message.
        return errors::raise_header_map_full();
      }
    }
    return http_py::new_header_map(std::move(map));
  });
}

PyObject* is_complete(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  return py::to_bool(s.decoder.is_complete());
}

// Bytes held by the decoder that have not yet been decoded, read under the lock.
PyObject* buffered(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  return PyLong_FromSize_t(s.decoder.buffered());
}

// Serves as the type's docstring and is handed to new_from_signature together with construct to
// build objects from tp_new's arguments.
constexpr const char kDoc[] =
    "H1BodyDecoder(kind, length=0)\n--\n\n"
    "Decodes one received HTTP/1 message body: a declared length, chunked (with trailers), or\n"
    "close-delimited. Feed received bytes, call decode() until it returns None.";
constexpr py::FixedString kClass = "H1BodyDecoder";

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::new_from_signature<kDoc, &construct>(type, args, kwargs);
}

PyMethodDef kMethods[] = {
    py::method_def<kClass, KESTRUN_DOC("feed($self, data)", "Append received bytes."), &feed>(),
    py::method_def<kClass, KESTRUN_DOC("mark_eof($self)", "Record that the transport reached end of file."),
                   &mark_eof>(),
    py::method_def<kClass, KESTRUN_DOC("decode($self)",
                                  "The next piece of body data, or None (need more, or complete)."),
                   &decode>(),
    py::method_def<kClass, KESTRUN_DOC("feed_and_decode($self, data)",
                                       "Feed one read; every body byte it completes as one bytes, or None."),
                   &feed_and_decode>(),
    py::method_def<kClass, KESTRUN_DOC("take_trailers($self)",
                                  "The trailers of a complete chunked body as a HeaderMap, once; else None."),
                   &take_trailers>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kProps[] = {
    py::property_def<&is_complete>("is_complete", "The body has been fully decoded."),
    py::property_def<&buffered>("buffered", "Bytes received and not yet decoded."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::deallocate<BodyDecoderObject>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kProps},
    {0, nullptr},
};

// Registered under the module's dotted name; py::kFinalTypeFlags is applied to the type.
PyType_Spec kSpec = {"kestrun._kestrun.H1BodyDecoder", sizeof(BodyDecoderObject), 0, py::kFinalTypeFlags,
                     kSlots};
// The heap type is created from kSpec on the first g_type.get().
py::LazyType g_type(&kSpec);

}  // namespace

PyTypeObject* body_decoder_type() { return g_type.get(); }

// False both for other objects and when the type could not be created.
bool is_body_decoder(PyObject* obj) {
  PyTypeObject* t = g_type.get();
  return t != nullptr && PyObject_TypeCheck(obj, t);
}

// Has no type check and no guard_alloc of its own: an allocation failure reaches the caller, and
// take_body_into runs it inside guard_alloc.
void body_decoder_feed(PyObject* decoder, std::string_view bytes) {
  auto& s = st(decoder);
  Transition tx(s.lock);
  s.decoder.feed(bytes);
}

}  // namespace kestrun::h1

namespace kestrun::h1 {

// Returns nullptr with the type-creation exception set when the type cannot be built.
PyObject* new_body_decoder(http1::BodyDecoder decoder) {
  PyTypeObject* type = g_type.get();
  if (type == nullptr) return nullptr;
  return reinterpret_cast<PyObject*>(py::allocate<BodyDecoderObject>(type, std::move(decoder)));
}

// The references point into the object and stay valid only while it lives; the caller takes lock
// before using decoder.
DecoderCore decoder_core(PyObject* decoder) {
  auto& s = st(decoder);
  return {s.lock, s.decoder};
}

}  // namespace kestrun::h1
