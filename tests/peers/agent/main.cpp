// brantel-test-agent: the Agent's side of sessions for end-to-end tests.
//
//   brantel-test-agent generate --subject S --namespace NS --bundle FILE --secrets FILE
//                               [--lifetime D] [--issued-ago D]
//     Makes an Agent identity; the bundle and the secrets are written as
//     canonical CBOR (the secrets 0600, created only if absent).
//
//   brantel-test-agent serve --bundle FILE --secrets FILE --admin-bundle FILE
//                            [--listen 127.0.0.1:0] [--sessions N]
//                            [--relay URL --route R --token-file F --relay-ca F]
//                            [--no-multiplex] [--delegation FILE ...] [fault switches]
//     Serves sessions on a TCP listener on loopback, or, with --relay,
//     joins the relay as "agent" and joins again as soon as a joined
//     connection is paired, so that one waits for the next Admin while
//     earlier sessions go on. Sessions run concurrently, each on a thread
//     of its own; --sessions counts the connections accepted or paired.
//     A "diagnostic" session answers one challenge; after a challenge that
//     asks for the capabilities or the path, an Agent that multiplexes
//     (all but --no-multiplex, which leaves its capability out) serves
//     logical streams on that session, each with its own hello and proofs.
//     --delegation FILE (repeatable) names a signed grant of the paired
//     Admin's pairing, made out to this Agent: its delegate is accepted
//     besides the paired Admin and served under the grant alone (its
//     window and its stream permissions; of --file-root and --tcp-target
//     only what the grant names too); a session's report names the grant
//     in "grant_id". --direct-listen ADDR (loopback) also serves
//     sessions on a TCP listener there (not counted by --sessions) and
//     offers it in answer to the path question: an offer for the paired
//     Admin's instance, valid for 60 s from each answer, with one random
//     generation per run. The --direct-* switches make that listener
//     betray or fail the Admin: another generation or address in its own
//     answer, no multiplexing, another offer lifetime, an offered port
//     nobody listens on, another offered address, another certificate
//     (--direct-other-certificate), or no Agent at all behind the offered
//     listener (--direct-impostor reset|close|stall|garbage: each
//     connection is reset, ended, held in silence or answered with bytes
//     that are not TLS once the Admin's first bytes are in).
//     Reports on standard output one JSON object per line:
//       {"event":"listening","address":"127.0.0.1:PORT"}
//       {"event":"joining","relay":URL,"route":R}
//       {"event":"direct","address":"127.0.0.1:PORT","generation":HEX}
//       {"event":"multiplex","session_id":...,"diagnostic":...}
//         a parent session begins to serve logical streams
//       {"event":"session","session_id":...,"stream_type":...,"admin_subject":...,
//        "admin_proof_verified":...,"error":...,"parent_session_id":...,
//        "stream_id":N,"diagnostic":...,"multiplexed":...,"logical_streams":N,
//        "grant_id":...}
//         a session or logical stream ended; "parent_session_id" (empty for
//         a session of its own) and "stream_id" (0) name a logical stream's
//         parent; "diagnostic" is the question a challenge asked
//         ("reachability", "multiplex", "path"; empty without one);
//         "multiplexed" and "logical_streams" tell what a parent carried
//       {"event":"silent","after":"hello"|"proof"}
//         a silent fault begins to hold the Admin
//     Fault switches: --x25519-only, --no-alpn, --other-certificate,
//     --ack-version N, --ack-nonce-size N, --silent-hello, --proof-version N,
//     --proof-profile P, --proof-role R, --proof-label L, --proof-stream-type T,
//     --silent-proof, --unscoped-logical (logical streams derive their
//     identifier without the stream's scope).
//     Shell streams run the requested command (or /bin/sh under a
//     pseudo-terminal) and report {"event":"terminal","session_id":...,"types":[...],"error":...};
//     terminal fault switches: --terminal-refuse REASON, --terminal-session-id ID,
//     --terminal-silent-open, --terminal-oversized-output, --terminal-exit-with-data,
//     --terminal-duplicate-exit, --terminal-output-after-exit, --terminal-never-confirm.
//     Privileged-action streams run --privileged-helper PATH with the action,
//     unit and limit as arguments (see privileged_agent.h for its switches)
//     and report {"event":"privileged","session_id":...,"action":...,
//     "resource":...,"limit":N,"ran_helper":...,"code":...,"error":...}.
//     File streams serve real files under the --file-root directories (see
//     file_agent.h for the fault switches) and report
//     {"event":"file","session_id":...,"operation":...,"path":...,"error":...}.
//     TCP forward streams connect the pairing's targets (--tcp-target T,
//     repeatable; --tcp-dial TARGET=ADDRESS connects ADDRESS instead) and
//     report {"event":"forward","session_id":...,"target":...,"sent":N,
//     "received":N,"error":...}; fault switches: --forward-refuse CODE,
//     --forward-version N, --forward-silent, --forward-close-after N.
//     Diagnostic switches, for reachability challenges only:
//     --diagnostic-drop N (end the first N unanswered, over the whole run),
//     --diagnostic-wrong-echo, --diagnostic-delay D.
//     --ice-version N (1..3) announces that ICE path version and answers
//     "path-selection" streams as the ICE peer (--stun URI, repeatable, for
//     its server-reflexive candidates), then serves the session on QUIC;
//     each path selection reports, once it has ended,
//     {"event":"ice","session_id":...,"offers":N,"quic_served":...,"error":...}
//     ("offers": the Admin's offers read). ICE fault switches:
//     --ice-reply-version N, --ice-path-unavailable, --ice-unreachable-round R
//     and --ice-no-check-round R (repeatable; 0 in versions 1 and 2),
//     --ice-silent-round R, --ice-wrong-round-at R with --ice-wrong-round N,
//     --ice-replay-round R with --ice-replay-field Generation|Ufrag|Password
//     and --ice-replay-upper, --ice-drop-quic, --ice-no-multiplex,
//     --ice-other-certificate; --ice-version-later V with
//     --ice-version-later-after N (1) changes the capabilities under live
//     connections: once N path questions were answered, path answers
//     announce ICE version V in place of --ice-version's.
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/authorization/authorization.h"
#include "internal/base/atomicfile.h"
#include "internal/base/duration.h"
#include "internal/base/encoding.h"
#include "internal/base/flags.h"
#include "internal/base/jsonwrite.h"
#include "internal/base/privatefile.h"
#include "internal/identity/identity.h"
#include "internal/netio/socket.h"
#include "internal/platform/memory.h"
#include "internal/transport/wss/dial.h"
#include "tests/peers/agent/agent.h"
#include "tests/peers/agent/direct_agent.h"
#include "tests/peers/agent/file_agent.h"
#include "tests/peers/agent/ice_agent.h"
#include "tests/peers/agent/forward_agent.h"
#include "tests/peers/agent/pairing_agent.h"
#include "tests/peers/agent/privileged_agent.h"
#include "tests/peers/agent/terminal_agent.h"

namespace brantel::testagent {
namespace {

std::mutex out_mu;

// One report line, written as the product writes JSON: never throwing, so
// that bytes a fault switch sent (a refusal code that is not UTF-8) reach
// the report as U+FFFD instead of ending the program.
void Emit(const nlohmann::ordered_json& j) {
  const std::string line = base::EncodeJSONLine(j, {.escape_html = false});
  std::lock_guard lk(out_mu);
  std::cout << line << std::flush;
}

int Fatal(const std::string& what) {
  Emit({{"event", "fatal"}, {"error", what}});
  std::cerr << "brantel-test-agent: " << what << "\n";
  return 1;
}

// Ends the program at once: sessions still served on other threads are
// not waited for.
[[noreturn]] void Quit(int code) {
  {
    std::lock_guard lk(out_mu);
    std::cout.flush();
  }
  std::_Exit(code);
}

Result<std::string> ReadFile(const std::string& path) {
  base::PrivateFileOptions options;
  options.max_size = 1 << 20;
  options.forbidden_mode_bits = 022;
  return base::ReadPrivateFile(path, options);
}

std::span<const uint8_t> Span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

int Generate(const std::vector<std::string>& args) {
  base::FlagSet flags("generate");
  std::string subject, ns, bundle_path, secrets_path;
  base::Duration lifetime{}, issued_ago{};
  flags.StringVar(&subject, "subject", "device-1", "subject identifier");
  flags.StringVar(&ns, "namespace", "example-ns", "namespace");
  flags.StringVar(&bundle_path, "bundle", "", "bundle file to write");
  flags.StringVar(&secrets_path, "secrets", "", "secrets file to write");
  flags.DurationVar(&lifetime, "lifetime", base::Duration{}, "validity (0: 365 days)");
  flags.DurationVar(&issued_ago, "issued-ago", base::Duration{}, "start of validity before now");
  if (auto st = flags.Parse(args); !st) return Fatal(st.error().Text());
  if (bundle_path.empty() || secrets_path.empty()) return Fatal("--bundle and --secrets are required");
  auto now = std::chrono::system_clock::now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(issued_ago);
  auto g = identity::Generate(subject, identity::kRoleAgent, ns, lifetime, now);
  if (!g) return Fatal(g.error().Text());
  auto bundle = identity::EncodeBundle(g->bundle);
  auto secrets = identity::EncodeSecrets(g->secrets);
  if (!bundle || !secrets) return Fatal("encode identity");
  if (auto st = base::WriteFileCreateOnly(secrets_path, std::string(secrets->begin(), secrets->end())); !st)
    return Fatal(st.error().Text());
  if (auto st = base::WriteFileAtomic(bundle_path, std::string(bundle->begin(), bundle->end())); !st)
    return Fatal(st.error().Text());
  return 0;
}

// A grant artifact as the Agent takes it on: valid now, issued by the
// paired Admin and made out to this Agent.
Result<state::SignedDelegation> ReadDelegation(const std::string& path, const Config& config) {
  auto bytes = ReadFile(path);
  if (!bytes) return base::Fail(bytes.error());
  state::SignedDelegation grant;
  if (auto st = authorization::Decode(Span(*bytes), grant); !st) return base::Fail(st.error());
  if (auto st = authorization::VerifyDelegation(std::chrono::system_clock::now(), grant); !st)
    return base::Fail(st.error());
  auto same = [](const identity::Bundle& a, const identity::Bundle& b) {
    auto da = a.Digest(), db = b.Digest();
    return da && db && *da == *db;
  };
  if (!same(grant.Grant.Issuer, config.admin)) return base::Fail("not issued by the paired Admin");
  if (!same(grant.Grant.Agent, config.self.bundle)) return base::Fail("not made out to this Agent");
  return grant;
}

void EmitReport(const Report& r) {
  Emit({{"event", "session"},
        {"session_id", r.session_id},
        {"stream_type", r.stream_type},
        {"admin_subject", r.admin_subject},
        {"admin_proof_verified", r.admin_proof_verified},
        {"error", r.error},
        {"parent_session_id", r.parent_session_id},
        {"stream_id", r.stream_id},
        {"diagnostic", r.diagnostic},
        {"multiplexed", r.multiplexed},
        {"logical_streams", r.logical_streams},
        {"grant_id", r.grant ? r.grant->GrantID : ""}});
}

void EmitPrivileged(const Report& session, const PrivilegedReport& r) {
  Emit({{"event", "privileged"},
        {"session_id", session.session_id},
        {"action", r.request.Action},
        {"resource", r.request.Resource},
        {"limit", r.request.Limit},
        {"ran_helper", r.ran_helper},
        {"code", r.code},
        {"error", r.error}});
}

// A delegate's streams reach only what its grant names, and never more
// than the Agent grants the issuer itself: the grant's file roots that lie
// inside one of the Agent's own, the grant's TCP targets that the Agent
// allows too.
FileConfig Narrowed(FileConfig config, const Report& report) {
  if (!report.grant) return config;
  std::vector<std::string> roots;
  for (const std::string& r : report.grant->Permissions.FileRoots)
    if (std::any_of(config.roots.begin(), config.roots.end(), [&](const std::string& own) {
          return r == own || (r.starts_with(own) && (own.ends_with('/') || r[own.size()] == '/'));
        }))
      roots.push_back(r);
  config.roots = std::move(roots);
  return config;
}
ForwardConfig Narrowed(ForwardConfig config, const Report& report) {
  if (!report.grant) return config;
  std::vector<std::string> allowed;
  for (const std::string& t : report.grant->Permissions.TCPTargets)
    if (std::find(config.allowed.begin(), config.allowed.end(), t) != config.allowed.end()) allowed.push_back(t);
  config.allowed = std::move(allowed);
  return config;
}

void ServeForwardStream(const base::Context& ctx, const Report& report, netio::Conn& stream,
                        const ForwardConfig& config) {
  ForwardReport f = ServeForward(ctx, stream, Narrowed(config, report));
  Emit({{"event", "forward"}, {"session_id", report.session_id}, {"target", f.request.Target},
        {"sent", f.sent}, {"received", f.received}, {"error", f.error}});
}

// The ICE switches, mapped onto the peer's faults.
struct IceFlags {
  int64_t version = 0;
  std::vector<std::string> stun;
  int64_t reply_version = 0, silent_round = -1, wrong_round_at = 0, wrong_round = 0, replay_round = 0;
  std::vector<std::string> unreachable_rounds, no_check_rounds;
  IceFaults faults;
  bool other_certificate = false;
  int64_t later_version = 0, later_after = 1;

  void Add(base::FlagSet& flags) {
    flags.IntVar(&version, "ice-version", 0, "announce this ICE path version and serve path selection");
    flags.StringListVar(&stun, "stun", "a STUN server URI of the ICE peer");
    flags.IntVar(&reply_version, "ice-reply-version", 0, "answer with this path version");
    flags.BoolVar(&faults.path_unavailable, "ice-path-unavailable", false, "reply path-unavailable");
    flags.StringListVar(&unreachable_rounds, "ice-unreachable-round", "report this round udp-unreachable");
    flags.StringListVar(&no_check_rounds, "ice-no-check-round", "run no checks in this round");
    flags.IntVar(&silent_round, "ice-silent-round", -1, "from this round on, never answer");
    flags.IntVar(&wrong_round_at, "ice-wrong-round-at", 0, "answer this round's offer with --ice-wrong-round");
    flags.IntVar(&wrong_round, "ice-wrong-round", 0, "the round number sent by --ice-wrong-round-at");
    flags.IntVar(&replay_round, "ice-replay-round", 0, "repeat a field of round 1 in this round");
    flags.StringVar(&faults.replay_field, "ice-replay-field", faults.replay_field, "Generation, Ufrag or Password");
    flags.BoolVar(&faults.replay_upper, "ice-replay-upper", false, "repeat the field upper-cased");
    flags.BoolVar(&faults.drop_quic, "ice-drop-quic", false, "pass the checks, then drop every QUIC datagram");
    flags.BoolVar(&faults.no_multiplex, "ice-no-multiplex", false, "announce no multiplexing on QUIC");
    flags.BoolVar(&other_certificate, "ice-other-certificate", false, "present another certificate on QUIC");
    flags.IntVar(&later_version, "ice-version-later", 0, "announce this ICE path version in later path answers");
    flags.IntVar(&later_after, "ice-version-later-after", 1, "... once this many path questions were answered");
  }

  Status Finish(const identity::Bundle& self) {
    if (version < 0 || version > 3) return base::Fail("--ice-version must be 1, 2 or 3");
    if (later_version < 0 || later_version > 3) return base::Fail("--ice-version-later must be 1, 2 or 3");
    for (auto [list, into] : {std::pair{&unreachable_rounds, &faults.unreachable_rounds},
                              std::pair{&no_check_rounds, &faults.no_check_rounds}})
      for (const auto& r : *list) {
        char* end = nullptr;
        const long n = std::strtol(r.c_str(), &end, 10);
        if (r.empty() || *end != '\0' || n < 0 || n > 3) return base::Fail("an ICE round is 0..3: " + r);
        into->insert(static_cast<int>(n));
      }
    faults.version = static_cast<uint16_t>(reply_version);
    if (silent_round >= 0) faults.silent_round = static_cast<int>(silent_round);
    faults.on_silent = [] { Emit({{"event", "silent"}, {"after", "offer"}}); };
    faults.wrong_round_at = static_cast<int>(wrong_round_at);
    faults.wrong_round = static_cast<uint8_t>(wrong_round);
    faults.replay_round = static_cast<int>(replay_round);
    if (other_certificate) {
      auto other = identity::Generate(self.SubjectID, identity::kRoleAgent, self.Namespace, {}, std::nullopt);
      if (!other) return base::Fail(other.error());
      faults.other_certificate = std::move(*other);
    }
    return base::Ok();
  }

  static std::string Capability(int64_t v) {
    return std::string(session::kCapabilityICEQUICv1.substr(0, session::kCapabilityICEQUICv1.size() - 1)) +
           std::to_string(v);
  }

  // The Agent changes its ICE version under live connections: later path
  // answers carry the capabilities with the later version in place of the
  // announced one.
  void ChangeLater(Faults& f, const std::vector<std::string>& capabilities) const {
    if (later_version == 0) return;
    f.capabilities_change_after = later_after;
    for (const std::string& c : capabilities)
      if (!version || c != Capability(version)) f.later_capabilities.push_back(c);
    f.later_capabilities.push_back(Capability(later_version));
  }
};

// Answers a "path-selection" stream as the ICE peer and reports it.
void ServePathStream(const base::Context& ctx, const Report& report, netio::Conn& stream, const Config& config,
                     const IceFlags& ice) {
  IceConfig c;
  c.agent = config;
  c.binding = {config.admin.DeviceInstanceID, config.self.bundle.DeviceInstanceID, report.session_id};
  c.options.STUN = ice.stun;
  c.faults = ice.faults;
  IceReport r;
  std::mutex mu;
  ServePathSelection(ctx, stream, c, r, mu);
  std::lock_guard lk(mu);
  Emit({{"event", "ice"}, {"session_id", report.session_id}, {"offers", r.admin_offers.size()},
        {"quic_served", r.quic_served}, {"error", r.error}});
}

struct RelaySettings {
  std::string url, route, token_file, ca_file;
};

int Serve(const std::vector<std::string>& args) {
  base::FlagSet flags("serve");
  std::string bundle_path, secrets_path, admin_path, listen;
  int64_t sessions = 0, ack_version = 1, ack_nonce_size = 32, proof_version = 1;
  RelaySettings relay;
  Faults f;
  bool other_certificate = false, no_multiplex = false;
  flags.StringVar(&bundle_path, "bundle", "", "the Agent's bundle file");
  flags.StringVar(&secrets_path, "secrets", "", "the Agent's secrets file");
  flags.StringVar(&admin_path, "admin-bundle", "", "the paired Admin's bundle file");
  flags.StringVar(&listen, "listen", "127.0.0.1:0", "loopback address to listen on");
  flags.IntVar(&sessions, "sessions", 0, "stop after this many sessions (0: never)");
  flags.StringVar(&relay.url, "relay", "", "join this relay as the agent instead of listening");
  flags.StringVar(&relay.route, "route", "", "relay route");
  flags.StringVar(&relay.token_file, "token-file", "", "relay bearer token file");
  flags.StringVar(&relay.ca_file, "relay-ca", "", "PEM file of the relay's CA");
  flags.BoolVar(&f.x25519_only, "x25519-only", false, "offer only X25519");
  flags.BoolVar(&f.no_alpn, "no-alpn", false, "select no application protocol");
  flags.BoolVar(&other_certificate, "other-certificate", false, "present another identity's certificate");
  flags.IntVar(&ack_version, "ack-version", 1, "acknowledgement version");
  flags.IntVar(&ack_nonce_size, "ack-nonce-size", 32, "acknowledgement nonce length");
  flags.BoolVar(&f.silent_hello, "silent-hello", false, "never answer the hello");
  flags.IntVar(&proof_version, "proof-version", 1, "proof frame version");
  flags.StringVar(&f.proof_profile, "proof-profile", f.proof_profile, "proof frame profile");
  flags.StringVar(&f.proof_role, "proof-role", f.proof_role, "proof frame role");
  flags.StringVar(&f.proof_label, "proof-label", f.proof_label, "proof context label");
  flags.StringVar(&f.proof_stream_type, "proof-stream-type", "", "sign for this stream type");
  flags.BoolVar(&f.silent_proof, "silent-proof", false, "never send the Agent's proof");
  flags.BoolVar(&f.unscoped_logical, "unscoped-logical", false, "logical streams derive without their scope");
  flags.BoolVar(&no_multiplex, "no-multiplex", false, "announce no multiplexing and serve no logical streams");
  base::Duration answer_delay{};
  flags.IntVar(&f.drop_challenges, "diagnostic-drop", 0, "end the first N reachability challenges unanswered");
  flags.BoolVar(&f.wrong_echo, "diagnostic-wrong-echo", false, "echo reachability challenges with a changed byte");
  flags.DurationVar(&answer_delay, "diagnostic-delay", base::Duration{}, "answer reachability challenges this late");
  std::vector<std::string> delegation_paths;
  std::string direct_listen;
  flags.StringVar(&direct_listen, "direct-listen", "", "also serve and offer a direct TCP listener here");
  DirectFaults direct_faults;
  base::Duration direct_lifetime = direct_faults.lifetime;
  flags.BoolVar(&direct_faults.new_generation, "direct-new-generation", false,
                "the direct path answers with another generation than the offer");
  flags.BoolVar(&direct_faults.new_address, "direct-new-address", false,
                "the direct path answers with another address than the offer");
  flags.BoolVar(&direct_faults.no_multiplex, "direct-no-multiplex", false, "the direct path announces no multiplexing");
  flags.DurationVar(&direct_lifetime, "direct-lifetime", direct_lifetime, "direct offers expire this long after each answer");
  flags.BoolVar(&direct_faults.closed_port, "direct-closed-port", false, "offer the listener's port with nobody listening");
  flags.StringVar(&direct_faults.address, "direct-address", "", "offer this address instead of the listener's");
  flags.StringVar(&direct_faults.impostor, "direct-impostor", "",
                  "the direct listener is no Agent: reset, close, stall or garbage");
  bool direct_other_certificate = false;
  flags.BoolVar(&direct_other_certificate, "direct-other-certificate", false,
                "present another identity's certificate on the direct path");
  flags.StringListVar(&delegation_paths, "delegation", "serve this grant's delegate under the grant");
  TerminalConfig terminal;
  terminal.program = TerminalProgram::kProcess;
  std::string refuse_reason, session_id_override;
  flags.StringVar(&refuse_reason, "terminal-refuse", "", "refuse shell requests with this reason");
  flags.StringVar(&session_id_override, "terminal-session-id", "", "answer shell requests with this session identifier");
  flags.BoolVar(&terminal.faults.silent_open, "terminal-silent-open", false, "never answer the shell open request");
  flags.BoolVar(&terminal.faults.oversized_output, "terminal-oversized-output", false, "send an output of 32769 bytes");
  flags.BoolVar(&terminal.faults.exit_with_data, "terminal-exit-with-data", false, "exit message with data");
  flags.BoolVar(&terminal.faults.duplicate_exit, "terminal-duplicate-exit", false, "exec: send exit twice");
  flags.BoolVar(&terminal.faults.output_after_exit, "terminal-output-after-exit", false, "exec: output after exit-ack");
  flags.BoolVar(&terminal.faults.never_confirm, "terminal-never-confirm", false, "exec: never confirm the exit");
  PrivilegedConfig privileged;
  AddPrivilegedFlags(flags, &privileged);
  FileFlags file_flags;
  AddFileFlags(flags, &file_flags);
  ForwardFlags forward_flags;
  forward_flags.Add(flags);
  IceFlags ice;
  ice.Add(flags);
  if (auto st = flags.Parse(args); !st) return Fatal(st.error().Text());
  direct_faults.lifetime = std::chrono::duration_cast<std::chrono::seconds>(direct_lifetime);
  const FileConfig file = FinishFileFlags(file_flags);
  auto forward = forward_flags.Forward();
  if (!forward) return Fatal(forward.error().Text());
  if (!refuse_reason.empty()) {
    terminal.faults.refuse = true;
    terminal.faults.reason_code = refuse_reason;
  }
  if (!session_id_override.empty()) terminal.faults.response_session_id = session_id_override;
  f.on_silent = [](std::string_view after) { Emit({{"event", "silent"}, {"after", std::string(after)}}); };
  f.ack_version = static_cast<uint16_t>(ack_version);
  f.ack_nonce_size = static_cast<size_t>(ack_nonce_size);
  f.proof_version = static_cast<uint16_t>(proof_version);
  f.answer_delay = std::chrono::duration_cast<std::chrono::milliseconds>(answer_delay);

  auto bundle_bytes = ReadFile(bundle_path);
  auto secrets_bytes = ReadFile(secrets_path);
  auto admin_bytes = ReadFile(admin_path);
  if (!bundle_bytes || !secrets_bytes || !admin_bytes)
    return Fatal("read identity files: " + (!bundle_bytes    ? bundle_bytes.error().Text()
                                            : !secrets_bytes ? secrets_bytes.error().Text()
                                                             : admin_bytes.error().Text()));
  Config config;
  // The Agent's own bundle may be expired on purpose: no clock check here.
  auto bundle = identity::DecodeBundle(Span(*bundle_bytes), std::nullopt);
  auto secrets = identity::DecodeSecrets(Span(*secrets_bytes));
  auto admin = identity::DecodeBundle(Span(*admin_bytes), std::nullopt);
  if (!bundle) return Fatal("agent bundle: " + bundle.error().Text());
  if (!secrets) return Fatal("agent secrets: " + secrets.error().Text());
  if (!admin) return Fatal("admin bundle: " + admin.error().Text());
  config.self = {*bundle, *secrets};
  config.admin = *admin;
  for (const auto& path : delegation_paths) {
    auto grant = ReadDelegation(path, config);
    if (!grant) return Fatal("delegation " + path + ": " + grant.error().Text());
    config.delegations.push_back(std::move(*grant));
  }
  if (other_certificate) {
    auto other = identity::Generate(bundle->SubjectID, identity::kRoleAgent, bundle->Namespace, {}, std::nullopt);
    if (!other) return Fatal(other.error().Text());
    f.other_certificate = std::move(*other);
  }
  config.faults = f;
  if (direct_other_certificate) {
    auto other = identity::Generate(bundle->SubjectID, identity::kRoleAgent, bundle->Namespace, {}, std::nullopt);
    if (!other) return Fatal(other.error().Text());
    Faults direct = f;
    direct.other_certificate = std::move(*other);
    direct_faults.session = std::move(direct);
  }
  if (no_multiplex) config.capabilities.clear();
  if (auto st = ice.Finish(*bundle); !st) return Fatal(st.error().Text());
  if (ice.version) config.capabilities.push_back(IceFlags::Capability(ice.version));
  ice.ChangeLater(config.faults, config.capabilities);
  config.on_multiplex = [](const Report& r) {
    Emit({{"event", "multiplex"}, {"session_id", r.session_id}, {"diagnostic", r.diagnostic}});
  };
  config.on_logical = EmitReport;
  // The ICE peer serves its QUIC session with the configuration in force
  // (the direct listener's offer included), read when the stream comes.
  config.serve_stream = [terminal, privileged, file, forward = *forward, &config, ice](
                            const base::Context& c, Report& report, netio::Conn& stream) {
    if (report.stream_type == "path-selection" && ice.version) return ServePathStream(c, report, stream, config, ice);
    if (report.stream_type == "privileged-action") return EmitPrivileged(report, ServePrivileged(c, stream, privileged));
    if (report.stream_type == "tcp-forward") return ServeForwardStream(c, report, stream, forward);
    if (report.stream_type == "file") {
      FileReport r = ServeFile(c, stream, Narrowed(file, report));
      Emit({{"event", "file"}, {"session_id", report.session_id}, {"operation", r.request.Operation},
            {"path", r.request.Path}, {"error", r.error}});
      return;
    }
    if (report.stream_type != "shell") {
      uint8_t buf[4096];
      while (stream.Read(buf)) {
      }
      return;
    }
    TerminalReport t = ServeTerminal(c, stream, report.session_id, terminal);
    Emit({{"event", "terminal"}, {"session_id", report.session_id}, {"types", t.types}, {"error", t.error}});
  };
  auto tls = ServerContext(config);
  if (!tls) return Fatal(tls.error().Text());

  base::Context ctx = base::Background();
  std::vector<std::jthread> workers;
  auto serve_one = [&](std::shared_ptr<netio::Conn> carrier) {
    workers.emplace_back([&, carrier] { EmitReport(ServeSession(ctx, config, tls->get(), carrier)); });
  };

  // The direct listener serves on its own threads; the relay road and the
  // main listener offer it in answer to the path question.
  std::unique_ptr<DirectListener> direct;
  if (!direct_listen.empty()) {
    auto l = DirectListener::Start(config, direct_faults, direct_listen, EmitReport);
    if (!l) return Fatal("direct listener: " + l.error().Text());
    direct = std::move(*l);
    config = direct->RelayConfig();
    Emit({{"event", "direct"}, {"address", direct->Address()}, {"generation", direct->Generation()}});
  }

  if (!relay.url.empty()) {
    auto token = ReadFile(relay.token_file);
    if (!token) return Fatal("read token: " + token.error().Text());
    std::optional<std::string> ca;
    if (!relay.ca_file.empty()) {
      auto pem = ReadFile(relay.ca_file);
      if (!pem) return Fatal("read relay CA: " + pem.error().Text());
      ca = *pem;
    }
    auto tls_config = transport::wss::NewTLSConfig(ca, "");
    if (!tls_config) return Fatal(tls_config.error().Text());
    Emit({{"event", "joining"}, {"relay", relay.url}, {"route", relay.route}});
    transport::wss::DialConfig dial;
    dial.RelayURL = relay.url;
    dial.Route = relay.route;
    dial.Role = "agent";
    dial.Token = *token;
    while (!dial.Token.empty() && (dial.Token.back() == '\n' || dial.Token.back() == '\r')) dial.Token.pop_back();
    dial.TLS = *tls_config;
    dial.RendezvousTimeout = std::chrono::minutes(10);
    const pid_t parent_pid = getppid();
    for (int64_t n = 0; sessions == 0 || n < sessions; ++n) {
      auto carrier = transport::wss::Dial(ctx, dial);
      // A refusal is final; anything else (a rendezvous that timed out, a
      // relay that is not up yet) is tried again while the test runs.
      while (!carrier && !base::As<transport::wss::HTTPStatusError>(carrier.error())) {
        if (getppid() != parent_pid) Quit(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        carrier = transport::wss::Dial(ctx, dial);
      }
      if (!carrier) Quit(Fatal("join relay: " + carrier.error().Text()));
      // Paired: serve it on its own thread and wait for the next Admin.
      serve_one(*carrier);
    }
    workers.clear();  // joins
    Quit(0);  // the direct listener, if any, serves until then
  }

  auto listener = netio::Listener::ListenTCP(listen);
  if (!listener) return Fatal(listener.error().Text());
  Emit({{"event", "listening"}, {"address", (*listener)->Addr().String()}});
  for (int64_t n = 0; sessions == 0 || n < sessions; ++n) {
    auto conn = (*listener)->Accept();
    if (!conn) Quit(Fatal("accept: " + conn.error().Text()));
    serve_one(*conn);
  }
  workers.clear();  // joins
  Quit(0);
}

}  // namespace
}  // namespace brantel::testagent

int main(int argc, char** argv) {
  brantel::platform::KeepFreedMemory();
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::cerr << "usage: brantel-test-agent generate|serve|pair-respond|pair-receipt [flags]\n";
    return 2;
  }
  std::string command = args.front();
  args.erase(args.begin());
  if (command == "generate") return brantel::testagent::Generate(args);
  if (command == "serve") return brantel::testagent::Serve(args);
  if (command == "pair-respond") return brantel::testagent::PairRespond(args);
  if (command == "pair-receipt") return brantel::testagent::PairReceipt(args);
  std::cerr << "brantel-test-agent: unknown command " << command << "\n";
  return 2;
}
