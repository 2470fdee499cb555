// Base64 with the standard alphabet and "=" padding (RFC 4648 section 4), as the Basic
// authentication scheme needs it (RFC 7617 section 2).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrun::proxy {

constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Appends the encoding of `data` to `out`.
void base64_encode(std::string_view data, std::string& out);

}  // namespace kestrun::proxy
