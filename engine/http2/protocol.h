// The HTTP/2 protocol vocabulary (RFC 9113): the connection preface, stream id range, SETTINGS
// defaults and bounds, and the error codes. Declared once here; frames, HPACK, stream state, flow
// control and the binding layer's constants all read them from this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrun::http2 {

// The client connection preface (RFC 9113 section 3.4).
inline constexpr std::string_view kPreface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};

// Stream identifiers are 31 bits (RFC 9113 section 5.1.1); the top bit is reserved.
inline constexpr std::uint32_t kMaxStreamId = 0x7fffffffu;

// SETTINGS_HEADER_TABLE_SIZE before any SETTINGS frame (RFC 9113 section 6.5.2).
inline constexpr std::uint32_t kDefaultHeaderTableSize = 4096;
// SETTINGS_INITIAL_WINDOW_SIZE before any SETTINGS frame, and the connection's first window
// (RFC 9113 sections 6.5.2 and 6.9.2).
inline constexpr std::uint32_t kDefaultInitialWindowSize = 65535;
// The largest flow-control window, and so the largest SETTINGS_INITIAL_WINDOW_SIZE (RFC 9113
// sections 6.5.2 and 6.9.1).
inline constexpr std::uint32_t kMaxWindowSize = 0x7fffffffu;
// SETTINGS_MAX_FRAME_SIZE: its initial value and least allowed value, and its largest (2^24 - 1,
// what the 24-bit length field can carry) (RFC 9113 section 6.5.2).
inline constexpr std::uint32_t kDefaultMaxFrameSize = 16384;
inline constexpr std::uint32_t kMaxMaxFrameSize = 16777215;

// HTTP/2 error codes (RFC 9113 section 7). Any 32-bit value may arrive on the wire, so values
// received from a peer are kept as raw codes; this names the ones the protocol defines.
enum class ErrorCode : std::uint32_t {
  NoError = 0,
  ProtocolError = 1,
  InternalError = 2,
  FlowControlError = 3,
  SettingsTimeout = 4,
  StreamClosed = 5,
  FrameSizeError = 6,
  RefusedStream = 7,
  Cancel = 8,
  CompressionError = 9,
  ConnectError = 10,
  EnhanceYourCalm = 11,
  InadequateSecurity = 12,
  Http11Required = 13,
};
// The codes above, 0 to 13.
inline constexpr std::uint32_t kErrorCodeCount = 14;

// The raw code of a named one, for the places that carry any 32-bit code.
[[nodiscard]] constexpr std::uint32_t code_of(ErrorCode code) noexcept { return static_cast<std::uint32_t>(code); }

// The constant name of a known code ("CANCEL"), or an empty view for a code above 13.
[[nodiscard]] std::string_view reason_name(std::uint32_t code) noexcept;
// The English description of a code; "unknown reason" above 13.
[[nodiscard]] std::string_view reason_description(std::uint32_t code) noexcept;
// Appends the display form of a code: its name, or "Reason(0x..)" for an unknown one.
void append_reason(std::string& out, std::uint32_t code);

}  // namespace kestrun::http2
