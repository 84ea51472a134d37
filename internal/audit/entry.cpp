// The entry record: validation of events, the signed CBOR form, the JSON
// line, the head record's JSON, and the verification of one entry.

#include <algorithm>
#include <array>
#include <span>

#include "internal/audit/internal.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/jsonwrite.h"
#include "internal/base/utf8.h"
#include "internal/codec/value.h"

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

namespace {

void putHead(std::string& out, unsigned major, uint64_t n) {
  const auto m = static_cast<char>(major << 5);
  int bytes = 0;
  if (n < 24) {
    out += static_cast<char>(m | static_cast<char>(n));
    return;
  }
  if (n <= 0xff) {
    out += static_cast<char>(m | 24);
    bytes = 1;
  } else if (n <= 0xffff) {
    out += static_cast<char>(m | 25);
    bytes = 2;
  } else if (n <= 0xffffffff) {
    out += static_cast<char>(m | 26);
    bytes = 4;
  } else {
    out += static_cast<char>(m | 27);
    bytes = 8;
  }
  for (int i = bytes - 1; i >= 0; i--) out += static_cast<char>(n >> (8 * i));
}

// Most texts are ASCII, which needs no closer look.
bool validUTF8(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return base::ValidUTF8(s);
  return true;
}

}  // namespace

bool appendSignedFields(const entry& e, std::string& out) {
  // Key, text and whether an empty text is left out, in key order; the
  // numbers (keys 1, 2 and 18) have their places below.
  struct TextField {
    unsigned key;
    const std::string* text;
    bool omit_empty;
  };
  const TextField before[] = {
      {3, &e.Time, false},          {4, &e.Type, false},           {5, &e.SessionID, true},
      {6, &e.RequestID, true},      {7, &e.ActorSubject, false},   {8, &e.ActorInstance, false},
      {9, &e.AgentSubject, false},  {10, &e.AgentInstance, false}, {11, &e.Result, false},
      {12, &e.ReasonCode, true},    {13, &e.PreviousHash, false},  {14, &e.PublicKey, false},
      {17, &e.PolicyVersion, true}};
  const TextField after[] = {{19, &e.AuthorizationKind, true}, {20, &e.AuthorizationID, true},
                             {21, &e.IssuerSubject, true},     {22, &e.IssuerInstance, true},
                             {23, &e.Action, true},            {24, &e.Resource, true}};
  uint64_t pairs = 2 + (e.Bytes != 0);
  for (const auto fields : {std::span<const TextField>(before), std::span<const TextField>(after)})
    for (const TextField& f : fields) {
      if (f.omit_empty && f.text->empty()) continue;
      if (!validUTF8(*f.text)) return false;
      pairs++;
    }
  auto text = [&](const TextField& f) {
    if (f.omit_empty && f.text->empty()) return;
    putHead(out, 0, f.key);
    putHead(out, 3, f.text->size());
    out += *f.text;
  };
  out.clear();
  putHead(out, 5, pairs);
  putHead(out, 0, 1);
  putHead(out, 0, e.Version);
  putHead(out, 0, 2);
  putHead(out, 0, e.Sequence);
  for (const TextField& f : before) text(f);
  if (e.Bytes != 0) {
    putHead(out, 0, 18);
    if (e.Bytes > 0) putHead(out, 0, static_cast<uint64_t>(e.Bytes));
    else putHead(out, 1, static_cast<uint64_t>(-(e.Bytes + 1)));
  }
  for (const TextField& f : after) text(f);
  return out.size() <= codec::kMaxDocumentSize;
}

Result<std::string> signedPayload(const entry& e) {
  // Written directly: the generic record encoder costs several times more,
  // and every check of the log encodes every entry. Hash and Signature are
  // JSON-only fields, so the CBOR form of an entry is exactly its signed
  // fields; the generic encoder gives the error for what the direct one
  // does not take.
  std::string out;
  if (appendSignedFields(e, out)) return out;
  auto cbor = codec::Marshal(e);
  if (!cbor) return Fail(cbor.error());
  return std::string(cbor->begin(), cbor->end());
}

Result<Hash32> entryHash(const entry& e) {
  auto payload = signedPayload(e);
  if (!payload) return Fail(base::Wrap("encode audit signature payload", payload.error()));
  return base::Sha256(*payload);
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

bool decodeCanonicalLine(std::string_view line, entry& e) {
  enum FieldKind { kText, kVersion, kUnsigned, kSigned };
  struct CanonicalField {
    std::string_view name;
    FieldKind k;
    std::string* text;
  };
  const CanonicalField fields[] = {
      {"version", kVersion, nullptr},
      {"sequence", kUnsigned, nullptr},
      {"time", kText, &e.Time},
      {"type", kText, &e.Type},
      {"session_id", kText, &e.SessionID},
      {"request_id", kText, &e.RequestID},
      {"actor_subject", kText, &e.ActorSubject},
      {"actor_instance", kText, &e.ActorInstance},
      {"agent_subject", kText, &e.AgentSubject},
      {"agent_instance", kText, &e.AgentInstance},
      {"result", kText, &e.Result},
      {"reason_code", kText, &e.ReasonCode},
      {"previous_hash", kText, &e.PreviousHash},
      {"public_key", kText, &e.PublicKey},
      {"hash", kText, &e.Hash},
      {"signature", kText, &e.Signature},
      {"policy_version", kText, &e.PolicyVersion},
      {"bytes", kSigned, nullptr},
      {"authorization_kind", kText, &e.AuthorizationKind},
      {"authorization_id", kText, &e.AuthorizationID},
      {"issuer_subject", kText, &e.IssuerSubject},
      {"issuer_instance", kText, &e.IssuerInstance},
      {"action", kText, &e.Action},
      {"resource", kText, &e.Resource},
  };
  constexpr std::size_t n = std::size(fields);
  // Missing keys leave the empty value, as in the general decoder; clearing
  // keeps the texts' storage for the next line.
  for (const CanonicalField& f : fields)
    if (f.text) f.text->clear();
  e.Version = 0;
  e.Sequence = 0;
  e.Bytes = 0;

  // A string without escapes, control characters or bytes outside ASCII:
  // its bytes are its value.
  std::size_t p = 0;
  auto plainString = [&](std::string_view& out) {
    if (p >= line.size() || line[p] != '"') return false;
    const std::size_t start = ++p;
    for (; p < line.size(); p++) {
      const auto c = static_cast<unsigned char>(line[p]);
      if (c == '"') {
        out = line.substr(start, p - start);
        p++;
        return true;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return false;
    }
    return false;
  };
  // Digits without a sign or a leading zero, at most 18 of them, so that
  // no type the entry uses can overflow.
  auto plainNumber = [&](uint64_t& out) {
    const std::size_t start = p;
    out = 0;
    while (p < line.size() && line[p] >= '0' && line[p] <= '9') out = out * 10 + static_cast<uint64_t>(line[p++] - '0');
    const std::size_t digits = p - start;
    return digits > 0 && digits <= 18 && !(digits > 1 && line[start] == '0');
  };

  if (line.empty() || line[p++] != '{') return false;
  std::size_t next = 0;  // keys come in table order, each at most once
  for (;;) {
    std::string_view name;
    if (!plainString(name)) return false;
    while (next < n && fields[next].name != name) next++;
    if (next == n) return false;
    const CanonicalField& f = fields[next++];
    if (p >= line.size() || line[p++] != ':') return false;
    if (f.k == kText) {
      std::string_view value;
      if (!plainString(value)) return false;
      f.text->assign(value);
    } else {
      uint64_t value = 0;
      if (!plainNumber(value)) return false;
      if (f.k == kVersion) {
        if (value > UINT16_MAX) return false;
        e.Version = static_cast<uint16_t>(value);
      } else if (f.k == kUnsigned) {
        e.Sequence = value;
      } else {
        e.Bytes = static_cast<int64_t>(value);
      }
    }
    if (p >= line.size()) return false;
    const char c = line[p++];
    if (c == '}') return p == line.size();
    if (c != ',') return false;
  }
}

Status decodeEntryInto(std::string_view line, uint64_t sequence, entry& out) {
  // Lines as the encoder writes them, which is all of them unless a text
  // needed an escape, are read directly; anything else, and so every
  // error, goes through the general decoder.
  if (decodeCanonicalLine(line, out)) return Ok();
  auto [value, rest] = splitFirstValue(line);
  auto e = decodeJSONObject<entry>(value);
  if (!e) return Fail(base::Wrap("decode audit sequence " + std::to_string(sequence), e.error()));
  if (!onlySpace(rest)) return Fail("trailing audit entry data");
  out = std::move(*e);
  return Ok();
}

Result<entry> decodeEntryLine(std::string_view line, uint64_t sequence) {
  entry e;
  if (auto ok = decodeEntryInto(line, sequence, e); !ok) return Fail(ok.error());
  return e;
}

std::string publicKeyText(const std::array<uint8_t, 32>& public_key) {
  return base::Base64EncodeRaw(std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
}

namespace {

// Whether `text` is exactly the lowercase hexadecimal of `h`, without
// building that text: the check of a log compares two of them per entry.
bool isHexOf(std::string_view text, const Hash32& h) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (text.size() != 2 * h.size()) return false;
  for (std::size_t i = 0; i < h.size(); i++)
    if (text[2 * i] != kDigits[h[i] >> 4] || text[2 * i + 1] != kDigits[h[i] & 15]) return false;
  return true;
}

}  // namespace

void checkEntry(const SignatureVerifier& verifier, CheckedEntry& out) {
  out.hash_error.reset();
  out.hash = {};
  out.hash_matches = false;
  out.signature_valid = false;
  // The signed fields of every entry of a check are encoded into one buffer
  // per thread; entryHash, which gives the codec's error, only for an entry
  // the direct encoder does not take.
  thread_local std::string payload;
  auto hash = appendSignedFields(out.e, payload) ? Result<Hash32>(base::Sha256(payload)) : entryHash(out.e);
  if (!hash) {
    out.hash_error = hash.error();
    return;
  }
  out.hash = *hash;
  out.hash_matches = isHexOf(out.e.Hash, *hash);
  if (!out.hash_matches) return;
  auto sig = base::Base64DecodeRaw(out.e.Signature);
  // The label, NUL and raw hash, as entrySignatureMessage builds them.
  std::array<char, kEntryLabel.size() + sizeof(Hash32)> message;
  std::copy(kEntryLabel.begin(), kEntryLabel.end(), message.begin());
  std::copy(hash->begin(), hash->end(), message.begin() + kEntryLabel.size());
  out.signature_valid = sig && verifier.Verify(std::string_view(message.data(), message.size()), *sig);
}

void checkLine(std::string_view line, uint64_t sequence, const SignatureVerifier& verifier, CheckedEntry& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  out.decode_error.reset();
  if (auto ok = decodeEntryInto(line, sequence, out.e); !ok) {
    out.decode_error = ok.error();
    return;
  }
  checkEntry(verifier, out);
}

Status entryVerdict(const CheckedEntry& c, uint64_t sequence, const Hash32& previous, std::string_view key_text) {
  if (c.decode_error) return Fail(*c.decode_error);
  const entry& e = c.e;
  if (e.Version != 1 || e.Sequence != sequence || !isHexOf(e.PreviousHash, previous) || e.PublicKey != key_text)
    return Fail("audit chain mismatch at sequence " + std::to_string(sequence));
  if (c.hash_error) return Fail(*c.hash_error);
  if (!c.hash_matches) return Fail("audit hash mismatch at sequence " + std::to_string(sequence));
  if (!c.signature_valid) return Fail("audit signature mismatch at sequence " + std::to_string(sequence));
  return Ok();
}

Status verifyEntry(const entry& e, uint64_t sequence, const Hash32& previous,
                   const std::array<uint8_t, 32>& public_key) {
  CheckedEntry c;
  c.e = e;
  SignatureVerifier verifier(public_key);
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
