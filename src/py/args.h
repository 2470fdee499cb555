// Declarative argument handling. A callable is declared by its docstring, which starts with its text
// signature ("get($self, name, default=None)\n--\n\n..."); the signature is parsed at compile time,
// a shared binder matches positional and keyword arguments against it with the interpreter's
// TypeError wording, and each handler parameter's C++ type picks its converter. A conversion error
// gets the note "while processing '<param>'". Method bodies never check arguments by hand.
#pragma once

#include "py/compat.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kestrun::py {

// A docstring that starts with a text signature: KESTRUN_DOC("get($self, name)", "Doc text.").
#define KESTRUN_DOC(signature, text) signature "\n--\n\n" text

template <std::size_t N>
struct FixedString {
  char value[N]{};
  constexpr FixedString(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) value[i] = s[i];
  }
  constexpr std::string_view view() const { return {value, N - 1}; }
};

// ---------------------------------------------------------------------------------------------
// Signature parsing (compile time).

enum class ParamKind : std::uint8_t { positional_or_keyword, positional_only, keyword_only };

struct ParamInfo {
  std::string_view name;
  std::string_view default_text;  // empty: required; "None" / "..." / a literal otherwise
  ParamKind kind = ParamKind::positional_or_keyword;
  constexpr bool required() const { return default_text.empty(); }
};

inline constexpr std::size_t kMaxParams = 24;

struct SignatureInfo {
  std::string_view name;  // the callable's own name
  bool has_self = false;
  std::size_t count = 0;
  std::size_t positional = 0;           // parameters that may be passed positionally
  std::size_t required_positional = 0;  // of those, how many have no default
  std::array<ParamInfo, kMaxParams> params{};
  bool valid = false;
};

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Index-based searches: string_view::find is not a constant expression under GCC's UBSan.
constexpr std::size_t index_of(std::string_view s, char c) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == c) return i;
  return std::string_view::npos;
}
constexpr std::size_t index_of(std::string_view s, std::string_view needle) {
  for (std::size_t i = 0; i + needle.size() <= s.size(); ++i) {
    std::size_t j = 0;
    while (j < needle.size() && s[i + j] == needle[j]) ++j;
    if (j == needle.size()) return i;
  }
  return std::string_view::npos;
}

constexpr SignatureInfo parse_signature(std::string_view doc) {
  SignatureInfo sig;
  std::size_t end = index_of(doc, "\n--\n\n");
  if (end == std::string_view::npos) return sig;
  std::string_view text = doc.substr(0, end);
  std::size_t open = index_of(text, '(');
  if (open == std::string_view::npos || text.back() != ')') return sig;
  sig.name = text.substr(0, open);
  std::string_view rest = text.substr(open + 1, text.size() - open - 2);
  bool keyword_only = false;
  while (!trim(rest).empty()) {
    // Split at the next comma outside a quoted default.
    std::size_t i = 0;
    bool quoted = false;
    for (; i < rest.size(); ++i) {
      if (rest[i] == '"') quoted = !quoted;
      if (rest[i] == ',' && !quoted) break;
    }
    std::string_view piece = trim(rest.substr(0, i));
    rest = i < rest.size() ? rest.substr(i + 1) : std::string_view{};
    if (piece == "$self") {
      sig.has_self = true;
      continue;
    }
    if (piece == "*") {
      keyword_only = true;
      continue;
    }
    if (piece == "/") {
      for (std::size_t p = 0; p < sig.count; ++p) sig.params[p].kind = ParamKind::positional_only;
      continue;
    }
    if (sig.count == kMaxParams) return sig;
    ParamInfo param;
    std::size_t eq = index_of(piece, '=');
    param.name = trim(piece.substr(0, eq));
    if (eq != std::string_view::npos) param.default_text = trim(piece.substr(eq + 1));
    param.kind = keyword_only ? ParamKind::keyword_only : ParamKind::positional_or_keyword;
    sig.params[sig.count++] = param;
    if (!keyword_only) {
      ++sig.positional;
      if (param.required()) sig.required_positional = sig.positional;
    }
  }
  sig.valid = true;
  return sig;
}

constexpr std::string_view doc_name(std::string_view doc) { return doc.substr(0, index_of(doc, '(')); }

// ---------------------------------------------------------------------------------------------
// Binding arguments to parameter slots (runtime, shared by every callable).

// Fills slots[0..count) with borrowed references (nullptr where omitted). On a mismatch raises
// TypeError naming `owner`.`name`() and returns false.
bool bind_arguments(const SignatureInfo& sig, std::string_view owner, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);

// The same from tp_new's (tuple, dict or nullptr) form, the dict read in its own order.
bool bind_tuple_and_dict(const SignatureInfo& sig, std::string_view owner, PyObject* args, PyObject* kwargs,
                         PyObject** slots);

// The object a literal default stands for ("True", "False", a number, a quoted string); a new reference.
PyObject* default_object(std::string_view literal);

// Adds the note "while processing '<name>'" to the exception being raised.
void add_processing_note(std::string_view param);

// Raises TypeError "'<type>' object is not an instance of '<expected>'" (or the None form).
void raise_not_instance(PyObject* given, const char* expected);

// ---------------------------------------------------------------------------------------------
// Converters: Converter<T>::convert(PyObject* given, T& out) -> false with an exception set.
// A nullptr `given` means omitted with a None or "..." default.

struct Text {  // str, used as UTF-8
  std::string_view utf8;
  PyObject* object = nullptr;
};
struct Bytes {  // bytes only (bytearray and memoryview refused)
  std::string_view data;
  PyObject* object = nullptr;
};

template <typename T>
struct Converter;

template <>
struct Converter<PyObject*> {
  static bool convert(PyObject* given, PyObject*& out) {
    out = given;
    return true;
  }
};

template <>
struct Converter<Text> {
  static bool convert(PyObject* given, Text& out);
};

template <>
struct Converter<Bytes> {
  static bool convert(PyObject* given, Bytes& out);
};

template <>
struct Converter<bool> {
  static bool convert(PyObject* given, bool& out);
};

bool convert_unsigned(PyObject* given, unsigned long long max, unsigned long long& out);
bool convert_signed(PyObject* given, long long min, long long max, long long& out);

template <typename I>
  requires std::is_integral_v<I> && (!std::is_same_v<I, bool>)
struct Converter<I> {
  static bool convert(PyObject* given, I& out) {
    if constexpr (std::is_unsigned_v<I>) {
      unsigned long long v;
      if (!convert_unsigned(given, std::numeric_limits<I>::max(), v)) return false;
      out = static_cast<I>(v);
    } else {
      long long v;
      if (!convert_signed(given, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), v))
        return false;
      out = static_cast<I>(v);
    }
    return true;
  }
};

template <typename T>
struct Converter<std::optional<T>> {
  static bool convert(PyObject* given, std::optional<T>& out) {
    if (given == nullptr || given == Py_None) {
      out.reset();
      return true;
    }
    T value{};
    if (!Converter<T>::convert(given, value)) return false;
    out = std::move(value);
    return true;
  }
};

// ---------------------------------------------------------------------------------------------
// Trampolines: from the interpreter's calling conventions to a typed handler.

template <typename F>
struct HandlerTraits;
template <typename R, typename S, typename... A>
struct HandlerTraits<R (*)(S, A...)> {
  using Self = S;
  using Args = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr std::size_t arity = sizeof...(A);
};

template <FixedString Doc>
inline constexpr SignatureInfo kSignature = parse_signature(Doc.view());

template <FixedString Doc, auto Fn, typename Self, std::size_t... I>
PyObject* invoke_converted(Self self, [[maybe_unused]] PyObject** slots, std::index_sequence<I...>) {
  using Args = typename HandlerTraits<decltype(Fn)>::Args;
  Args converted{};
  PyObject* defaults[sizeof...(I) + 1] = {};
  bool ok = true;
  // Converts each slot in order; stops at the first failure with its note added.
  (void)((ok = [&]() -> bool {
            PyObject* given = slots[I];
            constexpr std::string_view literal = kSignature<Doc>.params[I].default_text;
            if (given == Py_None && literal == "None") given = nullptr;  // None means omitted
            if (given == nullptr && literal != "None" && literal != "..." && !literal.empty()) {
              defaults[I] = default_object(literal);
              if (defaults[I] == nullptr) return false;
              given = defaults[I];
            }
            if (!Converter<std::tuple_element_t<I, Args>>::convert(given, std::get<I>(converted))) {
              add_processing_note(kSignature<Doc>.params[I].name);
              return false;
            }
            return true;
          }()) && ...);
  PyObject* result = ok ? std::apply([&](auto&... a) { return Fn(self, a...); }, converted) : nullptr;
  for (PyObject* d : defaults) Py_XDECREF(d);
  return result;
}

template <FixedString Owner, FixedString Doc, auto Fn>
PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  constexpr const SignatureInfo& sig = kSignature<Doc>;
  using Traits = HandlerTraits<decltype(Fn)>;
  static_assert(sig.valid, "docstring must start with a text signature");
  static_assert(sig.count == Traits::arity, "handler parameters must match the signature");
  PyObject* slots[kSignature<Doc>.count + 1] = {};
  if (!bind_arguments(sig, Owner.view(), args, PyVectorcall_NARGS(nargsf), kwnames, slots)) return nullptr;
  return invoke_converted<Doc, Fn>(reinterpret_cast<typename Traits::Self>(self), slots,
                                   std::make_index_sequence<kSignature<Doc>.count>{});
}

template <auto Fn>
PyObject* noargs(PyObject* self, PyObject*) {
  using Traits = HandlerTraits<decltype(Fn)>;
  return Fn(reinterpret_cast<typename Traits::Self>(self));
}

// A method table entry from a docstring and a handler `PyObject* fn(Self*, Params...)`.
template <FixedString Owner, FixedString Doc, auto Fn, int ExtraFlags = 0>
PyMethodDef method_def() {
  static constexpr auto name = doc_name(Doc.view());
  static constexpr auto name_z = [] {
    std::array<char, name.size() + 1> z{};
    for (std::size_t i = 0; i < name.size(); ++i) z[i] = name[i];
    return z;
  }();
  if constexpr (HandlerTraits<decltype(Fn)>::arity == 0 && !(ExtraFlags & METH_STATIC)) {
    return {name_z.data(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&noargs<Fn>)),
            METH_NOARGS | ExtraFlags, Doc.value};
  } else {
    return {name_z.data(),
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall<Owner, Doc, Fn>)),
            METH_FASTCALL | METH_KEYWORDS | ExtraFlags, Doc.value};
  }
}

// tp_new from a class docstring "Cls(params)\n--\n\n" and a handler `PyObject* fn(PyTypeObject*, ...)`.
template <FixedString Doc, auto Fn>
PyObject* new_from_signature(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  constexpr const SignatureInfo& sig = kSignature<Doc>;
  using Traits = HandlerTraits<decltype(Fn)>;
  static_assert(sig.valid && sig.count == Traits::arity);
  if (PyTuple_GET_SIZE(args) + (kwargs ? PyDict_GET_SIZE(kwargs) : 0) > static_cast<Py_ssize_t>(kMaxParams + 8)) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %d arguments", type->tp_name, int(kMaxParams));
    return nullptr;
  }
  // The keyword dict is read in place: no argument array or name tuple is built per call.
  PyObject* slots[kSignature<Doc>.count + 1] = {};
  if (!bind_tuple_and_dict(sig, {}, args, kwargs, slots)) return nullptr;
  return invoke_converted<Doc, Fn>(type, slots, std::make_index_sequence<kSignature<Doc>.count>{});
}

// The type's vectorcall from the same docstring and handler as new_from_signature, for final types
// whose construction is all in tp_new: a call with keywords then binds the interpreter's own
// argument array and name tuple, where tp_new would be handed a freshly built dict.
template <FixedString Doc, auto Fn>
PyObject* vectorcall_from_signature(PyObject* type, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  constexpr const SignatureInfo& sig = kSignature<Doc>;
  using Traits = HandlerTraits<decltype(Fn)>;
  static_assert(sig.valid && sig.count == Traits::arity);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  if (nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0) > static_cast<Py_ssize_t>(kMaxParams + 8)) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %d arguments", t->tp_name, int(kMaxParams));
    return nullptr;
  }
  PyObject* slots[kSignature<Doc>.count + 1] = {};
  if (!bind_arguments(sig, {}, args, nargs, kwnames, slots)) return nullptr;
  return invoke_converted<Doc, Fn>(t, slots, std::make_index_sequence<kSignature<Doc>.count>{});
}

}  // namespace kestrun::py
