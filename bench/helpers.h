// Pieces the benchmark programs share: the spread of a set of samples and
// the test relay's count of joins.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "tests/peers/relay/relay_process.h"

namespace brantel::bench {

using Millis = std::chrono::duration<double, std::milli>;

struct Summary {
  size_t n = 0;
  double min = 0, p10 = 0, median = 0, p90 = 0, max = 0, mad = 0;
};

// Linear interpolation between the closest ranks; `sorted` ascending.
inline double Percentile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  const double pos = q * static_cast<double>(sorted.size() - 1);
  const size_t lo = static_cast<size_t>(pos);
  const size_t hi = std::min(lo + 1, sorted.size() - 1);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * (pos - static_cast<double>(lo));
}

inline Summary Summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Summary s;
  s.n = v.size();
  if (v.empty()) return s;
  s.min = v.front();
  s.max = v.back();
  s.p10 = Percentile(v, 0.10);
  s.median = Percentile(v, 0.50);
  s.p90 = Percentile(v, 0.90);
  std::vector<double> dev;
  for (double x : v) dev.push_back(std::abs(x - s.median));
  std::sort(dev.begin(), dev.end());
  s.mad = Percentile(dev, 0.50);
  return s;
}

// How many upgrade requests the relay has seen from `role`, on `route` when
// it is not empty. The relay also logs closes with a role and a route; only
// upgrades carry the request method.
inline size_t RelayJoins(const testpeers::RelayProcess& relay, const std::string& role,
                         const std::string& route = "") {
  size_t n = 0;
  for (const auto& line : relay.RequestLog()) {
    if (line.find("\"method\":") == std::string::npos) continue;
    if (line.find("\"role\":\"" + role + "\"") == std::string::npos) continue;
    if (!route.empty() && line.find("\"route\":\"" + route + "\"") == std::string::npos) continue;
    n++;
  }
  return n;
}

}  // namespace brantel::bench
