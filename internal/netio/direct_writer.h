// A facet of multiplexed streams (FacetOf<DirectWriter>).
#pragma once

namespace brantel::netio {

// Writes on the caller's thread: a multiplexed stream hands its frames to
// the session's writer thread; with direct writes on, a call that finds no
// other write in progress writes them itself, saving a thread hand-over per
// batch (on a busy machine each waits for a core). Such a call then waits
// on the connection for as long as its write takes, past its deadlines and
// past the connection write time-out, until the connection takes the bytes
// or the session ends: for callers that only relay bytes and end with the
// session.
class DirectWriter {
 public:
  virtual ~DirectWriter() = default;
  virtual void SetDirectWrites(bool on) = 0;
};

}  // namespace brantel::netio
