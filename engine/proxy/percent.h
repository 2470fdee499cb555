// Decoding of URI user information: percent-decoding (RFC 3986 section 2.1) and reading the
// result as UTF-8 with invalid sequences replaced by U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kestrun::proxy {

// Appends `text` with every "%XX" (two hex digits) replaced by its octet. A "%" that is not
// followed by two hex digits is kept as it is.
void percent_decode(std::string_view text, std::string& out);

// Appends `bytes` as well-formed UTF-8: each maximal ill-formed subpart becomes U+FFFD, the
// substitution of Unicode 15 section 3.9 ("U+FFFD Substitution of Maximal Subparts").
void append_utf8_lossy(std::string_view bytes, std::string& out);

}  // namespace kestrun::proxy
