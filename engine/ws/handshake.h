// Opening-handshake values (RFC 6455 section 4).
#pragma once

#include <string>
#include <string_view>

namespace kestrun::ws {

// The GUID the server appends to Sec-WebSocket-Key (section 1.3).
inline constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64(SHA-1(key + GUID)), 28 characters
// (section 4.2.2). The key is used as given: checking that it decodes to 16 octets is the server's.
[[nodiscard]] std::string accept_key(std::string_view key);

}  // namespace kestrun::ws
