// The test Agent's side of the file transfer protocol: all eight operations
// on real files under its authorized roots, with switches for the faults
// the Admin must survive or refuse.
//
// A path is cleaned and its links resolved (the part that exists) before
// it is checked against the roots; anything outside them is refused with
// the code "outside-authorized-root". An upload is staged beside its target
// as ".brantel-upload-" + the transfer identifier, so a second upload of
// the same file resumes where the first stopped, and is put in place once
// the whole file arrived with the announced digest: renamed, or exchanged
// with an existing file, whose old contents are then removed. Digests are
// taken as the data arrives and kept for files that have not changed since.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/flags.h"
#include "internal/filetransfer/messages.h"
#include "internal/netio/conn.h"

namespace brantel::testagent {

// What the Agent does wrong on purpose. The defaults are a correct Agent.
struct FileFaults {
  // Closes the stream once this many data bytes of a transfer went through
  // (received for an upload, sent for a download); only the first transfer
  // that gets there, so the next one can resume. Negative: never.
  int64_t drop_after_bytes = -1;
  bool bad_chunk = false;                 // download: the first chunk one byte late
  bool wrong_hash = false;                // the final Result names another digest
  bool wrong_size = false;                // the final Result names another size
  std::optional<int64_t> resume_offset{};  // upload: ask for data from here
  int64_t synthetic_entries = -1;         // list: answer with this many made-up entries
  // Download: the answer names this size (the file's own data is offered
  // only when it fits), or this offset in place of the request's; the Agent
  // then waits for the Admin, which must refuse the answer, to close.
  std::optional<int64_t> answer_size{};
  std::optional<int64_t> answer_offset{};
  bool wrong_ack = false;      // upload: acknowledgements name one byte more than came
  bool stat_no_entry = false;  // stat: a successful result without its entry
  std::string refuse_code{};   // when not empty: every operation refused with this code, as given
  // Download: the stream breaks right after the final Result (on a
  // session of its own: bytes that are no TLS record, then the carrier's
  // close), so the Admin's closing acknowledgement may find it gone.
  bool cut_after_result = false;
  // Shared by the sessions of one Agent: the drop happened.
  std::shared_ptr<std::atomic<bool>> dropped = std::make_shared<std::atomic<bool>>(false);
};

struct FileConfig {
  std::vector<std::string> roots{};  // absolute directories
  FileFaults faults{};
};

// What the Agent saw of one file stream.
struct FileReport {
  filetransfer::Request request{};
  std::string error{};  // the refusal code or the failure; empty when it went through
};

// Serves one file operation on an opened session's stream.
FileReport ServeFile(const base::Context& ctx, netio::Conn& stream, const FileConfig& config);

// The program's flags: --file-root (repeatable) and the fault switches
// --file-drop-after N, --file-bad-chunk, --file-wrong-hash,
// --file-wrong-size, --file-resume-offset N, --file-entries N,
// --file-answer-size N, --file-answer-offset N, --file-wrong-ack,
// --file-stat-no-entry, --file-refuse CODE, --file-cut-after-result. Call
// FinishFileFlags after parsing.
struct FileFlags {
  FileConfig config{};
  int64_t resume_offset = -1, answer_size = -1, answer_offset = -1;
};
void AddFileFlags(base::FlagSet& flags, FileFlags* out);
FileConfig FinishFileFlags(const FileFlags& flags);

}  // namespace brantel::testagent
