#!/usr/bin/env node
// Test companion application: the local AI-authorization endpoint that the
// ai command calls. Node's own HTTP server (an implementation independent
// of ours) on a Unix socket or on 127.0.0.1, answering POST /v1/call for
// each operation; switches in a mode file make it refuse or misbehave the
// way the tests need. Started and stopped by the test; never listens
// elsewhere.
//
//   node companion.js (--unix PATH | --tcp) --ready-file F --log-file F
//                     [--endpoint-file F] [--mode-file F]
//
// --unix PATH        listen on the Unix socket PATH (mode 0600)
// --tcp              listen on 127.0.0.1 on a free port
// --ready-file F     written once listening: the port (TCP) or "unix"
// --log-file F       one JSON line per request: {method, url, version,
//                    host, content_type, body} (body is the parsed JSON,
//                    or the raw text when it is not JSON), and "refused"
//                    with the reason when the request was not the client's
//                    side of the endpoint protocol
// --endpoint-file F  write the endpoint file there (mode 0600)
// --mode-file F      read before each answer: a JSON object with "mode"
//                    and its parameters (missing file: answer normally)
//
// Every request is checked as the endpoint protocol has the client send
// it: POST of "/v1/call" over HTTP/1.1 with the content type
// "application/json" (else 405, 404, 505, 415), and a body of exactly
// {"code", "request"} in that order, the request's members known, in
// their declared order and none of them empty (else 400). The code then
// decides (GRANTS): an active grant's operation is answered as the mode
// says; a code that is unknown, expired, pending approval or cancelled is
// refused with ok false and that grant's error.
//
// Modes:
//   ok (default)      answer the operation
//   refuse            ok false with {"error": {category, code, message}},
//                     and an approval when "approval" is given
//   status            HTTP "status" with a valid body
//   redirect          302 to "location"
//   oversize          a 200 body of 48 MiB plus one byte
//   raw               the 200 body "body" exactly as given
//   hang              never answer
//   bad-bytes         a download whose "bytes" is one too many
//   bad-digest        a download whose "sha256" is of other content
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');

const SCHEMA = 'brantel.cli/v1';
const DOWNLOAD = Buffer.from('downloaded content\n\x00\xff', 'binary');

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--tcp') { opts.tcp = true; continue; }
    const v = argv[++i];
    if (v === undefined) throw new Error(`missing value for ${a}`);
    switch (a) {
      case '--unix': opts.unix = v; break;
      case '--ready-file': opts.readyFile = v; break;
      case '--log-file': opts.logFile = v; break;
      case '--endpoint-file': opts.endpointFile = v; break;
      case '--mode-file': opts.modeFile = v; break;
      default: throw new Error(`unknown switch ${a}`);
    }
  }
  if (!opts.unix === !opts.tcp) throw new Error('exactly one of --unix and --tcp');
  if (!opts.readyFile || !opts.logFile) throw new Error('--ready-file and --log-file are required');
  return opts;
}

function readMode(opts) {
  if (!opts.modeFile) return { mode: 'ok' };
  try {
    return JSON.parse(fs.readFileSync(opts.modeFile, 'utf8'));
  } catch (e) {
    if (e.code === 'ENOENT') return { mode: 'ok' };
    throw e;
  }
}

// The authorization codes the user created in the application, by state.
const GRANTS = {
  C: { state: 'active', id: 'grant-1' },
  A: { state: 'active', id: 'grant-1' },
  'code-expired': { state: 'expired', id: 'grant-2' },
  'code-pending': { state: 'pending', id: 'grant-3' },
  'code-cancelled': { state: 'cancelled', id: 'grant-4' },
};

// The refusal of each state that is not active (and of unknown codes).
const GRANT_ERRORS = {
  unknown: { code: 'grant_not_found', message: 'authorization code is not known to Pellicor' },
  expired: { code: 'grant_expired', message: 'authorization has expired; create a new one in Pellicor' },
  pending: { code: 'grant_pending', message: 'authorization is waiting for approval in Pellicor' },
  cancelled: { code: 'grant_cancelled', message: 'authorization was cancelled in Pellicor' },
};

// The members of a request in their declared order, each with the check
// of its non-empty value (empty ones are left out by the client).
const isText = (v) => typeof v === 'string' && v.length > 0;
const REQUEST_MEMBERS = [
  ['operation', isText],
  ['instance', isText],
  ['argv', (v) => Array.isArray(v) && v.length > 0 && v.every((a) => typeof a === 'string')],
  ['path', isText],
  ['content', isText],
  ['data', (v) => isText(v) && /^[A-Za-z0-9+/]*={0,2}$/.test(v) && v.length % 4 === 0],
  ['expected_sha256', isText],
  ['overwrite', (v) => v === true],
  ['timeout_seconds', (v) => Number.isInteger(v) && v > 0],
  ['approval_id', isText],
];

// Why a request is not the client's side of the protocol (status and
// reason), or null.
function problemOf(req, parsed) {
  if (req.method !== 'POST') return [405, `method ${req.method}`];
  if (req.url !== '/v1/call') return [404, `path ${req.url}`];
  if (req.httpVersion !== '1.1') return [505, `HTTP/${req.httpVersion}`];
  if (req.headers['content-type'] !== 'application/json') return [415, `content type ${req.headers['content-type']}`];
  const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);
  if (!isObject(parsed)) return [400, 'body is not a JSON object'];
  const keys = Object.keys(parsed).join(',');
  if (keys !== 'code,request') return [400, `body members ${keys}`];
  if (!isText(parsed.code)) return [400, 'code is not a text'];
  if (!isObject(parsed.request)) return [400, 'request is not an object'];
  let at = 0;
  for (const [key, value] of Object.entries(parsed.request)) {
    while (at < REQUEST_MEMBERS.length && REQUEST_MEMBERS[at][0] !== key) at++;
    if (at === REQUEST_MEMBERS.length) return [400, `request member ${key} unknown or out of order`];
    if (!REQUEST_MEMBERS[at][1](value)) return [400, `request member ${key} empty or malformed`];
    at++;
  }
  if (!('operation' in parsed.request)) return [400, 'request has no operation'];
  return null;
}

function sha256(buf) {
  return crypto.createHash('sha256').update(buf).digest('hex');
}

// The result of each operation, made from the request.
function resultFor(req, mode) {
  switch (req.operation) {
    case 'devices':
      return { devices: [{ instance: 'dev-1', name: 'Build <box>', online: true }] };
    case 'inspect':
      return { instance: req.instance, reachable: true };
    case 'exec':
      return { exit_code: 0, stdout: req.argv.join(' ') + '\n' };
    case 'file.list':
      return { path: req.path, entries: [{ name: 'a.txt', size: 3 }] };
    case 'file.read':
      return { path: req.path, content: 'remote text\n' };
    case 'file.write': {
      const content = Buffer.from(req.content, 'utf8');
      return { path: req.path, bytes: content.length, sha256: sha256(content) };
    }
    case 'file.upload': {
      const data = Buffer.from(req.data, 'base64');
      return { path: req.path, bytes: data.length, sha256: sha256(data), overwrite: !!req.overwrite };
    }
    case 'file.download': {
      const out = { data: DOWNLOAD.toString('base64'), bytes: DOWNLOAD.length, sha256: sha256(DOWNLOAD) };
      if (mode.mode === 'bad-bytes') out.bytes += 1;
      if (mode.mode === 'bad-digest') out.sha256 = sha256(Buffer.from('other'));
      return out;
    }
    default:
      return null;
  }
}

function device(req) {
  if (!req.instance) return undefined;
  return { subject: 'agent-subject', instance: req.instance, name: 'Build box', binding: 'b'.repeat(64) };
}

function answer(code, req, mode) {
  const body = { schema: SCHEMA, ok: true, operation: req.operation };
  const dev = device(req);
  if (dev) body.device = dev;
  const grant = GRANTS[code];
  if (grant) body.grant_id = grant.id;
  if (!grant || grant.state !== 'active') {
    body.ok = false;
    body.error = { category: 'authorization', ...GRANT_ERRORS[grant ? grant.state : 'unknown'], retryable: false };
    return body;
  }
  if (mode.mode === 'refuse') {
    body.ok = false;
    body.error = {
      category: mode.category || 'authorization',
      code: mode.code || 'approval_required',
      message: mode.message || 'approval required in Pellicor',
      retryable: false,
    };
    if (mode.approval) {
      body.approval = {
        id: mode.approval, grant_id: 'grant-1', grant_name: 'Build grant', instance: req.instance || '',
        device_name: 'Build box', operation: req.operation, timeout_seconds: req.timeout_seconds || 0,
        digest: 'd'.repeat(64), expires_at: '2030-01-02T03:04:05Z', status: 'pending',
      };
      if (req.argv) body.approval.argv = req.argv;
    }
    return body;
  }
  body.result = resultFor(req, mode);
  return body;
}

function log(opts, entry) {
  fs.appendFileSync(opts.logFile, JSON.stringify(entry) + '\n');
}

function serve(opts, req, res, text) {
  let parsed;
  try { parsed = JSON.parse(text); } catch { parsed = text; }
  const problem = problemOf(req, parsed);
  const entry = {
    method: req.method, url: req.url, version: req.httpVersion, host: req.headers.host || '',
    content_type: req.headers['content-type'] || '', body: parsed,
  };
  if (problem) entry.refused = problem[1];
  log(opts, entry);
  const mode = readMode(opts);
  const send = (status, body, headers = {}) => {
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), ...headers });
    res.end(body);
  };
  if (problem) return send(problem[0], JSON.stringify({ error: problem[1] }));
  switch (mode.mode) {
    case 'hang':
      return;
    case 'redirect':
      return send(302, '', { Location: mode.location || 'http://127.0.0.1:1/v1/call' });
    case 'oversize': {
      const big = Buffer.alloc(48 * 1024 * 1024 + 1, 0x20);
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': big.length });
      return res.end(big);
    }
    case 'raw':
      return send(200, mode.body);
    default:
      break;
  }
  send(mode.mode === 'status' ? mode.status : 200, JSON.stringify(answer(parsed.code, parsed.request, mode)));
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => serve(opts, req, res, Buffer.concat(chunks).toString('utf8')));
  });
  const ready = () => {
    let endpoint;
    if (opts.unix) {
      fs.chmodSync(opts.unix, 0o600);
      endpoint = { network: 'unix', address: opts.unix };
    } else {
      endpoint = { network: 'tcp', address: `127.0.0.1:${server.address().port}` };
    }
    if (opts.endpointFile) {
      fs.writeFileSync(opts.endpointFile + '.tmp', JSON.stringify(endpoint), { mode: 0o600 });
      fs.renameSync(opts.endpointFile + '.tmp', opts.endpointFile);
    }
    fs.writeFileSync(opts.readyFile + '.tmp', opts.unix ? 'unix' : String(server.address().port));
    fs.renameSync(opts.readyFile + '.tmp', opts.readyFile);
  };
  if (opts.unix) {
    const old = process.umask(0o177);
    server.listen(opts.unix, () => { process.umask(old); ready(); });
  } else {
    server.listen(0, '127.0.0.1', ready);
  }
  const stop = () => {
    server.close(() => process.exit(0));
    server.closeAllConnections();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main();
