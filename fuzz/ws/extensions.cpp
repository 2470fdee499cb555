// The Sec-WebSocket-Extensions parser and permessage-deflate negotiation on arbitrary header text.
// Checks: no crash or UB; whatever offer a server accepts, its own response passes the client's
// check against that offer with the same parameters; parameters are always in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ws/negotiation.h"

using namespace kestrun::ws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  const std::string_view header(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<Extension> parsed;
  (void)parse_extensions(header, parsed);
  std::optional<std::uint8_t> bits;
  if (control & 1) bits = static_cast<std::uint8_t>(8 + (control >> 1) % 8);
  const auto accepted = deflate_accept(header, (control & 0x80) != 0, bits);
  if (!accepted) return 0;
  // Only the accepted offer goes back to the client as "its offer".
  std::string error;
  for (const Extension& e : parsed) {
    if (e.name != "permessage-deflate") continue;
    std::string offer(e.name);
    for (const ExtensionParam& p : e.params) {
      offer.append("; ").append(p.name);
      if (p.value) offer.append("=").append(*p.value);
    }
    if (!deflate_accept(offer, (control & 0x80) != 0, bits)) continue;
    const auto params = deflate_response(accepted->response, offer, error);
    if (!params || !(*params == accepted->params)) std::abort();
    break;
  }
  const DeflateParams& p = accepted->params;
  if (p.server_max_window_bits < 8 || p.server_max_window_bits > 15 || p.client_max_window_bits < 8 ||
      p.client_max_window_bits > 15)
    std::abort();
  return 0;
}
