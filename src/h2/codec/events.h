// The HTTP/2 frame layer's Python face shared by its owners (H2Codec and H2Streams): the frame
// event classes, H2Reason and the H2UserError kinds.
#pragma once

#include "py/compat.h"
#include "py/lock.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/http2/codec.h"

namespace kestrun::h2 {

PyTypeObject* codec_type();
PyTypeObject* frame_headers_type();
PyTypeObject* frame_data_type();
PyTypeObject* frame_settings_type();
PyTypeObject* frame_window_update_type();
PyTypeObject* frame_ping_type();
PyTypeObject* frame_goaway_type();
PyTypeObject* frame_rst_stream_type();
PyTypeObject* frame_priority_type();
PyTypeObject* frame_stream_error_type();
PyTypeObject* reason_type();

// Builds the list of event objects for `events`, in order, while the owner's lock is held (the
// views inside the events point into the decoder's buffers). The events are consumed: header
// blocks move into their HeaderMaps. On failure returns nullptr with an exception set, and hands
// whatever was built to `tx`, to be released after the lock is let go.
PyObject* build_event_list(std::vector<http2::Event>& events, py::Transition& tx);

// Raises H2ProtocolError(reason, message) for a connection error found while decoding. Call after
// the lock is released.
PyObject* raise_connection_error(const http2::ConnectionError& error);

// H2UserError kinds, in their fixed order; each maps to its (kind, message) pair.
enum class UserErrorKind : std::uint8_t {
  InactiveStreamId,
  UnexpectedFrameType,
  PayloadTooBig,
  Rejected,
  ReleaseCapacityTooBig,
  OverflowedStreamId,
  MalformedHeaders,
  MissingUriSchemeAndAuthority,
  PollResetAfterSendResponse,
  SendPingWhilePending,
  SendSettingsWhilePending,
  PeerDisabledServerPush,
  InvalidInformationalStatusCode,
};
std::string_view user_error_kind(UserErrorKind kind) noexcept;
std::string_view user_error_message(UserErrorKind kind) noexcept;
// H2UserError(kind, message) with the kind's fixed message.
PyObject* raise_user_error(UserErrorKind kind);
// H2UserError("payload_too_big", "DATA payload <length> exceeds SETTINGS_MAX_FRAME_SIZE <limit>").
PyObject* raise_payload_too_big(std::size_t length, std::uint32_t limit);

}  // namespace kestrun::h2
