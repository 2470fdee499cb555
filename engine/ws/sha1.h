// SHA-1 (RFC 3174), used only where the opening handshake requires it (RFC 6455 section 4.2.2,
// the Sec-WebSocket-Accept value); it is not used for anything that needs collision resistance.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kestrun::ws {

using Sha1Digest = std::array<std::uint8_t, 20>;

[[nodiscard]] Sha1Digest sha1(std::string_view data) noexcept;

}  // namespace kestrun::ws
