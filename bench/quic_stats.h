// A QUIC path connection's own account of a run, as the benchmarks print
// it beside their rates: what held the sender (the peer's window, the
// congestion window and pacing, acknowledgements), what was in flight,
// what was lost, and the datagrams each way.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "bench/fixture.h"
#include "bench/helpers.h"
#include "internal/transport/quic/quic.h"

namespace brantel::bench {

// The change of each count from `before` to `after`; the gauges (window,
// cwnd, in flight, round trip) as `after` has them.
inline nlohmann::ordered_json QuicStatsJson(const transport::icequic::Stats& before,
                                            const transport::icequic::Stats& after, double cpu_seconds) {
  const uint64_t sent = after.datagrams_sent - before.datagrams_sent;
  const uint64_t received = after.datagrams_received - before.datagrams_received;
  nlohmann::ordered_json j = {
      {"datagrams_sent", sent},
      {"datagrams_received", received},
      {"largest_datagram", after.largest_datagram},
      {"lost_packets", after.lost_packets - before.lost_packets},
      {"largest_in_flight_bytes", after.largest_in_flight},
      {"cwnd_bytes", after.cwnd},
      {"smoothed_rtt_ms", Round3(static_cast<double>(after.smoothed_rtt.count()) / 1e6)},
      {"receive_window_bytes", after.receive_window},
      {"largest_receive_window_bytes", after.largest_receive_window},
      {"flow_blocked", after.flow_blocked - before.flow_blocked},
      {"congestion_blocked", after.congestion_blocked - before.congestion_blocked},
      {"writer_waits", after.writer_waits - before.writer_waits},
  };
  if (sent + received > 0)
    j["cpu_us_per_datagram"] = Round3(cpu_seconds * 1e6 / static_cast<double>(sent + received));
  return j;
}

}  // namespace brantel::bench
