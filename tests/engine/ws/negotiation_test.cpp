// The Sec-WebSocket-Extensions grammar (RFC 6455 section 9.1): extensions, parameters, quoted
// values that must unquote to tokens, empty list elements and whitespace. The offer, accept and
// response rules of RFC 7692 are tabled in tests/python/test_ws_codec.py through the binding.
#include "engine/ws/negotiation.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrun::ws {
namespace {

// "name;p;q=v" per extension, "|" between them, or "!" when the value does not parse.
std::string shape(std::string_view header) {
  std::vector<Extension> out;
  if (!parse_extensions(header, out)) return "!";
  std::string s;
  for (const Extension& e : out) {
    if (!s.empty()) s += "|";
    s.append(e.name);
    for (const ExtensionParam& p : e.params) {
      s.append(";").append(p.name);
      if (p.value) s.append("=").append(*p.value);
    }
  }
  return s;
}

TEST(ExtensionGrammar, Table) {
  struct Case {
    const char* header;
    const char* shape;
  };
  const Case cases[] = {
      {"", ""},
      {" , ,", ""},
      {"permessage-deflate", "permessage-deflate"},
      {"permessage-deflate; client_max_window_bits", "permessage-deflate;client_max_window_bits"},
      {"permessage-deflate ;client_max_window_bits = 10 ;server_no_context_takeover",
       "permessage-deflate;client_max_window_bits=10;server_no_context_takeover"},
      {"a; p=\"10\", b,c;q", "a;p=10|b|c;q"},
      {"a; p=\"1\\0\"", "a;p=10"},
      {"a;\tp=x\t", "a;p=x"},
      {"a, , b", "a|b"},
      {"a; p=\"\"", "!"},        // an empty quoted value is not a token
      {"a; p=\"1 0\"", "!"},     // nor is one with a space
      {"a; p=\"10", "!"},        // unterminated
      {"a; p=", "!"},
      {"a;", "!"},
      {"a; =1", "!"},
      {"; p", "!"},
      {"a b", "!"},
      {"a; p=1 2", "!"},
      {"a/b", "!"},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(c.header), c.shape) << c.header;
}

TEST(DeflateOffer, DefaultLetsTheServerPickTheClientWindow) {
  EXPECT_EQ(deflate_offer({}), "permessage-deflate; client_max_window_bits");
  EXPECT_EQ(shape(deflate_offer({10, 12, true, true})),
            "permessage-deflate;client_no_context_takeover;server_no_context_takeover;server_max_window_bits=12;"
            "client_max_window_bits=10");
}

TEST(DeflateNegotiation, AnAcceptedOfferSatisfiesItsClient) {
  // Every response the server builds passes the client's own check, with the same parameters.
  for (const char* offer : {"permessage-deflate", "permessage-deflate; client_max_window_bits",
                            "permessage-deflate; client_max_window_bits=9; server_max_window_bits=10",
                            "permessage-deflate; server_no_context_takeover; client_no_context_takeover"}) {
    for (bool no_takeover : {false, true}) {
      for (std::optional<std::uint8_t> bits : {std::optional<std::uint8_t>{}, std::optional<std::uint8_t>{11}}) {
        const auto accepted = deflate_accept(offer, no_takeover, bits);
        ASSERT_TRUE(accepted) << offer;
        std::string error;
        const auto params = deflate_response(accepted->response, offer, error);
        ASSERT_TRUE(params) << offer << ": " << error;
        EXPECT_EQ(*params, accepted->params) << accepted->response;
      }
    }
  }
}

}  // namespace
}  // namespace kestrun::ws
