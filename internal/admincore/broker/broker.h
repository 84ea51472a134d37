// The Core broker's socket, the command side: where it lives, who may
// use it, and its two exchanges (controls and streams). A target of its
// own below the admin client (brantel_admincore_broker); the serving side
// is in internal/admincore/broker/server/server.h.
//
// The Core broker: a long-running local process of the same executable that
// opens authenticated sessions for command processes of the same OS user and
// then copies raw bytes between its private Unix socket and the secure
// stream, without parsing them.
//
// The socket protocol: one request frame (canonical CBOR) from the command,
// one response frame from the broker; after a response without an error to
// a stream request the socket carries the secure stream in both directions.
// "status" and "stop" are answered first, before any policy check; a stream
// request is refused with a text while AI enforcement is on or its policy
// cannot be read; a request of another version, of an unknown stream type
// or with a deadline in the past or more than 31 minutes ahead is closed
// without answer.
//
// The broker never records audit events and writes nothing to its output.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/admincore/broker/broker_wire.h"
#include "internal/admincore/config/config.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netio/conn.h"
#include "internal/netio/socket.h"

namespace brantel::admincore {

using base::Result;
using base::Status;

inline constexpr std::string_view kBrokerDirName = ".brantel-core";
inline constexpr std::string_view kBrokerSocketName = "core.sock";
inline constexpr std::string_view kBrokerLogName = "core.log";
inline constexpr std::string_view kBrokerLockName = "core.lock";
inline constexpr std::string_view kControlStatus = "status";
inline constexpr std::string_view kControlStop = "stop";

inline constexpr int kBrokerMaxConnections = 128;
inline constexpr std::chrono::seconds kBrokerExchangeTimeout{5};
inline constexpr std::chrono::seconds kBrokerControlTimeout{3};
inline constexpr std::chrono::seconds kBrokerConnectTimeout{30};
inline constexpr std::chrono::minutes kBrokerMaxStreamLifetime{31};
inline constexpr std::chrono::minutes kBrokerDefaultStreamLifetime{30};
inline constexpr std::chrono::milliseconds kBrokerPolicyInterval{250};

// Texts of the broker's failures.
inline constexpr std::string_view kBrokerAIRefusal =
    "AI authorization is required; unrestricted Core IPC is disabled";
inline constexpr std::string_view kErrInvalidBrokerSocket = "invalid Core broker socket";
inline constexpr std::string_view kErrUnsafeIPCPath = "Core IPC path has unsafe owner or permissions";
inline constexpr std::string_view kErrIPCPathType = "invalid Core IPC path type";
inline constexpr std::string_view kErrNoPeerCredentials = "Core IPC has no peer credentials";
inline constexpr std::string_view kErrPeerOtherUser = "Core IPC peer belongs to another OS user";
inline constexpr std::string_view kErrInvalidBrokerResponse = "invalid Core broker response";
inline constexpr std::string_view kErrInvalidBrokerProfile = "Core broker returned an invalid authenticated profile";
inline constexpr std::string_view kErrInvalidControlAction = "invalid Core control action";
inline constexpr std::string_view kErrInvalidControlResponse = "invalid Core control response";

// The broker's socket for the executable at `executable`:
// HOME/.brantel-core/<first 6 bytes of the SHA-256 of the file, in hex>/core.sock.
// Both directories are made (0700) when missing and must pass
// privateUnixBrokerPath. Errors: the home directory's and the file's read
// error as they are, the path checks'.
// The digest comes from the cache file kBrokerDigestCacheName in the root
// directory when the executable's stamp matches (see executableDigest).
Result<std::string> BrokerPath(const std::string& executable);

// The private file of HOME/.brantel-core that keeps the digests of the
// executables whose brokers were looked up.
inline constexpr std::string_view kBrokerDigestCacheName = "executable-digests";
// How long after its last change a file must be left alone before its
// digest is kept: file times have a coarse granularity, so a file changed
// twice within one tick can show the same times for different contents.
inline constexpr std::chrono::seconds kDigestSettleTime{2};

// SHA-256 of the file at `path`, read whole, or the one the cache file
// `cache` holds for it: an entry counts only when the file's device, inode,
// size, modification and change times are all those the entry was made
// with (any write, rename over or chmod moves the change time, which no
// caller can set back). A digest is kept in `cache` (0600, at most a few
// executables) only for a file unchanged for kDigestSettleTime before
// `now` and not changed while it was read, and only in a directory that
// passes privateUnixBrokerPath. An unreadable, foreign or
// malformed cache is read as empty, and failing to write it is no error.
// Errors: the file's open and read errors as they are.
Result<std::array<uint8_t, 32>> executableDigest(const std::string& path, const std::string& cache,
                                                 std::chrono::system_clock::time_point now);

// Examines `path` itself (never following a symbolic link): its lstat error
// as it is; "Core IPC path has unsafe owner or permissions" unless it
// belongs to this user, has no group or other permission bit and is no
// symbolic link; "invalid Core IPC path type" unless it is a Unix socket
// (expect_socket) or a directory.
Status privateUnixBrokerPath(const std::string& path, bool expect_socket);
// The entry every caller uses; on this platform the Unix check itself.
inline Status privateBrokerPath(const std::string& path, bool expect_socket) {
  return privateUnixBrokerPath(path, expect_socket);
}

// The peer of a Unix-socket connection must run as this process's user.
// "Core IPC has no peer credentials" for a connection without a socket;
// the credential read's error as it is; "Core IPC peer belongs to another
// OS user".
Status sameBrokerUser(netio::Conn& conn);

// Sends "status" or "stop" ("invalid Core control action" otherwise) to
// the broker at `socket_path` and returns the number of live pooled parent
// connections. The path checks' and the peer check's errors as they are;
// the exchange is bounded by 3 s; frame errors as they are; "invalid Core
// control response" for an answer of another version.
Result<int64_t> BrokerControl(const base::Context& ctx, const std::string& socket_path, std::string_view action);

// The broker's stream road up to the secure stream (the part of the
// admin client's brokered opening that needs no local state): the path and
// peer checks, the connection bound to ctx, the request (the settings
// without the unserialised ones, the stream type, ctx's deadline or now
// plus 30 minutes, as a time of `wall`) within the settings' connect
// time-out, and the answer's
// checks: "invalid Core broker response" for another version, the broker's
// error text as a plain error, "Core broker returned an invalid
// authenticated profile" unless the profile, the curve, the stream type and
// a 32-character session identifier are right. On success the connection's
// deadline is cleared and it carries the secure stream; the caller closes it.
struct BrokerStream {
  std::shared_ptr<netio::SocketConn> Conn;
  BrokerInfo Info;
};
Result<BrokerStream> brokerExchange(const base::Context& ctx, const admincore::Config& config,
                                    std::string_view stream_type,
                                    const base::WallClock& wall = base::SystemWallClock());

// The lock file beside the broker socket `socket_path`. A broker holds an
// exclusive lock on it (flock) for its whole life: taken before its socket
// appears and let go only after its socket is gone, or by the kernel when
// the broker dies. A socket file whose lock nobody holds is therefore no
// live broker's.
std::string brokerLockPath(const std::string& socket_path);

// What removeOrphanedBrokerSocket found.
enum class OrphanedSocket {
  kRemoved,     // the lock was free: no socket file is left at the path
  kOwned,       // a live process holds the lock: nothing was touched
  kNotASocket,  // the lock was free, but the path holds something other than a socket of this user: left alone
};

// The launcher's step for a socket file that does not answer: takes the
// broker lock without waiting and, when it is free, removes the socket
// file (privateBrokerPath must pass for it), then lets the lock go, so
// that the broker started next can take it. Errors: the lock file's open
// and lock errors ("open PATH: ...", "lock PATH: ..."), the socket's
// lstat and remove errors.
Result<OrphanedSocket> removeOrphanedBrokerSocket(const std::string& socket_path);

// True when something accepts a connection on `socket_path` within
// `timeout`: whether a broker listens there, before any path or peer check
// (the launcher's question; the connection is closed at once).
bool brokerListening(const std::string& socket_path, std::chrono::milliseconds timeout);

}  // namespace brantel::admincore
