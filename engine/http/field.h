// One header field as views: how parsers hand fields out and encoders take them in.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrun::http {

// Field lines a request head may carry by default, in either protocol: bounds per-request work
// and the size of the header map a peer can make a server build.
inline constexpr std::size_t kDefaultMaxHeaders = 100;

struct Field {
  std::string_view name;
  std::string_view value;
};

}  // namespace kestrun::http
