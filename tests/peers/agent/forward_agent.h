// The test Agent's side of the TCP forward protocol: it reads the request,
// checks the target against the targets its pairing allows, connects the
// target (through a map, so that an allowed target such as 127.0.0.1:22
// can reach a private server on another port), answers, and then copies
// bytes both ways, passing each end of stream on as a half-close. Switches
// make it refuse, answer a wrong version, stay silent, or drop the stream
// after a number of bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/netio/conn.h"
#include "internal/tunnel/tunnel.h"

namespace brantel::testagent {

struct ForwardFaults {
  std::string refuse_code;                  // refuse every request with this code
  std::optional<uint16_t> response_version;  // accept with this version
  bool silent = false;                       // read the request, never answer
  int64_t close_after = -1;  // close the stream once this many bytes went toward the Admin
};

struct ForwardConfig {
  std::vector<std::string> allowed;          // the pairing's exact targets
  std::map<std::string, std::string> dial;   // target -> the address actually connected
  ForwardFaults faults;
};

struct ForwardReport {
  tunnel::Request request;
  int64_t sent = 0;      // toward the Admin
  int64_t received = 0;  // from the Admin
  std::string error;     // empty when the forward went through
};

// Serves one forward on an opened "tcp-forward" stream until both
// directions have ended or `ctx` ends.
ForwardReport ServeForward(const base::Context& ctx, netio::Conn& stream, const ForwardConfig& config);

// The program's switches: --tcp-target T (repeatable), --tcp-dial
// TARGET=ADDRESS (repeatable), --forward-refuse CODE, --forward-version N,
// --forward-silent, --forward-close-after N. Read with Forward() after
// parsing.
class ForwardFlags {
 public:
  void Add(base::FlagSet& flags);
  base::Result<ForwardConfig> Forward() const;

 private:
  std::vector<std::string> targets_, dials_;
  std::string refuse_;
  int64_t version_ = 0, close_after_ = -1;
  bool silent_ = false;
};

}  // namespace brantel::testagent
