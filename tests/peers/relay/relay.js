#!/usr/bin/env node
// Test relay: a WebSocket server over TLS on 127.0.0.1 that joins one
// waiting "admin" and one waiting "agent" per route, tells both with the
// paired marker, then copies binary messages between them; a paired pair
// frees the route for the next one. Switches make it misbehave the way
// the tests need. Started and stopped by the test; it listens elsewhere
// only inside a network namespace that the test made (--listen).
//
//   node relay.js --cert F --key F --port-file F --token T [switches]
//
// Switches:
//   --log-file F          append one JSON line per upgrade request seen and
//                         one per WebSocket closed ({close, reason, route, role})
//   --refuse-status N     answer every upgrade with HTTP N
//   --no-subprotocol      upgrade without choosing a subprotocol
//   --split-marker        send the marker as two messages of 9 bytes
//   --bad-marker          send "Brantel-Paired-v2\n" instead
//   --after-marker TEXT   send TEXT in the marker's message, after it
//   --echo                pair every admin at once with a built-in peer
//                         that sends back what it receives
//   --listen-delay-ms N   write the port at once, but listen only after N ms
//                         (connections are refused meanwhile)
//   --listen-on-signal    write the port at once, but listen only on SIGUSR1;
//                         PORTFILE.listening appears once it listens
//   --listen ADDRESS      listen there instead of 127.0.0.1 (an address of a
//                         test's own network namespace)
'use strict';

const fs = require('node:fs');
const https = require('node:https');
const net = require('node:net');
const { WebSocketServer } = require('ws');

const MARKER = Buffer.from('Brantel-Paired-v1\n');
const BAD_MARKER = Buffer.from('Brantel-Paired-v2\n');
const SUBPROTOCOL = 'brantel-relay-v1';

function parseArgs(argv) {
  const opts = { listenDelayMs: 0, listen: '127.0.0.1' };
  const flags = new Set(['--no-subprotocol', '--split-marker', '--bad-marker', '--echo', '--listen-on-signal']);
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (flags.has(a)) {
      opts[a.slice(2)] = true;
      continue;
    }
    const v = argv[++i];
    if (v === undefined) throw new Error(`missing value for ${a}`);
    switch (a) {
      case '--cert': opts.cert = v; break;
      case '--key': opts.key = v; break;
      case '--port-file': opts.portFile = v; break;
      case '--token': opts.token = v; break;
      case '--log-file': opts.logFile = v; break;
      case '--refuse-status': opts.refuseStatus = Number(v); break;
      case '--after-marker': opts.afterMarker = v; break;
      case '--listen-delay-ms': opts.listenDelayMs = Number(v); break;
      case '--listen': opts.listen = v; break;
      default: throw new Error(`unknown switch ${a}`);
    }
  }
  for (const k of ['cert', 'key', 'portFile', 'token']) {
    if (!opts[k]) throw new Error(`--${k.replace(/[A-Z]/g, (c) => '-' + c.toLowerCase())} is required`);
  }
  return opts;
}

const opts = parseArgs(process.argv.slice(2));

function log(entry) {
  if (opts.logFile) fs.appendFileSync(opts.logFile, JSON.stringify(entry) + '\n');
}

function refuse(socket, status, text) {
  const body = text + '\n';
  socket.end(
    `HTTP/1.1 ${status} ${text}\r\nContent-Type: text/plain\r\n` +
      `Content-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`,
  );
}

// route -> { admin: ws | undefined, agent: ws | undefined }
const routes = new Map();

function sendMarker(ws) {
  const marker = opts['bad-marker'] ? BAD_MARKER : MARKER;
  const after = opts.afterMarker ? Buffer.from(opts.afterMarker) : Buffer.alloc(0);
  if (opts['split-marker']) {
    ws.send(marker.subarray(0, 9), { binary: true });
    ws.send(Buffer.concat([marker.subarray(9), after]), { binary: true });
  } else {
    ws.send(Buffer.concat([marker, after]), { binary: true });
  }
}

function join(ws, route, role) {
  if (opts.echo && role === 'admin') {
    sendMarker(ws);
    ws.on('message', (data) => ws.send(data, { binary: true }));
    return;
  }
  let slot = routes.get(route);
  if (!slot) {
    slot = {};
    routes.set(route, slot);
  }
  slot[role] = ws;
  ws.on('close', () => {
    if (slot[role] === ws) delete slot[role];
    if (ws.paired) ws.paired.close(1000, 'peer left');
    if (!slot.admin && !slot.agent && routes.get(route) === slot) routes.delete(route);
  });
  if (slot.admin && slot.agent) {
    const a = slot.admin;
    const b = slot.agent;
    a.paired = b;
    b.paired = a;
    // A paired pair leaves the route free, so that the next Admin and Agent
    // can meet there while this pair goes on.
    delete slot.admin;
    delete slot.agent;
    routes.delete(route);
    a.on('message', (data) => b.readyState === b.OPEN && b.send(data, { binary: true }));
    b.on('message', (data) => a.readyState === a.OPEN && a.send(data, { binary: true }));
    sendMarker(a);
    sendMarker(b);
  }
}

const wss = new WebSocketServer({
  noServer: true,
  perMessageDeflate: false,
  handleProtocols: (protocols) => (opts['no-subprotocol'] || !protocols.has(SUBPROTOCOL) ? false : SUBPROTOCOL),
});

const server = https.createServer({
  cert: fs.readFileSync(opts.cert),
  key: fs.readFileSync(opts.key),
  minVersion: 'TLSv1.3',
});
server.on('request', (req, res) => {
  res.writeHead(426, { 'Content-Type': 'text/plain' });
  res.end('upgrade required\n');
});
server.on('upgrade', (req, socket, head) => {
  socket.on('error', () => {});
  const h = req.headers;
  log({
    method: req.method,
    url: req.url,
    host: h.host,
    authorization: h.authorization,
    route: h['x-brantel-route'],
    role: h['x-brantel-role'],
    protocol: h['sec-websocket-protocol'],
    extensions: h['sec-websocket-extensions'],
    version: h['sec-websocket-version'],
  });
  if (opts.refuseStatus) return refuse(socket, opts.refuseStatus, 'Refused');
  if (req.url !== '/v1/connect') return refuse(socket, 404, 'Not Found');
  if (h.authorization !== `Bearer ${opts.token}`) return refuse(socket, 401, 'Unauthorized');
  const route = h['x-brantel-route'];
  const role = h['x-brantel-role'];
  if (!route) return refuse(socket, 400, 'Bad Request');
  if (role !== 'admin' && role !== 'agent') return refuse(socket, 403, 'Forbidden');
  const slot = routes.get(route);
  if (slot && slot[role]) return refuse(socket, 409, 'Conflict');
  wss.handleUpgrade(req, socket, head, (ws) => {
    ws.on('error', () => {});
    ws.on('close', (code, reason) => log({ close: code, reason: reason.toString(), route, role }));
    join(ws, route, role);
  });
});

function writePort(port) {
  // Atomically, so the test never reads half a number.
  fs.writeFileSync(opts.portFile + '.tmp', String(port));
  fs.renameSync(opts.portFile + '.tmp', opts.portFile);
}

function listen(port) {
  server.listen(port, opts.listen, () => {
    if (!port) writePort(server.address().port);
    else fs.writeFileSync(opts.portFile + '.listening', '');
  });
}

if (opts.listenDelayMs > 0 || opts['listen-on-signal']) {
  // Take a free port, give it back, name it, and listen on it only later.
  const probe = net.createServer();
  probe.listen(0, opts.listen, () => {
    const port = probe.address().port;
    probe.close(() => {
      // The handler comes first: SIGUSR1 would otherwise start the inspector.
      // A handler alone does not keep node running; the timer does.
      if (opts['listen-on-signal']) {
        const waiting = setInterval(() => {}, 1 << 30);
        process.once('SIGUSR1', () => {
          clearInterval(waiting);
          listen(port);
        });
      }
      writePort(port);
      if (!opts['listen-on-signal']) setTimeout(() => listen(port), opts.listenDelayMs);
    });
  });
} else {
  listen(0);
}

for (const sig of ['SIGTERM', 'SIGINT']) {
  process.on(sig, () => process.exit(0));
}

// A test that dies without stopping its relay (a crash, a time-out kill)
// must not leave the relay running: end once the starting process is gone.
const parentPid = process.ppid;
setInterval(() => {
  try {
    process.kill(parentPid, 0);
  } catch (err) {
    if (err.code === 'ESRCH') process.exit(0);
  }
}, 1000).unref();
