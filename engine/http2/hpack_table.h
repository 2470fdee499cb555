// HPACK tables (RFC 7541 sections 2.3 and 4): the static table, the dynamic table both sides keep,
// and the encoder's table with its hash index.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/http/field.h"
#include "engine/http2/fields.h"
#include "engine/http2/protocol.h"

namespace kestrun::http2 {

struct StaticEntry {
  std::string_view name;
  std::string_view value;
  PseudoHeader pseudo;
};

// RFC 7541 Appendix A; element 0 is unused so that the array index is the HPACK index.
inline constexpr std::size_t kStaticTableSize = 61;
extern const std::array<StaticEntry, kStaticTableSize + 1> kStaticTable;

// Index of the first static entry named `name` (1 to 61), or 0 when the name is not in the table.
std::uint32_t static_name_index(std::string_view name) noexcept;

// A dynamic table: entries newest first, evicting the oldest (RFC 7541 section 2.3.2). Names and
// values live in one byte arena that is compacted in place, so inserting allocates only while the
// table grows to its working size.
class DynamicTable {
 public:
  struct Entry {
    http::Field field;
    PseudoHeader pseudo;
  };

  DynamicTable() = default;
  DynamicTable(const DynamicTable&) = delete;
  DynamicTable& operator=(const DynamicTable&) = delete;

  std::size_t size() const noexcept { return size_; }
  std::size_t max_size() const noexcept { return max_size_; }
  std::size_t count() const noexcept { return count_; }
  // Number of insertions so far: the sequence number the next entry will get.
  std::uint64_t inserted() const noexcept { return inserted_; }

  // i = 0 is the newest entry (HPACK index 62); i must be below count(). Views stay valid until the
  // table next changes.
  Entry get(std::size_t i) const noexcept {
    const Slot& slot = ring_[(oldest_ + count_ - 1 - i) & (ring_.size() - 1)];
    const char* base = bytes_.get() + (slot.pos - base_pos_);
    return {{{base, slot.name_len}, {base + slot.name_len, slot.value_len}}, slot.pseudo};
  }

  // Evicts the oldest entries until size() fits the new maximum.
  void set_max_size(std::size_t max_size) noexcept;

  // Evicts until the entry fits, then adds it as the newest. An entry larger than max_size() empties
  // the table and is not added; returns whether it was added. `name` and `value` must not point into
  // this table.
  bool insert(std::string_view name, std::string_view value, PseudoHeader pseudo);

  // Removes the oldest entry; the table must not be empty.
  void evict_oldest() noexcept;

 private:
  struct Slot {
    std::uint64_t pos;  // arena position of the name; the value follows it
    std::uint32_t name_len;
    std::uint32_t value_len;
    PseudoHeader pseudo;
  };

  // Makes the arena able to take `bytes` more octets after the newest entry.
  void make_room(std::size_t bytes);

  std::vector<Slot> ring_;  // power-of-two capacity; entries oldest_ .. oldest_ + count_ - 1
  std::size_t oldest_ = 0;
  std::size_t count_ = 0;
  std::size_t size_ = 0;
  std::size_t max_size_ = kDefaultHeaderTableSize;
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
  std::uint64_t base_pos_ = 0;  // arena position of bytes_[0]
  std::uint64_t end_pos_ = 0;   // arena position just past the newest entry
  std::uint64_t inserted_ = 0;
};

// The encoder's table with a hash index from name, and from name plus value, to the newest entry
// holding it, so that choosing a representation never scans the table. Open addressing with
// displacement-ordered (Robin Hood) probing and backward-shift deletion.
class EncoderTable {
 public:
  std::size_t size() const noexcept { return table_.size(); }
  std::size_t max_size() const noexcept { return table_.max_size(); }
  std::size_t count() const noexcept { return table_.count(); }
  DynamicTable::Entry get(std::size_t i) const noexcept { return table_.get(i); }

  // HPACK indexes (62 and up) of the newest entry with this name and value / with this name; 0 if none.
  std::uint32_t find_full(std::string_view name, std::string_view value) const noexcept;
  std::uint32_t find_name(std::string_view name) const noexcept;

  void set_max_size(std::size_t max_size);
  bool insert(std::string_view name, std::string_view value, PseudoHeader pseudo);

 private:
  struct IndexSlot {
    std::uint32_t hash = 0;
    std::uint32_t seq = 0;  // low 32 bits of the entry's insertion sequence
    bool used = false;
  };
  struct Index {
    std::vector<IndexSlot> slots;
    std::size_t mask = 0;
  };

  void evict_oldest() noexcept;
  void ensure_index_capacity(std::size_t entries);
  // Position from the newest (0 = HPACK index 62) of the live entry with this sequence, or
  // count() when it has been evicted.
  std::size_t position_of(std::uint32_t seq) const noexcept;

  template <typename Match>
  std::uint32_t lookup(const Index& index, std::uint32_t hash, Match&& match) const noexcept;
  void upsert(Index& index, std::uint32_t hash, std::uint32_t seq, bool full);
  void erase(Index& index, std::uint32_t hash, std::uint32_t seq) noexcept;

  DynamicTable table_;
  Index by_name_;
  Index by_full_;
};

// A reusable output area for Huffman-decoded strings; grows, never shrinks, never zero-fills.
class ScratchBuffer {
 public:
  explicit ScratchBuffer(std::size_t initial) : data_(new char[initial]), capacity_(initial) {}
  char* data() noexcept { return data_.get(); }
  const char* data() const noexcept { return data_.get(); }
  std::size_t capacity() const noexcept { return capacity_; }
  // Makes room for `need` octets, keeping the first `keep`.
  void reserve(std::size_t need, std::size_t keep);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_;
};

}  // namespace kestrun::http2
