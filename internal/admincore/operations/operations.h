// The operations of the admin client on secure sessions: shells and
// remote commands, privileged actions, file transfer and remote file
// management, diagnosis and Agent tunnels. Each is written against the
// Opener it is given (an admincore::Client), gets its sessions from it and
// records its audit events in the log it names; none knows which road a
// session took.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/admincore/opener/opener.h"
#include "internal/admincore/operations/diagnosis.h"
#include "internal/admincore/operations/tunnel_service.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/io.h"
#include "internal/codec/codec.h"
#include "internal/filetransfer/transfer.h"
#include "internal/netio/conn.h"
#include "internal/session/session.h"
#include "internal/terminal/client.h"
#include "internal/terminal/messages.h"

namespace brantel::admincore {

// What a shell or a remote command ended with: the Agent's exit status and
// the session it ran on.
struct ShellResult {
  terminal::ExitStatus Status;
  session::Info Info;
};

// What a privileged action gave: the session and request identifiers, the
// action and unit, and the Agent's exit code and output. JSON keys in this
// order; empty output and a false truncation flag are left out.
struct PrivilegedActionResult {
  std::string SessionID;
  std::string RequestID;
  std::string Action;
  std::string Resource;
  int32_t ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
  bool Truncated = false;

  static auto Fields() {
    return std::tuple{codec::Field("session_id", &PrivilegedActionResult::SessionID),
                      codec::Field("request_id", &PrivilegedActionResult::RequestID),
                      codec::Field("action", &PrivilegedActionResult::Action),
                      codec::Field("resource", &PrivilegedActionResult::Resource),
                      codec::Field("exit_code", &PrivilegedActionResult::ExitCode),
                      codec::Field("stdout", &PrivilegedActionResult::Stdout, codec::kOmitEmpty),
                      codec::Field("stderr", &PrivilegedActionResult::Stderr, codec::kOmitEmpty),
                      codec::Field("truncated", &PrivilegedActionResult::Truncated, codec::kOmitEmpty)};
  }
  friend bool operator==(const PrivilegedActionResult&, const PrivilegedActionResult&) = default;
};

// A privileged action's result together with its error: the result is
// kept also when the action failed, so that the Agent's output of a refused
// action can be shown.
struct PrivilegedActionOutcome {
  PrivilegedActionResult result;
  Status status;
};

// One remote file system entry as the command line shows it.
struct RemoteFileEntry {
  std::string Name{};
  std::string Kind{};
  int64_t Size = 0;
  uint32_t Mode = 0;
  int64_t ModifiedUnixNano = 0;
  std::string SHA256{};  // lowercase hexadecimal, or empty

  static auto Fields() {
    return std::tuple{codec::Field("name", &RemoteFileEntry::Name),
                      codec::Field("kind", &RemoteFileEntry::Kind),
                      codec::Field("size", &RemoteFileEntry::Size),
                      codec::Field("mode", &RemoteFileEntry::Mode),
                      codec::Field("modified_unix_nano", &RemoteFileEntry::ModifiedUnixNano),
                      codec::Field("sha256", &RemoteFileEntry::SHA256, codec::kOmitEmpty)};
  }
  friend bool operator==(const RemoteFileEntry&, const RemoteFileEntry&) = default;
};

// What an upload, a download or a cancel ended with.
struct TransferResult {
  std::string SessionID{};
  std::string RequestID{};
  int64_t Bytes = 0;   // the file's size as the Agent's Result gives it
  std::string Hash{};  // lowercase hexadecimal of its SHA-256
  // A download whose file is in place but whose closing acknowledgement
  // could not be sent: why (not part of the JSON form).
  std::optional<base::Error> FinalAckError{};
  static auto Fields() {
    return std::tuple{codec::Field("session_id", &TransferResult::SessionID),
                      codec::Field("request_id", &TransferResult::RequestID),
                      codec::Field("bytes", &TransferResult::Bytes),
                      codec::Field("sha256", &TransferResult::Hash, codec::kOmitEmpty)};
  }
};

// What a metadata operation ended with: the listing (list) or the entry
// (stat); neither for mkdir, rename and remove.
struct RemoteFileResult {
  std::string SessionID{};
  std::string RequestID{};
  std::vector<RemoteFileEntry> Entries{};
  std::optional<RemoteFileEntry> Entry{};
  static auto Fields() {
    return std::tuple{codec::Field("session_id", &RemoteFileResult::SessionID),
                      codec::Field("request_id", &RemoteFileResult::RequestID),
                      codec::Field("entries", &RemoteFileResult::Entries, codec::kOmitEmpty),
                      codec::Field("entry", &RemoteFileResult::Entry, codec::kOmitEmpty)};
  }
};

// The longest a single file operation may take.
inline constexpr std::chrono::minutes kFileOperationLimit{30};

// An interactive shell (or, when options.Command is set, a remote
// command) on a session of stream type "shell", audited: "started" once
// the session is open (its failure ends the operation before the open
// request is sent), then "exited" when the terminal protocol ended
// without error, whatever the exit status, else "failed" with the reason
// "client-canceled" when `ctx` has ended, "session-failed" otherwise. A
// failed final record is joined after the operation's own error.
// `on_verified` (may be empty) gets the session's Info when the Agent has
// accepted, before the caller's own accept callback. The session is
// closed before Shell returns.
Result<ShellResult> Shell(const Opener& client, const base::Context& ctx,
                          const std::function<void(const session::Info&)>& on_verified,
                          terminal::ClientOptions options);

// One remote command: "remote exec requires a command" for an empty list;
// else Shell with only the given input, outputs and command, so the
// terminal type and size take their defaults and the session is never
// interactive.
Result<ShellResult> Exec(const Opener& client, const base::Context& ctx, std::vector<std::string> command,
                         std::shared_ptr<base::Reader> in, std::shared_ptr<base::Writer> out,
                         std::shared_ptr<base::Writer> err);

// One privileged action (privileged::NewRequest with `lifetime`; its
// failure is returned with an empty result) on a session of stream type
// "privileged-action" opened in a context that ends at the request's
// expiry (an opening failure is returned with an empty result), audited:
// "started" with the action and unit (its failure ends the operation
// before the request is sent), then "completed" when privileged::Call
// succeeded, else "failed" with the Agent's code as the reason, or
// "action-failed" when there is none or it could not stand in the log
// (audit::ValidText); the byte count is the output's length. A failed
// final record is joined after the operation's own error. From the
// opening on, the result carries the session and request identifiers, the
// action and the unit, and whatever the Agent answered. The session is
// closed before PrivilegedAction returns.
PrivilegedActionOutcome PrivilegedAction(const Opener& client, const base::Context& ctx, std::string_view action,
                                         std::string_view resource, uint16_t limit, base::Duration lifetime);

// File operations, each on one session of stream type "file" (the
// pairing's file permission is checked before any network use) and each
// bounded by 30 minutes. Once the session is open and has a fresh request
// identifier, the audit event "file-" + the operation word is recorded
// "started"; then the protocol runs; then "completed" (a cancel:
// "canceled") with the file's size as bytes, or "failed" with
// "transfer-failed" (upload, download, cancel) or "operation-failed"
// (list, stat, mkdir, rename, remove), joined after the protocol's error
// when that record fails too. A session that cannot be opened records
// nothing. The session is closed before the call returns.
Result<TransferResult> Upload(const Opener& client, const base::Context& ctx, const std::string& local_path,
                              const std::string& remote_path, bool overwrite, filetransfer::onProgress progress);

// An upload that the Agent refuses unless the remote file still has
// `expected` as its SHA-256 ("expected remote hash is required" when it
// is empty, before anything else).
Result<TransferResult> UploadIfUnchanged(const Opener& client, const base::Context& ctx, const std::string& local_path,
                                         const std::string& remote_path, filetransfer::onProgress progress,
                                         const codec::Bytes& expected);

// A download whose file is verified and in place has succeeded (recorded
// "completed") even when its closing acknowledgement cannot be sent; the
// result's FinalAckError then says why.
Result<TransferResult> Download(const Opener& client, const base::Context& ctx, const std::string& remote_path,
                                const std::string& local_path, filetransfer::onProgress progress);
Result<TransferResult> CancelTransfer(const Opener& client, const base::Context& ctx, const std::string& remote_path,
                                      const std::string& transfer_id);
Result<RemoteFileResult> ListRemote(const Opener& client, const base::Context& ctx, const std::string& remote_dir);
Result<RemoteFileResult> StatRemote(const Opener& client, const base::Context& ctx, const std::string& remote_path,
                                    bool include_hash);
Result<RemoteFileResult> MakeRemoteDirectory(const Opener& client, const base::Context& ctx,
                                             const std::string& remote_path);
Result<RemoteFileResult> RenameRemote(const Opener& client, const base::Context& ctx, const std::string& source,
                                      const std::string& destination, bool overwrite);
Result<RemoteFileResult> RemoveRemote(const Opener& client, const base::Context& ctx, const std::string& remote_path);

// Whether the paired Agent is reachable and authentic now: a "diagnostic"
// session (client.Open) and one timed challenge, retried on a new session
// after a reset or time-out until ctx ends (see diagnose). Never fails as
// a call: every failure is in the record.
Verification Diagnose(const Opener& client, const base::Context& ctx);

// An Agent tunnel, checks in this order: "listen address must be a
// canonical loopback IP:port"; "target must be a canonical exact
// IP:port"; "tunnel duration must be between zero and 30 minutes" (above
// zero, at most 30 minutes); load and the paired Agent (their errors as
// they are); "delegated Agent authorization is outside its validity
// interval"; "target-not-authorized: device %s does not authorize %s for
// direct Agent forwarding; ..." unless the target is one of the record's
// TCP targets (exact text); the listen error as it is. The tunnel then
// serves until `ctx` ends or Close: up to 4 connections at once, each
// forwarded for at most `duration`; a fifth is closed at once. Every
// forward that failed on its own (not cut by the end of `ctx`, Close or
// its `duration`) is passed to `on_failure`.
Result<std::shared_ptr<TunnelService>> StartTunnel(const Opener& client, const base::Context& ctx,
                                                   std::string_view listen, std::string_view target,
                                                   std::chrono::nanoseconds duration,
                                                   ForwardFailureFunc on_failure = nullptr);

// Forwards one connection the caller has (it is not closed here): "invalid
// exact TCP target or duration", else one forwarded connection on its own
// "tcp-forward" session, for at most `duration`, audited: "started" (its
// failure ends the forward before the request), then "completed" with the
// byte count, or "failed" with "forward-failed" and the bytes moved (a
// failed record joined after the forward's error). The pairing's target list
// is not consulted: the session's stream check and the Agent decide.
Status ForwardTCP(const Opener& client, const base::Context& ctx, std::shared_ptr<netio::Conn> conn,
                  std::string_view target, std::chrono::nanoseconds duration);

}  // namespace brantel::admincore
