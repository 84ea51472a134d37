/*
 * Tests the length-prefixed framing against in-memory readers and writers. These hand out or take
 * bytes in chosen chunk sizes, and the writer can break after a set byte budget. Round trips, the
 * 65536-byte size limit, end-of-stream sentinels, decode errors and which part of a frame a write
 * failure falls in are each checked. WholeFrameAt is covered too, and batches are read back
 * through a BufferedReader at many buffer sizes.
 */
#include "internal/protocol/protocol.h"

#include <gtest/gtest.h>

#include "internal/base/bufio.h"

#include <algorithm>
#include <string>
#include <vector>

namespace brantel::protocol {
namespace {

using codec::Bytes;

// A reader over fixed bytes, handing out at most `chunk` bytes per call, and
// counting how many bytes it gave.
class BytesReader : public base::Reader {
 public:
  // chunk caps each Read, so small values force the framer to loop over short reads of both header
  // and payload.
  explicit BytesReader(Bytes data, size_t chunk = 1 << 20) : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Reports ErrEOF once every byte is given, never a zero count.
    if (pos_ == data_.size()) return base::Fail(base::ErrEOF());
    size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  // Lets a test see that a refused header stops reading after exactly 4 bytes.
  size_t consumed() const { return pos_; }

 private:
  Bytes data_;
  size_t chunk_;
  size_t pos_ = 0;
};

class BytesWriter : public base::Writer {
 public:
  // budget is the total number of bytes accepted. Once it is spent, the next call fails with
  // "writer broke", so a failure can be placed at any byte offset.
  explicit BytesWriter(size_t chunk = 1 << 20, size_t budget = SIZE_MAX) : chunk_(chunk), budget_(budget) {}
  base::Result<size_t> Write(std::span<const uint8_t> data) override {
    // Counted before the budget check, so failed calls count too; tests use this to show nothing
    // was attempted or one call took a whole batch.
    ++calls;
    if (budget_ == 0) return base::Fail(base::Error("writer broke"));
    size_t n = std::min({data.size(), chunk_, budget_});
    budget_ -= n;
    out.insert(out.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    return n;
  }
  Bytes out;
  int calls = 0;

 private:
  size_t chunk_;
  size_t budget_;
};

// Takes nothing yet reports no error, so the framer must turn a zero count into ErrShortWrite
// instead of looping.
class ZeroWriter : public base::Writer {
 public:
  base::Result<size_t> Write(std::span<const uint8_t>) override { return size_t{0}; }
};

// A one-field document, key 1 mapped to a byte string, used as the framed value.
struct Blob {
  codec::Bytes Data;
  static auto Fields() { return std::tuple{codec::Field(1, "data", &Blob::Data)}; }
};

// {1: h'...'} with a byte string of n bytes: 1 (map) + 1 (key) + head + n.
Blob BlobOfEncodedSize(size_t total) {
  // Heads: n < 24: 1 byte, < 256: 2, < 65536: 3, else 5.
  for (size_t head : {1, 2, 3, 5}) {
    // Tries each head size and keeps the first whose leftover n needs exactly that head. For
    // example, total 65536 gives n 65531 with a 3-byte head, and 65531 does need 3.
    if (total < 2 + head) continue;
    size_t n = total - 2 - head;
    size_t want = n < 24 ? 1 : n < 256 ? 2 : n < 65536 ? 3 : 5;
    if (want == head) return Blob{Bytes(n, 0xAB)};
  }
  // No head size fits the requested total.
  ADD_FAILURE() << "no blob of size " << total;
  return {};
}

TEST(Frame, RoundTripInChunks) {
  Blob b{{1, 2, 3, 4, 5}};
  BytesWriter w(3);
  ASSERT_TRUE(Write(w, b));
  // Header 0 0 0 8, then the 8-byte document. Writer chunks of 3 and reader chunks of 2 split both
  // the header and the payload across calls.
  EXPECT_EQ(w.out, (Bytes{0, 0, 0, 8, 0xA1, 0x01, 0x45, 1, 2, 3, 4, 5}));
  BytesReader r(w.out, 2);
  Blob got;
  auto st = Read(r, got);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(got.Data, b.Data);
}

// The largest document, 65536 bytes, gets header 00 01 00 00. One byte more is refused by
// codec::Marshal before the writer is ever called.
TEST(Frame, SizeBounds) {
  Blob max = BlobOfEncodedSize(65536);
  BytesWriter w;
  ASSERT_TRUE(Write(w, max));
  ASSERT_EQ(w.out.size(), 4u + 65536u);
  EXPECT_EQ(Bytes(w.out.begin(), w.out.begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x00}));
  BytesReader r(w.out);
  Blob got;
  ASSERT_TRUE(Read(r, got));
  EXPECT_EQ(got.Data, max.Data);

  Blob over = BlobOfEncodedSize(65537);
  BytesWriter w2;
  auto st = Write(w2, over);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "encoded document is 65537 bytes, maximum is 65536");
  EXPECT_EQ(w2.calls, 0);
  EXPECT_TRUE(w2.out.empty());
}

// Each refused size stops the read after the 4 header bytes, leaving the 16 bytes that follow
// unread. The all-ones header shows the size is printed unsigned.
TEST(Frame, InvalidHeadersReadNoPayload) {
  struct Case {
    Bytes header;
    std::string text;
  } cases[] = {
      {{0, 0, 0, 0}, "invalid protocol frame size 0"},
      {{0, 1, 0, 1}, "invalid protocol frame size 65537"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "invalid protocol frame size 4294967295"},
  };
  for (const auto& c : cases) {
    Bytes data = c.header;
    data.insert(data.end(), 16, 0xA0);
    BytesReader r(data);
    Blob got;
    auto st = Read(r, got);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.text);
    EXPECT_EQ(r.consumed(), 4u) << c.text;
  }
}

// End of stream before any header byte stays ErrEOF, while a header cut short is ErrUnexpectedEOF.
// In the payload, a partial payload is ErrUnexpectedEOF, but a payload with no byte at all stays
// ErrEOF. In each case the other sentinel must not match.
TEST(Frame, EndOfStreamIsRecognisable) {
  struct Case {
    Bytes data;
    std::string text;
    const base::Error* sentinel;
    const base::Error* not_sentinel;
  } cases[] = {
      {{}, "read frame header: EOF", &base::ErrEOF(), &base::ErrUnexpectedEOF()},
      {{0, 0}, "read frame header: unexpected EOF", &base::ErrUnexpectedEOF(), &base::ErrEOF()},
      {{0, 0, 0, 5, 0xA1, 0x01}, "read frame payload: unexpected EOF", &base::ErrUnexpectedEOF(), &base::ErrEOF()},
      {{0, 0, 0, 5}, "read frame payload: EOF", &base::ErrEOF(), &base::ErrUnexpectedEOF()},
  };
  for (const auto& c : cases) {
    BytesReader r(c.data, 1);
    Blob got;
    auto st = Read(r, got);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.text);
    EXPECT_TRUE(base::Is(st.error(), *c.sentinel)) << c.text;
    EXPECT_FALSE(base::Is(st.error(), *c.not_sentinel)) << c.text;
  }
}

// The frame is well formed, so the error has to come from Unmarshal's strict decoding, passed
// through unwrapped.
TEST(Frame, DecodeErrorsComeFromUnmarshal) {
  // One item followed by one more byte.
  Bytes data{0, 0, 0, 4, 0xA1, 0x01, 0x40, 0x00};
  BytesReader r(data);
  Blob got;
  auto st = Read(r, got);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("decode strict CBOR: ")) << st.error().Text();
}

// With chunk 1 and budget 2, the break falls inside the header. With chunk 64 and budget 5, the
// header and one payload byte get through first, so the failure is named for the payload.
TEST(Frame, WriteFailures) {
  Blob b{{1}};
  ZeroWriter zero;
  auto st = Write(zero, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write frame header: short write");
  EXPECT_TRUE(base::Is(st.error(), base::ErrShortWrite()));

  BytesWriter broken_in_header(1, 2);
  st = Write(broken_in_header, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write frame header: writer broke");

  BytesWriter broken_in_payload(64, 5);
  st = Write(broken_in_payload, b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "write frame payload: writer broke");
  EXPECT_EQ(broken_in_payload.out.size(), 5u);
}

// Nine frames go out in one WriteBatch call and are read back through BufferedReaders. Their
// source chunks and buffer sizes are smaller than, equal to and larger than a header or a whole
// frame, and each run ends with nothing buffered and ErrEOF.
TEST(Frame, BatchesReadBackWholeThroughABufferedReader) {
  // Sizes around the CBOR head boundaries, the largest frame, and 1 byte.
  std::vector<Blob> blobs;
  for (size_t n : {0u, 1u, 23u, 24u, 255u, 256u, 16384u, 65531u, 7u}) {
    Bytes data(n);
    // The contents vary with both i and n, so a frame read from the wrong offset would not compare
    // equal.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + n);
    blobs.push_back(Blob{std::move(data)});
  }
  BytesWriter w;
  ASSERT_TRUE(WriteBatch(w, std::span<const Blob>(blobs)));
  EXPECT_EQ(w.calls, 1);
  struct Case {
    size_t source_chunk, buffer;
  };
  for (const Case& c : {Case{1, 1}, Case{1, 64}, Case{3, 5}, Case{4, 4}, Case{1000, 4096}, Case{1 << 20, 65536},
                        Case{65540, 70000}, Case{1 << 20, 1 << 20}}) {
    SCOPED_TRACE(testing::Message() << "chunk " << c.source_chunk << " buffer " << c.buffer);
    BytesReader source(w.out, c.source_chunk);
    base::BufferedReader r(source, c.buffer);
    for (const Blob& want : blobs) {
      Blob got;
      auto st = Read(r, got);
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(got.Data, want.Data);
    }
    // An empty buffer after the last frame shows no read consumed bytes beyond its frame.
    EXPECT_EQ(r.Buffered(), 0u);
    Blob after;
    auto end = Read(r, after);
    ASSERT_FALSE(end);
    EXPECT_TRUE(base::Is(end.error(), base::ErrEOF())) << end.error().Text();
  }
}

// A frame is whole once the bytes after the header reach the announced length, and extra bytes
// after it still count. An announced 65536 with one byte present is not whole.
TEST(Frame, WholeFrameAt) {
  struct Case {
    Bytes bytes;
    bool whole;
  };
  const Case cases[] = {{{}, false},
                        {{0, 0, 0}, false},
                        {{0, 0, 0, 1}, false},
                        {{0, 0, 0, 1, 9}, true},
                        {{0, 0, 0, 1, 9, 0, 0}, true},
                        {{0, 0, 0, 2, 9}, false},
                        {{0, 1, 0, 0, 9}, false}};
  for (const Case& c : cases) EXPECT_EQ(WholeFrameAt(c.bytes), c.whole) << c.bytes.size();
}

// The error names the header or payload of whichever frame holds the first unwritten byte, and
// exactly budget bytes reach the writer.
TEST(Frame, BatchWriteFailuresNameTheirFrame) {
  // Two frames of 4-byte documents ({1: h'05'} and {1: h'06'}): bytes 0-3
  // and 8-11 are headers, 4-7 and 12-15 payloads.
  const std::vector<Blob> two{Blob{{5}}, Blob{{6}}};
  struct Case {
    size_t budget;
    const char* text;
  };
  for (const Case& c : {Case{0, "write frame header: writer broke"}, Case{3, "write frame header: writer broke"},
                        Case{4, "write frame payload: writer broke"}, Case{7, "write frame payload: writer broke"},
                        Case{8, "write frame header: writer broke"}, Case{11, "write frame header: writer broke"},
                        Case{12, "write frame payload: writer broke"}, Case{15, "write frame payload: writer broke"}}) {
    BytesWriter w(1 << 20, c.budget);
    auto st = WriteBatch(w, std::span<const Blob>(two));
    ASSERT_FALSE(st) << c.budget;
    EXPECT_EQ(st.error().Text(), c.text) << c.budget;
    EXPECT_EQ(w.out.size(), c.budget);
  }
  BytesWriter all;
  ASSERT_TRUE(WriteBatch(all, std::span<const Blob>(two)));
  EXPECT_EQ(all.out, (Bytes{0, 0, 0, 4, 0xA1, 0x01, 0x41, 5, 0, 0, 0, 4, 0xA1, 0x01, 0x41, 6}));

  // One refused size writes nothing of the others.
  BytesWriter none;
  // The first payload is valid and the second too large; all sizes are checked before the single
  // write.
  const std::vector<Bytes> payloads{Bytes{0xA0}, Bytes(65537, 0)};
  auto st = WritePayloads(none, payloads);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid protocol frame size 65537");
  EXPECT_EQ(none.calls, 0);
}

// Both the empty payload and the 65537-byte one are refused before any call to the writer.
TEST(Frame, WritePayloadRefusesBadSizes) {
  BytesWriter w;
  auto st = WritePayload(w, Bytes{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid protocol frame size 0");
  st = WritePayload(w, Bytes(65537, 0));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "invalid protocol frame size 65537");
  EXPECT_EQ(w.calls, 0);
}

}  // namespace
}  // namespace brantel::protocol
