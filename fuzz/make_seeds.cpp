// Writes the seeds of the targets whose inputs are conversations or
// documents too tedious to write by hand (file_transfer, stream_records,
// ai_endpoint, ice_hints, ssh_config, path_offers), from the cases of the
// packages' own tests. Not built by default:
//   cmake --build build-fuzz --target make_seeds && build-fuzz/fuzz/make_seeds fuzz/seeds
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/testing_io.h"
#include "internal/filetransfer/messages.h"
#include "internal/privileged/privileged.h"
#include "internal/protocol/protocol.h"
#include "internal/terminal/messages.h"
#include "internal/transport/directtcp/offer.h"
#include "internal/transport/ice/offer.h"
#include "internal/tunnel/tunnel.h"

namespace {

namespace codec = brantel::codec;
namespace ft = brantel::filetransfer;
namespace fs = std::filesystem;

// Output directory taken from the command line; main must set it before any generator runs, since
// put builds every path from it.
std::string root;

// Creates the target's directory on demand, so each target gets its own subdirectory under root.
void put(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(root + "/" + target);
  // Truncating means a rerun overwrites earlier seeds of the same name instead of appending to
  // them.
  std::ofstream(root + "/" + target + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
}

// Copies the bytes one to one, including zero bytes, so binary encodings survive as seed content.
std::string text(const codec::Bytes& b) { return std::string(b.begin(), b.end()); }

template <class T>
std::string doc(const T& v) {
  // A record that fails to encode stops the run with status 1, so no partial seed set is left
  // looking complete.
  auto b = codec::Marshal(v);
  if (!b) {
    std::fprintf(stderr, "make_seeds: %s\n", b.error().Text().c_str());
    std::exit(1);
  }
  return text(*b);
}

// Frames of the stream framing, one per record.
struct Stream {
  // Collects every frame written through protocol::Write; str hands back the whole framed byte
  // stream.
  brantel::base::TestStringWriter w;
  template <class T>
  Stream& operator<<(const T& v) {
    // A failed frame write exits at once rather than producing a stream with a missing record.
    if (!brantel::protocol::Write(w, v)) std::exit(1);
    return *this;
  }
  std::string str() { return w.Text(); }
};

// The file contents the file transfer target makes: 'a'.. by position.
codec::Bytes pattern(int64_t n) {
  // Deterministic content, so seeds and the hashes embedded in them agree; e.g. i=0 gives 'a', i=1
  // gives 'h', and i=251 gives (1757+1)%26=16, that is 'q'.
  codec::Bytes b(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>('a' + (i * 7 + i / 251) % 26);
  return b;
}

// Hashes the whole buffer in one Update; used to put matching (or deliberately mismatching) hashes
// into Responses and Results.
ft::NullableBytes sha(const codec::Bytes& b) {
  ft::Hasher h;
  h.Update(b);
  return h.Sum();
}

// Three leading bytes that precede the peer's stream in a file_transfer seed: an op byte and two
// size or state bytes.
std::string header(uint8_t op, uint8_t b1, uint8_t b2) { return std::string{char(op), char(b1), char(b2)}; }

// An Agent that takes an upload of `size` bytes from `resume` the way the
// protocol wants it.
std::string uploadAgent(int64_t size, int64_t resume) {
  // The agent's hash always covers the full pattern of `size`, even when the upload resumes
  // partway.
  const auto hash = sha(pattern(size));
  Stream s;
  s << ft::Response{ft::kVersion, true, resume, size, hash, ""};
  // Both counters start at `resume`. For size 0 or resume equal to size the loop never runs, so
  // only the opening Response and the Result are written.
  for (int64_t offset = resume, acked = resume; offset < size;) {
    // Advances one chunk but never past `size`, so the last step may be shorter than kMaxChunk.
    offset = std::min<int64_t>(size, offset + static_cast<int64_t>(ft::kMaxChunk));
    // Acknowledges once a whole interval has gone by since the last ack, and always at the end of
    // the file.
    if (offset - acked >= ft::kAckInterval || offset == size) {
      s << ft::Response{ft::kVersion, true, offset, size, hash, ""};
      acked = offset;
    }
  }
  s << ft::Result{ft::kVersion, true, size, hash, "", {}, std::nullopt};
  return s.str();
}

// An Agent that sends `size` bytes from `start`, in chunks of `chunk`.
std::string downloadAgent(int64_t size, int64_t start, size_t chunk = ft::kMaxChunk) {
  // Chunks are cut from the same pattern that the hash covers, so the data and the hash agree.
  const codec::Bytes content = pattern(size);
  const auto hash = sha(content);
  Stream s;
  s << ft::Response{ft::kVersion, true, start, size, hash, ""};
  for (int64_t offset = start; offset < size;) {
    // The last chunk is shortened to what is left; e.g. size 1000 and chunk 300 give chunks at 0,
    // 300, 600 and 900, of 300, 300, 300 and 100 bytes.
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(chunk), size - offset);
    s << ft::Chunk{offset, codec::Bytes(content.begin() + offset, content.begin() + offset + n)};
    offset += n;
  }
  s << ft::Result{ft::kVersion, true, size, hash, "", {}, std::nullopt};
  return s.str();
}

ft::Entry entry(std::string name, std::string kind, int64_t size) {
  // Fixed mode and timestamp keep the encoded entries identical from run to run.
  return ft::Entry{std::move(name), std::move(kind), size, 0644, 1700000000000000000, {}};
}

void fileTransfer() {
  const std::string t = "file_transfer";
  // Upload sizes: below 0xC000 as they are, above in steps of 251 bytes.
  put(t, "upload_empty", header(0 | 4, 0, 0) + uploadAgent(0, 0));
  // Bytes 0x03,0xe8 read as 1000, matching uploadAgent(1000, 0).
  put(t, "upload_small", header(0 | 4 | (3 << 3), 0x03, 0xe8) + uploadAgent(1000, 0));
  // Same 1000-byte file, but the agent answers with resume offset 500.
  put(t, "upload_resumed", header(0, 0x03, 0xe8) + uploadAgent(1000, 500));
  // 0xbfff is the largest size written as is, and resuming at it leaves nothing to send.
  put(t, "upload_resumed_at_end", header(0, 0xbf, 0xff) + uploadAgent(0xbfff, 0xbfff));
  // 4600 steps of 251 give 1,154,600 bytes.
  const int64_t big = int64_t{4600} * 251;  // past one acknowledgement interval
  // 0xc0 marks the stepped form and the remaining bits hold 4600: 0xc0|0x11 and 0xf8, read as
  // 0xd1f8 - 0xc000 = 4600.
  put(t, "upload_two_acks", header(0 | 4 | (9 << 3), 0xc0 | (4600 >> 8), 4600 & 0xff) + uploadAgent(big, 0));
  put(
      t, "upload_rejected", header(0, 0, 9) + [] {
        Stream s;
        // A refused Response with no Result after it.
        s << ft::Response{ft::kVersion, false, 0, 0, {}, "denied"};
        return s.str();
      }());
  // Download local states: 0 none, 1 a private staging file of byte 2
  // times 97 bytes, 2 an open one, 3 a link, 4 a directory, 5 a private
  // one and a local file; bit 7 a directory still to make.
  put(t, "download_small", header(1 | 4, 0, 0) + downloadAgent(1000, 0, 300));
  // 0x80 sets bit 7, a directory still to make, with no staging file.
  put(t, "download_nested", header(1 | (5 << 3), 0x80, 0) + downloadAgent(700, 0));
  // State 1 with byte 2 gives a 2*97 = 194 byte staging file, matching the agent's start at 194 of
  // 494.
  put(t, "download_resumed", header(1, 1, 2) + downloadAgent(494, 194));
  // State 5 with byte 3 gives 3*97 = 291 bytes already staged, equal to the whole file, so the
  // agent sends no chunks.
  put(t, "download_staged_whole", header(1, 5, 3) + downloadAgent(291, 291));
  // One 97-byte staging file (byte 2 is 1), in the open state and then, on the next line, as a
  // link.
  put(t, "download_open_staging", header(1, 2, 1) + downloadAgent(97, 0));
  put(t, "download_linked_staging", header(1, 3, 1) + downloadAgent(97, 0));
  put(t, "download_empty", header(1, 0, 0) + downloadAgent(0, 0));
  put(
      t, "download_bad_hash", header(1, 0, 0) + [] {
        const codec::Bytes content = pattern(10);
        Stream s;
        // Ten bytes of content, but both the Response and the Result carry the hash of the 11-byte
        // pattern, so the hashes never match the data.
        s << ft::Response{ft::kVersion, true, 0, 10, sha(pattern(11)), ""} << ft::Chunk{0, content}
          << ft::Result{ft::kVersion, true, 10, sha(pattern(11)), "", {}, std::nullopt};
        return s.str();
      }());
  {
    Stream s;
    // A listing Result: no hash, and two entries, one of each kind.
    s << ft::Result{ft::kVersion, true, 0, {}, "", {entry("a.txt", "file", 3), entry("d", "directory", 0)},
                    std::nullopt};
    put(t, "list", header(2, 0, 0) + s.str());
  }
  {
    ft::Entry e = entry("f", "file", 3);
    // Only this entry carries a hash, of the 3-byte pattern that matches its size.
    e.Hash = sha(pattern(3));
    Stream s;
    s << ft::Result{ft::kVersion, true, 0, {}, "", {}, e};
    put(t, "stat", header(3, 0, 0) + s.str());
  }
}

void streamRecords() {
  const std::string t = "stream_records";
  // 32 hex characters, reused as the id in the terminal and privileged records.
  const std::string id = "0123456789abcdef0123456789abcdef";
  // Every stream_records seed is one kind byte followed by that record's encoding.
  auto one = [&](uint8_t kind, const std::string& name, const std::string& bytes) {
    put(t, name, std::string(1, char(kind)) + bytes);
  };
  const auto hash = sha(pattern(5));
  // The request's own hash and the TransferID built from it both come from the 5-byte pattern, so
  // they agree with the Response, Chunk and Finish seeds below.
  one(0, "file_request_upload",
      doc(ft::Request{1,
                      "upload",
                      "req-1",
                      ft::TransferID("upload", "/srv/f", 5, text(hash)),
                      "/srv/f",
                      5,
                      hash,
                      0,
                      false,
                      "",
                      {},
                      false}));
  // A rename gives only a 32-character id, paths and the flag set; no size or hash.
  one(0, "file_request_rename",
      doc(ft::Request{1, "rename", "req-1", std::string(32, 'a'), "/a", 0, {}, 0, true, "/b", {}, false}));
  one(1, "file_response", doc(ft::Response{1, true, 0, 5, hash, ""}));
  one(1, "file_response_refused", doc(ft::Response{1, false, 0, 0, {}, "exists"}));
  one(2, "file_chunk", doc(ft::Chunk{0, pattern(5)}));
  one(3, "file_finish", doc(ft::Finish{5, hash}));
  one(4, "file_result_listing",
      doc(ft::Result{1, true, 0, {}, "", {entry("a", "file", 1), entry("b", "symlink", 0)}, std::nullopt}));
  one(5, "file_entry", doc(entry("notes.txt", "file", 12)));
  // The shell open has an empty command and no arguments. The exec open on the next line names a
  // command with two arguments.
  one(6, "terminal_open_shell", doc(brantel::terminal::OpenRequest{1, id, "xterm-256color", 24, 80, "", {}}));
  one(6, "terminal_open_exec", doc(brantel::terminal::OpenRequest{2, id, "xterm", 24, 80, "exec", {"ls", "-l"}}));
  one(7, "terminal_open_response", doc(brantel::terminal::OpenResponse{1, id, true, "busy", "s1"}));
  one(8, "terminal_output", doc(brantel::terminal::Message{1, "output", pattern(4), 0, 0, 0, 0}));
  one(8, "terminal_exit", doc(brantel::terminal::Message{1, "exit", {}, 0, 0, 3, 0}));
  one(8, "terminal_resize", doc(brantel::terminal::Message{1, "resize", {}, 40, 120, 0, 0}));
  // 32 bytes, each of value 7, fill the byte field.
  one(9, "privileged_request",
      doc(brantel::privileged::Request{1, id, "journal.tail", "ssh.service", 50, 1767225660, codec::Bytes(32, 7)}));
  one(10, "privileged_response", doc(brantel::privileged::Response{1, id, true, "", 0, "active\n", "", false}));
  one(11, "tunnel_request", doc(brantel::tunnel::Request{1, "req-1", "10.0.0.7:8080"}));
  one(11, "tunnel_request_ipv6", doc(brantel::tunnel::Request{1, "req-1", "[fd00::7]:22"}));
  one(12, "tunnel_response", doc(brantel::tunnel::Response{1, false, "target-not-authorized"}));
  {
    // Kinds 13 and 14 take a framed stream rather than a bare document.
    Stream s;
    s << brantel::privileged::Response{1, id, true, "", 0, "active (running)\n", "", false};
    one(13, "privileged_call", s.str());
    Stream r;
    r << brantel::privileged::Response{1, id, false, "unit-not-found", 5, "", "no such unit\n", false};
    one(13, "privileged_call_refused", r.str());
  }
  {
    Stream s;
    s << brantel::tunnel::Response{1, true, ""};
    // Raw bytes follow the accepting frame, as a forwarded connection would carry them.
    one(14, "forward_accepted", s.str() + "SSH-2.0-OpenSSH_9.2\r\n");
    Stream r;
    r << brantel::tunnel::Response{1, false, "busy"};
    one(14, "forward_refused", r.str());
  }
}

std::string http(const std::string& head, const std::string& body) {
  // Content-Length is computed from the body, so the body's length and the header always agree.
  return "HTTP/1.1 " + head + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

void aiEndpoint() {
  const std::string t = "ai_endpoint";
  // A successful exec answer whose result has odd spacing, characters needing escapes in markup,
  // and an integer far beyond 64 bits.
  put(t, "answer_exec",
      std::string(1, char(2 | (5 << 2))) +
          http("200 OK", R"({"schema":"brantel.cli/v1","ok":true,"operation":"exec","grant_id":"g",)"
                         R"("device":{"subject":"s","instance":"dev-1","name":"n","binding":"b"},"result":)"
                         R"({ "devices" : [ {"name":"<a&b>","n":123456789012345678901234567890} ] }})"));
  put(t, "answer_devices",
      std::string(1, char(0)) +
          http("200 OK", R"({"schema":"brantel.cli/v1","ok":true,"operation":"devices","result":[]})"));
  put(t, "answer_error",
      std::string(1, char(7 << 2)) +
          http("200 OK", R"({"schema":"brantel.cli/v1","ok":false,"operation":"exec","error":{"category":)"
                         R"("authorization","code":"denied","message":"no grant","retryable":false}})"));
  put(t, "answer_approval",
      std::string(1, char(2)) +
          http("200 OK",
               R"({"schema":"brantel.cli/v1","ok":false,"operation":"file.write","approval":{"id":"ap-1",)"
               R"("grant_id":"g","grant_name":"n","instance":"dev-1","device_name":"box","operation":"file.write",)"
               R"("path":"/etc/motd","content_preview":"hi","content_sha256":"ab","content_bytes":2,)"
               R"("timeout_seconds":30,"digest":"d","expires_at":"2026-01-01T00:05:00Z","status":"pending"}})"));
  // A redirect with an empty body and a Location header.
  put(t, "redirect",
      std::string(1, char(0)) + "HTTP/1.1 302 Found\r\nLocation: http://elsewhere/\r\nContent-Length: 0\r\n\r\n");
  // Chunk sizes are hex: 0x10 = 16 bytes end mid-word at "brant", then 0x2b = 43 bytes finish the
  // JSON, then the zero-size chunk ends the body.
  put(t, "chunked",
      std::string(1, char(3 << 2)) +
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
          "10\r\n{\"schema\":\"brant\r\n2b\r\nel.cli/v1\",\"ok\":true,\"operation\":\"devices\"}\r\n0\r\n\r\n");
  // These endpoint seeds are bare JSON with no HTTP response around them.
  put(t, "endpoint_tcp", std::string(1, char(1)) + R"({"network":"tcp","address":"127.0.0.1:7000"})");
  put(t, "endpoint_unix",
      std::string(1, char(1)) + R"({"network":"unix","address":"/home/u/.brantel-ai/access.sock"})");
}

std::string hintEntry(const std::string& binding, const std::string& endpoint, int64_t seen,
                      const std::string& observer = "") {
  // Built by concatenation without escaping, so callers pass only plain values; the observer key
  // appears only when one is given.
  std::string out = "{\"binding\":\"" + binding + "\"";
  if (!observer.empty()) out += ",\"observer\":\"" + observer + "\"";
  return out + ",\"endpoint\":\"" + endpoint + "\",\"seen\":" + std::to_string(seen) + "}";
}

void iceHints() {
  const std::string t = "ice_hints";
  const int64_t now = 1767225600;
  const std::string a(64, 'a'), b(64, 'b'), e(64, 'e');
  // Joins the entries with commas into a file of the given version, 1 unless stated.
  auto file = [](const std::vector<std::string>& entries, int version = 1) {
    std::string out = "{\"version\":" + std::to_string(version) + ",\"entries\":[";
    for (size_t i = 0; i < entries.size(); ++i) out += (i ? "," : "") + entries[i];
    return out + "]}";
  };
  // Byte 0: binding (bits 0-1: a, b, c, none), observer (bit 2: e, none),
  // endpoint (bits 3-5), a file open to the group (bit 6).
  put(t, "own_binding",
      std::string(1, char(0)) +
          file({hintEntry(a, "203.0.113.9:40000", now - 60, e), hintEntry(a, "203.0.113.9:40001", now - 120, e)}));
  // Bits 0-1 give binding b and bits 3-5 give endpoint 2, while the entry's observer is e.
  put(t, "other_binding_same_observer",
      std::string(1, char(1 | (2 << 3))) + file({hintEntry(a, "203.0.113.9:40000", now - 60, e)}));
  // Four entries for binding a and one for b; bits 3-5 give endpoint 1.
  put(t, "full_binding",
      std::string(1, char(1 << 3)) +
          file({hintEntry(a, "203.0.113.9:40000", now - 1), hintEntry(a, "203.0.113.9:40001", now - 2),
                hintEntry(a, "203.0.113.9:40002", now - 3), hintEntry(a, "203.0.113.9:40003", now - 4),
                hintEntry(b, "198.51.100.4:1024", now - 5)}));
  // Entries that are a day old, one second in the future, on a private address, and with a
  // two-character binding.
  put(t, "stale_future_private",
      std::string(1, char(0)) +
          file({hintEntry(a, "203.0.113.9:40000", now - 86400), hintEntry(a, "203.0.113.9:40001", now + 1),
                hintEntry(a, "192.168.1.2:40000", now), hintEntry("AA", "203.0.113.9:40000", now)}));
  // The same port written with and without a leading zero.
  put(t, "leading_zero_port",
      std::string(1, char(0)) +
          file({hintEntry(a, "203.0.113.9:04000", now - 60), hintEntry(a, "203.0.113.9:4000", now - 90)}));
  put(t, "version_2", std::string(1, char(0)) + file({hintEntry(a, "203.0.113.9:40000", now)}, 2));
  // 0x40 is bit 6, the file open to the group.
  put(t, "open_to_group", std::string(1, char(0x40)) + file({hintEntry(a, "203.0.113.9:40000", now)}));
  // JSON cut off inside the first entry.
  put(t, "malformed", std::string(1, char(0)) + "{\"version\":1,\"entries\":[{\"binding\":");
}

void sshConfig() {
  const std::string t = "ssh_config";
  // Byte 0: mode (bits 0-1: 0600, 0644, 0664, a link), no file (bit 2),
  // filled up to 1 MiB less byte 1 (bit 3), a managed file already (bit 4).
  auto one = [&](const std::string& name, uint8_t b0, uint8_t b1, const std::string& body) {
    // Every seed is two flag bytes and then the file body.
    put(t, name, std::string{char(b0), char(b1)} + body);
  };
  // 4 is bit 2, no file; the body is empty.
  one("none", 4, 0, "");
  one("empty", 0, 0, "");
  one("hosts", 1, 0, "Host a\n  User b\n");
  one("include_first", 0, 0, "@I@\nHost x\n  User y\n@I@\n");
  one("include_in_the_middle", 1, 0, "Host a\n  User b\n  @I@  \nHost c\n");
  one("crlf", 0, 0, "Host a\r\n  User b\r\n@I@\r\nHost c\r\n");
  // 16 is bit 4, a managed file already, and the body lacks its final line feed.
  one("no_final_line_feed", 16, 0, "Host a\n  User b");
  one("group_writable", 2, 0, "Host a\n");
  one("linked", 3, 0, "Host a\n");
  // Bit 3 with byte 1 at 0 fills the file to exactly 1 MiB; the next seed stops 100 bytes short.
  one("one_mebibyte", 8, 0, "Host a\n");
  one("below_one_mebibyte", 8, 100, "Host a\n");
}

void pathOffers() {
  const std::string t = "path_offers";
  namespace directtcp = brantel::transport::directtcp;
  namespace icequic = brantel::transport::icequic;
  // Mixed-case generation text; the other three ids are 32 repeated characters.
  const std::string agent(32, 'a'), admin(32, 'b'), session(32, 'c'), gen = "0123456789abcdef0123456789ABCDEF";
  put(t, "direct_ipv4",
      std::string(1, char(0)) + doc(directtcp::Offer{"192.168.1.20:7000", agent, admin, 1767225660, gen}));
  put(t, "direct_ipv6",
      std::string(1, char(0)) + doc(directtcp::Offer{"[fd00::20]:7000", agent, admin, 1767225660, gen}));
  put(t, "direct_public",
      std::string(1, char(0)) + doc(directtcp::Offer{"8.8.8.8:7000", agent, admin, 1767225660, gen}));
  // Order is admin, agent, session, as the Binding's initialiser takes them.
  const icequic::Binding binding{admin, agent, session};
  // Two candidates, a host one and a server-reflexive one with related address and port.
  icequic::Offer v1{1,
                    binding,
                    "agent",
                    1767225660,
                    gen,
                    "ufrag",
                    std::string(22, 'p'),
                    {"1 1 udp 2130706431 203.0.113.7 8501 typ host",
                     "2 1 udp 1694498815 198.51.100.20 40000 typ srflx raddr 10.0.0.5 rport 8502"},
                    0};
  // The leading byte is the offer's version for both ICE seeds.
  put(t, "ice_v1", std::string(1, char(1)) + doc(v1));
  // A copy of v1 with only version, round, role and candidates changed; the candidates become IPv4
  // and IPv6 loopback hosts.
  icequic::Offer v3 = v1;
  v3.Version = 3;
  v3.Round = 2;
  v3.Role = "admin";
  v3.Candidates = {"1 1 udp 2130706431 127.0.0.1 8501 typ host", "1 1 udp 2130706175 ::1 8555 typ host"};
  put(t, "ice_v3_loopback", std::string(1, char(3)) + doc(v3));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds SEEDS_DIR\n");
    return 2;
  }
  // Set before any generator runs; every put builds its path from it.
  root = argv[1];
  fileTransfer();
  streamRecords();
  aiEndpoint();
  iceHints();
  sshConfig();
  pathOffers();
  return 0;
}
