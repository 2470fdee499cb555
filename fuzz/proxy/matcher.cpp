// Input: "proxy URL \n no-proxy list \n destination URL". Checks that nothing crashes, that a
// parsed proxy's text form never carries user information, and that quoted text is clean UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/http/uri.h"
#include "engine/proxy/ip.h"
#include "engine/proxy/matcher.h"
#include "engine/proxy/percent.h"
#include "engine/http/utf8.h"
#include "engine/proxy/uri_parts.h"

using namespace kestrun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  // Each part ends at the next newline, or at the end of input. A missing part stays empty, and
  // anything after a third newline is ignored.
  for (auto& part : parts) {
    std::size_t nl = input.find('\n');
    part = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  }
  auto [proxy_url, no_list, destination] = parts;

  // A parsed proxy's URI must parse again without user information. Its text form must contain no
  // '@', and any basic credentials must begin with "Basic ".
  if (auto proxy = proxy::ProxyIntercept::parse(proxy_url)) {
    http::Uri rebuilt;
    if (http::Uri::parse(proxy->uri(), rebuilt) != http::UriError::kNone || rebuilt.has_userinfo()) std::abort();
    if (proxy->repr().find('@') != std::string::npos) std::abort();
    if (auto basic = proxy->basic_auth(); basic && basic->substr(0, 6) != "Basic ") std::abort();
  }
  // The proxy URL serves as the catch-all entry and the second part as the no-proxy list; only the
  // absence of a crash is checked.
  auto matcher = proxy::ProxyMatcher::from_parts({.all = proxy_url, .no = no_list});
  (void)matcher.intercept(destination);

  auto result = proxy::uri_parts(destination);
  if (!result.ok()) {
    // The error message quotes the destination, so it must be valid UTF-8 with no control octets
    // below 0x20 and no DEL.
    std::string message = proxy::invalid_url_message(destination, result.error);
    if (!http::is_valid_utf8(message)) std::abort();
    for (char c : message)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  } else if (auto authority = result.parts.authority()) {
    if (http::Uri::validate_authority(*authority) != http::UriError::kNone) std::abort();
  }

  if (auto ip = proxy::parse_ip_address(destination)) {
    // A network whose prefix covers the address's full bit width must contain that address.
    proxy::IpNetwork whole{*ip, static_cast<std::uint8_t>(ip->bit_width())};
    if (!whole.contains(*ip)) std::abort();
  }
  (void)proxy::parse_ip_network(destination);
  return 0;
}
