/*
 * Tests the AI-authorization client: Validate's per-operation request rules, readEndpoint's
 * refusals of the endpoint file and its socket, and CallEndpoint's whole exchange against a
 * one-shot server on a Unix socket. EndpointTest gives each test a private temporary directory
 * holding endpoint.json and access.sock. serve starts the listener, writes a unix endpoint file
 * and answers one connection from a thread. call runs CallEndpoint and then joins that thread, so
 * received_ is complete before a test reads it. expectDenied checks the structured Error record
 * that CallEndpoint returns when the endpoint cannot be used.
 */
#include "internal/aiauth/endpoint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/aiauth/internal.h"
#include "internal/base/context.h"
#include "internal/netio/socket.h"

namespace brantel::aiauth {
namespace {

namespace fs = std::filesystem;

// 64 hexadecimal characters, the length and alphabet a SHA-256 hex string needs.
const std::string kHash(64, 'a');

// The default target is "dev-1"; pass "" for devices, which refuses any target.
Request req(std::string op, std::string instance = "dev-1") {
  Request r;
  r.Operation = std::move(op);
  r.Instance = std::move(instance);
  return r;
}

TEST(Validate, OneRowPerMessage) {
  struct Case {
    const char* name;
    Request r;
    const char* error;  // nullptr: valid
  };
  // Takes the request by value, lets fn edit the copy and returns it, so each table row can build
  // its own request inline.
  auto with = [](Request r, auto fn) {
    fn(r);
    return r;
  };
  // Each error row breaks exactly one rule and gives the exact message. Limits are tested at the
  // edge: a timeout of 1800 passes but 1801 fails. Content of 2097153 bytes is 2 MiB plus one,
  // data of 33554433 bytes is 32 MiB plus one, and a path of 4097 characters or an instance of 257
  // characters is refused. An ApprovalID holding a NUL still passes.
  const Case cases[] = {
      {"devices", req("devices", ""), nullptr},
      {"exec", with(req("exec"), [](Request& r) { r.Argv = {"ls", "-l"}; }), nullptr},
      {"write", with(req("file.write"), [](Request& r) { r.Path = "/x"; r.Content = "hi"; r.ExpectedSHA256 = kHash; }), nullptr},
      {"upload", with(req("file.upload"), [](Request& r) { r.Path = "/x"; r.Data = {1, 2}; r.Overwrite = true; }), nullptr},
      {"approval is not examined", with(req("inspect"), [](Request& r) { r.ApprovalID = std::string(1, '\0'); }), nullptr},
      {"timeout 1800", with(req("inspect"), [](Request& r) { r.TimeoutSeconds = 1800; }), nullptr},
      {"timeout over", with(req("inspect"), [](Request& r) { r.TimeoutSeconds = 1801; }), "timeout must be 1\u20131800 seconds"},
      {"timeout negative", with(req("inspect"), [](Request& r) { r.TimeoutSeconds = -1; }), "timeout must be 1\u20131800 seconds"},
      {"instance too long", req("inspect", std::string(257, 'i')), "invalid device or path"},
      {"path too long", with(req("file.list"), [](Request& r) { r.Path = std::string(4097, 'p'); }), "invalid device or path"},
      {"path with NUL", with(req("file.list"), [](Request& r) { r.Path = std::string("/a\0b", 4); }), "invalid device or path"},
      {"path not UTF-8", with(req("file.list"), [](Request& r) { r.Path = "/\xc3\x28"; }), "invalid device or path"},
      {"unknown operation", req("shell"), "operation is not available through AI authorization"},
      {"devices with a target", req("devices", "dev-1"), "devices does not accept a target"},
      {"no instance", req("inspect", ""), "exact device instance required"},
      {"exec without arguments", req("exec"), "exec requires 1\u201364 arguments"},
      {"exec with 65 arguments", with(req("exec"), [](Request& r) { r.Argv.assign(65, "x"); }), "exec requires 1\u201364 arguments"},
      {"exec first argument empty", with(req("exec"), [](Request& r) { r.Argv = {"", "x"}; }), "invalid command argument"},
      {"exec argument with NUL", with(req("exec"), [](Request& r) { r.Argv = {"ls", std::string("a\0", 2)}; }), "invalid command argument"},
      {"exec argument too long", with(req("exec"), [](Request& r) { r.Argv = {"ls", std::string(16385, 'a')}; }), "invalid command argument"},
      {"arguments elsewhere", with(req("inspect"), [](Request& r) { r.Argv = {"ls"}; }), "arguments only apply to exec"},
      {"file without path", req("file.read"), "file path required"},
      {"path elsewhere", with(req("inspect"), [](Request& r) { r.Path = "/x"; }), "path only applies to file operations"},
      {"content 2 MiB and one byte", with(req("file.write"), [](Request& r) { r.Path = "/x"; r.Content.assign(2097153, 'a'); }), "file exceeds transfer limit"},
      {"data 32 MiB and one byte", with(req("file.upload"), [](Request& r) { r.Path = "/x"; r.Data.assign(33554433, 1); }), "file exceeds transfer limit"},
      {"content with NUL", with(req("file.write"), [](Request& r) { r.Path = "/x"; r.Content = std::string("a\0", 2); }), "file write requires UTF-8 text without NUL bytes"},
      {"content not UTF-8", with(req("file.write"), [](Request& r) { r.Path = "/x"; r.Content = "\xff"; }), "file write requires UTF-8 text without NUL bytes"},
      {"data elsewhere", with(req("file.write"), [](Request& r) { r.Path = "/x"; r.Data = {1}; }), "binary data only applies to upload"},
      {"content elsewhere", with(req("file.upload"), [](Request& r) { r.Path = "/x"; r.Content = "a"; }), "content and expected hash only apply to write"},
      {"hash elsewhere", with(req("file.read"), [](Request& r) { r.Path = "/x"; r.ExpectedSHA256 = kHash; }), "content and expected hash only apply to write"},
      {"hash too short", with(req("file.write"), [](Request& r) { r.Path = "/x"; r.ExpectedSHA256 = "abcd"; }), "expected hash must be SHA-256"},
      {"hash not hexadecimal", with(req("file.write"), [](Request& r) { r.Path = "/x"; r.ExpectedSHA256 = std::string(64, 'g'); }), "expected hash must be SHA-256"},
      {"overwrite elsewhere", with(req("file.download"), [](Request& r) { r.Path = "/x"; r.Overwrite = true; }), "overwrite only applies to upload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Validate(c.r);
    if (c.error == nullptr) {
      // On an unexpected failure, the message shows which rule refused the request.
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

class EndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/aiauth-endpoint.XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then names the created directory.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/endpoint.json";
  }
  void TearDown() override {
    // The server thread uses listener_, so it is joined before the listener is destroyed.
    if (server_.joinable()) server_.join();
    listener_.reset();
    fs::remove_all(dir_);
  }

  std::string write(const std::string& path, const std::string& body, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary) << body;
    // chmod after creation gives the exact mode whatever the umask is, so modes such as 0644 can
    // be tested.
    chmod(path.c_str(), mode);
    return path;
  }
  std::string socketPath() const { return dir_ + "/access.sock"; }
  // The socket sits in the same directory as endpoint.json and is named access.sock, which is what
  // readEndpoint requires of a unix address.
  void unixEndpoint() { write(file_, R"({"network":"unix","address":")" + socketPath() + R"("})"); }

  // Listens on the endpoint's socket and answers one connection with
  // `answer` once the request's body has arrived; keeps what it read.
  void serve(std::string answer, mode_t mode = 0600) {
    // mode becomes the socket's permissions; readEndpoint accepts only modes without group or
    // other bits, such as the default 0600.
    auto l = netio::Listener::ListenUnix(socketPath(), mode);
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = std::move(*l);
    unixEndpoint();
    server_ = std::thread([this, answer = std::move(answer)] {
      auto c = listener_->Accept();
      if (!c) return;
      std::string in;
      uint8_t buf[4096];
      for (;;) {
        // Stops once the head has ended and Content-Length body bytes follow it. For example, with
        // Content-Length: 42 and the head ending at index 100, it stops at 146 bytes. stoul reads
        // the digits and stops at the \r.
        const size_t head = in.find("\r\n\r\n");
        if (head != std::string::npos) {
          const size_t cl = in.find("Content-Length: ");
          if (cl != std::string::npos && in.size() >= head + 4 + std::stoul(in.substr(cl + 16))) break;
        }
        auto n = (*c)->Read(buf);
        // A failed read, for example when the client closes, ends the loop with whatever has
        // arrived.
        if (!n) break;
        in.append(reinterpret_cast<char*>(buf), *n);
      }
      // Stored before answering. call joins the thread before the test looks at received_.
      received_ = in;
      const uint8_t* p = reinterpret_cast<const uint8_t*>(answer.data());
      (void)(*c)->Write(std::span<const uint8_t>(p, answer.size()));
      (void)(*c)->Close();
    });
  }

  base::Result<Response> call(const Request& r = req("devices", "")) {
    // "code-1" is sent as the "code" member of the request body.
    auto res = CallEndpoint(base::Background(), file_, "code-1", r);
    // Joining here means the server has finished and received_ is safe to read.
    if (server_.joinable()) server_.join();
    return res;
  }

  static std::string http200(const std::string& body) {
    // Content-Length is taken from the body, so the client reads exactly the body and no more.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  }

  std::string dir_;
  std::string file_;
  std::unique_ptr<netio::Listener> listener_;
  std::thread server_;
  std::string received_;
};

// CallEndpoint's denials are a structured Error that is non-retryable, with category authorization
// and code service_unavailable, whose message equals the error text.
void expectDenied(const base::Result<Response>& r, const std::string& message) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), message);
  const Error* e = base::As<Error>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Category, "authorization");
  EXPECT_EQ(e->Code, "service_unavailable");
  EXPECT_EQ(e->Message, message);
  EXPECT_FALSE(e->Retryable);
}

TEST_F(EndpointTest, ReadEndpointRefusals) {
  const std::string good = R"({"network":"tcp","address":"127.0.0.1:7000"})";
  struct Case {
    const char* name;
    std::string body;
    mode_t mode;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"tcp loopback", good, 0600, nullptr},
      {"mode 0644", good, 0644, "AI authorization file has unsafe type, permissions or size"},
      {"localhost", R"({"network":"tcp","address":"localhost:7000"})", 0600, "AI service must be loopback only"},
      {"any address", R"({"network":"tcp","address":"0.0.0.0:7000"})", 0600, "AI service must be loopback only"},
      {"no port", R"({"network":"tcp","address":"127.0.0.1:"})", 0600, "AI service must be loopback only"},
      {"no colon", R"({"network":"tcp","address":"127.0.0.1"})", 0600, "AI service must be loopback only"},
      {"socket in another directory", R"({"network":"unix","address":"/tmp/access.sock"})", 0600, "invalid AI socket"},
      {"other network", R"({"network":"udp","address":"127.0.0.1:7000"})", 0600, "invalid AI transport"},
      {"unknown member", R"({"network":"tcp","address":"127.0.0.1:7000","x":1})", 0600, "json: unknown field \"x\""},
      {"members differing in case", R"({"network":"tcp","Network":"tcp","address":"127.0.0.1:1"})", 0600, "duplicate JSON member"},
      {"too large", std::string(4097, ' ') + "{}", 0600, "AI authorization file has unsafe type, permissions or size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file_ is rewritten for each row.
    write(file_, c.body, c.mode);
    auto ep = readEndpoint(file_);
    if (c.error == nullptr) {
      ASSERT_TRUE(ep) << ep.error().Text();
      EXPECT_EQ(ep->Network, "tcp");
      EXPECT_EQ(ep->Address, "127.0.0.1:7000");
      continue;
    }
    ASSERT_FALSE(ep);
    EXPECT_EQ(ep.error().Text(), c.error);
    // CallEndpoint tells the user only to open the application.
    expectDenied(call(), "Open Pellicor to use AI authorization");
  }
}

TEST_F(EndpointTest, ReadEndpointLinksAndSockets) {
  const std::string real = write(dir_ + "/real.json", R"({"network":"tcp","address":"127.0.0.1:7000"})");
  // file_ becomes a link to a valid file; the link itself is still refused.
  ASSERT_EQ(symlink(real.c_str(), file_.c_str()), 0);
  auto ep = readEndpoint(file_);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Text(), "AI authorization file has unsafe type, permissions or size");
  expectDenied(call(), "Open Pellicor to use AI authorization");
  // Removed so that unixEndpoint writes a regular file in its place.
  fs::remove(file_);

  // No socket yet: the lstat error, unwrapped.
  unixEndpoint();
  ep = readEndpoint(file_);
  ASSERT_FALSE(ep);
  EXPECT_EQ(base::ErrnoOf(ep.error()), ENOENT);

  // A regular file in the socket's place, then a socket with group bits.
  write(socketPath(), "");
  ep = readEndpoint(file_);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Text(), "unsafe AI socket");
  fs::remove(socketPath());
  // 0660 leaves group bits on the socket, so it is refused.
  auto l = netio::Listener::ListenUnix(socketPath(), 0660);
  ASSERT_TRUE(l);
  ep = readEndpoint(file_);
  ASSERT_FALSE(ep);
  EXPECT_EQ(ep.error().Text(), "unsafe AI socket");
  expectDenied(call(), "Open Pellicor to use AI authorization");
  // Once the group bits are cleared, the same socket is accepted, and Address holds its full path.
  ASSERT_EQ(chmod(socketPath().c_str(), 0600), 0);
  ep = readEndpoint(file_);
  ASSERT_TRUE(ep) << ep.error().Text();
  EXPECT_EQ(ep->Address, socketPath());
}

TEST_F(EndpointTest, SendsOnePostAndKeepsTheResultText) {
  // The spacing and the 30-digit number check that Result keeps the exact text that arrived, not a
  // re-encoding of it.
  const std::string result = R"({ "devices" : [ {"name":"<a&b>","n":123456789012345678901234567890} ] })";
  serve(http200(R"({"schema":"brantel.cli/v1","ok":true,"operation":"exec","grant_id":"g",)"
                R"("device":{"subject":"s","instance":"dev-1","name":"n","binding":"b"},"result":)" +
                result + "}"));
  Request r = req("exec");
  r.Argv = {"echo", "<x>"};
  r.TimeoutSeconds = 2;
  auto resp = call(r);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_TRUE(resp->OK);
  EXPECT_EQ(resp->Result.Text, result);
  ASSERT_TRUE(resp->Device);
  EXPECT_EQ(resp->Device->Binding, "b");
  EXPECT_EQ(MarshalResponse(*resp),
            R"({"schema":"brantel.cli/v1","ok":true,"operation":"exec",)"
            R"("device":{"subject":"s","instance":"dev-1","name":"n","binding":"b"},"grant_id":"g",)"
            R"("result":{"devices":[{"name":"\u003ca\u0026b\u003e","n":123456789012345678901234567890}]}})");

  EXPECT_TRUE(received_.starts_with("POST /v1/call HTTP/1.1\r\n")) << received_;
  EXPECT_NE(received_.find("Content-Type: application/json\r\n"), std::string::npos) << received_;
  // The body puts code first, then the request, with argv's "<x>" escaped and timeout_seconds as a
  // number.
  EXPECT_TRUE(received_.ends_with(
      "\r\n\r\n"
      R"({"code":"code-1","request":{"operation":"exec","instance":"dev-1","argv":["echo","\u003cx\u003e"],)"
      R"("timeout_seconds":2}})"))
      << received_;
}

TEST_F(EndpointTest, AnswerStrictness) {
  const std::string ok = R"({"schema":"brantel.cli/v1","ok":true,"operation":"devices","result":[]})";
  struct Case {
    const char* name;
    std::string answer;
    const char* error;           // plain error text
    bool denied = false;         // an Error record instead
  };
  // A 500 is rejected even with a valid body. A redirect and a connection closed with no answer
  // are denials. Content-Length 50331649 is one byte over the 48 MiB limit and fails before any
  // body is read. A short body is unexpected EOF: the head was read, so it is not a denial.
  const Case cases[] = {
      {"other schema", http200(R"({"schema":"brantel.cli/v2","ok":true,"operation":"devices"})"),
       "invalid AI service response"},
      {"no schema", http200(R"({"ok":true,"operation":"devices"})"), "invalid AI service response"},
      {"NUL in the operation", http200(R"({"schema":"brantel.cli/v1","ok":true,"operation":"dev\u0000ices"})"),
       "invalid AI service response"},
      {"unknown member", http200(R"({"schema":"brantel.cli/v1","ok":true,"operation":"devices","extra":1})"),
       "json: unknown field \"extra\""},
      {"unknown member inside", http200(R"({"schema":"brantel.cli/v1","ok":false,"operation":"devices",)"
                                        R"("error":{"category":"a","code":"b","message":"c","retryable":false,"x":1}})"),
       "json: field error: unknown field \"x\""},
      {"members differing in case", http200(R"({"schema":"brantel.cli/v1","ok":true,"OK":true,"operation":"d"})"),
       "duplicate JSON member"},
      {"two values", http200(ok + ok), "JSON must contain exactly one value"},
      {"status 500", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: " + std::to_string(ok.size()) +
                         "\r\n\r\n" + ok,
       "AI service rejected request"},
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/v1/call\r\nContent-Length: 0\r\n\r\n",
       "AI service unavailable; keep Pellicor running", true},
      {"closed before an answer", "", "AI service unavailable; keep Pellicor running", true},
      {"one byte over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 50331649\r\n\r\n", "AI response exceeds limit"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serve(c.answer);
    auto resp = call();
    if (c.denied) {
      expectDenied(resp, c.error);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().Text(), c.error);
      // Errors other than denials carry no Error record.
      EXPECT_EQ(base::As<Error>(resp.error()), nullptr);
    }
    // Closes the listener before the next row's serve listens on the same socket path.
    listener_.reset();
  }
}

TEST_F(EndpointTest, BodyAtTheLimitIsRead) {
  // Exactly 48 MiB of white space after the document: read, then decoded.
  std::string body = R"({"schema":"brantel.cli/v1","ok":true,"operation":"devices"})";
  // The JSON document plus trailing spaces makes exactly kMessageLimit bytes. The limit is
  // inclusive, and trailing white space is allowed after the one value.
  body.resize(kMessageLimit, ' ');
  serve(http200(body));
  auto resp = call();
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->Operation, "devices");
  // The answer has no result member, so the kept text is empty.
  EXPECT_TRUE(resp->Result.Text.empty());
}

TEST_F(EndpointTest, AnEndingContextEndsTheWaitForAnAnswer) {
  // The endpoint reads the request and never answers; the call ends when
  // its context does, as an endpoint that cannot be used.
  auto l = netio::Listener::ListenUnix(socketPath(), 0600);
  ASSERT_TRUE(l) << l.error().Text();
  listener_ = std::move(*l);
  unixEndpoint();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  server_ = std::thread([this, cancel = cancel] {
    auto c = listener_->Accept();
    if (!c) return;
    std::string in;
    uint8_t buf[4096];
    // The request body ends with the closing braces of the request object and of the outer object.
    while (!in.ends_with("}}")) {
      auto n = (*c)->Read(buf);
      if (!n) return;
      in.append(reinterpret_cast<char*>(buf), *n);
    }
    cancel();
    // Keeps the connection open until the client closes it, so only the cancelled context can end
    // the wait.
    while ((*c)->Read(buf)) {
    }
  });
  auto resp = CallEndpoint(ctx, file_, "code-1", req("devices", ""));
  // The thread ends only once CallEndpoint has closed its side.
  server_.join();
  expectDenied(resp, "AI service unavailable; keep Pellicor running");
}

TEST_F(EndpointTest, NothingListening) {
  // Nothing listens on loopback port 1, so the connection fails, which is a denial.
  write(file_, R"({"network":"tcp","address":"127.0.0.1:1"})");
  expectDenied(call(), "AI service unavailable; keep Pellicor running");
}

TEST_F(EndpointTest, RequestOverTheLimitIsNotSent) {
  write(file_, R"({"network":"tcp","address":"127.0.0.1:1"})");
  // Each "<" is sent as six bytes (\u003c).
  Request r = req("exec");
  // Escaped, each '<' takes 6 bytes. With the 48 MiB limit, 50331648 / 6 + 1 = 8388609 characters
  // give 50331654 bytes for the argument alone. Nothing listens on port 1, so getting the size
  // error rather than a denial shows the size is checked before any connection is made.
  r.Argv = {std::string(kMessageLimit / 6 + 1, '<')};
  auto resp = call(r);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Text(), "request exceeds limit");
}

}  // namespace
}  // namespace brantel::aiauth
