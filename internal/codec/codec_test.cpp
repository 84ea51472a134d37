/*
 * Exercises Marshal, Unmarshal, UnmarshalWithLimits, ToJSON, FromJSON, DecodeJSON and ParseJSON
 * against exact hex strings and exact error texts, so any change to byte layout or wording shows
 * up here. The small records below each cover one area: text keys, integer keys, flag
 * combinations, integer widths and case-folded name matching. MakeSample fills every Sample field
 * with a non-empty value and serves as the fixture for round trips, JSON output and mutation runs.
 * Marshal and Unmarshal errors are compared as full strings, so prefixes such as "decode strict
 * CBOR: " and "field x: " are part of each expectation.
 */
#include "internal/codec/codec.h"
#include "internal/codec/json_check.h"
#include "internal/codec/limits.h"

#include <gtest/gtest.h>

#include "internal/codec/testing_hex.h"

#include <string>

namespace brantel::codec {
namespace {

using testing::Hex;
using testing::ToHex;

// Keyed by JSON names in both forms.
struct Permission {
  bool Diagnostic = false;
  bool Shell = false;
  std::vector<std::string> FileRoots;
  std::vector<std::string> TCPTargets;
  // No field has an integer key, so every CBOR key is its name as text, and the canonical order
  // follows the encoded key, where the shorter name comes first. The two lists are left out of
  // both forms when empty.
  static auto Fields() {
    return std::tuple{Field("diagnostic", &Permission::Diagnostic), Field("shell", &Permission::Shell),
                      Field("file_roots", &Permission::FileRoots, kOmitEmpty),
                      Field("tcp_targets", &Permission::TCPTargets, kOmitEmpty)};
  }
};

// Integer keys 1 and 5 in CBOR; "family" and "bytes" in JSON.
struct PublicKey {
  std::string Family;
  Bytes KeyBytes;
  static auto Fields() {
    return std::tuple{Field(1, "family", &PublicKey::Family), Field(5, "bytes", &PublicKey::KeyBytes)};
  }
};

// Integer keys, nested records, absent-versus-empty, fixed bytes, maps.
struct Sample {
  uint16_t Version = 0;
  std::string Subject;
  int64_t NotBefore = 0;
  uint64_t Epoch = 0;
  std::vector<PublicKey> Keys;
  std::optional<Bytes> Certificate;
  std::optional<std::vector<std::string>> Names;
  std::optional<Permission> Perm;
  std::array<uint8_t, 4> Digest{};
  std::map<std::string, int64_t> Counters;
  std::string Note;
  int8_t Small = 0;
  // Keys 24 and 25 need a two-byte header (18 18, 18 19), so they sort after 1–10. Perm is left
  // out only when absent, since an optional that is not a container counts as empty only when
  // unset. Digest has no omit flag and is written in every encoding.
  static auto Fields() {
    return std::tuple{Field(1, "version", &Sample::Version),
                      Field(2, "subject", &Sample::Subject),
                      Field(3, "not_before", &Sample::NotBefore),
                      Field(4, "epoch", &Sample::Epoch),
                      Field(5, "keys", &Sample::Keys),
                      Field(6, "certificate", &Sample::Certificate),
                      Field(7, "names", &Sample::Names),
                      Field(8, "perm", &Sample::Perm, kOmitEmpty),
                      Field(9, "digest", &Sample::Digest),
                      Field(10, "counters", &Sample::Counters, kOmitEmpty),
                      Field(24, "note", &Sample::Note, kOmitEmpty),
                      Field(25, "small", &Sample::Small, kOmitEmpty)};
  }
};

// Text keys that are field names (no JSON name), plus a field kept out of
// JSON and one kept out of CBOR.
struct Info {
  std::string PathState;
  std::string SessionID;
  std::string Secret;
  std::string Display;
  // SessionID has no omit flag and is always written. Secret exists only in CBOR and Display only
  // in JSON, so each form sees a different set of members.
  static auto Fields() {
    return std::tuple{Field("path_state", &Info::PathState, kOmitEmpty), Field("SessionID", &Info::SessionID),
                      Field("secret", &Info::Secret, kCBOROnly), Field("display", &Info::Display, kJSONOnly)};
  }
};

// A single uint16 field used to test range checks at the 16-bit edge.
struct Version16 {
  uint16_t Version = 0;
  static auto Fields() { return std::tuple{Field(1, "version", &Version16::Version)}; }
};

// An int64 and an int8 field used to test both signed limits.
struct Signed {
  int64_t Value = 0;
  int8_t Small = 0;
  static auto Fields() { return std::tuple{Field(1, "v", &Signed::Value), Field(2, "s", &Signed::Small)}; }
};

// Two names equal ignoring case: the exact one wins.
struct Twins {
  int64_t Lower = 0;
  int64_t Upper = 0;
  // Both fields are keyed by name, so text-key matching must choose between two names that are
  // equal ignoring case.
  static auto Fields() { return std::tuple{Field("ab", &Twins::Lower), Field("AB", &Twins::Upper)}; }
};

// Names is present but empty, so it encodes as an empty array rather than null. TCPTargets stays
// empty and is left out. Counters are given unsorted.
Sample MakeSample() {
  Sample s;
  s.Version = 1;
  s.Subject = "subject-1";
  s.NotBefore = -1700000000;
  s.Epoch = 1;
  s.Keys = {{"classical", Bytes(32, 7)}, {"post-quantum", Bytes(40, 9)}};
  s.Certificate = Bytes{0x30, 0x82};
  s.Names = std::vector<std::string>{};
  s.Perm = Permission{true, false, {"/srv"}, {}};
  s.Digest = {1, 2, 3, 4};
  s.Counters = {{"bb", 2}, {"a", -1}, {"c", 3}};
  s.Note = "n";
  s.Small = -3;
  return s;
}

// Records a failed Marshal as a non-fatal failure and returns empty bytes, so the calling test can
// keep comparing.
template <class T>
Bytes MustMarshal(const T& v) {
  auto b = Marshal(v);
  EXPECT_TRUE(b) << b.error().Text();
  return b ? *b : Bytes{};
}

// Returns the full error text, or "" when the decode unexpectedly succeeds; that case is also
// flagged by EXPECT_FALSE.
template <class T>
std::string DecodeError(const std::string& hex) {
  T out;
  auto st = Unmarshal(Hex(hex), out);
  EXPECT_FALSE(st) << hex;
  return st ? "" : st.error().Text();
}

TEST(Marshal, PermissionWithoutListsIsTwoPairsShellFirst) {
  // a2 is a two-pair map. "shell" has text header 65 (length 5), which sorts before "diagnostic"
  // with header 6a (length 10). f4 is false.
  EXPECT_EQ(ToHex(MustMarshal(Permission{})), "a2" "657368656c6cf4" "6a646961676e6f73746963f4");
  Permission p{true, true, {"/a"}, {}};
  EXPECT_EQ(ToHex(MustMarshal(p)),
            "a3" "657368656c6cf5" "6a646961676e6f73746963f5" "6a66696c655f726f6f7473" "8162" "2f61");
}

// Decoding the canonical bytes and encoding again must give the same bytes. This holds only if
// every field, including present-but-empty Names, survives the trip.
TEST(Marshal, SampleRoundTripsToIdenticalBytes) {
  Bytes b = MustMarshal(MakeSample());
  Sample d;
  auto st = Unmarshal(b, d);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(MustMarshal(d), b);
  EXPECT_EQ(d.NotBefore, -1700000000);
  EXPECT_EQ(d.Keys.size(), 2u);
  ASSERT_TRUE(d.Names.has_value());
  EXPECT_TRUE(d.Names->empty());
  EXPECT_EQ(d.Counters.at("bb"), 2);
  EXPECT_EQ(d.Small, -3);
}

TEST(Marshal, AbsentAndEmptyDiffer) {
  Sample s;
  // a8 means eight pairs: version 0, subject as empty text 60, not_before 0, epoch 0, keys as
  // empty array 80, certificate and names as null f6, and digest as 44 with four zero bytes.
  // Counters, note and small are left out because they are empty and flagged kOmitEmpty.
  std::string hex = ToHex(MustMarshal(s));
  // certificate (6) and names (7) absent are null; perm absent is left out.
  EXPECT_EQ(hex, "a8" "0100" "0260" "0300" "0400" "0580" "06f6" "07f6" "0944" "00000000");
  s.Certificate = Bytes{};
  s.Names = std::vector<std::string>{};
  hex = ToHex(MustMarshal(s));
  // 06 40 is key 6 with an empty byte string; 07 80 is key 7 with an empty array. These bytes
  // replace the nulls written for the absent values.
  EXPECT_NE(hex.find("0640"), std::string::npos);
  EXPECT_NE(hex.find("0780"), std::string::npos);

  Sample back;
  // An empty byte string gives a present but empty optional. A null resets Names to nullopt,
  // because FromValue assigns T{} for null.
  ASSERT_TRUE(Unmarshal(Hex("a20640" "07f6"), back));
  ASSERT_TRUE(back.Certificate.has_value());
  EXPECT_TRUE(back.Certificate->empty());
  EXPECT_FALSE(back.Names.has_value());
}

TEST(Marshal, KeyOrderOfInputDoesNotMatter) {
  Sample a, b;
  // b lists its pairs in a different order and writes key 1 in the four-byte form 1a 00000001.
  // Both decode to the same record and therefore re-encode identically.
  ASSERT_TRUE(Unmarshal(Hex("a3" "0101" "0263616263" "1818616e"), a));
  ASSERT_TRUE(Unmarshal(Hex("a3" "1818616e" "0263616263" "1a00000001" "01"), b));
  EXPECT_EQ(MustMarshal(a), MustMarshal(b));
  EXPECT_EQ(a.Version, 1);
  EXPECT_EQ(a.Note, "n");
}

TEST(Marshal, TextKeyedFields) {
  Info i{"", "abc", "s", "shown"};
  // path_state left out, display has no CBOR form: "secret" (6) < "SessionID" (9).
  EXPECT_EQ(ToHex(MustMarshal(i)), "a2" "66736563726574" "6173" "6953657373696f6e4944" "63616263");
  // path_state is empty and kOmitEmpty applies to both forms; secret is CBOR only. The remaining
  // members appear in table order.
  EXPECT_EQ(ToJSON(i).dump(), R"({"SessionID":"abc","display":"shown"})");
}

TEST(Marshal, Failures) {
  // The family text is not valid UTF-8, so FinishMarshal fails and keeps the underlying error as
  // its cause.
  PublicKey k{"\xC3\x28", {}};
  auto b = Marshal(k);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "encode canonical CBOR: text string is not valid UTF-8");
  ASSERT_NE(b.error().Cause(), nullptr);

  // 65546 = 1 (map header a2) + 1 (key 01) + 2 (text 61 78) + 1 (key 05) + 5 (byte-string header
  // 5a plus a four-byte length, needed above 65535) + 65536 data bytes.
  PublicKey big{"x", Bytes(65536, 1)};
  b = Marshal(big);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "encoded document is 65546 bytes, maximum is 65536");
}

// The empty check comes first, then the size limit, and only then the decoder runs.
TEST(Unmarshal, DocumentSizeChecksFirst) {
  PublicKey k;
  auto st = Unmarshal(Bytes{}, k);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "empty CBOR document");
  // 65537 bytes of 0xFF are refused by size alone, before any byte is decoded.
  st = Unmarshal(Bytes(65537, 0xFF), k);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "CBOR document is 65537 bytes, maximum is 65536");
  // 65536 bytes is allowed by the size check (the decoder then judges it).
  st = Unmarshal(Bytes(65536, 0xFF), k);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("decode strict CBOR: ")) << st.error().Text();
}

TEST(Unmarshal, RecordRefusals) {
  // Cases include: a valid map followed by a stray byte; the unknown name "shelm"; an exact
  // repeat, caught by the decoder itself; a repeat that matches only ignoring case ("shell", then
  // "Shell"), caught by the record's seen table; integer key 1, which Permission lacks because it
  // has only text keys; wrong element types; an array where a map is required; a tag; an
  // indefinite-length map; and invalid UTF-8 in a key.
  struct Case {
    std::string hex;
    std::string text;
  } perm_cases[] = {
      {"a165736865" "6c6cf5" "00", "decode strict CBOR: 1 extraneous bytes after the data item"},
      {"a1657368656c6df5", "decode strict CBOR: unknown field for map key \"shelm\""},
      {"a2657368656c6cf5657368656c6cf4", "decode strict CBOR: map has a repeated key"},
      {"a2657368656c6cf5655368656c6cf4", "decode strict CBOR: repeated map key \"Shell\""},
      {"a101f5", "decode strict CBOR: unknown field for map key 1"},
      {"a1657368656c6c01", "decode strict CBOR: field shell: cannot unmarshal positive integer into bool"},
      {"a16a66696c655f726f6f74738101", "decode strict CBOR: field file_roots: cannot unmarshal positive integer into string"},
      {"a16a66696c655f726f6f747381412f", "decode strict CBOR: field file_roots: cannot unmarshal byte string into string"},
      {"80", "decode strict CBOR: cannot unmarshal array into record"},
      {"a1c1657368656c6cf5", "decode strict CBOR: tags are not allowed (offset 1)"},
      {"bf657368656c6cf5ff", "decode strict CBOR: indefinite-length data items are not allowed"},
      {"a16573c3286c6cf5", "decode strict CBOR: invalid UTF-8 in text string at offset 1"},
  };
  // Every record error gains the "decode strict CBOR: " prefix from WrapDecode, and errors inside
  // a field also gain "field name: ".
  for (const auto& c : perm_cases) EXPECT_EQ(DecodeError<Permission>(c.hex), c.text) << c.hex;

}

TEST(Unmarshal, WidthChecks) {
  Version16 v;
  // 19 ffff carries 65535, the largest uint16.
  ASSERT_TRUE(Unmarshal(Hex("a10119ffff"), v));
  EXPECT_EQ(v.Version, 65535);
  // 1a 00010000 carries 65536, one past uint16 max, which gives the overflow text.
  EXPECT_EQ(DecodeError<Version16>("a1011a00010000"),
            "decode strict CBOR: field version: cannot unmarshal unsigned integer 65536 into uint16 (overflow)");
  // 20 is the negative integer -1. Unsigned targets skip the negative branch and fall through to a
  // type mismatch, not an overflow.
  EXPECT_EQ(DecodeError<Version16>("a10120"), "decode strict CBOR: field version: cannot unmarshal negative integer into uint16");
  EXPECT_EQ(DecodeError<Version16>("a1016131"), "decode strict CBOR: field version: cannot unmarshal UTF-8 text string into uint16");
  EXPECT_EQ(DecodeError<Version16>("a101f93c00"),
            "decode strict CBOR: field version: cannot unmarshal floating-point number into uint16");

  Signed s;
  // 3b 7fffffffffffffff is -1 - (2^63 - 1) = int64 min. 38 7f is -1 - 127 = -128; for int8 the
  // limit -(min + 1) is 127, so 127 passes.
  ASSERT_TRUE(Unmarshal(Hex("a2013b7fffffffffffffff" "0238" "7f"), s));
  EXPECT_EQ(s.Value, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(s.Small, -128);
  ASSERT_TRUE(Unmarshal(Hex("a2011b7fffffffffffffff" "02187f"), s));
  EXPECT_EQ(s.Value, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(s.Small, 127);
  // 1b 8000000000000000 is 2^63, one past int64 max.
  EXPECT_EQ(DecodeError<Signed>("a1011b8000000000000000"),
            "decode strict CBOR: field v: cannot unmarshal unsigned integer 9223372036854775808 into int64 (overflow)");
  // A negative argument of 2^63 exceeds the int64 limit of 2^63 - 1; the value would be -2^63 - 1.
  EXPECT_EQ(DecodeError<Signed>("a1013b8000000000000000"),
            "decode strict CBOR: field v: cannot unmarshal negative integer into int64 (overflow)");
  // 18 80 is 128, one past int8 max. In the next case, 38 80 has argument 128, giving -129.
  EXPECT_EQ(DecodeError<Signed>("a1021880"),
            "decode strict CBOR: field s: cannot unmarshal unsigned integer 128 into int8 (overflow)");
  EXPECT_EQ(DecodeError<Signed>("a1023880"), "decode strict CBOR: field s: cannot unmarshal negative integer into int8 (overflow)");
}

TEST(Unmarshal, BytesFieldsAndNulls) {
  Sample s;
  // The map is complete; the trailing ff is extra data.
  EXPECT_EQ(DecodeError<Sample>("a1094401020304" "ff"), "decode strict CBOR: 1 extraneous bytes after the data item");
  EXPECT_EQ(DecodeError<Sample>("a10943010203"), "decode strict CBOR: field digest: cannot unmarshal 3 bytes into bytes[4]");
  // 44 declares four bytes but only two follow, so the decoder fails before the record code runs.
  // The text case below also fails on length, before any UTF-8 check.
  EXPECT_EQ(DecodeError<Sample>("a109440102"), "decode strict CBOR: unexpected end of CBOR data");
  EXPECT_EQ(DecodeError<Sample>("a10664abcd"), "decode strict CBOR: unexpected end of CBOR data");
  EXPECT_EQ(DecodeError<Sample>("a1066161"), "decode strict CBOR: field certificate: cannot unmarshal UTF-8 text string into bytes");

  // Null and undefined give every kind its empty value.
  Sample full = MakeSample();
  // ac means twelve pairs; each key, including 18 18 and 18 19 for 24 and 25, maps to null f6 or
  // undefined f7. Each field returns to T{}, including Digest's zeros, so the result encodes like
  // a default Sample.
  ASSERT_TRUE(Unmarshal(Hex("ac01f602f603f704f605f606f607f708f609f60af61818f61819f7"), full));
  EXPECT_EQ(ToHex(MustMarshal(full)), ToHex(MustMarshal(Sample{})));
}

TEST(Unmarshal, TextKeysMatchExactlyThenIgnoringCase) {
  // "SHELL" and "DiAgNoStIc" match their fields ignoring case.
  Permission r;
  auto st = Unmarshal(Hex("a2" "655348454c4cf5" "6a446941674e6f537449" "63f5"), r);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(r.Shell);
  EXPECT_TRUE(r.Diagnostic);

  Twins t;
  // The exact-match pass runs first, so "AB" fills Upper and "ab" fills Lower, even though each
  // also matches the other ignoring case.
  ASSERT_TRUE(Unmarshal(Hex("a2" "624142" "01" "626162" "02"), t));
  EXPECT_EQ(t.Upper, 1);
  EXPECT_EQ(t.Lower, 2);
  Twins u;
  ASSERT_TRUE(Unmarshal(Hex("a1" "624162" "05"), u));
  EXPECT_EQ(u.Lower, 5);  // no exact match: the first field equal ignoring case
  // "Ab" and "aB" both fold to the first field, Lower. The second key finds that field already
  // seen and is reported as repeated.
  EXPECT_EQ(DecodeError<Twins>("a2" "624162" "05" "626142" "06"), "decode strict CBOR: repeated map key \"aB\"");
}

TEST(Unmarshal, ContainerLimitsApplyToRecords) {
  Permission p;
  // 98 40 is an array header with a one-byte length of 64; 98 41 declares 65. Each 61 2f item is
  // the text "/".
  std::string roots64 = "a16a66696c655f726f6f74739840", roots65 = "a16a66696c655f726f6f74739841";
  for (int i = 0; i < 65; ++i) {
    if (i < 64) roots64 += "612f";
    roots65 += "612f";
  }
  ASSERT_TRUE(Unmarshal(Hex(roots64), p));
  EXPECT_EQ(p.FileRoots.size(), 64u);
  // The element limit of 64 comes from the decoder, so the error has no "field file_roots:"
  // prefix.
  EXPECT_EQ(DecodeError<Permission>(roots65), "decode strict CBOR: array has 65 elements, maximum is 64");
}

// A record that lets one list field hold more than 64 items.
struct Listing {
  std::vector<int64_t> Small;
  std::vector<std::vector<int64_t>> Large;
  static auto Fields() {
    return std::tuple{Field(1, "small", &Listing::Small), Field(2, "large", &Listing::Large)};
  }
};

// A map {key: array of n small items}, each item `item` (hex).
std::string keyedArray(int key, int n, const std::string& item) {
  // The key byte is written as is, which is a valid unsigned key only for 0–23. The 98 header
  // takes a single length byte, so n must fit in one byte.
  std::string out = "a1" + ToHex(std::vector<uint8_t>{static_cast<uint8_t>(key)}) + "98" +
                    ToHex(std::vector<uint8_t>{static_cast<uint8_t>(n)});
  for (int i = 0; i < n; ++i) out += item;
  return out;
}

TEST(Unmarshal, ALimitRaisesOneTopLevelFieldOnly) {
  // A single limit: the array under top-level key 2 may hold up to 100 items.
  const std::array<ArrayLimit, 1> limits{{{2, 100}}};
  auto limitedError = [&](const std::string& hex) {
    Listing l;
    auto st = UnmarshalWithLimits(Hex(hex), l, limits);
    return st ? std::string("ok") : st.error().Text();
  };
  Listing l;
  // One hundred empty arrays (80) under key 2 pass the raised limit.
  ASSERT_TRUE(UnmarshalWithLimits(Hex(keyedArray(2, 100, "80")), l, limits));
  EXPECT_EQ(l.Large.size(), 100u);
  EXPECT_EQ(limitedError(keyedArray(2, 101, "80")), "decode strict CBOR: array has 101 elements, maximum is 100");
  // Other fields, arrays nested inside the raised one, and plain Unmarshal
  // keep 64.
  EXPECT_EQ(limitedError(keyedArray(1, 65, "00")), "decode strict CBOR: array has 65 elements, maximum is 64");
  // Key 2 holds a 65-item array whose first item is itself a 65-item array of zeros. The outer
  // array passes under the raised limit, but the inner one is held to 64.
  std::string nested = "a1029841" + std::string("9841");
  for (int i = 0; i < 65; ++i) nested += "00";
  EXPECT_EQ(limitedError(nested), "decode strict CBOR: array has 65 elements, maximum is 64");
  EXPECT_EQ(DecodeError<Listing>(keyedArray(2, 65, "80")), "decode strict CBOR: array has 65 elements, maximum is 64");
  // The empty-document check comes before any limit is considered.
  EXPECT_EQ(limitedError(""), "empty CBOR document");
}

TEST(JSON, WrittenInTableOrderWithOmissions) {
  Sample s = MakeSample();
  // Members follow table order. Bytes are padded standard base64. Counters follow std::map order
  // (a, bb, c). Perm's empty tcp_targets is left out.
  EXPECT_EQ(ToJSON(s).dump(),
            R"({"version":1,"subject":"subject-1","not_before":-1700000000,"epoch":1,)"
            R"("keys":[{"family":"classical","bytes":"BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc="},)"
            R"({"family":"post-quantum","bytes":"CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQ=="}],)"
            R"("certificate":"MII=","names":[],"perm":{"diagnostic":true,"shell":false,"file_roots":["/srv"]},)"
            R"("digest":"AQIDBA==","counters":{"a":-1,"bb":2,"c":3},"note":"n","small":-3})");
  // Absent optionals become null, while absent perm is left out because of its kOmitEmpty flag.
  // Digest still writes its four zero bytes as base64.
  EXPECT_EQ(ToJSON(Sample{}).dump(),
            R"({"version":0,"subject":"","not_before":0,"epoch":0,"keys":[],"certificate":null,"names":null,)"
            R"("digest":"AAAAAA=="})");
}

TEST(JSON, ReadsBackWhatItWrites) {
  Sample s = MakeSample();
  Sample back;
  // Strict mode accepts its own output only if every member written by ToJSON is also matched when
  // reading.
  auto st = FromJSON(ToJSON(s), back, JSONMode::kStrict);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(MustMarshal(back), MustMarshal(s));
}

TEST(JSON, Modes) {
  Permission p;
  // Lenient mode matches "Shell" and "DIAGNOSTIC" by folding case and ignores "extra"; strict mode
  // refuses it.
  auto st = DecodeJSON(R"({"Shell":true,"DIAGNOSTIC":true,"extra":1})", p, JSONMode::kLenient);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(p.Shell);
  EXPECT_TRUE(p.Diagnostic);
  st = DecodeJSON(R"({"shell":true,"extra":1})", p, JSONMode::kStrict);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), R"(json: unknown field "extra")");

  Twins t;
  // Each name matches its own field exactly, so folding never comes into play.
  ASSERT_TRUE(DecodeJSON(R"({"AB":1,"ab":2})", t, JSONMode::kStrict));
  EXPECT_EQ(t.Upper, 1);
  EXPECT_EQ(t.Lower, 2);

  Info i;
  // secret is kCBOROnly, so JSON name matching skips it and strict mode reports it as unknown.
  st = DecodeJSON(R"({"secret":"x"})", i, JSONMode::kStrict);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), R"(json: unknown field "secret")");
}

TEST(JSON, TypeErrors) {
  // Nested errors stack their prefixes, as in "field keys: field family:". Base64 and fixed-length
  // errors are reported inside the field that failed.
  struct Case {
    std::string in;
    std::string text;
  } cases[] = {
      {R"({"version":65536})", "json: field version: cannot unmarshal number 65536 into uint16"},
      {R"({"version":-1})", "json: field version: cannot unmarshal number -1 into uint16"},
      {R"({"version":1.5})", "json: field version: cannot unmarshal number 1.5 into uint16"},
      {R"({"version":"1"})", "json: field version: cannot unmarshal string into uint16"},
      {R"({"subject":true})", "json: field subject: cannot unmarshal bool into string"},
      {R"({"certificate":"***"})", "json: field certificate: invalid base64 at input byte 0"},
      {R"({"digest":"AQID"})", "json: field digest: cannot unmarshal 3 bytes into bytes[4]"},
      {R"({"keys":{}})", "json: field keys: cannot unmarshal object into []record"},
      {R"({"keys":[{"family":1}]})", "json: field keys: field family: cannot unmarshal number 1 into string"},
      {R"([])", "json: cannot unmarshal array into record"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = DecodeJSON(c.in, s, JSONMode::kStrict);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().Text(), c.text);
  }
  Sample s;
  // An unterminated object fails during parsing, before any field is decoded.
  auto st = DecodeJSON("{", s, JSONMode::kLenient);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("json: ")) << st.error().Text();
  // A JSON null gives each field its empty value; the optional certificate ends up unset.
  ASSERT_TRUE(DecodeJSON(R"({"certificate":null,"names":null,"keys":null})", s, JSONMode::kStrict));
  EXPECT_FALSE(s.Certificate.has_value());
}

TEST(JSON, ParseKeepsGoSemantics) {
  struct Doc {
    int64_t N = 0;
    double F = 0;
    static auto Fields() { return std::tuple{Field("n", &Doc::N), Field("f", &Doc::F)}; }
  };
  Doc d;
  // Numbers of any size parse; they fail only where a field must hold them.
  auto st = DecodeJSON(R"({"other":1e999,"big":123456789012345678901234567890,"n":-9223372036854775808})", d,
                       JSONMode::kLenient);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(d.N, std::numeric_limits<int64_t>::min());
  struct Case {
    // 1e2 is written with an exponent, so it is not an integer number even though its value is
    // whole. 2^63 overflows int64 by one. Trailing text after the first value is refused.
    std::string in;
    std::string text;
  } cases[] = {
      {R"({"n":1e999})", "json: field n: cannot unmarshal number out of range into int64"},
      {R"({"n":9223372036854775808})", "json: field n: cannot unmarshal number 9223372036854775808 into int64"},
      {R"({"n":123456789012345678901234567890})", "json: field n: cannot unmarshal number 1.2345678901234568e+29 into int64"},
      {R"({"n":1e2})", "json: field n: cannot unmarshal number 100.0 into int64"},
      {R"({"f":1e999})", "json: field f: cannot unmarshal a number out of range into float64"},
      {R"({"n":1} {})", "json: invalid data after top-level value"},
  };
  for (const auto& c : cases) {
    Doc x;
    auto r = DecodeJSON(c.in, x, JSONMode::kLenient);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // A repeated name takes the last value, like encoding/json.
  ASSERT_TRUE(DecodeJSON(R"({"n":1,"f":2.5,"n":3})", d, JSONMode::kStrict));
  EXPECT_EQ(d.N, 3);
  EXPECT_EQ(d.F, 2.5);
  // The repeated "b" keeps its first position but takes the last value, 3.
  auto j = ParseJSON(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"b":3,"a":2})");

  // Whitespace-only input reports end of input and keeps ErrJSONEnd attached, so callers can test
  // for it with base::Is.
  auto empty = ParseJSON("  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "json: unexpected end of JSON input");
  EXPECT_TRUE(base::Is(empty.error(), ErrJSONEnd()));
  auto syntax = ParseJSON("[1,]");
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().Text().starts_with("json: invalid character ']'")) << syntax.error().Text();

  // Twenty thousand nested arrays exceed the parser's depth limit.
  auto deep = ParseJSON(std::string(20000, '['));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "json: exceeded max depth");
  // The invalid byte becomes U+FFFD, whose UTF-8 form is EF BF BD, and the rest of the string is
  // kept.
  auto invalid = ParseJSON("\"a\xFF" "b\"");
  ASSERT_TRUE(invalid);
  EXPECT_EQ(invalid->get<std::string>(), "a\xEF\xBF\xBD" "b");
}

// Every truncation of a valid document is refused, and every single-bit
// flip either is refused or decodes to a record whose re-encoding is stable.
TEST(Unmarshal, MutationsAndTruncations) {
  const Bytes good = MustMarshal(MakeSample());
  // Every proper prefix, from zero bytes up to one short, must be refused.
  for (size_t n = 0; n < good.size(); ++n) {
    Sample s;
    EXPECT_FALSE(Unmarshal(std::span(good.data(), n), s)) << "truncated to " << n;
  }
  size_t accepted = 0;
  // A flipped input may decode without being canonical itself, so each accepted decode is checked
  // for a fixed point: encode it, decode that, and encode again, expecting the same bytes.
  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes m = good;
      m[i] ^= static_cast<uint8_t>(1 << bit);
      Sample s;
      if (!Unmarshal(m, s)) continue;
      ++accepted;
      auto again = Marshal(s);
      ASSERT_TRUE(again) << "byte " << i << " bit " << bit;
      Sample t;
      ASSERT_TRUE(Unmarshal(*again, t));
      EXPECT_EQ(MustMarshal(t), *again) << "byte " << i << " bit " << bit;
    }
  }
  // At least one flip must decode, so the stability check is actually exercised.
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace brantel::codec
