// The HTTP request method (RFC 9110 section 9): the registered methods are recognised once, on parse,
// so later decisions (HEAD framing, CONNECT tunnels, interned names) compare an enum, not text.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrun::http {

// Order is stable: the binding layer indexes its interned method names by it.
enum class StandardMethod : std::uint8_t {
  kGet,
  kPost,
  kPut,
  kDelete,
  kHead,
  kOptions,
  kConnect,
  kPatch,
  kTrace,
  kExtension,  // any other valid token ("QUERY", "get", ...)
};

inline constexpr std::size_t kStandardMethodCount = 9;

// Fault description of a method that is not a token.
inline constexpr std::string_view kInvalidMethodReason = "invalid HTTP method";

class Method {
 public:
  // method = token (RFC 9110 section 9.1). Matching is case-sensitive (section 9.1: "get" is not GET).
  // For an extension method, text() is a view of `text`; the caller keeps it alive.
  [[nodiscard]] static std::optional<Method> parse(std::string_view text) noexcept;

  // A registered method; kExtension is not a valid argument (it has no text).
  [[nodiscard]] static constexpr Method standard(StandardMethod kind) noexcept {
    return Method(kind, standard_text(kind));
  }

  // The registered name of a standard method; empty for kExtension.
  [[nodiscard]] static constexpr std::string_view standard_text(StandardMethod kind) noexcept {
    switch (kind) {
      case StandardMethod::kGet: return "GET";
      case StandardMethod::kPost: return "POST";
      case StandardMethod::kPut: return "PUT";
      case StandardMethod::kDelete: return "DELETE";
      case StandardMethod::kHead: return "HEAD";
      case StandardMethod::kOptions: return "OPTIONS";
      case StandardMethod::kConnect: return "CONNECT";
      case StandardMethod::kPatch: return "PATCH";
      case StandardMethod::kTrace: return "TRACE";
      case StandardMethod::kExtension: break;
    }
    return {};
  }

  constexpr Method() noexcept : Method(StandardMethod::kGet, "GET") {}

  [[nodiscard]] constexpr StandardMethod kind() const noexcept { return kind_; }
  [[nodiscard]] constexpr bool is_standard() const noexcept { return kind_ != StandardMethod::kExtension; }
  [[nodiscard]] constexpr bool is(StandardMethod kind) const noexcept { return kind_ == kind; }
  // Standard methods: a static string; extension methods: a view of the parsed text.
  [[nodiscard]] constexpr std::string_view text() const noexcept { return text_; }

  friend constexpr bool operator==(const Method& a, const Method& b) noexcept {
    return a.kind_ == b.kind_ && (a.kind_ != StandardMethod::kExtension || a.text_ == b.text_);
  }

 private:
  constexpr Method(StandardMethod kind, std::string_view text) noexcept : text_(text), kind_(kind) {}

  std::string_view text_;
  StandardMethod kind_;
};

// True only for the exact token "HEAD"; text that is not a method gives false.
[[nodiscard]] constexpr bool method_is_head(std::string_view text) noexcept { return text == "HEAD"; }

}  // namespace kestrun::http
