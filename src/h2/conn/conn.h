// H2Streams, its verdict classes and H2WriteBatch: the Python face of the HTTP/2 connection state.
#pragma once

#include "py/compat.h"

#include <cstdint>
#include <optional>
#include <string>

#include "engine/http2/stream_state.h"

namespace kestrun::h2 {

PyTypeObject* streams_type();
PyTypeObject* recv_headers_verdict_type();
PyTypeObject* recv_data_verdict_type();
PyTypeObject* send_verdict_type();
PyTypeObject* reset_verdict_type();
PyTypeObject* write_batch_type();

// Verdict builders. Each steals the references it is given (nullptr for None), also on failure,
// and returns a new verdict or nullptr with an exception set.
PyObject* new_recv_headers_verdict(int kind, PyObject* handle, std::uint32_t stream_id, bool eof,
                                   std::uint32_t flags);
PyObject* new_recv_data_verdict(PyObject* handle, PyObject* payload, bool budgeted, bool eof, std::uint32_t flags);
PyObject* new_send_verdict(std::uint32_t sent, bool done, const std::optional<http2::Stop>& stopped,
                           std::uint32_t flags, PyObject* handle, const std::optional<http2::Stop>& reader_stop);
PyObject* new_reset_verdict(PyObject* handle, const std::optional<http2::Stop>& stop, std::uint32_t flags);

// A write batch taking `bytes` and a new reference to `owner` (an H2Streams); nullptr with an
// exception set, `bytes` then left as they were.
PyObject* new_write_batch(PyObject* owner, std::string& bytes);

// A released batch's buffer coming home. Never waits for the owner's state lock: when this thread
// holds a state lock (the batch was collected by the GC inside an allocation made under one) or
// another thread holds the owner's, the buffer goes to a hand-back slot that the owner drains at
// its next take.
void give_back_buffer(PyObject* owner, std::string&& bytes);

}  // namespace kestrun::h2
