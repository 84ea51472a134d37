#include "internal/transport/ice/agent.h"

#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/transport/ice/internal.h"

namespace brantel::transport::icequic {

namespace {

// A wake-up descriptor: readable once signalled, until drained.
struct Wakeup {
  base::UniqueFd fd;
  void Signal() const {
    const uint64_t one = 1;
    ssize_t n = ::write(fd.Get(), &one, sizeof one);
    (void)n;  // a full counter is still readable
  }
  void Drain() const {
    uint64_t v;
    ssize_t n = ::read(fd.Get(), &v, sizeof v);
    (void)n;
  }
};

Result<std::shared_ptr<Wakeup>> NewWakeup(std::string_view what) {
  auto w = std::make_shared<Wakeup>();
  w->fd = base::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!w->fd.Valid()) return base::Fail(base::ErrnoError(errno, std::string(what) + ": eventfd"));
  return w;
}

// Datagrams waiting in a path beyond this are dropped, as a full socket
// buffer would drop them.
constexpr size_t kPathQueueLimit = 4096;
// Buffers of datagrams already read, kept for the next ones.
constexpr size_t kSpareBuffers = 256;

uint64_t RandomTieBreaker() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v);
  return v;
}

// Random ICE credentials of ice-chars: a user name fragment of 16 and a
// password of 32 characters (RFC 8445 asks for at least 4 and 22).
std::string RandomICEString(size_t length) {
  static constexpr std::string_view kIceChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> raw(length);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
  std::string out(length, 'A');
  for (size_t i = 0; i < length; ++i) out[i] = kIceChars[raw[i] & 63];  // 64 characters: no bias
  return out;
}

}  // namespace

// The selected pair as a datagram path. The agent's thread queues the
// pair's non-STUN datagrams here; writes go straight to the pair's socket.
class SelectedPath final : public DatagramPath {
 public:
  SelectedPath(std::weak_ptr<Agent::Core> agent, std::shared_ptr<UDPPath> socket, AddrPort remote,
               std::shared_ptr<Wakeup> readable)
      : agent_(std::move(agent)), socket_(std::move(socket)), remote_(Normalize(remote)), readable_(std::move(readable)) {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    done_ = ctx;
    end_ = cancel;
  }
  ~SelectedPath() override { end_(); }

  // From the agent's thread. The descriptor is signalled when the queue
  // stops being empty and drained when the reader empties it, so that a
  // busy path costs one hand-off per batch the reader takes, not one per
  // datagram; buffers the reader is done with are used again.
  void Push(std::span<const uint8_t> d, const AddrPort& from) {
    std::lock_guard lock(mu_);
    if (closed_ || queue_.size() >= kPathQueueLimit) return;
    std::vector<uint8_t> data;
    if (!spare_.empty()) {
      data = std::move(spare_.back());
      spare_.pop_back();
    }
    data.assign(d.begin(), d.end());
    queue_.emplace_back(std::move(data), from);
    if (queue_.size() == 1) readable_->Signal();
  }
  void End() { end_(); }
  const AddrPort& RemoteAddr() const { return remote_; }
  const UDPPath& Socket() const { return *socket_; }

  int Descriptor() const override { return readable_->fd.Get(); }
  Result<std::optional<size_t>> ReadFrom(std::span<uint8_t> buf, AddrPort& from) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(base::ErrClosed());
    while (!queue_.empty()) {
      auto [data, source] = std::move(queue_.front());
      queue_.pop_front();
      if (queue_.empty()) readable_->Drain();
      const size_t n = data.size();
      const bool fits = n <= buf.size();  // a larger one than the reader takes is dropped
      if (fits) std::copy(data.begin(), data.end(), buf.begin());
      if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(data));
      if (!fits) continue;
      from = source;
      return std::optional<size_t>(n);
    }
    // Empty: the descriptor was drained when the last datagram was taken.
    return std::optional<size_t>();
  }
  Status WriteTo(std::span<const uint8_t> datagram, const AddrPort& to) override {
    if (closed_) return base::Fail(base::ErrClosed());
    return socket_->WriteTo(datagram, to);
  }
  Status WriteSegments(std::span<const uint8_t> datagrams, size_t segment, const AddrPort& to) override {
    if (closed_) return base::Fail(base::ErrClosed());
    return socket_->WriteSegments(datagrams, segment, to);
  }
  std::optional<AddrPort> Remote() const override {
    if (closed_) return std::nullopt;
    return remote_;
  }
  AddrPort Local() const override { return socket_->Local(); }
  base::Context Done() const override { return done_; }
  void Close() override;

 private:
  std::weak_ptr<Agent::Core> agent_;
  std::shared_ptr<UDPPath> socket_;
  const AddrPort remote_;
  std::shared_ptr<Wakeup> readable_;
  base::Context done_;
  base::CancelFunc end_;
  std::mutex mu_;
  std::deque<std::pair<std::vector<uint8_t>, AddrPort>> queue_;  // under mu_
  std::vector<std::vector<uint8_t>> spare_;                        // under mu_
  std::atomic<bool> closed_ = false;
};

struct Agent::Core : std::enable_shared_from_this<Agent::Core> {
  AgentConfig config;
  std::string ufrag, password;
  std::shared_ptr<Wakeup> wake;
  // Owner of the clock timers: reset on Close so that none fires after.
  std::shared_ptr<int> timer_owner = std::make_shared<int>(0);
  std::thread thread;
  std::once_flag close_once;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Under mu:
  std::unique_ptr<AgentMachine> machine;
  bool stop = false;
  bool gathering = false;
  bool checks_started = false;
  std::shared_ptr<SelectedPath> path;
  std::optional<CandidatePair> selected;
  TimePoint scheduled = TimePoint::max();

  void Run();
  bool ReadSocket(size_t i, std::vector<uint8_t>& buf);
  void Dispatch(std::vector<AgentEvent> events);
  Status Connect(bool controlling, std::string remote_ufrag, std::string remote_password);
  Result<std::shared_ptr<DatagramPath>> Wait(const base::Context& ctx);
  void Close();
};

void SelectedPath::Close() {
  if (closed_.exchange(true)) return;
  end_();
  {
    std::lock_guard lock(mu_);
    queue_.clear();
  }
  if (auto agent = agent_.lock()) agent->Close();
}

Result<std::unique_ptr<Agent>> Agent::New(AgentConfig config) {
  if (config.sockets.empty()) return base::Fail("ICE agent needs at least one socket");
  std::optional<size_t> primary;
  for (size_t i = 0; i < config.sockets.size(); ++i)
    if (config.primary && config.sockets[i] == config.primary) primary = i;
  if (config.primary && !primary) return base::Fail("ICE primary socket is not one of the agent's sockets");

  auto core = std::make_shared<Core>();
  auto wake = NewWakeup("ice agent");
  if (!wake) return base::Fail(wake.error());
  core->wake = *wake;
  core->ufrag = RandomICEString(16);
  core->password = RandomICEString(32);
  if (core->ufrag.empty() || core->password.empty()) return base::Fail("ICE agent: random source failed");

  AgentMachine::Config mc;
  mc.ufrag = core->ufrag;
  mc.password = core->password;
  mc.tie_breaker = RandomTieBreaker();
  for (const auto& s : config.sockets) mc.sockets.push_back(s->Local());
  mc.primary = primary;
  for (const auto& uri : config.stun) mc.stun_servers.push_back(AddrPort{uri.IP, uri.Port});
  mc.networks = config.networks;
  mc.local_filter = config.local_filter;
  mc.remote_filter = config.remote_filter;
  mc.settings = config.settings;
  core->machine = std::make_unique<AgentMachine>(std::move(mc));
  core->config = std::move(config);
  // The thread keeps the core alive while it runs.
  core->thread = std::thread([core] { core->Run(); });
  return std::unique_ptr<Agent>(new Agent(core));
}

Agent::~Agent() { Close(); }

const std::string& Agent::LocalUfrag() const { return core_->ufrag; }
const std::string& Agent::LocalPassword() const { return core_->password; }

Status Agent::GatherCandidates() {
  {
    std::lock_guard lock(core_->mu);
    if (core_->stop) return base::Fail(base::ErrClosed());
    if (core_->gathering) return base::Ok();
    core_->gathering = true;
    core_->machine->StartGathering(core_->config.clock->Now());
  }
  core_->wake->Signal();
  return base::Ok();
}

Status Agent::AddRemoteCandidate(const Candidate& c) {
  Status st;
  {
    std::lock_guard lock(core_->mu);
    if (core_->stop) return base::Fail(base::ErrClosed());
    st = core_->machine->AddRemoteCandidate(c, core_->config.clock->Now());
  }
  core_->wake->Signal();
  return st;
}

Status Agent::Core::Connect(bool controlling, std::string remote_ufrag, std::string remote_password) {
  {
    std::lock_guard lock(mu);
    if (stop) return base::Fail(base::ErrClosed());
    if (checks_started) return base::Fail("ICE connectivity checks already started");
    checks_started = true;
    machine->StartChecks(controlling, std::move(remote_ufrag), std::move(remote_password), config.clock->Now());
  }
  wake->Signal();
  return base::Ok();
}

Result<std::shared_ptr<DatagramPath>> Agent::Core::Wait(const base::Context& ctx) {
  std::weak_ptr<Core> weak = weak_from_this();
  auto stop_wait = base::AfterFunc(ctx, [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu);
      self->cv.notify_all();
    }
  });
  std::unique_lock lock(mu);
  for (;;) {
    if (path && machine->State() != ConnectionState::kFailed) {
      stop_wait.Stop();
      return std::shared_ptr<DatagramPath>(path);
    }
    if (machine->State() == ConnectionState::kFailed) {
      stop_wait.Stop();
      return base::Fail(machine->FailureReason());
    }
    if (stop) {
      stop_wait.Stop();
      return base::Fail(base::ErrClosed());
    }
    if (auto err = ctx.Err()) return base::Fail(*err);
    cv.wait(lock);
  }
}

Result<std::shared_ptr<DatagramPath>> Agent::Dial(const base::Context& ctx, std::string remote_ufrag,
                                                  std::string remote_password) {
  if (auto st = core_->Connect(true, std::move(remote_ufrag), std::move(remote_password)); !st)
    return base::Fail(st.error());
  return core_->Wait(ctx);
}

Result<std::shared_ptr<DatagramPath>> Agent::Accept(const base::Context& ctx, std::string remote_ufrag,
                                                    std::string remote_password) {
  if (auto st = core_->Connect(false, std::move(remote_ufrag), std::move(remote_password)); !st)
    return base::Fail(st.error());
  return core_->Wait(ctx);
}

std::optional<CandidatePair> Agent::Selected() const {
  std::lock_guard lock(core_->mu);
  return core_->selected;
}

ConnectionState Agent::State() const {
  std::lock_guard lock(core_->mu);
  return core_->machine->State();
}

void Agent::Close() { core_->Close(); }

void Agent::Core::Close() {
  std::call_once(close_once, [this] {
    std::shared_ptr<SelectedPath> ended;
    {
      std::lock_guard lock(mu);
      stop = true;
      machine->Close();
      ended = std::move(path);
      timer_owner.reset();
      cv.notify_all();
    }
    wake->Signal();
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // a callback closed us: the thread ends by itself
    } else if (thread.joinable()) {
      thread.join();
    }
    if (ended) ended->End();
  });
}

void Agent::Core::Dispatch(std::vector<AgentEvent> events) {
  for (auto& e : events) {
    switch (e.kind) {
      case AgentEvent::Kind::kCandidate:
        if (config.on_candidate) config.on_candidate(e.candidate);
        break;
      case AgentEvent::Kind::kGatheringDone:
        if (config.on_candidate) config.on_candidate(std::nullopt);
        break;
      case AgentEvent::Kind::kSelected: {
        std::shared_ptr<SelectedPath> old;
        {
          std::lock_guard lock(mu);
          if (stop) return;
          auto readable = NewWakeup("ice path");
          if (!readable) continue;  // no descriptor for a path: this pair stays unused
          old = std::move(path);
          path = std::make_shared<SelectedPath>(weak_from_this(), config.sockets[e.pair.socket],
                                                e.pair.remote.Endpoint(), *readable);
          selected = e.pair;
          cv.notify_all();
        }
        // A changed pair ends the path that ran over the old one.
        if (old) old->End();
        if (config.on_selected) config.on_selected(e.pair);
        break;
      }
      case AgentEvent::Kind::kState:
        if (e.state == ConnectionState::kFailed || e.state == ConnectionState::kClosed) {
          std::shared_ptr<SelectedPath> ended;
          {
            std::lock_guard lock(mu);
            ended = path;
            cv.notify_all();
          }
          if (ended) ended->End();
        }
        break;
    }
  }
}

bool Agent::Core::ReadSocket(size_t i, std::vector<uint8_t>& buf) {
  // A bounded batch per socket, so that one busy socket cannot starve the
  // timers and the others; and whatever of a coalesced arrival is left, as
  // polling would not show it.
  for (int n = 0; n < 64 || config.sockets[i]->Pending(); ++n) {
    AddrPort from;
    auto got = config.sockets[i]->ReadFrom(buf, from);
    if (!got) return false;  // closed by its owner, or broken
    if (!*got) return true;
    const std::span<const uint8_t> d(buf.data(), **got);
    if (stun::IsSTUN(d)) {
      std::lock_guard lock(mu);
      machine->HandleSTUN(i, from, d, config.clock->Now());
      continue;
    }
    std::shared_ptr<SelectedPath> p;
    {
      std::lock_guard lock(mu);
      if (path && selected && selected->socket == i && Normalize(from) == path->RemoteAddr()) {
        p = path;
        machine->NoteTraffic(config.clock->Now());
      }
    }
    if (p) p->Push(d, Normalize(from));
    // Anything else is not ours to take: dropped.
  }
  return true;
}

void Agent::Core::Run() {
  std::vector<pollfd> fds;
  for (const auto& s : config.sockets) fds.push_back(pollfd{s->Descriptor(), POLLIN, 0});
  fds.push_back(pollfd{wake->fd.Get(), POLLIN, 0});
  std::vector<uint8_t> buf(65536);
  const base::SteadyClock* clock = config.clock;
  for (;;) {
    std::vector<Transmit> out;
    std::vector<AgentEvent> events;
    TimePoint next;
    {
      std::lock_guard lock(mu);
      if (stop) return;
      const TimePoint now = clock->Now();
      if (now >= machine->NextWake()) machine->Tick(now);
      out = machine->TakeTransmits();
      events = machine->TakeEvents();
      next = machine->NextWake();
    }
    for (const auto& t : out) (void)config.sockets[t.socket]->WriteTo(t.data, t.to);
    Dispatch(std::move(events));
    {
      std::lock_guard lock(mu);
      if (stop) return;
      if (next != TimePoint::max() && next != scheduled) {
        scheduled = next;
        std::weak_ptr<Wakeup> w = wake;
        clock->CallAt(next, timer_owner, [w] {
          if (auto wk = w.lock()) wk->Signal();
        });
      }
    }
    for (auto& f : fds) f.revents = 0;
    int rc = ::poll(fds.data(), fds.size(), -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;  // nothing sensible is left to do; Close still works
    }
    if (fds.back().revents) wake->Drain();
    for (size_t i = 0; i + 1 < fds.size(); ++i) {
      // A socket that can no longer be read is left out of the poll.
      if (fds[i].revents && !ReadSocket(i, buf)) fds[i].fd = -1;
    }
  }
}

}  // namespace brantel::transport::icequic
