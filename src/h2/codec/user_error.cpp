// H2UserError: local misuse of the HTTP/2 layer, args (kind, message).
#include <array>
#include <string>

#include "errors/errors.h"
#include "h2/codec/events.h"
#include "py/types.h"

namespace kestrun::h2 {
namespace {

// Pairs the snake_case kind passed to raise_kind with the text of the exception message. Both
// views point at string literals, so the views user_error_kind and user_error_message return stay
// valid for the life of the program.
struct KindText {
  std::string_view kind;
  std::string_view message;
};

// Indexed by UserErrorKind.
constexpr std::array<KindText, 13> kTexts{{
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
// Ties the table's length to the last enumerator, so a kind added after
// InvalidInformationalStatusCode with no row here fails to compile. The order of the rows must
// still match the enum order by hand.
static_assert(static_cast<std::size_t>(UserErrorKind::InvalidInformationalStatusCode) + 1 == kTexts.size());

}  // namespace

// Indexes kTexts with no range check, so kind must be one of the enumerators. The same holds for
// user_error_message below.
std::string_view user_error_kind(UserErrorKind kind) noexcept { return kTexts[static_cast<std::size_t>(kind)].kind; }

std::string_view user_error_message(UserErrorKind kind) noexcept {
  return kTexts[static_cast<std::size_t>(kind)].message;
}

// Raises H2UserError with the table's fixed kind and message for this kind. It returns what
// raise_kind returns.
PyObject* raise_user_error(UserErrorKind kind) {
  return errors::raise_kind(errors::ErrorClass::H2UserError, user_error_kind(kind), user_error_message(kind));
}

// Keeps the kind payload_too_big but replaces the fixed text with the actual numbers. For example,
// length 20000 and limit 16384 give "DATA payload 20000 exceeds SETTINGS_MAX_FRAME_SIZE 16384".
// The strings are built inside guard_alloc, as the other allocating paths here are.
PyObject* raise_payload_too_big(std::size_t length, std::uint32_t limit) {
  return py::guard_alloc([&]() -> PyObject* {
    const std::string message = "DATA payload " + std::to_string(length) + " exceeds SETTINGS_MAX_FRAME_SIZE " +
                                std::to_string(limit);
    return errors::raise_kind(errors::ErrorClass::H2UserError, user_error_kind(UserErrorKind::PayloadTooBig),
                              message);
  });
}

}  // namespace kestrun::h2
