// A growable byte buffer that does not zero what it grows by (the codec overwrites it at once) and
// gives its memory back when a large message has passed, so an idle connection stays small.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace kestrun::ws {

class Buffer {
 public:
  // `n` writable octets after the current end; commit() how many were written. Invalidated by the
  // next grow().
  char* grow(std::size_t n) {
    if (capacity_ - size_ < n) reallocate(n);
    return data_.get() + size_;
  }
  void commit(std::size_t n) noexcept { size_ += n; }
  void append(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(grow(s.size()), s.data(), s.size());
    commit(s.size());
  }
  void truncate(std::size_t n) noexcept { size_ = n < size_ ? n : size_; }
  // Empties the buffer; frees its memory when it grew beyond `keep` octets.
  void clear(std::size_t keep) noexcept {
    size_ = 0;
    if (capacity_ > keep) {
      data_.reset();
      capacity_ = 0;
    }
  }
  std::string_view view() const noexcept { return {data_.get(), size_}; }
  char* data() noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  void reallocate(std::size_t n) {
    std::size_t cap = capacity_ < 256 ? 256 : capacity_ * 2;
    if (cap - size_ < n) cap = size_ + n;
    auto fresh = std::make_unique_for_overwrite<char[]>(cap);
    if (size_ != 0) std::memcpy(fresh.get(), data_.get(), size_);
    data_ = std::move(fresh);
    capacity_ = cap;
  }
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kestrun::ws
