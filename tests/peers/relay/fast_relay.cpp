// Fast test relay: the normal path of relay.js (no misbehaviour switches)
// in C++ on Boost.Beast, for the benchmarks whose figures the Node relay's
// one thread would otherwise limit. A WebSocket server over TLS 1.3 on
// 127.0.0.1 that joins one waiting "admin" and one waiting "agent" per
// route, tells both with the paired marker, then copies binary messages
// between them; a paired pair frees the route for the next one.
//
//   brantel-test-fast-relay --cert F --key F --port-file F --token T [--log-file F]
//
// Every connection has its own io_context and thread, and only that thread
// touches its TLS and WebSocket state; a message read on one side is handed
// to the other side's thread to be written. So the two sides of a pair (the
// decryption of one and the encryption of the other) run on two cores. A
// side reads ahead by at most kInFlight messages whose writes have not
// completed: waiting for each write before the next read would add two
// thread hand-offs to every message, and those wait for the scheduler
// when the machine is busy.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

constexpr std::string_view kMarker = "Brantel-Paired-v1\n";
constexpr std::string_view kSubprotocol = "brantel-relay-v1";

struct Options {
  std::string cert, key, port_file, token, log_file;
};

Options options;
std::mutex log_mu;

// Appends one JSON line.
void Log(const nlohmann::ordered_json& entry) {
  if (options.log_file.empty()) return;
  const std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(log_mu);
  int fd = ::open(options.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

// A header by its field or its name; nullopt when it was not sent.
template <class Key>
std::optional<std::string> Header(const http::request<http::string_body>& req, Key key) {
  auto it = req.find(key);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}
using WsStream = websocket::stream<beast::ssl_stream<tcp::socket>>;

class Conn;

// route -> the waiting admin and agent
struct Slot {
  std::shared_ptr<Conn> admin, agent;
};
std::mutex routes_mu;
std::map<std::string, Slot> routes;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  explicit Conn(ssl::context& tls) : ws_(tcp::socket(ioc_), tls), guard_(net::make_work_guard(ioc_)) {}

  tcp::socket& Socket() { return beast::get_lowest_layer(ws_); }

  // The connection's thread: the upgrade, then its share of the pair.
  void Run() {
    if (!Upgrade()) guard_.reset();
    ioc_.run();
  }

 private:
  struct Write {
    std::function<void(WsStream&, std::function<void(beast::error_code)>)> start;
  };

  void Refuse(int status, std::string_view text) {
    const std::string body = std::string(text) + "\n";
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + std::string(text) +
                               "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body;
    beast::error_code ec;
    net::write(ws_.next_layer(), net::buffer(answer), ec);
    if (!ec) ws_.next_layer().shutdown(ec);
    Socket().close(ec);
  }

  // TLS, the HTTP request and its checks, the WebSocket upgrade; false
  // when the connection was refused or failed.
  bool Upgrade() {
    beast::error_code ec;
    Socket().set_option(tcp::no_delay(true), ec);
    ws_.next_layer().handshake(ssl::stream_base::server, ec);
    if (ec) {
      Socket().close(ec);
      return false;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(ws_.next_layer(), buffer, req, ec);
    if (ec) {
      Socket().close(ec);
      return false;
    }
    if (!websocket::is_upgrade(req)) {
      Refuse(426, "Upgrade Required");
      return false;
    }
    const auto authorization = Header(req, http::field::authorization);
    const auto route = Header(req, "X-Brantel-Route");
    route_ = route.value_or("");
    const auto role = Header(req, "X-Brantel-Role");
    const auto protocol = Header(req, http::field::sec_websocket_protocol);
    // Headers that were not sent are left out, as relay.js leaves them out.
    nlohmann::ordered_json entry = {{"method", std::string(req.method_string())}, {"url", std::string(req.target())}};
    auto add = [&entry](const char* name, const std::optional<std::string>& value) {
      if (value) entry[name] = *value;
    };
    add("host", Header(req, http::field::host));
    add("authorization", authorization);
    add("route", route);
    add("role", role);
    add("protocol", protocol);
    add("extensions", Header(req, http::field::sec_websocket_extensions));
    add("version", Header(req, http::field::sec_websocket_version));
    Log(entry);
    if (req.target() != "/v1/connect") return Refuse(404, "Not Found"), false;
    if (authorization != "Bearer " + options.token) return Refuse(401, "Unauthorized"), false;
    if (route_.empty()) return Refuse(400, "Bad Request"), false;
    role_ = role.value_or("");
    if (role_ != "admin" && role_ != "agent") return Refuse(403, "Forbidden"), false;
    // The route's slot is taken before the upgrade completes, so that a
    // second waiter that comes as soon as the first saw its answer meets
    // the conflict.
    if (!Join()) return Refuse(409, "Conflict"), false;
    bool offered = false;
    if (protocol) {
      std::string_view rest = *protocol;
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item == kSubprotocol) offered = true;
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
    ws_.set_option(websocket::stream_base::decorator([offered](websocket::response_type& res) {
      if (offered) res.set(http::field::sec_websocket_protocol, kSubprotocol);
    }));
    ws_.binary(true);
    ws_.auto_fragment(false);
    ws_.read_message_max(100 << 20);  // ws's default maximum payload
    ws_.accept(req, ec);
    if (ec) {
      Left(ec);
      return false;
    }
    // A waiting side keeps a read going, so that its leaving is seen.
    ReadNext();
    if (auto other = std::move(pair_with_)) {
      Paired();
      std::weak_ptr<Conn> weak_other = other;
      net::post(other->ioc_, [weak_other] {
        if (auto o = weak_other.lock()) o->Paired();
      });
    }
    return true;
  }

  // Waits at the route, or pairs with the one waiting there (then
  // pair_with_); false when one of this role already waits there.
  bool Join() {
    auto self = shared_from_this();
    std::lock_guard lock(routes_mu);
    Slot& slot = routes[route_];
    auto& mine = role_ == "admin" ? slot.admin : slot.agent;
    if (mine) return false;
    mine = self;
    if (slot.admin && slot.agent) {
      // A paired pair leaves the route free, so that the next Admin and
      // Agent can meet there while this pair goes on.
      pair_with_ = role_ == "admin" ? slot.agent : slot.admin;
      routes.erase(route_);
      peer_ = pair_with_;
      pair_with_->peer_ = self;
    }
    return true;
  }

  void Paired() {
    Enqueue([](WsStream& ws, std::function<void(beast::error_code)> done) {
      ws.async_write(net::buffer(kMarker), [done](beast::error_code ec, size_t) { done(ec); });
    });
  }

  // Writes run one at a time, in the order they came.
  void Enqueue(std::function<void(WsStream&, std::function<void(beast::error_code)>)> start) {
    writes_.push_back(Write{std::move(start)});
    if (writes_.size() == 1) StartWrite();
  }
  void StartWrite() {
    auto self = shared_from_this();
    // The TLS layer sends each record of a message on its own; corked, the
    // message leaves in as few segments as it fills, so that the receiver
    // wakes once for it rather than once per record.
    Cork(true);
    writes_.front().start(ws_, [self](beast::error_code) {
      self->Cork(false);
      self->writes_.pop_front();
      if (!self->writes_.empty()) self->StartWrite();
    });
  }

  void Cork(bool on) {
    const int v = on ? 1 : 0;
    (void)::setsockopt(Socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  }

  std::shared_ptr<Conn> Peer() {
    std::lock_guard lock(routes_mu);
    return peer_.lock();
  }

  void ReadNext() {
    if (ended_ || in_flight_ == kInFlight) return;  // else the next completed write reads on
    auto self = shared_from_this();
    beast::flat_buffer& in = in_[next_];
    in.clear();
    reading_ = true;
    ws_.async_read(in, [self](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    reading_ = false;
    std::shared_ptr<Conn> peer = Peer();
    if (ec) {
      Left(ec);
      return;
    }
    // A message before the pairing has nobody to go to.
    if (!peer) {
      ReadNext();
      return;
    }
    // The peer writes the message on its own thread and gives its buffer
    // back once the write completed; writes complete in the order of the
    // reads, so the buffers come back in turn.
    beast::flat_buffer* in = &in_[next_];
    next_ = (next_ + 1) % kInFlight;
    ++in_flight_;
    // The message's buffer lives in this side, which therefore stays until
    // the peer wrote it, also when this side has left meanwhile.
    std::weak_ptr<Conn> weak_peer = peer;
    net::post(peer->ioc_, [reader = shared_from_this(), weak_peer, in] {
      auto p = weak_peer.lock();
      if (!p) return;
      p->Enqueue([reader, in](WsStream& ws, std::function<void(beast::error_code)> done) {
        ws.async_write(in->data(), [reader, done](beast::error_code wec, size_t) {
          done(wec);
          if (wec) return;
          std::weak_ptr<Conn> weak_reader = reader;
          net::post(reader->ioc_, [weak_reader] {
            auto back = weak_reader.lock();
            if (!back) return;
            const bool waiting = back->in_flight_-- == kInFlight && !back->reading_;
            if (waiting) back->ReadNext();
          });
        });
      });
    });
    ReadNext();
  }

  // This side's read ended: it left, or its connection failed.
  void Left(beast::error_code ec) {
    ended_ = true;
    const int code = ec == websocket::error::closed ? (ws_.reason().code ? ws_.reason().code : 1005) : 1006;
    Log({{"close", code},
         {"reason", ec == websocket::error::closed
                        ? std::string(ws_.reason().reason.data(), ws_.reason().reason.size())
                        : std::string()},
         {"route", route_},
         {"role", role_}});
    std::shared_ptr<Conn> peer;
    {
      std::lock_guard lock(routes_mu);
      auto it = routes.find(route_);
      if (it != routes.end()) {
        auto& mine = role_ == "admin" ? it->second.admin : it->second.agent;
        if (mine.get() == this) mine.reset();
        if (!it->second.admin && !it->second.agent) routes.erase(it);
      }
      peer = peer_.lock();
    }
    if (ec != websocket::error::closed) {
      beast::error_code ignored;
      Socket().close(ignored);
    }
    if (peer) {
      std::weak_ptr<Conn> weak_peer = peer;
      net::post(peer->ioc_, [weak_peer] {
        if (auto p = weak_peer.lock()) p->ClosePeerLeft();
      });
    }
    guard_.reset();
  }

  void ClosePeerLeft() {
    if (closing_) return;
    closing_ = true;
    auto self = shared_from_this();
    Enqueue([self](WsStream& ws, std::function<void(beast::error_code)> done) {
      ws.async_close(websocket::close_reason(websocket::close_code::normal, "peer left"),
                     [self, done](beast::error_code ec) {
                       done(ec);
                       // A side waiting for its peer's write has no read
                       // to end with: the close ends it.
                       if (!self->reading_) self->guard_.reset();
                     });
    });
  }

  net::io_context ioc_{1};
  WsStream ws_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::string route_, role_;
  std::weak_ptr<Conn> peer_;  // under routes_mu
  std::shared_ptr<Conn> pair_with_;
  static constexpr size_t kInFlight = 4;
  std::array<beast::flat_buffer, kInFlight> in_;
  size_t next_ = 0, in_flight_ = 0;
  std::deque<Write> writes_;
  bool closing_ = false;
  bool reading_ = false;
  bool ended_ = false;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "brantel-test-fast-relay: %s\n", why.c_str());
  std::exit(2);
}

void WritePort(unsigned short port) {
  // Atomically, so the test never reads half a number.
  const std::string tmp = options.port_file + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) Usage("cannot write " + tmp + ": " + std::strerror(errno));
  std::fprintf(f, "%u", port);
  std::fclose(f);
  if (std::rename(tmp.c_str(), options.port_file.c_str()) != 0)
    Usage("cannot rename " + tmp + ": " + std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) Usage("missing value for " + a);
    const std::string v = argv[++i];
    if (a == "--cert") options.cert = v;
    else if (a == "--key") options.key = v;
    else if (a == "--port-file") options.port_file = v;
    else if (a == "--token") options.token = v;
    else if (a == "--log-file") options.log_file = v;
    else Usage("unknown switch " + a);
  }
  if (options.cert.empty() || options.key.empty() || options.port_file.empty() || options.token.empty())
    Usage("--cert, --key, --port-file and --token are required");

  // SIGTERM and SIGINT end the relay; one thread waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  std::thread([stop] {
    int sig = 0;
    sigwait(&stop, &sig);
    std::_Exit(0);
  }).detach();
  // A test that dies without stopping its relay (a crash, a time-out kill)
  // must not leave the relay running: end once the starting process is gone.
  const pid_t parent = getppid();
  std::thread([parent] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (::kill(parent, 0) != 0 && errno == ESRCH) std::_Exit(0);
    }
  }).detach();

  ssl::context tls(ssl::context::tls_server);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_3_VERSION);
  boost::system::error_code ec;
  tls.use_certificate_chain_file(options.cert, ec);
  if (ec) Usage("certificate " + options.cert + ": " + ec.message());
  tls.use_private_key_file(options.key, ssl::context::pem, ec);
  if (ec) Usage("key " + options.key + ": " + ec.message());

  net::io_context accept_ioc;
  tcp::acceptor acceptor(accept_ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  WritePort(acceptor.local_endpoint().port());
  for (;;) {
    auto conn = std::make_shared<Conn>(tls);
    acceptor.accept(conn->Socket(), ec);
    if (ec) continue;
    std::thread([conn]() mutable {
      conn->Run();
      conn.reset();
    }).detach();
  }
}
