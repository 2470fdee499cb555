// ProxyMatcher and ProxyIntercept: the proxy to dial for a destination URL, chosen from the
// conventional proxy variables or from explicit settings. A matcher is immutable once built, so its
// methods take no lock; an intercept shares the matcher's proxy record instead of copying it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/proxy/matcher.h"
#include "py/args.h"
#include "py/props.h"
#include "py/types.h"

namespace kestrun::proxy_py {
namespace {

// A destination URL for intercept(): a str whose UTF-8 form may not exist (a lone surrogate).
// Such a URL is unusable, not an error: intercept() never raises for a bad URL.
struct DestinationUrl {
  // A view into the str's cached UTF-8 buffer, valid only while that str lives; set only when
  // encodable is true.
  std::string_view utf8;
  // When false, utf8 stays empty and intercept() returns None without consulting the matcher.
  bool encodable = false;
};

}  // namespace
}  // namespace kestrun::proxy_py

namespace kestrun::py {

// Selected because intercept's parameter has the type DestinationUrl; it differs from the Text
// converter only in how it handles an encode failure.
template <>
struct Converter<proxy_py::DestinationUrl> {
  static bool convert(PyObject* given, proxy_py::DestinationUrl& out) {
    // A non-str, None included, is still a TypeError; only an unencodable str is treated as an
    // unusable URL.
    if (given == nullptr || !PyUnicode_Check(given)) [[unlikely]] {
      raise_not_instance(given, "str");
      return false;
    }
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(given, &n);
    if (s == nullptr) [[unlikely]] {
      // Any other error, such as MemoryError, fails the conversion and propagates.
      if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;  // MemoryError
      // Clears the encode error so the call goes on and returns None instead of raising.
      PyErr_Clear();
      out.encodable = false;
      return true;
    }
    out.utf8 = {s, static_cast<std::size_t>(n)};
    out.encodable = true;
    return true;
  }
};

}  // namespace kestrun::py

namespace kestrun::proxy_py {
namespace {

struct ProxyInterceptObject {
  PyObject ob_base;
  // Shares ownership of the record the matcher returned, so the intercept stays valid
  // independently of the matcher object.
  std::shared_ptr<const proxy::ProxyIntercept> state;
};

struct ProxyMatcherObject {
  PyObject ob_base;
  // Held by value and moved in at allocation; it is never changed afterwards, which is why no lock
  // is taken.
  proxy::ProxyMatcher state;
};

// Assumes self is a ProxyInterceptObject; only this type's slots call it.
const proxy::ProxyIntercept& intercept_of(PyObject* self) {
  return *reinterpret_cast<ProxyInterceptObject*>(self)->state;
}

const proxy::ProxyMatcher& matcher_of(PyObject* self) { return reinterpret_cast<ProxyMatcherObject*>(self)->state; }

// Engine strings are valid UTF-8 (credentials were decoded with replacement).
PyObject* text(std::string_view utf8) {
  // Strict decoding raises on invalid UTF-8 and returns nullptr.
  return PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
}

// ---------------------------------------------------------------------------------------------
// ProxyIntercept

PyObject* intercept_uri(PyObject* self) { return text(intercept_of(self).uri()); }

PyObject* intercept_basic_auth(PyObject* self) {
  std::optional<std::string_view> value = intercept_of(self).basic_auth();
  // None when the selected proxy has no basic credentials.
  if (!value) return Py_NewRef(Py_None);
  return text(*value);
}

PyObject* intercept_raw_auth(PyObject* self) {
  std::optional<proxy::ProxyIntercept::RawAuth> pair = intercept_of(self).raw_auth();
  if (!pair) return Py_NewRef(Py_None);
  // Each early return releases the strings created so far.
  PyObject* user = text(pair->user);
  if (user == nullptr) return nullptr;
  PyObject* password = text(pair->password);
  if (password == nullptr) {
    Py_DECREF(user);
    return nullptr;
  }
  // PyTuple_Pack takes its own references, so both locals are released afterwards; a nullptr from
  // it is passed straight back to the caller.
  PyObject* result = PyTuple_Pack(2, user, password);
  Py_DECREF(user);
  Py_DECREF(password);
  return result;
}

// Shows the URL only: the credentials are secrets and never appear in a text form.
PyObject* intercept_repr(PyObject* self) {
  // The engine's repr() text becomes a str inside py::guard_alloc, like the other engine calls in
  // this file.
  return py::guard_alloc([&]() -> PyObject* { return text(intercept_of(self).repr()); });
}

constexpr py::FixedString kInterceptClass = "ProxyIntercept";

PyMethodDef kInterceptMethods[] = {
    py::method_def<kInterceptClass,
                   "basic_auth($self)\n--\n\n"
                   "The Proxy-Authorization value \"Basic ...\" for an HTTP or HTTPS proxy whose URL\n"
                   "carried user information; otherwise None.",
                   &intercept_basic_auth>(),
    py::method_def<kInterceptClass,
                   "raw_auth($self)\n--\n\n"
                   "The (user, password) pair for a SOCKS proxy whose URL carried user information\n"
                   "(password \"\" when none was given); otherwise None.",
                   &intercept_raw_auth>(),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kInterceptProps[] = {
    py::property_def<&intercept_uri>("uri", "The proxy URL: scheme, host, port when given, and \"/\"."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char kInterceptDoc[] =
    "The proxy selected for a destination: its URL without user information, and its credentials.";

PyType_Slot kInterceptSlots[] = {
    {Py_tp_doc, const_cast<char*>(kInterceptDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::deallocate<ProxyInterceptObject>)},
    {Py_tp_methods, kInterceptMethods},
    {Py_tp_getset, kInterceptProps},
    {Py_tp_repr, reinterpret_cast<void*>(&intercept_repr)},
    {0, nullptr},
};

// The slots give no tp_new, so in this file instances are created only by intercept().
PyType_Spec kInterceptSpec = {"kestrun._kestrun.ProxyIntercept", sizeof(ProxyInterceptObject), 0,
                              py::kNoConstructorFlags, kInterceptSlots};
py::LazyType g_intercept_type(&kInterceptSpec);

// ---------------------------------------------------------------------------------------------
// ProxyMatcher

PyTypeObject* matcher_type();

// A nullptr type means the type could not be created, and that error is passed on; otherwise the
// matcher is moved into the new object.
PyObject* new_matcher(PyTypeObject* type, proxy::ProxyMatcher&& matcher) {
  if (type == nullptr) return nullptr;
  return reinterpret_cast<PyObject*>(py::allocate<ProxyMatcherObject>(type, std::move(matcher)));
}

// The type is fetched first, so a failure to create it returns before the environment is read.
PyObject* from_env(PyObject*) {
  PyTypeObject* type = matcher_type();
  if (type == nullptr) return nullptr;
  return py::guard_alloc(
      [&]() -> PyObject* { return new_matcher(type, proxy::ProxyMatcher::from_env(proxy::process_environment())); });
}

// An omitted or None setting becomes an empty view, matching the documented rule that None and ""
// both mean unset. Text views point into the argument strs, which the caller holds for the whole
// call.
std::string_view setting(const std::optional<py::Text>& value) { return value ? value->utf8 : std::string_view(); }

PyObject* from_parts(PyObject*, std::optional<py::Text> all, std::optional<py::Text> http,
                     std::optional<py::Text> https, std::optional<py::Text> no) {
  PyTypeObject* type = matcher_type();
  if (type == nullptr) return nullptr;
  // The initialiser order all, http, https, no must match the field order of Settings.
  proxy::ProxyMatcher::Settings settings{setting(all), setting(http), setting(https), setting(no)};
  return py::guard_alloc(
      [&]() -> PyObject* { return new_matcher(type, proxy::ProxyMatcher::from_parts(settings)); });
}

PyObject* intercept(PyObject* self, DestinationUrl url) {
  // An unencodable URL is not an error here: it simply selects no proxy.
  if (!url.encodable) return Py_NewRef(Py_None);
  std::shared_ptr<const proxy::ProxyIntercept> proxy = matcher_of(self).intercept(url.utf8);
  // An empty pointer from the matcher means no proxy applies: the URL is excluded, has another
  // scheme, has no host, or does not parse.
  if (!proxy) return Py_NewRef(Py_None);
  PyTypeObject* type = g_intercept_type.get();
  if (type == nullptr) return nullptr;
  // The shared_ptr is moved into the new object, so it shares the matcher's record rather than
  // copying it.
  return reinterpret_cast<PyObject*>(py::allocate<ProxyInterceptObject>(type, std::move(proxy)));
}

constexpr py::FixedString kMatcherClass = "ProxyMatcher";

PyMethodDef kMatcherMethods[] = {
    py::method_def<kMatcherClass,
                   "from_env()\n--\n\n"
                   "A matcher from ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and NO_PROXY (uppercase first, then\n"
                   "lowercase). With REQUEST_METHOD set (a CGI script) no proxy is used at all.",
                   &from_env, METH_STATIC>(),
    py::method_def<kMatcherClass,
                   "from_parts(*, all=None, http=None, https=None, no=None)\n--\n\n"
                   "A matcher from explicit proxy URLs: all backs both http and https; no is a\n"
                   "comma-separated no-proxy list. None and \"\" mean unset.",
                   &from_parts, METH_STATIC>(),
    py::method_def<kMatcherClass,
                   "intercept($self, url)\n--\n\n"
                   "The ProxyIntercept for the destination url, or None: excluded by the no-proxy list,\n"
                   "a scheme other than http and https, no host, or a URL that does not parse.",
                   &intercept>(),
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kMatcherDoc[] =
    "Chooses the proxy for destination URLs; built by from_env() or from_parts() and immutable.";

PyType_Slot kMatcherSlots[] = {
    {Py_tp_doc, const_cast<char*>(kMatcherDoc)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::deallocate<ProxyMatcherObject>)},
    {Py_tp_methods, kMatcherMethods},
    {0, nullptr},
};

PyType_Spec kMatcherSpec = {"kestrun._kestrun.ProxyMatcher", sizeof(ProxyMatcherObject), 0,
                            py::kNoConstructorFlags, kMatcherSlots};
py::LazyType g_matcher_type(&kMatcherSpec);

// Declared earlier so that from_env and from_parts can use it before g_matcher_type is defined; it
// returns the same object as proxy_matcher_type.
PyTypeObject* matcher_type() { return g_matcher_type.get(); }

}  // namespace

// Accessors used outside this file; both types are created lazily on the first call.
PyTypeObject* proxy_matcher_type() { return g_matcher_type.get(); }
PyTypeObject* proxy_intercept_type() { return g_intercept_type.get(); }

}  // namespace kestrun::proxy_py
