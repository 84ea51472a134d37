// Record of the audit log against the size of the log it verifies first.
//
//   audit_bench [--entries N,N,...] [--records N] [--json]
//
// Output: a table, then one JSON line per size (--json: the JSON lines only).
//
// For each size (default 0, 1000, 10000 and 100000 entries already in the
// log, in segments where rotation would have archived them) a fresh log is
// written straight to disk, then Record is timed --records times (default
// 7); every Record verifies the head, every segment and the live log before
// it appends. Reported: the median Record, the microseconds each existing
// entry adds, (median - median of the empty log) / entries, and their ratio
// to the floor below; the threads the process has after the Records (the
// checking threads are started once per process, not per Record).
//
// For reference, one Ed25519 verification (what every existing entry must
// cost at least) is timed on one thread, through the verifier the log uses
// (libsodium) and through libcrypto; the floor per existing entry is that
// of the log's verifier divided by the cores.
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/helpers.h"
#include "internal/audit/audit.h"
#include "internal/audit/internal.h"
#include "internal/audit/testing_log.h"
#include "internal/base/testing_tempdir.h"

namespace {

using namespace brantel;
using bench::Millis;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "audit_bench: %s\n", what.c_str());
  std::exit(1);
}

std::vector<uint64_t> parseList(const std::string& text) {
  std::vector<uint64_t> out;
  std::stringstream in(text);
  for (std::string word; std::getline(in, word, ',');) out.push_back(std::stoull(word));
  return out;
}

struct Row {
  uint64_t entries = 0, segments = 0;
  bench::Summary record, cpu;
  int threads = 0;  // threads of the process after the Records
};

// Threads the process has now.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// CPU time of the whole process (every thread), user and system.
double cpuMillis() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// CPU time of the calling thread, in microseconds: unlike the wall clock,
// it leaves out the turns that other processes take on a shared machine.
double threadMicros() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Median CPU microseconds of one call of `verify` over batches of calls.
template <class F>
double verifyMicros(F verify) {
  constexpr int kBatches = 9, kCalls = 200;
  std::vector<double> per_call;
  for (int b = 0; b < kBatches; b++) {
    const double start = threadMicros();
    for (int i = 0; i < kCalls; i++)
      if (!verify()) die("reference verification failed");
    per_call.push_back((threadMicros() - start) / kCalls);
  }
  return bench::Summarize(per_call).median;
}

struct Reference {
  double log_verifier_us = 0, libcrypto_us = 0;
};

Reference measureVerification(const std::array<uint8_t, 64>& private_key, const std::array<uint8_t, 32>& public_key) {
  audit::Hash32 hash{};
  hash[0] = 1;
  const std::string message = audit::entrySignatureMessage(hash);
  auto signature = audit::ed25519Sign(private_key, message);
  if (!signature) die(signature.error().Text());
  Reference r;
  const audit::SignatureVerifier verifier(public_key);
  r.log_verifier_us = verifyMicros([&] { return verifier.Verify(message, *signature); });
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!key || !ctx) die("libcrypto key");
  r.libcrypto_us = verifyMicros([&] {
    return EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
           EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  });
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> sizes{0, 1000, 10000, 100000};
  int records = 7;
  bool json = false;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--entries" && i + 1 < argc) sizes = parseList(argv[++i]);
    else if (a == "--records" && i + 1 < argc) records = std::atoi(argv[++i]);
    else if (a == "--json") json = true;
    else die("usage: audit_bench [--entries N,N,...] [--records N] [--json]");
  }

  std::array<uint8_t, 64> private_key{};
  std::array<uint8_t, 32> public_key{};
  const std::string seed(32, '\x5a');
  if (auto ok = audit::ed25519FromSeed(seed, private_key, public_key); !ok) die(ok.error().Text());

  audit::Event event;
  event.Type = "exec";
  event.SessionID = "4f6c1a0e9b2d47c58e3f1a2b3c4d5e6f";
  event.ActorSubject = "admin-subject";
  event.ActorInstance = "admin-instance";
  event.AgentSubject = "agent-subject";
  event.AgentInstance = "agent-instance";
  event.Result = "started";

  std::vector<Row> rows;
  for (uint64_t n : sizes) {
    base::TestTempDir dir;
    const std::string log = dir.path() + "/audit.jsonl";
    auto segments = audit::testing_support::WriteSignedLog(log, private_key, public_key, n);
    if (!segments) die(segments.error().Text());
    audit::Writer writer(std::make_shared<audit::Logger>(log, private_key, public_key));
    std::vector<double> times, cpu;
    for (int r = 0; r < records; r++) {
      const double cpu_start = cpuMillis();
      const auto start = std::chrono::steady_clock::now();
      if (auto ok = writer.Record(event); !ok) die("Record: " + ok.error().Text());
      times.push_back(Millis(std::chrono::steady_clock::now() - start).count());
      cpu.push_back(cpuMillis() - cpu_start);
    }
    rows.push_back(Row{n, *segments, bench::Summarize(times), bench::Summarize(cpu), threadCount()});
  }

  const bool have_base = !rows.empty() && rows.front().entries == 0;
  const double base_ms = have_base ? rows.front().record.median : 0;
  const double base_cpu_ms = have_base ? rows.front().cpu.median : 0;
  const unsigned cores = std::thread::hardware_concurrency();
  const Reference ref = measureVerification(private_key, public_key);
  const double floor_us = ref.log_verifier_us / std::max(1u, cores);
  auto perEntry = [&](const Row& row, double median, double base) {
    return row.entries == 0 ? 0 : (median - base) * 1000.0 / static_cast<double>(row.entries);
  };
  auto floorRatio = [&](const Row& row) { return floor_us > 0 ? perEntry(row, row.record.median, base_ms) / floor_us : 0; };
  if (!json) {
    for (const Row& row : rows)
      std::printf("audit Record, %7llu entries in %llu segment(s) + live log: median %9.3f ms  p90 %9.3f ms  "
                  "%7.3f us per existing entry (%.2f x floor); CPU %9.3f ms, %7.3f us per existing entry\n",
                  static_cast<unsigned long long>(row.entries), static_cast<unsigned long long>(row.segments),
                  row.record.median, row.record.p90, perEntry(row, row.record.median, base_ms), floorRatio(row),
                  row.cpu.median, perEntry(row, row.cpu.median, base_cpu_ms));
    std::printf("(%u cores; per-entry cost = (median - median of the empty log) / entries; CPU time counts every\n"
                " thread, so on an otherwise idle machine the wall time per entry approaches CPU / cores)\n",
                cores);
    std::printf("one Ed25519 verification, CPU of one thread: %.1f us (the log's verifier, libsodium), %.1f us (libcrypto);\n"
                " floor per existing entry on %u cores: %.2f us\n",
                ref.log_verifier_us, ref.libcrypto_us, cores, floor_us);
  }
  for (const Row& row : rows)
    std::printf(
        "{\"name\":\"audit-record/%llu\",\"entries\":%llu,\"segments\":%llu,\"records\":%zu,\"cores\":%u,"
        "\"median_ms\":%.3f,\"p90_ms\":%.3f,\"per_entry_us\":%.3f,\"floor_ratio\":%.3f,\"cpu_median_ms\":%.3f,"
        "\"cpu_per_entry_us\":%.3f,\"threads\":%d}\n",
        static_cast<unsigned long long>(row.entries), static_cast<unsigned long long>(row.entries),
        static_cast<unsigned long long>(row.segments), row.record.n, cores, row.record.median, row.record.p90,
        perEntry(row, row.record.median, base_ms), floorRatio(row), row.cpu.median,
        perEntry(row, row.cpu.median, base_cpu_ms), row.threads);
  std::printf("{\"name\":\"audit-verify\",\"cores\":%u,\"verify_us\":%.3f,\"libcrypto_verify_us\":%.3f,"
              "\"floor_per_entry_us\":%.3f}\n",
              cores, ref.log_verifier_us, ref.libcrypto_us, floor_us);
  return 0;
}
