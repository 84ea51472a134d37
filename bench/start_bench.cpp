// Process start: whole "brantel version" processes against an empty C
// program (start_empty, built beside this benchmark), interleaved run by
// run, each spawned and reaped the same way.
//
//   start_bench --empty PATH [--runs N] [--json]
//
// Output: a table (median, p10, p90 in ms, and the CPU time of the
// process), the ratio of the medians brantel/empty, then one JSON line per
// case and one for the ratio (--json: the JSON lines only). brantel is
// $BRANTEL_BIN or the one of this build. Its environment is the tests'
// base one with a private home, so no user configuration is read.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/fixture.h"
#include "bench/helpers.h"

namespace {

using namespace brantel;

struct Case {
  std::string name;
  bench::Words argv;
  std::vector<double> wall, cpu;
};

nlohmann::ordered_json summaryJSON(const bench::Summary& s) {
  return {{"n", s.n}, {"median_ms", s.median}, {"p10_ms", s.p10}, {"p90_ms", s.p90}, {"min_ms", s.min},
          {"max_ms", s.max}};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  bool json_only = false;
  std::string empty;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
    else if (a == "--empty" && i + 1 < argc) empty = argv[++i];
    else if (a == "--json") json_only = true;
    else {
      std::fprintf(stderr, "usage: start_bench --empty PATH [--runs N] [--json]\n");
      return 2;
    }
  }
  if (empty.empty() || runs < 1) {
    std::fprintf(stderr, "start_bench: --empty PATH and a positive --runs are required\n");
    return 2;
  }
  try {
    e2e::TempHome home;
    const e2e::Environment env = home.Env();
    const std::string err = home.Path() + "/stderr";
    std::vector<Case> cases = {{"empty-c", {empty}, {}, {}},
                               {"brantel-version", {e2e::BrantelBinary(), "version"}, {}, {}}};
    // A few unmeasured runs of each so that both start from the page cache.
    for (int i = 0; i < 5; i++)
      for (Case& c : cases) bench::MustSucceed(bench::RunTimed(c.argv, env, err), c.argv, err);
    for (int i = 0; i < runs; i++)
      for (Case& c : cases) {
        const bench::Sample s = bench::RunTimed(c.argv, env, err);
        bench::MustSucceed(s, c.argv, err);
        c.wall.push_back(s.wall_ms);
        c.cpu.push_back(s.cpu_ms);
      }
    std::vector<nlohmann::ordered_json> lines;
    std::vector<bench::Summary> walls;
    for (const Case& c : cases) {
      const bench::Summary w = bench::Summarize(c.wall), u = bench::Summarize(c.cpu);
      walls.push_back(w);
      if (!json_only)
        std::printf("%-18s n=%zu median=%.3fms p10=%.3fms p90=%.3fms cpu median=%.3fms\n", c.name.c_str(), w.n,
                    w.median, w.p10, w.p90, u.median);
      nlohmann::ordered_json line = {{"name", "start/" + c.name}};
      line.update(summaryJSON(w));
      line["cpu_median_ms"] = u.median;
      lines.push_back(std::move(line));
    }
    const double ratio = walls[0].median > 0 ? walls[1].median / walls[0].median : 0;
    if (!json_only) std::printf("ratio brantel version / empty C program (medians): %.2f\n", ratio);
    lines.push_back({{"name", "start/ratio"}, {"brantel_version_over_empty_c", ratio}});
    for (const auto& line : lines) std::printf("%s\n", line.dump().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "start_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
