// The pool key in pieces, and the cache that lets a pool entry's watcher
// recompute it every second without doing again the work whose inputs did
// not change.
//
// The key is a digest of the operation binding (the local bundle, the
// Agent's pairing record, the settings), of the settings that choose a path,
// of the relay token and CA files and of the interfaces; the binding holds
// only while the clock lies inside the bundles' and the record's windows.
// Of these, the files are what is expensive to read and check again (the
// state file with every pairing, the identity secret), and they rarely
// change, while the clock and the interfaces are cheap to consult.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "internal/admincore/client.h"
#include "internal/admincore/broker/file_stamp.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace brantel::admincore {

// The operation binding before the clock is consulted: its digest, and the
// window [valid_from, valid_until) of Unix seconds in which it holds (the
// latest not-before and the earliest not-after of the local bundle, the
// Agent's bundle and the pairing record).
struct BindingParts {
  std::string binding;
  int64_t valid_from = 0;
  int64_t valid_until = 0;
  std::string secret_ref;  // the local identity's key-store reference

  // "operation authorization expired" when `now` lies outside the window.
  Status within(base::WallClock::TimePoint now) const;
};

// The pool key's digest over every input but the interfaces: the binding,
// the path settings, the idle duration, the relay token and the CA file's
// bytes, each followed by a zero byte. Holds no copy of the token.
class PoolKeyPrefix {
 public:
  // Reads the token and the CA file (their errors as they are).
  static Result<PoolKeyPrefix> Of(const Client& client, const BindingParts& parts);
  PoolKeyPrefix(const PoolKeyPrefix& other);
  PoolKeyPrefix& operator=(const PoolKeyPrefix& other);
  // The key: the digest continued with the interface text.
  std::string Finish(std::string_view networks) const;

 private:
  PoolKeyPrefix();
  void add(std::string_view text);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// "name:flags:address/bits" for every address of every interface that is
// up, sorted bytewise and joined with "|" (`lister` empty: the platform's).
Result<std::string> interfacesText(const InterfaceLister& lister);


// One client's pool key, recomputed in full only when an input file may
// have changed. The state file, the token file and the CA file are stamped
// before they are read; while all three keep their stamps, and the stamps
// were taken well after the files' last change (a change within the
// timestamps' resolution of the read could otherwise keep a stamp), the
// binding and the file contents are taken as they were. The identity
// secret of a file key store is stamped the same way; from any other key
// store it is read at every computation and compared by digest. The
// validity window is checked against the clock and the interfaces are
// listed every time (`networks` gives their text). Anything else, or a
// failure, recomputes everything (Client::reuseBinding's steps, with their
// errors). Not thread-safe: one watcher uses it.
class PoolKeyCache {
 public:
  using Networks = std::function<Result<std::string>()>;
  Result<std::string> Key(const Client& client, const base::WallClock& wall, const Networks& networks);

  // How long after a file's last change its stamp is trusted.
  static constexpr std::chrono::seconds kSettle{2};

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Stamps {
    FileStamp state, token, ca, secret;
    friend bool operator==(const Stamps&, const Stamps&) = default;
  };
  // `secret_ref` empty, or a key store other than files: no secret stamp.
  static Stamps stampsOf(const Client& client, const std::string& secret_ref);
  // The identity secret's digest, read from the client's key store.
  static Result<Digest> secretDigest(const Client& client, const std::string& ref);

  struct Cached {
    Stamps files;
    bool trusted = false;
    Digest secret{};
    BindingParts parts;
    PoolKeyPrefix prefix;
  };
  std::optional<Cached> cached_;
};

}  // namespace brantel::admincore
