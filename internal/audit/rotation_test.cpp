// Segments, the rotation head, the walk over every file, and interrupted
// rotations.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "internal/audit/audit.h"
#include "internal/audit/internal.h"
#include "internal/audit/testing_log.h"
#include "internal/audit/testutil.h"

namespace brantel::audit {
namespace {

using namespace testing_support;

const base::FakeWallClock kFixedTime(std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)));

// A log whose lines all have the same length (fixed time, one-digit
// sequence numbers), and whose segment limit holds `per_segment` lines.
struct RotatingLog {
  TempDir dir;
  MemoryStore store;
  std::string log = dir / "audit.jsonl";
  Writer writer = Open();
  std::size_t line_size = 0;  // with its line feed

  Writer Open() {
    store.Set(kRef, FixedSeed());
    return *OpenWriterWithStore(log, &store, kRef);
  }
  explicit RotatingLog(std::size_t per_segment) {
    LoggerTesting::SetClock(writer, &kFixedTime);
    // Measure one line in a scratch log of the same key.
    TempDir scratch;
    Writer probe = *OpenWriterWithStore(scratch / "audit.jsonl", &store, kRef);
    LoggerTesting::SetClock(probe, &kFixedTime);
    EXPECT_TRUE(probe.Record(Numbered(0)));
    line_size = ReadFile(scratch / "audit.jsonl").size();
    LoggerTesting::SetSegmentLimit(writer, per_segment * line_size);
  }
  static Event Numbered(int i) {
    Event e = SampleEvent();
    e.RequestID = "request-" + std::to_string(i);
    return e;
  }
  void RecordN(int n, int first = 1) {
    for (int i = first; i < first + n; i++) ASSERT_TRUE(writer.Record(Numbered(i))) << i;
  }
  std::string Segment(uint64_t n) const { return archivePath(log, n); }
  std::string Head() const { return headPath(log); }
  // Every entry on disk, in order, verified.
  std::vector<entry> All() {
    auto all = LoggerTesting::Walk(writer);
    EXPECT_TRUE(all) << (all ? "" : all.error().Text());
    return all ? *all : std::vector<entry>{};
  }
};

// A log of `entries` signed entries written straight to disk in a new
// directory (segments of the real size), with the store of its key.
struct SignedLog {
  TempDir pristine;
  MemoryStore store;
  std::string log_name = "audit.jsonl";
  Writer keys = Open();
  base::Result<uint64_t> segments;

  explicit SignedLog(uint64_t entries)
      : segments(WriteSignedLog(pristine / log_name, LoggerTesting::PrivateKey(keys), LoggerTesting::PublicKey(keys),
                                entries)) {}
  Writer Open() {
    store.Set(kRef, FixedSeed());
    return *OpenWriterWithStore(pristine / log_name, &store, kRef);
  }
};

// Changes the first character of a line's signature.
void ChangeSignature(std::string& line) {
  auto j = nlohmann::ordered_json::parse(line);
  std::string sig = j["signature"];
  sig[0] = sig[0] == 'A' ? 'B' : 'A';
  j["signature"] = sig;
  line = j.dump();
}

void ExpectConsecutive(const std::vector<entry>& all, std::size_t count) {
  ASSERT_EQ(all.size(), count);
  for (std::size_t i = 0; i < all.size(); i++) {
    EXPECT_EQ(all[i].Sequence, i + 1);
    EXPECT_EQ(all[i].RequestID, "request-" + std::to_string(i + 1));
  }
}

TEST(Rotation, ArchivesTheLiveLogAndContinuesTheChain) {
  RotatingLog r(2);
  r.RecordN(2);
  EXPECT_FALSE(Exists(r.Head()));
  r.RecordN(3, 3);

  // Segments 1 and 2 hold two lines each, the live log the fifth.
  ASSERT_TRUE(Exists(r.log + ".segment-00000000000000000001"));
  ASSERT_TRUE(Exists(r.log + ".segment-00000000000000000002"));
  EXPECT_FALSE(Exists(r.Segment(3)));
  const auto seg2 = Lines(ReadFile(r.Segment(2)));
  ASSERT_EQ(seg2.size(), 2u);
  ASSERT_EQ(Lines(ReadFile(r.Segment(1))).size(), 2u);
  const auto live = Lines(ReadFile(r.log));
  ASSERT_EQ(live.size(), 1u);

  const std::string head = ReadFile(r.Head());
  EXPECT_NE(head.back(), '\n');
  auto h = nlohmann::ordered_json::parse(head);
  const std::string last_hash = nlohmann::json::parse(seg2[1])["hash"];
  std::vector<std::string> keys;
  for (auto& [k, v] : h.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "segments", "sequence", "hash", "signature"}));
  EXPECT_EQ(h["version"], 1);
  EXPECT_EQ(h["segments"], 2);
  EXPECT_EQ(h["sequence"], 4);
  EXPECT_EQ(h["hash"], last_hash);
  EXPECT_EQ(h["signature"].get<std::string>().size(), 86u);
  EXPECT_EQ(ModeOf(r.Head()), 0600u);
  EXPECT_EQ(ModeOf(r.Segment(1)), 0600u);

  auto first_live = nlohmann::json::parse(live[0]);
  EXPECT_EQ(first_live["sequence"], 5);
  EXPECT_EQ(first_live["previous_hash"], last_hash);
  ExpectConsecutive(r.All(), 5);
}

TEST(Rotation, AFileOfExactlyTheLimitIsAllowed) {
  RotatingLog r(3);
  r.RecordN(3);
  EXPECT_EQ(ReadFile(r.log).size(), 3 * r.line_size);
  EXPECT_FALSE(Exists(r.Head()));
  r.RecordN(1, 4);
  EXPECT_EQ(Lines(ReadFile(r.Segment(1))).size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(ReadFile(r.Head()))["sequence"], 3);
}

TEST(Rotation, ALineLargerThanASegmentOnItsOwn) {
  RotatingLog r(1);
  LoggerTesting::SetSegmentLimit(r.writer, r.line_size - 1);
  // With no live log there is nothing to rotate: the line is appended.
  r.RecordN(1);
  // The next line would not fit, the live log is archived.
  r.RecordN(1, 2);
  EXPECT_TRUE(Exists(r.Segment(1)));
  // An empty live log cannot be archived (here the second line is lost by
  // hand, which leaves a valid empty live log).
  WriteFile(r.log, "");
  EXPECT_EQ(ErrorText(r.writer.Record(RotatingLog::Numbered(3))), "audit event exceeds segment size limit");
}

TEST(Rotation, StrayHeadTemporaryFileIsIgnored) {
  RotatingLog r(2);
  r.RecordN(3);
  WriteFile(r.dir / ".audit-rotation-0123abcd", "{\"half\":");
  r.RecordN(3, 4);
  ExpectConsecutive(r.All(), 6);
}

// Each damage of segments or head is refused by this and later Records.
TEST(Rotation, TamperedSegmentsAndHeadFailClosed) {
  using Damage = std::function<void(RotatingLog&)>;
  auto editHead = [](std::function<void(nlohmann::ordered_json&)> f) -> Damage {
    return [=](RotatingLog& r) {
      auto h = nlohmann::ordered_json::parse(ReadFile(r.Head()));
      f(h);
      WriteFile(r.Head(), h.dump());
    };
  };
  struct Case {
    const char* name;
    Damage damage;
    const char* error;
  };
  const Case cases[] = {
      {"head counts more segments", editHead([](auto& h) { h["segments"] = 3; }), "invalid audit rotation signature or boundary"},
      {"head counts fewer segments", editHead([](auto& h) { h["segments"] = 1; }), "invalid audit rotation signature or boundary"},
      {"head sequence", editHead([](auto& h) { h["sequence"] = 5; }), "invalid audit rotation signature or boundary"},
      {"head hash", editHead([](auto& h) { h["hash"] = std::string(64, '0'); }), "invalid audit rotation signature or boundary"},
      {"head hash not hex", editHead([](auto& h) { h["hash"] = "zz"; }), "invalid audit rotation signature or boundary"},
      {"head version", editHead([](auto& h) { h["version"] = 2; }), "invalid audit rotation signature or boundary"},
      {"head zero segments", editHead([](auto& h) { h["segments"] = 0; }), "invalid audit rotation signature or boundary"},
      {"head unsigned", editHead([](auto& h) { h.erase("signature"); }), "invalid audit rotation signature or boundary"},
      {"head unknown key", editHead([](auto& h) { h["note"] = 1; }), "json: unknown field \"note\""},
      {"head trailing data", [](RotatingLog& r) { WriteFile(r.Head(), ReadFile(r.Head()) + "{}"); }, "trailing audit rotation data"},
      {"head too large", [](RotatingLog& r) { WriteFile(r.Head(), ReadFile(r.Head()) + std::string(kMaxHeadSize, ' ')); }, "audit rotation head exceeds size limit"},
      {"head too open", [](RotatingLog& r) { ::chmod(r.Head().c_str(), 0644); }, "audit log permissions are too broad"},
      {"head is a link", [](RotatingLog& r) {
         std::filesystem::rename(r.Head(), r.dir / "head");
         std::filesystem::create_symlink(r.dir / "head", r.Head());
       }, "audit file must be a regular file"},
      {"head removed", [](RotatingLog& r) { std::filesystem::remove(r.Head()); }, "unexpected audit archive"},
      {"first segment removed", [](RotatingLog& r) { std::filesystem::remove(r.Segment(1)); }, "missing audit archive"},
      {"last segment removed", [](RotatingLog& r) { std::filesystem::remove(r.Segment(2)); }, "audit chain mismatch at sequence 3"},
      {"both segments removed", [](RotatingLog& r) {
         std::filesystem::remove(r.Segment(1));
         std::filesystem::remove(r.Segment(2));
       }, "missing audit archive"},
      {"segment renamed short", [](RotatingLog& r) { std::filesystem::rename(r.Segment(1), r.log + ".segment-1"); }, "unexpected audit archive"},
      {"segment renamed beyond the head", [](RotatingLog& r) { std::filesystem::rename(r.Segment(2), r.Segment(3)); }, "unexpected audit archive"},
      {"extra canonical segment", [](RotatingLog& r) { std::filesystem::copy_file(r.Segment(2), r.Segment(3)); }, "unexpected audit archive"},
      {"stray temporary segment", [](RotatingLog& r) { WriteFile(r.Segment(1) + ".tmp", ""); }, "unexpected audit archive"},
      {"segments swapped", [](RotatingLog& r) {
         std::filesystem::rename(r.Segment(1), r.dir / "s1");
         std::filesystem::rename(r.Segment(2), r.Segment(1));
         std::filesystem::rename(r.dir / "s1", r.Segment(2));
       }, "audit chain mismatch at sequence 1"},
      {"segment emptied", [](RotatingLog& r) { WriteFile(r.Segment(1), ""); }, "empty audit archive"},
      {"segment without final line feed", [](RotatingLog& r) {
         std::string t = ReadFile(r.Segment(1));
         t.pop_back();
         WriteFile(r.Segment(1), t);
       }, "incomplete audit append"},
      {"segment line changed", [](RotatingLog& r) {
         auto lines = Lines(ReadFile(r.Segment(1)));
         auto j = nlohmann::ordered_json::parse(lines[1]);
         j["result"] = "denied";
         lines[1] = j.dump();
         WriteFile(r.Segment(1), JoinLines(lines));
       }, "audit hash mismatch at sequence 2"},
      {"boundary moved", [](RotatingLog& r) {
         auto seg = Lines(ReadFile(r.Segment(2)));
         const std::string moved = seg.back();
         seg.pop_back();
         WriteFile(r.Segment(2), JoinLines(seg));
         WriteFile(r.log, moved + "\n" + ReadFile(r.log));
       }, "audit archive boundary mismatch"},
      {"segment too open", [](RotatingLog& r) { ::chmod(r.Segment(2).c_str(), 0640); }, "audit log permissions are too broad"},
      {"segment is a link", [](RotatingLog& r) {
         std::filesystem::rename(r.Segment(1), r.dir / "s1");
         std::filesystem::create_symlink(r.dir / "s1", r.Segment(1));
       }, "audit file must be a regular file"},
      {"segment over the size limit", [](RotatingLog& r) { ASSERT_EQ(::truncate(r.Segment(1).c_str(), kMaxFileSize + 1), 0); }, "audit segment exceeds size limit"},
  };
  for (const auto& c : cases) {
    RotatingLog r(2);
    r.RecordN(5);
    c.damage(r);
    const std::string live = ReadFile(r.log);
    EXPECT_EQ(ErrorText(r.writer.Record(RotatingLog::Numbered(6))), c.error) << c.name;
    EXPECT_EQ(ErrorText(r.writer.Record(RotatingLog::Numbered(6))), c.error) << c.name << " (again)";
    EXPECT_EQ(ReadFile(r.log), live) << c.name;
  }
}

// A log of many entries in several segments, checked on all cores: damage
// deep inside it, alone or with more damage after it (also among lines
// checked at the same time), is reported at the first failing sequence.
TEST(Rotation, DamageDeepInsideALargeLogIsReportedAtItsFirstSequence) {
  constexpr uint64_t kEntries = 2400;
  constexpr uint64_t kSegmentLimit = 384 * 1024;
  TempDir pristine;
  MemoryStore store;
  store.Set(kRef, FixedSeed());
  Writer keys = *OpenWriterWithStore(pristine / "audit.jsonl", &store, kRef);
  auto segments = WriteSignedLog(pristine / "audit.jsonl", LoggerTesting::PrivateKey(keys),
                                 LoggerTesting::PublicKey(keys), kEntries, kSegmentLimit);
  ASSERT_TRUE(segments) << segments.error().Text();
  ASSERT_GE(*segments, 3u);
  const std::string live_name = "audit.jsonl";
  const auto live_first = Lines(ReadFile(pristine / live_name));
  ASSERT_GE(live_first.size(), 100u);
  // The sequence in the middle of the live log.
  const uint64_t mid = kEntries - live_first.size() / 2;
  const uint64_t early = 200;  // inside segment 1
  ASSERT_LT(early, Lines(ReadFile(archivePath(pristine / live_name, 1))).size());

  // Edits the line of one sequence in whichever file holds it.
  using Edit = std::function<void(std::string&)>;
  struct Damage {
    uint64_t sequence;
    Edit edit;
  };
  auto apply = [&](const std::string& log, const Damage& d) {
    uint64_t before = 0;
    for (uint64_t n = 1;; n++) {
      const std::string file = n <= *segments ? archivePath(log, n) : log;
      auto lines = Lines(ReadFile(file));
      if (d.sequence <= before + lines.size()) {
        d.edit(lines[d.sequence - before - 1]);
        WriteFile(file, JoinLines(lines));
        return;
      }
      before += lines.size();
      ASSERT_LE(n, *segments) << "no line for sequence " << d.sequence;
    }
  };
  auto field = [](std::string key, std::string value) -> Edit {
    return [=](std::string& line) {
      auto j = nlohmann::ordered_json::parse(line);
      j[key] = value;
      line = j.dump();
    };
  };
  const Edit signature = ChangeSignature;
  const Edit sequence = [](std::string& line) {
    auto j = nlohmann::ordered_json::parse(line);
    j["sequence"] = j["sequence"].get<uint64_t>() + 1;
    line = j.dump();
  };
  const Edit not_json = [](std::string& line) { line = R"({"version":1,"extra":2})"; };
  const std::string at_early = std::to_string(early), at_mid = std::to_string(mid);

  struct Case {
    const char* name;
    std::vector<Damage> damage;
    std::string error;
  };
  const Case cases[] = {
      {"early segment signature", {{early, signature}}, "audit signature mismatch at sequence " + at_early},
      {"live log field", {{mid, field("result", "denied")}}, "audit hash mismatch at sequence " + at_mid},
      {"live log line not an entry", {{mid, not_json}, {mid + 10, signature}},
       "decode audit sequence " + at_mid + ": json: unknown field \"extra\""},
      {"early segment and live log", {{early, signature}, {mid, field("result", "denied")}},
       "audit signature mismatch at sequence " + at_early},
      {"later damage checked alongside", {{early, sequence}, {early + 1, signature}, {early + 40, signature}},
       "audit chain mismatch at sequence " + at_early},
      {"signature before a chain break", {{mid, signature}, {mid + 3, field("previous_hash", std::string(64, '0'))}},
       "audit signature mismatch at sequence " + at_mid},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : std::filesystem::directory_iterator(pristine.path()))
      std::filesystem::copy_file(f.path(), dir / f.path().filename().string());
    const std::string log = dir / live_name;
    for (const Damage& d : c.damage) apply(log, d);
    Writer w = *OpenWriterWithStore(log, &store, kRef);
    LoggerTesting::SetSegmentLimit(w, kSegmentLimit);
    const std::string live = ReadFile(log);
    EXPECT_EQ(ErrorText(w.Record(SampleEvent())), c.error) << c.name;
    EXPECT_EQ(ReadFile(log), live) << c.name;
  }

  // Undamaged, the same log takes the next entry.
  Writer w = *OpenWriterWithStore(pristine / live_name, &store, kRef);
  LoggerTesting::SetSegmentLimit(w, kSegmentLimit);
  ASSERT_TRUE(w.Record(SampleEvent()));
  auto all = LoggerTesting::Walk(w);
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), kEntries + 1);
  EXPECT_EQ(all->back().Sequence, kEntries + 1);
}

// A log of 100 000 entries in segments of the real size, as years of use
// leave it: one damaged entry deep inside it, in an archived segment or in
// the live log, is reported with its exact sequence, also when more damage
// follows in lines checked at the same time.
TEST(Rotation, DamageInAHundredThousandEntryLogIsReportedAtItsSequence) {
  constexpr uint64_t kEntries = 100000;
  SignedLog signed_log(kEntries);
  auto& [pristine, store, log_name, keys, segments] = signed_log;
  ASSERT_TRUE(segments) << segments.error().Text();
  ASSERT_GE(*segments, 2u);
  // Where each file's sequences start, to edit the line of one sequence.
  std::vector<std::pair<std::string, uint64_t>> files;  // file name, sequences before it
  uint64_t before = 0;
  for (uint64_t n = 1; n <= *segments + 1; n++) {
    const std::string name = n <= *segments ? archivePath(log_name, n) : log_name;
    files.emplace_back(name, before);
    const std::string text = ReadFile(pristine / name);
    before += static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
  }
  ASSERT_EQ(before, kEntries);
  const uint64_t in_segment = files[1].second + 4321;  // inside segment 2
  const uint64_t in_live = files.back().second + 777;  // inside the live log

  const auto signature = ChangeSignature;
  auto previous_hash = [](std::string& line) {
    auto j = nlohmann::ordered_json::parse(line);
    j["previous_hash"] = std::string(64, 'f');
    line = j.dump();
  };
  auto result = [](std::string& line) {
    auto j = nlohmann::ordered_json::parse(line);
    j["result"] = "denied";
    line = j.dump();
  };
  using Edit = std::function<void(std::string&)>;
  const struct {
    const char* name;
    std::vector<std::pair<uint64_t, Edit>> damage;
    std::string error;
  } cases[] = {
      {"signature in segment 2, a chain break after it", {{in_segment, signature}, {in_segment + 3, previous_hash}},
       "audit signature mismatch at sequence " + std::to_string(in_segment)},
      {"field in the live log, a signature after it", {{in_live, result}, {in_live + 1, signature}},
       "audit hash mismatch at sequence " + std::to_string(in_live)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& f : std::filesystem::directory_iterator(pristine.path()))
      std::filesystem::copy_file(f.path(), dir / f.path().filename().string());
    for (const auto& [sequence, edit] : c.damage) {
      auto file = std::prev(std::upper_bound(files.begin(), files.end(), sequence - 1,
                                             [](uint64_t s, const auto& f) { return s < f.second; }));
      auto lines = Lines(ReadFile(dir / file->first));
      edit(lines.at(sequence - file->second - 1));
      WriteFile(dir / file->first, JoinLines(lines));
    }
    Writer w = *OpenWriterWithStore(dir / log_name, &store, kRef);
    const std::string live = ReadFile(dir / log_name);
    EXPECT_EQ(ErrorText(w.Record(SampleEvent())), c.error) << c.name;
    EXPECT_EQ(ReadFile(dir / log_name), live) << c.name;
  }

  // Undamaged, it takes the next entry.
  Writer w = *OpenWriterWithStore(pristine / log_name, &store, kRef);
  ASSERT_TRUE(w.Record(SampleEvent()));
  EXPECT_EQ(nlohmann::json::parse(Lines(ReadFile(pristine / log_name)).back())["sequence"], kEntries + 1);
}

// A live log larger than one read of the scan: the line cut by the end of
// the first read is checked whole, and damage in either batch, or on both
// sides of the cut, is reported at the first failing sequence.
TEST(ScanFile, LinesAcrossReadBatchesAreCheckedInOrder) {
  // Lines of nearly a kilobyte: more than one read, one file.
  SignedLog signed_log(kScanReadSize / 800);
  auto& [pristine, store, log_name, keys, segments] = signed_log;
  ASSERT_TRUE(segments) << segments.error().Text();
  ASSERT_EQ(*segments, 0u);
  const auto lines = Lines(ReadFile(pristine / log_name));
  // The sequence of the line that holds the first read's last byte.
  uint64_t cut = 0;
  for (uint64_t offset = 0; cut < lines.size(); cut++) {
    offset += lines[cut].size() + 1;
    if (offset > kScanReadSize) break;
  }
  cut++;
  ASSERT_LT(cut, lines.size()) << "the log fits one read";
  ASSERT_GT(cut, 1u);

  const auto signature = ChangeSignature;
  const struct {
    const char* name;
    std::vector<uint64_t> damaged;  // sequences whose signature is changed
    uint64_t reported;               // 0: no damage
  } cases[] = {
      {"undamaged", {}, 0},
      {"the cut line", {cut}, cut},
      {"the line before the cut", {cut - 1, cut + 5}, cut - 1},
      {"second batch only", {cut + 20, lines.size()}, cut + 20},
      {"last line", {lines.size()}, lines.size()},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto edited = lines;
    for (uint64_t seq : c.damaged) signature(edited[seq - 1]);
    WriteFile(dir / log_name, JoinLines(edited));
    uint64_t seq = 0;
    Hash32 prev{};
    const std::string expected =
        c.reported ? "audit signature mismatch at sequence " + std::to_string(c.reported) : "";
    EXPECT_EQ(ErrorText(scanFile(dir / log_name, false, seq, prev, LoggerTesting::PublicKey(keys), nullptr)),
              expected)
        << c.name;
    EXPECT_EQ(seq, c.reported ? c.reported - 1 : lines.size()) << c.name;
  }
}

TEST(Rotation, InjectedFailureBetweenStepsIsFinishedByTheNextRecord) {
  for (const char* point : {"head-temporary", "head-written", "segment-archived"}) {
    RotatingLog r(2);
    r.RecordN(2);
    const std::string before = ReadFile(r.log);
    LoggerTesting::SetFault(r.writer, [&](std::string_view p) -> base::Status {
      if (p == point) return base::Fail("injected stop");
      return base::Ok();
    });
    // The third line makes the rotation; it stops at the point.
    EXPECT_EQ(ErrorText(r.writer.Record(RotatingLog::Numbered(3))), "injected stop") << point;
    const std::string p = point;
    if (p == "head-temporary") {
      EXPECT_FALSE(Exists(r.Head()));
      EXPECT_EQ(ReadFile(r.log), before);
    } else if (p == "head-written") {
      EXPECT_TRUE(Exists(r.Head()));
      EXPECT_FALSE(Exists(r.Segment(1)));
      EXPECT_EQ(ReadFile(r.log), before);
    } else {
      EXPECT_TRUE(Exists(r.Segment(1)));
      EXPECT_FALSE(Exists(r.log));
    }
    // No temporary head stays behind after a failure.
    for (const auto& f : std::filesystem::directory_iterator(r.dir.path()))
      EXPECT_FALSE(f.path().filename().string().starts_with(".audit-rotation-")) << point;

    LoggerTesting::SetFault(r.writer, nullptr);
    r.RecordN(3, 3);
    EXPECT_EQ(Lines(ReadFile(r.Segment(1))).size(), 2u) << point;
    EXPECT_EQ(Lines(ReadFile(r.Segment(2))).size(), 2u) << point;
    ExpectConsecutive(r.All(), 5);
  }
}

TEST(Rotation, KilledRotationIsFinishedByTheNextRecord) {
  for (const char* point : {"head-temporary", "head-written", "segment-archived"}) {
    RotatingLog r(2);
    r.RecordN(2);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      LoggerTesting::SetFault(r.writer, [&](std::string_view p) -> base::Status {
        if (p == point) _exit(0);
        return base::Ok();
      });
      (void)r.writer.Record(RotatingLog::Numbered(3));
      _exit(1);  // the kill point was not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << point;
    const std::string p = point;
    if (p == "head-written") {
      // A head that counts the live log as a segment: the walk archives it.
      EXPECT_TRUE(Exists(r.Head()));
      EXPECT_FALSE(Exists(r.Segment(1)));
    }
    r.RecordN(3, 3);
    EXPECT_TRUE(Exists(r.Segment(1))) << point;
    ExpectConsecutive(r.All(), 5);
  }
}

TEST(Rotation, WalkOfANewLog) {
  RotatingLog r(2);
  auto all = LoggerTesting::Walk(r.writer);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  r.RecordN(1);
  EXPECT_EQ(r.All()[0].PreviousHash, std::string(64, '0'));
}

}  // namespace
}  // namespace brantel::audit
