// An ordered, multi-valued header map: one entry per distinct (lowercase) name in order of first
// insertion, each holding its values in stored order. All bytes live in one arena, so building a map
// from a parsed head costs a few amortised allocations, not one per field.
//
// The map does not validate: callers pass lowercase token names and valid field values (the binding
// layer validates user input; parsers hand over fields they already checked).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/http/field.h"

namespace kestrun::http {

// Longest field name a map stores (and so the longest any parser accepts): no real field name comes
// near 64 KiB, so a longer one is refused as invalid rather than carried through.
inline constexpr std::size_t kMaxFieldNameLength = 65535;

class HeaderMap {
 public:
  // The name index never grows past this many slots; it is kept at most 3/4 full, so a map holds
  // at most kMaxNames distinct names. Bounds the memory a peer or caller can make one map index.
  static constexpr std::size_t kMaxIndexSlots = 32768;
  static constexpr std::size_t kMaxNames = kMaxIndexSlots / 4 * 3;
  // What a refused store reports (the limit named is kMaxIndexSlots).
  static constexpr std::string_view kFullMessage = "header map is full (limit: 32768 entries)";

  HeaderMap() = default;

  // Total number of values (not of distinct names).
  std::size_t size() const { return live_values_; }
  std::size_t name_count() const { return entries_.size(); }
  bool empty() const { return live_values_ == 0; }
  // Bytes of the arena: at least the bytes of every stored name (once) and value, so enough room
  // for copying them all out.
  std::size_t arena_size() const { return bytes_.size(); }

  void reserve(std::size_t fields, std::size_t bytes);
  void clear();

  // Stores return false, leaving the map unchanged, when a new name would exceed kMaxNames.
  [[nodiscard]] bool add(std::string_view lower_name, std::string_view value);
  // Replaces every value of the name by one; an existing entry keeps its position.
  [[nodiscard]] bool set(std::string_view lower_name, std::string_view value);
  // Appends already-validated fields whose names may hold uppercase letters (folded while copied).
  // On false (a new name past kMaxNames) the fields before it stay added: meant for building a
  // fresh map from a parsed head, which is dropped on failure.
  [[nodiscard]] bool add_folding(std::span<const Field> fields);
  // Removes the name and all its values: the last entry moves into the freed position.
  bool erase(std::string_view lower_name);

  bool contains(std::string_view lower_name) const { return find(lower_name) != kNone; }
  // Views stay valid until the next change to the map.
  std::optional<std::string_view> first(std::string_view lower_name) const;

  template <typename Fn>  // fn(std::string_view value)
  void for_each_value_of(std::string_view lower_name, Fn&& fn) const {
    std::uint32_t e = find(lower_name);
    if (e == kNone) return;
    for (std::uint32_t v = entries_[e].head; v != kNone; v = values_[v].next) fn(value_view(v));
  }
  std::size_t count_of(std::string_view lower_name) const {
    std::uint32_t e = find(lower_name);
    return e == kNone ? 0 : entries_[e].count;
  }

  // Walks entries in order; fn(std::string_view name, std::size_t value_count).
  template <typename Fn>
  void for_each_name(Fn&& fn) const {
    for (const Entry& entry : entries_) fn(name_view(entry), static_cast<std::size_t>(entry.count));
  }
  // Iteration order: entries in order, and within an entry its values in stored order.
  // fn(std::string_view name, std::string_view value, bool first_of_name).
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const Entry& entry : entries_) {
      std::string_view name = name_view(entry);
      bool first_of_name = true;
      for (std::uint32_t v = entry.head; v != kNone; v = values_[v].next) {
        fn(name, value_view(v), first_of_name);
        first_of_name = false;
      }
    }
  }

  // Appends every field in iteration order as views into the map (valid until it changes).
  void append_fields(std::vector<Field>& out) const {
    out.reserve(out.size() + live_values_);
    for_each([&](std::string_view n, std::string_view v, bool) { out.push_back(Field{n, v}); });
  }

  // Same total value count and, per name, the same values in the same order; entry order ignored.
  bool operator==(const HeaderMap& other) const;

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  // Below this many names a linear scan beats hashing.
  static constexpr std::size_t kLinearScanNames = 12;

  struct Entry {
    std::size_t name_off;
    std::uint64_t prefix;  // the name's first 8 bytes, zero-padded: most lookups decide on it alone
    std::uint32_t name_len;
    std::uint32_t hash;
    std::uint32_t head;  // first value
    std::uint32_t tail;  // last value
    std::uint32_t count;
  };
  struct Value {
    std::size_t off;
    std::size_t len;
    std::uint32_t next;
  };

  std::string_view name_view(const Entry& e) const { return {bytes_.data() + e.name_off, e.name_len}; }
  std::string_view value_view(std::uint32_t v) const {
    return {bytes_.data() + values_[v].off, values_[v].len};
  }

  std::uint32_t find(std::string_view lower_name) const;
  // Linear-scan lookup of a name that may hold uppercase letters (no index in use).
  std::uint32_t find_folding(std::string_view name) const;
  std::uint32_t find_hashed(std::string_view lower_name, std::uint32_t hash) const;
  // Returns the entry of the name, creating it (without values) when absent; kNone when full.
  std::uint32_t find_or_insert(std::string_view lower_name, bool fold);
  // Creates the entry of a name whose (lowercase) bytes already sit at `off`; kNone when full.
  std::uint32_t insert_entry(std::size_t off, std::string_view stored_name);
  void push_value(std::uint32_t entry, std::string_view value);
  void link_value(std::uint32_t entry, std::size_t off, std::size_t len);
  void index_insert(std::uint32_t entry);
  void rebuild_index(std::size_t slots);
  void maybe_compact();

  std::string bytes_;            // arena for names and values
  std::vector<Entry> entries_;
  std::vector<Value> values_;    // live and orphaned value records
  std::vector<std::uint16_t> index_;  // open addressing, entry + 1, 0 = empty; empty until needed
  std::size_t live_values_ = 0;
  std::size_t garbage_bytes_ = 0;
};

}  // namespace kestrun::http
