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
// --log-file F       one JSON line per request: {method, url, host,
//                    content_type, body} (body is the parsed JSON, or the
//                    raw text when it is not JSON)
// --endpoint-file F  write the endpoint file there (mode 0600)
// --mode-file F      read before each answer: a JSON object with "mode"
//                    and its parameters (missing file: answer normally)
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

function answer(req, mode) {
  const body = { schema: SCHEMA, ok: true, operation: req.operation };
  const dev = device(req);
  if (dev) body.device = dev;
  body.grant_id = 'grant-1';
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
  log(opts, {
    method: req.method, url: req.url, host: req.headers.host || '',
    content_type: req.headers['content-type'] || '', body: parsed,
  });
  const mode = readMode(opts);
  const send = (status, body, headers = {}) => {
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), ...headers });
    res.end(body);
  };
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
  const request = typeof parsed === 'object' && parsed && parsed.request ? parsed.request : {};
  send(mode.mode === 'status' ? mode.status : 200, JSON.stringify(answer(request, mode)));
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
