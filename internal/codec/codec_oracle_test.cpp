// Our canonical encodings checked by an independent CBOR implementation (the
// npm "cbor" package under Node): it must decode each document and, encoding
// it canonically again, give the very same bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "internal/codec/testing_hex.h"
#include "internal/codec/codec.h"

namespace brantel::codec {
namespace {

// Integer keys 1 and 5, the same layout used by the codec tests.
struct Key {
  std::string Family;
  Bytes KeyBytes;
  static auto Fields() { return std::tuple{Field(1, "family", &Key::Family), Field(5, "bytes", &Key::KeyBytes)}; }
};

struct Permission {
  bool Diagnostic = false;
  bool Shell = false;
  std::vector<std::string> FileRoots;
  static auto Fields() {
    return std::tuple{Field("diagnostic", &Permission::Diagnostic), Field("shell", &Permission::Shell),
                      Field("file_roots", &Permission::FileRoots, kOmitEmpty)};
  }
};

// Mixes integer widths, a list of nested records, an optional byte string, a nested text-keyed
// record, a text-keyed map and one field that is left out when empty.
struct Doc {
  uint16_t Version = 1;
  std::string Subject;
  int64_t NotBefore = 0;
  uint64_t Epoch = 0;
  std::vector<Key> Keys;
  std::optional<Bytes> Certificate;
  Permission Perm;
  std::map<std::string, int64_t> Counts;
  std::string Note;
  static auto Fields() {
    return std::tuple{Field(1, "version", &Doc::Version), Field(2, "subject", &Doc::Subject),
                      Field(3, "not_before", &Doc::NotBefore), Field(4, "epoch", &Doc::Epoch),
                      Field(10, "keys", &Doc::Keys), Field(11, "certificate", &Doc::Certificate),
                      Field(12, "perm", &Doc::Perm), Field(13, "counts", &Doc::Counts),
                      Field(30, "note", &Doc::Note, kOmitEmpty)};
  }
};


// Each document is marshalled here and written as one hex line. The script must echo back, in the
// same order, the hex of its own canonical re-encoding, and every line must match.
TEST(CanonicalOracle, IndependentEncoderAgrees) {
  Doc full;
  full.Subject = "subject-\xC3\xA9";
  full.NotBefore = -1700000000;
  full.Epoch = 1ull << 40;
  full.Keys = {{"classical", Bytes(32, 7)}, {"post-quantum", Bytes(300, 9)}};
  // An empty but present byte string, so the oracle sees 40 rather than null.
  full.Certificate = Bytes{};
  full.Perm = {true, false, {"/a", "/b"}};
  // The key lengths differ, so std::map order (a, bbb, zz) and encoded-key order (61 61, 62 7a 7a,
  // 63 62 62 62, that is a, zz, bbb) disagree. -70000 needs a four-byte argument and 2^33 an
  // eight-byte one.
  full.Counts = {{"zz", 1}, {"a", -70000}, {"bbb", 1ll << 33}};
  full.Note = "n";

  std::vector<Bytes> docs;
  auto add = [&](const auto& v) {
    auto b = Marshal(v);
    ASSERT_TRUE(b) << b.error().Text();
    docs.push_back(*b);
  };
  add(full);
  add(Doc{});
  add(Permission{});
  // Integer keys given out of order, one for each header size: 0 and 23 fit in the initial byte,
  // 24 needs one more byte and 1000 two more; the values include null and undefined.
  add(Value::Map({{Value::Uint(24), Value::Null()}, {Value::Uint(23), Value::Undefined()},
                  {Value::Uint(1000), Value::Bool(true)}, {Value::Uint(0), Value::Bool(false)}}));
  std::vector<Value> floats;
  // Whole numbers below 2^53 are left out: JavaScript holds them as integers.
  for (double d : {-0.0, 1.5, -2.5, 0.5, 65504.5, 1.0000001192092896, 1.1, 5.960464477539063e-8, 1e300,
                   std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN(), 3.4028234663852886e+38})
    floats.push_back(Value::Float(d));
  add(Value::Array(floats));
  std::vector<Value> ints;
  // Each pair crosses a header-size boundary: 23/24, 255/256, 65535/65536 and 2^32 - 1 / 2^32, up
  // to uint64 max.
  for (uint64_t u : {0ull, 23ull, 24ull, 255ull, 256ull, 65535ull, 65536ull, 4294967295ull, 4294967296ull,
                     18446744073709551615ull})
    ints.push_back(Value::Uint(u));
  // Negatives encode argument -1 - n, so -24/-25, -256/-257 and -65537 cross the same boundaries;
  // int64 min has argument 2^63 - 1.
  for (int64_t i : std::initializer_list<int64_t>{-1, -24, -25, -256, -257, -65537, std::numeric_limits<int64_t>::min()})
    ints.push_back(Value::Int(i));
  add(Value::Array(ints));
  // Text keys of lengths 10, 5, 10, 1 and 2 given unsorted. The encoded order is b, aa, shell,
  // diagnostic, file_roots.
  add(Value::Map({{Value::Text("diagnostic"), Value::Uint(1)}, {Value::Text("shell"), Value::Uint(2)},
                  {Value::Text("file_roots"), Value::Uint(3)}, {Value::Text("b"), Value::Uint(4)},
                  {Value::Text("aa"), Value::Uint(5)}}));

  char tmpl[] = "/tmp/brantel-cbor-oracle-XXXXXX";
  // mkstemp only reserves a unique name; the descriptor is closed because the file is reopened by
  // name below.
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream in(tmpl);
    for (const Bytes& d : docs) in << testing::ToHex(d) << "\n";
  }
  // NODE_PATH and the script path come from build-defined macros and are single-quoted. stderr is
  // merged so that a script failure shows in the assertion message.
  std::string cmd = std::string("NODE_PATH='") + BRANTEL_NODE_MODULES + "' node '" + BRANTEL_SOURCE_DIR +
                    "/internal/codec/testdata/cbor_oracle.js' < '" + tmpl + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // The file is removed before the exit status is checked, so a failed run leaves no temporary
  // file.
  unlink(tmpl);
  ASSERT_EQ(rc, 0) << out;

  std::istringstream lines(out);
  std::string line;
  // A missing line fails the whole test; otherwise each line is compared to our hex for the same
  // document.
  for (const Bytes& d : docs) {
    ASSERT_TRUE(std::getline(lines, line)) << out;
    EXPECT_EQ(line, testing::ToHex(d));
  }
}

}  // namespace
}  // namespace brantel::codec
