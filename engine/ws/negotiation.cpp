#include "engine/ws/negotiation.h"

#include <algorithm>

#include "engine/http/chars.h"

namespace kestrun::ws {
namespace {

constexpr std::string_view kName = "permessage-deflate";

bool is_tchar(char c) noexcept { return http::is_token_char(static_cast<unsigned char>(c)); }

void skip_ows(std::string_view s, std::size_t& i) noexcept {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

std::string_view token_at(std::string_view s, std::size_t& i) noexcept {
  const std::size_t start = i;
  while (i < s.size() && is_tchar(s[i])) ++i;
  return s.substr(start, i - start);
}

// quoted-string (RFC 9110 section 5.6.4) at s[i] == '"'; the unescaped text, nullopt when malformed.
std::optional<std::string> quoted_at(std::string_view s, std::size_t& i) {
  std::string out;
  for (++i; i < s.size(); ++i) {
    if (s[i] == '"') {
      ++i;
      return out;
    }
    if (s[i] == '\\') {
      if (++i == s.size()) return std::nullopt;
    }
    out += s[i];
  }
  return std::nullopt;
}

// The fields of one permessage-deflate offer or response, each present at most once.
struct Fields {
  bool server_no_context_takeover = false;
  bool client_no_context_takeover = false;
  std::optional<std::uint8_t> server_max_window_bits;
  bool client_max_window_bits = false;  // present, with or without a value
  std::optional<std::uint8_t> client_max_window_bits_value;
};

// Window bits are "8" to "15", no leading zero (RFC 7692 sections 7.1.2.1 and 7.1.2.2).
std::optional<std::uint8_t> window_bits(const std::optional<std::string>& v) {
  if (!v || v->empty() || v->size() > 2 || (*v)[0] == '0') return std::nullopt;
  if (!std::all_of(v->begin(), v->end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const int n = std::stoi(*v);
  if (n < 8 || n > 15) return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

// Reads an extension's parameters; an error text when one is unknown, repeated or badly valued.
std::optional<std::string> read_fields(const Extension& e, Fields& f) {
  bool seen[4] = {};
  for (const ExtensionParam& p : e.params) {
    int k;
    if (p.name == "server_no_context_takeover") k = 0;
    else if (p.name == "client_no_context_takeover") k = 1;
    else if (p.name == "server_max_window_bits") k = 2;
    else if (p.name == "client_max_window_bits") k = 3;
    else return "unknown parameter " + std::string(p.name);
    if (seen[k]) return "repeated parameter " + std::string(p.name);
    seen[k] = true;
    if (k < 2) {
      if (p.value) return std::string(p.name) + " takes no value";
      (k == 0 ? f.server_no_context_takeover : f.client_no_context_takeover) = true;
    } else if (k == 2) {
      f.server_max_window_bits = window_bits(p.value);
      if (!f.server_max_window_bits) return "server_max_window_bits must be 8 to 15";
    } else {
      f.client_max_window_bits = true;
      if (p.value) {
        f.client_max_window_bits_value = window_bits(p.value);
        if (!f.client_max_window_bits_value) return "client_max_window_bits must be 8 to 15";
      }
    }
  }
  return std::nullopt;
}

void append_bits(std::string& out, std::string_view name, std::uint8_t bits) {
  out.append("; ").append(name).append("=").append(std::to_string(bits));
}

}  // namespace

bool parse_extensions(std::string_view s, std::vector<Extension>& out) {
  out.clear();
  std::size_t i = 0;
  for (;;) {
    // 1#element: empty elements between commas are allowed (RFC 9110 section 5.6.1).
    skip_ows(s, i);
    if (i == s.size()) return true;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    Extension e;
    e.name = token_at(s, i);
    if (e.name.empty()) return false;
    for (;;) {
      skip_ows(s, i);
      if (i == s.size() || s[i] == ',') break;
      if (s[i] != ';') return false;
      ++i;
      skip_ows(s, i);
      ExtensionParam p;
      p.name = token_at(s, i);
      if (p.name.empty()) return false;
      skip_ows(s, i);
      if (i < s.size() && s[i] == '=') {
        ++i;
        skip_ows(s, i);
        if (i < s.size() && s[i] == '"') {
          p.value = quoted_at(s, i);
          // Section 9.1: a quoted value must still be a token.
          if (!p.value || p.value->empty() || !std::all_of(p.value->begin(), p.value->end(), is_tchar)) return false;
        } else {
          const std::string_view v = token_at(s, i);
          if (v.empty()) return false;
          p.value = std::string(v);
        }
      }
      e.params.push_back(std::move(p));
    }
    out.push_back(std::move(e));
  }
}

std::string deflate_offer(const DeflateOffer& offer) {
  std::string out(kName);
  if (offer.client_no_context_takeover) out.append("; client_no_context_takeover");
  if (offer.server_no_context_takeover) out.append("; server_no_context_takeover");
  if (offer.server_max_window_bits) append_bits(out, "server_max_window_bits", *offer.server_max_window_bits);
  if (offer.client_max_window_bits) append_bits(out, "client_max_window_bits", *offer.client_max_window_bits);
  else out.append("; client_max_window_bits");
  return out;
}

std::optional<DeflateAccepted> deflate_accept(std::string_view offers, bool server_no_context_takeover,
                                              std::optional<std::uint8_t> server_max_window_bits) {
  std::vector<Extension> extensions;
  if (!parse_extensions(offers, extensions)) return std::nullopt;
  for (const Extension& e : extensions) {
    if (e.name != kName) continue;
    Fields f;
    if (read_fields(e, f)) continue;  // an offer this server cannot honour: try the next one
    DeflateAccepted a;
    DeflateParams& p = a.params;
    a.response = kName;
    p.server_no_context_takeover = f.server_no_context_takeover || server_no_context_takeover;
    if (p.server_no_context_takeover) a.response.append("; server_no_context_takeover");
    // Section 7.1.1.2: the hint that the client will not take its context over may be echoed.
    p.client_no_context_takeover = f.client_no_context_takeover;
    if (p.client_no_context_takeover) a.response.append("; client_no_context_takeover");
    // Section 7.1.2.1: the server's window at most what the client allows; the server may also
    // limit itself unasked.
    std::optional<std::uint8_t> server_bits = f.server_max_window_bits;
    if (server_max_window_bits) server_bits = std::min<std::uint8_t>(server_bits.value_or(15), *server_max_window_bits);
    if (server_bits) {
      p.server_max_window_bits = *server_bits;
      append_bits(a.response, "server_max_window_bits", *server_bits);
    }
    // Section 7.1.2.2: a value the client gave for its own window is the window it will use.
    if (f.client_max_window_bits_value) {
      p.client_max_window_bits = *f.client_max_window_bits_value;
      append_bits(a.response, "client_max_window_bits", p.client_max_window_bits);
    }
    return a;
  }
  return std::nullopt;
}

std::optional<DeflateParams> deflate_response(std::string_view response, std::string_view offer, std::string& error) {
  std::vector<Extension> extensions;
  if (!parse_extensions(response, extensions)) {
    error = "malformed Sec-WebSocket-Extensions response";
    return std::nullopt;
  }
  if (extensions.size() != 1 || extensions[0].name != kName) {
    error = "the response must accept permessage-deflate alone";
    return std::nullopt;
  }
  Fields r;
  if (auto why = read_fields(extensions[0], r)) {
    error = *why;
    return std::nullopt;
  }
  Fields o;
  std::vector<Extension> offered;
  const auto it = parse_extensions(offer, offered)
                      ? std::find_if(offered.begin(), offered.end(), [](const Extension& e) { return e.name == kName; })
                      : offered.end();
  if (it == offered.end() || read_fields(*it, o)) {
    error = "the offer is not a valid permessage-deflate offer";
    return std::nullopt;
  }
  // Section 7.1.1.1: a server that accepts server_no_context_takeover says so.
  if (o.server_no_context_takeover && !r.server_no_context_takeover) {
    error = "server_no_context_takeover was offered but not accepted";
    return std::nullopt;
  }
  // Section 7.1.2.1: the server's window is at most the one offered, and accepting says which.
  if (o.server_max_window_bits &&
      (!r.server_max_window_bits || *r.server_max_window_bits > *o.server_max_window_bits)) {
    error = "server_max_window_bits above the offered value";
    return std::nullopt;
  }
  // Section 7.1.2.2: client_max_window_bits only when offered, with a value, at most the offered one.
  if (r.client_max_window_bits) {
    if (!o.client_max_window_bits) {
      error = "client_max_window_bits was not offered";
      return std::nullopt;
    }
    if (!r.client_max_window_bits_value ||
        (o.client_max_window_bits_value && *r.client_max_window_bits_value > *o.client_max_window_bits_value)) {
      error = "client_max_window_bits without a value or above the offered value";
      return std::nullopt;
    }
  }
  DeflateParams p;
  p.server_no_context_takeover = r.server_no_context_takeover;
  p.client_no_context_takeover = r.client_no_context_takeover;
  p.server_max_window_bits = r.server_max_window_bits.value_or(15);
  p.client_max_window_bits = r.client_max_window_bits_value.value_or(o.client_max_window_bits_value.value_or(15));
  return p;
}

}  // namespace kestrun::ws
