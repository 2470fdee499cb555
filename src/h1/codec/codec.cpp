// H1Codec and the parsed head objects H1RequestHead and H1ResponseHead.
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "h1/codec/body_decoder.h"
#include "h1/codec/codec.h"
#include "h1/errors/errors.h"
#include "http/header_map.h"
#include "http/words.h"
#include "py/args.h"
#include "py/lock.h"
#include "py/once.h"
#include "py/props.h"
#include "py/types.h"

#include "engine/http/header_map.h"
#include "engine/http1/codec.h"

namespace kestrun::h1 {
namespace {

using py::Transition;

// ---- shared strings: created once per process, handed out by reference ----

// Methods are shared with HTTP/2 (http/words.h); these are HTTP/1's own.
struct Vocabulary {
  // Interned str for each body kind, indexed by the enum value. Every head object borrows one of
  // these rather than making its own.
  std::array<PyObject*, http1::kBodyKindCount> body_kinds{};  // by http1::BodyKind
  PyObject* chunked_terminator = nullptr;                     // b"0\r\n\r\n"
};

py::ProcessOnce<const Vocabulary> g_vocabulary;

// Built once and kept for the process. Allocation failure inside the builder is turned into a
// Python exception by guard_alloc, and a null from either allocation yields nullptr.
const Vocabulary* vocabulary() {
  return g_vocabulary.get([]() -> const Vocabulary* {
    return py::guard_alloc([]() -> const Vocabulary* {
      auto* v = new Vocabulary;  // lives for the rest of the process, like the objects it holds
      for (std::size_t i = 0; i < v->body_kinds.size(); ++i) {
        // Copied into a std::string for the NUL terminator that PyUnicode_InternFromString needs.
        const std::string name(http1::body_kind_name(static_cast<http1::BodyKind>(i)));
        if (!(v->body_kinds[i] = PyUnicode_InternFromString(name.c_str()))) return nullptr;
      }
      v->chunked_terminator = PyBytes_FromStringAndSize(http1::kChunkedTerminator.data(),
                                                        static_cast<Py_ssize_t>(http1::kChunkedTerminator.size()));
      return v->chunked_terminator != nullptr ? v : nullptr;
    });
  });
}

// surrogateescape maps bytes that are not valid UTF-8 to lone surrogates instead of failing, so a
// target or header with raw high bytes still becomes a str that can be encoded back to the same
// bytes.
PyObject* ascii_or_utf8(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
}

PyObject* bytes_of(std::string_view s) {
  return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// ---- head objects ----

struct RequestHeadObject {
  PyObject ob_base;
  struct State {
    // content_length is None for chunked and close-delimited bodies, an int otherwise (see
    // content_length_of).
    py::PyRef method, target, headers, body_kind, content_length;
    bool keep_alive, expect_continue, is_upgrade, http10, allow_trailers;
  } state;
};

struct ResponseHeadObject {
  PyObject ob_base;
  struct State {
    py::PyRef headers, body_kind, content_length;
    std::uint16_t status;
    bool keep_alive, is_upgrade, http10;
  } state;
};

// The same unchecked cast as st(): it is used only by getters and repr slots registered on the
// matching type.
template <typename Obj>
typename Obj::State& head_state(PyObject* self) {
  return reinterpret_cast<Obj*>(self)->state;
}

// Property getter generated per field: returns a new reference to the stored object on each read.
template <typename Obj, py::PyRef Obj::State::*Field>
PyObject* head_ref(PyObject* self) {
  return (head_state<Obj>(self).*Field).new_ref();
}
// Property getter generated per bool field, returned as True or False.
template <typename Obj, bool Obj::State::*Field>
PyObject* head_flag(PyObject* self) {
  return py::to_bool(head_state<Obj>(self).*Field);
}

PyObject* response_status(PyObject* self) { return PyLong_FromLong(head_state<ResponseHeadObject>(self).status); }

// %R formats method and target with repr; %U needs a str, which body_kind always is because it
// comes from the interned vocabulary.
PyObject* request_repr(PyObject* self) {
  auto& s = head_state<RequestHeadObject>(self);
  return PyUnicode_FromFormat("H1RequestHead(method=%R, target=%R, body_kind=%U)", s.method.get(), s.target.get(),
                              s.body_kind.get());
}

PyObject* response_repr(PyObject* self) {
  auto& s = head_state<ResponseHeadObject>(self);
  // status is widened to int because %d reads an int from the variadic arguments.
  return PyUnicode_FromFormat("H1ResponseHead(status=%d, body_kind=%U, keep_alive=%s)", int(s.status),
                              s.body_kind.get(), s.keep_alive ? "true" : "false");
}

PyGetSetDef kRequestProps[] = {
    py::property_def<&head_ref<RequestHeadObject, &RequestHeadObject::State::method>>("method"),
    py::property_def<&head_ref<RequestHeadObject, &RequestHeadObject::State::target>>("target"),
    py::property_def<&head_flag<RequestHeadObject, &RequestHeadObject::State::keep_alive>>("keep_alive"),
    py::property_def<&head_ref<RequestHeadObject, &RequestHeadObject::State::headers>>("headers"),
    py::property_def<&head_ref<RequestHeadObject, &RequestHeadObject::State::body_kind>>("body_kind"),
    py::property_def<&head_ref<RequestHeadObject, &RequestHeadObject::State::content_length>>("content_length"),
    py::property_def<&head_flag<RequestHeadObject, &RequestHeadObject::State::expect_continue>>("expect_continue"),
    py::property_def<&head_flag<RequestHeadObject, &RequestHeadObject::State::is_upgrade>>("is_upgrade"),
    py::property_def<&head_flag<RequestHeadObject, &RequestHeadObject::State::http10>>("http10"),
    py::property_def<&head_flag<RequestHeadObject, &RequestHeadObject::State::allow_trailers>>("allow_trailers"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kResponseProps[] = {
    py::property_def<&response_status>("status"),
    py::property_def<&head_flag<ResponseHeadObject, &ResponseHeadObject::State::keep_alive>>("keep_alive"),
    py::property_def<&head_ref<ResponseHeadObject, &ResponseHeadObject::State::headers>>("headers"),
    py::property_def<&head_ref<ResponseHeadObject, &ResponseHeadObject::State::body_kind>>("body_kind"),
    py::property_def<&head_ref<ResponseHeadObject, &ResponseHeadObject::State::content_length>>("content_length"),
    py::property_def<&head_flag<ResponseHeadObject, &ResponseHeadObject::State::is_upgrade>>("is_upgrade"),
    py::property_def<&head_flag<ResponseHeadObject, &ResponseHeadObject::State::http10>>("http10"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No tp_new slot: these objects come only from new_request_head and new_response_head, never from
// calling the type.
PyType_Slot kRequestSlots[] = {
    {Py_tp_doc, const_cast<char*>("A parsed HTTP/1 request head (the event `receive_request_head` yields).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::deallocate<RequestHeadObject>)},
    {Py_tp_getset, kRequestProps},
    {Py_tp_repr, reinterpret_cast<void*>(&request_repr)},
    {0, nullptr},
};
PyType_Slot kResponseSlots[] = {
    {Py_tp_doc, const_cast<char*>("A parsed HTTP/1 response head (the event `receive_head` yields).")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::deallocate<ResponseHeadObject>)},
    {Py_tp_getset, kResponseProps},
    {Py_tp_repr, reinterpret_cast<void*>(&response_repr)},
    {0, nullptr},
};
PyType_Spec kRequestSpec = {"kestrun._kestrun.H1RequestHead", sizeof(RequestHeadObject), 0,
                            py::kNoConstructorFlags, kRequestSlots};
PyType_Spec kResponseSpec = {"kestrun._kestrun.H1ResponseHead", sizeof(ResponseHeadObject), 0,
                             py::kNoConstructorFlags, kResponseSlots};
py::LazyType g_request_type(&kRequestSpec);
py::LazyType g_response_type(&kResponseSpec);

// Builds the header map of a parsed head; the tokenizer already checked every name is a token.
PyObject* headers_of(std::span<const http::Field> fields) {
  http::HeaderMap map;  // add_folding sizes every buffer once
  // A map that refuses a name turns a successful parse into a ValueError for the caller.
  if (!map.add_folding(fields)) {
    return errors::raise_header_map_full();
  }
  return http_py::new_header_map(std::move(map));
}

// A chunked body or one ending at close has no length, so the result is None; for any other kind
// the parsed value is returned, e.g. 42 for a Content-Length of 42.
PyObject* content_length_of(http1::BodyKind kind, std::uint64_t length) {
  if (kind == http1::BodyKind::kChunked || kind == http1::BodyKind::kClose) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(length);
}

// All four values are built before the object is allocated and are checked together. A null from
// any one returns nullptr with its exception set, and the refs already built are dropped with
// their PyRef.
PyObject* new_request_head(const Vocabulary& vocab, const http1::ParsedRequestHead& h,
                           std::span<const http::Field> fields) {
  PyTypeObject* type = g_request_type.get();
  if (type == nullptr) return nullptr;
  py::PyRef method = py::PyRef::steal(http_py::method_str(h.method));
  py::PyRef target;
  // When the target's canonical form is its text, that text is decoded directly; otherwise the
  // canonical form is first built into a std::string.
  if (h.target.canonical_is_text()) {
    target = py::PyRef::steal(ascii_or_utf8(h.target.text()));
  } else {
    std::string text = h.target.canonical();
    target = py::PyRef::steal(ascii_or_utf8(text));
  }
  py::PyRef headers = py::PyRef::steal(headers_of(fields));
  py::PyRef length = py::PyRef::steal(content_length_of(h.body_kind, h.content_length));
  if (!method || !target || !headers || !length) return nullptr;
  auto* obj = py::allocate<RequestHeadObject>(type);
  if (obj == nullptr) return nullptr;
  auto& s = obj->state;
  s.method = std::move(method);
  s.target = std::move(target);
  s.headers = std::move(headers);
  // Borrows the shared interned name, so repeated heads of one kind hold the same str.
  s.body_kind = py::PyRef::borrow(vocab.body_kinds[static_cast<std::size_t>(h.body_kind)]);
  s.content_length = std::move(length);
  s.keep_alive = h.keep_alive;
  s.expect_continue = h.expect_continue;
  s.is_upgrade = h.is_upgrade;
  s.http10 = h.http10;
  s.allow_trailers = h.allow_trailers;
  return reinterpret_cast<PyObject*>(obj);
}

// Client-side counterpart of new_request_head: a status instead of a method and target, and no
// expect_continue or allow_trailers.
PyObject* new_response_head(const Vocabulary& vocab, const http1::ParsedResponseHead& h,
                            std::span<const http::Field> fields) {
  PyTypeObject* type = g_response_type.get();
  if (type == nullptr) return nullptr;
  py::PyRef headers = py::PyRef::steal(headers_of(fields));
  py::PyRef length = py::PyRef::steal(content_length_of(h.body_kind, h.content_length));
  if (!headers || !length) return nullptr;
  auto* obj = py::allocate<ResponseHeadObject>(type);
  if (obj == nullptr) return nullptr;
  auto& s = obj->state;
  s.headers = std::move(headers);
  s.body_kind = py::PyRef::borrow(vocab.body_kinds[static_cast<std::size_t>(h.body_kind)]);
  s.content_length = std::move(length);
  s.status = h.status;
  s.keep_alive = h.keep_alive;
  s.is_upgrade = h.is_upgrade;
  s.http10 = h.http10;
  return reinterpret_cast<PyObject*>(obj);
}

// ---- H1Codec ----

struct CodecObject {
  PyObject ob_base;
  struct State {
    explicit State(const http1::CodecOptions& options) : codec(options) {}
    py::StateLock lock{py::LockRank::kCodec};  // taken inside a server state's lock
    http1::Codec codec;
    std::vector<http::Field> fields;  // reused by every head parse
  } state;
};

// Unchecked cast, valid only for H1Codec objects; codec_core relies on its caller having checked
// with is_codec.
CodecObject::State& st(PyObject* self) { return reinterpret_cast<CodecObject*>(self)->state; }


// A new bytes of exactly `size` bytes filled by `write(char*)`.
template <typename Write>
PyObject* exact_bytes(std::size_t size, Write&& write) {
  // Py_ssize_t is signed, so a size above its maximum would turn negative when cast; this case is
  // reported as OverflowError instead.
  if (size > static_cast<std::size_t>(std::numeric_limits<Py_ssize_t>::max())) {
    PyErr_SetString(PyExc_OverflowError, "bytes size does not fit Py_ssize_t");
    return nullptr;
  }
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  // write runs only on a freshly allocated buffer of exactly size bytes and must fill all of them.
  if (out != nullptr) write(PyBytes_AS_STRING(out));
  return out;
}

// A None max_headers keeps CodecOptions' default. A None max_buf_size takes kDefaultMaxBufSize,
// and any value under kMinMaxBufSize is refused with ValueError before the object exists.
PyObject* construct(PyTypeObject* type, std::optional<std::uint64_t> max_headers, bool ignore_invalid_headers,
                    bool title_case_headers, bool date_header, std::optional<std::uint64_t> max_buf_size) {
  http1::CodecOptions options;
  if (max_headers) options.max_headers = static_cast<std::size_t>(*max_headers);
  options.ignore_invalid_headers = ignore_invalid_headers;
  options.title_case_headers = title_case_headers;
  options.date_header = date_header;
  options.max_buf_size = max_buf_size ? static_cast<std::size_t>(*max_buf_size) : http1::kDefaultMaxBufSize;
  if (options.max_buf_size < http1::kMinMaxBufSize) {
    PyErr_SetString(PyExc_ValueError, "the max_buf_size cannot be smaller than 8192");
    return nullptr;
  }
  return py::guard_alloc([&] { return reinterpret_cast<PyObject*>(py::allocate<CodecObject>(type, options)); });
}

PyObject* reset(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  s.codec.reset();
  Py_RETURN_NONE;
}

PyObject* feed(PyObject* self, py::Bytes data) {
  auto& s = st(self);
  return py::guard_alloc([&]() -> PyObject* {
    Transition tx(s.lock);
    s.codec.feed(data.data);
    Py_RETURN_NONE;
  });
}

PyObject* continue_response(PyObject*) { return bytes_of(http1::kContinueResponse); }

// Static helper that reads only the map. Each Connection value is tested on its own as a
// one-element list, and one "close" is enough: values "keep-alive" and "close" give True.
PyObject* connection_close(PyObject*, http_py::HeaderMapArg headers) {
  // Reads the map under its own lock only.
  bool close = false;
  headers.map.for_each_value_of("connection", [&](std::string_view v) {
    std::string_view one[] = {v};
    close = close || http1::connection_close(one);
  });
  return py::to_bool(close);
}

PyObject* serialize_request(PyObject* self, py::Text method_text, py::Text url, http_py::HeaderFields& headers,
                            bool http10, std::optional<std::uint64_t> content_length, bool chunked) {
  // Method and URL are validated before the lock is taken, so bad input raises ValueError without
  // touching the codec's state.
  std::optional<http::Method> method = http::Method::parse(method_text.utf8);
  if (!method) {
    PyErr_Format(PyExc_ValueError, "invalid method: %s", std::string(http::kInvalidMethodReason).c_str());
    return nullptr;
  }
  http::Uri uri;
  if (http::UriError e = http::Uri::parse(url.utf8, uri); e != http::UriError::kNone) {
    PyErr_Format(PyExc_ValueError, "invalid url: %s", std::string(http::uri_error_reason(e)).c_str());
    return nullptr;
  }
  return py::guard_alloc([&]() -> PyObject* {
    std::span<const http::Field> fields = headers.fields;
    auto& s = st(self);
    Transition tx(s.lock);
    s.codec.encode_request(*method, uri, fields, http1::RequestHeadOptions{http10, content_length, chunked});
    // head_bytes views the codec's buffer, so it is copied into bytes while the lock is still
    // held.
    return bytes_of(s.codec.head_bytes());
  });
}

PyObject* serialize_response(PyObject* self, std::uint16_t status, http_py::HeaderFields& headers,
                             bool keep_alive, bool http10, std::optional<std::uint64_t> content_length,
                             bool chunked) {
  // A status that StatusCode::from_u16 rejects raises ValueError before the codec is touched.
  std::optional<http::StatusCode> code = http::StatusCode::from_u16(status);
  if (!code) {
    PyErr_Format(PyExc_ValueError, "invalid status: %s", std::string(http::kInvalidStatusReason).c_str());
    return nullptr;
  }
  return py::guard_alloc([&]() -> PyObject* {
    std::span<const http::Field> fields = headers.fields;
    std::optional<http1::UserError> error;
    auto& s = st(self);
    {
      Transition tx(s.lock);
      error = s.codec.encode_response(*code, fields, keep_alive, http10, content_length, chunked);
      if (!error) return bytes_of(s.codec.head_bytes());
    }
    // A framing conflict found by encode_response is raised as H1UserError after the lock is
    // released.
    return raise_user_error(*error);
  });
}

PyObject* serialize_data(PyObject* self, py::Bytes chunk) {
  // An empty chunk is returned as it is, so it succeeds even when no encoder exists.
  if (chunk.data.empty()) return Py_NewRef(chunk.object);  // no lock, no encoder needed
  auto& s = st(self);
  Transition tx(s.lock);
  if (!s.codec.has_encoder()) {
    PyErr_SetString(PyExc_ValueError, "serialize_data with no request in flight");
    return nullptr;
  }
  http1::FramedChunk framed = s.codec.frame(chunk.data);
  // When framing adds nothing, the caller's own object is returned; otherwise the framed bytes are
  // copied under the lock.
  if (framed.is_passthrough()) return Py_NewRef(chunk.object);
  return exact_bytes(framed.size(), [&](char* out) { framed.write(out); });
}

// Maps an end result to bytes: an empty bytes when the framing needs no end, the shared chunked
// terminator when a chunked body ends without trailers, and a fresh copy of the trailer block
// otherwise.
PyObject* end_result(const http1::EndResult& r) {
  if (r.error) return raise_user_error(*r.error);
  switch (r.end.kind) {
    case http1::BodyEndKind::kNothing:
      return PyBytes_FromStringAndSize(nullptr, 0);
    case http1::BodyEndKind::kTerminator: {
      const Vocabulary* vocab = vocabulary();
      return vocab ? Py_NewRef(vocab->chunked_terminator) : nullptr;
    }
    case http1::BodyEndKind::kTrailers:
      break;
  }
  return exact_bytes(r.end.size(), [&](char* out) { r.end.write(out); });
}

PyObject* serialize_end(PyObject* self) {
  auto& s = st(self);
  http1::EndResult r;
  {
    Transition tx(s.lock);
    r = s.codec.end_body();
  }
  return end_result(r);  // no trailer lines here: nothing points into the codec
}

PyObject* serialize_trailers(PyObject* self, http_py::HeaderFields& trailers) {
  return py::guard_alloc([&]() -> PyObject* {
    std::span<const http::Field> fields = trailers.fields;
    std::optional<http1::UserError> error;
    auto& s = st(self);
    {
      Transition tx(s.lock);
      http1::EndResult r = s.codec.end_body_with_trailers(fields);
      // The trailer lines live in the codec's scratch buffer: copy them while the lock is held.
      if (!r.error) return end_result(r);
      error = r.error;
    }
    // Only the error value leaves the locked block; the exception is raised after the lock is
    // released.
    return raise_user_error(*error);
  });
}

PyObject* serialize_head_and_body(PyObject* self, py::Bytes head, std::optional<py::Bytes> body,
                                  http_py::HeaderFields& trailers) {
  return py::guard_alloc([&]() -> PyObject* {
    std::span<const http::Field> span = trailers.fields;
    std::optional<http1::UserError> error;
    auto& s = st(self);
    {
      Transition tx(s.lock);
      http1::HeadAndBody r =
          s.codec.head_and_body(head.data, body ? body->data : std::string_view(), trailers.present ? &span : nullptr);
      // The combined buffer is written while locked, because the result may point into the codec's
      // scratch memory.
      if (!r.error) return exact_bytes(r.size(), [&](char* out) { r.write(out); });
      error = r.error;
    }
    return raise_user_error(*error);
  });
}

PyObject* body_is_eof(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  return py::to_bool(s.codec.body_is_eof());
}

// One append-and-parse step under the codec's lock, shared by both directions: parse (from the
// caller's bytes when nothing is buffered), build the head object from views into the bytes, then
// commit the receipt. A failed build (nullptr or std::bad_alloc) leaves the receipt uncommitted,
// which consumes nothing: the head stays buffered.
template <typename Parsed, typename Parse, typename Build>
PyObject* receive(PyObject* self, std::string_view data, Parse&& parse, Build&& build) {
  const Vocabulary* vocab = vocabulary();
  if (vocab == nullptr) return nullptr;
  auto& s = st(self);
  return py::guard_alloc([&]() -> PyObject* {
    std::optional<http1::ParseErrorKind> error;
    {
      Transition tx(s.lock);
      // Nothing new and nothing buffered: returns None without calling the parser.
      if (data.empty() && s.codec.buffered() == 0) Py_RETURN_NONE;
      Parsed head;
      // On success the parsed head and s.fields hold views into data or the codec's buffer. That
      // is why build runs before commit and under the same lock.
      http1::Codec::Receipt receipt = parse(s.codec, data, head, s.fields);
      PyObject* result = nullptr;
      if (receipt.outcome().status == http1::ParseStatus::kDone) {
        result = build(*vocab, head, s.fields);
        if (result == nullptr) return nullptr;
      } else if (receipt.outcome().status == http1::ParseStatus::kError) {
        error = receipt.outcome().error;
      }
      // Runs for done, need-more and error outcomes alike; only a failed build above returns
      // without it.
      receipt.commit();
      // Need-more leaves result null, and the caller gets None.
      if (!error) return result != nullptr ? result : Py_NewRef(Py_None);
    }
    return raise_parse_error(*error);
  });
}

// Client side: parses the peer's response head from this read plus whatever is already buffered.
PyObject* receive_head(PyObject* self, py::Bytes data) {
  return receive<http1::ParsedResponseHead>(
      self, data.data,
      [](http1::Codec& c, std::string_view d, http1::ParsedResponseHead& h, std::vector<http::Field>& f) {
        return c.receive_response(d, h, f);
      },
      new_response_head);
}

// Server side: the same step for request heads, producing H1RequestHead objects.
PyObject* receive_request_head(PyObject* self, py::Bytes data) {
  return receive<http1::ParsedRequestHead>(
      self, data.data,
      [](http1::Codec& c, std::string_view d, http1::ParsedRequestHead& h, std::vector<http::Field>& f) {
        return c.receive_request(d, h, f);
      },
      new_request_head);
}

PyObject* take_body(PyObject* self) {
  auto& s = st(self);
  return py::guard_alloc([&]() -> PyObject* {
    Transition tx(s.lock);
    // An empty buffer gives an empty bytes rather than None.
    if (s.codec.buffered() == 0) return PyBytes_FromStringAndSize(nullptr, 0);
    PyObject* out = bytes_of(s.codec.unread());
    // Bytes are consumed only after the copy succeeded, so a failed allocation leaves them
    // buffered.
    if (out != nullptr) s.codec.consume(s.codec.buffered());
    return out;
  });
}

PyObject* take_body_into(PyObject* self, BodyDecoderArg decoder) {
  auto& s = st(self);
  return py::guard_alloc([&]() -> PyObject* {
    std::string bytes;
    {
      Transition tx(s.lock);
      // The unread bytes are moved out into a local string, which stays valid after the codec's
      // lock is released.
      bytes = s.codec.take_unread();
    }
    // The codec's lock is released before the decoder's is taken: the two never nest.
    if (!bytes.empty()) body_decoder_feed(decoder.object, bytes);
    Py_RETURN_NONE;
  });
}

PyObject* buffered(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  return PyLong_FromSize_t(s.codec.buffered());
}

// One getter template for the three boolean verdict properties; each reads its Codec method under
// the lock.
template <bool (http1::Codec::*Getter)() const noexcept>
PyObject* verdict(PyObject* self) {
  auto& s = st(self);
  Transition tx(s.lock);
  return py::to_bool((s.codec.*Getter)());
}

PyObject* parse_error_status(PyObject* self) {
  auto& s = st(self);
  std::uint16_t status;
  {
    Transition tx(s.lock);
    status = s.codec.parse_error_status();
  }
  // 0 stands for no status to answer a parse error with, and is exposed as None.
  if (status == 0) Py_RETURN_NONE;
  return PyLong_FromLong(status);
}

// Read without taking the lock.
PyObject* max_buf_size(PyObject* self) { return PyLong_FromSize_t(st(self).codec.options().max_buf_size); }

constexpr const char kDoc[] =
    "H1Codec(*, max_headers=None, ignore_invalid_headers=False, title_case_headers=False, date_header=True, "
    "max_buf_size=...)\n--\n\nA synchronous HTTP/1 codec (client + server roles).";
constexpr py::FixedString kClass = "H1Codec";

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::new_from_signature<kDoc, &construct>(type, args, kwargs);
}

// continue_response and connection_close are registered METH_STATIC and never read a codec.
PyMethodDef kMethods[] = {
    py::method_def<kClass, KESTRUN_DOC("reset($self)", "Start the next message; buffered bytes stay."), &reset>(),
    py::method_def<kClass, KESTRUN_DOC("feed($self, data)", "Give back received bytes without parsing them."),
                   &feed>(),
    py::method_def<kClass, KESTRUN_DOC("continue_response()", "The interim 100 Continue response."),
                   &continue_response, METH_STATIC>(),
    py::method_def<kClass, KESTRUN_DOC("connection_close(headers)", "Whether a Connection value holds \"close\"."),
                   &connection_close, METH_STATIC>(),
    py::method_def<kClass,
                   KESTRUN_DOC("serialize_request($self, method, url, headers=None, *, http10=False, "
                          "content_length=None, chunked=False)",
                          "Encode a request head and choose the body framing."),
                   &serialize_request>(),
    py::method_def<kClass,
                   KESTRUN_DOC("serialize_response($self, status, headers=None, *, keep_alive=True, http10=False, "
                          "content_length=None, chunked=False)",
                          "Encode a response head and choose the body framing."),
                   &serialize_response>(),
    py::method_def<kClass, KESTRUN_DOC("serialize_data($self, chunk)", "Frame one body chunk."), &serialize_data>(),
    py::method_def<kClass, KESTRUN_DOC("serialize_end($self)", "The end of the body; finishes the encoder."),
                   &serialize_end>(),
    py::method_def<kClass, KESTRUN_DOC("serialize_trailers($self, trailers)",
                                  "The end of the body with its declared trailer fields."),
                   &serialize_trailers>(),
    py::method_def<kClass, KESTRUN_DOC("serialize_head_and_body($self, head, body=None, trailers=None)",
                                  "Head, framed body and end in one buffer."),
                   &serialize_head_and_body>(),
    py::method_def<kClass, KESTRUN_DOC("body_is_eof($self)", "True when the framing carries no (more) body."),
                   &body_is_eof>(),
    py::method_def<kClass, KESTRUN_DOC("receive_head($self, data)", "Parse a response head; None until complete."),
                   &receive_head>(),
    py::method_def<kClass, KESTRUN_DOC("receive_request_head($self, data)",
                                  "Parse a request head; None until complete."),
                   &receive_request_head>(),
    py::method_def<kClass, KESTRUN_DOC("take_body($self)", "Remove and return every buffered byte."), &take_body>(),
    py::method_def<kClass, KESTRUN_DOC("take_body_into($self, decoder)", "Move every buffered byte into a decoder."),
                   &take_body_into>(),
    py::method_def<kClass, KESTRUN_DOC("buffered($self)", "The number of buffered bytes."), &buffered>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kProps[] = {
    py::property_def<&verdict<&http1::Codec::request_connection_close>>("request_connection_close"),
    py::property_def<&verdict<&http1::Codec::response_is_last>>("response_is_last"),
    py::property_def<&verdict<&http1::Codec::response_close_delimited>>("response_close_delimited"),
    py::property_def<&parse_error_status>("parse_error_status"),
    py::property_def<&max_buf_size>("max_buf_size"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::deallocate<CodecObject>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kProps},
    {0, nullptr},
};

// Registered under the module's dotted name with py::kFinalTypeFlags; g_type creates it on first
// use.
PyType_Spec kSpec = {"kestrun._kestrun.H1Codec", sizeof(CodecObject), 0, py::kFinalTypeFlags, kSlots};
py::LazyType g_type(&kSpec);

}  // namespace

PyTypeObject* codec_type() { return g_type.get(); }

// False both for other objects and when the type could not be created.
bool is_codec(PyObject* obj) {
  PyTypeObject* t = g_type.get();
  return t != nullptr && PyObject_TypeCheck(obj, t);
}

// References into the codec object: valid while it lives. fields is the same vector that receive
// reuses, so a caller must hold lock while using any of them.
CodecCore codec_core(PyObject* codec) {
  auto& s = st(codec);
  return {s.lock, s.codec, s.fields};
}

// Public entry that first fetches the shared vocabulary. If that fails, it returns nullptr with
// the vocabulary's exception set.
PyObject* new_request_head(const http1::ParsedRequestHead& head, std::span<const http::Field> fields) {
  const Vocabulary* vocab = vocabulary();
  return vocab ? new_request_head(*vocab, head, fields) : nullptr;
}

PyTypeObject* request_head_type() { return g_request_type.get(); }
PyTypeObject* response_head_type() { return g_response_type.get(); }

}  // namespace kestrun::h1
