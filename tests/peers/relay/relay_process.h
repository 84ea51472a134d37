// Starts a test relay on 127.0.0.1 with a fresh test CA,
// waits until it listens, and stops it again. Tests reach it as
// URL() = "wss://127.0.0.1:<port>/v1/connect" with Token() and trust
// CAFile(); the server certificate names 127.0.0.1 and localhost (and the
// listen address, when it is another).
//
// Joining as the Agent is the relay carrier's own Dial with the role
// "agent" (it pairs with the admin of the same route):
//   transport::wss::DialConfig c;
//   c.RelayURL = relay->URL(); c.Route = "route"; c.Role = "agent";
//   c.Token = relay->Token(); c.TLS = *transport::wss::NewTLSConfig(relay->CAPem(), "");
//   auto carrier = transport::wss::Dial(ctx, c);  // then the Agent's TLS server on it
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/process.h"

namespace brantel::testpeers {

// Which relay program runs: the Node relay (relay.js), which has every
// switch below, or the fast one (brantel-test-fast-relay), which behaves
// only and is quick enough not to limit a benchmark of bulk data.
enum class RelayKind { Node, Fast };

// "node" or "fast".
const char* RelayKindName(RelayKind kind);

struct RelayOptions {
  // The bearer token the relay accepts (at least 32 bytes for the client).
  std::string token = "relay-test-token-0123456789abcdef0123";
  // Answer every upgrade with this HTTP status (0: behave).
  int refuse_status = 0;
  // Upgrade without choosing the subprotocol.
  bool no_subprotocol = false;
  // Send the marker as two WebSocket messages of 9 bytes.
  bool split_marker = false;
  // Send "Brantel-Paired-v2\n" instead of the marker.
  bool bad_marker = false;
  // Bytes sent in the marker's message right after it.
  std::string after_marker{};
  // Pair every admin at once with a built-in peer that echoes its bytes.
  bool echo = false;
  // The port is known at once but refuses connections for this long.
  int listen_delay_ms = 0;
  // The port is known at once but refuses connections until Listen().
  bool listen_on_signal = false;
  // The IPv4 address to listen on: loopback, or an address inside a
  // network namespace of the test, into which `wrap` then moves the
  // relay (the program it returns must exec node, so that the process
  // started is the relay itself).
  std::string listen = "127.0.0.1";
  std::function<platform::Command(platform::Command)> wrap{};
  // The fast relay takes only the token; any other switch set here makes
  // Start fail.
  RelayKind kind = RelayKind::Node;
};

class RelayProcess {
 public:
  // Generates the test CA and server certificate (openssl CLI) in a new
  // temporary directory, starts the relay and waits up to 30 s for the port.
  static base::Result<std::unique_ptr<RelayProcess>> Start(const RelayOptions& options = {});
  ~RelayProcess();  // Stop() and remove the temporary directory

  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  int Port() const { return port_; }
  // "wss://<listen address>:<port>/v1/connect"
  std::string URL() const;
  const std::string& Token() const { return options_.token; }
  // PEM file of the test CA that signed the relay's certificate.
  std::string CAFile() const { return dir_ + "/ca.pem"; }
  // Its contents.
  std::string CAPem() const;
  // The relay's certificate (for 127.0.0.1 and localhost) and key, signed
  // by the test CA; usable by a test TLS server too.
  std::string ServerCertFile() const { return dir_ + "/server.pem"; }
  std::string ServerKeyFile() const { return dir_ + "/server.key"; }
  // The test CA's key and a directory for more test files (e.g. a second
  // server certificate); removed with the relay.
  std::string CAKeyFile() const { return dir_ + "/ca.key"; }
  const std::string& Dir() const { return dir_; }
  // One JSON object per upgrade request the relay saw, in order, with the
  // keys method, url, host, authorization, route, role, protocol,
  // extensions and version; and one per WebSocket that closed, with the
  // keys close (the code the relay saw), reason, route and role.
  std::vector<std::string> RequestLog() const;

  // With listen_on_signal: listens on the port from now on, and returns
  // once it does (within 30 s, else an error).
  base::Status Listen();

  // Ends the relay (SIGTERM, then SIGKILL after 5 s) and reaps it.
  void Stop();

 private:
  RelayProcess() = default;
  RelayOptions options_;
  std::string dir_;
  std::optional<platform::Process> process_;
  int port_ = 0;
};

// Runs a program (searched in PATH) to completion; fails with its exit
// status and its standard error unless it exits 0.
base::Status RunProgram(const std::vector<std::string>& argv);

// Writes a test CA (ca.pem, ca.key) and a server certificate for
// 127.0.0.1, localhost and the `more_ips` signed by it (server.pem,
// server.key) into dir.
base::Status MakeTestCertificates(const std::string& dir, const std::vector<std::string>& more_ips = {});

}  // namespace brantel::testpeers
