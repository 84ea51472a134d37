// The two byte-stream interfaces every connection implements, and the
// helpers that read or write a whole buffer through them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/error.h"

namespace brantel::base {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one and at most buf.size() bytes (buf is never empty).
  // It never returns 0: the end of the stream is the error ErrEOF(); any
  // other failure is its own error.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes up to data.size() bytes and returns how many it wrote; a count
  // below data.size() without an error is allowed (WriteFull goes on).
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

// Reads exactly buf.size() bytes. An end of stream before the first byte
// gives ErrEOF() itself; one after some but not all bytes gives
// ErrUnexpectedEOF(). Other errors are returned as they are.
inline Status ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (got > 0 && Is(n.error(), ErrEOF())) return Fail(ErrUnexpectedEOF());
      return Fail(n.error());
    }
    if (*n == 0 || *n > buf.size() - got) return Fail(Error("reader returned an invalid byte count"));
    got += *n;
  }
  return Ok();
}

// Calls the writer until every byte is written. A writer error is returned
// as it is; a call that writes 0 bytes without an error gives ErrShortWrite().
inline Status WriteFull(Writer& w, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    auto n = w.Write(data.subspan(done));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(ErrShortWrite());
    if (*n > data.size() - done) return Fail(Error("writer returned an invalid byte count"));
    done += *n;
  }
  return Ok();
}

}  // namespace brantel::base
