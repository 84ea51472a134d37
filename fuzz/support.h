// What several targets share: a connection that plays a peer from the
// input's bytes and keeps what our side wrote, the frames of a byte stream,
// and the round-trip check of a decoded record.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/codec/codec.h"
#include "internal/codec/limits.h"
#include "internal/codec/value.h"
#include "internal/netio/conn.h"
#include "internal/protocol/protocol.h"

namespace brantel::fuzz {

[[noreturn]] inline void Die(const char* target, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", target, what.c_str());
  std::abort();
}

// A private directory for the whole run, emptied by Clear before each
// input: in /dev/shm where there is one, since the code under test syncs
// what it writes and a sync there costs nothing.
class ScratchDir {
 public:
  ScratchDir() {
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string tmpl = (base / "brantel-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }
  void Clear() const {
    for (const auto& e : std::filesystem::directory_iterator(path_)) std::filesystem::remove_all(e.path());
  }

 private:
  std::string path_;
};

// The peer's side of a stream: reads give the input in pieces of at most
// `chunk` bytes and then the end of the stream; writes are kept.
class ScriptedConn final : public netio::Conn {
 public:
  ScriptedConn(std::span<const uint8_t> input, size_t chunk) : input_(input.begin(), input.end()), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ErrClosed());
    if (pos_ == input_.size()) return base::Fail(base::ErrEOF());
    const size_t n = std::min({buf.size(), input_.size() - pos_, chunk_});
    std::copy_n(input_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ErrClosed());
    written_.insert(written_.end(), buf.begin(), buf.end());
    return buf.size();
  }
  base::Status Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return base::Fail(base::ErrClosed());
    closed_ = true;
    return base::Ok();
  }
  base::Status SetReadDeadline(netio::TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(netio::TimePoint) override { return base::Ok(); }
  netio::Addr LocalAddr() const override { return {"pipe", "admin"}; }
  netio::Addr RemoteAddr() const override { return {"pipe", "peer"}; }

  std::vector<uint8_t> Written() {
    std::lock_guard lk(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::vector<uint8_t> input_;
  size_t chunk_;
  size_t pos_ = 0;
  std::vector<uint8_t> written_;
  bool closed_ = false;
};

// The payloads of a stream of frames, up to the first incomplete one.
inline std::vector<codec::Bytes> Frames(std::span<const uint8_t> stream) {
  std::vector<codec::Bytes> out;
  while (stream.size() >= protocol::kHeaderSize) {
    const uint32_t n = protocol::FrameLength(stream.first<protocol::kHeaderSize>());
    if (stream.size() - protocol::kHeaderSize < n) break;
    out.emplace_back(stream.begin() + protocol::kHeaderSize, stream.begin() + protocol::kHeaderSize + n);
    stream = stream.subspan(protocol::kHeaderSize + n);
  }
  return out;
}

// A value that the decoders read as a field's zero: null, undefined, 0,
// false, an empty text, byte string, list or map, or a map of such values
// (a nested record left at its zero).
inline bool Zeroish(const codec::Value& v) {
  using K = codec::Value::Kind;
  switch (v.kind()) {
    case K::kNull:
    case K::kUndefined:
      return true;
    case K::kUnsigned:
      return v.Uint() == 0;
    case K::kBool:
      return !v.AsBool();
    case K::kFloat:
      return v.AsFloat() == 0;
    case K::kText:
    case K::kBytes:
      return v.Str().empty();
    case K::kArray:
      return v.Items().empty();
    case K::kMap:
      return std::all_of(v.Pairs().begin(), v.Pairs().end(), [](const auto& p) { return Zeroish(p.second); });
    default:
      return false;
  }
}

// `out` (our encoding of what `in` decoded to) says the same as `in`: the
// same items, in whatever key order and integer head length (the decoder
// does not demand the canonical form), except that a key left out of `in`
// leaves the field as a new record has it (`fresh`, the encoding of one,
// where known; else a zero), a key given as null or undefined gives the
// field its type's empty value (a zero, or a new nested record, which is
// what `fresh` holds there), so a field whose record starts it at other
// than zero (a version) comes back as zero, a key left out of `out` holds
// a zero in `in`, and an empty byte string may come back as null (the byte
// fields written as null when empty).
inline bool SameMeaning(const codec::Value& in, const codec::Value& out, const codec::Value* fresh = nullptr) {
  using K = codec::Value::Kind;
  if (in == out) return true;
  if (in.IsNullish()) return Zeroish(out) || (fresh && out == *fresh);
  if (in.kind() == K::kBytes && in.Str().empty() && out.kind() == K::kNull) return true;
  if (in.kind() == K::kArray && out.kind() == K::kArray) {
    if (in.Items().size() != out.Items().size()) return false;
    for (size_t i = 0; i < in.Items().size(); ++i)
      if (!SameMeaning(in.Items()[i], out.Items()[i])) return false;
    return true;
  }
  if (in.kind() != K::kMap || out.kind() != K::kMap) return false;
  auto find = [](const codec::Value* map, const codec::Value& key) -> const codec::Value* {
    if (!map || map->kind() != K::kMap) return nullptr;
    for (const auto& [k, v] : map->Pairs())
      if (k == key) return &v;
    return nullptr;
  };
  for (const auto& [k, v] : in.Pairs()) {
    const codec::Value* o = find(&out, k);
    if (o ? !SameMeaning(v, *o, find(fresh, k)) : !Zeroish(v)) return false;
  }
  for (const auto& [k, v] : out.Pairs()) {
    if (find(&in, k)) continue;
    const codec::Value* f = find(fresh, k);
    if (f ? !(v == *f) : !Zeroish(v)) return false;
  }
  return true;
}

// A record decoded strictly from `in` encodes again, canonically and
// stably, to a document that decodes to the same record and says the same
// as `in`; so a canonical input that spells out every field comes back byte
// for byte. `limits` are the decoder's own wider list limits, if any.
template <class T>
void CheckRoundTrip(const char* target, const char* what, std::span<const uint8_t> in, const T& decoded,
                    std::span<const codec::ArrayLimit> limits = {}) {
  auto once = codec::Marshal(decoded);
  if (!once) Die(target, std::string(what) + " decoded but does not encode: " + once.error().Text());
  T back{};
  if (auto st = codec::UnmarshalWithLimits(*once, back, limits); !st)
    Die(target, std::string(what) + " encoding does not decode: " + st.error().Text());
  if (!(back == decoded)) Die(target, std::string(what) + " changes on re-decoding");
  auto twice = codec::Marshal(back);
  if (!twice || *twice != *once) Die(target, std::string(what) + " re-encoding is not stable");
  if (*once == codec::Bytes(in.begin(), in.end())) return;
  auto in_value = codec::DecodeStrict(in, limits);
  auto out_value = codec::DecodeStrict(*once, limits);
  if (!in_value || !out_value) Die(target, std::string(what) + " input is no strict CBOR document");
  auto fresh = codec::Marshal(T{});
  auto fresh_value = fresh ? codec::DecodeStrict(*fresh, limits) : base::Result<codec::Value>(codec::Value());
  if (!fresh_value) Die(target, std::string(what) + " a new record does not encode");
  if (!SameMeaning(*in_value, *out_value, &*fresh_value))
    Die(target, std::string(what) + " re-encodes to other content");
}

}  // namespace brantel::fuzz
