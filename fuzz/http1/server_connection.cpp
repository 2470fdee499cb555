// One HTTP/1 server connection under arbitrary request bytes and arbitrary driver calls, in any
// order (late calls from finished requests included). Each input byte picks the next call; the
// calls that carry data take it from the rest of the input. Checks, besides the sanitizers:
//  - every verdict is one the connection's state allows (a parse verdict has buffered bytes, a
//    watcher verdict a slot, a transport verdict a transport);
//  - the transport is handed out at most once, and never after a hand-off;
//  - closed is final and never reusable; a hand-off is a close;
//  - an incomplete body decoder never gives its bytes to the next request;
//  - sequence numbers only grow, and every run ends in a clean close.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/http1/server_connection.h"

namespace {

using namespace kestrun;
using http1::BodyDecoder;
using http1::ClaimCode;
using http1::Codec;
using http1::NextStep;
using http1::ServerConnection;

void check(bool ok) {
  if (!ok) std::abort();
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
  // Up to `max` bytes of the input, its length picked by the next byte.
  std::string_view bytes(std::size_t max = 64) {
    const std::size_t n = std::min<std::size_t>({byte() % (max + 1), size_ - std::min(pos_, size_)});
    std::string_view out(reinterpret_cast<const char*>(data_) + pos_, n);
    pos_ += n;
    return out;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct Harness {
  Harness(bool keep_alive, bool half_close) : conn(keep_alive, half_close, true) {}

  Codec codec{http1::CodecOptions{}};
  std::optional<BodyDecoder> decoder;
  ServerConnection conn;
  std::vector<http::Field> fields;
  bool transport = true;  // the driver's view: not yet handed out
  std::uint64_t last_seq = 0;
  std::string watcher_data;

  BodyDecoder* dec() { return decoder ? &*decoder : nullptr; }

  void took_transport(bool taken) {
    if (!taken) return;
    check(transport);
    transport = false;
  }

  void invariants() {
    if (conn.closed()) check(!conn.reusable());
    if (conn.upgraded()) check(conn.closed() && !conn.has_transport());
    check(conn.has_transport() == transport);
    check(conn.current_seq() == last_seq);
  }

  void read(ServerConnection::Read r) {
    switch (r.step) {
      case NextStep::kNone: check(conn.closed() || !conn.reusable()); break;
      case NextStep::kRaise: check(!conn.response_done()); break;
      case NextStep::kClose: check(conn.closed()); break;
      case NextStep::kDrain: check(conn.body() == ServerConnection::Body::kOwned); break;
      case NextStep::kParse: check(codec.buffered() > 0); break;
      case NextStep::kShutdown: check(conn.shutdown_requested()); break;
      case NextStep::kWatcher: check(conn.has_watcher() && conn.idle_read_parked()); break;
      case NextStep::kTransport: check(conn.has_transport() && conn.idle_read_parked()); break;
      case NextStep::kEof: check(!conn.has_transport()); break;
    }
    took_transport(r.take_transport);
    if (r.step != NextStep::kClose) check(!r.take_transport);
    if (r.drop_decoder) decoder.reset();
  }

  // A positioning step: an incomplete decoder's bytes stay body bytes.
  template <typename Step>
  void position(Step&& step) {
    const std::size_t codec_before = codec.buffered();
    const bool incomplete = decoder && !decoder->is_complete();
    ServerConnection::Read r = step();
    if (incomplete && r.step >= NextStep::kParse) check(codec.buffered() == codec_before);
    read(r);
  }

  void accept(std::string_view data) {
    if (data.empty() && codec.buffered() == 0) return;
    http1::ParsedRequestHead head;
    Codec::Receipt receipt = codec.receive_request(data, head, fields);
    if (receipt.outcome().status != http1::ParseStatus::kDone) {
      receipt.commit();
      return;
    }
    BodyDecoder fresh = ServerConnection::decoder_for(head);
    const std::uint64_t seq = conn.accept(head, receipt, fresh);
    check(seq > last_seq);
    last_seq = seq;
    decoder = std::move(fresh);
    check(codec.buffered() == 0);
  }

  // A late call names a stale request now and then.
  std::uint64_t seq(Input& in) {
    switch (in.byte() % 4) {
      case 0: return 0;
      case 1: return last_seq + 1;
      case 2: return last_seq > 0 ? last_seq - 1 : 0;
      default: return last_seq;
    }
  }

  void step(Input& in) {
    switch (in.byte() % 24) {
      case 0: position([&] { return conn.begin_read(codec, dec()); }); break;
      case 1: {
        const bool complete = in.byte() & 1;
        position([&] { return conn.drain_done(complete, codec, dec()); });
        break;
      }
      case 2:
      case 3: accept(in.bytes(96)); break;
      case 4:
        if (decoder) decoder->feed(in.bytes());
        break;
      case 5:
        if (decoder) {
          for (int i = 0; i < 4; ++i)
            if (decoder->decode().status != http1::DecodeStatus::kData) break;
        }
        break;
      case 6:
        if (decoder) decoder->mark_eof();
        break;
      case 7: (void)conn.begin_body_read(seq(in)); break;
      case 8: conn.end_body_read(seq(in), decoder && decoder->is_complete()); break;
      case 9: (void)conn.try_send_continue(seq(in)); break;
      case 10: {
        const std::uint64_t s = seq(in);
        static constexpr std::uint16_t kStatuses[] = {200, 101, 204, 304, 100, 103, 299, 302, 400, 500};
        const std::uint16_t status = kStatuses[in.byte() % std::size(kStatuses)];
        const std::uint8_t bits = in.byte();
        std::optional<std::uint64_t> length;
        if (bits & 1) length = in.byte();
        ServerConnection::Respond r = conn.respond_head(s, *http::StatusCode::from_u16(status), {}, length,
                                                        bits & 2, bits & 4, codec, dec());
        if (r.error) break;
        if (r.code == ClaimCode::kOk) check(codec.head_bytes().substr(0, 7) == "HTTP/1.");
        if (r.armed) check(conn.watcher_parked());
        break;
      }
      case 11: {
        ServerConnection::Finish f = conn.finish_response(seq(in), codec, dec());
        took_transport(f.take_transport);
        if (f.switched) check(conn.upgraded());
        break;
      }
      case 12: took_transport(conn.fail_response(seq(in))); break;
      case 13: {
        const bool had = conn.has_watcher();
        ServerConnection::Detach d = conn.detach(seq(in), watcher_data, codec, dec());
        took_transport(d.take_transport);
        if (d.code == ClaimCode::kOk) check(conn.upgraded() && codec.buffered() == 0);
        if (d.take_watcher_data) check(had), watcher_data.clear();
        break;
      }
      case 14: (void)conn.close_window(seq(in)); break;
      case 15: {
        const std::uint8_t bits = in.byte();
        (void)conn.arm_watcher(seq(in), bits & 1, bits & 2, codec, dec());
        break;
      }
      case 16: (void)conn.store_watcher_handle(); break;
      case 17: {
        std::string_view data = in.bytes(16);
        if (conn.watcher_completed(!data.empty()).kept) watcher_data = std::string(data);
        break;
      }
      case 18:
        (void)conn.take_watcher_handle();
        if (conn.take_watcher_result().freed) watcher_data.clear();
        break;
      case 19: took_transport(conn.request_shutdown()); break;
      case 20: took_transport(conn.fail_read()); break;
      case 21: conn.stop_serving(); break;
      case 22: (void)conn.unpark_idle_read(); break;
      default: conn.watcher_aborted(); break;
    }
    invariants();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t config = in.byte();
  Harness h(config & 1, config & 2);
  for (int steps = 0; !in.empty() && steps < 4096; ++steps) h.step(in);
  // Every run ends in a clean close: the driver's close path, after which nothing is served.
  const bool upgraded = h.conn.upgraded();
  ServerConnection::MarkClosed m = h.conn.mark_closed();
  h.took_transport(m.take_transport);
  check(!upgraded || !m.take_transport);
  check(!h.transport);
  check(h.conn.begin_read(h.codec, h.dec()).step == NextStep::kNone);
  h.invariants();
  return 0;
}
