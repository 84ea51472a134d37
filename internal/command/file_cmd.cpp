// file: list, inspect, create, rename and remove remote paths, upload and
// download files with resume, cancel a remote transfer, and edit a remote
// file with a local editor; on a device through the Core broker, or on the
// paired Agent of the explicit relay flags.
#include <fmt/format.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <vector>

#include "internal/admincore/client.h"
#include "internal/admincore/operations/operations.h"
#include "internal/base/context.h"
#include "internal/base/encoding.h"
#include "internal/base/jsonwrite.h"
#include "internal/base/quote.h"
#include "internal/base/rfc3339.h"
#include "internal/command/command_error.h"
#include "internal/command/commands_internal.h"
#include "internal/command/device_setup_internal.h"
#include "internal/command/file_cmd_internal.h"
#include "internal/command/session_error_internal.h"
#include "internal/platform/process.h"
#include "internal/platform/signals.h"


namespace brantel::command {
namespace {

constexpr std::array<std::string_view, 9> kFileOperations{"list", "stat",   "upload", "download", "edit",
                                                          "mkdir", "rename", "remove", "cancel"};
const char kFileSplitUsage[] =
    "usage: brantel file DEVICE list|stat|upload|download|edit|mkdir|rename|remove|cancel [OPTIONS] PATH...";
const char kFileArgsUsage[] =
    "usage: brantel file DEVICE list REMOTE | stat REMOTE | upload LOCAL REMOTE | download REMOTE LOCAL | "
    "edit REMOTE | mkdir REMOTE | rename SOURCE DESTINATION | remove REMOTE | cancel REMOTE TRANSFER_ID";
constexpr base::Duration kMaxFileLifetime = std::chrono::minutes(30);

bool isFileOperation(std::string_view w) {
  return std::find(kFileOperations.begin(), kFileOperations.end(), w) != kFileOperations.end();
}

size_t argumentCount(std::string_view op) {
  return op == "rename" || op == "upload" || op == "download" || op == "cancel" ? 2 : 1;
}

base::Error usageError(std::string_view code, std::string text) {
  return cliError(kCategoryUsage, std::string(code), kExitUsage, base::Error(std::move(text)));
}

struct FileCommandFlags {
  std::string configPath;
  base::Duration connectTimeout{0};
  adminSessionFlags session;
  bool overwrite = false;
  bool json = false;
  bool hash = false;
  std::string editor;
  std::vector<std::string> editorArgs;
  base::Duration maxDuration{0};
};

base::Status writeOut(std::string_view text) { return WriteText(std::cout, text); }

// Whether standard error ends in a progress line that no line feed has
// ended yet (the command's one standard error, so one flag).
bool progressLineOpen = false;

// The transfer progress on standard error, overwriting itself.
void printProgress(int64_t done, int64_t total) {
  std::cerr << fmt::format("\r{}/{} bytes", done, total) << std::flush;
  progressLineOpen = true;
}

// The empty line on standard error that ends a transfer's progress line.
void endLine() {
  std::cerr << "\n" << std::flush;
  progressLineOpen = false;
}

// Before a message on standard error: a progress line is ended first, so
// the message starts a line of its own.
void endProgressLine() {
  if (progressLineOpen) endLine();
}

// A download that has succeeded although the Agent may not know it.
void noteFinalAck(const admincore::TransferResult& r) {
  if (!r.FinalAckError) return;
  endProgressLine();
  std::cerr << "brantel: the Agent may not have received the last acknowledgement: " << r.FinalAckError->Text() << "\n"
            << std::flush;
}

std::string lastElement(const std::string& clean) { return clean.substr(clean.rfind('/') + 1); }

// Runs the editor program with its arguments to its end; killed when the
// context ends. A start failure or an unsuccessful end is its error; an end
// by a signal carries the payload EditorSignalled.
struct EditorSignalled {};
using EditorRunner =
    std::function<base::Status(const base::Context&, const std::string&, const std::vector<std::string>&)>;

// The editor as a program of its own (found through PATH, never a shell),
// with this process's standard streams; killed when `ctx` ends.
base::Status runEditorProcess(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args) {
  platform::Command cmd;
  cmd.Program = program;
  cmd.Args = args;
  cmd.SearchPath = true;
  cmd.Stdin = platform::Stdio::Inherit();
  // The editor owns the terminal while it runs: the interrupt and quit
  // keys are its own (Vim users press Ctrl-C routinely), not an end of the
  // edit. The other termination signals still end it.
  platform::InterruptsIgnored interrupts_are_the_editors;
  auto child = platform::Process::Start(cmd);
  if (!child) return base::Fail(base::Wrap("exec: \"" + program + "\"", child.error()));
  auto status = child->Wait(ctx);
  if (!status) return base::Fail(status.error());
  if (status->KilledOnContextEnd) {
    if (auto e = ctx.Err()) return base::Fail(*e);
  }
  if (status->Success()) return base::Ok();
  if (status->Signal != 0)
    return base::Fail(base::Error::WithPayload(fmt::format("signal: {}", ::strsignal(status->Signal)),
                                               EditorSignalled{}));
  return base::Fail(fmt::format("exit status {}", status->Code));
}

// The editor: --editor, else VISUAL, else EDITOR, else "vi".
std::string chooseEditor(const std::string& flag) {
  if (!flag.empty()) return flag;
  for (const char* name : {"VISUAL", "EDITOR"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "vi";
}

// Removes the edit's private directory unless told to keep it.
struct EditDirectory {
  std::string path;
  bool keep = false;
  ~EditDirectory() {
    if (keep || path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

base::Status printTransfer(std::string_view op, const admincore::TransferResult& r) {
  endLine();
  noteFinalAck(r);
  return writeOut(fmt::format("{} complete bytes={} session={} request={}\n", op, r.Bytes, r.SessionID, r.RequestID));
}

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
                            const std::vector<std::string>& editor_args, const EditorRunner& run_editor) {
  // A path that cleans to the root names no file, and its copy would land
  // outside the private directory.
  const std::string clean = filetransfer::CleanPath(remote);
  const std::string name = lastElement(clean);
  if (clean == "/" || name.empty() || name == "." || name == "..")
    return base::Fail("edit requires a remote file path");

  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/brantel-edit-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return base::Fail(base::ErrnoError(errno, "mkdtemp " + tmpl));
  EditDirectory dir{tmpl};
  const std::string copy = dir.path + "/" + name;

  auto downloaded = admincore::Download(client, ctx, remote, copy, progress);
  if (!downloaded) return base::Fail(downloaded.error());
  endLine();
  noteFinalAck(*downloaded);

  // Once the editor runs the copy may hold the user's edits: a failure
  // keeps it.
  auto kept = [&](const base::Error& err) {
    dir.keep = true;
    return base::Fail(err.Text() + "; edited copy kept at " + copy);
  };
  std::vector<std::string> args = editor_args;
  args.push_back(copy);
  if (auto st = run_editor(ctx, chooseEditor(editor), args); !st) {
    const base::Error failed = base::Wrap("local editor failed", st.error());
    // An editor stopped from outside (the command's end, a signal) may have
    // saved edits it had no chance to upload; one that exits with a failing
    // status has given the edit up.
    if (ctx.Err() || base::As<EditorSignalled>(st.error()) != nullptr) return kept(failed);
    return base::Fail(failed);
  }

  base::Result<admincore::TransferResult> uploaded = admincore::TransferResult{};
  if (overwrite) {
    uploaded = admincore::Upload(client, ctx, copy, remote, true, progress);
  } else {
    auto digest = base::HexDecode(downloaded->Hash);
    if (!digest || digest->empty()) return kept(base::Error("download did not return a usable remote digest"));
    uploaded =
        admincore::UploadIfUnchanged(client, ctx, copy, remote, progress, codec::Bytes(digest->begin(), digest->end()));
  }
  if (!uploaded) return kept(uploaded.error());
  endLine();
  return writeOut(fmt::format("edit complete bytes={} sha256={} session={} request={}\n", uploaded->Bytes,
                              uploaded->Hash, uploaded->SessionID, uploaded->RequestID));
}

}  // namespace

base::Result<FileInvocation> parseFileInvocation(const Args& words) {
  if (words.empty()) return base::Fail(usageError("invalid_arguments", "file requires DEVICE and an operation"));
  if (isFileOperation(words[0])) return FileInvocation{"", words[0], Args(words.begin() + 1, words.end()), false};
  if (!words[0].empty() && words[0][0] != '-' && words.size() > 1 && isFileOperation(words[1]))
    return FileInvocation{words[0], words[1], Args(words.begin() + 2, words.end()), true};
  return base::Fail(usageError("invalid_arguments", kFileSplitUsage));
}

std::string formatRemoteEntry(const admincore::RemoteFileEntry& e) {
  const int64_t secs = e.ModifiedUnixNano / 1000000000;
  std::string line = fmt::format("{:04o}\t{}\t{}\t{}\t{}", e.Mode, e.Kind, e.Size, base::FormatRFC3339Seconds(secs),
                                 base::EscapeControls(e.Name));
  if (!e.SHA256.empty()) line += "\t" + e.SHA256;
  return line + "\n";
}

base::Status runFile(const Args& words) {
  auto inv = parseFileInvocation(words);
  if (!inv) return base::Fail(inv.error());
  const std::string& op = inv->operation;

  FileCommandFlags f;
  base::FlagSet flags("file " + op);
  if (inv->hasDevice) {
    flags.StringVar(&f.configPath, "config", "", "local Brantel Desktop device configuration");
    flags.DurationVar(&f.connectTimeout, "connect-timeout", admincore::kDefaultConnectTimeout,
                      "connection and authentication timeout");
  } else {
    addAdminSessionFlags(flags, &f.session);
  }
  flags.BoolVar(&f.overwrite, "overwrite", false, "atomically replace an existing upload or rename target");
  flags.BoolVar(&f.json, "json", false, "emit brantel.cli/v1 JSON");
  flags.BoolVar(&f.hash, "hash", false, "include a SHA-256 digest when statting a regular file");
  flags.StringVar(&f.editor, "editor", "", "local editor executable for edit");
  flags.StringListVar(&f.editorArgs, "editor-arg",
                      "argument passed to the local editor before the temporary file; repeat as needed");
  flags.DurationVar(&f.maxDuration, "max-duration", kMaxFileLifetime, "maximum file operation lifetime");
  if (auto st = flags.Parse(inv->rest); !st)
    return base::Fail(cliError(kCategoryUsage, "invalid_arguments", kExitUsage, st.error()));
  const Args& args = flags.Args();
  if (args.size() != argumentCount(op)) return base::Fail(usageError("invalid_arguments", kFileArgsUsage));
  if (f.maxDuration <= base::Duration::zero() || f.maxDuration > kMaxFileLifetime)
    return base::Fail(usageError("invalid_duration", "--max-duration must be between zero and 30m"));

  std::optional<admincore::Client> client;
  std::optional<adminconfig::DeviceConnection> device;
  if (inv->hasDevice) {
    if (f.connectTimeout <= base::Duration::zero() || f.connectTimeout > admincore::kMaxConnectTimeout)
      return base::Fail(usageError("invalid_duration", "--connect-timeout must be between zero and five minutes"));
    auto configured = configuredClient(inv->device, f.configPath, f.connectTimeout);
    if (!configured) return base::Fail(configured.error());
    if (auto st = requireDeviceCapability(configured->client, configured->connection, "file"); !st) return st;
    client.emplace(std::move(configured->client));
    device = configured->connection;
  } else {
    auto c = f.session.client();
    if (!c) return base::Fail(c.error());
    client.emplace(std::move(*c));
  }

  auto [signalled, stop_signals] = platform::NotifyContext(base::Background());
  auto [ctx, cancel] = base::WithTimeout(signalled, f.maxDuration);
  struct Stop {
    base::CancelFunc a, b;
    ~Stop() {
      a();
      b();
    }
  } stop{cancel, stop_signals};

  const filetransfer::onProgress progress = f.json ? filetransfer::onProgress{} : printProgress;

  if (op == "edit" && (f.hash || f.json))
    return base::Fail(usageError("unsupported_mode",
                                 "--hash and --json do not apply to edit; use download/upload for machine editing"));
  if ((op == "cancel" || op == "download") && f.overwrite)
    return base::Fail(usageError("invalid_arguments", "--overwrite applies only to upload, edit, or rename"));
  if (op == "remove" && f.overwrite)
    return base::Fail(usageError("invalid_arguments", "--overwrite does not apply to remove"));

  if (op == "edit") {
    auto edited = editRemoteFile(ctx, *client, args[0], f.editor, f.overwrite, progress, f.editorArgs, runEditorProcess);
    if (!edited) endProgressLine();
    return edited;
  }

  const bool envelope = device.has_value() && f.json;
  auto machine = [&](const nlohmann::ordered_json& result) {
    return writeMachine(std::cout, kSchema, true, "file." + op, machineDevice{device->Subject, device->Instance},
                        result, std::nullopt);
  };
  auto transfer = [&](base::Result<admincore::TransferResult> r) -> base::Status {
    if (!r) {
      endProgressLine();
      return base::Fail(classifySessionError(r.error()));
    }
    if (envelope) {
      noteFinalAck(*r);
      return machine(codec::ToJSON(*r));
    }
    if (op == "cancel") return writeOut(fmt::format("cancel complete session={} request={}\n", r->SessionID, r->RequestID));
    return printTransfer(op, *r);
  };
  auto metadata = [&](base::Result<admincore::RemoteFileResult> r) -> base::Status {
    if (!r) return base::Fail(classifySessionError(r.error()));
    if (envelope) return machine(codec::ToJSON(*r));
    if (f.json) return writeOut(base::MarshalJSON(codec::ToJSON(*r)) + "\n");
    if (op == "list" || op == "stat") {
      std::string text;
      if (r->Entry) text = formatRemoteEntry(*r->Entry);
      for (const auto& e : r->Entries) text += formatRemoteEntry(e);
      return text.empty() ? base::Ok() : writeOut(text);
    }
    return writeOut(fmt::format("{} complete session={} request={}\n", op, r->SessionID, r->RequestID));
  };

  if (op == "upload") return transfer(admincore::Upload(*client, ctx, args[0], args[1], f.overwrite, progress));
  if (op == "download") return transfer(admincore::Download(*client, ctx, args[0], args[1], progress));
  if (op == "cancel") return transfer(admincore::CancelTransfer(*client, ctx, args[0], args[1]));
  if (op == "list") return metadata(admincore::ListRemote(*client, ctx, args[0]));
  if (op == "stat") return metadata(admincore::StatRemote(*client, ctx, args[0], f.hash));
  if (op == "mkdir") return metadata(admincore::MakeRemoteDirectory(*client, ctx, args[0]));
  if (op == "rename") return metadata(admincore::RenameRemote(*client, ctx, args[0], args[1], f.overwrite));
  return metadata(admincore::RemoveRemote(*client, ctx, args[0]));
}

}  // namespace brantel::command
