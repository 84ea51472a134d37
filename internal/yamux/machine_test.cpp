// The yamux machine without sockets or threads: frames handed in by hand or
// between two machines wired together in memory, on virtual time.
#include "internal/yamux/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace brantel::yamux {
namespace {

using namespace std::chrono_literals;

// Every machine is created at this virtual instant, and every deadline below is an offset from it:
// for example, kStart + 20ms is the first keep-alive wake.
const TimePoint kStart = TimePoint(std::chrono::hours(1));

// One decoded frame: the header, plus the payload bytes, which are copied only for data frames.
struct Frame {
  Header h;
  std::vector<uint8_t> payload;
};

// Takes and decodes everything the machine queued.
std::vector<Frame> TakeFrames(Machine& m) {
  // The swap leaves the machine's outgoing buffer empty, so the next call sees only frames queued
  // after this one.
  std::vector<uint8_t> bytes;
  bytes.swap(m.Outgoing());
  std::vector<Frame> out;
  // Only data frames carry payload bytes after their header. For window updates, pings and
  // go-aways the length field holds a delta, an id or a code, so the walk moves on by kHeaderSize
  // alone.
  for (size_t off = 0; off < bytes.size();) {
    auto h = Decode(std::span<const uint8_t, kHeaderSize>(bytes.data() + off, kHeaderSize));
    EXPECT_TRUE(h);
    off += kHeaderSize;
    Frame f{*h, {}};
    if (h->type == Type::kData) {
      // The payload runs from just past the header for h->length bytes, and the next header starts
      // right after it.
      f.payload.assign(bytes.begin() + ptrdiff_t(off), bytes.begin() + ptrdiff_t(off + h->length));
      off += h->length;
    }
    out.push_back(std::move(f));
  }
  return out;
}

// Drops the payloads so that expectations can compare whole header sequences with ==.
std::vector<Header> TakeHeaders(Machine& m) {
  std::vector<Header> out;
  for (auto& f : TakeFrames(m)) out.push_back(f.h);
  return out;
}

// Hands one frame to the machine as the session's reader does; the fault,
// if any.
std::optional<Fault> Feed(Machine& m, const Header& h, std::span<const uint8_t> payload, TimePoint now) {
  // This follows the reader's order: OnHeader decides first, then the payload is sized by the
  // Payload kind, then OnFrame applies it. A Fault from either step is returned.
  auto admitted = m.OnHeader(h, now);
  if (auto* f = std::get_if<Fault>(&admitted)) return *f;
  auto& a = std::get<Machine::Admit>(admitted);
  // With no stream in the admit there is no OnFrame call. With a stream but kDiscard, the piece
  // below stays empty.
  if (!a.stream) return std::nullopt;
  // The piece is sized h.length only for kRead, and the memcpy then needs `payload` to hold at
  // least that many bytes.
  Piece p(a.payload == Machine::Payload::kRead ? h.length : 0);
  if (!p.empty()) std::memcpy(p.data(), payload.data(), p.size());
  return m.OnFrame(h, a.stream, std::move(p));
}

// For frames without payload, at kStart unless a time is given.
std::optional<Fault> Feed(Machine& m, const Header& h, TimePoint now = kStart) { return Feed(m, h, {}, now); }

// With keep-alive off, no pings show up in TakeHeaders and no ping wake in NextWake. Only the
// frames and wakes a case causes itself remain.
Config Quiet() {
  Config c = DefaultConfig();
  c.enable_keep_alive = false;
  return c;
}

// Two machines joined in memory: Pump carries each one's frames to the
// other until neither has any left.
struct Wire {
  // `a` is built as the client (true) and `b` as the server (false).
  Machine a, b;
  TimePoint now = kStart;
  Wire(const Config& ca, const Config& cb) : a(ca, true, kStart), b(cb, false, kStart) {}

  // Feeding one side can queue answers on the other, such as ACKs, window updates or ping replies,
  // so passes repeat until a whole pass carries nothing.
  void Pump() {
    for (bool moved = true; moved;) {
      moved = false;
      for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        for (auto& f : TakeFrames(*from)) {
          moved = true;
          auto fault = Feed(*to, f.h, f.payload, now);
          // ASSERT_FALSE in this void member returns from Pump on the first fault and fails the
          // enclosing case.
          ASSERT_FALSE(fault) << fault->err.Text();
        }
      }
    }
  }
  // Moves virtual time to `until`, running both machines' time-outs at
  // their wake times and carrying their frames.
  void RunUntil(TimePoint until) {
    for (;;) {
      // The earlier of the two wakes decides; TimePoint::max() from both means neither has a
      // time-out pending.
      const TimePoint next = std::min(a.NextWake(), b.NextWake());
      if (next > until) break;
      now = next;
      // Both machines tick at the same instant even when only one is due. A tick before a
      // machine's own wake queues nothing, as the 19ms tick in the keep-alive case shows.
      a.Tick(now);
      b.Tick(now);
      Pump();
    }
    // Time still ends exactly at `until` when no wake falls on it.
    now = until;
  }
};

// TakeEvents drains every pending event, so the other events of the batch are lost to later
// checks.
bool HasStreamEvent(Machine& m, const std::shared_ptr<StreamState>& ss) {
  std::vector<MachineEvent> events;
  m.TakeEvents(events);
  for (auto& e : events)
    if (e.kind == MachineEvent::Kind::kStream && e.stream == ss) return true;
  return false;
}

TEST(YamuxMachineTest, UnansweredKeepAliveEndsTheSession) {
  Config cfg = DefaultConfig();
  cfg.keep_alive_interval = 20ms;
  cfg.connection_write_timeout = 300ms;
  Machine m(cfg, true, kStart);
  auto opened = m.OpenStream(kStart);
  ASSERT_TRUE(opened);
  // Acknowledging stream 1 leaves the keep-alive as the only wake. The open time-out is dropped,
  // as the acknowledged StreamOpenTimeOut case shows.
  Feed(m, {0, Type::kWindowUpdate, kFlagACK, 1, 0});
  TakeFrames(m);
  EXPECT_EQ(m.NextWake(), kStart + 20ms);
  m.Tick(kStart + 19ms);
  EXPECT_TRUE(TakeFrames(m).empty()) << "no ping before the interval";
  m.Tick(kStart + 20ms);
  // The first keep-alive ping carries id 0 in its length field.
  EXPECT_EQ(TakeHeaders(m), (std::vector<Header>{{0, Type::kPing, kFlagSYN, 0, 0}}));
  // The ping went out at 20ms, so with a 300ms write time-out its answer is due by 320ms.
  EXPECT_EQ(m.NextWake(), kStart + 320ms) << "the answer is due within the write time-out";
  m.Tick(kStart + 319ms);
  EXPECT_FALSE(m.IsShutdown());
  EXPECT_TRUE(TakeFrames(m).empty()) << "one ping at a time";
  m.Tick(kStart + 320ms);
  ASSERT_TRUE(m.IsShutdown());
  EXPECT_TRUE(base::Is(*m.Reason(), ErrKeepAliveTimeout()));
  EXPECT_EQ(m.Reason()->Text(), "keepalive timeout");
  EXPECT_TRUE(HasStreamEvent(m, opened->second)) << "the stream's waiters learn of the end";
  EXPECT_EQ(m.NumStreams(), 0u);
  EXPECT_EQ(m.NextWake(), TimePoint::max());
  EXPECT_FALSE(m.OpenStream(kStart + 320ms));
}

TEST(YamuxMachineTest, AnsweredKeepAliveKeepsTheSession) {
  Config cfg = DefaultConfig();
  cfg.keep_alive_interval = 10ms;
  cfg.connection_write_timeout = 5s;
  Wire w(cfg, Quiet());
  // Over 300ms with a 10ms interval, `a` pings at 10, 20, …, 300ms, and Pump delivers each of b's
  // answers at the same virtual instant.
  w.RunUntil(kStart + 300ms);
  EXPECT_FALSE(w.a.IsShutdown());
  // Each answer moves the next ping an interval past the time it came.
  EXPECT_EQ(w.a.NextWake(), kStart + 310ms);
  EXPECT_EQ(w.a.Ping(), 30u) << "one keep-alive ping per interval went before this one";
}

TEST(YamuxMachineTest, StreamOpenTimeOut) {
  Config cfg = Quiet();
  cfg.stream_open_timeout = 100ms;
  {
    SCOPED_TRACE("unacknowledged");
    Machine m(cfg, true, kStart);
    ASSERT_TRUE(m.OpenStream(kStart));
    // With the default window size the SYN grants nothing beyond the initial window, hence length
    // 0.
    EXPECT_EQ(TakeHeaders(m), (std::vector<Header>{{0, Type::kWindowUpdate, kFlagSYN, 1, 0}}));
    EXPECT_EQ(m.NextWake(), kStart + 100ms);
    m.Tick(kStart + 99ms);
    EXPECT_FALSE(m.IsShutdown());
    m.Tick(kStart + 100ms);
    ASSERT_TRUE(m.IsShutdown());
    EXPECT_TRUE(base::Is(*m.Reason(), base::ErrTimeout()));
    EXPECT_EQ(m.Reason()->Text(), "aborted stream open: i/o timeout");
  }
  {
    SCOPED_TRACE("acknowledged");
    Machine m(cfg, true, kStart);
    ASSERT_TRUE(m.OpenStream(kStart));
    // The ACK at 50ms clears the open time-out. With keep-alive off, nothing is left to wake for.
    Feed(m, {0, Type::kWindowUpdate, kFlagACK, 1, 0}, kStart + 50ms);
    EXPECT_EQ(m.NextWake(), TimePoint::max());
    m.Tick(kStart + 1h);
    EXPECT_FALSE(m.IsShutdown());
  }
}

TEST(YamuxMachineTest, CloseWaitsForThePeersFIN) {
  Config cfg = Quiet();
  cfg.stream_close_timeout = 50ms;
  for (bool peer_fin : {false, true}) {
    SCOPED_TRACE(peer_fin);
    Machine m(cfg, true, kStart);
    auto s = m.OpenStream(kStart);
    ASSERT_TRUE(s);
    Feed(m, {0, Type::kWindowUpdate, kFlagACK, 1, 0});
    TakeFrames(m);
    // The local close sends a FIN and starts the close time-out from this call's time: 1ms + 50ms
    // gives the wake at 51ms.
    m.Close(1, *s->second, kStart + 1ms);
    EXPECT_EQ(TakeHeaders(m), (std::vector<Header>{{0, Type::kWindowUpdate, kFlagFIN, 1, 0}}));
    EXPECT_EQ(m.NextWake(), kStart + 51ms);
    if (peer_fin) {
      // The peer's FIN completes the close before the time-out, so the stream is closed and the
      // wake is dropped.
      Feed(m, {0, Type::kWindowUpdate, kFlagFIN, 1, 0}, kStart + 2ms);
      EXPECT_EQ(s->second->phase, StreamPhase::kClosed);
      EXPECT_EQ(m.NextWake(), TimePoint::max());
    }
    m.Tick(kStart + 51ms);
    if (peer_fin) {
      EXPECT_TRUE(TakeFrames(m).empty());
    } else {
      // With no FIN from the peer by 51ms, the machine resets the stream itself.
      EXPECT_EQ(TakeHeaders(m), (std::vector<Header>{{0, Type::kWindowUpdate, kFlagRST, 1, 0}}));
      EXPECT_EQ(s->second->phase, StreamPhase::kClosed);
    }
    // Either way the stream leaves the machine, and the session stays up.
    EXPECT_EQ(m.NumStreams(), 0u);
    EXPECT_FALSE(m.IsShutdown());
  }
}

TEST(YamuxMachineTest, OpensBeyondTheBacklogWaitForAcknowledgement) {
  Config cfg = Quiet();
  cfg.accept_backlog = 2;
  Machine m(cfg, true, kStart);
  ASSERT_TRUE(m.OpenStream(kStart));
  EXPECT_TRUE(m.MayOpen());
  ASSERT_TRUE(m.OpenStream(kStart));
  // The backlog bounds opens still waiting for an ACK, and two are pending here.
  EXPECT_FALSE(m.MayOpen()) << "two openings wait for their acknowledgement";
  std::vector<MachineEvent> events;
  m.TakeEvents(events);
  // Acknowledging stream 1 leaves one open pending, below the backlog of 2. MayOpen turns true
  // again and a session event is raised.
  Feed(m, {0, Type::kWindowUpdate, kFlagACK, 1, 0});
  EXPECT_TRUE(m.MayOpen());
  m.TakeEvents(events);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, MachineEvent::Kind::kSession) << "the waiting opener is woken";
  auto third = m.OpenStream(kStart);
  ASSERT_TRUE(third);
  // Client stream ids are odd and rise by 2: 1, 3, then 5.
  EXPECT_EQ(third->first, 5u);
}

TEST(YamuxMachineTest, PeerResetsAStream) {
  Machine m(Quiet(), true, kStart);
  auto s1 = m.OpenStream(kStart);
  auto s3 = m.OpenStream(kStart);
  ASSERT_TRUE(s1 && s3);
  // Only stream 3 is acknowledged here.
  Feed(m, {0, Type::kWindowUpdate, kFlagACK, 3, 0});
  std::vector<uint8_t> three{1, 2, 3};
  EXPECT_FALSE(Feed(m, {0, Type::kData, 0, 1, 3}, three, kStart));
  std::vector<MachineEvent> events;
  // Draining here means HasStreamEvent below sees only what the reset raises.
  m.TakeEvents(events);
  Feed(m, {0, Type::kWindowUpdate, kFlagRST, 1, 0});
  EXPECT_EQ(s1->second->phase, StreamPhase::kReset);
  EXPECT_TRUE(HasStreamEvent(m, s1->second));
  EXPECT_EQ(m.NumStreams(), 1u);
  EXPECT_EQ(s1->second->buf.size(), 3u) << "bytes that came before the reset can still be read";
  // Data for the reset stream is read and dropped; the other stream goes on.
  auto late = m.OnHeader({0, Type::kData, 0, 1, 3}, kStart);
  ASSERT_TRUE(std::holds_alternative<Machine::Admit>(late));
  EXPECT_EQ(std::get<Machine::Admit>(late).payload, Machine::Payload::kDiscard);
  std::vector<uint8_t> two{9, 8};
  EXPECT_FALSE(Feed(m, {0, Type::kData, 0, 3, 2}, two, kStart));
  EXPECT_EQ(s3->second->buf.size(), 2u);
  EXPECT_FALSE(m.IsShutdown());
}

TEST(YamuxMachineTest, GoAway) {
  {
    SCOPED_TRACE("the peer's");
    Machine m(Quiet(), true, kStart);
    // A normal go-away from the peer is not a fault: it only stops new opens.
    EXPECT_FALSE(Feed(m, {0, Type::kGoAway, 0, 0, kGoAwayNormal}));
    EXPECT_TRUE(m.RemoteGoAway());
    auto s = m.OpenStream(kStart);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "remote end is not accepting connections");
    EXPECT_FALSE(m.IsShutdown());
  }
  {
    SCOPED_TRACE("our own");
    Machine m(Quiet(), false, kStart);
    // Our own go-away is queued, so GoAway returns a real queue position.
    EXPECT_NE(m.GoAway(), kNotQueued);
    EXPECT_EQ(TakeHeaders(m), (std::vector<Header>{{0, Type::kGoAway, 0, 0, kGoAwayNormal}}));
    // A SYN that arrives after our go-away is answered with an RST and never reaches the accept
    // queue.
    EXPECT_FALSE(Feed(m, {0, Type::kWindowUpdate, kFlagSYN, 1, 0}));
    EXPECT_EQ(TakeHeaders(m), (std::vector<Header>{{0, Type::kWindowUpdate, kFlagRST, 1, 0}}));
    EXPECT_FALSE(m.HasIncoming());
  }
}

TEST(YamuxMachineTest, ServerResetsStreamsBeyondItsBacklog) {
  Config cfg = Quiet();
  cfg.accept_backlog = 1;
  Machine m(cfg, false, kStart);
  // With a backlog of 1, stream 1 fills the accept queue, and stream 3's SYN is reset at once.
  Feed(m, {0, Type::kWindowUpdate, kFlagSYN, 1, 0});
  Feed(m, {0, Type::kWindowUpdate, kFlagSYN, 3, 0});
  EXPECT_EQ(TakeHeaders(m), (std::vector<Header>{{0, Type::kWindowUpdate, kFlagRST, 3, 0}}));
  auto s = m.Accept(kStart);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->first, 1u);
  // The server acknowledges a stream only when it is accepted, not when its SYN arrives.
  EXPECT_EQ(TakeHeaders(m), (std::vector<Header>{{0, Type::kWindowUpdate, kFlagACK, 1, 0}}));
  EXPECT_FALSE(m.Accept(kStart));
}

TEST(YamuxMachineTest, PeerFaultsEndTheSession) {
  struct Case {
    const char* name;
    bool client;
    std::vector<Header> frames;  // the last one is the fault
    std::string reason;
    bool go_away;
  };
  // The client cases, which are a SYN to a client and go-away codes 1, 2 and 7, end the session
  // without sending our own go-away. The server cases end it with a protocol-error go-away.
  const Case cases[] = {
      {"both clients", true, {{0, Type::kWindowUpdate, kFlagSYN, 1, 0}}, "both yamux endpoints are clients", false},
      {"remote protocol error", true, {{0, Type::kGoAway, 0, 0, 1}}, "yamux protocol error", false},
      {"remote internal error", true, {{0, Type::kGoAway, 0, 0, 2}}, "remote yamux internal error", false},
      {"unknown go-away", true, {{0, Type::kGoAway, 0, 0, 7}}, "unexpected go away received", false},
      {"duplicate stream",
       false,
       {{0, Type::kWindowUpdate, kFlagSYN, 1, 0}, {0, Type::kWindowUpdate, kFlagSYN, 1, 0}},
       "duplicate stream initiated",
       true},
      {"FIN twice",
       false,
       {{0, Type::kWindowUpdate, kFlagSYN | kFlagFIN, 1, 0}, {0, Type::kWindowUpdate, kFlagFIN, 1, 0}},
       "unexpected flag",
       true},
      {"beyond the window",
       false,
       {{0, Type::kWindowUpdate, kFlagSYN, 1, 0}, {0, Type::kData, 0, 1, kInitialStreamWindow + 1}},
       "recv window exceeded",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(Quiet(), c.client, kStart);
    // Every frame before the last must be accepted cleanly.
    for (size_t i = 0; i + 1 < c.frames.size(); ++i) ASSERT_FALSE(Feed(m, c.frames[i]));
    // Clears whatever the earlier frames queued, so `sent` below holds only what the fault
    // produced.
    TakeFrames(m);
    // A fault can surface at the header or only when the frame is applied, so both steps are
    // tried. No payload bytes are read for the last frame, so OnFrame gets an empty piece.
    auto admitted = m.OnHeader(c.frames.back(), kStart);
    std::optional<Fault> fault;
    if (auto* f = std::get_if<Fault>(&admitted)) {
      fault = *f;
    } else if (auto& a = std::get<Machine::Admit>(admitted); a.stream) {
      fault = m.OnFrame(c.frames.back(), a.stream, Piece());
    }
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->err.Text(), c.reason);
    EXPECT_EQ(fault->go_away, c.go_away);
    auto sent = TakeHeaders(m);
    if (c.go_away) {
      EXPECT_EQ(sent, (std::vector<Header>{{0, Type::kGoAway, 0, 0, kGoAwayProtocolError}}));
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
}

// The receiver's window: the opening grants what the configuration adds
// to the initial window, reads grant it back, and data beyond what was
// granted is a fault.
TEST(YamuxMachineTest, ReceiveWindowIsGrantedAndEnforced) {
  Config cfg = Quiet();
  cfg.max_stream_window_size = 1 << 20;
  Machine m(cfg, true, kStart);
  auto s = m.OpenStream(kStart);
  ASSERT_TRUE(s);
  // A 1 MiB maximum grants 768 KiB in the SYN on top of the initial window, so the initial window
  // is 1 MiB − 768 KiB = 256 KiB.
  EXPECT_EQ(TakeHeaders(m), (std::vector<Header>{{0, Type::kWindowUpdate, kFlagSYN, 1, 768 * 1024}}));
  std::vector<uint8_t> chunk(1 << 20, 0x55);
  // Exactly 1 MiB, initial plus granted, fits without a fault.
  EXPECT_FALSE(Feed(m, {0, Type::kData, kFlagACK, 1, 1 << 20}, chunk, kStart));
  std::vector<uint8_t> out(200 * 1024);
  EXPECT_EQ(m.Read(1, *s->second, out, kStart), out.size());
  // Reading 200 KiB hands those 200 KiB straight back to the peer as a window update.
  EXPECT_EQ(TakeHeaders(m), (std::vector<Header>{{0, Type::kWindowUpdate, 0, 1, 200 * 1024}}));
  // After the read, the peer may send 200 KiB, so one byte more is refused at the header.
  auto beyond = m.OnHeader({0, Type::kData, 0, 1, 200 * 1024 + 1}, kStart);
  ASSERT_TRUE(std::holds_alternative<Fault>(beyond));
  EXPECT_EQ(std::get<Fault>(beyond).err.Text(), "recv window exceeded");
}

// Two machines carry megabytes each way through their windows, the
// receiver reading in small pieces: the sender never sends beyond what
// was granted and every byte arrives in order.
TEST(YamuxMachineTest, TransferThroughTheWindowsOnVirtualTime) {
  // The loop runs once with only the initial window and once with a 1 MiB window.
  for (uint32_t window : {kInitialStreamWindow, uint32_t(1 << 20)}) {
    SCOPED_TRACE(window);
    Config cfg = Quiet();
    cfg.max_stream_window_size = window;
    Wire w(cfg, cfg);
    auto a = w.a.OpenStream(w.now);
    ASSERT_TRUE(a);
    w.Pump();
    auto b = w.b.Accept(w.now);
    ASSERT_TRUE(b);
    // The sizes are multiples of neither the window nor the 33333-byte read buffer, so last pieces
    // come out partial.
    std::vector<uint8_t> up((1 << 20) + 7), down(700001);
    // Position-dependent patterns make any reordering or loss fail the final comparison.
    for (size_t i = 0; i < up.size(); ++i) up[i] = uint8_t(i * 31 + (i >> 12));
    for (size_t i = 0; i < down.size(); ++i) down[i] = uint8_t(i * 7 + 1);
    std::vector<uint8_t> got_up, got_down, buf(33333);
    size_t sent_up = 0, sent_down = 0;
    // The round cap stops a stalled transfer; otherwise the loop ends once both directions have
    // arrived whole.
    for (int round = 0; round < 100000 && (got_up.size() < up.size() || got_down.size() < down.size()); ++round) {
      // SendData returns how much it queued, which can be less than asked, and `sent_up` advances
      // only by that.
      if (sent_up < up.size() && a->second->send.window() > 0)
        sent_up += w.a.SendData(a->first, *a->second, std::span(up).subspan(sent_up), w.now);
      if (sent_down < down.size() && b->second->send.window() > 0)
        sent_down += w.b.SendData(b->first, *b->second, std::span(down).subspan(sent_down), w.now);
      w.Pump();  // a fault (data beyond a window) fails here
      // A receiver's unread buffer never exceeds its window, since the sender keeps within what
      // was granted.
      ASSERT_LE(b->second->buf.size(), window);
      ASSERT_LE(a->second->buf.size(), window);
      auto read = [&](Machine& m, uint32_t id, StreamState& ss, std::vector<uint8_t>& got) {
        const size_t n = m.Read(id, ss, buf, w.now);
        got.insert(got.end(), buf.begin(), buf.begin() + ptrdiff_t(n));
      };
      read(w.b, b->first, *b->second, got_up);
      read(w.a, a->first, *a->second, got_down);
      // This second Pump carries the window updates the reads just queued, reopening the senders'
      // windows for the next round.
      w.Pump();
    }
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);
  }
}

}  // namespace
}  // namespace brantel::yamux
