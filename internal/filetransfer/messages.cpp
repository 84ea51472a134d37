/*
 * Checks the file transfer records and provides their helpers. validateRequest and validateEntry
 * apply the field rules for each operation and entry kind. Hasher wraps an OpenSSL SHA-256
 * context, which TransferID feeds to derive a 32-character hexadecimal identifier. CleanPath
 * normalises slash paths by text alone, and equalHash compares two digests. A successful Sum, or a
 * failed initialisation, leaves the context null; after that Update does nothing and Sum returns
 * an empty digest.
 */
#include "internal/filetransfer/messages.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/filetransfer/internal.h"

namespace brantel::filetransfer {
namespace {

constexpr std::string_view kTransferLabel = "Brantel file transfer v1";

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool lowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// No size, hash, offset, overwrite, destination or expected hash.
bool emptyMetadata(const Request& r) {
  return r.Size == 0 && r.Hash.empty() && r.Offset == 0 && !r.Overwrite && r.Destination.empty() &&
         r.ExpectedHash.empty();
}

}  // namespace

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  // Allocation failure leaves ctx_ null; Sum then gives no digest, which
  // every check refuses.
  if (ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}
Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }
void Hasher::Update(std::span<const uint8_t> data) {
  if (ctx_ != nullptr) EVP_DigestUpdate(ctx_, data.data(), data.size());
}
void Hasher::Update(std::string_view data) {
  if (ctx_ != nullptr) EVP_DigestUpdate(ctx_, data.data(), data.size());
}
// The buffer is sized to 32 bytes before finalising. Any failure, or a length other than 32, gives
// an empty result. The context is freed only on success, so one Hasher yields one digest.
codec::Bytes Hasher::Sum() {
  codec::Bytes out(kHashSize);
  unsigned int n = 0;
  if (ctx_ == nullptr || EVP_DigestFinal_ex(ctx_, out.data(), &n) != 1 || n != kHashSize) return {};
  EVP_MD_CTX_free(ctx_);
  ctx_ = nullptr;
  return out;
}

// A NUL separates each field, so ("ab", "c") and ("a", "bc") hash differently. A negative size is
// hashed as "0", so sizes -5 and 0 give the same ID. The digest is cut to 16 bytes, giving 32 hex
// characters to match validateRequest. An empty digest gives an empty ID, which that check
// refuses.
std::string TransferID(std::string_view operation, std::string_view path, int64_t size, std::string_view extra) {
  Hasher sha;
  auto add = [&](std::string_view s) { sha.Update(s); };
  const char nul = '\0';
  add(kTransferLabel);
  add({&nul, 1});
  add(operation);
  add({&nul, 1});
  add(path);
  add({&nul, 1});
  add(std::to_string(size < 0 ? 0 : size));
  add({&nul, 1});
  add(extra);
  const codec::Bytes digest = sha.Sum();
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()),
                                          std::min(digest.size(), kTransferIDLength / 2)));
}

// These rules hold for every operation: the request ID is 1–128 bytes, the transfer ID is exactly
// 32 characters, the path is absolute and at most 4096 bytes, and none of the four strings
// contains CR or LF. Destination is limited in length even for operations that must leave it
// empty.
Status validateRequest(const Request& r) {
  if (r.Version != kVersion || r.RequestID.empty() || r.RequestID.size() > kMaxRequestID ||
      r.TransferID.size() != kTransferIDLength || r.Path.empty() || r.Path.size() > kMaxPath || r.Path[0] != '/' ||
      r.Destination.size() > kMaxPath || hasLineBreak(r.RequestID) || hasLineBreak(r.TransferID) ||
      hasLineBreak(r.Path) || hasLineBreak(r.Destination))
    return base::Fail("invalid file transfer request");
  // This runs after the length check. So a 32-character uppercase ID fails here with its own
  // message rather than with the generic one.
  if (!lowerHex(r.TransferID)) return base::Fail("invalid transfer id");
  const std::string_view op = r.Operation;
  if (op == kOpList || op == kOpMkdir || op == kOpRemove) {
    if (!emptyMetadata(r) || r.IncludeHash) return base::Fail("invalid file metadata operation");
  } else if (op == kOpStat) {
    if (!emptyMetadata(r)) return base::Fail("invalid stat operation");
  } else if (op == kOpCancel) {
    if (!emptyMetadata(r) || r.IncludeHash) return base::Fail("invalid cancel metadata");
  } else if (op == kOpRename) {
    // Besides an absolute destination, Overwrite is the only other field rename allows.
    if (r.Size != 0 || !r.Hash.empty() || r.Offset != 0 || !r.ExpectedHash.empty() || r.IncludeHash ||
        r.Destination.empty() || r.Destination[0] != '/')
      return base::Fail("invalid rename operation");
  } else if (op == kOpUpload) {
    // ExpectedHash must be empty, or be 32 bytes together with Overwrite; a 32-byte ExpectedHash
    // without Overwrite fails. Size may be from 0 to 100 MiB inclusive, and Hash must be exactly
    // 32 bytes.
    const bool expected_ok = r.ExpectedHash.empty() || (r.ExpectedHash.size() == kHashSize && r.Overwrite);
    if (r.Size < 0 || r.Size > kMaxFileSize || r.Hash.size() != kHashSize || r.Offset != 0 ||
        !r.Destination.empty() || r.IncludeHash || !expected_ok)
      return base::Fail("invalid upload metadata");
  } else if (op == kOpDownload) {
    // Only Offset may be set, from 0 to 100 MiB inclusive. Every other field must stay at its zero
    // value.
    if (r.Offset < 0 || r.Offset > kMaxFileSize || r.Size != 0 || !r.Hash.empty() || r.Overwrite ||
        !r.Destination.empty() || !r.ExpectedHash.empty() || r.IncludeHash)
      return base::Fail("invalid download metadata");
  } else {
    return base::Fail("unsupported file operation");
  }
  return base::Ok();
}

Status validateEntry(const Entry& e) {
  // The explicit length 4 is needed so the view includes the embedded NUL; a view built from the
  // bare literal would stop there. Mode may hold only the permission and special bits, up to
  // 07777.
  const bool name_ok = !e.Name.empty() && e.Name.size() <= kMaxEntryName && e.Name != "." && e.Name != ".." &&
                       e.Name.find_first_of(std::string_view("/\0\r\n", 4)) == std::string::npos;
  if (!name_ok || e.Size < 0 || e.ModifiedUnixNano < 0 || e.Mode > 07777 ||
      (!e.Hash.empty() && e.Hash.size() != kHashSize))
    return base::Fail("invalid remote file entry");
  if (e.Kind != kKindFile && e.Kind != kKindDirectory && e.Kind != kKindSymlink && e.Kind != kKindOther)
    return base::Fail("invalid remote file entry kind");
  // A file may still leave its hash empty. Only the other kinds are barred from carrying one.
  if (e.Kind != kKindFile && !e.Hash.empty()) return base::Fail("non-file entry includes a hash");
  return base::Ok();
}

// The loop runs while i <= size, so empty parts from leading, repeated or trailing slashes are
// visited and dropped. ".." removes the last kept part. At the root of an absolute path it is
// dropped; in a relative path it is kept. Example: "a/../../b" keeps [a], pops it, then keeps
// "..", giving "../b".
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (p.empty() || p[0] != '/') parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = !p.empty() && p[0] == '/' ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Both lengths are checked first, so std::equal compares only two 32-byte spans. Two empty spans
// are not equal.
bool equalHash(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == kHashSize && b.size() == kHashSize && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace brantel::filetransfer
