// The Admin's side of the file transfer protocol: one operation on one
// authenticated stream of stream type "file".
//
// None of these closes the stream, and none retries; after a failure
// nothing more is sent and the stream is left for the caller to close.
// Frame, encoding and file system errors are returned as they are. While an
// upload or a download runs, an end of its context pulls the stream's
// deadline in, so a blocked read or write fails at once, and the operation
// returns the context's error.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/filetransfer/messages.h"
#include "internal/netio/conn.h"

namespace brantel::filetransfer {

// Bytes done and total bytes, called at each acknowledgement on the
// operation's own thread.
using onProgress = std::function<void(int64_t done, int64_t total)>;

inline constexpr std::string_view kPartSuffix = ".brantel-part";

struct UploadOptions {
  std::string RequestID{};
  std::string TransferID{};  // empty: derived
  std::string RemotePath{};
  bool Overwrite = false;
  codec::Bytes ExpectedHash{};  // empty or 32 bytes
  onProgress Progress{};
};

struct DownloadOptions {
  std::string RequestID{};
  std::string TransferID{};  // empty: derived
  std::string RemotePath{};
  std::string LocalPath{};
  onProgress Progress{};
  // Called with the write's error when the file is in place but the
  // closing acknowledgement could not be sent; the download has succeeded.
  std::function<void(const Error&)> FinalAckFailed{};
};

struct MetadataOptions {
  std::string RequestID{};
  std::string Path{};
  std::string Destination{};
  bool Overwrite = false;
  bool IncludeHash = false;
};

// Uploads `local_path` (links followed; opened without blocking, so a FIFO
// is refused at once) to the Agent, resuming at the offset the Agent names.
// Exactly the size found at open is hashed and sent, however the file
// changes meanwhile. Errors: the open error; "upload source must be a
// regular file"; "upload exceeds 100 MiB limit"; validateRequest's;
// "upload rejected: %s"; "invalid upload resume offset"; "invalid upload
// progress acknowledgement"; "unexpected EOF" (the file shrank); "upload
// failed: %s".
base::Result<Result> UploadFile(const base::Context& ctx, const std::shared_ptr<netio::Conn>& stream,
                                const std::string& local_path, const UploadOptions& options);

// Downloads to options.LocalPath through the staging file LocalPath +
// ".brantel-part", resuming from what it holds. The staging file is never
// followed through a link: it must be a regular file of this user with one
// link, without group or other bits and at most 100 MiB, else "local
// download staging file is unsafe" before anything is sent; a missing one
// is created (0600, exclusively) after the Agent's answer. The download
// holds an exclusive lock on it from its first look to its end, and renames
// it into place before letting go: a second download to the same path
// fails at once with "local download staging file is in use by another
// download". A remote file now shorter than the staged bytes ("invalid
// download metadata") or a whole-file hash mismatch empties the staging
// file, so the next download starts over. Once the file is in place the
// download has succeeded: a failure to send the closing acknowledgement
// goes to options.FinalAckFailed, not to the result. Errors besides:
// validateRequest's; "download rejected: %s"; "invalid download chunk";
// "download failed: %s"; "download whole-file hash mismatch".
base::Result<Result> DownloadFile(const base::Context& ctx, const std::shared_ptr<netio::Conn>& stream,
                                  const DownloadOptions& options);

// Cancels the remote transfer `req` names (RequestID, TransferID, Path).
// Errors: validateRequest's; "cancel failed: %s".
Status CancelTransfer(netio::Conn& stream, Request req);

// The metadata operations. Each fails with "%s failed: %s" (the operation
// word and the Agent's code) when the Agent refuses.
// ListDirectory: "directory listing exceeds entry limit" above 4096
// entries; validateEntry's error of the first bad entry.
base::Result<std::vector<Entry>> ListDirectory(netio::Conn& stream, const MetadataOptions& options);
// StatPath: "stat response has no entry"; validateEntry's.
base::Result<Entry> StatPath(netio::Conn& stream, const MetadataOptions& options);
Status MakeDirectory(netio::Conn& stream, const MetadataOptions& options);
Status RenamePath(netio::Conn& stream, const MetadataOptions& options);
Status RemovePath(netio::Conn& stream, const MetadataOptions& options);

}  // namespace brantel::filetransfer
