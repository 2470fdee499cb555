/*
 * Runtime half of argument handling: matches positional and keyword arguments to the slots of a
 * compile-time SignatureInfo, raising TypeErrors worded like the interpreter's, and converts bound
 * objects into C++ values. bind_arguments (vectorcall form) and bind_tuple_and_dict (tp_new form)
 * share the same steps in the same order: bind_positional, then KeywordBinder, which may not
 * refill a slot, then check_required. Slots hold borrowed references, and the Text and Bytes
 * converters produce views into the given objects. The header's trampolines attach
 * add_processing_note to a failed conversion.
 */
#include "py/args.h"

#include <charconv>
#include <string>

namespace kestrun::py {
namespace {

// The owner prefix is left out when it is empty or equal to the callable's name. For example,
// owner "ProxyMatcher" with name "intercept" gives "ProxyMatcher.intercept()", and name "get" with
// no owner gives "get()".
std::string display_name(const SignatureInfo& sig, std::string_view owner) {
  std::string out;
  if (!owner.empty() && owner != sig.name) {
    out.append(owner);
    out.push_back('.');
  }
  out.append(sig.name);
  out.append("()");
  return out;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c' (the interpreter's own joining).
std::string join_names(const std::string_view* names, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    // With n == 2 the separator is " and "; with three names the output is 'a', 'b', and 'c'.
    if (i > 0) out.append(n == 2 ? " and " : (i + 1 == n ? ", and " : ", "));
    out.push_back('\'');
    out.append(names[i]);
    out.push_back('\'');
  }
  return out;
}

void raise_type_error(const std::string& message) { PyErr_SetString(PyExc_TypeError, message.c_str()); }

std::string_view utf8_of(PyObject* str) {
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(str, &n);
  // The key's encode error is cleared and an empty name is returned, so binding goes on and
  // reports the key as an unexpected keyword argument.
  if (s == nullptr) {
    PyErr_Clear();
    return {};
  }
  return {s, static_cast<std::size_t>(n)};
}

// Collects the missing required parameters of one kind (keyword-only when keyword is true,
// otherwise those that may be passed positionally), raises if there are any, and returns whether
// it raised. Missing a and b gives "f() missing 2 required positional arguments: 'a' and 'b'".
bool raise_missing(const SignatureInfo& sig, std::string_view owner, PyObject** slots, bool keyword) {
  std::string_view names[kMaxParams];
  std::size_t n = 0;
  for (std::size_t i = 0; i < sig.count; ++i) {
    const ParamInfo& p = sig.params[i];
    // n never exceeds sig.count, which is at most kMaxParams, so `names` cannot overflow.
    if (slots[i] == nullptr && p.required() && (p.kind == ParamKind::keyword_only) == keyword)
      names[n++] = p.name;
  }
  if (n == 0) return false;
  raise_type_error(display_name(sig, owner) + " missing " + std::to_string(n) + " required " +
                   (keyword ? "keyword" : "positional") + (n == 1 ? " argument: " : " arguments: ") +
                   join_names(names, n));
  return true;
}

}  // namespace

namespace {

// The positional part of binding: slots[0..nargs) from `args`.
bool bind_positional(const SignatureInfo& sig, std::string_view owner, PyObject* const* args, Py_ssize_t nargs,
                     PyObject** slots) {
  const auto given = static_cast<std::size_t>(nargs);
  // With positional 3, required_positional 1 and 4 given, the message is "takes from 1 to 3
  // positional arguments but 4 were given"; when the two counts are equal only the single number
  // appears.
  if (given > sig.positional) [[unlikely]] {
    std::string msg = display_name(sig, owner) + " takes ";
    if (sig.required_positional == sig.positional)
      msg += std::to_string(sig.positional);
    else
      msg += "from " + std::to_string(sig.required_positional) + " to " + std::to_string(sig.positional);
    msg += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    raise_type_error(msg);
    return false;
  }
  // Borrowed references; slots past `given` stay nullptr for keywords or defaults to fill.
  for (std::size_t i = 0; i < given; ++i) slots[i] = args[i];
  return true;
}

// Keyword arguments, one at a time in the caller's order; positional-only names given as keywords
// are collected and reported together by finish().
struct KeywordBinder {
  KeywordBinder(const SignatureInfo& s, std::string_view o, PyObject** sl) : sig(s), owner(o), slots(sl) {}

  const SignatureInfo& sig;
  std::string_view owner;
  PyObject** slots;
  std::string_view positional_only[kMaxParams];
  std::size_t n_positional_only = 0;

  bool bind(PyObject* key, PyObject* value) {
    std::string_view name = utf8_of(key);
    std::size_t i = 0;
    while (i < sig.count && sig.params[i].name != name) ++i;
    if (i == sig.count) [[unlikely]] {
      raise_type_error(display_name(sig, owner) + " got an unexpected keyword argument '" + std::string(name) +
                       "'");
      return false;
    }
    if (sig.params[i].kind == ParamKind::positional_only) [[unlikely]] {
      // A positional-only name passed as a keyword is not bound but remembered, up to kMaxParams
      // names, so that finish() can list them all in one error.
      if (n_positional_only < kMaxParams) positional_only[n_positional_only++] = name;
      return true;
    }
    // A slot already filled, whether positionally or by an earlier keyword, means the same
    // argument was given twice.
    if (slots[i] != nullptr) [[unlikely]] {
      raise_type_error(display_name(sig, owner) + " got multiple values for argument '" + std::string(name) +
                       "'");
      return false;
    }
    slots[i] = value;
    return true;
  }

  bool finish() {
    // The names are joined with plain commas, as in "got some positional-only arguments passed as
    // keyword arguments: 'a, b'".
    if (n_positional_only > 0) [[unlikely]] {
      std::string names;
      for (std::size_t i = 0; i < n_positional_only; ++i) {
        if (i > 0) names += ", ";
        names += positional_only[i];
      }
      raise_type_error(display_name(sig, owner) +
                       " got some positional-only arguments passed as keyword arguments: '" + names + "'");
      return false;
    }
    return true;
  }
};

bool check_required(const SignatureInfo& sig, std::string_view owner, PyObject** slots) {
  for (std::size_t i = 0; i < sig.count; ++i) {
    if (slots[i] == nullptr && sig.params[i].required()) [[unlikely]] {
      // Missing positional parameters are reported first, and keyword-only ones only when no
      // positional one is missing. The slot found here is required and empty, so exactly one of
      // the two calls raises.
      raise_missing(sig, owner, slots, false) || raise_missing(sig, owner, slots, true);
      return false;
    }
  }
  return true;
}

}  // namespace

bool bind_arguments(const SignatureInfo& sig, std::string_view owner, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
  if (!bind_positional(sig, owner, args, nargs, slots)) return false;
  if (kwnames != nullptr) {
    KeywordBinder keywords(sig, owner, slots);
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k)
      if (!keywords.bind(PyTuple_GET_ITEM(kwnames, k), args[nargs + k])) return false;
    if (!keywords.finish()) return false;
  }
  return check_required(sig, owner, slots);
}

bool bind_tuple_and_dict(const SignatureInfo& sig, std::string_view owner, PyObject* args, PyObject* kwargs,
                         PyObject** slots) {
  if (!bind_positional(sig, owner, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), slots)) return false;
  if (kwargs != nullptr) {
    KeywordBinder keywords(sig, owner, slots);
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // PyDict_Next yields borrowed keys and values in the dict's own order.
    while (PyDict_Next(kwargs, &pos, &key, &value))
      if (!keywords.bind(key, value)) return false;
    if (!keywords.finish()) return false;
  }
  return check_required(sig, owner, slots);
}

// Maps a default literal from a signature to an object. For example, b"ab" gives the 2-byte bytes
// ab, "x" in quotes gives the str x, and 42 gives the int 42. Quoted text is taken verbatim, with
// no escape processing.
PyObject* default_object(std::string_view literal) {
  if (literal == "True") Py_RETURN_TRUE;
  if (literal == "False") Py_RETURN_FALSE;
  // Requiring a size of at least 3 lets b"" produce empty bytes.
  if (literal.size() >= 3 && literal.front() == 'b' && literal[1] == '"' && literal.back() == '"')
    return PyBytes_FromStringAndSize(literal.data() + 2, static_cast<Py_ssize_t>(literal.size() - 3));
  if (literal.size() >= 2 && literal.front() == '"' && literal.back() == '"')
    return PyUnicode_FromStringAndSize(literal.data() + 1, static_cast<Py_ssize_t>(literal.size() - 2));
  long long value = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  // from_chars accepts a leading '-', and the whole literal must be consumed, so "1.5" fails and
  // ends in SystemError.
  if (ec == std::errc() && ptr == literal.data() + literal.size()) return PyLong_FromLongLong(value);
  PyErr_Format(PyExc_SystemError, "unsupported default literal %.*s", int(literal.size()), literal.data());
  return nullptr;
}

void add_processing_note(std::string_view param) {
  // The pending exception is taken out here so that add_note can be called on it, and it is put
  // back by set_raised_exception at the end.
  PyObject* exc = get_raised_exception();
  if (exc == nullptr) return;
  std::string note = "while processing '" + std::string(param) + "'";
  // The method is named by the interned str, not by a C string: a free-threaded interpreter keeps
  // a few hundred of the fresh name objects a C-string lookup makes (a bounded cache, but it
  // looked like a leak to the leak checks).
  PyObject* method = PyUnicode_InternFromString("add_note");
  PyObject* text = method ? PyUnicode_FromStringAndSize(note.data(), static_cast<Py_ssize_t>(note.size())) : nullptr;
  // Calls the exception's add_note with the note text.
  PyObject* result = text ? PyObject_CallMethodOneArg(exc, method, text) : nullptr;
  Py_XDECREF(text);
  Py_XDECREF(method);
  if (result == nullptr) {
    // The original error matters more than a failed note.
    PyErr_Clear();
  }
  Py_XDECREF(result);
  // The caller still sees the original exception, now carrying the note unless adding it failed.
  set_raised_exception(exc);
}

void raise_not_instance(PyObject* given, const char* expected) {
  // nullptr gets the same wording as None, so an omitted argument with no usable default reads as
  // None.
  if (given == Py_None || given == nullptr) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
    return;
  }
  PyObject* name = PyType_GetName(Py_TYPE(given));
  // If the type name cannot be fetched, the error from PyType_GetName is left set instead.
  if (name == nullptr) return;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name, expected);
  Py_DECREF(name);
}

bool Converter<Text>::convert(PyObject* given, Text& out) {
  if (given == nullptr || !PyUnicode_Check(given)) [[unlikely]] {
    raise_not_instance(given, "str");
    return false;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(given, &n);
  // Unlike DestinationUrl, an encode failure such as a lone surrogate is an error here.
  if (s == nullptr) return false;
  // A view into the str's cached UTF-8 buffer, valid while `given` lives.
  out.utf8 = {s, static_cast<std::size_t>(n)};
  out.object = given;
  return true;
}

bool Converter<Bytes>::convert(PyObject* given, Bytes& out) {
  // PyBytes_Check also accepts subclasses of bytes; bytearray and memoryview fail it.
  if (given == nullptr || !PyBytes_Check(given)) [[unlikely]] {
    raise_not_instance(given, "bytes");
    return false;
  }
  out.data = {PyBytes_AS_STRING(given), static_cast<std::size_t>(PyBytes_GET_SIZE(given))};
  out.object = given;
  return true;
}

bool Converter<bool>::convert(PyObject* given, bool& out) {
  // Only the two singletons are accepted, so an int such as 1 is refused.
  if (given == Py_True || given == Py_False) {
    out = given == Py_True;
    return true;
  }
  if (given != nullptr) {
    // NumPy's boolean scalars count through their truth value.
    std::string_view type_name = Py_TYPE(given)->tp_name;
    // Matching on the type's name recognises NumPy scalars without importing NumPy.
    if (type_name == "numpy.bool" || type_name == "numpy.bool_") {
      int truth = PyObject_IsTrue(given);
      // An error from the truth test propagates as a failed conversion.
      if (truth < 0) return false;
      out = truth != 0;
      return true;
    }
  }
  raise_not_instance(given, "bool");
  return false;
}

namespace {
void raise_narrow_overflow() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
}

// Returns a new reference to an int. An int passes through as it is; None is refused here so that
// the message uses the None wording; anything else goes through __index__, so a float raises the
// interpreter's TypeError.
PyObject* index_of(PyObject* given) {
  if (given == nullptr) {
    raise_not_instance(given, "int");
    return nullptr;
  }
  if (PyLong_Check(given)) return Py_NewRef(given);
  if (given == Py_None) {
    raise_not_instance(given, "int");
    return nullptr;
  }
  return PyNumber_Index(given);
}
}  // namespace

bool convert_unsigned(PyObject* given, unsigned long long max, unsigned long long& out) {
  PyObject* index = index_of(given);
  if (index == nullptr) return false;
  // A negative value or one above 64 bits raises the interpreter's OverflowError.
  unsigned long long v = PyLong_AsUnsignedLongLong(index);  // the interpreter's own overflow messages
  Py_DECREF(index);
  // The result -1 is ambiguous, so only PyErr_Occurred tells a failure apart from a real value.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  // For example, with uint8_t the max is 255, so 300 raises "out of range integral type conversion
  // attempted".
  if (v > max) {
    raise_narrow_overflow();
    return false;
  }
  out = v;
  return true;
}

bool convert_signed(PyObject* given, long long min, long long max, long long& out) {
  PyObject* index = index_of(given);
  if (index == nullptr) return false;
  long long v = PyLong_AsLongLong(index);
  Py_DECREF(index);
  // -1 is a valid result, so the error indicator decides whether the conversion failed.
  if (v == -1 && PyErr_Occurred()) return false;
  // For example, with int8_t the range is -128 to 127, so 200 or -129 raises the narrow
  // OverflowError.
  if (v < min || v > max) {
    raise_narrow_overflow();
    return false;
  }
  out = v;
  return true;
}

}  // namespace kestrun::py
