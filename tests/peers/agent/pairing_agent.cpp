/*
 * Implements the Agent's two pairing steps as command-line handlers that read artifacts from
 * files, check them, sign an answer and write it back. Each handler parses its switches, loads the
 * Agent's bundle and secrets through LoadIdentity, decodes the input artifacts through
 * ReadArtifact, and writes the signed artifact through WriteArtifact. Fault switches either skip a
 * check or alter the signed output. Every failure goes through Fail, so a handler returns 0 only
 * after its output file is written.
 */
#include "tests/peers/agent/pairing_agent.h"

#include <openssl/rand.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "internal/base/atomicfile.h"
#include "internal/base/flags.h"
#include "internal/base/privatefile.h"
#include "internal/identity/identity.h"
#include "internal/identity/proof.h"
#include "internal/pairing/pairing.h"
#include "internal/pairing/pairing_testing.h"

namespace brantel::testagent {
namespace {

using pairing::Bytes;

// Prints the message on standard error under the program's prefix and returns the exit code 1, so
// each error path in the handlers is a single return.
int Fail(const std::string& what) {
  std::cerr << "brantel-test-agent: " << what << "\n";
  return 1;
}

// Reads the whole file in binary mode through a string stream and copies it into a byte vector.
// Only a failure to open is reported; an empty file gives an empty vector.
base::Result<Bytes> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("open " + path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  return Bytes(text.begin(), text.end());
}

// Decodes a file into any type that codec::Unmarshal accepts. A decode error is wrapped with the
// path, so the message names the file that was bad.
template <class T>
base::Status ReadArtifact(const std::string& path, T& out) {
  auto bytes = ReadBytes(path);
  if (!bytes) return base::Fail(bytes.error());
  if (auto st = codec::Unmarshal(*bytes, out); !st) return base::Fail(base::Wrap("decode " + path, st.error()));
  return base::Ok();
}

// Marshals the artifact and writes it through WriteFileAtomic, so a failed marshal leaves any
// existing file at the path untouched.
template <class T>
base::Status WriteArtifact(const std::string& path, const T& artifact) {
  auto bytes = codec::Marshal(artifact);
  if (!bytes) return base::Fail(bytes.error());
  return base::WriteFileAtomic(path, std::string(bytes->begin(), bytes->end()));
}

// The Agent's public bundle and its private secrets, always loaded together from two files.
struct AgentIdentity {
  identity::Bundle bundle;
  identity::Secrets secrets;
};

// The bundle is an ordinary codec artifact, while the secrets are read with ReadPrivateFile under
// default options and then decoded by DecodeSecrets. Any error from either step ends the load with
// nothing returned.
base::Result<AgentIdentity> LoadIdentity(const std::string& bundle_path, const std::string& secrets_path) {
  AgentIdentity id;
  if (auto st = ReadArtifact(bundle_path, id.bundle); !st) return base::Fail(st.error());
  base::PrivateFileOptions options;
  auto secrets = base::ReadPrivateFile(secrets_path, options);
  if (!secrets) return base::Fail(secrets.error());
  auto decoded = identity::DecodeSecrets(Bytes(secrets->begin(), secrets->end()));
  if (!decoded) return base::Fail(decoded.error());
  id.secrets = std::move(*decoded);
  return id;
}

}  // namespace

// Writes a signed pairing response to --out. The order is: parse and check the switches, load the
// identity, read the request, verify it (unless --foreign-namespace), build the grant and nonce,
// then sign with the fault edits applied.
int PairRespond(const std::vector<std::string>& args) {
  base::FlagSet flags("pair-respond");
  std::string bundle_path, secrets_path, request_path, out_path, profile(pairing::kProfile);
  // The diagnostic grant defaults to true and every other grant to off or empty, so
  // --allow-diagnostic=false is the only way to answer with no grant at all.
  bool diagnostic = true, shell = false, wrong_digest = false, foreign = false;
  std::vector<std::string> roots, targets, actions;
  int64_t nonce_size = 32;
  flags.StringVar(&bundle_path, "bundle", "", "the Agent's bundle file");
  flags.StringVar(&secrets_path, "secrets", "", "the Agent's secrets file");
  flags.StringVar(&request_path, "request", "", "the Admin's request artifact");
  flags.StringVar(&out_path, "out", "", "the response artifact to write");
  flags.BoolVar(&diagnostic, "allow-diagnostic", true, "grant the diagnostic switch");
  flags.BoolVar(&shell, "shell", false, "grant the shell");
  flags.StringListVar(&roots, "file-root", "grant a file root");
  flags.StringListVar(&targets, "tcp-target", "grant an exact TCP target");
  flags.StringListVar(&actions, "privileged-action", "grant a privileged action");
  flags.StringVar(&profile, "profile", profile, "fault: the profile to announce");
  flags.IntVar(&nonce_size, "nonce-size", 32, "fault: the Agent nonce length");
  flags.BoolVar(&wrong_digest, "wrong-request-digest", false, "fault: a request digest off by one bit");
  flags.BoolVar(&foreign, "foreign-namespace", false, "fault: answer as a new Agent of another namespace");
  if (auto st = flags.Parse(args); !st) return Fail(st.error().Text());
  if (bundle_path.empty() || secrets_path.empty() || request_path.empty() || out_path.empty())
    return Fail("--bundle, --secrets, --request and --out are required");
  // Zero is allowed and gives an empty nonce. The upper bound also keeps the later cast to int for
  // RAND_bytes within range.
  if (nonce_size < 0 || nonce_size > 1024) return Fail("--nonce-size out of range");

  auto id = LoadIdentity(bundle_path, secrets_path);
  if (!id) return Fail(id.error().Text());
  pairing::Request request;
  if (auto st = ReadArtifact(request_path, request); !st) return Fail(st.error().Text());
  // With this fault the Agent swaps in a freshly generated identity: same subject ID, Agent role,
  // namespace with "-other" appended. It skips the request checks entirely, because the new
  // identity's digest could never match ExpectedAgentDigest.
  if (foreign) {
    auto other = identity::Generate(id->bundle.SubjectID, identity::kRoleAgent, id->bundle.Namespace + "-other",
                                    std::chrono::nanoseconds(0), std::nullopt);
    if (!other) return Fail(other.error().Text());
    id->bundle = other->bundle;
    id->secrets = other->secrets;
  } else {
    // A real Agent answers only a valid request that names it.
    auto unsigned_bytes = pairing::RequestUnsignedBytes(request);
    if (!unsigned_bytes) return Fail(unsigned_bytes.error().Text());
    if (auto st = identity::VerifyProof(request.Admin, pairing::kContextRequest, *unsigned_bytes, request.Proof); !st)
      return Fail("request proof: " + st.error().Text());
    // The request must carry this exact bundle's digest. A failure to compute the digest is
    // treated the same way as a mismatch.
    auto digest = id->bundle.Digest();
    if (!digest || !pairing::EqualDigest(*digest, request.ExpectedAgentDigest))
      return Fail("the request names another Agent");
  }

  state::Permission granted;
  granted.Diagnostic = diagnostic;
  granted.Shell = shell;
  granted.FileRoots = roots;
  granted.TCPTargets = targets;
  granted.PrivilegedActions = actions;
  // The nonce length comes from --nonce-size. RAND_bytes is skipped for a zero length, so
  // --nonce-size 0 sends an empty nonce instead of failing.
  Bytes nonce(static_cast<size_t>(nonce_size));
  if (!nonce.empty() && RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return Fail("random source");
  // The callback is handed the Response to edit. It sets the announced profile (kProfile unless
  // --profile overrides it), and under --wrong-request-digest it flips the lowest bit of the last
  // RequestDigest byte; an empty digest is left as it is.
  auto response = pairing::testing::SignResponse(request, id->bundle, id->secrets, granted, nonce,
                                                 [&](pairing::Response& r) {
                                                   r.Profile = profile;
                                                   if (wrong_digest && !r.RequestDigest.empty())
                                                     r.RequestDigest.back() ^= 1;
                                                 });
  if (!response) return Fail(response.error().Text());
  if (auto st = WriteArtifact(out_path, *response); !st) return Fail(st.error().Text());
  return 0;
}

// Writes a receipt for a confirmation. All three artifacts are read before any check, so a missing
// or undecodable file fails even with --unchecked.
int PairReceipt(const std::vector<std::string>& args) {
  base::FlagSet flags("pair-receipt");
  std::string bundle_path, secrets_path, request_path, response_path, confirmation_path, out_path;
  bool unchecked = false;
  flags.StringVar(&bundle_path, "bundle", "", "the Agent's bundle file");
  flags.StringVar(&secrets_path, "secrets", "", "the Agent's secrets file");
  flags.StringVar(&request_path, "request", "", "the Admin's request artifact");
  flags.StringVar(&response_path, "response", "", "this Agent's response artifact");
  flags.StringVar(&confirmation_path, "confirmation", "", "the Admin's confirmation artifact");
  flags.StringVar(&out_path, "out", "", "the receipt artifact to write");
  flags.BoolVar(&unchecked, "unchecked", false, "fault: sign without checking the confirmation");
  if (auto st = flags.Parse(args); !st) return Fail(st.error().Text());
  if (bundle_path.empty() || secrets_path.empty() || request_path.empty() || response_path.empty() ||
      confirmation_path.empty() || out_path.empty())
    return Fail("--bundle, --secrets, --request, --response, --confirmation and --out are required");

  auto id = LoadIdentity(bundle_path, secrets_path);
  if (!id) return Fail(id.error().Text());
  pairing::Request request;
  pairing::Response response;
  pairing::Confirmation confirmation;
  if (auto st = ReadArtifact(request_path, request); !st) return Fail(st.error().Text());
  if (auto st = ReadArtifact(response_path, response); !st) return Fail(st.error().Text());
  if (auto st = ReadArtifact(confirmation_path, confirmation); !st) return Fail(st.error().Text());
  // Two checks run in order. First, the confirmation's ResponseDigest must equal the digest of the
  // response file. Second, the Admin key named in the request must have signed the transcript of
  // the request and response digests under the confirmation context.
  if (!unchecked) {
    auto request_digest = pairing::MessageDigest(request);
    auto response_digest = pairing::MessageDigest(response);
    if (!request_digest || !response_digest) return Fail("digest");
    if (!pairing::EqualDigest(confirmation.ResponseDigest, *response_digest))
      return Fail("the confirmation answers another response");
    if (auto st = identity::VerifyProof(request.Admin, pairing::kContextConfirmation,
                                        pairing::Transcript(*request_digest, *response_digest), confirmation.Proof);
        !st)
      return Fail("confirmation proof: " + st.error().Text());
  }
  // Only the secrets are passed to the signer; the loaded bundle is not needed at this step.
  auto receipt = pairing::testing::SignReceipt(response, confirmation, id->secrets);
  if (!receipt) return Fail(receipt.error().Text());
  if (auto st = WriteArtifact(out_path, *receipt); !st) return Fail(st.error().Text());
  return 0;
}

}  // namespace brantel::testagent
