/*
 * Builds, on first use, one interned str for each standard HTTP method and for "http" and "https",
 * and hands out new references to those shared objects. words() creates the table once through
 * g_words. method_str and scheme_str look in the table only for standard words; any other text
 * gets a fresh, strictly decoded str. So a failure to build the table shows up as nullptr with an
 * exception only on the standard-word paths.
 */
#include "http/words.h"

#include <array>
#include <string>

#include "py/once.h"
#include "py/types.h"

namespace kestrun::http_py {
namespace {

struct Words {
  // Indexed by the StandardMethod value cast to size_t, and filled in that order from 0 to
  // kStandardMethodCount - 1.
  std::array<PyObject*, http::kStandardMethodCount> methods{};  // by http::StandardMethod
  PyObject* http = nullptr;
  PyObject* https = nullptr;
};

py::ProcessOnce<const Words> g_words;

PyObject* intern(std::string_view s) { return PyUnicode_InternFromString(std::string(s).c_str()); }

// Borrowed; nullptr with an exception set when the words could not be made.
const Words* words() {
  return g_words.get([]() -> const Words* {
    return py::guard_alloc([]() -> const Words* {
      auto* w = new Words;  // lives for the rest of the process, like the objects it holds
      for (std::size_t i = 0; i < w->methods.size(); ++i)
        if (!(w->methods[i] = intern(http::Method::standard_text(static_cast<http::StandardMethod>(i))))) return nullptr;
      if (!(w->http = intern("http")) || !(w->https = intern("https"))) return nullptr;
      return w;
    });
  });
}

PyObject* new_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

}  // namespace

PyObject* method_str(const http::Method& method) {
  // Extension methods are not interned, so each call gets its own new str.
  if (!method.is_standard()) return new_str(method.text());
  const Words* w = words();
  return w != nullptr ? Py_NewRef(w->methods[static_cast<std::size_t>(method.kind())]) : nullptr;
}

PyObject* method_str(std::string_view text) {
  // parse() may recognise a registered method, so an HTTP/2 ":method" of GET still gets the shared
  // object; text it does not recognise falls through to a fresh str.
  if (const std::optional<http::Method> m = http::Method::parse(text)) return method_str(*m);
  return new_str(text);
}

PyObject* scheme_str(std::string_view scheme) {
  if (scheme != "http" && scheme != "https") return new_str(scheme);
  const Words* w = words();
  if (w == nullptr) return nullptr;
  // Only "http" and "https" get this far, so a size of 4 picks http and a size of 5 picks https.
  return Py_NewRef(scheme.size() == 4 ? w->http : w->https);
}

}  // namespace kestrun::http_py
