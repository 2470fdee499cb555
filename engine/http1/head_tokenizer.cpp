#include "engine/http1/head_tokenizer.h"

#include "engine/http/chars.h"
#include "engine/http1/head_scan.h"

namespace kestrun::http1 {

namespace {

constexpr bool is_ows(unsigned char c) { return c == ' ' || c == '\t'; }

// HTTP-version = "HTTP/" DIGIT "." DIGIT, of which only 1.0 and 1.1 are spoken (RFC 9112 section 2.3).
// Compares the bytes present so far, so a wrong version fails as soon as it shows.
enum class VersionMatch : std::uint8_t { kPartial, kHttp10, kHttp11, kOther, kWrong };
VersionMatch match_version(const unsigned char* p, std::size_t available) {
  constexpr std::string_view kPrefix = "HTTP/1.";
  const std::size_t n = available < kPrefix.size() ? available : kPrefix.size();
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != static_cast<unsigned char>(kPrefix[i])) return VersionMatch::kWrong;
  if (available <= kPrefix.size()) return VersionMatch::kPartial;
  if (p[7] == '0') return VersionMatch::kHttp10;
  if (p[7] == '1') return VersionMatch::kHttp11;
  return VersionMatch::kWrong;
}

// A request line's version, as match_version, except that a well-formed version other than 1.0
// and 1.1 ending the line is kOther: the server answers it 505 rather than 400 (RFC 9110 section
// 15.6.6). Such a version is only judged once its line end is there, so the answer does not
// depend on how the bytes were split into reads.
VersionMatch match_request_version(const unsigned char* p, std::size_t available) {
  const VersionMatch m = match_version(p, available);
  if (m != VersionMatch::kWrong) return m;
  constexpr std::string_view kShape = "HTTP/9.9";  // '9': any digit
  const std::size_t n = available < kShape.size() ? available : kShape.size();
  for (std::size_t i = 0; i < n; ++i) {
    const bool ok = kShape[i] == '9' ? (p[i] >= '0' && p[i] <= '9') : p[i] == static_cast<unsigned char>(kShape[i]);
    if (!ok) return VersionMatch::kWrong;
  }
  if (available <= kShape.size()) return VersionMatch::kPartial;
  return p[8] == '\r' || p[8] == '\n' ? VersionMatch::kOther : VersionMatch::kWrong;
}

}  // namespace

void HeadTokenizer::reset() noexcept {
  state_ = State::kLeadingLines;
  error_ = TokenError::kNone;
  method_complete_ = false;
  minor_version_ = 1;
  status_ = 0;
  pos_ = start_ = method_end_ = target_begin_ = target_end_ = 0;
  reason_begin_ = reason_end_ = name_begin_ = name_end_ = value_begin_ = value_end_ = 0;
  head_end_ = longest_name_ = 0;
  fields_.clear();
}

TokenStatus HeadTokenizer::fail(TokenError error) noexcept {
  state_ = State::kError;
  error_ = error;
  return TokenStatus::kError;
}

TokenStatus HeadTokenizer::feed(std::string_view buffer) {
  try {
    return scan(buffer);
  } catch (...) {  // std::bad_alloc: the state may be ahead of the saved position
    reset();
    throw;
  }
}

TokenStatus HeadTokenizer::scan(std::string_view buffer) {
  if (state_ == State::kError) return TokenStatus::kError;
  if (buffer.size() < pos_ || (state_ == State::kComplete && buffer.size() < head_end_)) reset();
  if (state_ == State::kComplete) return TokenStatus::kComplete;

  const auto* const base = reinterpret_cast<const unsigned char*>(buffer.data());
  const std::size_t end = buffer.size();
  std::size_t p = pos_;
  const bool request = options_.kind == HeadKind::kRequest;

  // Each state scans as far as the bytes go; running out saves the position and returns
  // kIncomplete with the state unchanged, so the next call resumes there.
  for (;;) {
    switch (state_) {
      case State::kLeadingLines: {
        // RFC 9112 section 2.2: empty lines before the start line are ignored.
        while (p < end) {
          if (base[p] == '\n') {
            ++p;
          } else if (base[p] == '\r') {
            if (p + 1 == end) break;
            if (base[p + 1] != '\n') [[unlikely]]
              return fail(TokenError::kNewLine);
            p += 2;
          } else {
            break;
          }
        }
        if (p == end || base[p] == '\r') {
          pos_ = p;
          return TokenStatus::kIncomplete;
        }
        start_ = p;
        state_ = request ? State::kMethod : State::kStatusLine;
        break;
      }

      case State::kStatusLine: {
        // status-line = HTTP-version SP status-code SP [ reason-phrase ]  (RFC 9112 section 4);
        // a missing space before an empty reason is tolerated. Re-examined from start_ on every
        // call until complete: at most 13 bytes.
        const std::size_t avail = end - start_;
        switch (match_version(base + start_, avail)) {
          case VersionMatch::kPartial: pos_ = start_; return TokenStatus::kIncomplete;
          case VersionMatch::kOther:
          case VersionMatch::kWrong: return fail(TokenError::kVersion);
          case VersionMatch::kHttp10: minor_version_ = 0; break;
          case VersionMatch::kHttp11: minor_version_ = 1; break;
        }
        const unsigned char* s = base + start_;
        if (avail > 8 && s[8] != ' ') [[unlikely]]
          return fail(TokenError::kVersion);
        std::uint16_t code = 0;
        for (std::size_t i = 9; i < 12 && i < avail; ++i) {
          if (!(s[i] >= '0' && s[i] <= '9')) [[unlikely]]
            return fail(TokenError::kStatus);
          code = static_cast<std::uint16_t>(code * 10 + (s[i] - '0'));
        }
        if (avail < 13) {
          pos_ = start_;
          return TokenStatus::kIncomplete;
        }
        status_ = code;
        if (s[12] == ' ') {
          p = start_ + 13;
          reason_begin_ = p;
          state_ = State::kReason;
        } else if (s[12] == '\r' || s[12] == '\n') {
          p = reason_begin_ = reason_end_ = start_ + 12;
          state_ = State::kStartLineEnd;
        } else {
          return fail(TokenError::kStatus);
        }
        break;
      }

      case State::kReason: {
        p += scan::value_run(base + p, base + end);
        if (p == end) {
          pos_ = p;
          return TokenStatus::kIncomplete;
        }
        if (base[p] != '\r' && base[p] != '\n') [[unlikely]]
          return fail(TokenError::kStatus);
        reason_end_ = p;
        state_ = State::kStartLineEnd;
        break;
      }

      // Request line, then the field lines: on success each state falls through to the next, so a
      // head that is all there runs straight through without going back to the dispatch.
      case State::kMethod: {
        while (p < end && http::kTokenChar[base[p]]) ++p;
        if (p == end) {
          pos_ = p;
          return TokenStatus::kIncomplete;
        }
        if (base[p] != ' ' || p == start_) [[unlikely]]
          return fail(TokenError::kToken);
        method_end_ = p;
        method_complete_ = true;
        target_begin_ = ++p;
        state_ = State::kTarget;
        [[fallthrough]];
      }

      case State::kTarget: {
        p += scan::target_run(base + p, base + end);
        if (p == end) {
          pos_ = p;
          return TokenStatus::kIncomplete;
        }
        const unsigned char c = base[p];
        if (c != ' ' || p == target_begin_) [[unlikely]] {
          // "GET /\r\n": the line ended where the version belongs.
          if ((c == '\r' || c == '\n') && p != target_begin_) return fail(TokenError::kVersion);
          return fail(TokenError::kToken);
        }
        target_end_ = p++;
        state_ = State::kRequestVersion;
        [[fallthrough]];
      }

      case State::kRequestVersion: {
        switch (match_request_version(base + p, end - p)) {
          case VersionMatch::kPartial: pos_ = p; return TokenStatus::kIncomplete;
          case VersionMatch::kOther: return fail(TokenError::kVersionUnsupported);
          case VersionMatch::kWrong: return fail(TokenError::kVersion);
          case VersionMatch::kHttp10: minor_version_ = 0; break;
          case VersionMatch::kHttp11: minor_version_ = 1; break;
        }
        p += 8;
        state_ = State::kStartLineEnd;
        [[fallthrough]];
      }

      case State::kStartLineEnd: {
        if (p == end || (base[p] == '\r' && p + 1 == end)) {
          pos_ = p;
          return TokenStatus::kIncomplete;
        }
        if (base[p] == '\n') {
          ++p;
        } else if (base[p] == '\r') {
          if (base[p + 1] != '\n') [[unlikely]]
            return fail(TokenError::kNewLine);
          p += 2;
        } else {
          // Bytes after "HTTP/1.1" on a request line.
          return fail(TokenError::kVersion);
        }
        state_ = State::kFieldStart;
        [[fallthrough]];
      }

      case State::kFieldStart: {
        if (p == end || (base[p] == '\r' && p + 1 == end)) {
          pos_ = p;
          return TokenStatus::kIncomplete;
        }
        const unsigned char c = base[p];
        if (c == '\r' || c == '\n') {
          if (c == '\r') {
            if (base[p + 1] != '\n') [[unlikely]]
              return fail(TokenError::kNewLine);
            ++p;
          }
          head_end_ = p + 1;
          pos_ = head_end_;
          state_ = State::kComplete;
          return TokenStatus::kComplete;
        }
        name_begin_ = p;
        state_ = State::kFieldName;
        [[fallthrough]];
      }

      case State::kFieldName: {
        while (p < end && http::kTokenChar[base[p]]) ++p;
        if (p == end) {
          pos_ = p;
          return TokenStatus::kIncomplete;
        }
        // An empty name also covers obs-fold and whitespace before the first field line, and a
        // non-token byte covers whitespace before the colon (RFC 9112 sections 2.2, 5.1, 5.2).
        if (base[p] != ':' || p == name_begin_) [[unlikely]] {
          if (!options_.skip_invalid_fields) return fail(TokenError::kHeaderName);
          state_ = State::kSkipLine;
          break;
        }
        name_end_ = p++;
        state_ = State::kValueStart;
        [[fallthrough]];
      }

      case State::kValueStart: {
        while (p < end && is_ows(base[p])) ++p;
        if (p == end) {
          pos_ = p;
          return TokenStatus::kIncomplete;
        }
        value_begin_ = p;
        state_ = State::kValue;
        [[fallthrough]];
      }

      case State::kValue: {
        p += scan::value_run(base + p, base + end);
        if (p == end) {
          pos_ = p;
          return TokenStatus::kIncomplete;
        }
        if (base[p] != '\r' && base[p] != '\n') [[unlikely]] {
          if (!options_.skip_invalid_fields) return fail(TokenError::kHeaderValue);
          state_ = State::kSkipLine;
          break;
        }
        value_end_ = p;
        state_ = State::kValueEnd;
        [[fallthrough]];
      }

      case State::kValueEnd: {
        if (p == end) {
          pos_ = p;
          return TokenStatus::kIncomplete;
        }
        if (base[p] == '\r') {
          if (p + 1 == end) {
            pos_ = p;
            return TokenStatus::kIncomplete;
          }
          if (base[p + 1] != '\n') [[unlikely]]
            return fail(TokenError::kNewLine);
          ++p;
        }
        ++p;
        if (fields_.size() >= options_.max_fields) [[unlikely]]
          return fail(TokenError::kTooManyHeaders);
        std::size_t value_end = value_end_;
        while (value_end > value_begin_ && is_ows(base[value_end - 1])) --value_end;
        const std::size_t name_size = name_end_ - name_begin_;
        if (name_size > longest_name_) longest_name_ = name_size;
        fields_.push_back(Span{name_begin_, name_size, value_begin_, value_end - value_begin_});
        state_ = State::kFieldStart;
        break;
      }

      case State::kSkipLine: {
        // The rest of a malformed field line; a bare CR still fails (it could end a line for
        // another parser on the path).
        while (p < end && base[p] != '\n' && base[p] != '\r') ++p;
        if (p == end || (base[p] == '\r' && p + 1 == end)) {
          pos_ = p;
          return TokenStatus::kIncomplete;
        }
        if (base[p] == '\r') {
          if (base[p + 1] != '\n') [[unlikely]]
            return fail(TokenError::kNewLine);
          ++p;
        }
        ++p;
        state_ = State::kFieldStart;
        break;
      }

      case State::kComplete: return TokenStatus::kComplete;
      case State::kError: return TokenStatus::kError;
    }
  }
}

}  // namespace kestrun::http1
