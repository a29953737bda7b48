// A small HTTP server of pictures, redirects and awkward answers for the image proxy's tests
// and benchmark. Run inside a network namespace: node picture_server.mjs ADDRESS PORT.
// It prints "ready" once listening. GET /stats answers what it saw: the method and headers of
// the last picture request and how many connections have closed.

import http from "node:http";

const [address, port] = process.argv.slice(2);

const png = Buffer.from(
  "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f0005000201d0f0a5860000000049454e44ae426082",
  "hex",
);
const svg = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"></svg>');
const gif = Buffer.from("GIF89a\x01\x00\x01\x00\x00\x00\x00;", "latin1");

// A body of `size` bytes that sniffs as PNG.
function pngOfSize(size) {
  const body = Buffer.alloc(size, 0x41);
  png.copy(body, 0, 0, Math.min(png.length, size));
  return body;
}

const bodies = new Map();
function sized(size) {
  if (!bodies.has(size)) bodies.set(size, pngOfSize(size));
  return bodies.get(size);
}

let last = null;
let stalled = 0;

const routes = {
  "/png": (req, res) => send(res, png, "text/plain"),
  "/gif": (req, res) => send(res, gif, "application/octet-stream"),
  "/svg": (req, res) => send(res, svg, "image/png"),
  "/text": (req, res) => send(res, Buffer.from("just words"), "image/png"),
  "/exact": (req, res) => send(res, sized(15728640), "image/png"),
  "/over": (req, res) => send(res, sized(15728641), "image/png"),
  "/over-chunked": (req, res) => {
    res.writeHead(200, { "Content-Type": "image/png" });
    res.end(sized(15728641));
  },
  "/ten": (req, res) => send(res, sized(10 << 20), "image/png"),
  "/declared-huge": (req, res) => {
    res.writeHead(200, { "Content-Type": "image/png", "Content-Length": String(20 << 20) });
    res.write(png);
  },
  "/empty": (req, res) => send(res, Buffer.alloc(0), "image/png"),
  "/missing": (req, res) => {
    res.writeHead(404, { "Content-Type": "text/plain" });
    res.end("no");
  },
  // Declares more than it sends, then drops the connection.
  "/short": (req, res) => {
    res.writeHead(200, { "Content-Type": "image/png", "Content-Length": "100000" });
    res.write(png, () => res.destroy());
  },
  "/found-nowhere": (req, res) => {
    res.writeHead(302);
    res.end();
  },
  "/r1": (req, res) => redirect(res, "/png"),
  "/r2": (req, res) => redirect(res, "/r1"),
  "/r3": (req, res) => redirect(res, "/r2"),
  "/to-private": (req, res) => redirect(res, "http://10.1.2.3/png"),
  "/to-loopback": (req, res) => redirect(res, `http://127.0.0.1:${req.socket.localPort}/png`),
  "/to-ftp": (req, res) => redirect(res, `ftp://${address}/png`),
  // Head and a first part of the body at once, then nothing: for the caller's cancellation.
  "/stall": (req, res) => {
    stalled++;
    req.socket.on("close", () => stalled--);
    res.writeHead(200, { "Content-Type": "image/png", "Content-Length": "1000000" });
    res.write(png);
  },
  "/stats": (req, res) => {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify({ last, stalled }));
  },
};

function send(res, body, type) {
  res.writeHead(200, { "Content-Type": type, "Content-Length": String(body.length) });
  res.end(body);
}

function redirect(res, location) {
  res.writeHead(302, { Location: location });
  res.end();
}

const server = http.createServer((req, res) => {
  const route = routes[new URL(req.url, "http://x").pathname];
  if (req.url !== "/stats") last = { method: req.method, url: req.url, headers: req.headers };
  if (!route) {
    res.writeHead(404);
    res.end();
    return;
  }
  route(req, res);
});
server.keepAliveTimeout = 1000;
server.listen(Number(port), address, () => console.log("ready"));
