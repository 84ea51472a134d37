/*
 * Builds, checks and sends privileged action requests and reads the Agent's answer. NewRequest
 * fills a Request with a random identifier and nonce and an expiry, then runs ValidateRequest at
 * the same instant. Call runs ValidateRequest again at the wall clock's time, writes the request,
 * and reads one Response under the context's deadline. A refusal is turned into an Error that
 * carries a RemoteError.
 */
#include "internal/privileged/privileged.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/netio/deadline_scope.h"
#include "internal/privileged/internal.h"
#include "internal/protocol/protocol.h"

namespace brantel::privileged {
namespace {

constexpr std::array<std::string_view, 3> kActions{kActionServiceStatus, kActionServiceRestart, kActionJournalTail};
constexpr std::string_view kUnitSuffix = ".service";

// Exactly 32 lowercase hexadecimal characters, the length of 16 bytes written in hex; uppercase
// letters fail.
bool isRequestID(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ASCII letters, digits and the characters _.@:- only; any other byte, including non-ASCII bytes,
// fails.
bool unitChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '@' || c == ':' || c == '-';
}

// 1 to 128 characters of the unit set, then ".service" (case-sensitive).
// The set includes "-", but a unit that begins with one could be read as an
// option by the Agent's service manager, and no real unit does.
bool validUnit(std::string_view unit) {
  if (!unit.ends_with(kUnitSuffix)) return false;
  // For sshd.service the stem is sshd; .service on its own leaves an empty stem and fails.
  std::string_view stem = unit.substr(0, unit.size() - kUnitSuffix.size());
  return !stem.empty() && stem.size() <= kMaxUnitStem && stem.front() != '-' &&
         std::all_of(stem.begin(), stem.end(), unitChar);
}

int64_t unixSecond(std::chrono::system_clock::time_point t) {
  // floor rounds toward the past, so 1000.7 s gives 1000 and -0.5 s gives -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

Result<codec::Bytes> randomBytes(size_t n) {
  codec::Bytes b(n);
  // RAND_bytes returns 1 only on success; n here is 16 or 32, well inside the range of int.
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) return base::Fail("secure random source failed");
  return b;
}

}  // namespace

std::string RemoteError::Error() const {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::string_view err = response.Stderr;
  const size_t first = err.find_first_not_of(kSpace);
  // Keeps the text from the first to the last non-space character, so leading spaces and a
  // trailing newline are dropped; empty or all-space text gives an empty view.
  err = first == std::string_view::npos ? std::string_view() : err.substr(first, err.find_last_not_of(kSpace) - first + 1);
  if (response.Stderr.empty()) return fmt::format("privileged action failed ({})", response.Code);
  return fmt::format("privileged action failed ({}): {}", response.Code, err);
}

Error MakeRemoteError(Response response) {
  RemoteError remote{std::move(response)};
  // The text is taken before remote is moved into the payload.
  std::string text = remote.Error();
  return Error::WithPayload(std::move(text), std::move(remote));
}

bool IsSupportedAction(std::string_view action) {
  return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

NewRequestResult NewRequest(std::string_view action, std::string_view resource, uint16_t limit,
                            base::Duration lifetime) {
  return NewRequest(action, resource, limit, lifetime, base::SystemWallClock().Now());
}

NewRequestResult NewRequest(std::string_view action, std::string_view resource, uint16_t limit,
                            base::Duration lifetime, std::chrono::system_clock::time_point now) {
  if (lifetime <= base::Duration::zero() || lifetime > kMaxLifetime)
    return {{}, base::Fail("privileged action lifetime must be between zero and two minutes")};
  // Action, resource and limit are not checked here; ValidateRequest below reports them, and the
  // request is still returned.
  auto id = randomBytes(16);
  if (!id) return {{}, base::Fail(id.error())};
  auto nonce = randomBytes(kNonceSize);
  if (!nonce) return {{}, base::Fail(nonce.error())};
  Request req;
  req.Version = kVersion;
  req.RequestID = base::HexEncode(std::string_view(reinterpret_cast<const char*>(id->data()), id->size()));
  req.Action = action;
  req.Resource = resource;
  req.Limit = limit;
  // For example, now at 1000.7 s with a 120 s lifetime gives expiry 1120, which the check at the
  // same now accepts because 1000 < 1120 <= 1120. A 200 ms lifetime gives floor(1000.9) = 1000,
  // which fails as expired.
  req.ExpiresAtUnix = unixSecond(now + std::chrono::duration_cast<std::chrono::system_clock::duration>(lifetime));
  req.Nonce = std::move(*nonce);
  Status check = ValidateRequest(now, req);
  return {std::move(req), std::move(check)};
}

Status ValidateRequest(std::optional<std::chrono::system_clock::time_point> now, const Request& req) {
  if (req.Version != kVersion || !isRequestID(req.RequestID) || req.Nonce.size() != kNonceSize)
    return base::Fail("invalid privileged action request metadata");
  if (!IsSupportedAction(req.Action) || !validUnit(req.Resource))
    return base::Fail("invalid privileged action or resource");
  const auto t = now ? *now : base::SystemWallClock().Now();
  // Both bounds work on whole seconds: the expiry must be a later second than now, and no later
  // than the second 120 s ahead.
  if (unixSecond(t) >= req.ExpiresAtUnix || req.ExpiresAtUnix > unixSecond(t + kMaxLifetime))
    return base::Fail("privileged action request is expired or exceeds lifetime");
  if (req.Action == kActionJournalTail) {
    if (req.Limit < 1 || req.Limit > kMaxJournalLines) return base::Fail("journal tail limit must be between 1 and 500");
  } else if (req.Limit != 0) {
    return base::Fail("limit is only valid for journal.tail");
  }
  return base::Ok();
}

CallResult Call(const base::Context& ctx, const std::shared_ptr<netio::Conn>& stream, const Request& req,
                const base::WallClock& wall) {
  // Nothing touches the stream when the check fails.
  if (auto st = ValidateRequest(wall.Now(), req); !st) return {{}, st};
  // The context bounds the exchange; its end fails a blocked step at once,
  // with the context's error (also when the stream's deadline, the same
  // instant, fails a read a moment before the context is marked over).
  netio::DeadlineScope deadlines(ctx, *stream);
  // When the scope reports a failure in applying the context, that status is returned before
  // anything is sent.
  if (!deadlines.Applied()) return {{}, deadlines.Applied()};
  auto streamFailure = [&](const Error& err) -> CallResult { return {{}, base::Fail(deadlines.Report(err))}; };
  if (auto st = protocol::Write(*stream, req); !st) return streamFailure(st.error());
  Response resp;
  if (auto st = protocol::Read(*stream, resp); !st) return streamFailure(st.error());
  // The response must echo the version and the request identifier and carry at most 49152 bytes of
  // output in total; otherwise it is dropped.
  if (resp.Version != kVersion || resp.RequestID != req.RequestID ||
      resp.Stdout.size() + resp.Stderr.size() > kMaxOutput)
    return {{}, base::Fail("invalid privileged action response")};
  if (!resp.OK) {
    // MakeRemoteError takes its own copy, so resp is still whole when it is moved into the result.
    Error remote = MakeRemoteError(resp);
    return {std::move(resp), base::Fail(std::move(remote))};
  }
  return {std::move(resp), base::Ok()};
}

}  // namespace brantel::privileged
