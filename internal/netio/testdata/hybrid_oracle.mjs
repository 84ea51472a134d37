// Independent X25519MLKEM768 computation: @noble/post-quantum ML-KEM-768 and
// node:crypto X25519. Usage:
//   node hybrid_oracle.mjs <node_modules> <kem seed 64 hex> <client x25519 32 hex> <m 32 hex> <server x25519 32 hex>
// Prints one JSON object with the client share, server share and both
// sides' secrets in hex.
import { pathToFileURL } from 'node:url';
import crypto from 'node:crypto';
import path from 'node:path';

const [modules, seedHex, clientXHex, mHex, serverXHex] = process.argv.slice(2);
const { ml_kem768 } = await import(pathToFileURL(path.join(modules, '@noble/post-quantum/ml-kem.js')).href);

const hex = (b) => Buffer.from(b).toString('hex');
const bytes = (h) => Uint8Array.from(Buffer.from(h, 'hex'));

const pkcs8Prefix = Buffer.from('302e020100300506032b656e04220420', 'hex');
const spkiPrefix = Buffer.from('302a300506032b656e032100', 'hex');
const x25519Private = (raw) =>
  crypto.createPrivateKey({ key: Buffer.concat([pkcs8Prefix, Buffer.from(raw)]), format: 'der', type: 'pkcs8' });
const x25519PublicRaw = (priv) => crypto.createPublicKey(priv).export({ format: 'der', type: 'spki' }).subarray(12);
const x25519Public = (raw) =>
  crypto.createPublicKey({ key: Buffer.concat([spkiPrefix, Buffer.from(raw)]), format: 'der', type: 'spki' });

const kem = ml_kem768.keygen(bytes(seedHex));
const clientX = x25519Private(bytes(clientXHex));
const clientShare = Buffer.concat([Buffer.from(kem.publicKey), x25519PublicRaw(clientX)]);

const enc = ml_kem768.encapsulate(kem.publicKey, bytes(mHex));
const serverX = x25519Private(bytes(serverXHex));
const serverShare = Buffer.concat([Buffer.from(enc.cipherText), x25519PublicRaw(serverX)]);
const serverSecret = Buffer.concat([
  Buffer.from(enc.sharedSecret),
  crypto.diffieHellman({ privateKey: serverX, publicKey: x25519Public(clientShare.subarray(1184)) }),
]);
const clientSecret = Buffer.concat([
  Buffer.from(ml_kem768.decapsulate(serverShare.subarray(0, 1088), kem.secretKey)),
  crypto.diffieHellman({ privateKey: clientX, publicKey: x25519Public(serverShare.subarray(1088)) }),
]);
console.log(JSON.stringify({
  client_share: hex(clientShare),
  server_share: hex(serverShare),
  server_secret: hex(serverSecret),
  client_secret: hex(clientSecret),
}));
