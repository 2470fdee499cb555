#include "http/header_map.h"

#include <cstring>

#include "engine/http/chars.h"
#include "errors/errors.h"
#include "py/types.h"

namespace kestrun::http_py {
namespace {

using py::Transition;

HeaderMapObject::State& state_of(PyObject* self) { return reinterpret_cast<HeaderMapObject*>(self)->state; }

// Folds to lowercase while checking every byte is a token character; false when invalid.
bool fold_name(std::string_view raw, HeaderName& out) {
  if (raw.empty() || raw.size() > http::kMaxFieldNameLength) return false;
  char* dst = out.inline_buf;
  if (raw.size() > sizeof(out.inline_buf)) {
    out.heap.resize(raw.size());
    dst = out.heap.data();
  }
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto c = static_cast<unsigned char>(raw[i]);
    if (!http::is_token_char(c)) return false;
    dst[i] = static_cast<char>(http::to_lower_ascii(c));
  }
  out.lower = std::string_view(dst, raw.size());
  return true;
}

enum class Check { ok, bad_type, bad_bytes, raised };

// The bytes of a str (as UTF-8) or bytes argument; runs no Python code.
Check bytes_of_text_or_bytes(PyObject* given, std::string_view& raw) {
  if (PyUnicode_Check(given)) {
    Py_ssize_t n;
    const char* s = PyUnicode_AsUTF8AndSize(given, &n);
    if (s == nullptr) return Check::raised;
    raw = {s, static_cast<std::size_t>(n)};
    return Check::ok;
  }
  if (PyBytes_Check(given)) {
    raw = {PyBytes_AS_STRING(given), static_cast<std::size_t>(PyBytes_GET_SIZE(given))};
    return Check::ok;
  }
  return Check::bad_type;
}

Check check_name(PyObject* given, HeaderName& out) {
  std::string_view raw;
  if (Check c = bytes_of_text_or_bytes(given, raw); c != Check::ok) return c;
  return fold_name(raw, out) ? Check::ok : Check::bad_bytes;
}

// May run under the map's lock; raise_value_check reports the failure after unlocking.
Check check_value(PyObject* given, HeaderValue& out) {
  std::string_view raw;
  if (Check c = bytes_of_text_or_bytes(given, raw); c != Check::ok) return c;
  if (!http::is_field_value(raw)) return Check::bad_bytes;
  out.bytes = raw;
  return Check::ok;
}

bool raise_name_check(Check c) {
  if (c == Check::bad_type) PyErr_SetString(PyExc_TypeError, "header name must be str or bytes");
  if (c == Check::bad_bytes) PyErr_SetString(PyExc_ValueError, "invalid header name: invalid HTTP header name");
  return c == Check::ok;
}

bool raise_value_check(Check c) {
  if (c == Check::bad_type) PyErr_SetString(PyExc_TypeError, "header value must be str or bytes");
  if (c == Check::bad_bytes) PyErr_SetString(PyExc_ValueError, "invalid header value: failed to parse header value");
  return c == Check::ok;
}

PyObject* name_str(std::string_view name) {
  // Names are ASCII: build the compact str directly.
  PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(name.size()), 127);
  if (s != nullptr) std::memcpy(PyUnicode_1BYTE_DATA(s), name.data(), name.size());
  return s;
}

PyObject* bytes_of(std::string_view b) {
  return PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size()));
}

PyObject* raise_key_error(std::string_view lower) {
  if (PyObject* key = name_str(lower)) {
    PyErr_SetObject(PyExc_KeyError, key);
    Py_DECREF(key);
  }
  return nullptr;
}

// ---- snapshots (built under one acquisition) ----

PyObject* keys_locked(const http::HeaderMap& map) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(map.name_count()));
  if (list == nullptr) return nullptr;
  Py_ssize_t i = 0;
  bool ok = true;
  map.for_each_name([&](std::string_view name, std::size_t) {
    if (!ok) return;
    PyObject* s = name_str(name);
    if (s == nullptr) ok = false; else PyList_SET_ITEM(list, i++, s);
  });
  return list;  // on failure an exception is set and the caller releases the list after unlock
}

enum class ItemShape { values, items, raw_items };

PyObject* items_locked(const http::HeaderMap& map, ItemShape shape, bool& ok) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(map.size()));
  if (list == nullptr) {
    ok = false;
    return nullptr;
  }
  Py_ssize_t i = 0;
  PyObject* name = nullptr;  // one name object per entry, shared by its values
  map.for_each([&](std::string_view n, std::string_view v, bool first_of_name) {
    if (!ok) return;
    PyObject* value = bytes_of(v);
    if (value == nullptr) {
      ok = false;
      return;
    }
    if (shape == ItemShape::values) {
      PyList_SET_ITEM(list, i++, value);
      return;
    }
    if (first_of_name) {
      name = shape == ItemShape::items ? name_str(n) : bytes_of(n);
      if (name == nullptr) {
        PyList_SET_ITEM(list, i++, value);
        ok = false;
        return;
      }
    } else {
      Py_INCREF(name);
    }
    PyObject* pair = PyTuple_New(2);
    if (pair == nullptr) {
      PyList_SET_ITEM(list, i++, value);
      Py_DECREF(name);  // a fresh object nobody else sees: releasing it runs no code
      ok = false;
      return;
    }
    PyTuple_SET_ITEM(pair, 0, name);
    PyTuple_SET_ITEM(pair, 1, value);
    PyList_SET_ITEM(list, i++, pair);
  });
  return list;
}

}  // namespace

bool convert_header_name(PyObject* given, HeaderName& out) { return raise_name_check(check_name(given, out)); }
bool convert_header_value(PyObject* given, HeaderValue& out) { return raise_value_check(check_value(given, out)); }

namespace {

// ---- construction ----

bool fill_from_pair(http::HeaderMap& map, PyObject* name_obj, PyObject* value_obj) {
  HeaderName name;
  HeaderValue value;
  if (!convert_header_name(name_obj, name) || !convert_header_value(value_obj, value)) return false;
  if (!map.add(name.lower, value.bytes)) {
    errors::raise_header_map_full();
    return false;
  }
  return true;
}

bool fill_from_iterable(http::HeaderMap& map, PyObject* init) {
  if (PyDict_Check(init)) {
    // Iterate a copy of the items so a mutating __eq__/__hash__ cannot invalidate the walk.
    PyObject* items = PyDict_Items(init);
    if (items == nullptr) return false;
    bool ok = true;
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(items); ++i) {
      PyObject* pair = PyList_GET_ITEM(items, i);
      ok = fill_from_pair(map, PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
    }
    Py_DECREF(items);
    return ok;
  }
  PyObject* it = PyObject_GetIter(init);
  if (it == nullptr) return false;
  bool ok = true;
  while (ok) {
    PyObject* item = PyIter_Next(it);
    if (item == nullptr) {
      ok = !PyErr_Occurred();
      break;
    }
    PyObject* name = PySequence_GetItem(item, 0);
    PyObject* value = name ? PySequence_GetItem(item, 1) : nullptr;
    ok = value != nullptr && fill_from_pair(map, name, value);
    Py_XDECREF(name);
    Py_XDECREF(value);
    Py_DECREF(item);
  }
  Py_DECREF(it);
  return ok;
}

PyObject* header_map_new(PyTypeObject* type, PyObject* init) {
  return py::guard_alloc([&]() -> PyObject* {
    http::HeaderMap map;
    if (init != nullptr) {
      if (is_header_map(init)) {
        map = snapshot(init);
      } else if (!fill_from_iterable(map, init)) {
        return nullptr;
      }
    }
    auto* obj = py::allocate<HeaderMapObject>(type);
    if (obj == nullptr) return nullptr;
    obj->state.map = std::move(map);
    return reinterpret_cast<PyObject*>(obj);
  });
}

// ---- methods ----

PyObject* get(PyObject* self, HeaderName& name, PyObject* dflt) {
  auto& st = state_of(self);
  {
    Transition tx(st.lock);
    if (auto v = st.map.first(name.lower)) return bytes_of(*v);
  }
  return Py_NewRef(dflt != nullptr ? dflt : Py_None);
}

PyObject* get_all(PyObject* self, HeaderName& name) {
  auto& st = state_of(self);
  PyObject* list = nullptr;
  bool ok = true;
  {
    Transition tx(st.lock);
    list = PyList_New(static_cast<Py_ssize_t>(st.map.count_of(name.lower)));
    if (list == nullptr) return nullptr;
    Py_ssize_t i = 0;
    st.map.for_each_value_of(name.lower, [&](std::string_view v) {
      PyObject* b = ok ? bytes_of(v) : nullptr;
      if (b == nullptr) { ok = false; return; }
      PyList_SET_ITEM(list, i++, b);
    });
    if (!ok) tx.drop_owned(list);
  }
  return ok ? list : nullptr;
}

PyObject* store_failed() { return errors::raise_header_map_full(); }

PyObject* add(PyObject* self, HeaderName& name, HeaderValue& value) {
  auto& st = state_of(self);
  bool stored;
  {
    Transition tx(st.lock);
    stored = py::guard_alloc([&] { return st.map.add(name.lower, value.bytes); });
    if (PyErr_Occurred()) return nullptr;
  }
  if (!stored) return store_failed();
  Py_RETURN_NONE;
}

PyObject* setdefault(PyObject* self, HeaderName& name, PyObject* value_obj) {
  auto& st = state_of(self);
  Check check;
  bool stored = false;
  PyObject* result = nullptr;
  {
    Transition tx(st.lock);
    if (auto v = st.map.first(name.lower)) return bytes_of(*v);
    HeaderValue value;
    check = check_value(value_obj, value);
    if (check == Check::ok) {
      stored = py::guard_alloc([&] { return st.map.add(name.lower, value.bytes); });
      if (stored) result = bytes_of(value.bytes);
    }
  }
  if (check != Check::ok) {
    raise_value_check(check);
    py::add_processing_note("value");
    return nullptr;
  }
  if (!stored) return PyErr_Occurred() ? nullptr : store_failed();
  return result;
}

PyObject* keys(PyObject* self) {
  auto& st = state_of(self);
  Transition tx(st.lock);
  PyObject* list = keys_locked(st.map);
  if (list != nullptr && PyErr_Occurred()) {
    tx.drop_owned(list);
    return nullptr;
  }
  return list;
}

PyObject* items_common(PyObject* self, ItemShape shape) {
  auto& st = state_of(self);
  bool ok = true;
  Transition tx(st.lock);
  PyObject* list = items_locked(st.map, shape, ok);
  if (!ok) {
    tx.drop_owned(list);
    return nullptr;
  }
  return list;
}

PyObject* values(PyObject* self) { return items_common(self, ItemShape::values); }
PyObject* items(PyObject* self) { return items_common(self, ItemShape::items); }
PyObject* raw_items(PyObject* self) { return items_common(self, ItemShape::raw_items); }

// ---- protocols ----

Py_ssize_t mp_length(PyObject* self) {
  auto& st = state_of(self);
  Transition tx(st.lock);
  return static_cast<Py_ssize_t>(st.map.size());
}

PyObject* mp_subscript(PyObject* self, PyObject* key) {
  HeaderName name;
  if (!convert_header_name(key, name)) return nullptr;
  auto& st = state_of(self);
  {
    Transition tx(st.lock);
    if (auto v = st.map.first(name.lower)) return bytes_of(*v);
  }
  return raise_key_error(name.lower);
}

int mp_ass_subscript(PyObject* self, PyObject* key, PyObject* value_obj) {
  HeaderName name;
  if (!convert_header_name(key, name)) return -1;
  auto& st = state_of(self);
  if (value_obj == nullptr) {
    bool erased;
    {
      Transition tx(st.lock);
      erased = st.map.erase(name.lower);
    }
    if (!erased) raise_key_error(name.lower);
    return erased ? 0 : -1;
  }
  HeaderValue value;
  if (!convert_header_value(value_obj, value)) return -1;
  bool stored;
  {
    Transition tx(st.lock);
    stored = py::guard_alloc([&] { return st.map.set(name.lower, value.bytes); });
    if (PyErr_Occurred()) return -1;
  }
  if (!stored) store_failed();
  return stored ? 0 : -1;
}

int sq_contains(PyObject* self, PyObject* key) {
  HeaderName name;
  Check c = check_name(key, name);
  if (c == Check::raised) PyErr_Clear();
  if (c != Check::ok) return 0;
  auto& st = state_of(self);
  Transition tx(st.lock);
  return st.map.contains(name.lower) ? 1 : 0;
}

PyObject* tp_iter(PyObject* self) {
  PyObject* list = keys(self);
  if (list == nullptr) return nullptr;
  PyObject* it = PyObject_GetIter(list);
  Py_DECREF(list);
  return it;
}

PyObject* tp_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  bool equal;
  if (self == other) {
    equal = true;
  } else if (!is_header_map(other)) {
    equal = false;
  } else {
    auto& a = state_of(self);
    auto& b = state_of(other);
    py::PairGuard guard(a.lock, b.lock);
    equal = a.map == b.map;
  }
  return PyBool_FromLong((op == Py_EQ) == equal);
}

PyObject* tp_repr(PyObject* self) {
  PyObject* list = items(self);
  if (list == nullptr) return nullptr;
  py::TextWriter w;
  bool ok = w.ok() && w.write("HeaderMap(") && w.write_repr(list) && w.write(")");
  Py_DECREF(list);
  return ok ? w.finish() : nullptr;
}

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

constexpr py::FixedString kClass = "HeaderMap";

PyMethodDef kMethods[] = {
    py::method_def<kClass, KESTRUN_DOC("get($self, name, default=None)",
                                  "Return the first value of name as bytes, or default."), &get>(),
    py::method_def<kClass, KESTRUN_DOC("get_all($self, name)", "Return every value of name, in stored order."),
                   &get_all>(),
    py::method_def<kClass, KESTRUN_DOC("add($self, name, value)", "Append value to name, keeping existing values."),
                   &add>(),
    py::method_def<kClass, KESTRUN_DOC("setdefault($self, name, value)",
                                  "Return the first value of name, storing value first when absent."),
                   &setdefault>(),
    py::method_def<kClass, KESTRUN_DOC("keys($self)", "Return the distinct names in entry order."), &keys>(),
    py::method_def<kClass, KESTRUN_DOC("values($self)", "Return every value in iteration order."), &values>(),
    py::method_def<kClass, KESTRUN_DOC("items($self)", "Return (name, value) pairs, one per value."), &items>(),
    py::method_def<kClass, KESTRUN_DOC("raw_items($self)", "Return (name, value) pairs with bytes names."),
                   &raw_items>(),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kClassDoc[] = KESTRUN_DOC(
    "HeaderMap(init=None)",
    "An ordered, case-insensitive, multi-valued collection of HTTP header fields.\n\n"
    "Names are stored lowercase and exposed as str; values are exposed as bytes.");

PyObject* construct(PyTypeObject* type, PyObject* init) { return header_map_new(type, init); }

PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::new_from_signature<kClassDoc, &construct>(type, args, kwargs);
}

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::deallocate<HeaderMapObject>)},
    {Py_tp_methods, kMethods},
    {Py_tp_repr, reinterpret_cast<void*>(&tp_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(&tp_iter)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&tp_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
    {Py_mp_length, reinterpret_cast<void*>(&mp_length)},
    {Py_sq_length, reinterpret_cast<void*>(&mp_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(&mp_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(&mp_ass_subscript)},
    {Py_sq_contains, reinterpret_cast<void*>(&sq_contains)},
    {0, nullptr},
};

PyType_Spec kSpec = {"kestrun._kestrun.HeaderMap", sizeof(HeaderMapObject), 0, py::kFinalTypeFlags, kSlots};
py::LazyType g_type(&kSpec);

}  // namespace

PyTypeObject* header_map_type() { return g_type.get(); }

bool is_header_map(PyObject* obj) {
  PyTypeObject* t = g_type.get();
  return t != nullptr && Py_IS_TYPE(obj, t);
}

http::HeaderMap snapshot(PyObject* header_map) {
  auto& st = state_of(header_map);
  Transition tx(st.lock);
  return st.map;
}

bool snapshot_fields(PyObject* given, HeaderFields& out) {
  if (given == nullptr || !is_header_map(given)) {
    py::raise_not_instance(given, "HeaderMap");
    return false;
  }
  out.object = given;
  out.present = true;
  try {
    auto& st = state_of(given);
    Transition tx(st.lock);
    const http::HeaderMap& map = st.map;
    const std::size_t count = map.size();
    const std::size_t bytes = map.arena_size();  // at least the bytes of every live name and value
    http::Field* fields = out.inline_fields;
    char* dst = out.inline_bytes;
    if (count > HeaderFields::kInlineFields) {
      out.heap_fields = std::make_unique<http::Field[]>(count);
      fields = out.heap_fields.get();
    }
    if (bytes > HeaderFields::kInlineBytes) {
      out.heap_bytes = std::make_unique_for_overwrite<char[]>(bytes);
      dst = out.heap_bytes.get();
    }
    std::size_t i = 0;
    std::string_view name;
    map.for_each([&](std::string_view n, std::string_view v, bool first_of_name) {
      if (first_of_name) {
        std::memcpy(dst, n.data(), n.size());
        name = std::string_view(dst, n.size());
        dst += n.size();
      }
      std::memcpy(dst, v.data(), v.size());
      fields[i++] = http::Field{name, std::string_view(dst, v.size())};
      dst += v.size();
    });
    out.fields = std::span<const http::Field>(fields, i);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

PyObject* new_header_map(http::HeaderMap&& map) {
  PyTypeObject* type = header_map_type();
  if (type == nullptr) return nullptr;
  auto* obj = py::allocate<HeaderMapObject>(type);
  if (obj == nullptr) return nullptr;
  obj->state.map = std::move(map);
  return reinterpret_cast<PyObject*>(obj);
}

}  // namespace kestrun::http_py
