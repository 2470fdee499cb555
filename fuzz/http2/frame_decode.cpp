// Frame decoding with HPACK and the header-block rules, in both roles.
//
// Input: one control octet, then the bytes a peer sends. The control octet picks the role (a server
// expects the client preface first), small or default limits, and the read size. Checks:
//   - no crash, leak or undefined behaviour (ASan + UBSan);
//   - the same bytes fed whole and in reads of the chosen size give the same events and error;
//   - every decoded header block, encoded again and decoded by a second codec, reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/http2/codec.h"

using namespace kestrun::http2;

namespace {

// Appends the value in decimal followed by a comma, so adjacent fields cannot run together: 1 then
// 23 gives "1,23," rather than "123".
void put(std::string& s, std::uint64_t v) {
  s += std::to_string(v);
  s += ',';
}

// Flattens a block into text for comparison. Each pseudo header in enum order is written as
// "+value" when present or "-" when absent. The status follows if set, then each name=value field.
// With with_protocol false, the Protocol pseudo header is left out of the text.
std::string block_text(const HeaderBlock& b, bool with_protocol) {
  std::string s;
  for (std::size_t i = 0; i < kPseudoCount; ++i) {
    if (!with_protocol && i == static_cast<std::size_t>(PseudoHeader::Protocol)) continue;
    s += b.pseudo[i] ? "+" + *b.pseudo[i] : "-";
    s += '|';
  }
  if (b.status) put(s, *b.status);
  // The third argument of the callback is ignored, so only names, values and their order take part
  // in the comparison.
  b.fields.for_each([&](std::string_view n, std::string_view v, bool) {
    s.append(n).append("=").append(v).append("|");
  });
  return s;
}

std::string event_text(const Event& e) {
  std::string s;
  // The variant index comes first, so events of different kinds never produce the same text.
  put(s, e.index());
  if (const auto* h = std::get_if<HeadersFrame>(&e)) {
    put(s, h->stream_id);
    put(s, h->end_stream);
    s += block_text(*h->block, true);
  } else if (const auto* d = std::get_if<DataFrame>(&e)) {
    put(s, d->stream_id);
    put(s, d->end_stream);
    put(s, d->flow_controlled_len);
    put(s, d->padding);
    // A DATA frame's flow-controlled length must equal its payload plus its padding, for example
    // 10 data octets with 5 of padding give 15.
    if (d->flow_controlled_len != d->data.size() + d->padding) std::abort();
    s.append(d->data);
  } else if (const auto* g = std::get_if<GoAwayFrame>(&e)) {
    put(s, g->last_stream_id);
    put(s, g->error_code);
    s.append(g->debug_data);
  } else if (const auto* p = std::get_if<PingFrame>(&e)) {
    put(s, p->ack);
    s.append(p->data.data(), p->data.size());
  } else if (const auto* st = std::get_if<SettingsFrame>(&e)) {
    put(s, st->ack);
    // Only two settings go into the text, with an absent value written as 0. The full settings are
    // compared separately in echo.
    put(s, st->settings.max_frame_size.value_or(0));
    put(s, st->settings.initial_window_size.value_or(0));
  } else if (const auto* w = std::get_if<WindowUpdateFrame>(&e)) {
    put(s, w->stream_id);
    put(s, w->increment);
  } else if (const auto* r = std::get_if<RstStreamFrame>(&e)) {
    put(s, r->stream_id);
    put(s, r->error_code);
  } else if (const auto* se = std::get_if<StreamErrorFrame>(&e)) {
    // Stream errors and PRIORITY frames record only their stream id.
    put(s, se->stream_id);
  } else if (const auto* pr = std::get_if<PriorityFrame>(&e)) {
    put(s, pr->stream_id);
  }
  return s;
}

// Encodes a decoded control or DATA frame again and decodes the result: the values must survive.
void echo(const Event& e) {
  std::string wire;
  EncodeError err = EncodeError::None;
  if (const auto* d = std::get_if<DataFrame>(&e)) {
    err = encode_data(wire, d->stream_id, d->data, d->end_stream);
  } else if (const auto* g = std::get_if<GoAwayFrame>(&e)) {
    err = encode_go_away(wire, g->last_stream_id, g->error_code, g->debug_data);
  } else if (const auto* p = std::get_if<PingFrame>(&e)) {
    // The ping and settings encoders return no error to check.
    encode_ping(wire, p->data, p->ack);
  } else if (const auto* st = std::get_if<SettingsFrame>(&e)) {
    encode_settings(wire, st->settings, st->ack);
  } else if (const auto* w = std::get_if<WindowUpdateFrame>(&e)) {
    err = encode_window_update(wire, w->stream_id, w->increment);
  } else if (const auto* r = std::get_if<RstStreamFrame>(&e)) {
    err = encode_rst_stream(wire, r->stream_id, r->error_code);
  } else {
    // HEADERS, stream errors and PRIORITY frames are not echoed here; header blocks are re-encoded
    // inside run instead.
    return;
  }
  if (err != EncodeError::None) std::abort();
  FrameDecoder d;
  d.set_max_recv_frame_size(kMaxMaxFrameSize);
  std::vector<Event> back;
  // The re-encoded bytes must decode to exactly one event of the same kind as the original.
  if (!d.receive(wire, back).ok() || back.size() != 1 || back[0].index() != e.index()) std::abort();
  // DATA is compared on payload, stream and end flag only. encode_data takes no padding, so the
  // padded length of the original need not match.
  if (const auto* data = std::get_if<DataFrame>(&e)) {
    const auto& b = std::get<DataFrame>(back[0]);
    if (b.data != data->data || b.stream_id != data->stream_id || b.end_stream != data->end_stream) std::abort();
  } else if (event_text(back[0]) != event_text(e)) {
    std::abort();
  }
  // The settings are compared in full here because event_text covers only two of them.
  if (const auto* st = std::get_if<SettingsFrame>(&e); st && std::get<SettingsFrame>(back[0]).settings != st->settings)
    std::abort();
}

// The events are kept as text, with the error message of the first failing receive; an empty error
// means every slice was accepted.
struct Run {
  std::vector<std::string> events;
  std::string error;
};

// A server's request-head limits in the `limited` mode: a marked block keeps no more than them.
constexpr HeadLimits kHeadLimits{150, 4};

Run run(std::string_view input, bool server, bool small, bool limited, std::size_t step, FrameEncoder* reencode,
        FrameDecoder* redecode) {
  FrameDecoder d(server);
  // The small mode caps the header list at 200 and the receive header table at 64.
  if (small) {
    d.set_max_header_list_size(200);
    d.set_recv_header_table_size(64);
  }
  if (limited) d.set_head_limits(kHeadLimits);
  Run out;
  std::vector<Event> events;
  std::vector<Event> echoed;
  std::string wire;
  // substr clamps at the end, so the last slice may be short: 10 octets with a step of 3 are fed
  // as 3, 3, 3 and 1.
  for (std::size_t pos = 0; pos < input.size(); pos += step) {
    const ReceiveResult r = d.receive(input.substr(pos, step), events);
    // On error the events gathered so far are returned with the message; the caller compares
    // events only when there is no error.
    if (!r.ok()) {
      if (!events.empty()) std::abort();  // an error discards the call's events
      out.error = r.error->message();
      return out;
    }
    for (const Event& e : events) {
      out.events.push_back(event_text(e));
      if (reencode) echo(e);
      const auto* h = std::get_if<HeadersFrame>(&e);
      // A block marked too_large must still hold no more than 4 fields and no more than 150 in
      // field_size.
      if (h && h->block->too_large) {
        if (!limited) std::abort();  // only a decoder with head limits marks blocks
        if (h->block->fields.size() > kHeadLimits.max_fields || h->block->field_size > kHeadLimits.max_list_size)
          std::abort();
        out.events.back() += " too_large";
      }
      // Header re-encoding runs only when an encoder is passed, which is the whole-input run.
      if (!h || !reencode) continue;
      wire.clear();
      HeaderBlock copy;
      copy.pseudo = h->block->pseudo;
      copy.status = h->block->status;
      copy.fields = h->block->fields;
      // A zero stream id is replaced with 1 before encoding.
      copy.stream_id = h->stream_id == 0 ? 1 : h->stream_id;
      // Only END_HEADERS is set, so frame flags such as end of stream are not part of this check.
      copy.flags = flags::kEndHeaders;
      if (reencode->encode_header_block(wire, copy) != EncodeError::None) std::abort();
      // The same encoder and redecoder are used for every block of the run, so their HPACK dynamic
      // tables carry state from one block to the next.
      const ReceiveResult rr = redecode->receive(wire, echoed);
      if (!rr.ok() || echoed.size() != 1) {
        std::fprintf(stderr, "re-decoding failed: %s (%zu events)\n", rr.ok() ? "" : rr.error->message().c_str(),
                     echoed.size());
        std::abort();
      }
      const auto* back = std::get_if<HeadersFrame>(&echoed[0]);
      // Both sides are compared without the Protocol pseudo header.
      if (!back || block_text(*back->block, false) != block_text(copy, false)) std::abort();
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  // Bit 0 selects the server role, bit 1 small limits, bits 2 to 4 the read size, bit 5 a zero
  // encoder table size and bit 6 head limits.
  const bool server = control & 1;
  const bool small = control & 2;
  static constexpr std::size_t kSteps[] = {1, 2, 3, 7, 9, 16, 100, 1000};
  // Control 0x14 gives (0x14 >> 2) & 7 = 5, which selects a read size of 16.
  const std::size_t step = kSteps[(control >> 2) & 7];

  FrameEncoder encoder;
  encoder.set_max_send_frame_size(16384);
  if (control & 0x20) encoder.set_send_header_table_size(0);
  FrameDecoder redecoder;
  const bool limited = control & 0x40;
  // The whole run reads everything at once; the step is 1 for empty input so that it is never
  // zero.
  const Run whole = run(input, server, small, limited, input.size() ? input.size() : 1, &encoder, &redecoder);
  const Run pieces = run(input, server, small, limited, step, nullptr, nullptr);
  // Errors must match word for word, while the event lists are compared only when both runs
  // finished without error.
  if (whole.error != pieces.error) std::abort();
  if (whole.error.empty() && whole.events != pieces.events) std::abort();
  return 0;
}
