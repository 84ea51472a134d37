// The log on disk: the signing key, appending, the lock file, permissions,
// and tampering of the live log.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/audit/audit.h"
#include "internal/audit/internal.h"
#include "internal/audit/testutil.h"

namespace brantel::audit {
namespace {

using namespace testing_support;

Writer OpenFixed(const std::string& path, MemoryStore& store) {
  store.Set(kRef, FixedSeed());
  auto w = OpenWriterWithStore(path, &store, kRef);
  EXPECT_TRUE(w) << (w ? "" : w.error().Text());
  return *w;
}

TEST(OpenWriter, RequiresPathStoreAndReference) {
  MemoryStore store;
  for (auto [path, s, ref] : {std::tuple<std::string, const KeyStore*, std::string>{"", &store, kRef},
                              {"/x/audit.jsonl", nullptr, kRef},
                              {"/x/audit.jsonl", &store, ""}}) {
    auto w = OpenWriterWithStore(path, s, ref);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), "audit path, key store, and reference are required");
  }
  EXPECT_EQ(store.gets, 0);
}

TEST(OpenWriter, CreatesTheSeedOnceAndReusesIt) {
  TempDir dir;
  MemoryStore store;
  auto first = OpenWriterWithStore(dir / "audit.jsonl", &store, kRef);
  ASSERT_TRUE(first);
  EXPECT_EQ(store.puts, 1);
  EXPECT_EQ(store.Item(kRef).size(), 32u);
  auto second = OpenWriterWithStore(dir / "audit.jsonl", &store, kRef);
  ASSERT_TRUE(second);
  EXPECT_EQ(store.puts, 1);
  EXPECT_EQ(LoggerTesting::PublicKey(*first), LoggerTesting::PublicKey(*second));
  // Opening touches no file of the log.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(OpenWriter, WithTheFileKeyStore) {
  TempDir dir;
  keystore::FileStore store(dir / "keys");
  auto first = OpenWriterWithStore(dir / "audit.jsonl", &store, kRef);
  ASSERT_TRUE(first) << first.error().Text();
  const std::string secret = dir / ("keys/" + kRef + ".private.cbor");
  EXPECT_EQ(ReadFile(secret).size(), 32u);
  EXPECT_EQ(ModeOf(secret), 0600u);
  auto second = OpenWriterWithStore(dir / "audit.jsonl", &store, kRef);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(LoggerTesting::PublicKey(*first), LoggerTesting::PublicKey(*second));
  ASSERT_TRUE(first->Record(SampleEvent()));
  ASSERT_TRUE(second->Record(SampleEvent("completed")));
  // A seed of the wrong size in the store is refused.
  keystore::FileStore other(dir / "other");
  ASSERT_TRUE(other.Put(kRef, std::vector<uint8_t>(16, 1)));
  auto bad = OpenWriterWithStore(dir / "audit.jsonl", &other, kRef);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "audit key store item is invalid");
}

TEST(OpenWriter, UsesTheSecretOfAWriterThatWonTheRace) {
  MemoryStore store;
  std::vector<uint8_t> other(32, 9);
  store.before_put = [&] { store.Set(kRef, other); };
  auto w = OpenWriterWithStore("/x/audit.jsonl", &store, kRef);
  ASSERT_TRUE(w);
  MemoryStore expected;
  expected.Set(kRef, other);
  auto reference = OpenWriterWithStore("/x/audit.jsonl", &expected, kRef);
  EXPECT_EQ(LoggerTesting::PublicKey(*w), LoggerTesting::PublicKey(*reference));
}

TEST(OpenWriter, StoreErrorsAndInvalidItems) {
  MemoryStore store;
  store.get_error = "keychain locked";
  auto w = OpenWriterWithStore("/x/audit.jsonl", &store, kRef);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "keychain locked");
  EXPECT_EQ(store.puts, 0);

  for (std::size_t size : {1, 31, 33, 64}) {
    MemoryStore s;
    s.Set(kRef, std::vector<uint8_t>(size, 1));
    auto r = OpenWriterWithStore("/x/audit.jsonl", &s, kRef);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "audit key store item is invalid") << size;
  }
  // The secret-not-found error is recognised also when wrapped.
  struct WrappingStore : MemoryStore {
    base::Result<std::vector<uint8_t>> Get(std::string_view ref) const override {
      auto r = MemoryStore::Get(ref);
      if (!r) return base::Fail(base::Wrap("platform", r.error()));
      return r;
    }
  } wrapping;
  ASSERT_TRUE(OpenWriterWithStore("/x/audit.jsonl", &wrapping, kRef));
  EXPECT_EQ(wrapping.puts, 1);
}

// Two records are made, and the test checks the chain's links. The first entry takes sequence 1,
// and its previous_hash is 64 zero hex digits, the hex of the empty starting hash. The second
// entry's previous_hash is the first entry's hash. The first line has no bytes or request_id key,
// so fields left unset in the event are not written.
TEST(Record, FirstEntriesChainFromZero) {
  TempDir dir;
  MemoryStore store;
  const std::string log = dir / "audit.jsonl";
  Writer w = OpenFixed(log, store);
  ASSERT_TRUE(w.Record(SampleEvent("started")));
  Event done = SampleEvent("completed");
  done.Bytes = 12;
  ASSERT_TRUE(w.Record(done));

  const auto lines = Lines(ReadFile(log));
  ASSERT_EQ(lines.size(), 2u);
  auto a = nlohmann::json::parse(lines[0]);
  auto b = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(a["sequence"], 1);
  EXPECT_EQ(a["previous_hash"], std::string(64, '0'));
  EXPECT_EQ(b["sequence"], 2);
  EXPECT_EQ(b["previous_hash"], a["hash"]);
  EXPECT_EQ(b["bytes"], 12);
  EXPECT_FALSE(a.contains("bytes"));
  EXPECT_FALSE(a.contains("request_id"));
  // Both keys are base64 with no padding: the 32-byte public key takes ceil(32*8/6) = 43
  // characters and the 64-byte signature takes ceil(64*8/6) = 86.
  EXPECT_EQ(a["public_key"].get<std::string>().size(), 43u);
  EXPECT_EQ(a["signature"].get<std::string>().size(), 86u);
  EXPECT_EQ(ModeOf(log), 0600u);
  // The lock file is created with the same owner-only mode as the log and is never written to.
  // Plain appends, with no rotation, leave no rotation head file.
  EXPECT_EQ(ModeOf(log + ".lock"), 0600u);
  EXPECT_EQ(ReadFile(log + ".lock"), "");
  EXPECT_FALSE(Exists(headPath(log)));
}

// A fake clock is injected so every line's time is known exactly. The fraction drops trailing
// zeros: 0 ns gives no fraction, 500000000 ns gives ".5", 123456789 ns keeps all nine digits, and
// 1000 ns gives ".000001".
TEST(Record, TimeIsUTCWithTrimmedFraction) {
  TempDir dir;
  MemoryStore store;
  const std::string log = dir / "audit.jsonl";
  Writer w = OpenFixed(log, store);
  const auto base_time = std::chrono::system_clock::time_point(std::chrono::seconds(1767323045));
  base::FakeWallClock clock;
  LoggerTesting::SetClock(w, &clock);
  for (auto offset : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(500000000),
                      std::chrono::nanoseconds(123456789), std::chrono::nanoseconds(1000)}) {
    clock.Set(base_time + offset);
    ASSERT_TRUE(w.Record(SampleEvent()));
  }
  const auto lines = Lines(ReadFile(log));
  ASSERT_EQ(lines.size(), 4u);
  const char* expected[] = {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05.5Z", "2026-01-02T03:04:05.123456789Z",
                            "2026-01-02T03:04:05.000001Z"};
  for (int i = 0; i < 4; i++) EXPECT_EQ(nlohmann::json::parse(lines[i])["time"], expected[i]);
}

// Record refuses bad events before writing anything, and it does not use up a sequence number: the
// next valid event still makes exactly the second line.
TEST(Record, InvalidEventWritesNothing) {
  TempDir dir;
  MemoryStore store;
  const std::string log = dir / "audit.jsonl";
  Writer w = OpenFixed(log, store);
  ASSERT_TRUE(w.Record(SampleEvent()));
  const std::string before = ReadFile(log);
  Event bad = SampleEvent();
  // The raw high bytes in the reason code are refused as invalid metadata.
  bad.ReasonCode = "user input \xfe\xff";
  EXPECT_EQ(ErrorText(w.Record(bad)), "invalid audit metadata");
  bad = SampleEvent();
  // An event type that is not accepted is refused with its own error.
  bad.Type = "ssh";
  EXPECT_EQ(ErrorText(w.Record(bad)), "invalid audit event type");
  EXPECT_EQ(ReadFile(log), before);
  // The chain still accepts the next valid event.
  ASSERT_TRUE(w.Record(SampleEvent("completed")));
  EXPECT_EQ(Lines(ReadFile(log)).size(), 2u);
}

// Record opens the lock file first. In a directory that does not exist, that open fails with
// ENOENT under the "open audit lock: " prefix, so neither the directory nor the log is created.
TEST(Record, MissingDirectoryFailsAtTheLockAndCreatesNothing) {
  TempDir dir;
  MemoryStore store;
  Writer w = OpenFixed(dir / "missing/audit.jsonl", store);
  auto st = w.Record(SampleEvent());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("open audit lock: ")) << st.error().Text();
  EXPECT_EQ(base::ErrnoOf(st.error()), ENOENT);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A store with no seed makes a fresh random key. Checking the existing entry, which was signed by
// the fixed key, then fails at sequence 1, and the failure is reported as a chain mismatch.
TEST(Record, AnotherKeyBreaksTheChain) {
  TempDir dir;
  MemoryStore store;
  const std::string log = dir / "audit.jsonl";
  Writer w = OpenFixed(log, store);
  ASSERT_TRUE(w.Record(SampleEvent()));
  MemoryStore other;
  auto w2 = OpenWriterWithStore(log, &other, kRef);
  ASSERT_TRUE(w2);
  EXPECT_EQ(ErrorText(w2->Record(SampleEvent())), "audit chain mismatch at sequence 1");
}

// Each case first creates the log with one Record, then damages it. The next Record must fail:
// modes 0640 and 0604 give group or other access, and a symlink or a directory is not a regular
// file.
TEST(Record, PrivateFileRules) {
  struct {
    const char* name;
    std::function<void(const std::string& log)> damage;
    const char* error;
  } cases[] = {
      {"group-readable log", [](const std::string& log) { ::chmod(log.c_str(), 0640); }, "audit log permissions are too broad"},
      {"other-readable log", [](const std::string& log) { ::chmod(log.c_str(), 0604); }, "audit log permissions are too broad"},
      {"log is a link", [](const std::string& log) {
         std::filesystem::rename(log, log + ".real");
         std::filesystem::create_symlink(log + ".real", log);
       }, "audit file must be a regular file"},
      {"log is a directory", [](const std::string& log) {
         std::filesystem::remove(log);
         std::filesystem::create_directory(log);
       }, "audit file must be a regular file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    MemoryStore store;
    const std::string log = dir / "audit.jsonl";
    Writer w = OpenFixed(log, store);
    ASSERT_TRUE(w.Record(SampleEvent()));
    c.damage(log);
    EXPECT_EQ(ErrorText(w.Record(SampleEvent())), c.error) << c.name;
  }
}

// Each damage of the live log is refused, by this and every later Record,
// and the log's content stays as the damage left it.
TEST(Record, TamperedLiveLogFailsClosed) {
  using Edit = std::function<std::vector<std::string>(std::vector<std::string>)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* error;
  };
  // ordered_json keeps the keys in their written order, so after the dump only the named value
  // differs from the original line.
  auto setField = [](int line, const char* key, nlohmann::json value) -> Edit {
    return [=](std::vector<std::string> lines) {
      auto j = nlohmann::ordered_json::parse(lines[line]);
      j[key] = value;
      lines[line] = j.dump();
      return lines;
    };
  };
  const Case cases[] = {
      {"changed field", setField(1, "actor_subject", "mallory"), "audit hash mismatch at sequence 2"},
      {"changed bytes", setField(2, "bytes", 1), "audit hash mismatch at sequence 3"},
      {"changed time", setField(0, "time", "2020-01-01T00:00:00Z"), "audit hash mismatch at sequence 1"},
      {"removed line", [](auto l) { l.erase(l.begin() + 1); return l; }, "audit chain mismatch at sequence 2"},
      {"removed first line", [](auto l) { l.erase(l.begin()); return l; }, "audit chain mismatch at sequence 1"},
      {"reordered lines", [](auto l) { std::swap(l[1], l[2]); return l; }, "audit chain mismatch at sequence 2"},
      {"inserted copy", [](auto l) { l.insert(l.begin() + 2, l[1]); return l; }, "audit chain mismatch at sequence 3"},
      {"inserted empty line", [](auto l) { l.insert(l.begin() + 1, ""); return l; }, "decode audit sequence 2: EOF"},
      {"uppercase hash", [](auto l) {
         auto j = nlohmann::ordered_json::parse(l[0]);
         std::string h = j["hash"];
         // Upper-case hex names the same hash, but it is still refused, so the hash text must
         // match exactly as it was written.
         for (auto& c : h) c = static_cast<char>(toupper(c));
         j["hash"] = h;
         l[0] = j.dump();
         return l;
       }, "audit hash mismatch at sequence 1"},
      {"changed signature", [](auto l) {
         auto j = nlohmann::ordered_json::parse(l[2]);
         std::string s = j["signature"];
         // The tenth character is swapped between 'A' and 'B', so it always differs from what it
         // was before.
         s[10] = s[10] == 'A' ? 'B' : 'A';
         j["signature"] = s;
         l[2] = j.dump();
         return l;
       }, "audit signature mismatch at sequence 3"},
      {"trailing data", [](auto l) { l[1] += "x"; return l; }, "trailing audit entry data"},
      {"unknown key", setField(1, "note", "hi"), "decode audit sequence 2: json: unknown field \"note\""},
      {"line too long", [](auto l) { l[1] += std::string(kMaxLineSize, ' '); return l; }, "audit line too long"},
  };
  // Every case gets a fresh directory and key. Two Records in a row must both fail with the same
  // error, and the file must stay byte-for-byte as the damage left it, so nothing is repaired or
  // appended.
  for (const auto& c : cases) {
    TempDir dir;
    MemoryStore store;
    const std::string log = dir / "audit.jsonl";
    Writer w = OpenFixed(log, store);
    for (const char* r : {"started", "exited", "completed"}) {
      Event e = SampleEvent(r);
      e.Bytes = 7;
      ASSERT_TRUE(w.Record(e));
    }
    const std::string damaged = JoinLines(c.edit(Lines(ReadFile(log))));
    WriteFile(log, damaged);
    EXPECT_EQ(ErrorText(w.Record(SampleEvent())), c.error) << c.name;
    EXPECT_EQ(ErrorText(w.Record(SampleEvent())), c.error) << c.name << " (again)";
    EXPECT_EQ(ReadFile(log), damaged) << c.name;
  }
}

// Two cases are run. One removes only the final newline. The other also cuts 20 bytes from the end
// of the JSON. Both count as an unfinished append and leave the file as it was.
TEST(Record, PartialLastLineIsRefused) {
  for (bool strip_only_lf : {true, false}) {
    TempDir dir;
    MemoryStore store;
    const std::string log = dir / "audit.jsonl";
    Writer w = OpenFixed(log, store);
    ASSERT_TRUE(w.Record(SampleEvent()));
    ASSERT_TRUE(w.Record(SampleEvent()));
    std::string text = ReadFile(log);
    text.pop_back();
    if (!strip_only_lf) text.resize(text.size() - 20);
    WriteFile(log, text);
    EXPECT_EQ(ErrorText(w.Record(SampleEvent())), "incomplete audit append");
    EXPECT_EQ(ReadFile(log), text);
  }
}

// A CR put just before the final LF is accepted, so a CRLF line ending still reads as a full line.
TEST(Record, CarriageReturnBeforeLineFeedIsDropped) {
  TempDir dir;
  MemoryStore store;
  const std::string log = dir / "audit.jsonl";
  Writer w = OpenFixed(log, store);
  ASSERT_TRUE(w.Record(SampleEvent()));
  std::string text = ReadFile(log);
  text.insert(text.size() - 1, "\r");
  WriteFile(log, text);
  EXPECT_TRUE(w.Record(SampleEvent()));
}

// A log that already exists but is empty counts as a chain with no entries, so the first append
// still gets sequence 1.
TEST(Record, EmptyLiveLogIsValid) {
  TempDir dir;
  MemoryStore store;
  const std::string log = dir / "audit.jsonl";
  WriteFile(log, "");
  Writer w = OpenFixed(log, store);
  ASSERT_TRUE(w.Record(SampleEvent()));
  EXPECT_EQ(nlohmann::json::parse(Lines(ReadFile(log))[0])["sequence"], 1);
}

TEST(Record, LogOverSixteenMiBIsRefused) {
  TempDir dir;
  MemoryStore store;
  const std::string log = dir / "audit.jsonl";
  Writer w = OpenFixed(log, store);
  ASSERT_TRUE(w.Record(SampleEvent()));
  // Grow the file past the limit without writing 16 MiB of data.
  ASSERT_EQ(::truncate(log.c_str(), kMaxFileSize + 1), 0);
  EXPECT_EQ(ErrorText(w.Record(SampleEvent())), "audit segment exceeds size limit");
}

// A validly signed entry is built with the internal helpers, and then spaces are added after the
// JSON object to reach an exact length. A line of exactly kMaxLineSize is read and moves the
// sequence to 1. One more byte fails, and the sequence stays 0.
TEST(ScanFile, LinesUpToTheLimitAreRead) {
  TempDir dir;
  MemoryStore store;
  const std::string log = dir / "audit.jsonl";
  Writer w = OpenFixed(log, store);
  const auto& priv = LoggerTesting::PrivateKey(w);
  const auto& pub = LoggerTesting::PublicKey(w);
  // A signed entry padded with spaces after its object to a given length.
  auto signedLine = [&](std::size_t length) {
    entry e;
    e.Version = 1;
    e.Sequence = 1;
    e.Time = "2026-01-02T03:04:05Z";
    e.Type = "exec";
    e.ActorSubject = e.ActorInstance = e.AgentSubject = e.AgentInstance = "x";
    e.Result = "started";
    // The 8000-character resource makes the encoded entry long before the spaces are added.
    e.Resource = std::string(8000, 'r');
    e.PreviousHash = std::string(64, '0');
    e.PublicKey = base::Base64EncodeRaw(std::string(reinterpret_cast<const char*>(pub.data()), 32));
    auto h = *entryHash(e);
    e.Hash = hexOf(h);
    e.Signature = base::Base64EncodeRaw(*ed25519Sign(priv, entrySignatureMessage(h)));
    std::string line = *encodeEntryLine(e);
    line.resize(length, ' ');
    return line;
  };
  for (auto [length, error] : {std::pair<std::size_t, const char*>{kMaxLineSize, ""},
                               {kMaxLineSize + 1, "audit line too long"}}) {
    WriteFile(log, signedLine(length) + "\n");
    uint64_t seq = 0;
    Hash32 prev{};
    // seq and prev are passed in and out. They start at 0 and an all-zero hash, like an empty log,
    // and false scans the file the way an archive segment is scanned.
    EXPECT_EQ(ErrorText(scanFile(log, false, seq, prev, pub, nullptr)), error) << length;
    EXPECT_EQ(seq, error[0] ? 0u : 1u);
  }
}

}  // namespace
}  // namespace brantel::audit
