// Local misuse of the HTTP/2 layer (the counterpart of engine/http1/user_error.h): each kind has a
// fixed kind name and message, which the binding layer raises as H2UserError(kind, message).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrun::http2 {

// In their fixed order.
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

namespace detail {
struct UserErrorText {
  std::string_view kind;
  std::string_view message;
};
// Indexed by UserErrorKind.
inline constexpr std::array<UserErrorText, 13> kUserErrorTexts{{
    {"inactive_stream_id", "inactive stream"},
    {"unexpected_frame_type", "unexpected frame type"},
    {"payload_too_big", "payload too big"},
    {"rejected", "rejected"},
    {"release_capacity_too_big", "release capacity too big"},
    {"overflowed_stream_id", "stream ID overflowed"},
    {"malformed_headers", "malformed headers"},
    {"missing_uri_scheme_and_authority", "request URI missing scheme and authority"},
    {"poll_reset_after_send_response", "poll_reset after send_response is illegal"},
    {"send_ping_while_pending", "send_ping before received previous pong"},
    {"send_settings_while_pending", "sending SETTINGS before received previous ACK"},
    {"peer_disabled_server_push", "sending PUSH_PROMISE to peer who disabled server push"},
    {"invalid_informational_status_code", "invalid informational status code"},
}};
static_assert(static_cast<std::size_t>(UserErrorKind::InvalidInformationalStatusCode) + 1 == kUserErrorTexts.size());
}  // namespace detail

// "inactive_stream_id", ...
[[nodiscard]] constexpr std::string_view user_error_kind(UserErrorKind kind) noexcept {
  return detail::kUserErrorTexts[static_cast<std::size_t>(kind)].kind;
}
// The kind's fixed message ("inactive stream", ...).
[[nodiscard]] constexpr std::string_view user_error_message(UserErrorKind kind) noexcept {
  return detail::kUserErrorTexts[static_cast<std::size_t>(kind)].message;
}

}  // namespace kestrun::http2
