// The file transfer protocol's records and the checks on them.
//
// One operation per stream: the Admin sends a Request; an upload or a
// download then exchanges a Response, data Chunks and acknowledgements (an
// upload ends with the Admin's Finish); every operation ends with the
// Agent's Result. Every record is one frame of the stream framing
// (internal/protocol), decoded strictly.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/base/error.h"
#include "internal/codec/codec.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace brantel::filetransfer {

using base::Error;
using base::Status;

inline constexpr uint16_t kVersion = 1;
inline constexpr int64_t kMaxFileSize = int64_t{100} << 20;  // 100 MiB
inline constexpr size_t kMaxChunk = 49152;
inline constexpr int64_t kAckInterval = int64_t{1} << 20;  // acknowledged every mebibyte
inline constexpr size_t kMaxEntries = 4096;
inline constexpr size_t kMaxPath = 4096;
inline constexpr size_t kMaxRequestID = 128;
inline constexpr size_t kTransferIDLength = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kMaxEntryName = 255;

// Operation words.
inline constexpr std::string_view kOpUpload = "upload";
inline constexpr std::string_view kOpDownload = "download";
inline constexpr std::string_view kOpCancel = "cancel";
inline constexpr std::string_view kOpList = "list";
inline constexpr std::string_view kOpStat = "stat";
inline constexpr std::string_view kOpMkdir = "mkdir";
inline constexpr std::string_view kOpRename = "rename";
inline constexpr std::string_view kOpRemove = "remove";

// Entry kinds.
inline constexpr std::string_view kKindFile = "file";
inline constexpr std::string_view kKindDirectory = "directory";
inline constexpr std::string_view kKindSymlink = "symlink";
inline constexpr std::string_view kKindOther = "other";

// A byte string written as CBOR null when it holds no bytes, for the
// fields that are never left out.
struct NullableBytes : codec::Bytes {
  using codec::Bytes::Bytes;
  NullableBytes() = default;
  NullableBytes(codec::Bytes b) : codec::Bytes(std::move(b)) {}  // NOLINT: implicit on purpose
};

struct Request {
  uint16_t Version = 0;
  std::string Operation{};
  std::string RequestID{};
  std::string TransferID{};
  std::string Path{};
  int64_t Size = 0;
  NullableBytes Hash{};
  int64_t Offset = 0;
  bool Overwrite = false;
  std::string Destination{};
  codec::Bytes ExpectedHash{};
  bool IncludeHash = false;

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &Request::Version),
                      codec::Field(2, "Operation", &Request::Operation),
                      codec::Field(3, "RequestID", &Request::RequestID),
                      codec::Field(4, "TransferID", &Request::TransferID),
                      codec::Field(5, "Path", &Request::Path),
                      codec::Field(6, "Size", &Request::Size),
                      codec::Field(7, "Hash", &Request::Hash),
                      codec::Field(8, "Offset", &Request::Offset),
                      codec::Field(9, "Overwrite", &Request::Overwrite),
                      codec::Field(10, "Destination", &Request::Destination, codec::kOmitEmpty),
                      codec::Field(11, "ExpectedHash", &Request::ExpectedHash, codec::kOmitEmpty),
                      codec::Field(12, "IncludeHash", &Request::IncludeHash, codec::kOmitEmpty)};
  }
  friend bool operator==(const Request&, const Request&) = default;
};

// The Agent's answer to an upload or download request and its upload
// acknowledgements; the Admin's download acknowledgements.
struct Response {
  uint16_t Version = 0;
  bool OK = false;
  int64_t Offset = 0;
  int64_t Size = 0;
  NullableBytes Hash{};
  std::string Code{};

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &Response::Version), codec::Field(2, "OK", &Response::OK),
                      codec::Field(3, "Offset", &Response::Offset), codec::Field(4, "Size", &Response::Size),
                      codec::Field(5, "Hash", &Response::Hash), codec::Field(6, "Code", &Response::Code)};
  }
  friend bool operator==(const Response&, const Response&) = default;
};

struct Chunk {
  int64_t Offset = 0;
  codec::Bytes Data{};

  static auto Fields() {
    return std::tuple{codec::Field(1, "Offset", &Chunk::Offset), codec::Field(2, "Data", &Chunk::Data)};
  }
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

struct Finish {
  int64_t Size = 0;
  NullableBytes Hash{};

  static auto Fields() {
    return std::tuple{codec::Field(1, "Size", &Finish::Size), codec::Field(2, "Hash", &Finish::Hash)};
  }
  friend bool operator==(const Finish&, const Finish&) = default;
};

// One remote file system entry.
struct Entry {
  std::string Name{};
  std::string Kind{};
  int64_t Size = 0;
  uint32_t Mode = 0;
  int64_t ModifiedUnixNano = 0;
  codec::Bytes Hash{};

  static auto Fields() {
    return std::tuple{codec::Field(1, "Name", &Entry::Name), codec::Field(2, "Kind", &Entry::Kind),
                      codec::Field(3, "Size", &Entry::Size), codec::Field(4, "Mode", &Entry::Mode),
                      codec::Field(5, "ModifiedUnixNano", &Entry::ModifiedUnixNano),
                      codec::Field(6, "Hash", &Entry::Hash, codec::kOmitEmpty)};
  }
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The last message of every operation.
struct Result {
  uint16_t Version = 0;
  bool OK = false;
  int64_t Size = 0;
  NullableBytes Hash{};
  std::string Code{};
  std::vector<Entry> Entries{};
  std::optional<Entry> StatEntry{};  // "Entry" on the wire

  static auto Fields() {
    return std::tuple{codec::Field(1, "Version", &Result::Version), codec::Field(2, "OK", &Result::OK),
                      codec::Field(3, "Size", &Result::Size), codec::Field(4, "Hash", &Result::Hash),
                      codec::Field(5, "Code", &Result::Code),
                      codec::Field(6, "Entries", &Result::Entries, codec::kOmitEmpty),
                      codec::Field(7, "Entry", &Result::StatEntry, codec::kOmitEmpty)};
  }
  friend bool operator==(const Result&, const Result&) = default;
};

// The transfer identifier: the first 16 bytes, in lowercase hexadecimal, of
// SHA-256 over "Brantel file transfer v1", NUL, the operation word, NUL,
// the path, NUL, the size in decimal, NUL and the extra bytes.
std::string TransferID(std::string_view operation, std::string_view path, int64_t size, std::string_view extra);

// Incremental SHA-256.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data);
  // The digest of everything given so far (32 bytes).
  codec::Bytes Sum();

 private:
  ::evp_md_ctx_st* ctx_;
};

// The path lexically cleaned as Go's path.Clean does: no ".", "..",
// repeated or trailing slashes ("/srv/.." is "/", "" is ".").
std::string CleanPath(std::string_view path);

// True only for two byte strings of exactly 32 bytes that are equal.
bool equalHash(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace brantel::filetransfer

namespace brantel::codec {

template <>
struct Codec<filetransfer::NullableBytes> {
  static constexpr bool kContainer = true;
  static Value ToCBOR(const filetransfer::NullableBytes& b) {
    return b.empty() ? Value::Null() : Value::ByteString(b);
  }
  static Status FromCBOR(const Value& v, filetransfer::NullableBytes& out) {
    return Codec<Bytes>::FromCBOR(v, out);
  }
  static bool IsEmpty(const filetransfer::NullableBytes& b) { return b.empty(); }
  static Json ToJSON(const filetransfer::NullableBytes& b) { return Codec<Bytes>::ToJSON(b); }
  static Status FromJSON(const Json& j, filetransfer::NullableBytes& out, JSONMode mode) {
    return Codec<Bytes>::FromJSON(j, out, mode);
  }
  static std::string TypeName() { return "bytes"; }
};

}  // namespace brantel::codec
