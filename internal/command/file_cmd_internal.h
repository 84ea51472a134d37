// The parts of the file command that its tests reach: the word split, the
// listing line, the path cleaning of edit and the remote edit itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/operations/operations.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/command/output.h"

namespace brantel::command {

struct FileInvocation {
  std::string device;  // empty without a device
  std::string operation;
  Args rest;
  bool hasDevice = false;
};

// file DEVICE OPERATION ... or file OPERATION ...; errors (usage /
// invalid_arguments / 64): "file requires DEVICE and an operation", the
// short usage line.
base::Result<FileInvocation> parseFileInvocation(const Args& words);

// One listing line: "%04o\t%s\t%d\t%s\t%s" (mode, kind, size, modification
// time as RFC 3339 UTC seconds, name), then "\t" and the digest when there is
// one, then a line feed.
std::string formatRemoteEntry(const admincore::RemoteFileEntry& entry);

// Runs the editor program with its arguments to its end; killed when the
// context ends. A start failure or an unsuccessful end is its error; an end
// by a signal carries the payload EditorSignalled.
struct EditorSignalled {};
using EditorRunner =
    std::function<base::Status(const base::Context&, const std::string&, const std::vector<std::string>&)>;

// Downloads the remote file into a private directory ("brantel-edit-" under
// TMPDIR or /tmp), runs the editor on it and uploads it back: replacing the
// remote file with `overwrite`, else only while it is unchanged since the
// download. The directory is removed when edit ends, except when the edit
// cannot be uploaded after the editor started: an editor ended by a signal
// or by the end of the context, or a failed upload, whose error then names
// the kept copy ("...; edited copy kept at PATH"). An editor that exits
// with a failing status leaves nothing. Errors: "edit requires a remote file path" (a path that cleans to
// "/", before anything else); the download's; "local editor failed: %w";
// "download did not return a usable remote digest"; the upload's.
base::Status editRemoteFile(const base::Context& ctx, const admincore::Client& client, const std::string& remote,
                            const std::string& editor, bool overwrite, const filetransfer::onProgress& progress,
                            const std::vector<std::string>& editor_args, const EditorRunner& run_editor);

}  // namespace brantel::command
