/*
 * Table-driven tests for the file transfer message rules, each case run as its own subtest-style
 * iteration with its name attached to any failure. Requests and entries start from a baseline that
 * passes validation and are then changed in one field, so each expected error text points to the
 * rule that one field breaks. Separate tests fix the transfer ID derivation, the wire encoding of
 * a request, hash comparison and path cleaning.
 */
#include "internal/filetransfer/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/filetransfer/internal.h"

namespace brantel::filetransfer {
namespace {

// 32 lowercase hex characters: the accepted transfer ID form, since the cases below refuse 31
// characters and the same length in uppercase.
const std::string kID = "0123456789abcdef0123456789abcdef";

// Builds a request that is valid for "list", as the first case confirms; every case starts from a
// fresh copy, so no case's edit reaches another.
Request base(std::string_view op) {
  Request r;
  r.Version = kVersion;
  r.Operation = op;
  r.RequestID = "req-1";
  r.TransferID = kID;
  r.Path = "/srv/a";
  return r;
}

// Turns a status into one comparable string, "ok" or the error's text, so that each case's
// expectation fits in a single field.
std::string check(const Request& r) {
  auto st = validateRequest(r);
  return st ? "ok" : st.error().Text();
}

// The expected texts show the order of checks: a carriage return in a rename destination yields
// the generic request error, not "invalid rename operation", so the shared field checks run before
// the per-operation rules.
TEST(ValidateRequest, FieldsThenOperationRules) {
  // A 32-byte digest is accepted where a hash is required and a 31-byte one is refused; the fill
  // value 7 has no meaning.
  const codec::Bytes h32(32, 7), h31(31, 7);
  struct Case {
    std::string name;
    std::function<void(Request&)> edit;
    std::string op;
    std::string want;
  };
  // Boundaries covered: 129-byte request IDs and 4097-byte paths are refused; an upload of exactly
  // kMaxFileSize passes and one byte more fails; an expected hash needs overwrite; a download may
  // resume at offset kMaxFileSize; only stat accepts IncludeHash.
  const std::vector<Case> cases = {
      {"a plain list", [](Request&) {}, "list", "ok"},
      {"version 2", [](Request& r) { r.Version = 2; }, "list", "invalid file transfer request"},
      {"no request id", [](Request& r) { r.RequestID.clear(); }, "list", "invalid file transfer request"},
      {"request id of 129 bytes", [](Request& r) { r.RequestID.assign(129, 'x'); }, "list",
       "invalid file transfer request"},
      {"transfer id of 31 characters", [](Request& r) { r.TransferID.pop_back(); }, "list",
       "invalid file transfer request"},
      {"uppercase transfer id", [](Request& r) { r.TransferID = "0123456789ABCDEF0123456789ABCDEF"; }, "list",
       "invalid transfer id"},
      {"relative path", [](Request& r) { r.Path = "srv"; }, "list", "invalid file transfer request"},
      {"path of 4097 bytes", [](Request& r) { r.Path = "/" + std::string(4096, 'a'); }, "list",
       "invalid file transfer request"},
      {"line feed in the path", [](Request& r) { r.Path = "/srv/a\nb"; }, "list", "invalid file transfer request"},
      {"carriage return in the destination", [](Request& r) { r.Destination = "/x\r"; }, "rename",
       "invalid file transfer request"},
      {"list with a size", [](Request& r) { r.Size = 1; }, "list", "invalid file metadata operation"},
      {"mkdir with include hash", [](Request& r) { r.IncludeHash = true; }, "mkdir", "invalid file metadata operation"},
      {"remove with overwrite", [](Request& r) { r.Overwrite = true; }, "remove", "invalid file metadata operation"},
      {"stat with include hash", [](Request& r) { r.IncludeHash = true; }, "stat", "ok"},
      {"stat with an offset", [](Request& r) { r.Offset = 1; }, "stat", "invalid stat operation"},
      {"cancel with a destination", [](Request& r) { r.Destination = "/x"; }, "cancel", "invalid cancel metadata"},
      {"rename", [](Request& r) { r.Destination = "/srv/b"; r.Overwrite = true; }, "rename", "ok"},
      {"rename without destination", [](Request&) {}, "rename", "invalid rename operation"},
      {"rename to a relative path", [](Request& r) { r.Destination = "b"; }, "rename", "invalid rename operation"},
      {"upload", [&](Request& r) { r.Size = kMaxFileSize; r.Hash = h32; }, "upload", "ok"},
      {"upload of 100 MiB + 1", [&](Request& r) { r.Size = kMaxFileSize + 1; r.Hash = h32; }, "upload",
       "invalid upload metadata"},
      {"upload with a short hash", [&](Request& r) { r.Hash = h31; }, "upload", "invalid upload metadata"},
      {"upload with an expected hash and overwrite",
       [&](Request& r) { r.Hash = h32; r.ExpectedHash = h32; r.Overwrite = true; }, "upload", "ok"},
      {"upload with an expected hash without overwrite", [&](Request& r) { r.Hash = h32; r.ExpectedHash = h32; },
       "upload", "invalid upload metadata"},
      {"download resuming", [](Request& r) { r.Offset = kMaxFileSize; }, "download", "ok"},
      {"download with a negative offset", [](Request& r) { r.Offset = -1; }, "download", "invalid download metadata"},
      {"download with overwrite", [](Request& r) { r.Overwrite = true; }, "download", "invalid download metadata"},
      {"another word", [](Request&) {}, "chmod", "unsupported file operation"},
  };
  // The case name is streamed into the expectation so that a failure names the row that broke.
  for (const Case& c : cases) {
    Request r = base(c.op);
    c.edit(r);
    EXPECT_EQ(check(r), c.want) << c.name;
  }
}

// Names may be 1 to 255 bytes and may not be "." or "..", nor contain a slash, line feed or NUL;
// the mode may go up to 07777, so setuid bits pass; an unknown kind and a hash on a non-file each
// have their own message.
TEST(ValidateEntry, NamesLimitsKindsAndHashes) {
  struct Case {
    std::string name;
    std::function<void(Entry&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a file with a hash", [](Entry& e) { e.Hash = codec::Bytes(32, 1); }, "ok"},
      {"a name of 255 bytes", [](Entry& e) { e.Name.assign(255, 'n'); }, "ok"},
      {"setuid mode", [](Entry& e) { e.Mode = 04755; }, "ok"},
      {"empty name", [](Entry& e) { e.Name.clear(); }, "invalid remote file entry"},
      {"a name of 256 bytes", [](Entry& e) { e.Name.assign(256, 'n'); }, "invalid remote file entry"},
      {"dot", [](Entry& e) { e.Name = "."; }, "invalid remote file entry"},
      {"dot dot", [](Entry& e) { e.Name = ".."; }, "invalid remote file entry"},
      {"a slash", [](Entry& e) { e.Name = "a/b"; }, "invalid remote file entry"},
      {"a line feed", [](Entry& e) { e.Name = "a\nb"; }, "invalid remote file entry"},
      {"a NUL", [](Entry& e) { e.Name = std::string("a\0b", 3); }, "invalid remote file entry"},
      {"negative size", [](Entry& e) { e.Size = -1; }, "invalid remote file entry"},
      {"negative time", [](Entry& e) { e.ModifiedUnixNano = -1; }, "invalid remote file entry"},
      {"mode above 07777", [](Entry& e) { e.Mode = 010000; }, "invalid remote file entry"},
      {"a short hash", [](Entry& e) { e.Hash = codec::Bytes(31, 1); }, "invalid remote file entry"},
      {"unknown kind", [](Entry& e) { e.Kind = "fifo"; }, "invalid remote file entry kind"},
      {"a directory with a hash", [](Entry& e) { e.Kind = "directory"; e.Hash = codec::Bytes(32, 1); },
       "non-file entry includes a hash"},
  };
  for (const Case& c : cases) {
    // A valid file entry without a hash; each case changes it in one place.
    Entry e{"name", "file", 10, 0644, 1, {}};
    c.edit(e);
    auto st = validateEntry(e);
    EXPECT_EQ(st ? "ok" : st.error().Text(), c.want) << c.name;
  }
}

// The ID is the lowercase hex of the first 16 digest bytes, hence 32 characters, and it changes
// with the size and with the last argument.
TEST(TransferID, DigestOfTheLabelledInputs) {
  // SHA-256 of the label, NUL, "download", NUL, "/srv/a", NUL, "0", NUL.
  Hasher h;
  // The explicit length of 43 is needed because a view built from the literal alone would stop at
  // its first NUL; the literal is split so that "\0" followed by "0" is not read as one octal
  // escape. Its 24-byte label plus 4 NULs, "download" (8), "/srv/a" (6) and "0" (1) add up to 43.
  h.Update(std::string_view("Brantel file transfer v1\0download\0/srv/a\0" "0\0", 43));
  const codec::Bytes d = h.Sum();
  EXPECT_EQ(TransferID("download", "/srv/a", 0, ""),
            base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 16)));
  EXPECT_EQ(TransferID("download", "/srv/a", 0, "").size(), 32u);
  EXPECT_NE(TransferID("upload", "/srv/a", 1, ""), TransferID("upload", "/srv/a", 10, ""));
  EXPECT_NE(TransferID("upload", "/srv/a", 1, "x"), TransferID("upload", "/srv/a", 1, ""));
}

// A base list request encodes with its empty Hash written as null rather than omitted, and decodes
// back to an equal value.
TEST(Encoding, EmptyByteStringsThatAreNeverLeftOutAreNull) {
  Request r = base("list");
  auto enc = codec::Marshal(r);
  ASSERT_TRUE(enc);
  // Key 7 (Hash) followed by null (0xf6); key 10 and on are left out.
  const std::string hex = base::HexEncode(std::string_view(reinterpret_cast<const char*>(enc->data()), enc->size()));
  EXPECT_NE(hex.find("07f6"), std::string::npos) << hex;
  EXPECT_EQ(hex.substr(0, 2), "a9");  // nine keys
  Request back;
  ASSERT_TRUE(codec::Unmarshal(*enc, back));
  EXPECT_EQ(back, r);
  // Unknown keys are refused.
  Response resp;
  // A one-entry encoding whose key a Response does not define must fail to decode rather than be
  // skipped.
  EXPECT_FALSE(codec::Unmarshal(std::vector<uint8_t>{0xa1, 0x09, 0x01}, resp));
}

// Equality needs both sides to be 32 bytes: two empty or two equal 31-byte values compare unequal.
TEST(EqualHash, OnlyTwoEqualDigestsOf32Bytes) {
  const codec::Bytes a(32, 1), b(32, 2), empty;
  EXPECT_TRUE(equalHash(a, a));
  EXPECT_FALSE(equalHash(a, b));
  EXPECT_FALSE(equalHash(empty, empty));
  EXPECT_FALSE(equalHash(codec::Bytes(31, 1), codec::Bytes(31, 1)));
}

// A rooted path cannot climb above "/", while a relative one keeps its leading ".."; an empty
// input becomes "."; repeated slashes, "." segments and a trailing slash are removed.
TEST(CleanPath, AsGosPathClean) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/"}, {"//", "/"}, {"/srv/..", "/"}, {"/srv/../..", "/"}, {"/srv/a/", "/srv/a"},
      {"/srv//a/./b", "/srv/a/b"}, {"/srv/a/../b", "/srv/b"}, {"a/../..", ".."}, {"", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace brantel::filetransfer
