// Independent check of one pairing chain (request, response, confirmation,
// receipt) and one delegation (grant and revocation) made by our code.
// Everything is recomputed here from the decoded artifacts: canonical
// re-encoding with the npm "cbor" package, SHA-256 digests, the pairing
// transcript, and both signatures of every proof (node:crypto for Ed25519,
// @noble/post-quantum for ML-DSA-65).
//
// Usage: node trust_oracle.mjs <node_modules> <job.json>
// The job names the artifact files; the answer, on standard output, is one
// JSON document of findings. The caller decides what must hold.
import { createHash, createPublicKey, verify } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [nodeModules, jobPath] = process.argv.slice(2);
const require = createRequire(import.meta.url);
const cbor = require(path.join(nodeModules, 'cbor'));
const { ml_dsa65 } = await import(pathToFileURL(path.join(nodeModules, '@noble/post-quantum/ml-dsa.js')).href);

const job = JSON.parse(readFileSync(jobPath, 'utf8'));
const sha256 = (...parts) => createHash('sha256').update(Buffer.concat(parts.map((p) => Buffer.from(p)))).digest();
const hex = (b) => Buffer.from(b).toString('hex');
const canonical = (v) => cbor.Encoder.encodeCanonical(v);

function decodeOne(bytes) {
  const items = cbor.decodeAllSync(bytes);
  if (items.length !== 1) throw new Error(`expected one CBOR item, got ${items.length}`);
  return items[0];
}

function read(file) {
  const bytes = readFileSync(file);
  const value = decodeOne(bytes);
  return { bytes, value, canonical: hex(canonical(value)) === hex(bytes) };
}

const without = (m, key) => new Map([...m].filter(([k]) => k !== key));

// "Brantel pairing transcript v1" NUL, then each part with its 8-byte
// big-endian length.
function transcript(a, b) {
  const parts = [Buffer.from('Brantel pairing transcript v1\0')];
  for (const p of [a, b]) {
    const len = Buffer.alloc(8);
    len.writeBigUInt64BE(BigInt(p.length));
    parts.push(len, Buffer.from(p));
  }
  return sha256(...parts);
}

function checkProof(bundle, proof, context, message) {
  const keys = bundle.get(10).map((k) => ({ algorithm: k.get(2), key_id: k.get(4), bytes: k.get(5) }));
  const ed = keys.find((k) => k.algorithm === 'Ed25519');
  const pq = keys.find((k) => k.algorithm === 'ML-DSA-65');
  const domain = Buffer.concat([Buffer.from('Brantel identity proof v1\0'), Buffer.from(context), Buffer.from([0]), message]);
  const edKey = createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(ed.bytes).toString('base64url') }, format: 'jwk' });
  const out = { policy: proof.get(1), context: proof.get(2), ed25519: false, mldsa: false, key_ids_ok: true };
  for (const s of proof.get(3)) {
    const alg = s.get(1), kid = s.get(2), sig = s.get(3);
    if (alg === 'Ed25519') {
      out.key_ids_ok &&= kid === ed.key_id;
      out.ed25519 = sig.length === 64 && verify(null, domain, edKey, sig);
    } else if (alg === 'ML-DSA-65') {
      out.key_ids_ok &&= kid === pq.key_id;
      out.mldsa = ml_dsa65.verify(sig, message, pq.bytes, { context: Buffer.from(context) });
    }
  }
  out.context_ok = out.context === context;
  return out;
}

const result = {};
if (job.pairing) {
  const req = read(job.pairing.request), resp = read(job.pairing.response);
  const conf = read(job.pairing.confirmation), rcpt = read(job.pairing.receipt);
  const admin = req.value.get(5), agent = resp.value.get(3);
  const reqDigest = sha256(canonical(req.value));
  const respDigest = sha256(canonical(resp.value));
  const confDigest = sha256(canonical(conf.value));
  result.pairing = {
    canonical: [req, resp, conf, rcpt].map((a) => a.canonical),
    expected_agent_digest_ok: hex(req.value.get(6)) === hex(sha256(canonical(agent))),
    request_digest_ok: hex(resp.value.get(2)) === hex(reqDigest),
    response_digest_ok: hex(conf.value.get(2)) === hex(respDigest),
    confirmation_digest_ok: hex(rcpt.value.get(2)) === hex(confDigest),
    window: req.value.get(4) - req.value.get(3),
    profile: resp.value.get(5),
    proofs: [
      checkProof(admin, req.value.get(8), 'brantel/pairing/request/v1', canonical(without(req.value, 8))),
      checkProof(agent, resp.value.get(7), 'brantel/pairing/response/v1',
        transcript(reqDigest, canonical(without(resp.value, 7)))),
      checkProof(admin, conf.value.get(3), 'brantel/pairing/confirmation/v1', transcript(reqDigest, respDigest)),
      checkProof(agent, rcpt.value.get(3), 'brantel/pairing/receipt/v1', transcript(respDigest, confDigest)),
    ],
  };
}
if (job.delegation) {
  const grant = read(job.delegation.grant), rev = read(job.delegation.revocation);
  const g = grant.value.get(1), r = rev.value.get(1);
  const issuer = g.get(3);
  result.delegation = {
    canonical: [grant.canonical, rev.canonical],
    grant_id: g.get(2),
    revoked_grant_id: r.get(2),
    grant_digest_ok: hex(r.get(3)) === hex(sha256(canonical(grant.value))),
    permissions: g.get(6),
    proofs: [
      checkProof(issuer, grant.value.get(2), 'brantel/authorization/delegation/v1', canonical(g)),
      checkProof(issuer, rev.value.get(2), 'brantel/authorization/revocation/v1', canonical(r)),
    ],
  };
}
process.stdout.write(JSON.stringify(result) + '\n');
