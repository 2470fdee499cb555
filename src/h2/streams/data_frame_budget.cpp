// H2DataFrameBudget: the defence against a peer that splits its data into many tiny or empty DATA
// frames (flow control bounds bytes, not frames), behind the object's lock.
#include <optional>

#include "engine/http2/flow_control.h"
#include "h2/errors/faults.h"
#include "h2/streams/values.h"
#include "py/args.h"
#include "py/props.h"
#include "py/types.h"

namespace kestrun::h2 {
namespace {

using http2::DataFrameBudget;
using DataFrameBudgetObject = ValueObject<DataFrameBudget>;

// The same lock wrapper as the other stream values: the DataFrameBudget is touched only inside
// with_value.
template <typename Fn>
auto locked(PyObject* self, Fn&& fn) {
  return with_value<DataFrameBudget>(self, std::forward<Fn>(fn));
}

// The Record is returned out of the lambda, so the lock is already released when
// raise_data_frames_refused runs. A granted frame returns its charge, which the caller hands back
// later through release.
PyObject* record(PyObject* self, std::uint32_t payload_len) {
  const DataFrameBudget::Record rec = locked(self, [&](DataFrameBudget& b) { return b.record(payload_len); });
  if (rec.is_refused()) [[unlikely]]
    return raise_data_frames_refused();
  return PyLong_FromUnsignedLong(rec.charge());
}

// Returns None always; capping the refill at the initial budget is left to
// DataFrameBudget::release, so passing back an inflated charge cannot raise here.
PyObject* release(PyObject* self, std::uint32_t charge) {
  locked(self, [&](DataFrameBudget& b) { b.release(charge); });
  Py_RETURN_NONE;
}

// Each property getter takes the lock for one read, so reading available and empty_frames in turn
// can give values from different moments.
PyObject* available(PyObject* self) {
  return PyLong_FromUnsignedLong(locked(self, [](const DataFrameBudget& b) { return b.available(); }));
}

PyObject* empty_frames(PyObject* self) {
  return PyLong_FromUnsignedLong(locked(self, [](const DataFrameBudget& b) { return b.empty_frames(); }));
}

// Either argument may be None; resolve picks the budget by kDoc's rule. Example: connection_window
// 40000 halves to 20000, below the floor, so the budget is 25600.
PyObject* construct(PyTypeObject* type, std::optional<std::uint32_t> configured,
                    std::optional<std::uint32_t> connection_window) {
  return reinterpret_cast<PyObject*>(
      py::allocate<DataFrameBudgetObject>(type, DataFrameBudget::resolve(configured, connection_window)));
}

constexpr py::FixedString kClass = "H2DataFrameBudget";
constexpr const char kDoc[] =
    "H2DataFrameBudget(configured=None, connection_window=None)\n--\n\n"
    "The budget that small DATA frames pay into and large ones earn back, with a lifetime cap on\n"
    "empty frames. The budget is `configured`, else half the connection window (65535 when not\n"
    "given) but at least 25600.";

// The budget is fixed at construction; no method changes the configured size afterwards.
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::new_from_signature<kDoc, &construct>(type, args, kwargs);
}

PyMethodDef kMethods[] = {
    py::method_def<kClass,
                   KESTRUN_DOC("record($self, payload_len)",
                          "Account one received DATA frame and return its charge; raises\n"
                          "H2ProtocolError(11, \"too_many_data_frames\") when the frame is refused."),
                   &record>(),
    py::method_def<kClass,
                   KESTRUN_DOC("release($self, charge)",
                          "A consumed chunk gives its charge back, never beyond the initial budget."),
                   &release>(),
    {nullptr, nullptr, 0, nullptr},
};

// Read-only properties: there are no setters, so Python code can change the budget only through
// record and release.
PyGetSetDef kProps[] = {
    py::property_def<&available>("available", "The budget left."),
    py::property_def<&empty_frames>("empty_frames", "Empty DATA frames counted so far."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, reinterpret_cast<void*>(&tp_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&py::deallocate<DataFrameBudgetObject>)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kProps},
    {0, nullptr},
};

PyType_Spec kSpec = {"kestrun._kestrun.H2DataFrameBudget", sizeof(DataFrameBudgetObject), 0,
                     py::kFinalTypeFlags, kSlots};
py::LazyType g_type(&kSpec);

}  // namespace

PyTypeObject* data_frame_budget_type() { return g_type.get(); }

}  // namespace kestrun::h2
