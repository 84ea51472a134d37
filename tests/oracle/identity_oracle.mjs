// Independent check of identity bundles, hybrid proofs and ML-DSA-65 keys
// made by our code. Everything here is recomputed with other
// implementations: the npm "cbor" package for decoding and canonical
// re-encoding, node:crypto for SHA-256, Ed25519 and X.509, and
// @noble/post-quantum for ML-DSA-65.
//
// Usage: node identity_oracle.mjs <node_modules> <job.json>
// The job names files and values; the answer, on standard output, is one
// JSON document of findings. The caller decides what must hold.
import { createHash, createPublicKey, verify, X509Certificate } from 'node:crypto';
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
const fromHex = (s) => Buffer.from(s, 'hex');

// Exactly one CBOR item, with nothing after it.
function decodeOne(bytes) {
  const items = cbor.decodeAllSync(bytes);
  if (items.length !== 1) throw new Error(`expected one CBOR item, got ${items.length}`);
  return items[0];
}

function keyID(algorithm, key) {
  return hex(sha256('brantel/key-id/v1\0', algorithm, [0], key).subarray(0, 16));
}

function derOID(text) {
  const arcs = text.split('.').map(Number);
  const out = [40 * arcs[0] + arcs[1]];
  for (const arc of arcs.slice(2)) {
    const groups = [];
    let v = arc;
    do {
      groups.unshift(v & 0x7f);
      v = Math.floor(v / 128);
    } while (v > 0);
    for (let i = 0; i < groups.length - 1; i++) groups[i] |= 0x80;
    out.push(...groups);
  }
  return Buffer.from([0x06, out.length, ...out]);
}

// The content of the extension value of `oid`: OID, optional critical
// flag, then an OCTET STRING (short length form is enough here).
function extensionValue(der, oid) {
  const tag = derOID(oid);
  const at = der.indexOf(tag);
  if (at < 0) return null;
  let p = at + tag.length;
  if (der[p] === 0x01) p += 2 + der[p + 1];
  if (der[p] !== 0x04) return null;
  let len = der[p + 1];
  p += 2;
  if (len & 0x80) {
    const n = len & 0x7f;
    len = 0;
    for (let i = 0; i < n; i++) len = len * 256 + der[p + i];
    p += n;
  }
  // The value is wrapped in one more OCTET STRING only if the writer did so:
  // report the content exactly.
  return der.subarray(p, p + len);
}

function ed25519Key(raw) {
  return createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: Buffer.from(raw).toString('base64url') }, format: 'jwk' });
}

function checkBundle(bytes) {
  const m = decodeOne(bytes);
  if (!(m instanceof Map)) throw new Error('bundle is not a map with integer keys');
  const core = new Map([...m].filter(([k]) => k >= 1 && k <= 10));
  const keys = m.get(10).map((k) => ({
    family: k.get(1), algorithm: k.get(2), purpose: k.get(3), key_id: k.get(4), bytes: k.get(5),
  }));
  const ed = keys.find((k) => k.family === 'classical' && k.algorithm === 'Ed25519' && k.purpose === 'identity-signing');
  const pq = keys.find((k) => k.family === 'post-quantum' && k.algorithm === 'ML-DSA-65' && k.purpose === 'identity-signing');
  const subject = m.get(2), role = m.get(3), instance = m.get(5);
  const serverName = `${hex(sha256(subject, [0], role, [0], instance).subarray(0, 12))}.${role}.brantel.invalid`;

  const der = m.get(11);
  const cert = new X509Certificate(der);
  const certKey = cert.publicKey.export({ format: 'jwk' });
  const digestExt = extensionValue(der, '1.3.6.1.4.1.57264.1.1');
  const cn = cert.subject.split('\n').filter((l) => l.startsWith('CN=')).map((l) => l.slice(3));
  return {
    map_keys: [...m.keys()],
    canonical: hex(cbor.Encoder.encodeCanonical(m)) === hex(bytes),
    digest: hex(sha256(bytes)),
    core_digest: hex(sha256(cbor.Encoder.encodeCanonical(core))),
    version: m.get(1),
    subject,
    role,
    keyset_epoch: m.get(7),
    key_ids_ok: keys.every((k) => k.key_id === keyID(k.algorithm, k.bytes)),
    key_ids: keys.map((k) => k.key_id),
    ed25519_key: ed ? hex(ed.bytes) : null,
    mldsa_key_sha256: pq ? hex(sha256(pq.bytes)) : null,
    server_name: serverName,
    cert: {
      self_signed: cert.verify(cert.publicKey),
      key_type: cert.publicKey.asymmetricKeyType,
      key_matches: ed != null && certKey.x === Buffer.from(ed.bytes).toString('base64url'),
      ca: cert.ca,
      subject: cert.subject,
      issuer: cert.issuer,
      common_names: cn,
      subject_alt_name: cert.subjectAltName,
      extended_key_usage: cert.keyUsage,
      not_before: Date.parse(cert.validFrom) / 1000,
      not_after: Date.parse(cert.validTo) / 1000,
      core_digest_extension: digestExt ? hex(digestExt) : null,
    },
    _ed: ed, _pq: pq,
  };
}

function checkProof(bundle, bytes, context, message) {
  const p = decodeOne(bytes);
  const sigs = p.get(3).map((s) => ({ algorithm: s.get(1), key_id: s.get(2), bytes: s.get(3) }));
  const domain = Buffer.concat([Buffer.from('Brantel identity proof v1\0'), Buffer.from(context), Buffer.from([0]), message]);
  const out = { policy: p.get(1), context: p.get(2), algorithms: sigs.map((s) => s.algorithm), ed25519: false, mldsa: false, key_ids_ok: true };
  for (const s of sigs) {
    if (s.algorithm === 'Ed25519') {
      out.key_ids_ok &&= s.key_id === bundle._ed.key_id;
      out.ed25519 = s.bytes.length === 64 && verify(null, domain, ed25519Key(bundle._ed.bytes), s.bytes);
    } else if (s.algorithm === 'ML-DSA-65') {
      out.key_ids_ok &&= s.key_id === bundle._pq.key_id;
      out.mldsa = ml_dsa65.verify(s.bytes, message, bundle._pq.bytes, { context: Buffer.from(context) });
    }
  }
  return out;
}

const result = {};
if (job.bundle) {
  const bundle = checkBundle(readFileSync(job.bundle));
  result.proofs = (job.proofs || []).map((p) => checkProof(bundle, readFileSync(p.file), p.context, fromHex(p.message)));
  delete bundle._ed;
  delete bundle._pq;
  result.bundle = bundle;
}
result.mldsa = (job.mldsa || []).map((t) => {
  const kp = ml_dsa65.keygen(fromHex(t.seed));
  const message = fromHex(t.message);
  const context = Buffer.from(t.context);
  return {
    public_key: hex(kp.publicKey),
    secret_key_sha256: hex(sha256(kp.secretKey)),
    ours_verifies: ml_dsa65.verify(fromHex(t.signature), message, kp.publicKey, { context }),
    noble_signature: hex(ml_dsa65.sign(message, kp.secretKey, { context })),
  };
});
process.stdout.write(JSON.stringify(result) + '\n');
