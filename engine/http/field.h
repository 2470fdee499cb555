// One header field as views: how parsers hand fields out and encoders take them in.
#pragma once

#include <string_view>

namespace kestrun::http {

struct Field {
  std::string_view name;
  std::string_view value;
};

}  // namespace kestrun::http
