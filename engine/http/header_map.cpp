#include "engine/http/header_map.h"

#include <bit>
#include <cstring>
#include <random>

#include "engine/http/chars.h"

namespace kestrun::http {
namespace {

// A per-process random seed, so a peer cannot precompute names that collide in the index.
const std::uint64_t kHashSeed = [] {
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ 0x9E3779B97F4A7C15ull;
}();

std::uint32_t hash_name(std::string_view name) {
  std::uint64_t h = kHashSeed ^ (name.size() * 0xFF51AFD7ED558CCDull);
  const char* p = name.data();
  std::size_t n = name.size();
  while (n >= 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    h = (h ^ chunk) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 32;
  return static_cast<std::uint32_t>(h);
}


constexpr std::uint64_t fold_word(std::uint64_t x) {
  const std::uint64_t ascii = ~x & 0x8080808080808080ull;
  const std::uint64_t seven = x & 0x7F7F7F7F7F7F7F7Full;
  // High bit set in each byte that is 'A'..'Z': above '@' and not above 'Z'.
  const std::uint64_t upper = (seven + 0x3F3F3F3F3F3F3F3Full) & ~(seven + 0x2525252525252525ull) & ascii;
  return x | (upper >> 2);  // 0x80 >> 2 == 0x20, the case bit
}

// Up to eight bytes of `p` as one little-endian word, zero-padded. Short names are read with two
// overlapping loads (the shared bytes are equal in both), never past p + n.
std::uint64_t load_word(const char* p, std::size_t n) {
  std::uint64_t w = 0;
  if (n >= 8) {
    std::memcpy(&w, p, 8);
  } else if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    w = lo | (static_cast<std::uint64_t>(hi) << (8 * (n - 4)));
  } else if (n > 0) {
    const auto b = [p](std::size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])); };
    w = b(0) | (b(n / 2) << (8 * (n / 2))) | (b(n - 1) << (8 * (n - 1)));
  }
  return w;
}

// One bit of a 64-bit set per (prefix, length): a name whose bit is clear is not in the map, which
// spares the scan for most names of a parsed head (they are nearly all distinct).
std::uint64_t name_bit(std::uint64_t prefix, std::size_t len) {
  return std::uint64_t{1} << (((prefix ^ len) * 0x9E3779B97F4A7C15ull) >> 58);
}

std::uint64_t name_prefix(std::string_view name) { return load_word(name.data(), name.size()); }

// Copies a name, lowercasing ASCII letters eight bytes at a time. It reads the source, not the
// copy: loading bytes just stored with other widths stalls on store forwarding.
void copy_folded(char* dst, const char* src, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t x = fold_word(load_word(src + i, 8));
    std::memcpy(dst + i, &x, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<char>(to_lower_ascii(static_cast<unsigned char>(src[i])));
}

// The same, given `folded_prefix` == fold_word(load_word(src, n)): the first word is stored as is
// and a partial last word is folded and stored overlapping the one before (equal bytes).
void copy_folded(char* dst, const char* src, std::size_t n, std::uint64_t folded_prefix) {
  if (n >= 8) {
    std::memcpy(dst, &folded_prefix, 8);
    std::size_t i = 8;
    for (; i + 8 <= n; i += 8) {
      const std::uint64_t x = fold_word(load_word(src + i, 8));
      std::memcpy(dst + i, &x, 8);
    }
    if (i < n) {
      const std::uint64_t x = fold_word(load_word(src + n - 8, 8));
      std::memcpy(dst + n - 8, &x, 8);
    }
  } else if (n >= 4) {
    const auto lo = static_cast<std::uint32_t>(folded_prefix);
    const auto hi = static_cast<std::uint32_t>(folded_prefix >> (8 * (n - 4)));
    std::memcpy(dst, &lo, 4);
    std::memcpy(dst + n - 4, &hi, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) dst[i] = static_cast<char>(folded_prefix >> (8 * i));
  }
}

}  // namespace

void HeaderMap::reserve(std::size_t fields, std::size_t bytes) {
  entries_.reserve(fields);
  values_.reserve(fields);
  bytes_.reserve(bytes);
}

void HeaderMap::clear() {
  bytes_.clear();
  entries_.clear();
  values_.clear();
  index_.clear();
  live_values_ = 0;
  garbage_bytes_ = 0;
}

std::uint32_t HeaderMap::find_hashed(std::string_view lower_name, std::uint32_t hash) const {
  const std::size_t mask = index_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    std::uint16_t stored = index_[slot];
    if (stored == 0) return kNone;
    const Entry& e = entries_[stored - 1u];
    if (e.hash == hash && name_view(e) == lower_name) return stored - 1u;
  }
}

std::uint32_t HeaderMap::find_folding(std::string_view name) const {
  // Compares the caller's bytes, folded in registers, with the stored lowercase names.
  const std::size_t len = name.size();
  const std::uint64_t prefix = fold_word(load_word(name.data(), len));
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    if (e.prefix != prefix || e.name_len != len) continue;
    const char* stored = bytes_.data() + e.name_off;
    std::size_t k = 8;
    for (; k < len; k += 8) {
      const std::size_t n = len - k < 8 ? len - k : 8;
      if (fold_word(load_word(name.data() + k, n)) != load_word(stored + k, n)) break;
    }
    if (k >= len) return static_cast<std::uint32_t>(i);
  }
  return kNone;
}

std::uint32_t HeaderMap::find(std::string_view lower_name) const {
  if (index_.empty()) {
    const std::uint64_t prefix = name_prefix(lower_name);
    const std::size_t len = lower_name.size();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (e.prefix == prefix && e.name_len == len &&
          (len <= 8 || std::memcmp(bytes_.data() + e.name_off + 8, lower_name.data() + 8, len - 8) == 0))
        return static_cast<std::uint32_t>(i);
    }
    return kNone;
  }
  return find_hashed(lower_name, hash_name(lower_name));
}

void HeaderMap::index_insert(std::uint32_t entry) {
  const std::size_t mask = index_.size() - 1;
  std::size_t slot = entries_[entry].hash & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<std::uint16_t>(entry + 1);
}

void HeaderMap::rebuild_index(std::size_t slots) {
  index_.assign(slots, 0);
  for (std::uint32_t i = 0; i < entries_.size(); ++i) {
    entries_[i].hash = hash_name(name_view(entries_[i]));
    index_insert(i);
  }
}

std::uint32_t HeaderMap::find_or_insert(std::string_view name, bool fold) {
  // The name is first appended to the arena (folded if asked), so lookups see its stored form;
  // the bytes are dropped again when the name already exists.
  const std::size_t off = bytes_.size();
  bytes_.resize(off + name.size());
  char* stored = bytes_.data() + off;
  if (fold) copy_folded(stored, name.data(), name.size());
  else std::memcpy(stored, name.data(), name.size());
  const std::string_view lower(stored, name.size());
  std::uint32_t found = find(lower);
  if (found == kNone) found = insert_entry(off, lower);
  if (found == kNone || entries_[found].name_off != off) bytes_.resize(off);
  return found;
}

std::uint32_t HeaderMap::insert_entry(std::size_t off, std::string_view stored_name) {
  if (entries_.size() >= kMaxNames) [[unlikely]]
    return kNone;
  entries_.push_back(
      Entry{off, name_prefix(stored_name), static_cast<std::uint32_t>(stored_name.size()), 0, kNone, kNone, 0});
  const auto entry = static_cast<std::uint32_t>(entries_.size() - 1);
  if (index_.empty()) {
    if (entries_.size() > kLinearScanNames) rebuild_index(64);
  } else if (entries_.size() * 4 > index_.size() * 3) {
    rebuild_index(index_.size() * 2);  // never past kMaxIndexSlots: kMaxNames keeps it in bounds
  } else {
    entries_[entry].hash = hash_name(stored_name);
    index_insert(entry);
  }
  return entry;
}

void HeaderMap::push_value(std::uint32_t entry, std::string_view value) {
  const std::size_t off = bytes_.size();
  bytes_.append(value);
  link_value(entry, off, value.size());
}

void HeaderMap::link_value(std::uint32_t entry, std::size_t off, std::size_t len) {
  values_.push_back(Value{off, len, kNone});
  const auto v = static_cast<std::uint32_t>(values_.size() - 1);
  Entry& e = entries_[entry];
  if (e.tail == kNone) {
    e.head = v;
  } else {
    values_[e.tail].next = v;
  }
  e.tail = v;
  ++e.count;
  ++live_values_;
}

bool HeaderMap::add(std::string_view lower_name, std::string_view value) {
  std::uint32_t e = find_or_insert(lower_name, false);
  if (e == kNone) return false;
  push_value(e, value);
  return true;
}

bool HeaderMap::add_folding(std::span<const Field> fields) {
  // Parsed heads arrive whole: grow every buffer once, then place the fields without appending
  // field by field. The fields of one parsed head lie in order in one buffer, a few separator bytes
  // apart: when they span little more than they hold, the span is copied whole and each name and
  // value is used where it lies (the separators stay as dead bytes). Otherwise names and values are
  // written at a cursor and the unused tail (names already present) is cut at the end.
  std::size_t total = 0;
  std::uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (const Field& f : fields) {
    total += f.name.size() + f.value.size();
    for (std::string_view part : {f.name, f.value}) {
      const auto begin = reinterpret_cast<std::uintptr_t>(part.data());
      if (begin < lo) lo = begin;
      if (begin + part.size() > hi) hi = begin + part.size();
    }
  }
  const std::size_t start = bytes_.size();
  // Up to 8 separator bytes a field (": ", OWS, CRLF) before copying the span stops paying.
  const bool whole = !fields.empty() && lo != 0 && hi >= lo && hi - lo <= total + 8 * fields.size();
  if (whole) {
    bytes_.append(reinterpret_cast<const char*>(lo), hi - lo);
  } else {
    bytes_.resize(start + total);
  }
  std::size_t cursor = start;
  entries_.reserve(entries_.size() + fields.size());
  values_.reserve(values_.size() + fields.size());
  std::uint64_t seen = 0;  // name_bit of every name in the map
  for (const Entry& e : entries_) seen |= name_bit(e.prefix, e.name_len);
  bool ok = true;
  for (const Field& f : fields) {
    const std::size_t len = f.name.size();
    const std::uint64_t prefix = fold_word(load_word(f.name.data(), len));
    const std::uint64_t bit = name_bit(prefix, len);
    std::uint32_t e = kNone;
    if ((seen & bit) != 0 && index_.empty()) e = find_folding(f.name);
    const std::size_t name_off = whole ? start + (reinterpret_cast<std::uintptr_t>(f.name.data()) - lo) : cursor;
    copy_folded(bytes_.data() + name_off, f.name.data(), len, prefix);
    const std::string_view lower(bytes_.data() + name_off, len);
    if ((seen & bit) != 0 && e == kNone && !index_.empty()) e = find(lower);
    const auto v = static_cast<std::uint32_t>(values_.size());
    if (e == kNone) {
      if (index_.empty() && entries_.size() < kLinearScanNames) {
        // The common case written out: a new name, no index to maintain, one value.
        entries_.push_back(Entry{name_off, prefix, static_cast<std::uint32_t>(len), 0, v, v, 1});
      } else {
        e = insert_entry(name_off, lower);
        if (e == kNone) [[unlikely]] {
          ok = false;
          break;
        }
        entries_[e].head = entries_[e].tail = v;
        entries_[e].count = 1;
      }
      seen |= bit;
      cursor += len;
    } else {
      Entry& entry = entries_[e];
      if (entry.tail == kNone) entry.head = v;
      else values_[entry.tail].next = v;
      entry.tail = v;
      ++entry.count;
    }
    std::size_t value_off;
    if (whole) {
      value_off = start + (reinterpret_cast<std::uintptr_t>(f.value.data()) - lo);
    } else {
      value_off = cursor;
      std::memcpy(bytes_.data() + cursor, f.value.data(), f.value.size());
      cursor += f.value.size();
    }
    values_.push_back(Value{value_off, f.value.size(), kNone});
    ++live_values_;
  }
  if (!whole) bytes_.resize(cursor);
  return ok;
}

bool HeaderMap::set(std::string_view lower_name, std::string_view value) {
  std::uint32_t e = find_or_insert(lower_name, false);
  if (e == kNone) return false;
  Entry& entry = entries_[e];
  for (std::uint32_t v = entry.head; v != kNone; v = values_[v].next) garbage_bytes_ += values_[v].len;
  live_values_ -= entry.count;
  entry.head = entry.tail = kNone;
  entry.count = 0;
  push_value(e, value);
  maybe_compact();
  return true;
}

bool HeaderMap::erase(std::string_view lower_name) {
  std::uint32_t e = find(lower_name);
  if (e == kNone) return false;
  Entry& entry = entries_[e];
  garbage_bytes_ += entry.name_len;
  for (std::uint32_t v = entry.head; v != kNone; v = values_[v].next) garbage_bytes_ += values_[v].len;
  live_values_ -= entry.count;
  entry = entries_.back();
  entries_.pop_back();
  if (!index_.empty()) rebuild_index(index_.size());
  maybe_compact();
  return true;
}

void HeaderMap::maybe_compact() {
  // Replaced and erased bytes stay in the arena until they outweigh the live ones.
  if (garbage_bytes_ < 4096 || garbage_bytes_ * 2 < bytes_.size()) return;
  std::string bytes;
  std::vector<Value> values;
  bytes.reserve(bytes_.size() - garbage_bytes_);
  values.reserve(live_values_);
  for (Entry& e : entries_) {
    const std::size_t name_off = bytes.size();
    bytes.append(name_view(e));
    std::uint32_t head = kNone, tail = kNone;
    for (std::uint32_t v = e.head; v != kNone; v = values_[v].next) {
      values.push_back(Value{bytes.size(), values_[v].len, kNone});
      bytes.append(value_view(v));
      const auto nv = static_cast<std::uint32_t>(values.size() - 1);
      if (tail == kNone) head = nv; else values[tail].next = nv;
      tail = nv;
    }
    e.name_off = name_off;
    e.head = head;
    e.tail = tail;
  }
  bytes_.swap(bytes);
  values_.swap(values);
  garbage_bytes_ = 0;
}

std::optional<std::string_view> HeaderMap::first(std::string_view lower_name) const {
  std::uint32_t e = find(lower_name);
  if (e == kNone) return std::nullopt;
  return value_view(entries_[e].head);
}

bool HeaderMap::operator==(const HeaderMap& other) const {
  if (live_values_ != other.live_values_) return false;
  for (const Entry& e : entries_) {
    std::uint32_t oe = other.find(name_view(e));
    if (oe == kNone || other.entries_[oe].count != e.count) return false;
    std::uint32_t a = e.head, b = other.entries_[oe].head;
    for (; a != kNone; a = values_[a].next, b = other.values_[b].next)
      if (value_view(a) != other.value_view(b)) return false;
  }
  return true;
}

}  // namespace kestrun::http
