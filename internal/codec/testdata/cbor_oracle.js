// Independent check of our canonical encoding: each input line is the hex
// of a document our encoder wrote; the line written back is the hex of the
// same document decoded and canonically re-encoded by the npm "cbor"
// package, or "error: ..." when that package refuses it.
'use strict';
const cbor = require('cbor');
const lines = require('fs').readFileSync(0, 'utf8').split('\n').filter((l) => l.length > 0);
for (const line of lines) {
  try {
    const value = cbor.decodeFirstSync(Buffer.from(line, 'hex'), { extendedResults: false });
    process.stdout.write(cbor.Encoder.encodeCanonical(value).toString('hex') + '\n');
  } catch (e) {
    process.stdout.write('error: ' + e.message.replace(/\n/g, ' ') + '\n');
  }
}
