// UTF-8 validity (RFC 3629 section 4) and the quoted text form used in messages and reprs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrun::http {

// Length of the well-formed UTF-8 sequence at s[i] (1 for ASCII), or 0 when it is ill-formed; then
// `maximal_subpart`, when given, receives how many bytes form its maximal subpart (at least 1), the
// unit a lossy decoder replaces with U+FFFD (Unicode Table 3-7).
[[nodiscard]] std::size_t utf8_sequence(std::string_view s, std::size_t i,
                                        std::size_t* maximal_subpart = nullptr) noexcept;
[[nodiscard]] bool is_valid_utf8(std::string_view s) noexcept;

// Appends `utf8` between double quotes with backslash escapes, so a hostile or malformed value
// cannot forge or break the surrounding message: `"` -> \", `\` -> \\, TAB/LF/CR -> \t \n \r,
// NUL -> \0, other controls (U+0000..U+001F, U+007F..U+009F) -> \u{hex}, and a byte that is not
// part of well-formed UTF-8 -> \x{hex}.
void append_quoted(std::string_view utf8, std::string& out);

}  // namespace kestrun::http
