// http_date(): the Date value the HTTP/1 encoder writes in this second, for HTTP/2 responses.
#include "py/args.h"

#include "engine/http/date_clock.h"

namespace kestrun::http_py {
namespace {

PyObject* http_date(PyObject*) {
  std::string_view date = http::current_http_date();
  return PyBytes_FromStringAndSize(date.data(), static_cast<Py_ssize_t>(date.size()));
}

PyMethodDef g_def = py::method_def<"", "http_date()\n--\n\nThe current Date header value (IMF-fixdate).",
                                   &http_date>();

}  // namespace

PyMethodDef* http_date_def() { return &g_def; }

}  // namespace kestrun::http_py
