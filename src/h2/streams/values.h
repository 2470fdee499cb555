// The HTTP/2 stream value classes: H2StreamState, H2FlowControl, H2ContentLength,
// H2DataFrameBudget and H2Stopped. Each mutable one wraps one trivially copyable engine value
// behind its own state lock; none stores a Python object.
#pragma once

#include "py/compat.h"
#include "py/lock.h"

#include <utility>

#include "engine/http2/stream_state.h"

namespace kestrun::h2 {

PyTypeObject* stream_state_type();
PyTypeObject* flow_control_type();
PyTypeObject* content_length_type();
PyTypeObject* data_frame_budget_type();
PyTypeObject* stopped_type();

// A new H2Stopped holding `stop`; nullptr with an exception set.
PyObject* new_stopped(const http2::Stop& stop);

// The object layout of the mutable value classes.
template <typename Value>
struct ValueObject {
  PyObject ob_base;
  struct State {
    template <typename... A>
    explicit State(A&&... args) : value(std::forward<A>(args)...) {}
    py::StateLock lock;
    Value value;
  } state;
};

// Runs `fn(value)` as one transition under the object's lock and returns what it returns (a plain
// value: raising and building Python results happen after the lock is let go).
template <typename Value, typename Fn>
auto with_value(PyObject* self, Fn&& fn) {
  auto& state = reinterpret_cast<ValueObject<Value>*>(self)->state;
  py::Transition tx(state.lock);
  return std::forward<Fn>(fn)(state.value);
}

// A copy of the value, taken under the lock.
template <typename Value>
Value snapshot_value(PyObject* self) {
  return with_value<Value>(self, [](const Value& v) { return v; });
}

}  // namespace kestrun::h2
