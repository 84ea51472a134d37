// The installation of native SSH over a user's own OpenSSH configuration
// of arbitrary bytes: reading it (type, mode, size), putting the Include
// line of the managed file at its top, backing it up, and doing it all
// once more.
//
// Input: byte 0 picks how the user's file lies (bits 0-1: mode 0600, 0644,
// 0664 or a link to a file; bit 2: no file at all), whether its text is
// filled up with one comment line to 1 MiB less byte 1 (bit 3) and whether
// a managed file is there already (bit 4); the rest is the user's text, in
// which "@I@" stands for the Include line without its line feed (its path
// lies in a directory made for the run).
// What must hold besides not crashing: a file that is refused (by its type,
// mode or size, or because rewritten it would pass the reader's 1 MiB)
// stays as it was; an accepted one is left alone when it already begins with the
// Include line, and otherwise becomes the Include line followed by every
// line of its own, byte for byte and in order, less the copies of the
// Include line, after a backup of exactly the old text; a second
// installation succeeds and changes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/ownerssh/native.h"

namespace {

namespace ownerssh = brantel::ownerssh;
namespace fs = std::filesystem;

constexpr const char* kTarget = "fuzz_ssh_config";
[[noreturn]] void Die(const std::string& what) { brantel::fuzz::Die(kTarget, what); }

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, std::string_view text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    const size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end == text.npos ? text.npos : end - at));
    if (end == text.npos) return out;
    at = end + 1;
  }
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t start = s.find_first_not_of(kSpace);
  if (start == s.npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

std::vector<std::string> backups(const std::string& managed) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(managed, ec))
    if (e.path().filename().string().starts_with("config.backup-")) out.push_back(e.path().filename().string());
  return out;
}

// The desktop configuration every input installs: one device whose Owner
// access is off, so the managed file holds its stub.
const brantel::fuzz::ScratchDir& scratch() {
  static const brantel::fuzz::ScratchDir dir;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const brantel::fuzz::ScratchDir& dir = scratch();
  dir.Clear();
  const std::string desktop = dir.Join("desktop.json");
  writeFile(desktop,
            R"({"state_path": ")" + dir.Join("state.json") + R"(", "key_dir": ")" + dir.Join("keys") +
                R"(", "key_store": "file", "connections": [{"subject": "closed-box", "instance": )"
                R"("0123456789abcdef0123456789abcdef", "relay_url": "wss://relay.example/v1/connect", )"
                R"("route": "route-1", "token_file": "/t/token", "owner_enabled": false}]})",
            0600);
  const std::string home = dir.Join("h"), ssh = home + "/.ssh", managed = ssh + "/brantel";
  const std::string user = ssh + "/config", real = home + "/real";
  fs::create_directories(managed);
  for (const std::string& d : {home, ssh, managed}) ::chmod(d.c_str(), 0700);

  const std::string include = "Include \"" + managed + "/config\"\n";
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  for (size_t at = 0; (at = text.find("@I@", at)) != text.npos; at += include.size() - 1)
    text.replace(at, 3, include.substr(0, include.size() - 1));
  if (data[0] & 8) {
    const size_t want = ownerssh::kMaxSSHConfigSize - data[1];
    if (text.size() + 2 < want) text += "\n" + std::string(want - text.size() - 2, '#') + "\n";
  }
  const bool present = !(data[0] & 4);
  const unsigned kind = data[0] & 3;
  if (present) {
    if (kind == 3) {
      writeFile(real, text, 0600);
      if (::symlink(real.c_str(), user.c_str()) != 0) Die("cannot set up the link");
    } else {
      writeFile(user, text, kind == 0 ? 0600 : kind == 1 ? 0644 : 0664);
    }
  }
  if (data[0] & 16) writeFile(managed + "/config", "# an older managed file\n", 0600);

  // What the user's file must become: the Include line and every line of
  // its own, byte for byte, less the copies of the Include line.
  const std::string old = present ? text : "";
  std::string want = include;
  if (old.starts_with(include)) {
    want = old;
  } else {
    std::vector<std::string_view> own;
    for (std::string_view l : lines(old))
      if (trimmed(l) != trimmed(include)) own.push_back(l);
    for (size_t i = 0; i < own.size(); ++i) (want += i ? "\n" : "").append(own[i]);
  }

  auto [access, st] = ownerssh::Install(desktop, "/usr/bin/brantel", home);
  const std::optional<std::string> after = readFile(user);
  const std::optional<std::string> before = present ? std::optional(text) : std::nullopt;
  const bool refused = present && (kind >= 2 || text.size() > ownerssh::kMaxSSHConfigSize);
  if (refused || want.size() > ownerssh::kMaxSSHConfigSize) {
    // A file the reader refuses now, or would refuse once rewritten.
    if (st) Die("an installation accepted or wrote a user configuration the reader refuses");
    if (kind == 3 && readFile(real) != text) Die("the installation wrote through a link");
    if (after != before) Die("a refused user configuration changed");
    return 0;
  }
  if (!st) Die("installation failed over an acceptable configuration: " + st.error().Text());
  if (after != want) Die("the user's own lines did not stay as they were");
  const auto b = backups(managed);
  if ((old.empty() || old.starts_with(include)) ? !b.empty() : (b.size() != 1 || readFile(managed + "/" + b[0]) != old))
    Die("the old configuration was not backed up as it was");

  const std::optional<std::string> managedText = readFile(access.ConfigPath);
  const auto backupsBefore = backups(managed);
  auto [again, st2] = ownerssh::Install(desktop, "/usr/bin/brantel", home);
  if (!st2) Die("a second installation failed: " + st2.error().Text());
  if (readFile(user) != after || backups(managed) != backupsBefore || readFile(access.ConfigPath) != managedText)
    Die("a second installation changed something");
  return 0;
}
