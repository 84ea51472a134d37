// ai: the entry of AI mode. The words become one request to the companion
// application's local endpoint, sent with the authorization code the user
// created there; the answer is printed and mapped to an exit code, and a
// downloaded file is checked and saved. No device session, broker or audit
// event is involved: the application performs the operation itself.
#include "internal/command/ai_cmd_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <iostream>

#include "internal/aiauth/endpoint.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/fd.h"
#include "internal/base/flags.h"
#include "internal/base/jsonwrite.h"
#include "internal/command/command_error.h"
#include "internal/command/commands_internal.h"
#include "internal/platform/signals.h"

namespace brantel::command {
namespace {

// Only the exact words "capabilities --json" print the capabilities; anything else after
// capabilities is a usage failure with this text.
const char kCapabilitiesUsage[] = "usage: brantel ai capabilities --json";
const char kGrantUsage[] =
    "usage: brantel ai --grant CODE [--approval ID] devices|inspect|exec|file; create authorization in Pellicor";
// Written as it stands, trailing newline included.
const char kCapabilities[] = "{\"feature\":\"pellicor.ai-authorization/v1\"}\n";
// The default for --timeout; parseExternalAI refuses 0, negative values and anything over
// kMaxTimeout.
constexpr base::Duration kDefaultTimeout = std::chrono::minutes(2);
constexpr base::Duration kMaxTimeout = std::chrono::minutes(30);
// The operation's own time-out plus this bounds the call.
constexpr base::Duration kCallMargin = std::chrono::seconds(10);

// Every parse failure of the AI words becomes usage / invalid_arguments / 64, with the cause's
// text.
base::Error usage(const base::Error& cause) {
  return cliError(kCategoryUsage, "invalid_arguments", kExitUsage, cause);
}

// The result of a successful download, read leniently.
struct DownloadResult {
  codec::Bytes Data;
  // The declared size, compared with the decoded data's length.
  int64_t Bytes = 0;
  // Compared as a string with sha256Hex of Data.
  std::string SHA256;
  // Maps the JSON keys to the members for codec decoding.
  static auto Fields() {
    return std::tuple{codec::Field("data", &DownloadResult::Data), codec::Field("bytes", &DownloadResult::Bytes),
                      codec::Field("sha256", &DownloadResult::SHA256)};
  }
};

std::string sha256Hex(std::span<const uint8_t> data) {
  // The digest bytes are viewed as chars only to pass them to the hex encoder.
  const base::Sha256Digest digest = base::Sha256(data);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The absolute, cleaned form of a local path.
base::Result<std::string> absolutePath(const std::string& path) {
  std::error_code ec;
  // Relative paths are resolved against the current directory. lexically_normal removes "." and
  // ".." without touching the filesystem, so links are not followed; "out/../x.bin/" run from
  // /home becomes "/home/x.bin" once the loop strips the trailing slash, and "/" stays "/".
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return base::Fail(base::ErrnoError(ec.value(), "abs " + path));
  std::string clean = abs.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Writes `data` to a new file at `path` (mode 0600, never replacing
// anything, not through a link), synced. A failure after the file was
// created removes it, but only while the path is still the file made here.
base::Status saveNewFile(const std::string& path, std::span<const uint8_t> data) {
  // O_CREAT with O_EXCL fails if any entry already exists, and O_NOFOLLOW refuses a link in the
  // last component; the 0600 here is subject to the umask, so fchmod sets it again.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return base::Fail(base::ErrnoError(errno, "open " + path));
  // Records the device and inode of the file just created, for the removal check below.
  struct stat made {};
  ::fstat(fd.Get(), &made);
  // The descriptor is closed first. The path is unlinked only if lstat shows the same device and
  // inode, so anything put in its place after creation is left alone.
  auto failed = [&](base::Error err) -> base::Status {
    fd.Reset();
    struct stat now {};
    if (::lstat(path.c_str(), &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
      ::unlink(path.c_str());
    return base::Fail(std::move(err));
  };
  if (::fchmod(fd.Get(), 0600) != 0) return failed(base::ErrnoError(errno, "chmod " + path));
  // Loops over short writes, and EINTR retries from the same offset.
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd.Get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(base::ErrnoError(errno, "write " + path));
    done += static_cast<size_t>(n);
  }
  // Success is reported only after fsync and close both succeed; a failure in either removes the
  // file.
  if (::fsync(fd.Get()) != 0) return failed(base::ErrnoError(errno, "sync " + path));
  if (auto st = fd.Close("close " + path); !st) return failed(st.error());
  return base::Ok();
}

// Checks the downloaded content against its result, saves it at `local`
// and replaces the result with what was saved.
base::Status saveDownload(aiauth::Response& resp, const std::string& local) {
  // Decoded leniently; data over the upload limit is refused before it is hashed.
  DownloadResult dl;
  if (!codec::DecodeJSON(resp.Result.Text, dl, codec::JSONMode::kLenient) ||
      dl.Data.size() > aiauth::kMaxUploadBytes)
    return base::Fail("invalid download response");
  const std::string hash = sha256Hex(dl.Data);
  // Both the length and the digest must match the result's own fields.
  if (static_cast<int64_t>(dl.Data.size()) != dl.Bytes || hash != dl.SHA256)
    return base::Fail("download content hash or size differs from result");
  struct stat st {};
  // lstat sees a link itself, so any existing entry is refused; so is any error other than ENOENT,
  // such as a parent directory that cannot be searched.
  if (::lstat(local.c_str(), &st) == 0 || errno != ENOENT)
    return base::Fail("local download destination already exists or is unavailable");
  if (auto saved = saveNewFile(local, dl.Data); !saved) return saved;
  // The replacement result leaves out the data and reports bytes, path and sha256, in that key
  // order.
  nlohmann::ordered_json out;
  out["bytes"] = dl.Data.size();
  out["path"] = local;
  out["sha256"] = hash;
  resp.Result.Text = base::MarshalJSON(out);
  return base::Ok();
}

// Prints the answer and ends with its exit code.
base::Status finish(const aiauth::Response& resp, bool json) {
  // JSON mode prints the whole response to stdout whatever the outcome. Text mode prints the
  // result on success, or the message and any approval ID to stderr on failure; a failure with no
  // Error prints nothing.
  if (json) {
    if (auto st = WriteText(std::cout, aiauth::MarshalResponse(resp) + "\n"); !st) return st;
  } else if (resp.OK) {
    if (auto st = WriteText(std::cout, resp.Result.Text + "\n"); !st) return st;
  } else if (resp.Error) {
    std::string text = resp.Error->Message + "\n";
    if (resp.Approval) text += "approval_id=" + resp.Approval->ID + "\n";
    if (auto st = WriteText(std::cerr, text); !st) return st;
  }
  if (resp.OK) return base::Ok();
  // Silent, because the answer has already been printed; the error only carries the class and exit
  // code.
  commandError ce;
  ce.err = base::Error("AI operation failed");
  ce.silent = true;
  const std::string code = resp.Error ? resp.Error->Code : "";
  // Only these two codes are remote failures that exit 70. Any other code, or none (reported as
  // authorization_denied), is an authorization failure that exits 77.
  if (code == "operation_failed" || code == "operation_canceled") {
    ce.category = kCategoryRemote;
    ce.code = code;
    ce.exitCode = kExitSoftware;
  } else {
    ce.category = kCategoryAuthorization;
    ce.code = code.empty() ? "authorization_denied" : code;
    ce.exitCode = kExitNoPermission;
  }
  return base::Fail(MakeCommandError(std::move(ce)));
}

}  // namespace

base::Result<std::string> readAILocalFile(const std::string& path, size_t limit) {
  // Never blocks on open: a FIFO in the file's place is refused below.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return base::Fail(base::ErrnoError(errno, "open " + path));
  struct stat st {};
  // The size is checked before reading, and a FIFO, directory or device fails here too.
  if (::fstat(fd.Get(), &st) != 0) return base::Fail(base::ErrnoError(errno, "stat " + path));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit)
    return base::Fail("local source is not a supported regular file within the transfer limit");
  // Up to limit+1 bytes are read, so a file that grew after fstat is caught. With a limit of 10
  // the buffer holds 11; a file grown to 15 bytes fills all 11 and fails the check below.
  std::string data(limit + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.Get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError(errno, "read " + path));
    // Stops at end of file, so a file that shrank just yields fewer bytes.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return base::Fail("local source exceeds transfer limit");
  data.resize(got);
  return data;
}

base::Result<AIInvocation> parseExternalAI(const Args& words) {
  if (words.empty()) return base::Fail("AI operation required");
  AIInvocation inv;
  aiauth::Request& req = inv.request;
  // The words run OP [INSTANCE] [SUBOP] flags args, and devices takes no instance. "file inst read
  // /etc/x" becomes the operation file.read on instance inst.
  std::string op = words[0];
  size_t next = 1;
  if (op != "devices") {
    if (next >= words.size()) return base::Fail("exact device instance required");
    req.Instance = words[next++];
  }
  if (op == "file") {
    if (next >= words.size()) return base::Fail("file operation required");
    op = "file." + words[next++];
  }
  req.Operation = op;

  base::Duration timeout{0};
  // Flags are parsed only after the positional words, so they follow them, as in "exec inst --json
  // ls".
  base::FlagSet flags("ai " + op);
  flags.BoolVar(&inv.json, "json", false, "JSON response");
  flags.DurationVar(&timeout, "timeout", kDefaultTimeout, "operation timeout, up to 30m");
  flags.StringVar(&req.ApprovalID, "approval", "", "one-use approval ID");
  flags.StringVar(&req.ExpectedSHA256, "expected-sha256", "", "expected original file hash");
  flags.BoolVar(&req.Overwrite, "overwrite", false, "overwrite upload after confirmation");
  if (auto st = flags.Parse(Args(words.begin() + static_cast<long>(next), words.end())); !st)
    return base::Fail(st.error());
  if (timeout <= base::Duration::zero() || timeout > kMaxTimeout)
    return base::Fail("timeout must be positive and at most 30m");
  // Rounded up to whole seconds, so 1500ms becomes 2.
  req.TimeoutSeconds = std::chrono::ceil<std::chrono::seconds>(timeout).count();

  const Args& rest = flags.Args();
  auto wantCount = [&](size_t n, const char* text) -> base::Status {
    if (rest.size() != n) return base::Fail(text);
    return base::Ok();
  };
  if (op == "exec") {
    // exec takes all the remaining words as its argv, even none; checking them is left to
    // aiauth::Validate.
    req.Argv = rest;
  } else if (op == "devices" || op == "inspect") {
    if (auto st = wantCount(0, "unexpected arguments"); !st) return base::Fail(st.error());
  } else if (op == "file.list" || op == "file.read") {
    if (auto st = wantCount(1, "one remote path required"); !st) return base::Fail(st.error());
    req.Path = rest[0];
  } else if (op == "file.write") {
    if (auto st = wantCount(2, "write requires REMOTE_PATH LOCAL_TEXT_FILE"); !st) return base::Fail(st.error());
    req.Path = rest[0];
    auto content = readAILocalFile(rest[1], aiauth::kMaxWriteBytes);
    if (!content) return base::Fail(content.error());
    req.Content = std::move(*content);
  } else if (op == "file.upload") {
    if (auto st = wantCount(2, "upload requires LOCAL_FILE REMOTE_PATH"); !st) return base::Fail(st.error());
    req.Path = rest[1];
    auto data = readAILocalFile(rest[0], aiauth::kMaxUploadBytes);
    if (!data) return base::Fail(data.error());
    req.Data.assign(data->begin(), data->end());
  } else if (op == "file.download") {
    if (auto st = wantCount(2, "download requires REMOTE_PATH LOCAL_FILE"); !st) return base::Fail(st.error());
    req.Path = rest[0];
    // The destination is made absolute now, but whether it exists is checked only after a
    // successful response.
    auto local = absolutePath(rest[1]);
    if (!local) return base::Fail(local.error());
    inv.localDownload = std::move(*local);
  } else {
    return base::Fail(
        "unsupported AI operation; use devices, inspect, exec or file list/read/write/upload/download");
  }
  // The whole assembled request gets one final check before it is returned.
  if (auto st = aiauth::Validate(req); !st) return base::Fail(st.error());
  return inv;
}

base::Status runExternalAI(const Args& words) {
  // capabilities is handled before any flag parsing and needs no grant.
  if (!words.empty() && words[0] == "capabilities") {
    if (words.size() == 2 && words[1] == "--json") return WriteText(std::cout, kCapabilities);
    return base::Fail(usage(base::Error(kCapabilitiesUsage)));
  }
  std::string grant, approval;
  base::FlagSet top("ai");
  top.StringVar(&grant, "grant", "", "authorization code copied from Pellicor");
  top.StringVar(&approval, "approval", "", "one-use approval ID confirmed in Pellicor");
  // Top-level flags come before the operation word, as in "ai --grant CODE inspect inst".
  if (auto st = top.Parse(words); !st) return base::Fail(usage(st.error()));
  if (grant.empty())
    return base::Fail(cliError(kCategoryAuthorization, "authorization_required", kExitNoPermission,
                               base::Error(kGrantUsage)));
  auto inv = parseExternalAI(top.Args());
  if (!inv) return base::Fail(usage(inv.error()));
  aiauth::Request& req = inv->request;
  // --approval may be given at both levels only if the two values agree; otherwise the top-level
  // value fills in.
  if (!approval.empty()) {
    if (!req.ApprovalID.empty() && req.ApprovalID != approval)
      return base::Fail(usage(base::Error("conflicting approval IDs")));
    req.ApprovalID = approval;
  }

  auto endpoint = aiauth::EndpointPath();
  if (!endpoint) return base::Fail(endpoint.error());
  // SIGINT or SIGTERM cancels the call. The deadline is the operation timeout plus kCallMargin, so
  // the 2-minute default allows 130 seconds.
  auto [signalled, stopSignals] = platform::NotifyContext(base::Background(), {SIGINT, SIGTERM});
  auto [ctx, cancel] =
      base::WithTimeout(signalled, std::chrono::seconds(req.TimeoutSeconds) + kCallMargin);
  // Runs on every return path: the timeout's cancel first, then the signal release.
  struct ReleaseOnExit {
    base::CancelFunc a, b;
    ~ReleaseOnExit() {
      a();
      b();
    }
  } released{cancel, stopSignals};

  auto resp = aiauth::CallEndpoint(ctx, *endpoint, grant, req);
  if (!resp) {
    // An aiauth::Error from the endpoint becomes an authorization failure with its code and exit
    // 77; any other failure is local / service_unavailable / 69.
    if (const auto* denied = base::As<aiauth::Error>(resp.error()))
      return base::Fail(cliError(kCategoryAuthorization, denied->Code, kExitNoPermission, resp.error()));
    return base::Fail(cliError(kCategoryLocal, "service_unavailable", kExitUnavailable, resp.error()));
  }
  // A download is saved only on success. A failed save returns before anything is printed.
  if (resp->OK && !inv->localDownload.empty())
    if (auto st = saveDownload(*resp, inv->localDownload); !st) return st;
  return finish(*resp, inv->json);
}

}  // namespace brantel::command
