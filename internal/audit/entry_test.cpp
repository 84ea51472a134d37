// Events, entries and their encodings, without files.

#include <gtest/gtest.h>

#include <functional>

#include "internal/audit/internal.h"
#include "internal/audit/testutil.h"

namespace brantel::audit {
namespace {

using namespace testing_support;

struct ValidationCase {
  const char* name;
  std::function<void(Event&)> change;
  const char* error;  // "" for accepted
};

// The cases also pin the order of the checks. A case that breaks two rules must get the error of
// the earlier one: text before identity, identity before type, type before result. The 128-byte
// text sits exactly on kMaxTextSize, so 128 passes and 129 fails. Only CR and LF are refused among
// control bytes; NUL, DEL and tab pass.
TEST(ValidateEvent, RulesInTheirOrder) {
  const std::string s128(128, 'a');
  const ValidationCase cases[] = {
      {"sample", [](Event&) {}, ""},
      {"text of 128 bytes", [&](Event& e) { e.Resource = s128; }, ""},
      {"text of 129 bytes", [&](Event& e) { e.Resource = s128 + "a"; }, "invalid audit metadata"},
      {"type of 129 bytes", [&](Event& e) { e.Type = s128 + "a"; }, "invalid audit metadata"},
      {"NUL passes", [](Event& e) { e.ReasonCode = std::string("a\0b", 3); }, ""},
      {"other control characters pass", [](Event& e) { e.Action = "\x01\x1f\x7f\t"; }, ""},
      {"line feed", [](Event& e) { e.ReasonCode = "a\nb"; }, "invalid audit metadata"},
      {"carriage return", [](Event& e) { e.Action = "a\rb"; }, "invalid audit metadata"},
      {"invalid UTF-8", [](Event& e) { e.ReasonCode = "bad \xff byte"; }, "invalid audit metadata"},
      {"overlong UTF-8", [](Event& e) { e.ReasonCode = "\xc0\xaf"; }, "invalid audit metadata"},
      {"valid multibyte UTF-8", [](Event& e) { e.ReasonCode = "r\xc3\xa9vocation \xe2\x80\xa8"; }, ""},
      {"metadata before identity", [](Event& e) { e.ActorSubject = ""; e.Resource = "a\nb"; }, "invalid audit metadata"},
      {"empty actor subject", [](Event& e) { e.ActorSubject = ""; }, "incomplete audit identity metadata"},
      {"empty actor instance with a bad type", [](Event& e) { e.ActorInstance = ""; e.Type = "bogus"; }, "incomplete audit identity metadata"},
      {"empty agent subject", [](Event& e) { e.AgentSubject = ""; }, "incomplete audit identity metadata"},
      {"empty agent instance", [](Event& e) { e.AgentInstance = ""; }, "incomplete audit identity metadata"},
      {"negative bytes", [](Event& e) { e.Bytes = -1; }, "incomplete audit identity metadata"},
      {"unknown type before result", [](Event& e) { e.Type = "Exec"; e.Result = "x"; }, "invalid audit event type"},
      {"empty type", [](Event& e) { e.Type = ""; }, "invalid audit event type"},
      {"unknown result", [](Event& e) { e.Result = "succeeded"; }, "invalid audit result"},
  };
  // Each case starts from a fresh SampleEvent, so one case's change never leaks into the next and
  // each expected error comes from that case's change alone.
  for (const auto& c : cases) {
    Event e = SampleEvent();
    c.change(e);
    EXPECT_EQ(ErrorText(validateEvent(e)), c.error) << c.name;
  }
}

// Every pairing of the 15 type words with the 6 result words, 90 events in all, must be accepted.
// Any word missing from the validator's lists fails here, labelled with its pair.
TEST(ValidateEvent, EveryTypeAndResultWord) {
  for (const char* type : {"exec", "shell", "ai-tool", "file-list", "file-stat", "file-mkdir", "file-remove",
                           "file-rename", "file-upload", "file-download", "file-cancel", "tcp-forward",
                           "path-selection", "device-lifecycle", "privileged-action"}) {
    for (const char* result : {"started", "exited", "failed", "denied", "canceled", "completed"}) {
      Event e = SampleEvent(result);
      e.Type = type;
      EXPECT_TRUE(validateEvent(e)) << type << " " << result;
    }
  }
}

// Sets every field that is not omitted when empty, giving the 11 keys that always appear.
// PreviousHash is 64 hex zeros. Hash, PublicKey and Signature are placeholder texts that are only
// encoded, never verified.
entry MinimalEntry() {
  entry e;
  e.Version = 1;
  e.Sequence = 1;
  e.Time = "2026-01-02T03:04:05Z";
  e.Type = "exec";
  e.ActorSubject = "as";
  e.ActorInstance = "ai";
  e.AgentSubject = "gs";
  e.AgentInstance = "gi";
  e.Result = "started";
  e.PreviousHash = std::string(64, '0');
  e.PublicKey = "PK";
  e.Hash = "H";
  e.Signature = "S";
  return e;
}

TEST(EntryLine, FixedKeyOrderOmissionsAndEscapes) {
  entry e = MinimalEntry();
  EXPECT_EQ(*encodeEntryLine(e),
            R"({"version":1,"sequence":1,"time":"2026-01-02T03:04:05Z","type":"exec","actor_subject":"as",)"
            R"("actor_instance":"ai","agent_subject":"gs","agent_instance":"gi","result":"started",)"
            R"("previous_hash":"0000000000000000000000000000000000000000000000000000000000000000",)"
            R"("public_key":"PK","hash":"H","signature":"S"})");

  e.SessionID = "sid";
  e.RequestID = "rid";
  e.ReasonCode = "a<b>&\"\\\x01\t";
  e.PolicyVersion = "pv";
  e.Bytes = 42;
  e.AuthorizationKind = "delegation";
  e.AuthorizationID = "aid";
  e.IssuerSubject = "is";
  e.IssuerInstance = "ii";
  e.Action = "act\xe2\x80\xa8";
  e.Resource = "res";
  EXPECT_EQ(*encodeEntryLine(e),
            R"({"version":1,"sequence":1,"time":"2026-01-02T03:04:05Z","type":"exec","session_id":"sid",)"
            R"("request_id":"rid","actor_subject":"as","actor_instance":"ai","agent_subject":"gs",)"
            R"("agent_instance":"gi","result":"started","reason_code":"a\u003cb\u003e\u0026\"\\\u0001\t",)"
            R"("previous_hash":"0000000000000000000000000000000000000000000000000000000000000000",)"
            R"("public_key":"PK","hash":"H","signature":"S","policy_version":"pv","bytes":42,)"
            R"("authorization_kind":"delegation","authorization_id":"aid","issuer_subject":"is",)"
            R"("issuer_instance":"ii","action":"act\u2028","resource":"res"})");
}

// Bytes is 2^53 + 1, which a double cannot hold exactly, so its equality after the round trip
// shows the numbers are not read through floating point. The ReasonCode holds 11 bytes, including
// a NUL. The 7 passed to decodeEntryLine only labels errors.
TEST(EntryLine, RoundTripKeepsEveryField) {
  entry e = MinimalEntry();
  e.ReasonCode = std::string("nul\0<&>\x7f \xc3\xa9", 11);
  e.Bytes = 9007199254740993;
  e.Sequence = UINT64_MAX;
  auto back = decodeEntryLine(*encodeEntryLine(e), 7);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->ReasonCode, e.ReasonCode);
  EXPECT_EQ(back->Bytes, e.Bytes);
  EXPECT_EQ(back->Sequence, e.Sequence);
  // Equal signed payloads show that every signed field survived the round trip, not just the three
  // compared above.
  EXPECT_EQ(*signedPayload(*back), *signedPayload(e));
}

TEST(EntryLine, SizeLimit) {
  entry e = MinimalEntry();
  // base is the minimal line plus the bytes that a resource key with an empty value adds. A
  // resource of kMaxLineSize - base plain 'r' bytes, none of which need escaping, makes the whole
  // line exactly kMaxLineSize bytes long.
  const std::size_t base = encodeEntryLine(e)->size() + std::string(R"(,"resource":"")").size();
  e.Resource = std::string(kMaxLineSize - base, 'r');
  ASSERT_TRUE(encodeEntryLine(e));
  EXPECT_EQ(encodeEntryLine(e)->size(), kMaxLineSize);
  e.Resource += "r";
  EXPECT_EQ(encodeEntryLine(e).error().Text(), "audit event exceeds size limit");
}

// The sequence number 4 passed to each call appears in every decoding error but not in the
// trailing-data error. Empty and all-blank lines both report EOF.
TEST(EntryLine, DecodeFailures) {
  const std::string good = *encodeEntryLine(MinimalEntry());
  struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"", "decode audit sequence 4: EOF"},
      {"   ", "decode audit sequence 4: EOF"},
      {good + " x", "trailing audit entry data"},
      {good + "{}", "trailing audit entry data"},
      {R"({"version":1,"extra":2})", "decode audit sequence 4: json: unknown field \"extra\""},
      {R"({"version":"1"})", "decode audit sequence 4: json: field version: cannot unmarshal string into uint16"},
      {R"({"version":70000})", "decode audit sequence 4: json: field version: cannot unmarshal number 70000 into uint16"},
      {R"({"sequence":-1})", "decode audit sequence 4: json: field sequence: cannot unmarshal number -1 into uint64"},
      {R"({"sequence":1.0})", "decode audit sequence 4: json: field sequence: cannot unmarshal number 1.0 into uint64"},
      {R"({"bytes":18446744073709551615})", "decode audit sequence 4: json: field bytes: cannot unmarshal number 18446744073709551615 into int64"},
      {R"([1])", "decode audit sequence 4: json: cannot unmarshal array into record"},
  };
  for (const auto& c : cases) {
    auto r = decodeEntryLine(c.line, 4);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().Text(), c.error) << c.line;
  }
  auto r = decodeEntryLine("", 4);
  // The EOF is also the base::ErrEOF error by identity and not only by its text, so a caller can
  // tell an empty line apart from a malformed one.
  EXPECT_TRUE(base::Is(r.error(), base::ErrEOF()));
  auto broken = decodeEntryLine(R"({"version":1)", 4);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("decode audit sequence 4: json: ")) << broken.error().Text();
  // Spaces and tabs around the object are accepted by decodeEntryLine.
  auto spaced = decodeEntryLine(" \t" + good + " \t", 4);
  EXPECT_TRUE(spaced) << spaced.error().Text();
}

// Lines as the encoder writes them are read directly; every other line
// goes to the general decoder. Where the direct reading takes a line, its
// entry must be the general decoder's, also when the entry it fills held a
// longer line before.
TEST(EntryLine, DirectReadingAgreesWithTheGeneralDecoder) {
  // Sequence is 18 digits, the longest number the direct reading takes. Every optional field is
  // filled, so the line has all 24 keys.
  entry full = MinimalEntry();
  full.Sequence = 999999999999999999;
  full.Bytes = 42;
  for (std::string* text : {&full.SessionID, &full.RequestID, &full.ReasonCode, &full.PolicyVersion,
                            &full.AuthorizationKind, &full.AuthorizationID, &full.IssuerSubject,
                            &full.IssuerInstance, &full.Action})
    *text = "t";
  // The DEL byte still takes the direct path, as the first case expects.
  full.Resource = "res \x7f/";
  const std::string full_line = *encodeEntryLine(full);
  const std::string minimal = *encodeEntryLine(MinimalEntry());
  auto with = [](entry e, std::function<void(entry&)> change) {
    change(e);
    return *encodeEntryLine(e);
  };
  const struct {
    const char* name;
    std::string line;
    bool direct;
  } cases[] = {
      {"every field", full_line, true},
      {"minimal after every field", minimal, true},
      {"only some keys", R"({"version":1,"result":"x"})", true},
      {"empty texts kept", R"({"version":1,"time":"","bytes":0})", true},
      {"escaped text", with(full, [](entry& e) { e.ReasonCode = "a<b"; }), false},
      {"escaped quote", R"({"version":1,"time":"a\"b"})", false},
      {"not ASCII", with(full, [](entry& e) { e.Action = "\xc3\xa9"; }), false},
      {"nineteen digits", with(full, [](entry& e) { e.Sequence = UINT64_MAX; }), false},
      {"negative bytes", R"({"version":1,"bytes":-5})", false},
      {"space after a colon", R"({"version": 1})", false},
      {"space after the object", minimal + " ", false},
      {"keys out of order", R"({"sequence":2,"version":1})", false},
      {"repeated key", R"({"version":1,"version":2})", false},
      {"key in another case", R"({"Version":1})", false},
      {"null", R"({"version":1,"time":null})", false},
      {"leading zero", R"({"version":01})", false},
      {"version too large", R"({"version":70000})", false},
      {"text for a number", R"({"version":"1"})", false},
      {"number for a text", R"({"time":1})", false},
      {"unknown key", R"({"version":1,"extra":2})", false},
      {"empty object", "{}", false},
      {"unterminated", R"({"version":1)", false},
  };
  // One entry is reused for every case and starts filled from the full line. "minimal after every
  // field" therefore checks that the direct reading clears the optional fields that an earlier,
  // longer line left in it.
  entry direct = full;
  for (const auto& c : cases) {
    const bool taken = decodeCanonicalLine(c.line, direct);
    EXPECT_EQ(taken, c.direct) << c.name;
    if (!taken) continue;
    // A fresh entry each time, so the general decoder never inherits earlier values.
    entry general{};
    ASSERT_TRUE(codec::DecodeJSON(c.line, general, codec::JSONMode::kStrict)) << c.name;
    // Comparing re-encoded lines covers every field at once. Version and Sequence are also
    // compared directly, and decodeEntryLine must reach the same entry.
    EXPECT_EQ(*encodeEntryLine(direct), *encodeEntryLine(general)) << c.name;
    EXPECT_EQ(direct.Version, general.Version) << c.name;
    EXPECT_EQ(direct.Sequence, general.Sequence) << c.name;
    auto back = decodeEntryLine(c.line, 1);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*encodeEntryLine(*back), *encodeEntryLine(general)) << c.name;
  }
}

// The signed form is written directly; it must be byte for byte the
// codec's canonical encoding of the record, and fail where the codec fails.
TEST(SignedPayload, DirectEncodingIsTheCodecs) {
  // Builds a changed copy of MinimalEntry for one table row.
  auto change = [](std::function<void(entry&)> f) {
    entry e = MinimalEntry();
    f(e);
    return e;
  };
  const struct {
    const char* name;
    entry e;
  } cases[] = {
      {"minimal", MinimalEntry()},
      {"version 0 and large numbers", change([](entry& e) {
         e.Version = 0;
         e.Sequence = UINT64_MAX;
         e.Bytes = INT64_MAX;
       })},
      {"negative bytes", change([](entry& e) { e.Bytes = -1; })},
      {"lowest bytes", change([](entry& e) { e.Bytes = INT64_MIN; })},
      {"head sizes", change([](entry& e) {
         e.Sequence = 24;
         e.Bytes = 65536;
         e.Time = std::string(23, 't');
         e.Type = std::string(24, 'y');
         e.SessionID = std::string(255, 's');
         e.RequestID = std::string(256, 'r');
         e.Resource = std::string(65535 - 1000, 'x');
       })},
      {"every optional text", change([](entry& e) {
         e.SessionID = "a", e.RequestID = "b", e.ReasonCode = "c", e.PolicyVersion = "d";
         e.AuthorizationKind = "e", e.AuthorizationID = "f", e.IssuerSubject = "g";
         e.IssuerInstance = "h", e.Action = "i", e.Resource = std::string("j\0\xc3\xa9", 4);
         e.Bytes = 300;
       })},
      {"invalid UTF-8", change([](entry& e) { e.Action = "\xff"; })},
      {"over the document limit", change([](entry& e) {
         e.Resource = std::string(40000, 'x');
         e.Action = std::string(40000, 'y');
       })},
  };
  for (const auto& c : cases) {
    auto direct = signedPayload(c.e);
    auto codec = codec::Marshal(c.e);
    // Both must succeed or both must fail. On success the bytes must match; on failure the error
    // texts must match.
    ASSERT_EQ(bool(direct), bool(codec)) << c.name;
    if (codec) EXPECT_EQ(*direct, std::string(codec->begin(), codec->end())) << c.name;
    else EXPECT_EQ(direct.error().Text(), codec.error().Text()) << c.name;
  }
}

TEST(SignedPayload, MinimalEntryIsAMapOfElevenKeys) {
  const std::string p = *signedPayload(MinimalEntry());
  ASSERT_FALSE(p.empty());
  // The map header 0xa0 | 11 counts the 11 fields that are never omitted. Hash and Signature are
  // JSON-only and add nothing.
  EXPECT_EQ(static_cast<uint8_t>(p[0]), 0xa0 | 11);
  // version: key 1, unsigned 1; sequence: key 2, unsigned 1; time: key 3 text.
  EXPECT_EQ(p.substr(1, 5), std::string("\x01\x01\x02\x01\x03", 5));
  EXPECT_EQ(p.find("\"H\""), std::string::npos);
  entry full = MinimalEntry();
  full.Resource = "r";
  full.Bytes = 5;
  const std::string q = *signedPayload(full);
  // Adding Resource and Bytes, both omitted when empty, raises the count to 13.
  EXPECT_EQ(static_cast<uint8_t>(q[0]), 0xa0 | 13);
  // Key 24 is the last one and takes two bytes.
  EXPECT_EQ(q.substr(q.size() - 4), std::string("\x18\x18\x61r", 4));
  // Hash and signature never enter the signed form.
  entry other = MinimalEntry();
  other.Hash = "different";
  other.Signature = "different";
  EXPECT_EQ(*signedPayload(other), p);
}

// make builds a correctly hashed and signed entry for sequence 5, chained to a previous hash whose
// first byte is 7. Each case then breaks one thing and expects the first check that catches it.
TEST(VerifyEntry, EachCheckInOrder) {
  std::array<uint8_t, 64> priv{};
  std::array<uint8_t, 32> pub{};
  const auto seed = FixedSeed();
  // The fixed seed gives the same key pair on every run.
  ASSERT_TRUE(ed25519FromSeed(std::string(seed.begin(), seed.end()), priv, pub));
  Hash32 prev{};
  prev[0] = 7;
  auto make = [&]() {
    entry e = MinimalEntry();
    e.Sequence = 5;
    e.PreviousHash = hexOf(prev);
    e.PublicKey = base::Base64EncodeRaw(std::string(reinterpret_cast<const char*>(pub.data()), 32));
    auto h = *entryHash(e);
    e.Hash = hexOf(h);
    e.Signature = base::Base64EncodeRaw(*ed25519Sign(priv, entrySignatureMessage(h)));
    return e;
  };
  ASSERT_TRUE(verifyEntry(make(), 5, prev, pub));
  // Base64 without padding turns 32 key bytes into ceil(32 * 4 / 3) = 43 characters, and 64
  // signature bytes into ceil(64 * 4 / 3) = 86.
  EXPECT_EQ(make().PublicKey.size(), 43u);
  EXPECT_EQ(make().Signature.size(), 86u);

  struct {
    const char* name;
    std::function<void(entry&)> change;
    const char* error;
  } cases[] = {
      {"version", [](entry& e) { e.Version = 2; }, "audit chain mismatch at sequence 5"},
      {"sequence", [](entry& e) { e.Sequence = 6; }, "audit chain mismatch at sequence 5"},
      {"previous hash", [](entry& e) { e.PreviousHash[0] = '1'; }, "audit chain mismatch at sequence 5"},
      {"public key", [](entry& e) { e.PublicKey[0] = 'A' == e.PublicKey[0] ? 'B' : 'A'; }, "audit chain mismatch at sequence 5"},
      {"field", [](entry& e) { e.Result = "failed"; }, "audit hash mismatch at sequence 5"},
      {"uppercase hash", [](entry& e) { for (auto& c : e.Hash) c = static_cast<char>(toupper(c)); }, "audit hash mismatch at sequence 5"},
      {"signature bytes", [](entry& e) { e.Signature[0] = e.Signature[0] == 'A' ? 'B' : 'A'; }, "audit signature mismatch at sequence 5"},
      {"signature padding", [](entry& e) { e.Signature += "=="; }, "audit signature mismatch at sequence 5"},
      {"signature missing", [](entry& e) { e.Signature.clear(); }, "audit signature mismatch at sequence 5"},
  };
  for (const auto& c : cases) {
    entry e = make();
    c.change(e);
    EXPECT_EQ(ErrorText(verifyEntry(e, 5, prev, pub)), c.error) << c.name;
  }
}

TEST(Head, JSONAndPayload) {
  // Version 1, 2 segments, sequence 9, a 64-character hash and the signature "SIG".
  rotationHead h{1, 2, 9, std::string(64, 'a'), "SIG"};
  const std::string hash(64, 'a');
  EXPECT_EQ(encodeHead(h), R"({"version":1,"segments":2,"sequence":9,"hash":")" + hash + R"(","signature":"SIG"})");
  EXPECT_EQ(headPayload(h), std::string("Brantel audit rotation v1\0", 26) +
                                R"({"version":1,"segments":2,"sequence":9,"hash":")" + hash + R"("})");
  // The payload is the 26-byte label followed by the head's JSON with an empty signature, which
  // encodeHead leaves out.
  EXPECT_EQ(headPayload(h).size(), 26 + encodeHead(rotationHead{1, 2, 9, hash, ""}).size());
  // A single trailing line feed is accepted, but any other trailing byte gives "trailing audit
  // rotation data".
  auto back = decodeHead(encodeHead(h) + "\n");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Segments, 2u);
  EXPECT_EQ(back->Signature, "SIG");
  EXPECT_EQ(decodeHead(encodeHead(h) + "x").error().Text(), "trailing audit rotation data");
  EXPECT_EQ(decodeHead(R"({"version":1,"note":1})").error().Text(), "json: unknown field \"note\"");
}

TEST(Names, SegmentsHaveTwentyDigits) {
  // The segment number is zero-padded to 20 digits, and UINT64_MAX fills all 20 with no padding
  // left. A bare file name has the directory ".", and a file at the root has "/".
  EXPECT_EQ(archivePath("/d/audit.jsonl", 1), "/d/audit.jsonl.segment-00000000000000000001");
  EXPECT_EQ(archivePath("a", UINT64_MAX), "a.segment-18446744073709551615");
  EXPECT_EQ(headPath("/d/audit.jsonl"), "/d/audit.jsonl.rotation.json");
  EXPECT_EQ(lockPath("/d/audit.jsonl"), "/d/audit.jsonl.lock");
  EXPECT_EQ(logDirectory("audit.jsonl"), ".");
  EXPECT_EQ(logDirectory("/audit.jsonl"), "/");
  EXPECT_EQ(logDirectory("/d/e/audit.jsonl"), "/d/e");
}

TEST(Signing, LabelsAndDeterminism) {
  Hash32 h{};
  h[31] = 0xff;
  const std::string m = entrySignatureMessage(h);
  // 49 bytes are the 17-byte label and the 32 raw hash bytes. The last byte equals h[31], which
  // shows the hash enters in raw form, not as hex.
  ASSERT_EQ(m.size(), 49u);
  EXPECT_EQ(m.substr(0, 17), std::string("Brantel audit v1\0", 17));
  EXPECT_EQ(static_cast<uint8_t>(m[48]), 0xff);
}

}  // namespace
}  // namespace brantel::audit
