/*
 * Holds the HPACK static table with a compile-time name lookup over it, a growable scratch buffer,
 * the decoder's dynamic table, and the encoder's table with hash indexes. DynamicTable keeps each
 * entry as a slot in a power-of-two ring; the slot points into a byte arena that is addressed by
 * 64-bit positions that only ever increase, with base_pos_ mapping them to the current buffer.
 * EncoderTable wraps a DynamicTable and keeps two Robin Hood indexes, one by name and one by name
 * and value. Their slots hold insertion sequence numbers, and position_of turns these into table
 * positions. All evictions go through EncoderTable so that index slots are erased before their
 * entry leaves.
 */
#include "engine/http2/hpack_table.h"

#include <algorithm>
#include <cstring>

namespace kestrun::http2 {

namespace {
using P = PseudoHeader;
}  // namespace

// Entry 0 is a placeholder, so each array index equals the HPACK static index.
const std::array<StaticEntry, kStaticTableSize + 1> kStaticTable = {{
    {"", "", P::None},
    {":authority", "", P::Authority},
    {":method", "GET", P::Method},
    {":method", "POST", P::Method},
    {":path", "/", P::Path},
    {":path", "/index.html", P::Path},
    {":scheme", "http", P::Scheme},
    {":scheme", "https", P::Scheme},
    {":status", "200", P::Status},
    {":status", "204", P::Status},
    {":status", "206", P::Status},
    {":status", "304", P::Status},
    {":status", "400", P::Status},
    {":status", "404", P::Status},
    {":status", "500", P::Status},
    {"accept-charset", "", P::None},
    {"accept-encoding", "gzip, deflate", P::None},
    {"accept-language", "", P::None},
    {"accept-ranges", "", P::None},
    {"accept", "", P::None},
    {"access-control-allow-origin", "", P::None},
    {"age", "", P::None},
    {"allow", "", P::None},
    {"authorization", "", P::None},
    {"cache-control", "", P::None},
    {"content-disposition", "", P::None},
    {"content-encoding", "", P::None},
    {"content-language", "", P::None},
    {"content-length", "", P::None},
    {"content-location", "", P::None},
    {"content-range", "", P::None},
    {"content-type", "", P::None},
    {"cookie", "", P::None},
    {"date", "", P::None},
    {"etag", "", P::None},
    {"expect", "", P::None},
    {"expires", "", P::None},
    {"from", "", P::None},
    {"host", "", P::None},
    {"if-match", "", P::None},
    {"if-modified-since", "", P::None},
    {"if-none-match", "", P::None},
    {"if-range", "", P::None},
    {"if-unmodified-since", "", P::None},
    {"last-modified", "", P::None},
    {"link", "", P::None},
    {"location", "", P::None},
    {"max-forwards", "", P::None},
    {"proxy-authenticate", "", P::None},
    {"proxy-authorization", "", P::None},
    {"range", "", P::None},
    {"referer", "", P::None},
    {"refresh", "", P::None},
    {"retry-after", "", P::None},
    {"server", "", P::None},
    {"set-cookie", "", P::None},
    {"strict-transport-security", "", P::None},
    {"transfer-encoding", "", P::None},
    {"user-agent", "", P::None},
    {"vary", "", P::None},
    {"via", "", P::None},
    {"www-authenticate", "", P::None},
}};

namespace {

// Name -> first static index, open addressing over a cheap hash of length and three octets.
constexpr std::size_t kNameSlots = 128;

// The name must be non-empty, because the first octet is read. Example: ":path" gives 5*31 +
// ':'(58)*7 + 'h'(104)*3 + 'a'(97) = 970, and 970 & 127 = 74.
constexpr std::size_t static_slot_hash(std::string_view name) {
  const std::size_t n = name.size();
  return (n * 31 + static_cast<unsigned char>(name[0]) * 7 + static_cast<unsigned char>(name[n - 1]) * 3 +
          static_cast<unsigned char>(name[n / 2])) &
         (kNameSlots - 1);
}

// Mirrors the names of kStaticTable, which is defined out of line and so cannot feed a constexpr.
constexpr std::array<std::string_view, kStaticTableSize + 1> kStaticNames = {
    "", ":authority", ":method", ":method", ":path", ":path", ":scheme", ":scheme", ":status", ":status",
    ":status", ":status", ":status", ":status", ":status", "accept-charset", "accept-encoding",
    "accept-language", "accept-ranges", "accept", "access-control-allow-origin", "age", "allow",
    "authorization", "cache-control", "content-disposition", "content-encoding", "content-language",
    "content-length", "content-location", "content-range", "content-type", "cookie", "date", "etag",
    "expect", "expires", "from", "host", "if-match", "if-modified-since", "if-none-match", "if-range",
    "if-unmodified-since", "last-modified", "link", "location", "max-forwards", "proxy-authenticate",
    "proxy-authorization", "range", "referer", "refresh", "retry-after", "server", "set-cookie",
    "strict-transport-security", "transfer-encoding", "user-agent", "vary", "via", "www-authenticate"};

// Runs at compile time with linear probing. The value 0 marks an empty slot, which works because
// index 0 is the placeholder. Equal names sit next to each other in the table, so comparing with
// the previous name keeps only the lowest index. The slots outnumber the distinct names, so at
// least one slot stays empty, and lookups rely on that to stop.
constexpr std::array<std::uint8_t, kNameSlots> kNameIndex = [] {
  std::array<std::uint8_t, kNameSlots> slots{};
  for (std::size_t i = 1; i <= kStaticTableSize; ++i) {
    if (kStaticNames[i] == kStaticNames[i - 1]) continue;  // keep the first entry of a name
    std::size_t s = static_slot_hash(kStaticNames[i]);
    while (slots[s] != 0) s = (s + 1) & (kNameSlots - 1);
    slots[s] = static_cast<std::uint8_t>(i);
  }
  return slots;
}();

}  // namespace

// Returns the lowest static index for `name`, or 0. Probing ends at the first empty slot. The
// empty-name check also guards the hash, which reads name[0].
std::uint32_t static_name_index(std::string_view name) noexcept {
  if (name.empty()) return 0;
  for (std::size_t s = static_slot_hash(name);; s = (s + 1) & (kNameSlots - 1)) {
    const std::uint8_t i = kNameIndex[s];
    if (i == 0) return 0;
    if (kStaticNames[i] == name) return i;
  }
}

// Grows to at least double the old capacity. Only the first `keep` octets are carried over, so
// views into the old buffer are dead after a regrow.
void ScratchBuffer::reserve(std::size_t need, std::size_t keep) {
  if (need <= capacity_) return;
  const std::size_t capacity = std::max(need, capacity_ * 2);
  std::unique_ptr<char[]> data(new char[capacity]);
  if (keep > 0) std::memcpy(data.get(), data_.get(), keep);
  data_ = std::move(data);
  capacity_ = capacity;
}

// ---- DynamicTable ----

void DynamicTable::set_max_size(std::size_t max_size) noexcept {
  // Shrinking evicts the oldest entries at once; a limit of 0 empties the table.
  max_size_ = max_size;
  while (size_ > max_size_) evict_oldest();
}

// Requires count_ > 0. The entry's octets stay in the arena as dead bytes until make_room compacts
// them away.
void DynamicTable::evict_oldest() noexcept {
  const Slot& slot = ring_[oldest_];
  size_ -= std::size_t{slot.name_len} + slot.value_len + kEntryOverhead;
  oldest_ = (oldest_ + 1) & (ring_.size() - 1);
  --count_;
}

// The first arena: a first request's fields (a few hundred octets) fit without regrowing.
constexpr std::size_t kMinArena = 1024;

// The arena holds the positions from base_pos_ to end_pos_, and live bytes start at the oldest
// entry. Example with capacity 1024: if 300 bytes are live and 100 are needed, then 400*2 <= 1024,
// so the data is compacted in place. If 500 are live, then 600*2 > 1024, so a new 1200-octet arena
// is allocated.
void DynamicTable::make_room(std::size_t bytes) {
  if ((end_pos_ - base_pos_) + bytes <= capacity_) return;
  const std::uint64_t live_start = count_ > 0 ? ring_[oldest_].pos : end_pos_;
  const std::size_t live = static_cast<std::size_t>(end_pos_ - live_start);
  const std::size_t need = live + bytes;
  // Keep the arena at least twice the live bytes, so that compaction copies each octet O(1) times.
  if (need * 2 > capacity_) {
    const std::size_t capacity = std::max<std::size_t>(need * 2, kMinArena);
    std::unique_ptr<char[]> data(new char[capacity]);
    if (live > 0) std::memcpy(data.get(), bytes_.get() + (live_start - base_pos_), live);
    bytes_ = std::move(data);
    capacity_ = capacity;
  } else if (live > 0) {
    // The source and destination can overlap, hence memmove.
    std::memmove(bytes_.get(), bytes_.get() + (live_start - base_pos_), live);
  }
  // After this step, end_pos_ - base_pos_ equals the live byte count.
  base_pos_ = live_start;
}

// Evicting before make_room matters: the evicted entries' octets are no longer counted as live, so
// compaction can drop them.
bool DynamicTable::insert(std::string_view name, std::string_view value, PseudoHeader pseudo) {
  const std::size_t entry_size = name.size() + value.size() + kEntryOverhead;
  if (entry_size > max_size_) {  // RFC 7541 section 4.4: empties the table, nothing is added
    while (count_ > 0) evict_oldest();
    return false;
  }
  while (size_ + entry_size > max_size_) evict_oldest();

  // The ring is full. It doubles, starting at 16, and is unwrapped oldest-first into index 0 so
  // the mask arithmetic stays valid.
  if (count_ == ring_.size()) {
    const std::size_t grown = std::max<std::size_t>(16, ring_.size() * 2);
    std::vector<Slot> ring(grown);
    for (std::size_t i = 0; i < count_; ++i) ring[i] = ring_[(oldest_ + i) & (ring_.size() - 1)];
    ring_ = std::move(ring);
    oldest_ = 0;
  }
  const std::size_t bytes = name.size() + value.size();
  make_room(bytes);
  char* dst = bytes_.get() + (end_pos_ - base_pos_);
  if (!name.empty()) std::memcpy(dst, name.data(), name.size());
  if (!value.empty()) std::memcpy(dst + name.size(), value.data(), value.size());
  // Entry sizes are bounded by max_size, itself a 32-bit setting, so the lengths fit.
  ring_[(oldest_ + count_) & (ring_.size() - 1)] =
      Slot{end_pos_, static_cast<std::uint32_t>(name.size()), static_cast<std::uint32_t>(value.size()), pseudo};
  ++count_;
  end_pos_ += bytes;
  size_ += entry_size;
  // Counts every insert. EncoderTable uses its low 32 bits as sequence numbers.
  ++inserted_;
  return true;
}

// ---- EncoderTable ----

namespace {

// Hashes for the encoder's index. They sample the length and up to 24 octets of each string (the
// first, middle and last eight) instead of reading everything: a lookup runs for every header we
// send, and a collision costs no more than one extra comparison. Strings of up to 16 octets are
// sampled whole. The samples are multiplied independently, so the work is not one long chain.
std::uint64_t load8(const char* p) noexcept {
  // memcpy allows an unaligned read; the octets are taken in native byte order.
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
// r must be between 1 and 63; it is used with 13, 21 and 42.
std::uint64_t rotl(std::uint64_t x, unsigned r) noexcept { return (x << r) | (x >> (64 - r)); }

// Example with n = 12: a holds octets 0..7 and b holds 4..11, overlapping, while c stays 0. Below
// 8 octets, a holds them all with zero fill.
std::uint64_t sample(std::string_view s, std::uint64_t k1, std::uint64_t k2, std::uint64_t k3) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t a = 0, b = 0, c = 0;
  if (n >= 8) {
    a = load8(p);
    b = load8(p + n - 8);
    if (n > 16) c = load8(p + n / 2 - 4);
  } else if (n > 0) {
    std::memcpy(&a, p, n);
  }
  return (a * k1) ^ rotl(b * k2, 21) ^ rotl(c * k3, 42) ^ (n * 0xD6E8FEB86659FD93ull);
}

// Folds the high bits down and keeps the upper 32 bits of the product.
std::uint32_t finish(std::uint64_t h) noexcept {
  h ^= h >> 31;
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<std::uint32_t>(h >> 32);
}

std::uint64_t name_part(std::string_view name) noexcept {
  return sample(name, 0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull);
}
std::uint32_t name_hash(std::string_view name) noexcept { return finish(name_part(name)); }
// Mixes the rotated name sample with a value sample that uses other constants, so entries
// differing only in value land on different hashes.
std::uint32_t full_hash(std::string_view name, std::string_view value) noexcept {
  return finish(rotl(name_part(name), 13) ^
                sample(value, 0x85EBCA77C2B2AE63ull, 0x27D4EB2F165667C5ull, 0xFF51AFD7ED558CCDull));
}

}  // namespace

// Example: with inserted() = 10 and count() = 3, seq 7 maps to position 2 (the oldest live entry)
// and seq 6 maps to 3. Any seq that is not live comes back as count(), which callers treat as
// absent.
std::size_t EncoderTable::position_of(std::uint32_t seq) const noexcept {
  const auto newest = static_cast<std::uint32_t>(table_.inserted() - 1);
  const std::uint32_t pos = newest - seq;  // modulo 2^32: live entries span fewer sequences than that
  return pos < table_.count() ? pos : table_.count();
}

// Keeps probing past slots whose hash is equal but whose entry is not live or does not match. The
// result is an HPACK index just past the static entries, and position 0, the newest entry, gets
// the lowest of these. Probing ends because the load factor stays at or below 1/2.
template <typename Match>
std::uint32_t EncoderTable::lookup(const Index& index, std::uint32_t hash, Match&& match) const noexcept {
  if (index.slots.empty()) return 0;
  std::size_t i = hash & index.mask;
  for (std::size_t dist = 0;; ++dist, i = (i + 1) & index.mask) {
    const IndexSlot& slot = index.slots[i];
    if (!slot.used) return 0;
    // Robin Hood order: a resident closer to its home than we are to ours means our key is absent.
    if (((i - (slot.hash & index.mask)) & index.mask) < dist) return 0;
    if (slot.hash == hash) {
      const std::size_t pos = position_of(slot.seq);
      if (pos < table_.count() && match(table_.get(pos)))
        return static_cast<std::uint32_t>(kStaticTableSize + 1 + pos);
    }
  }
}

// Skips probing when the table is empty; 0 means not found.
std::uint32_t EncoderTable::find_full(std::string_view name, std::string_view value) const noexcept {
  if (table_.count() == 0) return 0;
  return lookup(by_full_, full_hash(name, value), [&](const DynamicTable::Entry& e) {
    return e.field.name == name && e.field.value == value;
  });
}

std::uint32_t EncoderTable::find_name(std::string_view name) const noexcept {
  if (table_.count() == 0) return 0;
  return lookup(by_name_, name_hash(name),
                [&](const DynamicTable::Entry& e) { return e.field.name == name; });
}

// The entry for `seq` must be live. While it is still carrying the new key, a slot whose entry
// matches that key is repointed to `seq` instead of being duplicated, so each key keeps one slot,
// and that slot names the newest entry. After a swap, the carried slot is a displaced resident and
// this check no longer applies. dist then restarts from that resident's distance.
void EncoderTable::upsert(Index& index, std::uint32_t hash, std::uint32_t seq, bool full) {
  const DynamicTable::Entry added = table_.get(position_of(seq));
  IndexSlot carry{hash, seq, true};
  std::size_t i = hash & index.mask;
  for (std::size_t dist = 0;; ++dist, i = (i + 1) & index.mask) {
    IndexSlot& slot = index.slots[i];
    if (!slot.used) {
      slot = carry;
      return;
    }
    const std::size_t slot_dist = (i - (slot.hash & index.mask)) & index.mask;
    if (carry.seq == seq && slot.hash == hash) {
      // Same key held by an older entry: point it at the newest one.
      const DynamicTable::Entry old = table_.get(position_of(slot.seq));
      if (old.field.name == added.field.name && (!full || old.field.value == added.field.value)) {
        slot.seq = seq;
        return;
      }
    }
    if (slot_dist < dist) {
      std::swap(slot, carry);
      dist = slot_dist;
    }
  }
}

// Returns without change when no slot holds this exact hash and seq, because a newer entry with
// the same key has taken the slot over.
void EncoderTable::erase(Index& index, std::uint32_t hash, std::uint32_t seq) noexcept {
  std::size_t i = hash & index.mask;
  for (std::size_t dist = 0;; ++dist, i = (i + 1) & index.mask) {
    const IndexSlot& slot = index.slots[i];
    if (!slot.used || ((i - (slot.hash & index.mask)) & index.mask) < dist) return;  // absent
    if (slot.hash == hash && slot.seq == seq) break;
  }
  // Backward-shift deletion keeps every probe sequence unbroken without tombstones.
  for (;;) {
    const std::size_t next = (i + 1) & index.mask;
    const IndexSlot& following = index.slots[next];
    // The shift stops at an empty slot or at a resident already in its home slot, since neither
    // may move back.
    if (!following.used || ((next - (following.hash & index.mask)) & index.mask) == 0) {
      index.slots[i].used = false;
      return;
    }
    index.slots[i] = following;
    i = next;
  }
}

// Requires count() > 0. Position count()-1 is the oldest entry. The index slots are erased while
// table_.get can still read the entry.
void EncoderTable::evict_oldest() noexcept {
  const std::size_t pos = table_.count() - 1;
  const DynamicTable::Entry e = table_.get(pos);
  const auto seq = static_cast<std::uint32_t>(table_.inserted() - 1 - pos);
  // Only removes the index slots that still point at this entry; a newer entry with the same key
  // has taken them over otherwise.
  erase(by_name_, name_hash(e.field.name), seq);
  erase(by_full_, full_hash(e.field.name, e.field.value), seq);
  table_.evict_oldest();
}

// Only by_name_ is checked, since both indexes are always sized together. Example: 9 entries
// against 16 slots gives 18 > 16, so the indexes are rebuilt with 64 slots, the smallest power of
// two at or above 36. A rebuild reinserts every live entry.
void EncoderTable::ensure_index_capacity(std::size_t entries) {
  // Load factor at most 1/2: probe sequences stay short.
  if (entries * 2 <= by_name_.slots.size()) return;
  std::size_t slots = 16;
  while (slots < entries * 4) slots *= 2;
  for (Index* index : {&by_name_, &by_full_}) {
    index->slots.assign(slots, IndexSlot{});
    index->mask = slots - 1;
  }
  for (std::size_t pos = table_.count(); pos-- > 0;) {  // oldest first, so the newest wins
    const DynamicTable::Entry e = table_.get(pos);
    const auto seq = static_cast<std::uint32_t>(table_.inserted() - 1 - pos);
    upsert(by_name_, name_hash(e.field.name), seq, false);
    upsert(by_full_, full_hash(e.field.name, e.field.value), seq, true);
  }
}

// Evicts through the index-aware path first, so DynamicTable::set_max_size finds nothing left to
// evict.
void EncoderTable::set_max_size(std::size_t max_size) {
  while (table_.size() > max_size) evict_oldest();
  table_.set_max_size(max_size);
}

// Repeats DynamicTable::insert's evictions here so that each evicted entry leaves the indexes
// first. An oversized entry empties the table and leaves no index slot behind.
bool EncoderTable::insert(std::string_view name, std::string_view value, PseudoHeader pseudo) {
  const std::size_t entry_size = name.size() + value.size() + kEntryOverhead;
  if (entry_size > table_.max_size()) {
    while (table_.count() > 0) evict_oldest();
    return false;
  }
  while (table_.size() + entry_size > table_.max_size()) evict_oldest();
  // The index grows before the insert, so the upserts below always find an empty slot.
  ensure_index_capacity(table_.count() + 1);
  const bool added = table_.insert(name, value, pseudo);
  // The newest entry's sequence number, on the same basis that position_of uses.
  const auto seq = static_cast<std::uint32_t>(table_.inserted() - 1);
  upsert(by_name_, name_hash(name), seq, false);
  upsert(by_full_, full_hash(name, value), seq, true);
  return added;
}

}  // namespace kestrun::http2
