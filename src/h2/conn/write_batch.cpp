// H2WriteBatch: the bytes of one take_pending() on their way to the transport. They are exported
// read-only through the buffer protocol, never copied; when the last view and the batch are
// released the buffer goes back to its H2Streams as the spare for the next batch.
#include <new>
#include <string>
#include <utility>

#include "h2/conn/conn.h"
#include "py/types.h"

namespace kestrun::h2 {
namespace {

struct WriteBatchObject {
  PyObject ob_base;
  PyObject* owner;  // owned; raw, since a batch may be collected under another object's lock
  std::string bytes;
};

WriteBatchObject& batch(PyObject* self) { return *reinterpret_cast<WriteBatchObject*>(self); }

int bf_getbuffer(PyObject* self, Py_buffer* view, int flags) {
  const std::string& b = batch(self).bytes;
  // Read-only: a request for a writable buffer fails with BufferError.
  return PyBuffer_FillInfo(view, self, const_cast<char*>(b.data()), static_cast<Py_ssize_t>(b.size()), 1, flags);
}

int tp_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(batch(self).owner);
  return 0;
}

void tp_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  WriteBatchObject& b = batch(self);
  PyObject* owner = std::exchange(b.owner, nullptr);
  if (owner != nullptr) give_back_buffer(owner, std::move(b.bytes));
  b.bytes.~basic_string();
  tp->tp_free(self);
  Py_DECREF(tp);
  Py_XDECREF(owner);  // last: the owner may go with it
}

PyObject* tp_repr(PyObject* self) {
  return PyUnicode_FromFormat("H2WriteBatch(len=%zd)", static_cast<Py_ssize_t>(batch(self).bytes.size()));
}

PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>("Bytes taken from an H2Streams for one transport write; read them through a\n"
                                  "memoryview. Released, the buffer returns to its H2Streams for reuse.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(&tp_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&tp_traverse)},
    {Py_tp_repr, reinterpret_cast<void*>(&tp_repr)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(&bf_getbuffer)},
    {0, nullptr},
};

PyType_Spec kSpec = {"kestrun._kestrun.H2WriteBatch", sizeof(WriteBatchObject), 0,
                     py::kNoConstructorFlags | Py_TPFLAGS_HAVE_GC, kSlots};
py::LazyType g_type(&kSpec);

}  // namespace

PyTypeObject* write_batch_type() { return g_type.get(); }

PyObject* new_write_batch(PyObject* owner, std::string& bytes) {
  PyTypeObject* type = g_type.get();
  PyObject* obj = type != nullptr ? type->tp_alloc(type, 0) : nullptr;
  if (obj == nullptr) return nullptr;
  WriteBatchObject& b = batch(obj);
  new (&b.bytes) std::string(std::move(bytes));
  b.owner = Py_NewRef(owner);
  return obj;
}

}  // namespace kestrun::h2
