// The entry record: validation of events, the signed CBOR form, the JSON
// line, the head record's JSON, and the verification of one entry.

#include <algorithm>
#include <array>

#include "internal/audit/internal.h"
#include "internal/base/encoding.h"
#include "internal/base/jsonwrite.h"
#include "internal/base/utf8.h"

namespace brantel::audit {
namespace {

using base::Error;
using base::Fail;
using base::Ok;
using base::Result;
using base::Status;

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Splits a text into its first JSON value and the rest, without checking
// the value; an unterminated value runs to the end.
std::pair<std::string_view, std::string_view> splitFirstValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isJSONSpace(text[i])) i++;
  const std::size_t start = i;
  if (i == text.size()) return {text.substr(start), {}};
  const char c = text[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); i++) {
      const char d = text[i];
      if (in_string) {
        if (d == '\\') i++;
        else if (d == '"') {
          in_string = false;
          if (depth == 0) return {text.substr(start, i + 1 - start), text.substr(i + 1)};
        }
      } else if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        depth++;
      } else if (d == '}' || d == ']') {
        if (--depth <= 0) return {text.substr(start, i + 1 - start), text.substr(i + 1)};
      }
    }
    return {text.substr(start), {}};
  }
  while (i < text.size() && !isJSONSpace(text[i]) && std::string_view(",:{}[]\"").find(text[i]) == std::string_view::npos) i++;
  return {text.substr(start, i - start), text.substr(i)};
}

// Decodes exactly one JSON object into a record, unknown keys refused.
template <class R>
Result<R> decodeJSONObject(std::string_view value) {
  if (value.empty()) return Fail(base::ErrEOF());
  auto doc = codec::ParseJSON(value);
  if (!doc) return Fail(doc.error());
  R r{};
  if (auto ok = codec::FromJSON(*doc, r, codec::JSONMode::kStrict); !ok) return Fail(ok.error());
  return r;
}

std::string jsonText(const codec::Json& j) { return base::MarshalJSON(j); }

bool onlySpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), isJSONSpace);
}

constexpr std::array<std::string_view, 15> kEventTypes{
    "exec",        "shell",        "ai-tool",     "file-list",     "file-stat",
    "file-mkdir",  "file-remove",  "file-rename", "file-upload",   "file-download",
    "file-cancel", "tcp-forward",  "path-selection", "device-lifecycle", "privileged-action"};

constexpr std::array<std::string_view, 6> kResults{"started", "exited",   "failed",
                                                   "denied",  "canceled", "completed"};

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

std::string hexOf(const Hash32& h) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
}

bool ValidText(std::string_view text) {
  // A text that is not valid UTF-8 would be written with replacement
  // characters while the hash covers the original bytes, so the line
  // could never be verified again: refuse it like any other unsafe text.
  return text.size() <= kMaxTextSize && text.find_first_of("\r\n") == std::string_view::npos &&
         base::ValidUTF8(text);
}

Status validateEvent(const Event& ev) {
  const std::string* texts[] = {
      &ev.Type,          &ev.SessionID,         &ev.RequestID,       &ev.ActorSubject,
      &ev.ActorInstance, &ev.AgentSubject,      &ev.AgentInstance,   &ev.Result,
      &ev.ReasonCode,    &ev.PolicyVersion,     &ev.AuthorizationKind, &ev.AuthorizationID,
      &ev.IssuerSubject, &ev.IssuerInstance,    &ev.Action,          &ev.Resource};
  for (const std::string* t : texts)
    if (!ValidText(*t)) return Fail("invalid audit metadata");
  if (ev.ActorSubject.empty() || ev.ActorInstance.empty() || ev.AgentSubject.empty() ||
      ev.AgentInstance.empty() || ev.Bytes < 0)
    return Fail("incomplete audit identity metadata");
  if (!oneOf(kEventTypes, ev.Type)) return Fail("invalid audit event type");
  if (!oneOf(kResults, ev.Result)) return Fail("invalid audit result");
  return Ok();
}

Result<std::string> signedPayload(const entry& e) {
  // Hash and Signature are JSON-only fields, so the CBOR form of an entry
  // is exactly its signed fields.
  auto cbor = codec::Marshal(e);
  if (!cbor) return Fail(cbor.error());
  return std::string(cbor->begin(), cbor->end());
}

Result<Hash32> entryHash(const entry& e) {
  auto payload = signedPayload(e);
  if (!payload) return Fail(base::Wrap("encode audit signature payload", payload.error()));
  return sha256(*payload);
}

std::string entrySignatureMessage(const Hash32& hash) {
  std::string msg(kEntryLabel);
  msg.append(reinterpret_cast<const char*>(hash.data()), hash.size());
  return msg;
}

Result<std::string> encodeEntryLine(const entry& e) {
  std::string line = jsonText(codec::ToJSON(e));
  if (line.size() > kMaxLineSize) return Fail("audit event exceeds size limit");
  return line;
}

Result<entry> decodeEntryLine(std::string_view line, uint64_t sequence) {
  auto [value, rest] = splitFirstValue(line);
  auto e = decodeJSONObject<entry>(value);
  if (!e) return Fail(base::Wrap("decode audit sequence " + std::to_string(sequence), e.error()));
  if (!onlySpace(rest)) return Fail("trailing audit entry data");
  return e;
}

std::string publicKeyText(const std::array<uint8_t, 32>& public_key) {
  return base::Base64EncodeRaw(std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
}

void checkEntry(signatureVerifier& verifier, checkedEntry& out) {
  auto hash = entryHash(out.e);
  if (!hash) {
    out.hash_error = hash.error();
    return;
  }
  out.hash = *hash;
  out.hash_matches = out.e.Hash == hexOf(*hash);
  if (!out.hash_matches) return;
  auto sig = base::Base64DecodeRaw(out.e.Signature);
  out.signature_valid = sig && verifier.Verify(entrySignatureMessage(*hash), *sig);
}

void checkLine(std::string_view line, uint64_t sequence, signatureVerifier& verifier, checkedEntry& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto e = decodeEntryLine(line, sequence);
  if (!e) {
    out.decode_error = e.error();
    return;
  }
  out.e = std::move(*e);
  checkEntry(verifier, out);
}

Status entryVerdict(const checkedEntry& c, uint64_t sequence, const Hash32& previous, std::string_view key_text) {
  if (c.decode_error) return Fail(*c.decode_error);
  const entry& e = c.e;
  if (e.Version != 1 || e.Sequence != sequence || e.PreviousHash != hexOf(previous) || e.PublicKey != key_text)
    return Fail("audit chain mismatch at sequence " + std::to_string(sequence));
  if (c.hash_error) return Fail(*c.hash_error);
  if (!c.hash_matches) return Fail("audit hash mismatch at sequence " + std::to_string(sequence));
  if (!c.signature_valid) return Fail("audit signature mismatch at sequence " + std::to_string(sequence));
  return Ok();
}

Status verifyEntry(const entry& e, uint64_t sequence, const Hash32& previous,
                   const std::array<uint8_t, 32>& public_key) {
  checkedEntry c;
  c.e = e;
  signatureVerifier verifier(public_key);
  checkEntry(verifier, c);
  return entryVerdict(c, sequence, previous, publicKeyText(public_key));
}

std::string encodeHead(const rotationHead& h) { return jsonText(codec::ToJSON(h)); }

std::string headPayload(const rotationHead& h) {
  rotationHead unsigned_head = h;
  unsigned_head.Signature.clear();
  return std::string(kHeadLabel) + encodeHead(unsigned_head);
}

Result<rotationHead> decodeHead(std::string_view text) {
  auto [value, rest] = splitFirstValue(text);
  auto h = decodeJSONObject<rotationHead>(value);
  if (!h) return Fail(h.error());
  if (!onlySpace(rest)) return Fail("trailing audit rotation data");
  return h;
}

}  // namespace brantel::audit
