/*
 * Parses a request method token, turning the nine registered names into their enum with a length
 * switch and exact byte compares. Any other valid token becomes an extension method.
 */
#include "engine/http/method.h"

#include <cstring>

#include "engine/http/chars.h"

namespace kestrun::http {

namespace {

// Registered methods by length, so a request line costs one length switch and at most two compares.
bool equals(std::string_view text, const char* name) noexcept {
  // Compares text.size() bytes; each call site comes under a case whose length equals the name's
  // length.
  return std::memcmp(text.data(), name, text.size()) == 0;
}

StandardMethod classify(std::string_view t) noexcept {
  switch (t.size()) {
    case 3:
      if (equals(t, "GET")) return StandardMethod::kGet;
      if (equals(t, "PUT")) return StandardMethod::kPut;
      break;
    case 4:
      if (equals(t, "POST")) return StandardMethod::kPost;
      if (equals(t, "HEAD")) return StandardMethod::kHead;
      break;
    case 5:
      if (equals(t, "PATCH")) return StandardMethod::kPatch;
      if (equals(t, "TRACE")) return StandardMethod::kTrace;
      break;
    case 6:
      if (equals(t, "DELETE")) return StandardMethod::kDelete;
      break;
    case 7:
      if (equals(t, "OPTIONS")) return StandardMethod::kOptions;
      if (equals(t, "CONNECT")) return StandardMethod::kConnect;
      break;
    default:
      break;
  }
  return StandardMethod::kExtension;
}

}  // namespace

std::optional<Method> Method::parse(std::string_view text) noexcept {
  const StandardMethod kind = classify(text);
  // A registered method carries its static name, not a view of the caller's text.
  if (kind != StandardMethod::kExtension) return standard(kind);
  // Case-sensitive matching means "get" lands here and is kept as an extension token.
  if (!is_token(text)) [[unlikely]]
    return std::nullopt;
  return Method(StandardMethod::kExtension, text);
}

}  // namespace kestrun::http
