// Test input placed right before an unreadable page, so that reading one octet past its end
// crashes the test instead of passing unnoticed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kestrun::ws::testing {

class Guarded {
 public:
  explicit Guarded(std::string_view data) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    span_ = ((data.size() + page - 1) / page + 1) * page;
    void* p = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    base_ = static_cast<char*>(p);
    if (mprotect(base_ + span_ - page, page, PROT_NONE) != 0) std::abort();
    data_ = base_ + span_ - page - data.size();
    if (!data.empty()) std::memcpy(data_, data.data(), data.size());
    size_ = data.size();
  }
  ~Guarded() { munmap(base_, span_); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  std::string_view view() const { return {data_, size_}; }
  char* data() { return data_; }

 private:
  char* base_ = nullptr;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t span_ = 0;
};

}  // namespace kestrun::ws::testing
