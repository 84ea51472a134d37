// The endpoint hint file: per pairing, the public UDP endpoints (IPv4
// address and port) at which an Agent was last reached over a peer-to-peer
// path, so that port prediction tries those ports first next time.
//
// The file sits beside the state file (its path plus ".p2p-endpoints.json")
// and is compact JSON: {"version":1,"entries":[{"binding":..,"observer":..,
// "endpoint":"a.b.c.d:port","seen":unix}]}, at most 32768 bytes and 128
// entries, at most 4 per binding, each counting for 24 hours.
//
// Every failure is silent: a file that is unsafe to read (a link, not a
// regular file, group or other permission bits, another owner, too large)
// gives no hints and is never written; a malformed one gives no hints and
// is replaced by the next recording. One lock in the process serialises
// every lookup and every read-modify-write; processes do not coordinate
// (the replacement is atomic and the last complete write wins).
#pragma once

#include <string>
#include <string_view>

namespace brantel::admincore {

// The state path with ".p2p-endpoints.json" appended.
std::string iceHintPath(std::string_view state_path);

}  // namespace brantel::admincore
