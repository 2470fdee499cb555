#include "engine/http2/hpack.h"

#include <array>
#include <cstring>

#include "engine/http/chars.h"
#include "engine/http/header_map.h"
#include "engine/http2/huffman.h"

namespace kestrun::http2 {

std::string_view hpack_error_name(HpackError error) noexcept {
  switch (error) {
    case HpackError::NeedMoreUnexpectedEndOfStream: return "NeedMore(UnexpectedEndOfStream)";
    case HpackError::NeedMoreIntegerUnderflow: return "NeedMore(IntegerUnderflow)";
    case HpackError::NeedMoreStringUnderflow: return "NeedMore(StringUnderflow)";
    case HpackError::InvalidRepresentation: return "InvalidRepresentation";
    case HpackError::InvalidIntegerPrefix: return "InvalidIntegerPrefix";
    case HpackError::InvalidTableIndex: return "InvalidTableIndex";
    case HpackError::InvalidHuffmanCode: return "InvalidHuffmanCode";
    case HpackError::InvalidUtf8: return "InvalidUtf8";
    case HpackError::InvalidStatusCode: return "InvalidStatusCode";
    case HpackError::InvalidPseudoheader: return "InvalidPseudoheader";
    case HpackError::InvalidMaxDynamicSize: return "InvalidMaxDynamicSize";
    case HpackError::IntegerOverflow: return "IntegerOverflow";
  }
  return "InvalidRepresentation";
}

namespace {

constexpr DecodeResult kOk{DecodeStatus::Done, HpackError::InvalidRepresentation};
constexpr DecodeResult need_more(HpackError e) { return {DecodeStatus::NeedMore, e}; }

constexpr std::size_t kFirstDynamicIndex = kStaticTableSize + 1;  // 62

// A field name in HTTP/2 is a token without uppercase letters (RFC 9113 section 8.2.1).
constexpr std::array<bool, 256> kLowerTokenChar = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[static_cast<std::size_t>(c)] = http::kTokenChar[static_cast<std::size_t>(c)] && !(c >= 'A' && c <= 'Z');
  return table;
}();

bool valid_regular_name(std::string_view name) noexcept {
  if (name.size() > http::kMaxFieldNameLength) return false;
  for (char c : name)
    if (!kLowerTokenChar[static_cast<unsigned char>(c)]) return false;
  return true;
}

// Field values (RFC 9110 section 5.5): no control octet but HTAB, no DEL. Eight octets at a time;
// a chunk that may hold a bad octet is rechecked octet by octet.
bool valid_field_value(std::string_view v) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const char* p = v.data();
  std::size_t n = v.size();
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    const std::uint64_t del = w ^ (kOnes * 0x7F);
    const std::uint64_t is_del = (del - kOnes) & ~del & kHigh;
    if ((below_space | is_del) != 0) {
      for (int i = 0; i < 8; ++i)
        if (!http::is_field_value_char(static_cast<unsigned char>(p[i]))) return false;
    }
    p += 8;
    n -= 8;
  }
  for (; n > 0; --n, ++p)
    if (!http::is_field_value_char(static_cast<unsigned char>(*p))) return false;
  return true;
}

// Text pseudo-header values must be UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF) and, like every field value, hold no NUL, CR or LF (RFC 9113 section 8.2.1).
bool valid_pseudo_text(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if (c == 0 || c == '\r' || c == '\n') return false;
      ++i;
      continue;
    }
    std::size_t extra;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second octet
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= extra; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

bool valid_status(std::string_view v) noexcept {
  return v.size() == 3 && v[0] >= '1' && v[0] <= '9' && v[1] >= '0' && v[1] <= '9' && v[2] >= '0' && v[2] <= '9';
}

// The value rules for a decoded header; `name_from_table` selects the :status error kind.
DecodeResult check_value(PseudoHeader pseudo, std::string_view value, bool name_from_table) noexcept {
  bool ok = true;
  switch (pseudo) {
    case PseudoHeader::None: ok = valid_field_value(value); break;
    case PseudoHeader::Method: ok = http::is_token(value); break;
    case PseudoHeader::Status:
      if (!valid_status(value)) [[unlikely]]
        return {DecodeStatus::Error, name_from_table ? HpackError::InvalidStatusCode : HpackError::InvalidUtf8};
      break;
    case PseudoHeader::Authority:
    case PseudoHeader::Scheme:
    case PseudoHeader::Path:
    case PseudoHeader::Protocol: ok = valid_pseudo_text(value); break;
  }
  if (!ok) [[unlikely]]
    return {DecodeStatus::Error, HpackError::InvalidUtf8};
  return kOk;
}

}  // namespace

namespace hpack_detail {

DecodeResult decode_integer(std::string_view& in, unsigned prefix_bits, std::uint32_t& value) noexcept {
  if (in.empty()) [[unlikely]]
    return need_more(HpackError::NeedMoreIntegerUnderflow);
  const std::uint32_t mask = (1u << prefix_bits) - 1;
  std::uint32_t v = static_cast<std::uint8_t>(in[0]) & mask;
  if (v < mask) {
    in.remove_prefix(1);
    value = v;
    return kOk;
  }
  // At most four continuation octets (28 bits): the total stays below 2^29, so no step can wrap.
  for (std::size_t k = 1; k <= 4; ++k) {
    if (k >= in.size()) [[unlikely]]
      return need_more(HpackError::NeedMoreIntegerUnderflow);
    const auto b = static_cast<std::uint8_t>(in[k]);
    v += static_cast<std::uint32_t>(b & 0x7F) << (7 * (k - 1));
    if ((b & 0x80) == 0) {
      in.remove_prefix(k + 1);
      value = v;
      return kOk;
    }
  }
  return {DecodeStatus::Error, HpackError::IntegerOverflow};
}

namespace {
// Writes the integer to `dst` (room for 6 octets); returns the octets written.
std::size_t put_integer(std::uint32_t value, unsigned prefix_bits, std::uint8_t first_bits, char* dst) noexcept {
  const std::uint32_t mask = (1u << prefix_bits) - 1;
  if (value < mask) {
    dst[0] = static_cast<char>(first_bits | value);
    return 1;
  }
  dst[0] = static_cast<char>(first_bits | mask);
  std::size_t n = 1;
  value -= mask;
  while (value >= 0x80) {
    dst[n++] = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  dst[n++] = static_cast<char>(value);
  return n;
}
}  // namespace

void encode_integer(std::uint32_t value, unsigned prefix_bits, std::uint8_t first_bits, std::string& out) {
  char buf[6];
  out.append(buf, put_integer(value, prefix_bits, first_bits, buf));
}

void encode_string(std::string_view value, std::string& out) {
  if (value.empty()) {
    out.push_back('\0');
    return;
  }
  // Encode straight after a one-octet length placeholder, then patch it; the rare string whose
  // encoding reaches 127 octets needs a longer prefix, and its octets move right to make room.
  const std::size_t at = out.size();
  out.resize(at + 1 + huffman_encoded_max(value.size()));
  char* const data = out.data() + at + 1;
  const auto len = static_cast<std::size_t>(huffman_encode(value, data) - data);
  if (len < 0x7F) {
    out[at] = static_cast<char>(0x80 | len);
    out.resize(at + 1 + len);
    return;
  }
  char prefix[6];
  // A string longer than 2^32 octets cannot occur in a header block we are able to send.
  const std::size_t k = put_integer(static_cast<std::uint32_t>(len), 7, 0x80, prefix);
  if (out.size() < at + k + len) out.resize(at + k + len);
  std::memmove(out.data() + at + k, out.data() + at + 1, len);
  std::memcpy(out.data() + at, prefix, k);
  out.resize(at + k + len);
}

}  // namespace hpack_detail

using hpack_detail::decode_integer;

// ---- decoder ----

// Room for Huffman output before the first block: most header strings fit without growing, and
// the first allocation stays small enough for the allocator's per-thread caches.
constexpr std::size_t kInitialScratch = 1024;

HpackDecoder::HpackDecoder() : scratch_(kInitialScratch) {}

void HpackDecoder::set_recv_header_table_size(std::uint32_t size) noexcept {
  if (!has_pending_size_limit_ || size > pending_size_limit_) pending_size_limit_ = size;
  has_pending_size_limit_ = true;
}

void HpackDecoder::begin_block() noexcept {
  if (has_pending_size_limit_) {
    size_limit_ = pending_size_limit_;
    has_pending_size_limit_ = false;
  }
  size_update_allowed_ = true;
}

DecodeResult HpackDecoder::fail(HpackError error) noexcept {
  // After a decoding error the table may no longer mirror the peer's, and the connection must end
  // (RFC 9113 section 4.3):
  // every later call gets the same error.
  failed_ = true;
  failure_ = error;
  return {DecodeStatus::Error, error};
}

DecodeResult HpackDecoder::read_string(std::string_view& in, std::string_view& raw, std::size_t& scratch_offset,
                                       std::size_t& scratch_len, bool& huffman) {
  if (in.empty()) [[unlikely]]
    return need_more(HpackError::NeedMoreUnexpectedEndOfStream);
  huffman = (static_cast<std::uint8_t>(in[0]) & 0x80) != 0;
  std::uint32_t len = 0;
  if (DecodeResult r = decode_integer(in, 7, len); r.status != DecodeStatus::Done) [[unlikely]]
    return r;
  if (len > in.size()) [[unlikely]]
    return need_more(HpackError::NeedMoreStringUnderflow);
  raw = in.substr(0, len);
  in.remove_prefix(len);
  if (!huffman) return kOk;
  scratch_.reserve(scratch_offset + huffman_decoded_max(len), scratch_offset);
  std::size_t n = 0;
  if (!huffman_decode(raw, scratch_.data() + scratch_offset, n)) [[unlikely]]
    return {DecodeStatus::Error, HpackError::InvalidHuffmanCode};
  scratch_len = n;
  return kOk;
}

DecodeResult HpackDecoder::next(std::string_view& in, HpackHeader& out) {
  if (failed_ || stopped_) [[unlikely]]
    return {failed_ ? DecodeStatus::Error : DecodeStatus::Stopped, failure_};
  // Routes a failed step: need-more leaves `in` untouched; an error poisons the decoder.
  auto settle = [this](DecodeResult r) { return r.status == DecodeStatus::Error ? fail(r.error) : r; };

  while (!in.empty()) {
    std::string_view p = in;
    const auto first = static_cast<std::uint8_t>(p[0]);

    if (first & 0x80) {  // indexed header field (RFC 7541 section 6.1)
      std::uint32_t index = 0;
      if (DecodeResult r = decode_integer(p, 7, index); r.status != DecodeStatus::Done) [[unlikely]]
        return settle(r);
      if (index == 0) [[unlikely]]
        return fail(HpackError::InvalidTableIndex);
      if (index < kFirstDynamicIndex) {
        const StaticEntry& e = kStaticTable[index];
        out.field = {e.name, e.value};
        out.pseudo = e.pseudo;
      } else {
        const std::size_t k = index - kFirstDynamicIndex;
        if (k >= table_.count()) [[unlikely]]
          return fail(HpackError::InvalidTableIndex);
        const DynamicTable::Entry e = table_.get(k);
        out.field = e.field;
        out.pseudo = e.pseudo;
      }
      size_update_allowed_ = false;
      in = p;
      return {DecodeStatus::Header, HpackError::InvalidRepresentation};
    }

    if ((first & 0xE0) == 0x20) {  // dynamic table size update (RFC 7541 section 6.3)
      if (!size_update_allowed_) [[unlikely]]
        return fail(HpackError::InvalidMaxDynamicSize);
      std::uint32_t size = 0;
      if (DecodeResult r = decode_integer(p, 5, size); r.status != DecodeStatus::Done) [[unlikely]]
        return settle(r);
      if (size > size_limit_) [[unlikely]]
        return fail(HpackError::InvalidMaxDynamicSize);
      table_.set_max_size(size);
      in = p;
      continue;
    }

    // Literal header field (RFC 7541 section 6.2): 01 = incremental indexing (6-bit name index),
    // 0000 = without indexing, 0001 = never indexed (4-bit name index; the mark is not kept).
    const bool indexing = (first & 0x40) != 0;
    std::uint32_t name_index = 0;
    if (DecodeResult r = decode_integer(p, indexing ? 6 : 4, name_index); r.status != DecodeStatus::Done)
        [[unlikely]]
      return settle(r);

    std::size_t scratch_used = 0;
    std::string_view name;
    std::string_view name_raw;
    std::size_t name_offset = 0, name_len = 0;
    bool name_huffman = false;
    PseudoHeader pseudo = PseudoHeader::None;
    bool name_dynamic = false;
    if (name_index == 0) {
      if (DecodeResult r = read_string(p, name_raw, name_offset, name_len, name_huffman);
          r.status != DecodeStatus::Done) [[unlikely]]
        return settle(r);
      if (name_huffman) scratch_used = name_len;
    } else if (name_index < kFirstDynamicIndex) {
      name = kStaticTable[name_index].name;
      pseudo = kStaticTable[name_index].pseudo;
    } else {
      const std::size_t k = name_index - kFirstDynamicIndex;
      if (k >= table_.count()) [[unlikely]]
        return fail(HpackError::InvalidTableIndex);
      const DynamicTable::Entry e = table_.get(k);
      name = e.field.name;
      pseudo = e.pseudo;
      name_dynamic = true;
    }

    std::string_view value_raw;
    std::size_t value_offset = scratch_used, value_len = 0;
    bool value_huffman = false;
    if (DecodeResult r = read_string(p, value_raw, value_offset, value_len, value_huffman);
        r.status != DecodeStatus::Done) [[unlikely]]
      return settle(r);
    if (value_huffman) scratch_used += value_len;

    // Both strings are read; form the views now that the scratch buffer will not move.
    if (name_index == 0) name = name_huffman ? std::string_view(scratch_.data() + name_offset, name_len) : name_raw;
    std::string_view value =
        value_huffman ? std::string_view(scratch_.data() + value_offset, value_len) : value_raw;

    if (name_index == 0) {
      if (name.empty()) [[unlikely]]
        return need_more(HpackError::NeedMoreUnexpectedEndOfStream);
      if (name[0] == ':') {
        pseudo = classify_pseudo_name(name);
        if (pseudo == PseudoHeader::None) [[unlikely]]
          return fail(HpackError::InvalidPseudoheader);
      } else if (!valid_regular_name(name)) [[unlikely]] {
        return fail(HpackError::InvalidUtf8);
      }
    }
    if (DecodeResult r = check_value(pseudo, value, name_index != 0); r.status != DecodeStatus::Done) [[unlikely]]
      return fail(r.error);

    if (indexing) {
      if (name_dynamic) {
        // Inserting may evict or move the entry the name is read from: work from a copy.
        scratch_.reserve(scratch_used + name.size(), scratch_used);
        if (value_huffman) value = std::string_view(scratch_.data() + value_offset, value_len);
        std::memcpy(scratch_.data() + scratch_used, name.data(), name.size());
        name = std::string_view(scratch_.data() + scratch_used, name.size());
      }
      (void)table_.insert(name, value, pseudo);
    }
    out.field = {name, value};
    out.pseudo = pseudo;
    size_update_allowed_ = false;
    in = p;
    return {DecodeStatus::Header, HpackError::InvalidRepresentation};
  }
  return kOk;
}

// ---- encoder ----

using hpack_detail::encode_integer;
using hpack_detail::encode_string;

namespace {

// Static full matches the encoder uses; other static entries with empty values are never matched.
std::uint32_t static_full_index(PseudoHeader kind, std::string_view value) noexcept {
  switch (kind) {
    case PseudoHeader::Method:
      if (value == "GET") return 2;
      if (value == "POST") return 3;
      return 0;
    case PseudoHeader::Path:
      if (value == "/") return 4;
      if (value == "/index.html") return 5;
      return 0;
    case PseudoHeader::Scheme:
      if (value == "http") return 6;
      if (value == "https") return 7;
      return 0;
    case PseudoHeader::Status:
      if (value.size() != 3) return 0;
      if (value == "200") return 8;
      if (value == "204") return 9;
      if (value == "206") return 10;
      if (value == "304") return 11;
      if (value == "400") return 12;
      if (value == "404") return 13;
      if (value == "500") return 14;
      return 0;
    default: return 0;
  }
}

std::uint32_t static_name_of(PseudoHeader kind) noexcept {
  switch (kind) {
    case PseudoHeader::Authority: return 1;
    case PseudoHeader::Method: return 2;
    case PseudoHeader::Path: return 4;
    case PseudoHeader::Scheme: return 6;
    case PseudoHeader::Status: return 8;
    default: return 0;  // :protocol has no static entry
  }
}

// Fields whose values are too individual or too sensitive to be worth a table slot: age (21),
// authorization (23), content-length (28), cookie (32), etag (34), if-modified-since (40),
// if-none-match (41), location (46), set-cookie (55); all sit in the static table.
constexpr std::array<bool, kStaticTableSize + 1> kNeverOffered = [] {
  std::array<bool, kStaticTableSize + 1> t{};
  for (std::size_t i : {21, 23, 28, 32, 34, 40, 41, 46, 55}) t[i] = true;
  return t;
}();

void write_indexed(std::uint32_t index, std::string& out) { encode_integer(index, 7, 0x80, out); }

// Literal with a name index (or a literal name when the index is 0) and the value.
void write_literal(std::uint8_t pattern, unsigned prefix, std::uint32_t name_index, std::string_view name,
                   std::string_view value, std::string& out) {
  encode_integer(name_index, prefix, pattern, out);
  if (name_index == 0) encode_string(name, out);
  encode_string(value, out);
}

constexpr std::uint8_t kWithoutIndexing = 0x00;
constexpr std::uint8_t kNeverIndexed = 0x10;
constexpr std::uint8_t kIncremental = 0x40;

}  // namespace

void HpackEncoder::set_send_header_table_size(std::uint32_t size, std::uint32_t ceiling) {
  const std::uint32_t v = size < ceiling ? size : ceiling;
  switch (pending_) {
    case PendingUpdate::None:
      if (v != table_.max_size()) {
        pending_ = PendingUpdate::One;
        pending_first_ = v;
      }
      break;
    case PendingUpdate::One:
      // A shrink the peer has not seen yet must still be announced before growing again, or the
      // entries it evicts would stay in the peer's table (RFC 7541 section 4.2).
      if (v > pending_first_ && pending_first_ <= table_.max_size()) {
        pending_ = PendingUpdate::Two;
        pending_second_ = v;
      } else {
        pending_first_ = v;
      }
      break;
    case PendingUpdate::Two:
      if (v < pending_first_) {
        pending_ = PendingUpdate::One;
        pending_first_ = v;
      } else {
        pending_second_ = v;
      }
      break;
  }
}

void HpackEncoder::begin_block(std::string& out) {
  switch (pending_) {
    case PendingUpdate::None: break;
    case PendingUpdate::One:
      table_.set_max_size(pending_first_);
      encode_integer(pending_first_, 5, 0x20, out);
      break;
    case PendingUpdate::Two:
      table_.set_max_size(pending_first_);
      encode_integer(pending_first_, 5, 0x20, out);
      table_.set_max_size(pending_second_);
      encode_integer(pending_second_, 5, 0x20, out);
      break;
  }
  pending_ = PendingUpdate::None;
  last_name_index_ = 0;
}

void HpackEncoder::encode_header(std::string_view name, std::string_view value, PseudoHeader pseudo,
                                 std::uint32_t static_name, std::uint32_t static_full, bool never_offered,
                                 bool sensitive, std::string& out) {
  const std::uint8_t plain = sensitive ? kNeverIndexed : kWithoutIndexing;
  if (static_full != 0) {
    write_indexed(static_full, out);
    last_name_index_ = static_full;
    return;
  }
  if (never_offered) {
    write_literal(plain, 4, static_name, name, value, out);
    last_name_index_ = static_name;
    return;
  }
  // An entry over three quarters of the table would evict nearly everything for one header.
  const std::size_t size = name.size() + value.size() + kEntryOverhead;
  if (size * 4 > table_.max_size() * 3) {
    write_literal(plain, 4, static_name, name, value, out);
    last_name_index_ = static_name;
    return;
  }
  if (const std::uint32_t index = table_.find_full(name, value); index != 0) {
    write_indexed(index, out);
    last_name_index_ = index;
    return;
  }
  if (sensitive) {
    std::uint32_t index = table_.find_name(name);
    if (index == 0) index = static_name;
    write_literal(kNeverIndexed, 4, index, name, value, out);
    last_name_index_ = index;
    return;
  }
  const std::uint32_t index = static_name != 0 ? static_name : table_.find_name(name);
  write_literal(kIncremental, 6, index, name, value, out);
  (void)table_.insert(name, value, pseudo);
  last_name_index_ = kFirstDynamicIndex;  // the entry just added names the header
}

void HpackEncoder::encode_pseudo(PseudoHeader kind, std::string_view value, std::string& out) {
  encode_header(pseudo_header_name(kind), value, kind, static_name_of(kind), static_full_index(kind, value),
                kind == PseudoHeader::Path, false, out);
}

void HpackEncoder::encode_field(std::string_view name, std::string_view value, bool first_of_name, bool sensitive,
                                std::string& out) {
  if (!first_of_name) {
    // Later values of a name reuse the first value's name reference and stay out of the table.
    write_literal(sensitive ? kNeverIndexed : kWithoutIndexing, 4, last_name_index_, name, value, out);
    return;
  }
  // Fast path for a header already in the table. Never-offered names and the static full match are
  // never inserted, so a hit implies neither; the size rule still comes first, as an entry added
  // before the table shrank may now be over the limit.
  if ((name.size() + value.size() + kEntryOverhead) * 4 <= table_.max_size() * 3) {
    if (const std::uint32_t index = table_.find_full(name, value); index != 0) {
      write_indexed(index, out);
      last_name_index_ = index;
      return;
    }
  }
  const std::uint32_t static_name = static_name_index(name);
  const std::uint32_t static_full = (static_name == 16 && value == "gzip, deflate") ? 16 : 0;
  encode_header(name, value, PseudoHeader::None, static_name, static_full, kNeverOffered[static_name], sensitive,
                out);
}

void HpackEncoder::encode(std::span<const PseudoField> pseudo, std::span<const http::Field> fields,
                          std::string& out) {
  begin_block(out);
  for (const PseudoField& p : pseudo) encode_pseudo(p.kind, p.value, out);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const bool first_of_name = i == 0 || fields[i].name != fields[i - 1].name;
    encode_field(fields[i].name, fields[i].value, first_of_name, false, out);
  }
}

}  // namespace kestrun::http2
