// A stand-in relay service for the relay client's tests, on 127.0.0.1 only.
//   node relay.js <folder>
// Makes a test CA and a certificate for localhost / 127.0.0.1 in <folder> with
// openssl (ca.pem is what the tests trust through SSL_CERT_FILE; other.pem is
// a CA nobody trusts; wrong-host.pem is signed by ca.pem for another name;
// TEST_RELAY_CERT picks the certificate served, "server" by default), serves
// HTTPS and the device channel (WebSocket) on an ephemeral port and writes it
// to <folder>/port, and a plain-HTTP control service to <folder>/control.
//
// Endpoints: POST /devices, POST /devices/<id>/pair and /revoke (bearer
// checked; a revoke ends the device's pairings, the device stays), GET
// /health, and the channel at /devices/<id>/channel (bearer checked in the
// opening handshake). Every request is logged as one JSON line to
// <folder>/requests (method, path, authorization present or not; the channel
// as "GET"). Tests script HTTP answers by writing <folder>/script: a JSON
// object mapping "METHOD path" to {"status": N, "body": "text", "headers": {}}.
//
// Control service (JSON in, JSON out):
//   POST /mode {"channel": "accept"|"refuse"|"drop"|"hang", "pong": bool}
//        how the next channel openings are met: accepted, refused with 401,
//        the socket closed at once, or never answered; pong false leaves
//        the client's pings unanswered.
//   POST /send {"text": "...", "wait": ms} or {"fill": N, "wait": ms}
//        sends one text message (or a request object of N bytes) on the open
//        channel and waits for the next message from the client:
//        {"sent": bool, "reply": text or null, "closed": bool}
//   POST /upload {"size": N, "piece": M}  a whole file upload (see upload())
//   POST /drop   closes the open channel from the relay's side
//   GET  /state  {"enrolments", "opens", "attempts": [ms since start],
//                 "closes": [ms], "connected", "pings", "pairings": {id: n}}
"use strict";
const fs = require("fs");
const path = require("path");
const http = require("http");
const https = require("https");
const { execFileSync } = require("child_process");
const crypto = require("crypto");
const { WebSocketServer } = require("ws");

const FOLDER = process.argv[2];
const f = (n) => path.join(FOLDER, n);
const started = Date.now();
const since = () => Date.now() - started;

const devices = new Map(); // id -> secret
const pairings = new Map(); // id -> open pairing count
const state = { enrolments: 0, opens: 0, attempts: [], closes: [], pings: 0 };
const mode = { channel: "accept", pong: true };
let channel = null; // the open WebSocket
const hung = [];

function sh(...args) {
  execFileSync(args[0], args.slice(1), { stdio: "ignore" });
}

function makeCerts() {
  if (fs.existsSync(f("server.pem"))) return;
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  for (const ca of ["ca", "other"]) {
    sh("openssl", "req", "-x509", ...ec, "-keyout", f(ca + ".key"), "-out", f(ca + ".pem"), "-days", "2",
       "-subj", "/CN=zub test " + ca);
  }
  for (const [name, san] of [["server", "DNS:localhost,IP:127.0.0.1"], ["wrong-host", "DNS:elsewhere.invalid"]]) {
    fs.writeFileSync(f(name + ".ext"), "subjectAltName=" + san + "\n");
    sh("openssl", "req", ...ec, "-keyout", f(name + ".key"), "-out", f(name + ".csr"), "-subj", "/CN=" + name);
    sh("openssl", "x509", "-req", "-in", f(name + ".csr"), "-CA", f("ca.pem"), "-CAkey", f("ca.key"),
       "-CAcreateserial", "-out", f(name + ".pem"), "-days", "2", "-extfile", f(name + ".ext"));
  }
}

// One flat object as Python's json.dumps writes it (", " and ": ").
function line(o) {
  return "{" + Object.entries(o).map(([k, v]) => JSON.stringify(k) + ": " + JSON.stringify(v)).join(", ") + "}\n";
}

function log(method, url, auth) {
  fs.appendFileSync(f("requests"), line({ method, path: url, auth: auth !== undefined }));
}

function scripted(key) {
  try {
    const s = JSON.parse(fs.readFileSync(f("script"), "utf8"));
    return s[key] === undefined ? null : s[key];
  } catch {
    return null;
  }
}

function answer(res, status, body, headers) {
  const data = Buffer.from(typeof body === "string" ? body : JSON.stringify(body));
  res.writeHead(status, { ...(headers || {}), "Content-Length": data.length });
  res.end(data);
}

function authorized(id, auth) {
  const secret = devices.get(id);
  return secret !== undefined && auth === "Bearer " + secret;
}

function serve(req, res) {
  const auth = req.headers["authorization"];
  log(req.method, req.url, auth);
  const script = scripted(req.method + " " + req.url);
  if (script !== null) return answer(res, script.status ?? 200, script.body ?? "", script.headers);
  const parts = req.url.replace(/^\/+|\/+$/g, "").split("/");
  if (req.method === "GET" && req.url === "/health") return answer(res, 200, { ok: true, enrollment_open: true });
  if (req.method === "POST" && parts.length === 1 && parts[0] === "devices") {
    if (auth !== undefined) return answer(res, 400, { code: "unexpected_auth" });
    const id = "dev-" + crypto.randomBytes(4).toString("hex");
    const secret = "sec-" + crypto.randomBytes(16).toString("hex");
    devices.set(id, secret);
    state.enrolments++;
    return answer(res, 200, { device_id: id, device_secret: secret });
  }
  if (req.method === "POST" && parts.length === 3 && parts[0] === "devices" && ["pair", "revoke"].includes(parts[2])) {
    if (!authorized(parts[1], auth)) return answer(res, 401, { code: "unauthorized" });
    if (parts[2] === "pair") {
      pairings.set(parts[1], (pairings.get(parts[1]) || 0) + 1);
      return answer(res, 200, { mcp_url: "https://127.0.0.1/mcp/" + parts[1], code: "123-456" });
    }
    pairings.set(parts[1], 0);
    return answer(res, 200, { revoked: true });
  }
  return answer(res, 404, { code: "not_found" });
}

// Messages from the client wait here for a /send.
let inbox = [];
let waiter = null;
function deliver(event) {
  if (waiter) {
    const w = waiter;
    waiter = null;
    w(event);
  } else if (event.reply !== undefined) {
    inbox.push(event.reply);
  }
}

const wssPong = new WebSocketServer({ noServer: true, maxPayload: 64 << 20 });
const wssSilent = new WebSocketServer({ noServer: true, maxPayload: 64 << 20, autoPong: false });
for (const wss of [wssPong, wssSilent]) {
  wss.on("connection", (ws) => {
    if (channel) channel.terminate();
    channel = ws;
    inbox = [];
    state.opens++;
    ws.on("ping", () => state.pings++);
    ws.on("message", (data) => deliver({ reply: data.toString("utf8") }));
    ws.on("close", () => {
      state.closes.push(since());
      if (channel === ws) channel = null;
      deliver({ closed: true });
    });
    ws.on("error", () => {});
  });
}

function upgrade(req, socket, head) {
  const auth = req.headers["authorization"];
  log("GET", req.url, auth);
  state.attempts.push(since());
  socket.on("error", () => {});
  const m = /^\/devices\/([^/]+)\/channel$/.exec(req.url);
  if (mode.channel === "drop") return socket.destroy();
  if (mode.channel === "hang") return hung.push(socket);
  if (!m || !authorized(m[1], auth) || mode.channel === "refuse") {
    socket.end("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const wss = mode.pong ? wssPong : wssSilent;
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit("connection", ws, req));
}

function body(req) {
  return new Promise((resolve) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      try {
        resolve(JSON.parse(Buffer.concat(chunks).toString("utf8") || "{}"));
      } catch {
        resolve({});
      }
    });
  });
}

async function control(req, res) {
  const args = await body(req);
  const reply = (o) => answer(res, 200, o);
  if (req.url === "/state") {
    return reply({ ...state, connected: channel !== null, pairings: Object.fromEntries(pairings) });
  }
  if (req.url === "/mode") {
    if (args.channel !== undefined) mode.channel = args.channel;
    if (args.pong !== undefined) mode.pong = args.pong;
    return reply({ ok: true });
  }
  if (req.url === "/drop") {
    if (channel) channel.terminate();
    return reply({ ok: true });
  }
  if (req.url === "/send") {
    if (!channel) return reply({ sent: false, reply: null, closed: true });
    const event = await exchange(args.fill !== undefined ? filled(args.fill) : args.text, args.wait ?? 5000);
    return reply({ sent: true, reply: event.reply ?? null, closed: event.closed === true || channel === null });
  }
  if (req.url === "/upload") return reply(await upload(args));
  return answer(res, 404, { code: "not_found" });
}

// Sends one text on the open channel and waits for the client's next message.
function exchange(text, wait) {
  const result = new Promise((resolve) => {
    if (inbox.length > 0) return resolve({ reply: inbox.shift() });
    const timer = setTimeout(() => {
      waiter = null;
      resolve({});
    }, wait);
    waiter = (event) => {
      clearTimeout(timer);
      resolve(event);
    };
  });
  channel.send(text);
  return result;
}

// One file of `size` random bytes behind a PNG signature, uploaded in pieces
// of `piece` bytes, one request at a time; the bytes also go to
// <folder>/upload.bin. The time of the pieces and of the end, in ms.
async function upload(args) {
  const size = args.size, piece = args.piece ?? 786432;
  const data = crypto.randomBytes(size);
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]).copy(data, 0);
  fs.writeFileSync(f("upload.bin"), data);
  const sha256 = crypto.createHash("sha256").update(data).digest("hex");
  const id = "upload-" + crypto.randomBytes(6).toString("hex");
  let n = 0;
  const call = async (method, a) => {
    if (!channel) return null;
    const event = await exchange(JSON.stringify({ id: n++, method, args: a }), 300000);
    const r = event.reply === undefined ? null : JSON.parse(event.reply);
    return r && r.result !== undefined ? r : null;
  };
  const t0 = process.hrtime.bigint();
  if (!(await call("file_begin", { upload_id: id, size, mime: "image/png", name: "upload.png" }))) return { ok: false };
  for (let at = 0; at < size; at += piece) {
    if (!(await call("file_chunk", { upload_id: id, data: data.subarray(at, at + piece).toString("base64") }))) {
      return { ok: false };
    }
  }
  const t1 = process.hrtime.bigint();
  const ended = await call("file_end", { upload_id: id, size, sha256 });
  const t2 = process.hrtime.bigint();
  return { ok: ended !== null && ended.result.file_id === sha256, stage_ms: Number(t1 - t0) / 1e6,
           end_ms: Number(t2 - t1) / 1e6 };
}

// A request of exactly n bytes: {"id":"big","method":"none","pad":"   ...   "}
function filled(n) {
  const head = '{"id":"big","method":"none","pad":"';
  return head + " ".repeat(Math.max(0, n - head.length - 2)) + '"}';
}

function publish(name, port) {
  fs.writeFileSync(f(name + ".new"), String(port));
  fs.renameSync(f(name + ".new"), f(name));
}

makeCerts();
const cert = process.env.TEST_RELAY_CERT || "server";
const server = https.createServer({ cert: fs.readFileSync(f(cert + ".pem")), key: fs.readFileSync(f(cert + ".key")) },
                                  serve);
server.on("upgrade", upgrade);
server.on("tlsClientError", () => {});
const controller = http.createServer((req, res) => control(req, res).catch(() => answer(res, 500, {})));
controller.listen(0, "127.0.0.1", () => {
  server.listen(0, "127.0.0.1", () => {
    publish("control", controller.address().port);
    publish("port", server.address().port);
  });
});
// the test's end closes standard input: go with it
process.stdin.on("end", () => process.exit(0));
process.stdin.on("error", () => process.exit(0));
process.stdin.resume();
