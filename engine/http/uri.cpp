#include "engine/http/uri.h"

#include <array>
#include <bit>
#include <cstring>

#include "engine/http/chars.h"
#include "engine/http/ip_text.h"
#include "engine/http/utf8.h"

namespace kestrun::http {

namespace {

constexpr bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

template <typename Pred>
constexpr std::array<bool, 256> table(Pred pred) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[static_cast<std::size_t>(c)] = pred(static_cast<unsigned char>(c));
  return t;
}

constexpr bool in(unsigned char c, std::string_view set) {
  for (char s : set)
    if (c == static_cast<unsigned char>(s)) return true;
  return false;
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )  (RFC 3986 section 3.1)
constexpr auto kSchemeChar = table([](unsigned char c) { return is_alpha(c) || is_digit(c) || in(c, "+-."); });

// unreserved / sub-delims / ":" / "@" / "[" / "]" / "%"  (RFC 3986 sections 2.1 to 2.3, 3.2)
constexpr auto kAuthorityChar = table([](unsigned char c) {
  return is_alpha(c) || is_digit(c) || in(c, "-._~!$&'()*+,;=:@[]%");
});

// Path and query bytes: every visible ASCII byte but the delimiters that end them. RFC 3986 asks
// for more percent-encoding ('"', "{", "|", ...) than real clients do, and refusing those bytes
// breaks working requests; spaces, controls and DEL are refused (they would split the request line
// or smuggle bytes into logs). Non-ASCII bytes are accepted as well-formed UTF-8 only, so every
// accepted target is valid text.
constexpr auto kPathChar = table([](unsigned char c) { return c > 0x20 && c < 0x7f && c != '?' && c != '#'; });
constexpr auto kQueryChar = table([](unsigned char c) { return c > 0x20 && c < 0x7f && c != '#'; });
constexpr auto kFragmentChar = table([](unsigned char c) { return c > 0x20 && c < 0x7f; });


// What each byte means to the authority check: most are plain; the delimiters are noted.
enum class AuthorityClass : std::uint8_t { kInvalid, kPlain, kAt, kColon, kBracket, kPercent };
constexpr std::array<AuthorityClass, 256> kAuthorityClass = [] {
  std::array<AuthorityClass, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const auto u = static_cast<unsigned char>(c);
    AuthorityClass k = kAuthorityChar[u] ? AuthorityClass::kPlain : AuthorityClass::kInvalid;
    if (u == '@') k = AuthorityClass::kAt;
    if (u == ':') k = AuthorityClass::kColon;
    if (u == '[' || u == ']') k = AuthorityClass::kBracket;
    if (u == '%') k = AuthorityClass::kPercent;
    t[u] = k;
  }
  return t;
}();

// Marks the bytes among the 8 at `p` that are not plain: outside visible ASCII (0x21 to 0x7e) or
// equal to `stop_a` or `stop_b`. Zero when all 8 are plain. A borrow or carry can only mark a byte
// after one that is marked itself, so the lowest mark is exact.
inline std::uint64_t non_plain(const char* p, unsigned char stop_a, unsigned char stop_b) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  const auto zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below = (w - kOnes * 0x21) & ~w & kHigh;  // a byte below 0x21
  const std::uint64_t above = ((w + kOnes) | w) & kHigh;         // a byte of 0x7f or more
  return below | above | zero(w ^ (kOnes * stop_a)) | zero(w ^ (kOnes * stop_b));
}

// Small-set searches through a table: std::string_view::find_first_of calls memchr once per byte.
template <std::size_t N>
constexpr std::array<bool, 256> byte_set(const char (&chars)[N]) {
  std::array<bool, 256> set{};
  for (std::size_t i = 0; i + 1 < N; ++i) set[static_cast<unsigned char>(chars[i])] = true;
  return set;
}
constexpr std::size_t find_in_set(std::string_view s, const std::array<bool, 256>& set, std::size_t pos = 0) noexcept {
  for (std::size_t i = pos; i < s.size(); ++i)
    if (set[static_cast<unsigned char>(s[i])]) return i;
  return std::string_view::npos;
}
inline constexpr auto kPathStart = byte_set("/?#");

// IP-literal = "[" ( IPv6address / IPvFuture ) "]" (RFC 3986 section 3.2.2), `inner` being the text
// between the brackets. An IPv6 address may carry a zone identifier after "%" (RFC 6874); its
// characters were checked with the rest of the authority.
bool valid_ip_literal(std::string_view inner) noexcept {
  if (!inner.empty() && (inner[0] == 'v' || inner[0] == 'V')) {
    // IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
    std::size_t i = 1;
    while (i < inner.size() && hex_value(inner[i]) >= 0) ++i;
    if (i == 1 || i + 1 >= inner.size() || inner[i] != '.') return false;
    for (char c : inner.substr(i + 1))
      if (!kAuthorityChar[static_cast<unsigned char>(c)] || in(static_cast<unsigned char>(c), "@[]%")) return false;
    return true;
  }
  const std::size_t zone = inner.find('%');
  if (zone != std::string_view::npos && zone + 1 == inner.size()) return false;  // an empty zone
  std::uint8_t bytes[16];
  return parse_ipv6_text(inner.substr(0, zone), bytes);
}

}  // namespace

struct UriParser {
  // authority = [ userinfo "@" ] host [ ":" port ]  (RFC 3986 section 3.2), host non-empty
  // (RFC 9110 section 4.2.1). Fills the authority views of `out` when it is given.
  static UriError authority(std::string_view a, Uri* out) noexcept {
    // One pass checks every byte and notes where the delimiters are; the rules that depend on them
    // are applied afterwards, in the same order as a byte-level check would find the faults.
    std::size_t at = std::string_view::npos;
    bool userinfo_bracket = false;  // "[" or "]" before the "@"
    bool bracket = false;           // "[" or "]" since the start or the "@"
    bool percent = false;           // "%" since the start or the "@"
    std::size_t colons = 0;         // ":" since the start or the "@"
    std::size_t colon = 0;          // position of the first of them
    for (std::size_t i = 0; i < a.size(); ++i) {
      const AuthorityClass k = kAuthorityClass[static_cast<unsigned char>(a[i])];
      if (k == AuthorityClass::kPlain) [[likely]]
        continue;
      switch (k) {
        case AuthorityClass::kPlain: break;
        case AuthorityClass::kInvalid: [[unlikely]] return UriError::kInvalidUriChar;
        case AuthorityClass::kAt:
          // userinfo cannot hold a raw "@" (section 3.2.1); two of them make the host ambiguous.
          if (at != std::string_view::npos) [[unlikely]]
            return UriError::kInvalidAuthority;
          at = i;
          userinfo_bracket = bracket;
          bracket = percent = false;
          colons = 0;
          break;
        case AuthorityClass::kColon:
          if (colons++ == 0) colon = i;
          break;
        case AuthorityClass::kBracket: bracket = true; break;
        case AuthorityClass::kPercent: percent = true; break;
      }
    }
    std::string_view userinfo;
    std::string_view host_port = a;
    std::size_t host_start = 0;
    if (at != std::string_view::npos) {
      userinfo = a.substr(0, at);
      host_port = a.substr(at + 1);
      host_start = at + 1;
      if (userinfo_bracket) [[unlikely]]
        return UriError::kInvalidAuthority;
    }
    if (host_port.empty()) [[unlikely]]
      return UriError::kInvalidAuthority;

    std::string_view host;
    std::string_view port;
    bool has_port = false;
    if (host_port[0] == '[') {
      // IP-literal (section 3.2.2); "%" is allowed inside for a zone identifier (RFC 6874).
      const std::size_t close = host_port.find(']');
      if (close == std::string_view::npos || close == 1) [[unlikely]]
        return UriError::kInvalidAuthority;
      const std::string_view literal = host_port.substr(1, close - 1);
      if (literal.find('[') != std::string_view::npos || !valid_ip_literal(literal)) [[unlikely]]
        return UriError::kInvalidAuthority;
      host = host_port.substr(0, close + 1);
      const std::string_view rest = host_port.substr(close + 1);
      if (!rest.empty()) {
        if (rest[0] != ':') [[unlikely]]
          return UriError::kInvalidAuthority;
        has_port = true;
        port = rest.substr(1);
      }
    } else {
      if (bracket || percent) [[unlikely]]
        return UriError::kInvalidAuthority;
      if (colons != 0) {
        if (colons > 1) [[unlikely]]
          return UriError::kInvalidAuthority;
        has_port = true;
        port = host_port.substr(colon - host_start + 1);
        host = host_port.substr(0, colon - host_start);
      } else {
        host = host_port;
      }
      if (host.empty()) [[unlikely]]
        return UriError::kInvalidAuthority;
    }
    // port = *DIGIT (section 3.2.3)
    for (char c : port)
      if (!is_digit(static_cast<unsigned char>(c))) [[unlikely]]
        return UriError::kInvalidPort;

    if (out != nullptr) {
      out->authority_ = a;
      out->has_userinfo_ = at != std::string_view::npos;
      out->userinfo_ = userinfo;
      out->host_port_ = host_port;
      out->host_ = host;
      out->has_port_ = has_port;
      out->port_ = port;
    }
    return UriError::kNone;
  }

  // [ path ] [ "?" query ] [ "#" fragment ] from `pos` to the end of the text.
  static UriError path_query_fragment(std::string_view s, std::size_t pos, Uri& out) noexcept {
    const std::size_t start = pos;
    std::size_t i = pos;
    const std::size_t n = s.size();
    // The loops step over ASCII bytes with the table and defer non-ASCII bytes to the UTF-8 check.
    // Runs of plain bytes (visible ASCII but the delimiters `stop_a` and `stop_b`, which the table
    // refuses) are skipped eight at a time.
    auto scan = [&](const std::array<bool, 256>& ok, unsigned char stop_a, unsigned char stop_b) -> bool {
      while (i < n) {
        if (n - i >= 8) {
          const std::uint64_t marks = non_plain(s.data() + i, stop_a, stop_b);
          if (marks == 0) {
            i += 8;
            continue;
          }
          // In memory order the lowest mark is the first byte that is not plain.
          if constexpr (std::endian::native == std::endian::little)
            i += static_cast<std::size_t>(std::countr_zero(marks)) / 8;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (ok[c]) {
          ++i;
        } else if (c >= 0x80) {
          const std::size_t len = utf8_sequence(s, i);
          if (len == 0) return false;
          i += len;
        } else {
          return true;
        }
      }
      return true;
    };
    if (!scan(kPathChar, '?', '#')) [[unlikely]]
      return UriError::kInvalidUriChar;
    out.path_ = s.substr(start, i - start);
    if (i < n && s[i] == '?') {
      const std::size_t q = ++i;
      if (!scan(kQueryChar, '#', '#')) [[unlikely]]
        return UriError::kInvalidUriChar;
      out.has_query_ = true;
      out.query_ = s.substr(q, i - q);
    }
    out.path_and_query_ = s.substr(start, i - start);
    if (i < n && s[i] == '#') {
      const std::size_t f = ++i;
      if (!scan(kFragmentChar, 0x7f, 0x7f)) [[unlikely]]
        return UriError::kInvalidUriChar;
      out.has_fragment_ = true;
      out.fragment_ = s.substr(f, i - f);
    }
    if (i != n) [[unlikely]]
      return UriError::kInvalidUriChar;
    return UriError::kNone;
  }

  static UriError parse(std::string_view s, Uri& out) noexcept {
    if (s.size() > kMaxUriLength) [[unlikely]]
      return UriError::kTooLong;
    if (s.empty()) [[unlikely]]
      return UriError::kEmpty;
    out = Uri();
    out.text_ = s;

    // asterisk-form (RFC 9112 section 3.2.4)
    if (s.size() == 1 && s[0] == '*') {
      out.form_ = UriForm::kAsterisk;
      out.path_ = s;
      out.path_and_query_ = s;
      return UriError::kNone;
    }
    // origin-form (section 3.2.1)
    if (s[0] == '/') {
      out.form_ = UriForm::kOrigin;
      return path_query_fragment(s, 0, out);
    }

    // A run of scheme characters followed by "://" is a scheme (absolute-form, section 3.2.2);
    // anything else is an authority (authority-form, section 3.2.3), such as "host:443".
    std::size_t i = 0;
    while (i < s.size() && kSchemeChar[static_cast<unsigned char>(s[i])]) ++i;
    if (i < s.size() && s.compare(i, 3, "://") == 0) {
      if (i > kMaxSchemeLength) [[unlikely]]
        return UriError::kSchemeTooLong;
      if (i == 0 || !is_alpha(static_cast<unsigned char>(s[0]))) [[unlikely]]
        return UriError::kInvalidScheme;
      out.form_ = UriForm::kAbsolute;
      out.scheme_ = s.substr(0, i);
      out.scheme_kind_ = Uri::classify_scheme(out.scheme_);
      const std::size_t auth_begin = i + 3;
      std::size_t auth_end = find_in_set(s, kPathStart, auth_begin);
      if (auth_end == std::string_view::npos) auth_end = s.size();
      // An http(s) URI without a host is invalid (RFC 9110 section 4.2.1); so is any other here.
      if (auth_end == auth_begin) [[unlikely]]
        return UriError::kInvalidFormat;
      if (const UriError e = authority(s.substr(auth_begin, auth_end - auth_begin), &out); e != UriError::kNone)
        [[unlikely]]
        return e;
      return path_query_fragment(s, auth_end, out);
    }

    out.form_ = UriForm::kAuthority;
    std::size_t end = find_in_set(s, kPathStart);
    if (end == std::string_view::npos) end = s.size();
    if (const UriError e = authority(s.substr(0, end), &out); e != UriError::kNone) [[unlikely]]
      return e;
    if (end != s.size()) [[unlikely]]
      return UriError::kInvalidFormat;
    return UriError::kNone;
  }
};

std::string_view uri_error_reason(UriError error) noexcept {
  switch (error) {
    case UriError::kNone: return {};
    case UriError::kInvalidUriChar: return "invalid uri character";
    case UriError::kInvalidScheme: return "invalid scheme";
    case UriError::kInvalidAuthority: return "invalid authority";
    case UriError::kInvalidPort: return "invalid port";
    case UriError::kInvalidFormat: return "invalid format";
    case UriError::kSchemeMissing: return "scheme missing";
    case UriError::kAuthorityMissing: return "authority missing";
    case UriError::kPathMissing: return "path missing";
    case UriError::kPathNotStartingWithSlash: return "path does not start with slash";
    case UriError::kTooLong: return "uri too long";
    case UriError::kEmpty: return "empty string";
    case UriError::kSchemeTooLong: return "scheme too long";
  }
  return {};
}

UriError Uri::parse(std::string_view text, Uri& out) noexcept { return UriParser::parse(text, out); }

SchemeKind Uri::classify_scheme(std::string_view scheme) noexcept {
  if (scheme.empty()) return SchemeKind::kNone;
  if (iequals(scheme, "http")) return SchemeKind::kHttp;
  if (iequals(scheme, "https")) return SchemeKind::kHttps;
  return SchemeKind::kOther;
}

UriError Uri::validate_scheme(std::string_view scheme) noexcept {
  if (scheme.empty()) return UriError::kEmpty;
  if (scheme.size() > kMaxSchemeLength) return UriError::kSchemeTooLong;
  if (!is_alpha(static_cast<unsigned char>(scheme[0]))) return UriError::kInvalidScheme;
  for (char c : scheme)
    if (!kSchemeChar[static_cast<unsigned char>(c)]) return UriError::kInvalidScheme;
  return UriError::kNone;
}

UriError Uri::validate_authority(std::string_view authority) noexcept {
  if (authority.empty()) return UriError::kEmpty;
  if (authority.size() > kMaxUriLength) return UriError::kTooLong;
  return UriParser::authority(authority, nullptr);
}

UriError Uri::validate_path_and_query(std::string_view path_and_query) noexcept {
  if (path_and_query.empty()) return UriError::kPathMissing;
  if (path_and_query.size() > kMaxUriLength) return UriError::kTooLong;
  if (path_and_query == "*") return UriError::kNone;
  if (path_and_query[0] != '/') return UriError::kPathNotStartingWithSlash;
  Uri scratch;
  const UriError e = UriParser::path_query_fragment(path_and_query, 0, scratch);
  if (e != UriError::kNone) return e;
  // A fragment is not part of a path-and-query.
  return scratch.has_fragment() ? UriError::kInvalidUriChar : UriError::kNone;
}

std::string_view Uri::scheme() const noexcept {
  switch (scheme_kind_) {
    case SchemeKind::kNone: return {};
    case SchemeKind::kHttp: return "http";
    case SchemeKind::kHttps: return "https";
    case SchemeKind::kOther: break;
  }
  return scheme_;
}

std::string_view Uri::host_unbracketed() const noexcept {
  std::string_view h = host_;
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  return h;
}

std::optional<std::uint16_t> Uri::port() const noexcept {
  if (port_.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : port_) {
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > kMaxPort) return std::nullopt;  // checked per digit, so value never overflows
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> Uri::port_or_default() const noexcept {
  if (const auto p = port()) return p;
  const std::string_view s = scheme();
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  return std::nullopt;
}

std::size_t Uri::canonical_size() const noexcept {
  switch (form_) {
    case UriForm::kOrigin:
    case UriForm::kAsterisk: return path_and_query_.size();
    case UriForm::kAuthority: return authority_.size();
    case UriForm::kAbsolute: break;
  }
  return scheme().size() + 3 + authority_.size() + (path_.empty() ? 1 : path_.size()) +
         (has_query_ ? 1 + query_.size() : 0);
}

bool Uri::canonical_is_text() const noexcept {
  switch (form_) {
    case UriForm::kOrigin: return !has_fragment_;
    case UriForm::kAsterisk:
    case UriForm::kAuthority: return true;
    case UriForm::kAbsolute: break;
  }
  return !has_fragment_ && !path_.empty() && scheme() == scheme_;
}

char* Uri::write_canonical(char* out) const noexcept {
  const auto put = [&out](std::string_view s) {
    if (!s.empty()) std::memcpy(out, s.data(), s.size());
    out += s.size();
  };
  switch (form_) {
    case UriForm::kOrigin:
    case UriForm::kAsterisk: put(path_and_query_); return out;
    case UriForm::kAuthority: put(authority_); return out;
    case UriForm::kAbsolute: break;
  }
  put(scheme());
  put("://");
  put(authority_);
  put(path_.empty() ? std::string_view("/") : path_);
  if (has_query_) {
    put("?");
    put(query_);
  }
  return out;
}

void Uri::append_canonical(std::string& out) const {
  const std::size_t old = out.size();
  out.resize(old + canonical_size());
  write_canonical(out.data() + old);
}

std::string Uri::canonical() const {
  std::string s;
  append_canonical(s);
  return s;
}

}  // namespace kestrun::http
