// The stream state machine (RFC 9113 section 5.1) as a matrix: every operation applied to every
// kind of state, with the resulting state's text form or the refusal.
#include "engine/http2/stream_state.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kestrun::http2 {
namespace {

using H = HalfState;

// Error code 8, which append_reason prints as CANCEL. It is used both to build the closed starting
// states and as the code every reset operation in apply() sends. The Predicates test also expects
// it back from get_scheduled_reset for the C_SR state.
constexpr std::uint32_t kCancelCode = 8;

// Builds a close cause of an error kind (Error or ErrorAfterEndStream) that carries a fault. Its
// reason is left at its default, because only scheduled resets read the reason.
CloseCause cause_with(CloseCause::Kind kind, H2Fault fault) {
  CloseCause c;
  c.kind = kind;
  c.fault = fault;
  return c;
}

// Builds a ScheduledLibraryReset cause, which carries only a reason code and no fault. Its text
// names the code, so 8 prints as CANCEL and 7 as REFUSED_STREAM.
CloseCause scheduled(std::uint32_t reason) {
  CloseCause c;
  c.kind = CloseCause::Kind::ScheduledLibraryReset;
  c.reason = reason;
  return c;
}

// Pairs a short key, used by the matrix and predicate rows to refer to a state, with the state
// value and the exact text() it must print.
struct NamedState {
  const char* key;
  StreamState state;
  const char* text;
};

// Every kind of state, each with the text form it must print.
const std::vector<NamedState>& states() {
  // Static, so the table is built once and the references handed out by named() stay valid for the
  // whole run. The id-1 and CANCEL entries are starting states. The id-3, INTERNAL_ERROR and
  // REFUSED_STREAM entries are the results that apply()'s reset operations produce.
  static const std::vector<NamedState> all = {
      {"I", StreamState{}, "Idle"},
      {"RL", StreamState::reserved_local(), "ReservedLocal"},
      {"RR", StreamState::reserved_remote(), "ReservedRemote"},
      {"O_AA", StreamState::open(H::AwaitingHeaders, H::AwaitingHeaders),
       "Open { local: AwaitingHeaders, remote: AwaitingHeaders }"},
      {"O_AS", StreamState::open(H::AwaitingHeaders, H::Streaming), "Open { local: AwaitingHeaders, remote: Streaming }"},
      {"O_SA", StreamState::open(H::Streaming, H::AwaitingHeaders), "Open { local: Streaming, remote: AwaitingHeaders }"},
      {"O_SS", StreamState::open(H::Streaming, H::Streaming), "Open { local: Streaming, remote: Streaming }"},
      {"HCL_A", StreamState::half_closed_local(H::AwaitingHeaders), "HalfClosedLocal(AwaitingHeaders)"},
      {"HCL_S", StreamState::half_closed_local(H::Streaming), "HalfClosedLocal(Streaming)"},
      {"HCR_A", StreamState::half_closed_remote(H::AwaitingHeaders), "HalfClosedRemote(AwaitingHeaders)"},
      {"HCR_S", StreamState::half_closed_remote(H::Streaming), "HalfClosedRemote(Streaming)"},
      {"C_ES", StreamState::closed(CloseCause{}), "Closed(EndStream)"},
      {"C_RR", StreamState::closed(cause_with(CloseCause::Kind::Error, H2Fault::reset(1, kCancelCode, Initiator::Remote))),
       "Closed(Error(Reset(1, CANCEL, Remote)))"},
      {"C_AE",
       StreamState::closed(
           cause_with(CloseCause::Kind::ErrorAfterEndStream, H2Fault::reset(1, kCancelCode, Initiator::Remote))),
       "Closed(ErrorAfterEndStream(Reset(1, CANCEL, Remote)))"},
      {"C_SR", StreamState::closed(scheduled(kCancelCode)), "Closed(ScheduledLibraryReset(CANCEL))"},
      {"C_IO", StreamState::closed(cause_with(CloseCause::Kind::Error, H2Fault::broken_pipe())),
       "Closed(Error(Io(BrokenPipe, Some(\"stream closed because of a broken pipe\"))))"},
      // Only reachable from the other columns of the matrix, or for the predicate table.
      {"C_RU", StreamState::closed(cause_with(CloseCause::Kind::Error, H2Fault::reset(1, kCancelCode, Initiator::User))),
       "Closed(Error(Reset(1, CANCEL, User)))"},
      {"C_GA",
       StreamState::closed(cause_with(CloseCause::Kind::Error, H2Fault::go_away(1, Initiator::Remote))),
       "Closed(Error(GoAway(b\"\", PROTOCOL_ERROR, Remote)))"},
      {"C_R3", StreamState::closed(cause_with(CloseCause::Kind::Error, H2Fault::reset(3, kCancelCode, Initiator::Remote))),
       "Closed(Error(Reset(3, CANCEL, Remote)))"},
      {"C_A3",
       StreamState::closed(
           cause_with(CloseCause::Kind::ErrorAfterEndStream, H2Fault::reset(3, kCancelCode, Initiator::Remote))),
       "Closed(ErrorAfterEndStream(Reset(3, CANCEL, Remote)))"},
      {"C_U3", StreamState::closed(cause_with(CloseCause::Kind::Error, H2Fault::reset(3, 2, Initiator::User))),
       "Closed(Error(Reset(3, INTERNAL_ERROR, User)))"},
      {"C_S7", StreamState::closed(scheduled(7)), "Closed(ScheduledLibraryReset(REFUSED_STREAM))"},
  };
  return all;
}

// Linear lookup by key. On a typo the lookup records a non-fatal failure and returns Idle, so the
// test goes on and reports a mismatched text instead of crashing.
const NamedState& named(const std::string& key) {
  for (const auto& s : states())
    if (key == s.key) return s;
  ADD_FAILURE() << "no state " << key;
  return states().front();
}

// The operations, one column each.
enum Op {
  kSendOpen,          // send_open(false)
  kSendOpenEos,       // send_open(true)
  kSendInfo,          // send_informational(false)
  kSendInfoEos,       // send_informational(true)
  kRecvOpen,          // recv_open(eos=false, informational=false)
  kRecvOpenInfo,      // recv_open(eos=false, informational=true)
  kRecvOpenEos,       // recv_open(eos=true, informational=false)
  kRecvOpenEosInfo,   // recv_open(eos=true, informational=true)
  kReserveRemote,     // reserve_remote()
  kReserveLocal,      // reserve_local()
  kRecvClose,         // recv_close()
  kRecvReset,         // recv_reset(3, CANCEL, queued=false)
  kRecvResetQueued,   // recv_reset(3, CANCEL, queued=true)
  kRecvEof,           // recv_eof()
  kSendClose,         // send_close()
  kSetReset,          // set_reset(3, INTERNAL_ERROR, User)
  kSetScheduledReset, // set_scheduled_reset(REFUSED_STREAM)
  // The number of operations. It sizes each Row's cell array and bounds the loops over operations,
  // so a new operation goes before it and needs a new column in every matrix row.
  kOpCount,
};

// Applies `op`; returns "<result>:<text of the new state>" or "!<refusal>".
std::string apply(StreamState& s, int op) {
  // Turns a refusal into "!UFT" for an unexpected frame type. Any other refusal becomes "!" plus
  // the fault text, with a library GoAway(PROTOCOL_ERROR) shortened to "!PE". A success becomes
  // the result prefix, a colon and the text of s, read after the operation because s is captured
  // by reference.
  auto transition = [&](TransitionResult r, const char* result) -> std::string {
    if (!r) {
      if (r.error().kind == TransitionError::Kind::UnexpectedFrameType) return "!UFT";
      std::string fault;
      r.error().fault.append_text(fault);
      return fault == "GoAway(b\"\", PROTOCOL_ERROR, Library)" ? "!PE" : "!" + fault;
    }
    return std::string(result) + ":" + s.text();
  };
  // Used for the two operations that report a bool instead of a TransitionResult. T or F is
  // prefixed to the new state's text.
  auto flag = [&](bool b) { return std::string(b ? "T:" : "F:") + s.text(); };
  // recv_open reports whether the frame was the stream's first head. For example, Idle with
  // recv_open(false, false) yields "init:Open { local: AwaitingHeaders, remote: Streaming }". On a
  // refusal the prefix is ignored, because transition() returns the refusal text.
  auto init = [&](TransitionResult r) { return transition(r, r && r.initial() ? "init" : "noinit"); };
  switch (op) {
    case kSendOpen: return transition(s.send_open(false), "");
    case kSendOpenEos: return transition(s.send_open(true), "");
    case kSendInfo: return transition(s.send_informational(false), "");
    case kSendInfoEos: return transition(s.send_informational(true), "");
    case kRecvOpen: return init(s.recv_open(false, false));
    case kRecvOpenInfo: return init(s.recv_open(false, true));
    case kRecvOpenEos: return init(s.recv_open(true, false));
    case kRecvOpenEosInfo: return init(s.recv_open(true, true));
    case kReserveRemote: return transition(s.reserve_remote(), "");
    case kReserveLocal: return transition(s.reserve_local(), "");
    case kRecvClose: return transition(s.recv_close(), "");
    // These calls return nothing that the test checks, so the cell holds only an empty prefix and
    // the resulting text. Stream id 3 keeps the results distinct from the id-1 starting states
    // C_RR and C_AE.
    case kRecvReset: s.recv_reset(3, kCancelCode, false); return ":" + s.text();
    case kRecvResetQueued: s.recv_reset(3, kCancelCode, true); return ":" + s.text();
    case kRecvEof: s.recv_eof(); return ":" + s.text();
    case kSendClose: return flag(s.send_close());
    // Code 2 prints as INTERNAL_ERROR, which gives the C_U3 state.
    case kSetReset: s.set_reset(3, 2, Initiator::User); return ":" + s.text();
    case kSetScheduledReset: return flag(s.set_scheduled_reset(7));
  }
  // Only reached for an op outside the enum. "?" matches no expected cell, so such an op shows up
  // as a failure.
  return "?";
}

// Cells: "<result>:<state key>", "=" meaning the state is unchanged; "!UFT" is the user error
// unexpected_frame_type, "!PE" a library GoAway(PROTOCOL_ERROR); refusals leave the state as it was.
struct Row {
  // Key of the starting state. It is resolved through named().
  const char* from;
  // One cell per Op, in enum order.
  std::array<const char*, kOpCount> cells;
};

// clang-format off
const Row kMatrix[] = {
  //          send_open  send_open  send_info  send_info  recv_open       recv_open      recv_open       recv_open       reserve  reserve  recv      recv_reset  recv_reset  recv_eof  send_close  set_reset  set_scheduled
  //          (F)        (T)        (F)        (T)        (F,F)           (F,info)       (T,F)           (T,info)        remote   local    close     (q=F)       (q=T)                            (user)     _reset
  {"I",     {":O_SA",   ":HCL_A",  "!UFT",    "!UFT",    "init:O_AS",    "init:O_AA",   "init:HCR_A",   "init:HCR_A",   ":RR",   ":RL",   "!PE",    ":C_R3",    ":C_R3",    ":C_IO",  "F:=",      ":C_U3",   "T:C_S7"}},
  {"RL",    {":HCR_S",  ":C_ES",   ":=",      "!UFT",    "!PE",          "!PE",         "!PE",          "!PE",          "!PE",   "!UFT",  "!PE",    ":C_R3",    ":C_R3",    ":C_IO",  "F:=",      ":C_U3",   "T:C_S7"}},
  {"RR",    {"!UFT",    "!UFT",    "!UFT",    "!UFT",    "init:HCL_S",   "init:=",      "init:C_ES",    "init:C_ES",    "!PE",   "!UFT",  "!PE",    ":C_R3",    ":C_R3",    ":C_IO",  "F:=",      ":C_U3",   "T:C_S7"}},
  {"O_AA",  {":O_SA",   ":HCL_A",  ":=",      "!UFT",    "noinit:O_AS",  "noinit:=",    "noinit:HCR_A", "noinit:HCR_A", "!PE",   "!UFT",  ":HCR_A", ":C_R3",    ":C_R3",    ":C_IO",  "F:=",      ":C_U3",   "T:C_S7"}},
  {"O_AS",  {":O_SS",   ":HCL_S",  ":=",      "!UFT",    "!PE",          "!PE",         "!PE",          "!PE",          "!PE",   "!UFT",  ":HCR_A", ":C_R3",    ":C_R3",    ":C_IO",  "F:=",      ":C_U3",   "T:C_S7"}},
  {"O_SA",  {"!UFT",    "!UFT",    "!UFT",    "!UFT",    "noinit:O_SS",  "noinit:=",    "noinit:HCR_S", "noinit:HCR_S", "!PE",   "!UFT",  ":HCR_S", ":C_R3",    ":C_R3",    ":C_IO",  "T:HCL_A",  ":C_U3",   "T:C_S7"}},
  {"O_SS",  {"!UFT",    "!UFT",    "!UFT",    "!UFT",    "!PE",          "!PE",         "!PE",          "!PE",          "!PE",   "!UFT",  ":HCR_S", ":C_R3",    ":C_R3",    ":C_IO",  "T:HCL_S",  ":C_U3",   "T:C_S7"}},
  {"HCL_A", {"!UFT",    "!UFT",    "!UFT",    "!UFT",    "noinit:HCL_S", "noinit:=",    "noinit:C_ES",  "noinit:C_ES",  "!PE",   "!UFT",  ":C_ES",  ":C_R3",    ":C_R3",    ":C_IO",  "F:=",      ":C_U3",   "T:C_S7"}},
  {"HCL_S", {"!UFT",    "!UFT",    "!UFT",    "!UFT",    "!PE",          "!PE",         "!PE",          "!PE",          "!PE",   "!UFT",  ":C_ES",  ":C_R3",    ":C_R3",    ":C_IO",  "F:=",      ":C_U3",   "T:C_S7"}},
  {"HCR_A", {":HCR_S",  ":C_ES",   ":=",      "!UFT",    "!PE",          "!PE",         "!PE",          "!PE",          "!PE",   "!UFT",  "!PE",    ":C_A3",    ":C_A3",    ":C_IO",  "F:=",      ":C_U3",   "T:C_S7"}},
  {"HCR_S", {"!UFT",    "!UFT",    "!UFT",    "!UFT",    "!PE",          "!PE",         "!PE",          "!PE",          "!PE",   "!UFT",  "!PE",    ":C_A3",    ":C_A3",    ":C_IO",  "T:C_ES",   ":C_U3",   "T:C_S7"}},
  {"C_ES",  {"!UFT",    "!UFT",    "!UFT",    "!UFT",    "!PE",          "!PE",         "!PE",          "!PE",          "!PE",   "!UFT",  "!PE",    ":=",       ":C_A3",    ":=",     "F:=",      ":C_U3",   "F:="}},
  {"C_RR",  {"!UFT",    "!UFT",    "!UFT",    "!UFT",    "!PE",          "!PE",         "!PE",          "!PE",          "!PE",   "!UFT",  "!PE",    ":=",       ":C_R3",    ":=",     "F:=",      ":C_U3",   "F:="}},
  {"C_AE",  {"!UFT",    "!UFT",    "!UFT",    "!UFT",    "!PE",          "!PE",         "!PE",          "!PE",          "!PE",   "!UFT",  "!PE",    ":=",       ":C_A3",    ":=",     "F:=",      ":C_U3",   "F:="}},
  // A scheduled reset is not the peer's END_STREAM, so a peer reset over it is a plain Error.
  {"C_SR",  {"!UFT",    "!UFT",    "!UFT",    "!UFT",    "!PE",          "!PE",         "!PE",          "!PE",          "!PE",   "!UFT",  "!PE",    ":=",       ":C_R3",    ":=",     "F:=",      ":C_U3",   "F:="}},
  {"C_IO",  {"!UFT",    "!UFT",    "!UFT",    "!UFT",    "!PE",          "!PE",         "!PE",          "!PE",          "!PE",   "!UFT",  "!PE",    ":=",       ":C_R3",    ":=",     "F:=",      ":C_U3",   "F:="}},
};
// clang-format on

TEST(StreamState, StartsIdle) { EXPECT_EQ(StreamState{}.text(), "Idle"); }

// Checks every named state's text, including those used only as expected results. The strings that
// TransitionMatrix compares against are therefore verified on their own.
TEST(StreamState, TextForms) {
  for (const auto& s : states()) EXPECT_EQ(s.state.text(), s.text) << s.key;
}

TEST(StreamState, TransitionMatrix) {
  for (const Row& row : kMatrix) {
    const NamedState& from = named(row.from);
    for (int op = 0; op < kOpCount; ++op) {
      std::string cell = row.cells[static_cast<std::size_t>(op)];
      std::string expected;
      // Refusal cells are compared verbatim, since apply() returns exactly "!UFT", "!PE" or "!"
      // plus the fault text.
      if (cell[0] == '!') {
        expected = cell;
      } else {
        // Splits the cell at its first colon. The prefix, colon included, is kept, and the key
        // after the colon becomes that state's text, with "=" standing for the starting state. For
        // example, "init:=" in row RR expects "init:ReservedRemote".
        const auto colon = cell.find(':');
        const std::string key = cell.substr(colon + 1);
        expected = cell.substr(0, colon + 1) + (key == "=" ? from.text : named(key).text);
      }
      // A fresh copy for each operation, so every cell is judged from the row's own starting state
      // and not from an earlier cell's result.
      StreamState s = from.state;
      EXPECT_EQ(apply(s, op), expected) << "from " << row.from << ", op " << op;
      // A refusal must leave the whole state equal to where it started, not just its text.
      if (cell[0] == '!') {
        EXPECT_EQ(s, from.state) << "refusal changed " << row.from << ", op " << op;
      }
    }
  }
}

// Predicates and derived answers per state.
struct PredicateRow {
  // Key of the state, looked up with named().
  const char* key;
  // is_idle, is_closed, is_reset, is_scheduled_reset, is_local_error, is_remote_reset,
  // is_send_streaming, is_send_closed, is_recv_headers, is_recv_streaming, is_recv_end_stream
  const char* bits;
  // "open" and "ended" stand for the Open and Ended check kinds. A Fault check is written as its
  // fault's text.
  const char* recv_open;  // ensure_recv_open: "open", "ended" or the fault's text
  // The text of derive_stop(), in the form Stop::append_text prints.
  const char* stop;       // derive_stop
};

// clang-format off
const PredicateRow kPredicates[] = {
  //          idle, closed, reset, scheduled, local_error, remote_reset,
  //          send_streaming, send_closed, recv_headers, recv_streaming, recv_end_stream
  {"I",     "10000000100", "open",  "H2Stopped(reason=None, conn=false)"},
  {"RL",    "00000000000", "ended", "H2Stopped(reason=None, conn=false)"},
  {"RR",    "00000001100", "open",  "H2Stopped(reason=None, conn=false)"},
  {"O_AA",  "00000000100", "open",  "H2Stopped(reason=None, conn=false)"},
  {"O_AS",  "00000000010", "open",  "H2Stopped(reason=None, conn=false)"},
  {"O_SA",  "00000010100", "open",  "H2Stopped(reason=None, conn=false)"},
  {"O_SS",  "00000010010", "open",  "H2Stopped(reason=None, conn=false)"},
  {"HCL_A", "00000001100", "open",  "H2Stopped(reason=None, conn=false)"},
  {"HCL_S", "00000001010", "open",  "H2Stopped(reason=None, conn=false)"},
  {"HCR_A", "00000000001", "ended", "H2Stopped(reason=None, conn=false)"},
  {"HCR_S", "00000010001", "ended", "H2Stopped(reason=None, conn=false)"},
  {"C_ES",  "01000001001", "ended", "H2Stopped(reason=None, conn=false)"},
  {"C_RR",  "01100101000", "Reset(1, CANCEL, Remote)", "H2Stopped(reason=Some(8), conn=false)"},
  {"C_RU",  "01101001000", "Reset(1, CANCEL, User)", "H2Stopped(reason=Some(8), conn=false)"},
  {"C_AE",  "01100101001", "ended", "H2Stopped(reason=Some(8), conn=false)"},
  {"C_SR",  "01111001000", "GoAway(b\"\", CANCEL, Library)", "H2Stopped(reason=Some(8), conn=true)"},
  {"C_IO",  "01101001000", "Io(BrokenPipe, Some(\"stream closed because of a broken pipe\"))",
            "H2Stopped(reason=None, conn=true)"},
  {"C_GA",  "01100001000", "GoAway(b\"\", PROTOCOL_ERROR, Remote)", "H2Stopped(reason=Some(1), conn=true)"},
};
// clang-format on

TEST(StreamState, Predicates) {
  for (const auto& row : kPredicates) {
    const StreamState& s = named(row.key).state;
    // Builds the bits string in the order of the row comment. For example, Idle's "10000000100"
    // means only is_idle and is_recv_headers are true.
    const std::string bits = {
        s.is_idle() ? '1' : '0',           s.is_closed() ? '1' : '0',         s.is_reset() ? '1' : '0',
        s.is_scheduled_reset() ? '1' : '0', s.is_local_error() ? '1' : '0',    s.is_remote_reset() ? '1' : '0',
        s.is_send_streaming() ? '1' : '0',  s.is_send_closed() ? '1' : '0',    s.is_recv_headers() ? '1' : '0',
        s.is_recv_streaming() ? '1' : '0',  s.is_recv_end_stream() ? '1' : '0'};
    EXPECT_EQ(bits, row.bits) << row.key;

    // Reduces the check to one string so it can be compared with the row. For a Fault the fault
    // prints its own text.
    const RecvOpenCheck check = s.ensure_recv_open();
    std::string recv_open;
    switch (check.kind) {
      case RecvOpenCheck::Kind::Open: recv_open = "open"; break;
      case RecvOpenCheck::Kind::Ended: recv_open = "ended"; break;
      case RecvOpenCheck::Kind::Fault: check.fault.append_text(recv_open); break;
    }
    EXPECT_EQ(recv_open, row.recv_open) << row.key;

    std::string stop;
    s.derive_stop().append_text(stop);
    EXPECT_EQ(stop, row.stop) << row.key;

    // get_scheduled_reset must return the reason exactly when is_scheduled_reset is true. Among
    // these rows that is only C_SR, built with CANCEL, so the expected value is 8.
    EXPECT_EQ(s.get_scheduled_reset(), s.is_scheduled_reset() ? std::optional<std::uint32_t>(kCancelCode) : std::nullopt)
        << row.key;
  }
}

// The sequences a connection actually runs, end to end.
TEST(StreamState, Lifecycles) {
  {  // an informational head, then the final head, then the body's END_STREAM, then our response
    StreamState s;
    // An informational head on an Idle stream is the initial head. It opens the stream with both
    // halves still awaiting headers, because a final head must follow.
    auto r = s.recv_open(false, true);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r.initial());
    EXPECT_EQ(s.text(), "Open { local: AwaitingHeaders, remote: AwaitingHeaders }");
    // The final head after the informational one is no longer initial.
    r = s.recv_open(false, false);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r.initial());
    // The peer's END_STREAM half-closes the remote side, and the stream then sends its own head
    // and END_STREAM.
    ASSERT_TRUE(s.recv_close());
    ASSERT_TRUE(s.send_open(false));
    // send_close reports true when it closes the local half. Here that ends the stream as
    // Closed(EndStream).
    EXPECT_TRUE(s.send_close());
    EXPECT_EQ(s.text(), "Closed(EndStream)");
  }
  {  // a peer reset after the peer's END_STREAM: readers see a clean end, the driver the reset
    // The peer ends its side first, then resets.
    StreamState s = StreamState::open(H::Streaming, H::Streaming);
    ASSERT_TRUE(s.recv_close());
    s.recv_reset(1, kCancelCode, false);
    // The cause is ErrorAfterEndStream, so readers still see the clean end. is_remote_reset still
    // reports the reset.
    EXPECT_TRUE(s.is_recv_end_stream());
    EXPECT_TRUE(s.is_remote_reset());
    EXPECT_EQ(s.ensure_recv_open().kind, RecvOpenCheck::Kind::Ended);
  }
  {  // the transport ends under a half-closed stream: its clean receive end is lost
    StreamState s = StreamState::half_closed_remote(H::Streaming);
    // recv_eof on a half-closed-remote stream replaces its END_STREAM close with a broken-pipe I/O
    // error.
    s.recv_eof();
    EXPECT_FALSE(s.is_recv_end_stream());
    const RecvOpenCheck check = s.ensure_recv_open();
    ASSERT_EQ(check.kind, RecvOpenCheck::Kind::Fault);
    // The check's fault carries the broken-pipe message that C_IO also prints.
    EXPECT_EQ(check.fault.io_message(), "stream closed because of a broken pipe");
  }
  {  // abort() for GOAWAY aborts and failures leaves a closed stream's cause alone
    StreamState s = StreamState::open(H::Streaming, H::AwaitingHeaders);
    // abort() returns true when it closes the stream with the given fault. The first argument to
    // go_away is the reason, so 7 prints as REFUSED_STREAM.
    EXPECT_TRUE(s.abort(H2Fault::go_away(7, Initiator::Remote)));
    EXPECT_EQ(s.text(), "Closed(Error(GoAway(b\"\", REFUSED_STREAM, Remote)))");
    // A second abort on an already closed stream returns false and keeps the earlier cause.
    EXPECT_FALSE(s.abort(H2Fault::broken_pipe()));
    EXPECT_EQ(s.text(), "Closed(Error(GoAway(b\"\", REFUSED_STREAM, Remote)))");
  }
}

// Every sequence of up to four operations from Idle stays on the forward-only graph (the setter
// would abort otherwise), refusals change nothing, and nothing leaves Closed.
TEST(StreamState, NoSequenceLeavesTheGraph) {
  // A breadth-first walk from Idle in which each round applies every operation to each newly found
  // state.
  std::vector<StreamState> frontier{StreamState{}};
  // States are told apart by their text. A state already seen is not expanded again, which keeps
  // the walk to the distinct states at each depth.
  std::set<std::string> seen{"Idle"};
  for (int depth = 0; depth < 4; ++depth) {
    std::vector<StreamState> next;
    for (const StreamState& from : frontier) {
      for (int op = 0; op < kOpCount; ++op) {
        StreamState s = from;
        const std::string outcome = apply(s, op);
        // As in the matrix, a refusal must leave the state equal to its starting value.
        if (outcome[0] == '!') {
          EXPECT_EQ(s, from);
        }
        // Closed is terminal: every operation, refused or not, leaves a closed stream closed.
        if (from.is_closed()) {
          EXPECT_TRUE(s.is_closed()) << from.text() << " op " << op;
        }
        // Only states whose text is new join the next round's frontier.
        if (seen.insert(s.text()).second) next.push_back(s);
      }
    }
    // After four rounds, seen holds every state reachable by sequences of up to four operations.
    frontier = std::move(next);
  }
  // The matrix's starting states are all reachable (those built with id 1 or CANCEL have their
  // id-3 / REFUSED_STREAM twins among the results).
  for (const char* key : {"RL", "RR", "O_AA", "O_AS", "O_SA", "O_SS", "HCL_A", "HCL_S", "HCR_A", "HCR_S", "C_ES",
                          "C_IO", "C_R3", "C_A3", "C_U3", "C_S7"})
    EXPECT_TRUE(seen.count(named(key).text)) << key;
}

TEST(StreamStateDeathTest, UncheckedSendCloseOutsideOpenAborts) {
  StreamState s = StreamState::half_closed_local(H::Streaming);
  // The second argument of EXPECT_DEATH is a regular expression, hence the escaped parentheses
  // around the state's text.
  EXPECT_DEATH(s.send_close_unchecked(), "send_close: unexpected state HalfClosedLocal\\(Streaming\\)");
}

TEST(Reasons, NamesDescriptionsAndUnknownCodes) {
  struct Case {
    std::uint32_t code;
    const char* display;
    const char* description;
  };
  // Codes 0 to 13 have names and descriptions. Any other code prints as "Reason(" plus its hex
  // value, such as 14 as "Reason(0xe)", and has the description "unknown reason".
  const Case cases[] = {
      {0, "NO_ERROR", "not a result of an error"},
      {1, "PROTOCOL_ERROR", "unspecific protocol error detected"},
      {8, "CANCEL", "stream no longer needed"},
      {11, "ENHANCE_YOUR_CALM", "detected excessive load generating behavior"},
      {13, "HTTP_1_1_REQUIRED", "endpoint requires HTTP/1.1"},
      {14, "Reason(0xe)", "unknown reason"},
      {0xffffffff, "Reason(0xffffffff)", "unknown reason"},
  };
  for (const auto& c : cases) {
    std::string display;
    append_reason(display, c.code);
    EXPECT_EQ(display, c.display);
    EXPECT_EQ(reason_description(c.code), c.description);
  }
  StreamState s;
  // A scheduled reset on Idle succeeds, as the matrix's "T:C_S7" cell also shows. An unknown
  // reason still prints, in hex form.
  EXPECT_TRUE(s.set_scheduled_reset(0x1234));
  EXPECT_EQ(s.text(), "Closed(ScheduledLibraryReset(Reason(0x1234)))");
}

TEST(Initiators, ParseAndRefusalText) {
  EXPECT_EQ(parse_initiator("user"), Initiator::User);
  EXPECT_EQ(parse_initiator("library"), Initiator::Library);
  EXPECT_EQ(parse_initiator("remote"), Initiator::Remote);
  // Parsing needs an exact, case-sensitive match, so a capital letter, a trailing space or the
  // empty string is refused.
  for (const char* bad : {"peer", "User", "", "remote "}) EXPECT_EQ(parse_initiator(bad), std::nullopt) << bad;
  // initiator_text and parse_initiator round-trip for all three initiators.
  for (auto i : {Initiator::User, Initiator::Library, Initiator::Remote})
    EXPECT_EQ(parse_initiator(initiator_text(i)), i);

  struct Case {
    std::string_view given;
    const char* message;
  };
  const Case cases[] = {
      {"peer", "initiator must be 'user' | 'library' | 'remote', got \"peer\""},
      {"a\"b\\c", "initiator must be 'user' | 'library' | 'remote', got \"a\\\"b\\\\c\""},
      {std::string_view("\n\t\x01", 3), "initiator must be 'user' | 'library' | 'remote', got \"\\n\\t\\u{1}\""},
      {"h\xc3\xa9", "initiator must be 'user' | 'library' | 'remote', got \"h\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_initiator_error(out, c.given);
    EXPECT_EQ(out, c.message);
  }
}

TEST(Faults, LocalityAndIoMessage) {
  // A fault is local when the user or the library started it. A remote reset or GoAway is not,
  // while the broken-pipe I/O fault counts as local.
  EXPECT_TRUE(H2Fault::reset(1, 8, Initiator::User).is_local());
  EXPECT_TRUE(H2Fault::go_away(1, Initiator::Library).is_local());
  EXPECT_FALSE(H2Fault::reset(1, 8, Initiator::Remote).is_local());
  EXPECT_FALSE(H2Fault::go_away(1, Initiator::Remote).is_local());
  EXPECT_TRUE(H2Fault::broken_pipe().is_local());
  // Without a message an I/O fault reads as its kind.
  const H2Fault bare = H2Fault::io(IoKind::ConnectionReset, nullptr);
  EXPECT_EQ(bare.io_message(), "connection reset");
  std::string text;
  bare.append_text(text);
  EXPECT_EQ(text, "Io(ConnectionReset, None)");
}

TEST(Stop, Text) {
  // The reason prints as Some with a decimal value or as None, so 0xffffffff shows as 4294967295.
  const std::pair<Stop, const char*> cases[] = {
      {Stop{8, false}, "H2Stopped(reason=Some(8), conn=false)"},
      {Stop{std::nullopt, true}, "H2Stopped(reason=None, conn=true)"},
      {Stop{0xffffffff, true}, "H2Stopped(reason=Some(4294967295), conn=true)"},
  };
  for (const auto& [stop, text] : cases) {
    std::string out;
    stop.append_text(out);
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace kestrun::http2
