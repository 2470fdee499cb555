// permessage-deflate negotiation (RFC 7692 section 7.1) over Sec-WebSocket-Extensions values
// (RFC 6455 section 9.1).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ws/deflate.h"

namespace kestrun::ws {

struct ExtensionParam {
  std::string_view name;
  std::optional<std::string> value;  // unquoted
};

struct Extension {
  std::string_view name;
  std::vector<ExtensionParam> params;
};

// Splits a Sec-WebSocket-Extensions value (several header lines joined with ",") into its
// extensions; false when it does not follow the grammar of RFC 6455 section 9.1 (a quoted value
// must unquote to a token).
[[nodiscard]] bool parse_extensions(std::string_view header, std::vector<Extension>& out);

// The client's offer: client_max_window_bits without a value when `client_max_window_bits` is
// empty, so the server may pick.
struct DeflateOffer {
  std::optional<std::uint8_t> client_max_window_bits;
  std::optional<std::uint8_t> server_max_window_bits;
  bool client_no_context_takeover = false;
  bool server_no_context_takeover = false;
};
[[nodiscard]] std::string deflate_offer(const DeflateOffer& offer);

// The server's side: the first acceptable permessage-deflate offer of `offers`, with the response
// value and the agreed parameters; nullopt when no offer is acceptable. `server_no_context_takeover`
// and `server_max_window_bits` are the server's own wishes, granted on top of what the offer asks.
struct DeflateAccepted {
  std::string response;
  DeflateParams params;
};
[[nodiscard]] std::optional<DeflateAccepted> deflate_accept(std::string_view offers, bool server_no_context_takeover,
                                                            std::optional<std::uint8_t> server_max_window_bits);

// The client's side: checks the server's response against the offer that was sent; the agreed
// parameters, or nullopt with `error` set to why the response is invalid (the client then fails
// the handshake, section 7.1 of RFC 7692 and 9.1 of RFC 6455).
[[nodiscard]] std::optional<DeflateParams> deflate_response(std::string_view response, std::string_view offer,
                                                            std::string& error);

}  // namespace kestrun::ws
