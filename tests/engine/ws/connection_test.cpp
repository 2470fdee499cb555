// The connection state (RFC 6455 sections 5 to 7, RFC 7692): received frames to events, each case
// fed whole and one octet at a time, with and without caller storage for whole binary messages;
// the frames queued in reply; the closing handshake's states; and the framing of sent messages.
#include "engine/ws/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kestrun::ws {
namespace {

using namespace std::string_literals;

constexpr MaskKey kKey = {0x37, 0xfa, 0x21, 0x3d};  // the key of RFC 6455 section 5.7

std::string frame(std::uint8_t opcode, std::string_view payload, bool masked, bool fin = true, std::uint8_t rsv = 0) {
  std::string out(kMaxHeadSize + payload.size(), '\0');
  const std::size_t head =
      write_frame_head(out.data(), fin, rsv, static_cast<Opcode>(opcode), payload.size(), masked ? &kKey : nullptr);
  if (masked) apply_mask(out.data() + head, payload.data(), payload.size(), kKey, 0);
  else if (!payload.empty()) std::memcpy(out.data() + head, payload.data(), payload.size());
  out.resize(head + payload.size());
  return out;
}

// Frames a client sends (masked), and frames a server sends.
std::string c2s(std::uint8_t op, std::string_view p, bool fin = true, std::uint8_t rsv = 0) { return frame(op, p, true, fin, rsv); }
std::string s2c(std::uint8_t op, std::string_view p, bool fin = true, std::uint8_t rsv = 0) { return frame(op, p, false, fin, rsv); }

std::string close_body(std::uint16_t code, std::string_view reason = "") {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code)} + std::string(reason);
}

// Events as text: "text:hi", "binary:6869", "ping:..", "pong:..", "close:1000:bye", "fail:1002:why".
class Recorder final : public EventSink {
 public:
  explicit Recorder(bool give_storage) : give_storage_(give_storage) {}
  std::vector<std::string> events;

  char* message_storage(Opcode, std::size_t size) override {
    if (!give_storage_) return nullptr;
    storage_.assign(size, '\0');
    return storage_.data();
  }
  void message(Opcode opcode, std::string_view payload, bool ascii) override {
    if (give_storage_ && !payload.empty() && payload.data() != storage_.data()) ++copies;
    if (opcode == Opcode::kText) events.push_back("text:" + std::string(payload) + (ascii ? "" : " (utf-8)"));
    else events.push_back("binary:" + std::string(payload));
  }
  void ping(std::string_view p) override { events.push_back("ping:" + std::string(p)); }
  void pong(std::string_view p) override { events.push_back("pong:" + std::string(p)); }
  void close(std::uint16_t code, std::string_view reason) override {
    events.push_back("close:" + std::to_string(code) + ":" + std::string(reason));
  }
  void fail(std::uint16_t code, std::string_view reason) override {
    events.push_back("fail:" + std::to_string(code) + ":" + std::string(reason));
  }
  int copies = 0;  // messages not delivered in the given storage

 private:
  bool give_storage_;
  std::string storage_;
};

struct Outcome {
  std::vector<std::string> events;
  std::string output;
  CloseState state;
};

Outcome run(Role role, std::string_view wire, std::size_t step, bool storage, std::uint64_t limit = 1 << 20,
            std::optional<DeflateParams> deflate = std::nullopt) {
  Connection c(role, limit, deflate);
  c.mask_keys().fix(kKey);
  Recorder r(storage);
  for (std::size_t at = 0; at < wire.size(); at += step) c.receive(wire.substr(at, step), r);
  Outcome o{r.events, std::string(c.pending_output()), c.close_state()};
  return o;
}

struct Case {
  const char* name;
  Role role;
  std::string wire;
  std::vector<std::string> events;
  std::string output;  // the queued replies, as the codec frames them (client keys fixed to kKey)
};

void expect_case(const Case& c, std::uint64_t limit = 1 << 20, std::optional<DeflateParams> deflate = std::nullopt) {
  for (bool storage : {false, true}) {
    for (std::size_t step : {c.wire.size() + 1, std::size_t{1}, std::size_t{3}}) {
      const Outcome o = run(c.role, c.wire, step, storage, limit, deflate);
      EXPECT_EQ(o.events, c.events) << c.name << " step " << step;
      EXPECT_EQ(o.output, c.output) << c.name << " step " << step;
    }
  }
}

TEST(ConnectionReceive, Rfc6455Examples) {
  // RFC 6455 section 5.7, received in the role that may receive each.
  const std::string hello_masked = "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58"s;
  const std::string ping_unmasked = "\x89\x05Hello"s;
  const std::string pong_masked = "\x8a\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58"s;
  const Case cases[] = {
      {"unmasked text", Role::kClient, "\x81\x05Hello"s, {"text:Hello"}, ""},
      {"masked text", Role::kServer, hello_masked, {"text:Hello"}, ""},
      {"fragmented text", Role::kClient, "\x01\x03Hel\x80\x02lo"s, {"text:Hello"}, ""},
      // The client answers the ping with exactly the masked pong of the example.
      {"ping and its pong", Role::kClient, ping_unmasked, {"ping:Hello"}, pong_masked},
      {"256-byte binary", Role::kClient, "\x82\x7e\x01\x00"s + std::string(256, 'b'), {"binary:" + std::string(256, 'b')}, ""},
      {"64 KiB binary", Role::kClient, "\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00"s + std::string(65536, 'c'),
       {"binary:" + std::string(65536, 'c')}, ""},
  };
  for (const Case& c : cases) expect_case(c);
}

TEST(ConnectionReceive, MessagesAndControlFrames) {
  const Case cases[] = {
      {"empty messages", Role::kServer, c2s(1, "") + c2s(2, "") + c2s(1, "", false) + c2s(0, ""),
       {"text:", "binary:", "text:"}, ""},
      {"control frames between fragments", Role::kServer,
       c2s(2, "ab", false) + c2s(9, "1") + c2s(0, "", false) + c2s(10, "2") + c2s(0, "cd"),
       {"ping:1", "pong:2", "binary:abcd"}, s2c(10, "1")},
      {"text split inside a character", Role::kServer, c2s(1, "\xce", false) + c2s(0, "\xba\xcf", false) + c2s(0, "\x83"),
       {"text:\xce\xba\xcf\x83 (utf-8)"}, ""},
      {"125-byte ping", Role::kServer, c2s(9, std::string(125, 'p')), {"ping:" + std::string(125, 'p')},
       s2c(10, std::string(125, 'p'))},
      {"peer close is echoed and ends input", Role::kServer, c2s(8, close_body(4000, "done")) + c2s(1, "late"),
       {"close:4000:done"}, s2c(8, close_body(4000))},
      {"empty close is 1005", Role::kClient, s2c(8, ""), {"close:1005:"}, c2s(8, "")},
  };
  for (const Case& c : cases) expect_case(c);
}

TEST(ConnectionReceive, FailuresQueueTheirCloseAndEndInput) {
  const auto failing = [](const char* name, Role role, std::string wire, std::uint16_t code, const char* reason) {
    const std::string body = close_body(code, reason);
    return Case{name, role, std::move(wire) + (role == Role::kServer ? c2s(1, "ignored") : s2c(1, "ignored")),
                {"fail:" + std::to_string(code) + ":" + reason},
                role == Role::kServer ? s2c(8, body) : c2s(8, body)};
  };
  const Case cases[] = {
      failing("reserved opcode", Role::kServer, c2s(3, ""), 1002, "reserved opcode"),
      failing("rsv1 without extension", Role::kServer, c2s(1, "a", true, kRsv1), 1002, "reserved bit 1 set without an extension"),
      failing("rsv3", Role::kServer, c2s(1, "a", true, kRsv3), 1002, "reserved bits set"),
      failing("unmasked from client", Role::kServer, s2c(1, "a"), 1002, "unmasked frame from a client"),
      failing("masked from server", Role::kClient, c2s(1, "a"), 1002, "masked frame from a server"),
      failing("fragmented pong", Role::kServer, c2s(10, "", false), 1002, "fragmented control frame"),
      failing("long ping", Role::kServer, c2s(9, std::string(126, 'x')), 1002, "control frame too long"),
      failing("lone continuation", Role::kServer, c2s(0, "a"), 1002, "continuation frame without a message"),
      failing("message inside message", Role::kServer, c2s(2, "a", false) + c2s(2, "b"), 1002,
              "new message before the previous one ended"),
      failing("top length bit", Role::kClient, "\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00"s, 1002,
              "frame length with its most significant bit set"),
      failing("one-octet close", Role::kServer, c2s(8, "\x03"), 1002, "close frame with a one-octet body"),
      failing("close code 1005", Role::kServer, c2s(8, close_body(1005)), 1002, "invalid close code"),
      failing("close code 1004", Role::kServer, c2s(8, close_body(1004)), 1002, "invalid close code"),
      failing("close reason not UTF-8", Role::kServer, c2s(8, close_body(1000, "\xc0\xaf")), 1007,
              "invalid UTF-8 in a close reason"),
      failing("text not UTF-8, unfinished", Role::kServer, c2s(1, "ok\xed\xa0\x80", false), 1007,
              "invalid UTF-8 in a text message"),
      failing("text ends inside a character", Role::kServer, c2s(1, "ok\xe2\x82"), 1007, "invalid UTF-8 in a text message"),
  };
  for (const Case& c : cases) expect_case(c);
}

TEST(ConnectionReceive, LimitsApplyBeforeThePayload) {
  // The head of a frame above the limit fails at once: nothing of it is buffered.
  std::string head(kMaxHeadSize, '\0');
  head.resize(write_frame_head(head.data(), true, 0, Opcode::kBinary, 1ull << 40, &kKey));
  expect_case({"huge head", Role::kServer, head, {"fail:1009:message too big"}, s2c(8, close_body(1009, "message too big"))},
              1000);
  expect_case({"fragments add up", Role::kServer, c2s(2, std::string(600, 'a'), false) + c2s(0, std::string(401, 'a')),
               {"fail:1009:message too big"}, s2c(8, close_body(1009, "message too big"))},
              1000);
  expect_case({"exactly the limit", Role::kServer, c2s(2, std::string(600, 'a'), false) + c2s(0, std::string(400, 'a')),
               {"binary:" + std::string(1000, 'a')}, ""},
              1000);
}

TEST(ConnectionReceive, OneFrameMessagesGoStraightIntoTheCallersStorage) {
  const std::string wire = c2s(2, std::string(5000, 'z')) + c2s(2, "small") + c2s(1, "ascii text") + c2s(1, "κόσμε");
  // Whole in one read, and with every payload spread over many reads.
  for (std::size_t step : {wire.size(), std::size_t{1}, std::size_t{700}}) {
    Connection c(Role::kServer, 1 << 20);
    Recorder r(true);
    for (std::size_t at = 0; at < wire.size(); at += step) c.receive(std::string_view(wire).substr(at, step), r);
    EXPECT_EQ(r.events.size(), 4u);
    EXPECT_EQ(r.copies, 0) << step;
  }
}

TEST(ConnectionReceive, CompressedMessages) {
  DeflateParams p;
  Connection sender(Role::kClient, 1 << 20, p);
  sender.mask_keys().fix(kKey);
  std::string wire;
  for (const std::string& m : {std::string(3000, 'q'), "κόσμε κόσμε κόσμε κόσμε κόσμε κόσμε"s, "tiny"s}) {
    OutgoingFrame f;
    ASSERT_EQ(sender.frame_message(Opcode::kText, m, f), SendStatus::kOk);
    std::string bytes(f.size(), '\0');
    Connection::write(f, bytes.data());
    wire += bytes;
  }
  expect_case({"compressed text", Role::kServer, wire,
               {"text:" + std::string(3000, 'q'), "text:κόσμε κόσμε κόσμε κόσμε κόσμε κόσμε (utf-8)", "text:tiny"}, ""},
              1 << 20, p);
  const Case refused[] = {
      {"rsv1 on continuation", Role::kServer, c2s(1, "", false, kRsv1) + c2s(0, "", true, kRsv1),
       {"fail:1002:compressed bit on a control or continuation frame"},
       s2c(8, close_body(1002, "compressed bit on a control or continuation frame"))},
      {"rsv1 on ping", Role::kServer, c2s(9, "", true, kRsv1), {"fail:1002:compressed bit on a control or continuation frame"},
       s2c(8, close_body(1002, "compressed bit on a control or continuation frame"))},
  };
  for (const Case& c : refused) expect_case(c, 1 << 20, p);
  // A bomb: 4 MiB of zeros in a few KiB, against a 64 KiB limit.
  Connection big(Role::kClient, 1 << 30, p);
  OutgoingFrame f;
  ASSERT_EQ(big.frame_message(Opcode::kBinary, std::string(4 << 20, '\0'), f), SendStatus::kOk);
  std::string bomb(f.size(), '\0');
  Connection::write(f, bomb.data());
  expect_case({"bomb", Role::kServer, bomb, {"fail:1009:message too big"}, s2c(8, close_body(1009, "message too big"))},
              64 << 10, p);
}

TEST(ConnectionClose, HandshakeStates) {
  Connection a(Role::kServer, 1 << 20), b(Role::kClient, 1 << 20);
  Recorder ra(false), rb(false);
  OutgoingFrame f;
  EXPECT_EQ(a.close_state(), CloseState::kOpen);
  ASSERT_EQ(a.frame_close(1000, "bye", f), SendStatus::kOk);
  std::string wire(f.size(), '\0');
  Connection::write(f, wire.data());
  EXPECT_EQ(a.close_state(), CloseState::kClosing);
  EXPECT_EQ(a.frame_close(1000, "", f), SendStatus::kNothing);
  EXPECT_EQ(a.frame_message(Opcode::kText, "x", f), SendStatus::kClosed);
  EXPECT_EQ(a.frame_control(Opcode::kPing, "", f), SendStatus::kClosed);
  b.receive(wire, rb);
  EXPECT_EQ(rb.events, std::vector<std::string>{"close:1000:bye"});
  EXPECT_EQ(b.close_state(), CloseState::kClosed);
  EXPECT_EQ(b.peer_close_code(), 1000);
  EXPECT_EQ(b.peer_close_reason(), "bye");
  a.receive(b.pending_output(), ra);
  EXPECT_EQ(ra.events, std::vector<std::string>{"close:1000:"});
  EXPECT_EQ(a.close_state(), CloseState::kClosed);
}

TEST(ConnectionSend, FramingStatuses) {
  struct CloseCase {
    std::uint16_t code;
    std::string reason;
    SendStatus status;
    std::string body;
  };
  const CloseCase cases[] = {
      {1000, "", SendStatus::kOk, close_body(1000)},
      {4999, std::string(123, 'r'), SendStatus::kOk, close_body(4999, std::string(123, 'r'))},
      {1005, "", SendStatus::kOk, ""},
      {1005, "r", SendStatus::kReasonWithoutCode, ""},
      {1000, std::string(124, 'r'), SendStatus::kReasonTooLong, ""},
      {1006, "", SendStatus::kBadCloseCode, ""},
      {999, "", SendStatus::kBadCloseCode, ""},
      {2000, "", SendStatus::kBadCloseCode, ""},
  };
  for (const CloseCase& c : cases) {
    Connection conn(Role::kServer, 1 << 20);
    OutgoingFrame f;
    EXPECT_EQ(conn.frame_close(c.code, c.reason, f), c.status) << c.code;
    if (c.status != SendStatus::kOk) {
      EXPECT_EQ(conn.close_state(), CloseState::kOpen);
      continue;
    }
    std::string wire(f.size(), '\0');
    Connection::write(f, wire.data());
    EXPECT_EQ(wire, s2c(8, c.body)) << c.code;
  }
  Connection conn(Role::kClient, 1 << 20);
  conn.mask_keys().fix(kKey);
  OutgoingFrame f;
  EXPECT_EQ(conn.frame_control(Opcode::kPing, std::string(126, 'p'), f), SendStatus::kControlTooLong);
  ASSERT_EQ(conn.frame_message(Opcode::kText, "Hello", f), SendStatus::kOk);
  std::string wire(f.size(), '\0');
  Connection::write(f, wire.data());
  EXPECT_EQ(wire, "\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58"s);  // RFC 6455 section 5.7
}

TEST(ConnectionSend, CompressionOnlyWhenItCanGain) {
  for (std::uint8_t bits : {8, 15}) {
    DeflateParams p;
    p.client_max_window_bits = bits;
    Connection c(Role::kClient, 1 << 20, p);
    OutgoingFrame f;
    ASSERT_EQ(c.frame_message(Opcode::kBinary, std::string(Connection::kMinCompressSize - 1, 'a'), f), SendStatus::kOk);
    EXPECT_EQ(static_cast<std::uint8_t>(f.head[0]), 0x82);
    ASSERT_EQ(c.frame_message(Opcode::kBinary, std::string(1000, 'a'), f), SendStatus::kOk);
    // A client held to an 8-bit window sends plain frames (zlib cannot write that window).
    EXPECT_EQ(static_cast<std::uint8_t>(f.head[0]), bits == 8 ? 0x82 : 0xC2);
  }
}

TEST(ConnectionSend, IncompressibleMessagesGoPlainOnlyWithoutContextTakeover) {
  std::string noise(2000, '\0');
  std::uint32_t x = 12345;
  for (char& ch : noise) ch = static_cast<char>((x = x * 1664525 + 1013904223) >> 24);
  for (bool no_takeover : {false, true}) {
    DeflateParams p;
    p.server_no_context_takeover = no_takeover;
    Connection c(Role::kServer, 1 << 20, p);
    OutgoingFrame f;
    ASSERT_EQ(c.frame_message(Opcode::kBinary, noise, f), SendStatus::kOk);
    EXPECT_EQ(static_cast<std::uint8_t>(f.head[0]), no_takeover ? 0x82 : 0xC2);
    std::string wire(f.size(), '\0');
    Connection::write(f, wire.data());
    expect_case({"noise", Role::kClient, wire, {"binary:" + noise}, ""}, 1 << 20, p);
  }
}

TEST(MaskKeys, FreshFromTheSystem) {
  MaskKeys keys;
  std::vector<MaskKey> seen;
  for (int i = 0; i < 300; ++i) seen.push_back(keys.next());  // crosses pool refills
  std::sort(seen.begin(), seen.end());
  EXPECT_GT(std::unique(seen.begin(), seen.end()) - seen.begin(), 290);
}

}  // namespace
}  // namespace kestrun::ws
