// The Admin's side of the terminal protocol: an interactive shell or a
// remote command over one secure session of stream type "shell".
//
// RunClient sends the open request, checks the Agent's answer against the
// authenticated session, and then carries standard input (and, for an
// interactive shell, window-size changes) to the Agent while it writes the
// Agent's output and standard error locally, until the remote side reports
// its exit. A remote command (exec) confirms that exit in a closing
// handshake ("exit", "exit-ack", "exit-confirmed") so that no output that was
// still in flight is lost.
//
// Threads: the caller's thread reads the stream; an input sender, and for an
// interactive shell a resize sender, write to it through one writer lock.
// The input sender may stay blocked in a read of standard input after
// RunClient returns (a blocked read is never interrupted); it owns what it
// uses, and ends after its next read, whose frame fails at once because
// RunClient leaves the stream's deadline in the past.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/netio/conn.h"
#include "internal/session/session.h"
#include "internal/terminal/messages.h"

namespace brantel::terminal {

inline constexpr std::string_view kDefaultTerm = "xterm-256color";
inline constexpr uint32_t kDefaultRows = 24;
inline constexpr uint32_t kDefaultCols = 80;
inline constexpr std::chrono::seconds kOpenResponseTimeout{15};

// Every field is optional; see RunClient for the defaults.
struct ClientOptions {
  std::shared_ptr<base::Reader> Stdin;   // default: the process's standard input
  std::shared_ptr<base::Writer> Stdout;  // default: the process's standard output
  std::shared_ptr<base::Writer> Stderr;  // default: the process's standard error
  std::optional<int> InputTerminal;      // descriptor; default 0
  std::optional<int> OutputTerminal;     // descriptor; default 1
  std::string Term;                      // default $TERM, then "xterm-256color"
  uint32_t Rows = 0;                     // used only when both are non-zero,
  uint32_t Cols = 0;                     // else 24 rows and 80 columns
  std::vector<std::string> Command;      // empty for an interactive shell
  std::function<void()> OnAccept;        // called once when the Agent accepted
};

// Runs one shell or remote command on `stream`, the secure stream of the
// session described by `info`. Interactive (raw mode, resizes) when there is
// no command and both terminals are terminals.
//
// Errors, with no status: "secure session is not a shell stream"; a failure
// of the random source or of validateOpenRequest as it is; "send shell open
// request: %w"; "read shell open response: %w"; "shell open response does
// not match the authenticated session"; "shell request denied: %s" (the
// Agent's reason code); "enter raw terminal mode: %w"; "read shell stream:
// %w" or the error a sender met first; validateServerMessage's errors; a
// write failure of standard output or error as it is; "received stdout
// after exec exit", "received stderr after exec exit", "received duplicate
// exec exit", "acknowledge exec exit: %w", "unexpected exec exit
// confirmation". When `ctx` ends, a stream failure it caused carries the
// context's error (time-out or cancellation).
//
// Standard input is read on a thread of the run, which RunClient ends
// before it returns: a platform::FdReader is read only when its descriptor
// is ready, so the end of the run stops it waiting; a reader of another
// kind must not block for long.
Result<ExitStatus> RunClient(const base::Context& ctx, std::shared_ptr<netio::Conn> stream,
                             const session::Info& info, ClientOptions options);

// One frame at a time onto the stream: every sender goes through this, so
// the frames of different senders never interleave.
class lockedWriter {
 public:
  explicit lockedWriter(std::shared_ptr<netio::Conn> stream) : stream_(std::move(stream)) {}
  Status write(const Message& msg);
  // Several messages in one write of the stream where it takes them all.
  Status write(std::span<const Message> msgs);
  Status write_request(const OpenRequest& req);

 private:
  std::mutex mu_;
  std::shared_ptr<netio::Conn> stream_;
};

}  // namespace brantel::terminal
