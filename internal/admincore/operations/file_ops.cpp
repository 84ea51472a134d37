// File operations: the file transfer protocol on one audited session of
// stream type "file" per operation.
#include <optional>
#include <utility>

#include "internal/admincore/opener/audit_events.h"
#include "internal/admincore/operations/operations.h"
#include "internal/base/encoding.h"
#include "internal/netio/deadline_scope.h"

namespace brantel::admincore {
namespace {

// The bytes are viewed as characters for HexEncode, which yields the lowercase hexadecimal the
// result types carry.
std::string hexOf(std::span<const uint8_t> b) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

RemoteFileEntry remoteEntry(const filetransfer::Entry& e) {
  // Fields are filled by position in RemoteFileEntry's declaration order, with the raw hash turned
  // into hexadecimal.
  return RemoteFileEntry{e.Name, e.Kind, e.Size, e.Mode, e.ModifiedUnixNano, hexOf(e.Hash)};
}

// One opened, audited file session within the operation's bound: the
// parts both workers share.
struct FileSession {
  FileSession(base::Context c, base::CancelFunc cancel) : ctx(std::move(c)), cancel(std::move(cancel)) {}
  base::Context ctx;  // the caller's, bounded by 30 minutes
  base::CancelFunc cancel;
  // Empty until Open succeeds, so the destructor closes only a session that was actually opened.
  std::optional<SecureSession> opened;
  // Set once the audit writer is obtained; finish dereferences it, so finish runs only after
  // openFileSession fully succeeded.
  std::optional<audit::Writer> writer;
  audit::Event event;
  std::string request_id;
  // The operation's bound on the stream: its end fails every blocked step
  // at once, the metadata operations' included.
  std::optional<netio::DeadlineScope> deadlines;

  SecureSession& session() { return *opened; }
  // The deadline scope, built over the secure stream, is dropped before the session is closed, and
  // the bound context is cancelled last.
  ~FileSession() {
    deadlines.reset();
    if (opened) (void)opened->Close();
    cancel();
  }
};

// Records the operation's end: its error (joined with a failed record's),
// or the record's own failure after a success.
Status finish(FileSession& fs, const Status& outcome, std::string_view reason, std::string_view success,
              int64_t bytes) {
  // On failure a "failed" record with zero bytes is written; if that record also fails, both
  // errors are joined with the operation's first, otherwise the operation's own error is returned
  // unchanged.
  if (!outcome) {
    auto recorded = fs.writer->Record(withResult(fs.event, "failed", reason, 0));
    if (!recorded) return base::Fail(base::Join({outcome.error(), recorded.error()}));
    return outcome;
  }
  // On success the record's own status is returned, so a failed "completed" record turns a
  // finished operation into an error.
  return fs.writer->Record(withResult(fs.event, success, "", bytes));
}

}  // namespace

namespace {

// Bounds the operation, opens the session and records "started".
Result<std::unique_ptr<FileSession>> openFileSession(const Opener& client, const base::Context& caller,
                                                     std::string_view op) {
  // The 30-minute bound is derived from the caller's context, so an earlier end of the caller's
  // context still ends the operation.
  auto [bounded, cancel] = base::WithTimeout(caller, kFileOperationLimit);
  // The FileSession exists before the opening so that every early return below releases it through
  // the destructor: close if opened, then cancel the bound.
  auto fs = std::make_unique<FileSession>(bounded, cancel);
  auto opened = client.Open(fs->ctx, session::kStreamFile);
  // An opening failure returns before any audit writer exists, so nothing is recorded.
  if (!opened) return base::Fail(opened.error());
  fs->opened.emplace(std::move(*opened));
  // Ties the bounded context to the secure stream right after opening, so every later blocked step
  // on the stream, the metadata ones included, fails once that context ends.
  fs->deadlines.emplace(fs->ctx, *fs->session().Secure);
  auto id = NewRequestID();
  if (!id) return base::Fail(id.error());
  fs->request_id = *id;
  auto writer = client.auditWriter(fs->session().Local);
  if (!writer) return base::Fail(writer.error());
  fs->writer.emplace(std::move(*writer));
  const SecureSession& s = fs->session();
  fs->event = sessionAuditEvent(s, "file-" + std::string(op));
  fs->event.RequestID = fs->request_id;
  // A failed "started" record ends the operation before any protocol message is sent.
  if (auto st = fs->writer->Record(withResult(fs->event, "started", "", 0)); !st) return base::Fail(st.error());
  return fs;
}

Result<TransferResult> fileOperation(const Opener& client, const base::Context& ctx, std::string_view op,
                                     const std::string& local_path, const std::string& remote_path,
                                     const std::string& transfer_id, bool overwrite, const codec::Bytes& expected,
                                     filetransfer::onProgress progress) {
  auto fs = openFileSession(client, ctx, op);
  if (!fs) return base::Fail(fs.error());
  FileSession& s = **fs;
  const base::Context& bounded = s.ctx;

  // Starts as an empty success, so a successful cancel keeps Size zero.
  Result<filetransfer::Result> outcome = filetransfer::Result{};
  std::optional<base::Error> final_ack_error;
  if (op == filetransfer::kOpUpload) {
    outcome = filetransfer::UploadFile(
        bounded, s.session().Secure, local_path,
        {.RequestID = s.request_id, .TransferID = "", .RemotePath = remote_path, .Overwrite = overwrite,
         .ExpectedHash = expected, .Progress = std::move(progress)});
  } else if (op == filetransfer::kOpDownload) {
    outcome = filetransfer::DownloadFile(bounded, s.session().Secure,
                                         {.RequestID = s.request_id, .TransferID = "", .RemotePath = remote_path,
                                          .LocalPath = local_path, .Progress = std::move(progress),
                                          .FinalAckFailed = [&](const base::Error& e) { final_ack_error = e; }});
  } else {
    filetransfer::Request req;
    req.RequestID = s.request_id;
    req.TransferID = transfer_id;
    req.Path = remote_path;
    if (auto st = filetransfer::CancelTransfer(*s.session().Secure, req); !st) outcome = base::Fail(st.error());
  }
  // The protocol's error passes through ContextErrorOr with the bounded context before it is
  // recorded and returned.
  if (!outcome) outcome = base::Fail(base::ContextErrorOr(bounded, outcome.error()));
  const bool canceling = op == filetransfer::kOpCancel;
  Status done = outcome ? base::Ok() : Status(base::Fail(outcome.error()));
  // The byte count recorded is the result's Size on success and zero on failure.
  if (auto st = finish(s, done, "transfer-failed", canceling ? "canceled" : "completed", outcome ? outcome->Size : 0);
      !st)
    return base::Fail(st.error());
  // Bytes and Hash start as zero and empty and stay so for a cancel, so its JSON has no sha256
  // key.
  TransferResult r{s.session().Info.SessionID, s.request_id, 0, "", final_ack_error};
  if (!canceling) {
    r.Bytes = outcome->Size;
    r.Hash = hexOf(outcome->Hash);
  }
  return r;
}

Result<RemoteFileResult> remoteFileOperation(const Opener& client, const base::Context& ctx, std::string_view op,
                                             filetransfer::MetadataOptions options) {
  auto fs = openFileSession(client, ctx, op);
  if (!fs) return base::Fail(fs.error());
  FileSession& s = **fs;
  const base::Context& bounded = s.ctx;
  // The fresh request identifier replaces whatever the caller put in options, which is why the
  // public wrappers pass an empty one.
  options.RequestID = s.request_id;

  RemoteFileResult r{s.session().Info.SessionID, s.request_id, {}, std::nullopt};
  netio::Conn& stream = *s.session().Secure;
  Status outcome = base::Ok();
  // Every op other than list, stat, mkdir and rename falls through to remove.
  if (op == filetransfer::kOpList) {
    auto entries = filetransfer::ListDirectory(stream, options);
    if (entries) {
      for (const auto& e : *entries) r.Entries.push_back(remoteEntry(e));
    } else {
      outcome = base::Fail(entries.error());
    }
  } else if (op == filetransfer::kOpStat) {
    auto entry = filetransfer::StatPath(stream, options);
    if (entry) r.Entry = remoteEntry(*entry);
    else outcome = base::Fail(entry.error());
  } else if (op == filetransfer::kOpMkdir) {
    outcome = filetransfer::MakeDirectory(stream, options);
  } else if (op == filetransfer::kOpRename) {
    outcome = filetransfer::RenamePath(stream, options);
  } else {
    outcome = filetransfer::RemovePath(stream, options);
  }
  if (!outcome) outcome = base::Fail(base::ContextErrorOr(bounded, outcome.error()));
  // Metadata operations always record zero bytes; r is returned only when both the protocol and
  // the final record succeeded.
  if (auto st = finish(s, outcome, "operation-failed", "completed", 0); !st) return base::Fail(st.error());
  return r;
}

}  // namespace

Result<TransferResult> Upload(const Opener& client, const base::Context& ctx, const std::string& local_path,
                              const std::string& remote_path, bool overwrite, filetransfer::onProgress progress) {
  // A plain upload passes no transfer identifier and an empty expected hash.
  return fileOperation(client, ctx, filetransfer::kOpUpload, local_path, remote_path, "", overwrite, {},
                       std::move(progress));
}

Result<TransferResult> UploadIfUnchanged(const Opener& client, const base::Context& ctx, const std::string& local_path,
                                         const std::string& remote_path, filetransfer::onProgress progress,
                                         const codec::Bytes& expected) {
  // Checked before the session is opened, so an empty hash causes neither network use nor an audit
  // record.
  if (expected.empty()) return base::Fail("expected remote hash is required");
  // Overwrite is always true here; the expected hash is passed on as the condition.
  return fileOperation(client, ctx, filetransfer::kOpUpload, local_path, remote_path, "", true, expected,
                       std::move(progress));
}

Result<TransferResult> Download(const Opener& client, const base::Context& ctx, const std::string& remote_path,
                                const std::string& local_path, filetransfer::onProgress progress) {
  // The public signature takes the remote path first, while fileOperation takes the local path
  // first.
  return fileOperation(client, ctx, filetransfer::kOpDownload, local_path, remote_path, "", false, {},
                       std::move(progress));
}

Result<TransferResult> CancelTransfer(const Opener& client, const base::Context& ctx, const std::string& remote_path,
                                      const std::string& transfer_id) {
  // A cancel has no local path and no progress callback; the transfer identifier is what it sends.
  return fileOperation(client, ctx, filetransfer::kOpCancel, "", remote_path, transfer_id, false, {}, nullptr);
}

Result<RemoteFileResult> ListRemote(const Opener& client, const base::Context& ctx, const std::string& remote_dir) {
  return remoteFileOperation(client, ctx, filetransfer::kOpList, {.RequestID = "", .Path = remote_dir});
}

Result<RemoteFileResult> StatRemote(const Opener& client, const base::Context& ctx, const std::string& remote_path,
                                    bool include_hash) {
  return remoteFileOperation(
      client, ctx, filetransfer::kOpStat,
      {.RequestID = "", .Path = remote_path, .Destination = "", .Overwrite = false, .IncludeHash = include_hash});
}

Result<RemoteFileResult> MakeRemoteDirectory(const Opener& client, const base::Context& ctx,
                                             const std::string& remote_path) {
  return remoteFileOperation(client, ctx, filetransfer::kOpMkdir, {.RequestID = "", .Path = remote_path});
}

Result<RemoteFileResult> RenameRemote(const Opener& client, const base::Context& ctx, const std::string& source,
                                      const std::string& destination, bool overwrite) {
  // The source travels as Path and the destination in its own field.
  return remoteFileOperation(client, ctx, filetransfer::kOpRename,
                             {.RequestID = "", .Path = source, .Destination = destination, .Overwrite = overwrite});
}

Result<RemoteFileResult> RemoveRemote(const Opener& client, const base::Context& ctx, const std::string& remote_path) {
  return remoteFileOperation(client, ctx, filetransfer::kOpRemove, {.RequestID = "", .Path = remote_path});
}

}  // namespace brantel::admincore
