// WebSocket hot paths without the interpreter: masking (vector and portable paths) on 64 KiB, and
// the connection's receive of client frames of 16 B, 1 KiB and 64 KiB into a sink that keeps a view.
// Bytes per second are reported; the goal for masking is at least 4 GB/s.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/ws/connection.h"
#include "engine/ws/mask.h"

namespace {

using namespace kestrun::ws;

constexpr MaskKey kKey = {0x37, 0xfa, 0x21, 0x3d};

template <std::size_t (*Fn)(char*, const char*, std::size_t, MaskKey, std::size_t) noexcept>
void BM_Mask(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string src(n, 'x'), dst(n, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(Fn(dst.data(), src.data(), n, kKey, 1));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Mask<apply_mask>)->Arg(16)->Arg(1024)->Arg(65536);
BENCHMARK(BM_Mask<apply_mask_portable>)->Arg(65536);

class Keep final : public EventSink {
 public:
  std::string storage;
  std::size_t seen = 0;
  char* message_storage(Opcode, std::size_t size) override {
    storage.resize(size);
    return storage.data();
  }
  void message(Opcode, std::string_view payload, bool) override { seen += payload.size(); }
  void ping(std::string_view) override {}
  void pong(std::string_view) override {}
  void close(std::uint16_t, std::string_view) override {}
  void fail(std::uint16_t, std::string_view) override { std::abort(); }
};

void BM_ReceiveClientFrame(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool text = state.range(1) != 0;
  Connection sender(Role::kClient, 1 << 30);
  OutgoingFrame f;
  if (sender.frame_message(text ? Opcode::kText : Opcode::kBinary, std::string(n, 'a'), f) != SendStatus::kOk)
    std::abort();
  std::string wire(f.size(), '\0');
  Connection::write(f, wire.data());
  Connection receiver(Role::kServer, 1 << 30);
  Keep sink;
  for (auto _ : state) receiver.receive(wire, sink);
  benchmark::DoNotOptimize(sink.seen);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_ReceiveClientFrame)->ArgsProduct({{16, 1024, 65536}, {0, 1}});

}  // namespace
