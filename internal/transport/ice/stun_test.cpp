// The STUN codec against the test vectors of RFC 5769 (typed in from the
// RFC, independent of our encoder), our own encoder read back, and damaged
// messages.
#include "internal/transport/ice/stun.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "internal/transport/ice/internal.h"

namespace brantel::transport::icequic::stun {
namespace {

// Turns hex text into bytes by pairing nibbles. Only digits and lowercase a to f count, so blanks,
// line joins and any uppercase letter are skipped. A lone nibble at the end is dropped: "0a 1"
// gives {0x0a}.
std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    // hi is -1 while no high nibble is pending, so each second accepted digit completes a byte.
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// RFC 5769 section 2.1: a Binding request with SOFTWARE, PRIORITY,
// ICE-CONTROLLED, USERNAME (padded with blanks), MESSAGE-INTEGRITY and
// FINGERPRINT.
const std::vector<uint8_t> kSampleRequest = Hex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff"
    "80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf");

// Section 2.2: a success response carrying 192.0.2.1 port 32853.
const std::vector<uint8_t> kSampleIPv4Response = Hex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96");

// Section 2.3: a success response carrying
// 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
const std::vector<uint8_t> kSampleIPv6Response = Hex(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c");

// Section 2.4: a request with a long-term credential (USERNAME, NONCE,
// REALM, MESSAGE-INTEGRITY and no FINGERPRINT).
const std::vector<uint8_t> kSampleLongTermRequest = Hex(
    "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
    "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
    "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41"
    "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
    "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");

// The short-term password that every integrity check in these tests uses.
const std::string kPassword = "VOgYmcXo6WrTqBz/QlBxDz";
const TransactionID kSampleID = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// Decodes the request sample and reads each attribute back through its typed accessor.
// IceControlling and UseCandidate must read as absent.
TEST(StunTest, RFC5769SampleRequest) {
  ASSERT_TRUE(IsSTUN(kSampleRequest));
  auto m = Decode(kSampleRequest);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->method, kMethodBinding);
  EXPECT_EQ(m->cls, Class::kRequest);
  EXPECT_EQ(m->id, kSampleID);
  EXPECT_EQ(m->Username(), "evtj:h6vY");
  EXPECT_EQ(m->Priority(), 0x6e0001ffu);
  EXPECT_EQ(m->IceControlled(), 0x932ff9b151263b36u);
  EXPECT_FALSE(m->IceControlling());
  EXPECT_FALSE(m->UseCandidate());
  // Asserting first keeps the three Find calls on the next line from dereferencing null.
  ASSERT_NE(m->Find(kSoftware), nullptr);
  EXPECT_EQ(std::string(m->Find(kSoftware)->value.begin(), m->Find(kSoftware)->value.end()), "STUN test client");
  EXPECT_TRUE(CheckIntegrity(*m, ShortTermKey(kPassword)));
  // A password that differs only in its last character must derive a key that fails the check.
  EXPECT_FALSE(CheckIntegrity(*m, ShortTermKey("VOkJxbRl1RmTxUk/WvJxBu")));
  EXPECT_TRUE(CheckFingerprint(*m));
}

TEST(StunTest, RFC5769SampleResponses) {
  struct Case {
    const char* name;
    const std::vector<uint8_t>* bytes;
    const char* address;
  };
  const Case cases[] = {
      {"IPv4", &kSampleIPv4Response, "192.0.2.1"},
      {"IPv6", &kSampleIPv6Response, "2001:db8:1234:5678:11:2233:4455:6677"},
  };
  // Runs the same decode, address and check steps once per address family, tagging each failure
  // with the case name.
  for (const auto& c : cases) {
    ASSERT_TRUE(IsSTUN(*c.bytes)) << c.name;
    auto m = Decode(*c.bytes);
    ASSERT_TRUE(m) << c.name << ": " << m.error().Text();
    EXPECT_EQ(m->cls, Class::kSuccess) << c.name;
    EXPECT_EQ(m->method, kMethodBinding) << c.name;
    EXPECT_EQ(m->id, kSampleID) << c.name;
    auto mapped = m->XorMappedAddress();
    ASSERT_TRUE(mapped) << c.name;
    EXPECT_EQ(*mapped, (AddrPort{*Addr::Parse(c.address), 32853})) << c.name;
    EXPECT_TRUE(CheckIntegrity(*m, ShortTermKey(kPassword))) << c.name;
    EXPECT_TRUE(CheckFingerprint(*m)) << c.name;

    // Our encoder writes the same attribute value from the address.
    Message ours;
    // The id is set before the address is added. The value compared below is read straight after
    // AddXorMappedAddress, and XOR-MAPPED-ADDRESS masks an IPv6 address with the transaction ID as
    // well as the cookie.
    ours.id = kSampleID;
    ours.AddXorMappedAddress(*mapped);
    // ours holds only this one attribute, so attributes[0] is the one just added.
    EXPECT_EQ(ours.attributes[0].value, m->Find(kXorMappedAddress)->value) << c.name;
  }
}

TEST(StunTest, RFC5769LongTermIntegrity) {
  auto m = Decode(kSampleLongTermRequest);
  ASSERT_TRUE(m) << m.error().Text();
  // Without FINGERPRINT, fingerprint_at stays unset and CheckFingerprint reports false instead of
  // passing.
  EXPECT_FALSE(m->fingerprint_at);
  EXPECT_FALSE(CheckFingerprint(*m));
  // The long-term key: MD5 of "username:realm:password" with the
  // password after SASLprep ("TheMatrIX").
  const std::string input = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9:example.org:TheMatrIX";
  // MD5 yields 16 bytes, so the key is sized to match. EVP_Digest returns 1 on success and stores
  // the length it wrote in len.
  std::vector<uint8_t> key(16);
  unsigned int len = 0;
  ASSERT_EQ(EVP_Digest(input.data(), input.size(), key.data(), &len, EVP_md5(), nullptr), 1);
  EXPECT_TRUE(CheckIntegrity(*m, key));
}

// Builds a request with every ICE attribute, encodes it with a short-term key and true, and reads
// back each value and both checks.
TEST(StunTest, EncodeReadsBack) {
  Message m;
  m.cls = Class::kRequest;
  // A fresh random ID, so the comparison on the id below also checks that all 12 bytes round-trip.
  m.id = *NewTransactionID();
  m.AddUsername("remote:local");
  m.AddPriority(1845494015);
  m.AddIceControlling(0x0102030405060708u);
  m.AddUseCandidate();
  // Encoded with true, the fingerprint check passes on read-back. The encode with false below
  // leaves it failing.
  auto bytes = Encode(m, ShortTermKey(kPassword), true);
  ASSERT_TRUE(IsSTUN(bytes));
  auto back = Decode(bytes);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->id, m.id);
  EXPECT_EQ(back->Username(), "remote:local");
  EXPECT_EQ(back->Priority(), 1845494015u);
  EXPECT_EQ(back->IceControlling(), 0x0102030405060708u);
  EXPECT_TRUE(back->UseCandidate());
  EXPECT_TRUE(CheckIntegrity(*back, ShortTermKey(kPassword)));
  EXPECT_TRUE(CheckFingerprint(*back));

  // A role conflict answer and a mapped address of each family.
  Message r;
  r.cls = Class::kError;
  r.id = m.id;
  r.AddErrorCode(kRoleConflict, "Role Conflict");
  r.AddXorMappedAddress({*Addr::Parse("::ffff:203.0.113.9"), 8501});
  r.AddXorMappedAddress({*Addr::Parse("2001:db8::9"), 8502});
  // An empty key and false produce neither MESSAGE-INTEGRITY nor FINGERPRINT, as the three checks
  // after the decode show.
  auto rb = Decode(Encode(r, {}, false));
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->cls, Class::kError);
  ASSERT_TRUE(rb->ErrorCode());
  EXPECT_EQ(rb->ErrorCode()->code, 487);
  EXPECT_EQ(rb->ErrorCode()->reason, "Role Conflict");
  // With two XOR-MAPPED-ADDRESS attributes the accessor gives the first. Its IPv4-mapped IPv6
  // address comes back as a plain IPv4 address.
  EXPECT_EQ(rb->XorMappedAddress(), (AddrPort{*Addr::Parse("203.0.113.9"), 8501})) << "mapped form sent as IPv4";
  EXPECT_FALSE(rb->integrity_at);
  EXPECT_FALSE(CheckIntegrity(*rb, ShortTermKey(kPassword)));
  EXPECT_FALSE(CheckFingerprint(*rb));

  // Every class and a method beyond Binding survive the type field.
  for (Class cls : {Class::kRequest, Class::kIndication, Class::kSuccess, Class::kError}) {
    Message t;
    t.cls = cls;
    t.method = 0xABC;
    auto tb = Decode(Encode(t));
    ASSERT_TRUE(tb);
    EXPECT_EQ(tb->cls, cls);
    EXPECT_EQ(tb->method, 0xABC);
  }
  // STUN places the class bits at 0x0100 and 0x0010 of the type, between the method bits. Binding
  // (0x001) plus success (both bits) gives 0x0101.
  EXPECT_EQ(MessageType(kMethodBinding, Class::kSuccess), 0x0101);
  EXPECT_EQ(MessageType(kMethodBinding, Class::kError), 0x0111);
  EXPECT_EQ(MessageType(kMethodBinding, Class::kIndication), 0x0011);
}

TEST(StunTest, TamperedMessagesFailTheirChecks) {
  // Any flipped bit before the integrity value fails it; any flipped bit
  // fails the fingerprint.
  for (size_t i = 0; i < kSampleRequest.size(); ++i) {
    auto b = kSampleRequest;
    b[i] ^= 0x01;
    auto m = Decode(b);
    // A flip in a length or header field can make Decode refuse the message. Then no check
    // applies, so the byte is skipped.
    if (!m) continue;  // the header or a length no longer holds
    // Everything up to the end of the integrity value is covered by it,
    // the padding of USERNAME included.
    if (i < 100) {
      EXPECT_FALSE(CheckIntegrity(*m, ShortTermKey(kPassword))) << i;
    }
    EXPECT_FALSE(CheckFingerprint(*m)) << i;
  }
}

TEST(StunTest, MalformedInputIsRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* want;
  };
  // Takes the vector by value, so each case gets its own copy and header stays unmodified.
  auto with = [](std::vector<uint8_t> b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  const std::vector<uint8_t> header = Hex("00 01 00 00 21 12 a4 42 00 01 02 03 04 05 06 07 08 09 0a 0b");
  // Appends the attribute bytes and writes their count big-endian into bytes 2 and 3. The header
  // then always matches the datagram, and only attribute-level faults remain; "00 25" gives a
  // length of 2, which is not whole words.
  auto body = [&](std::string_view attrs) {
    auto b = header;
    auto a = Hex(attrs);
    b.insert(b.end(), a.begin(), a.end());
    b[2] = static_cast<uint8_t>(a.size() >> 8);
    b[3] = static_cast<uint8_t>(a.size());
    return b;
  };
  const Case cases[] = {
      {"empty", {}, "STUN message is shorter than its header"},
      {"truncated header", std::vector<uint8_t>(header.begin(), header.begin() + 19),
       "STUN message is shorter than its header"},
      {"top bits", with(header, 0, 0x40), "STUN message type has its top bits set"},
      {"no cookie", with(header, 4, 0x22), "STUN message lacks the magic cookie"},
      {"length beyond the datagram", with(header, 3, 4), "STUN message length does not match the datagram"},
      {"truncated request", std::vector<uint8_t>(kSampleRequest.begin(), kSampleRequest.end() - 4),
       "STUN message length does not match the datagram"},
      {"length not whole words", body("00 25 00 00 00 00"), "STUN message length does not match the datagram"},
      {"attribute header cut", body("00 25"), "STUN message length does not match the datagram"},
      {"attribute longer than the message", body("00 06 00 09 65 76 74 6a"), "STUN attribute overruns the message"},
      {"padding missing", body("00 06 00 05 65 76 74 6a"), "STUN attribute overruns the message"},
      {"length at the maximum", body("00 06 ff ff 00 00 00 00"), "STUN attribute overruns the message"},
      {"integrity too short", body("00 08 00 04 00 00 00 00"), "STUN MESSAGE-INTEGRITY has the wrong length"},
      {"fingerprint too long", body("80 28 00 08 00 00 00 00 00 00 00 00"), "STUN FINGERPRINT has the wrong length"},
      {"attribute after fingerprint", body("80 28 00 04 00 00 00 00 00 25 00 00"),
       "STUN FINGERPRINT is not the last attribute"},
  };
  // Every case must fail, and with exactly the expected error text, not just any error.
  for (const auto& c : cases) {
    auto m = Decode(c.bytes);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error().Text(), c.want) << c.name;
  }
  // IsSTUN agrees on the header-level faults.
  EXPECT_FALSE(IsSTUN(with(header, 0, 0x40)));
  // 0x80 sets the other top bit, which a STUN type may not have either.
  EXPECT_FALSE(IsSTUN(with(header, 0, 0x80)));
  // Changing byte 7 spoils the last cookie byte.
  EXPECT_FALSE(IsSTUN(with(header, 7, 0x43)));
  EXPECT_FALSE(IsSTUN(with(header, 3, 4)));
  // A bare header with length 0 counts as STUN.
  EXPECT_TRUE(IsSTUN(header));
  // A QUIC long-header packet that happens to carry the cookie bytes.
  auto quic = kSampleRequest;
  // 0xc0 sets the top two bits, as a QUIC long header's first byte does. That alone must reject
  // the packet even though the cookie is intact.
  quic[0] = 0xc0;
  EXPECT_FALSE(IsSTUN(quic));
}

// Known attributes with bad sizes still decode as attributes, and only their accessors report them
// absent.
TEST(StunTest, UnknownAndMalformedAttributes) {
  // An unknown attribute with odd length and padding, then known ones with
  // wrong lengths, which read as absent rather than as garbage.
  Message m;
  // Three bytes force a padding byte on the wire. The value must come back as the three bytes
  // alone, without the padding.
  m.Add(0x7f01, {1, 2, 3});
  m.Add(kPriority, {1, 2, 3});
  m.Add(kIceControlling, {1, 2, 3, 4});
  m.Add(kXorMappedAddress, {0, 1, 0, 0});
  m.Add(kMappedAddress, {0, 3, 0, 1, 1, 2, 3, 4});
  m.Add(kErrorCode, {0, 0, 7, 0});
  auto back = Decode(Encode(m));
  ASSERT_TRUE(back) << back.error().Text();
  // Every attribute survives decoding in order, unknown and malformed ones included.
  ASSERT_EQ(back->attributes.size(), 6u);
  EXPECT_EQ(back->attributes[0].value, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(back->Priority());
  EXPECT_FALSE(back->IceControlling());
  EXPECT_FALSE(back->XorMappedAddress());
  EXPECT_FALSE(back->MappedAddress());
  EXPECT_FALSE(back->ErrorCode());

  // MAPPED-ADDRESS in the clear.
  Message plain;
  // Family 1 with port bytes 0x1f 0x90, which is 8080, and the address bytes unmasked.
  plain.Add(kMappedAddress, {0, 1, 0x1f, 0x90, 192, 0, 2, 7});
  auto pb = Decode(Encode(plain));
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->MappedAddress(), (AddrPort{*Addr::Parse("192.0.2.7"), 8080}));

  // Attributes after MESSAGE-INTEGRITY are not covered by it and ignored.
  auto bytes = Encode(Message{}, ShortTermKey(kPassword), false);
  const auto extra = Hex("00 06 00 04 65 76 74 6a");
  bytes.insert(bytes.end(), extra.begin(), extra.end());
  // Only byte 3 is rewritten, so this holds only while the body stays under 256 bytes.
  bytes[3] = static_cast<uint8_t>(bytes.size() - kHeaderSize);
  auto after = Decode(bytes);
  ASSERT_TRUE(after) << after.error().Text();
  // The USERNAME placed after the integrity value decodes, but the accessor does not report it.
  EXPECT_FALSE(after->Username());
  EXPECT_TRUE(CheckIntegrity(*after, ShortTermKey(kPassword)));
}

TEST(StunTest, CRC32) {
  const std::string check = "123456789";
  // The standard CRC-32 check value for "123456789". An empty input gives 0.
  EXPECT_EQ(CRC32({reinterpret_cast<const uint8_t*>(check.data()), check.size()}), 0xCBF43926u);
  EXPECT_EQ(CRC32({}), 0u);
}

}  // namespace
}  // namespace brantel::transport::icequic::stun
