/*
 * Encodes WebSocket frames and decodes an incoming byte stream into frame events under the RFC
 * 6455 framing rules. Encoding writes the header in the shortest length form, then the payload,
 * masking it in place when a key is given. FrameDecoder keeps received bytes in buffer_ with a
 * read position pos_. Next parses one header at a time, returns control frames whole once all
 * their payload is buffered, and hands out data payload piece by piece as it arrives. A protocol
 * violation is stored in failed_ and returned by every later call, and after a close frame the
 * decoder yields nothing more.
 */
#include "internal/transport/wss/frame.h"

#include <algorithm>
#include <cstring>

#include "internal/transport/wss/internal.h"

namespace brantel::transport::wss {

namespace {

// The room an emptied decoder keeps for the next bytes.
constexpr size_t kKeptRoom = 4096;

// Opcodes 0x8 to 0xF are control frames; 0x0 to 0x7 carry data.
bool IsControl(Opcode op) { return (static_cast<uint8_t>(op) & 0x8) != 0; }

bool KnownOpcode(uint8_t op) {
  switch (static_cast<Opcode>(op)) {
    case Opcode::kContinuation:
    case Opcode::kText:
    case Opcode::kBinary:
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong:
      return true;
  }
  return false;
}

// Length of the longest prefix of `s` (at most `limit` bytes) that does not
// end inside a UTF-8 sequence.
size_t Utf8Cut(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s.size();
  size_t cut = limit;
  // Step back over continuation bytes to the start of the cut character.
  while (cut > 0 && (static_cast<uint8_t>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = static_cast<uint8_t>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last continuation byte, so it must lie inside `s`.
    if (i + n >= s.size()) return false;  // truncated sequence
    for (size_t k = 1; k <= n; ++k) {
      const uint8_t d = static_cast<uint8_t>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // A minimum per length rejects overlong forms. For example, a two-byte form whose value is
    // below 0x80 is refused, as are UTF-16 surrogates and values above 0x10FFFF.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

void ApplyMask(char* data, size_t size, const MaskKey& key, uint64_t offset) {
  // Eight bytes at a time with the key turned to this offset; the step
  // keeps the key's phase, so only the tail needs the byte loop.
  uint8_t turned[8];
  // Example: offset 5 gives key[1], key[2], key[3], key[0], and so on. Because 8 is a multiple of
  // 4, every later 8-byte word sees the same arrangement.
  for (size_t i = 0; i < sizeof turned; ++i) turned[i] = key[(offset + i) & 3];
  uint64_t word_key;
  std::memcpy(&word_key, turned, sizeof word_key);
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, sizeof word);
    word ^= word_key;
    std::memcpy(data + i, &word, sizeof word);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ key[(offset + i) & 3]);
}

std::string EncodeFrame(Opcode opcode, bool fin, std::string_view payload,
                        const std::optional<MaskKey>& mask) {
  std::string out;
  EncodeFrameInto(out, opcode, fin, payload, mask);
  return out;
}

void EncodeFrameInto(std::string& out, Opcode opcode, bool fin, std::string_view payload,
                     const std::optional<MaskKey>& mask) {
  out.clear();
  AppendFrame(out, opcode, fin, payload, mask);
}

void AppendFrame(std::string& out, Opcode opcode, bool fin, std::string_view payload,
                 const std::optional<MaskKey>& mask) {
  // 14 bytes is the longest header: 2 fixed bytes, 8 length bytes and 4 mask bytes.
  out.reserve(out.size() + payload.size() + 14);
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | static_cast<uint8_t>(opcode)));
  const uint8_t mask_bit = mask ? 0x80 : 0x00;
  const uint64_t n = payload.size();
  // Example: a 300-byte payload takes the 126 form, followed by 0x01 0x2C. A 70000-byte payload
  // takes the 127 form with eight big-endian length bytes.
  if (n <= 125) {
    out.push_back(static_cast<char>(mask_bit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift));
  }
  if (mask) out.append(reinterpret_cast<const char*>(mask->data()), mask->size());
  const size_t start = out.size();
  out.append(payload);
  // The payload is masked in place after being appended, starting with key phase 0.
  if (mask) ApplyMask(out.data() + start, payload.size(), *mask, 0);
}

std::string EncodeClosePayload(uint16_t code, std::string_view reason) {
  std::string out;
  out.push_back(static_cast<char>(code >> 8));
  out.push_back(static_cast<char>(code));
  // The 2-byte code leaves kMaxControlPayload - 2 bytes for the reason. Utf8Cut shortens it to
  // that size without splitting a character.
  out.append(reason.substr(0, Utf8Cut(reason, kMaxControlPayload - 2)));
  return out;
}

bool ValidCloseCode(uint16_t code) {
  // Beyond 3000 to 4999, only 1000 to 1003 and 1007 to 1014 pass; 1004 to 1006, 1015 and the other
  // codes are refused.
  if (code >= 3000 && code <= 4999) return true;
  switch (code) {
    case 1000: case 1001: case 1002: case 1003: case 1007: case 1008:
    case 1009: case 1010: case 1011: case 1012: case 1013: case 1014:
      return true;
    default:
      return false;
  }
}

base::Error FrameDecoder::Violation(std::string text, uint16_t code) {
  base::Error e = base::Error::WithPayload("websocket: " + std::move(text), ProtocolViolation{code});
  // Stored so that Next returns this same error on every later call.
  failed_ = e;
  return e;
}

void FrameDecoder::Compact() {
  if (pos_ == buffer_.size()) {
    // Emptied: the room a burst of data needed goes back rather than stay
    // with a connection that may now be idle for long.
    if (buffer_.capacity() > kKeptRoom)
      std::string().swap(buffer_);
    else
      buffer_.clear();
    pos_ = 0;
  } else if (pos_ > 4096 && pos_ * 2 > buffer_.size()) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
}

base::Status FrameDecoder::ParseHeader(size_t* header_size) {
  *header_size = 0;
  const size_t avail = buffer_.size() - pos_;
  if (avail < 2) return base::Ok();
  const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data() + pos_);
  const bool fin = (p[0] & 0x80) != 0;
  const uint8_t op = p[0] & 0x0F;
  const bool masked = (p[1] & 0x80) != 0;
  const uint8_t len7 = p[1] & 0x7F;
  // All three reserved bits must be clear, since no extension is ever in use here.
  if ((p[0] & 0x70) != 0) return base::Fail(Violation("reserved bits set in frame header"));
  if (!KnownOpcode(op)) return base::Fail(Violation("unknown frame opcode " + std::to_string(op)));
  const Opcode opcode = static_cast<Opcode>(op);
  if (masked != expect_masked_)
    return base::Fail(Violation(masked ? "server frame is masked" : "client frame is not masked"));
  if (IsControl(opcode)) {
    if (!fin) return base::Fail(Violation("fragmented control frame"));
    if (len7 > kMaxControlPayload) return base::Fail(Violation("control frame payload over 125 bytes"));
  }
  size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + (masked ? 4 : 0);
  if (avail < need) return base::Ok();
  uint64_t length = len7;
  size_t at = 2;
  if (len7 == 126) {
    length = (uint64_t{p[2]} << 8) | p[3];
    at = 4;
    if (length < 126) return base::Fail(Violation("frame length not minimally encoded"));
  } else if (len7 == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
    at = 10;
    // The top bit of a 64-bit length must be clear.
    if (length >> 63) return base::Fail(Violation("frame length over 63 bits"));
    if (length <= 0xFFFF) return base::Fail(Violation("frame length not minimally encoded"));
  }
  if (masked) std::copy(p + at, p + at + 4, mask_.begin());
  if (!IsControl(opcode)) {
    // Only data frames change the message state, so control frames may arrive between the
    // fragments of a message.
    if (opcode == Opcode::kContinuation && !in_message_)
      return base::Fail(Violation("continuation frame without a message"));
    if (opcode != Opcode::kContinuation && in_message_)
      return base::Fail(Violation("new message inside a fragmented message"));
  }
  // Decoder state is set only after every check has passed.
  fin_ = fin;
  opcode_ = opcode;
  masked_ = masked;
  length_ = length;
  done_ = 0;
  *header_size = need;
  return base::Ok();
}

bool FrameDecoder::AwaitsPayload() const {
  // True inside a data frame with payload left and nothing buffered. The next incoming bytes are
  // then payload, and TakePayload can unmask them at key phase done_.
  return !failed_ && !closed_ && in_frame_ && !IsControl(opcode_) && done_ < length_ && Buffered() == 0;
}

size_t FrameDecoder::Wanted() const {
  const size_t avail = Buffered();
  if (!in_frame_) {
    // Example: 2 bytes are buffered with len7 127 and the mask bit set. need is 14, so 12 more
    // bytes are wanted.
    if (avail < 2) return 2 - avail;
    const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data() + pos_);
    const uint8_t len7 = p[1] & 0x7F;
    const size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((p[1] & 0x80) ? 4 : 0);
    return need > avail ? need - avail : 1;
  }
  // A control frame is handed out only when it is whole, so its remaining length is wanted. Any
  // data byte lets Next make progress, so 1 is wanted.
  if (IsControl(opcode_) && length_ > avail) return static_cast<size_t>(length_ - avail);
  return 1;
}

bool FrameDecoder::TakePayload(std::span<uint8_t> bytes) {
  if (masked_) ApplyMask(reinterpret_cast<char*>(bytes.data()), bytes.size(), mask_, done_);
  done_ += bytes.size();
  if (done_ < length_) return false;
  in_frame_ = false;
  // Returns true only when the payload of a final frame is complete, which ends the message.
  if (!fin_) return false;
  in_message_ = false;
  return true;
}

base::Result<std::optional<FrameEvent>> FrameDecoder::Next() {
  if (failed_) return base::Fail(*failed_);
  for (;;) {
    // After a close frame, and whenever more bytes are needed, Next returns an empty optional.
    if (closed_) return std::nullopt;
    if (!in_frame_) {
      size_t header_size = 0;
      if (auto st = ParseHeader(&header_size); !st) return base::Fail(st.error());
      if (header_size == 0) return std::nullopt;
      pos_ += header_size;
      in_frame_ = true;
      if (!IsControl(opcode_) && opcode_ != Opcode::kContinuation) {
        in_message_ = true;
        message_opcode_ = opcode_;
      }
    }
    const size_t avail = buffer_.size() - pos_;
    if (IsControl(opcode_)) {
      if (avail < length_) return std::nullopt;
      FrameEvent ev;
      ev.payload.assign(buffer_, pos_, length_);
      if (masked_) ApplyMask(ev.payload.data(), ev.payload.size(), mask_, 0);
      pos_ += length_;
      in_frame_ = false;
      Compact();
      switch (opcode_) {
        case Opcode::kPing:
          ev.kind = FrameEvent::Kind::kPing;
          break;
        case Opcode::kPong:
          ev.kind = FrameEvent::Kind::kPong;
          break;
        default: {
          ev.kind = FrameEvent::Kind::kClose;
          // A close payload of 0 bytes is valid and carries no code. A 1-byte payload is refused.
          if (ev.payload.size() == 1) return base::Fail(Violation("close frame with a one-byte payload"));
          if (ev.payload.size() >= 2) {
            ev.close_code = static_cast<uint16_t>((static_cast<uint8_t>(ev.payload[0]) << 8) |
                                                  static_cast<uint8_t>(ev.payload[1]));
            if (!ValidCloseCode(ev.close_code))
              return base::Fail(Violation("invalid close code " + std::to_string(ev.close_code)));
            ev.payload.erase(0, 2);
            if (!ValidUtf8(ev.payload))
              return base::Fail(Violation("close reason is not valid UTF-8", kCloseInvalidPayload));
          }
          // Once closed_ is set, any later bytes are never decoded.
          closed_ = true;
          break;
        }
      }
      return ev;
    }
    // Data: hand out whatever part of the payload is here.
    const uint64_t left = length_ - done_;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(left, avail));
    // The frame still has payload owed but nothing is buffered, so Next waits for more bytes.
    if (take == 0 && left != 0) return std::nullopt;
    FrameEvent ev;
    ev.kind = FrameEvent::Kind::kData;
    ev.message_opcode = message_opcode_;
    ev.payload.assign(buffer_, pos_, take);
    if (masked_) ApplyMask(ev.payload.data(), ev.payload.size(), mask_, done_);
    pos_ += take;
    done_ += take;
    if (done_ == length_) {
      in_frame_ = false;
      if (fin_) {
        in_message_ = false;
        ev.message_end = true;
      }
    }
    Compact();
    // An empty piece that ends nothing tells the caller nothing.
    if (ev.payload.empty() && !ev.message_end) continue;
    return ev;
  }
}

}  // namespace brantel::transport::wss
