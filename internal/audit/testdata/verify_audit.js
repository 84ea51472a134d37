// An independent verifier of an audit log directory, written from the
// format's description only: the rotation head, every segment and the live
// log; for each line the key order, the canonical CBOR of the signed
// fields, the SHA-256, the chain and the Ed25519 signatures.
//
// usage: node verify_audit.js <node_modules> <log path>
// Prints one JSON summary line and exits 0, or prints the failure and
// exits 1.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const cbor = require(path.join(process.argv[2], 'cbor'));
const logPath = process.argv[3];

// JSON key, CBOR key, kind, left out when empty.
const FIELDS = [
  ['version', 1, 'uint', false],
  ['sequence', 2, 'uint', false],
  ['time', 3, 'text', false],
  ['type', 4, 'text', false],
  ['session_id', 5, 'text', true],
  ['request_id', 6, 'text', true],
  ['actor_subject', 7, 'text', false],
  ['actor_instance', 8, 'text', false],
  ['agent_subject', 9, 'text', false],
  ['agent_instance', 10, 'text', false],
  ['result', 11, 'text', false],
  ['reason_code', 12, 'text', true],
  ['previous_hash', 13, 'text', false],
  ['public_key', 14, 'text', false],
  ['hash', 15, 'text', false],
  ['signature', 16, 'text', false],
  ['policy_version', 17, 'text', true],
  ['bytes', 18, 'uint', true],
  ['authorization_kind', 19, 'text', true],
  ['authorization_id', 20, 'text', true],
  ['issuer_subject', 21, 'text', true],
  ['issuer_instance', 22, 'text', true],
  ['action', 23, 'text', true],
  ['resource', 24, 'text', true],
];

const ENTRY_LABEL = Buffer.from('Brantel audit v1\0', 'latin1');
const HEAD_LABEL = Buffer.from('Brantel audit rotation v1\0', 'latin1');

function fail(msg) {
  process.stdout.write('FAIL ' + msg + '\n');
  process.exit(1);
}

function rawB64(text, bytes, what) {
  if (typeof text !== 'string' || text.includes('=') || !/^[A-Za-z0-9+/]*$/.test(text)) fail(what + ' is not unpadded base64');
  const buf = Buffer.from(text, 'base64');
  if (buf.length !== bytes) fail(what + ' has ' + buf.length + ' bytes');
  return buf;
}

let publicKey = null;
let publicKeyText = null;
function keyOf(text) {
  if (publicKeyText === null) {
    const raw = rawB64(text, 32, 'public key');
    publicKey = crypto.createPublicKey({ key: { kty: 'OKP', crv: 'Ed25519', x: raw.toString('base64url') }, format: 'jwk' });
    publicKeyText = text;
  }
  if (text !== publicKeyText) fail('public key changes');
  return publicKey;
}

function checkLine(line, seq, prev) {
  const e = JSON.parse(line);
  const keys = Object.keys(e);
  const order = FIELDS.map((f) => f[0]).filter((k) => keys.includes(k));
  if (keys.join(',') !== order.join(',')) fail(`sequence ${seq}: keys ${keys} not in order`);
  const signed = new Map();
  for (const [name, key, kind, omit] of FIELDS) {
    if (key === 15 || key === 16) continue;
    const v = e[name];
    if (v === undefined) {
      if (!omit) fail(`sequence ${seq}: ${name} missing`);
      continue;
    }
    if (kind === 'uint' ? !Number.isSafeInteger(v) || v < 0 : typeof v !== 'string') fail(`sequence ${seq}: ${name} has the wrong type`);
    if (omit && (v === '' || v === 0)) fail(`sequence ${seq}: empty ${name} written`);
    signed.set(key, v);
  }
  if (e.version !== 1) fail(`sequence ${seq}: version ${e.version}`);
  if (e.sequence !== seq) fail(`expected sequence ${seq}, got ${e.sequence}`);
  if (e.previous_hash !== prev) fail(`sequence ${seq}: previous hash breaks the chain`);
  if (!/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z$/.test(e.time)) fail(`sequence ${seq}: time ${e.time}`);
  const digest = crypto.createHash('sha256').update(cbor.encodeCanonical(signed)).digest();
  if (e.hash !== digest.toString('hex')) fail(`sequence ${seq}: hash differs`);
  const sig = rawB64(e.signature, 64, 'signature');
  if (!crypto.verify(null, Buffer.concat([ENTRY_LABEL, digest]), keyOf(e.public_key), sig)) fail(`sequence ${seq}: bad signature`);
  return e.hash;
}

function scan(file, state) {
  const text = fs.readFileSync(file, 'utf8');
  if (text.length > 0 && !text.endsWith('\n')) fail(file + ' does not end with a line feed');
  const lines = text.split('\n');
  lines.pop();
  for (const line of lines) {
    state.seq += 1;
    state.prev = checkLine(line, state.seq, state.prev);
  }
  return lines.length;
}

const state = { seq: 0, prev: '0'.repeat(64) };
const headFile = logPath + '.rotation.json';
let segments = 0;
let head = null;
if (fs.existsSync(headFile)) {
  const text = fs.readFileSync(headFile, 'utf8');
  head = JSON.parse(text);
  if (Object.keys(head).join(',') !== 'version,segments,sequence,hash,signature') fail('head keys ' + Object.keys(head));
  if (head.version !== 1 || !(head.segments >= 1) || !(head.sequence >= head.segments)) fail('head boundary');
  segments = head.segments;
}
for (let i = 1; i <= segments; i++) {
  const name = logPath + '.segment-' + String(i).padStart(20, '0');
  if (scan(name, state) === 0) fail('empty segment ' + i);
}
if (head) {
  if (state.seq !== head.sequence || state.prev !== head.hash) fail('head does not match the end of the last segment');
  const unsigned = JSON.stringify({ version: head.version, segments: head.segments, sequence: head.sequence, hash: head.hash });
  const payload = Buffer.concat([HEAD_LABEL, Buffer.from(unsigned, 'utf8')]);
  if (!crypto.verify(null, payload, publicKey, rawB64(head.signature, 64, 'head signature'))) fail('bad head signature');
}
if (fs.existsSync(logPath)) scan(logPath, state);
const dirEntries = fs.readdirSync(path.dirname(logPath));
const base = path.basename(logPath) + '.segment-';
const segmentFiles = dirEntries.filter((n) => n.startsWith(base)).length;
if (segmentFiles !== segments) fail(`${segmentFiles} segment files for ${segments} in the head`);
process.stdout.write(JSON.stringify({ entries: state.seq, segments, last_hash: state.prev }) + '\n');
