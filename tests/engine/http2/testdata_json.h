// Test helpers for the public HPACK vectors: a minimal JSON reader, hex decoding, and unpacking of
// the story archive into a temporary folder. Only what the vector files use is supported.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace kestrun::testing {

struct Json {
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> array;
  std::vector<std::pair<std::string, Json>> object;  // in file order

  // Scans linearly and returns the first matching key, so with duplicate keys later entries are
  // never found; non-objects have an empty object list and always give nullptr.
  const Json* find(std::string_view key) const {
    for (const auto& [k, v] : object)
      if (k == key) return &v;
    return nullptr;
  }
  // Returns a shared static Null value on a miss, so chained lookups such as j["a"]["b"] on a
  // document without "a" yield a Null value rather than a dangling reference.
  const Json& operator[](std::string_view key) const {
    static const Json null;
    const Json* v = find(key);
    return v ? *v : null;
  }
};

// Recursive-descent reader over a borrowed view: pos_ is the single cursor every helper reads and
// advances past what it consumes, so the text must outlive the reader.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : s_(text) {}

  // Returns false on malformed input.
  bool parse(Json& out) {
    if (!value(out)) return false;
    skip_ws();
    // Only trailing whitespace may follow the top-level value; for "1 2" the cursor stops at '2'
    // and parsing fails, though out may already be partly filled.
    return pos_ == s_.size();
  }

 private:
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
  }
  bool literal(std::string_view word) {
    // substr clamps at the end of the text, so a word longer than what remains simply fails to
    // match and the cursor does not move.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Standard UTF-8 encoding by code point range; for example 0xE9 becomes 0xC3 (0xC0 | 3) followed
  // by 0xA9 (0x80 | 0x29).
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // Reads exactly four hex digits, most significant first, so "00e9" gives 0xE9; on failure the
  // cursor is left part way and the caller abandons the parse.
  bool hex4(unsigned& cp) {
    if (pos_ + 4 > s_.size()) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = s_[pos_++];
      cp <<= 4;
      if (c >= '0' && c <= '9') cp |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') cp |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') cp |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  // Appends to out without clearing it, copying any byte other than a quote or backslash
  // unchanged.
  bool string(std::string& out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && literal("\\u")) {
            unsigned lo;
            if (!hex4(lo)) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    // Running out of text before the closing quote is a failure.
    return false;
  }
  // Dispatches on the first non-space character; objects and arrays recurse through value, so
  // nesting depth follows the input.
  bool value(Json& out) {
    skip_ws();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '{') {
      out.kind = Json::Kind::Object;
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
      for (;;) {
        skip_ws();
        std::string key;
        // Keys must be quoted strings, which also makes a trailing comma fail because the next
        // character is the closing brace.
        if (!string(key)) return false;
        skip_ws();
        if (!literal(":")) return false;
        Json v;
        if (!value(v)) return false;
        out.object.emplace_back(std::move(key), std::move(v));
        skip_ws();
        if (literal(",")) continue;
        // After each member only a comma or the closing brace is accepted.
        return literal("}");
      }
    }
    if (c == '[') {
      out.kind = Json::Kind::Array;
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
      for (;;) {
        Json v;
        if (!value(v)) return false;
        out.array.push_back(std::move(v));
        skip_ws();
        if (literal(",")) continue;
        // After each element only a comma or the closing bracket is accepted.
        return literal("]");
      }
    }
    if (c == '"') {
      out.kind = Json::Kind::String;
      return string(out.string);
    }
    // The comma expression sets kind and flag, then returns true; false relies on boolean's
    // default and null on kind's default.
    if (literal("true")) return out.kind = Json::Kind::Bool, out.boolean = true, true;
    if (literal("false")) return out.kind = Json::Kind::Bool, true;
    if (literal("null")) return true;
    const std::size_t start = pos_;
    while (pos_ < s_.size() && (std::string_view("+-.eE0123456789").find(s_[pos_]) != std::string_view::npos)) ++pos_;
    if (start == pos_) return false;
    out.kind = Json::Kind::Number;
    // Copied into a std::string because strtod needs a NUL-terminated buffer, which a string_view
    // slice does not provide.
    out.number = std::strtod(std::string(s_.substr(start, pos_ - start)).c_str(), nullptr);
    return true;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

inline bool read_json_file(const std::filesystem::path& path, Json& out) {
  // Binary mode keeps the bytes exactly as stored; false when the file cannot be opened or does
  // not parse.
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string text = ss.str();
  // The reader holds a view into text, which stays alive until parse returns.
  return JsonReader(text).parse(out);
}

// Pairs hex digits high nibble first and skips every other character, so "4 1" gives the single
// byte 0x41; an odd trailing digit is dropped.
inline std::string from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  int hi = -1;
  for (char c : hex) {
    const int n = nibble(c);
    if (n < 0) continue;  // spaces allowed
    if (hi < 0) {
      hi = n;
    } else {
      out.push_back(static_cast<char>(hi * 16 + n));
      hi = -1;
    }
  }
  return out;
}

inline std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    // The unsigned char cast keeps bytes at or above 0x80 from indexing negatively; byte 0xA9
    // becomes "a9", lowercase, which from_hex reads back.
    out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    out.push_back(kDigits[static_cast<unsigned char>(c) & 15]);
  }
  return out;
}

// KESTRUN_TESTDATA must be defined at build time as the root the hpack folder sits under.
inline std::filesystem::path testdata_dir() { return std::filesystem::path(KESTRUN_TESTDATA) / "hpack"; }

// Unpacks the story archive into a fresh temporary folder, removed when the holder goes. Empty
// path when the archive is missing or cannot be unpacked.
class UnpackedStories {
 public:
  UnpackedStories() {
    const auto archive = testdata_dir() / "hpack-test-case.tar.xz";
    if (!std::filesystem::exists(archive)) return;
    std::string templ = (std::filesystem::temp_directory_path() / "kestrun-hpack-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs the writable buffer of templ; on
    // failure dir_ stays empty.
    if (mkdtemp(templ.data()) == nullptr) return;
    // dir_ is set before extraction so a failed tar run can remove the folder it created.
    dir_ = templ;
    // Both paths are wrapped in single quotes for the shell.
    const std::string cmd = "tar -xJf '" + archive.string() + "' -C '" + dir_.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      std::filesystem::remove_all(dir_);
      dir_.clear();
    }
  }
  ~UnpackedStories() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Copying is deleted so two holders cannot both remove the same folder.
  UnpackedStories(const UnpackedStories&) = delete;
  UnpackedStories& operator=(const UnpackedStories&) = delete;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace kestrun::testing
