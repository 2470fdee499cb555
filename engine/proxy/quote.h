// Text forms shown to users: a string written between double quotes with backslash escapes, so a
// hostile or malformed value cannot forge or break the surrounding message.
#pragma once

#include <string>
#include <string_view>

namespace kestrun::proxy {

// Appends `utf8` quoted: `"` -> \", `\` -> \\, TAB/LF/CR -> \t \n \r, NUL -> \0, every other
// control character (U+0000..U+001F, U+007F..U+009F) -> \u{hex}. A byte that is not part of
// well-formed UTF-8 is written as \x{hex}.
void append_quoted(std::string_view utf8, std::string& out);

}  // namespace kestrun::proxy
