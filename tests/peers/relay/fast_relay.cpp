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
// to the other side's thread to be written, and the next message is read
// only once that write completed. So the two sides of a pair (the
// decryption of one and the encryption of the other) run on two cores.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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

// JSON string with the escapes JSON.stringify uses.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Appends one JSON object of the given members (already encoded values);
// members without a value are left out, as relay.js leaves out headers
// that were not sent.
void Log(const std::vector<std::pair<std::string, std::optional<std::string>>>& members) {
  if (options.log_file.empty()) return;
  std::string line = "{";
  for (const auto& [name, value] : members) {
    if (!value) continue;
    if (line.size() > 1) line += ",";
    line += Quote(name) + ":" + *value;
  }
  line += "}\n";
  std::lock_guard lock(log_mu);
  int fd = ::open(options.log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::optional<std::string> Header(const http::request<http::string_body>& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}
std::optional<std::string> Header(const http::request<http::string_body>& req, std::string_view name) {
  auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}
std::optional<std::string> Quoted(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return Quote(*v);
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
    route_ = Header(req, "X-Brantel-Route").value_or("");
    const auto route = Header(req, "X-Brantel-Route");
    const auto role = Header(req, "X-Brantel-Role");
    const auto protocol = Header(req, http::field::sec_websocket_protocol);
    Log({{"method", Quote(std::string(req.method_string()))},
         {"url", Quote(std::string(req.target()))},
         {"host", Quoted(Header(req, http::field::host))},
         {"authorization", Quoted(authorization)},
         {"route", Quoted(route)},
         {"role", Quoted(role)},
         {"protocol", Quoted(protocol)},
         {"extensions", Quoted(Header(req, http::field::sec_websocket_extensions))},
         {"version", Quoted(Header(req, http::field::sec_websocket_version))}});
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
    writes_.front().start(ws_, [self](beast::error_code) {
      self->writes_.pop_front();
      if (!self->writes_.empty()) self->StartWrite();
    });
  }

  std::shared_ptr<Conn> Peer() {
    std::lock_guard lock(routes_mu);
    return peer_.lock();
  }

  void ReadNext() {
    auto self = shared_from_this();
    in_.clear();
    reading_ = true;
    ws_.async_read(in_, [self](beast::error_code ec, size_t) { self->OnRead(ec); });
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
    // The peer writes the message on its own thread and hands the read
    // back once the write completed.
    std::weak_ptr<Conn> weak_self = shared_from_this();
    std::weak_ptr<Conn> weak_peer = peer;
    net::post(peer->ioc_, [weak_self, weak_peer] {
      auto p = weak_peer.lock();
      if (!p) return;
      p->Enqueue([weak_self](WsStream& ws, std::function<void(beast::error_code)> done) {
        auto s = weak_self.lock();
        if (!s) return done({});
        ws.async_write(s->in_.data(), [weak_self, done](beast::error_code wec, size_t) {
          done(wec);
          if (wec) return;
          if (auto back = weak_self.lock()) net::post(back->ioc_, [back] { back->ReadNext(); });
        });
      });
    });
  }

  // This side's read ended: it left, or its connection failed.
  void Left(beast::error_code ec) {
    const int code = ec == websocket::error::closed ? (ws_.reason().code ? ws_.reason().code : 1005) : 1006;
    Log({{"close", std::to_string(code)},
         {"reason", Quote(ec == websocket::error::closed ? std::string(ws_.reason().reason.data(), ws_.reason().reason.size()) : "")},
         {"route", Quote(route_)},
         {"role", Quote(role_)}});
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
  beast::flat_buffer in_;
  std::deque<Write> writes_;
  bool closing_ = false;
  bool reading_ = false;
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
