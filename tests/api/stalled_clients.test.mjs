// Clients that stall: thousands of uploads that stop sending mid-body and downloads nobody reads
// must leave the short routes answering, and one peer may hold only so many connections.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs/promises";
import net from "node:net";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";

import { cookieHeader, createSession, skip, startServer } from "../support/server.mjs";

const stalledUploads = 2000;
const stalledDownloads = 2000;
const perPeerCap = 256;

// Both ends of every connection are descriptors of this machine: the test needs room for both.
const { stdout: hardLimit } = await promisify(execFile)("sh", ["-c", "ulimit -Hn"]);
const roomy = hardLimit.trim() === "unlimited" || Number(hardLimit) >= 2 * (stalledUploads + stalledDownloads) + 1000;
const skipStalled = skip || (roomy ? false : `the descriptor limit (${hardLimit.trim()}) is too low; raise it with ulimit -n`);

// Opens a connection, sends `head`, and resolves once it is connected and `ready` says so about
// what came back (at once when `ready` is null). Then the socket reads nothing more.
function openStalled(port, head, ready = null) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: "127.0.0.1", port });
    socket.on("error", () => {});
    socket.once("connect", () => {
      socket.write(head);
      if (!ready) {
        resolve(socket);
        return;
      }
      let seen = "";
      const onData = (data) => {
        seen += data.toString("latin1");
        if (ready(seen)) {
          socket.off("data", onData);
          socket.pause();
          resolve(socket);
        }
      };
      socket.on("data", onData);
    });
    socket.once("close", () => reject(new Error("a stalled connection was closed by the server")));
    socket.setTimeout(30000, () => reject(new Error("no answer within 30 s")));
  });
}

// Opens `count` connections, at most `parallel` at a time.
async function openMany(count, parallel, open) {
  const sockets = [];
  for (let start = 0; start < count; start += parallel) {
    const batch = [];
    for (let i = start; i < Math.min(count, start + parallel); i++) batch.push(open(i));
    sockets.push(...(await Promise.all(batch)));
  }
  return sockets;
}

async function timedGet(url, headers) {
  const started = performance.now();
  const response = await fetch(url, { headers, signal: AbortSignal.timeout(10000) });
  await response.arrayBuffer();
  return { status: response.status, ms: performance.now() - started };
}

describe("stalled clients", { skip: skipStalled, timeout: 120000 }, () => {
  let server;
  let token;
  const sockets = [];
  before(async () => {
    server = await startServer();
    token = await createSession(path.join(server.dir, "zandel.db"), { username: "sam", role: "user" });
    const root = path.join(server.dir, "storage", "sam");
    await fs.mkdir(path.join(root, "docs"), { recursive: true });
    await fs.writeFile(path.join(root, "docs", "a.txt"), "alpha");
    await fs.writeFile(path.join(root, "big.bin"), Buffer.alloc(16 << 20, 7));
  });
  after(async () => {
    for (const socket of sockets) socket.destroy();
    await server?.stop();
  });

  test("2,000 stalled uploads and 2,000 unread downloads leave session status and listing answering", async () => {
    const cookie = `Cookie: session_token=${token}\r\n`;
    // Each upload sends its head and the start of its first file, then nothing more.
    const boundary = "stalledboundary";
    const uploadHead = (i) =>
      `POST /api/files/upload HTTP/1.1\r\nHost: x\r\n${cookie}` +
      `Content-Type: multipart/form-data; boundary=${boundary}\r\nContent-Length: 10000000\r\n\r\n` +
      `--${boundary}\r\nContent-Disposition: form-data; name="files"; filename="stalled${i}.bin"\r\n\r\n` +
      "x".repeat(1000);
    // Each download reads the start of its answer, then stops reading.
    const downloadHead = `GET /api/files/download?name=big.bin HTTP/1.1\r\nHost: x\r\n${cookie}\r\n`;
    const answered = (seen) => seen.length > 0;

    sockets.push(...(await openMany(stalledDownloads, 250, () => openStalled(server.port, downloadHead, answered))));
    sockets.push(...(await openMany(stalledUploads, 250, (i) => openStalled(server.port, uploadHead(i)))));

    const session = cookieHeader(token);
    for (const url of [`${server.baseUrl}/api/auth/status`, `${server.baseUrl}/api/files?sub_dir=docs`]) {
      for (let i = 0; i < 20; i++) {
        const { status } = await timedGet(url, session);
        assert.equal(status, 200, url);
      }
    }
    // A new download still starts, and the server kept every stalled connection.
    const fresh = await fetch(`${server.baseUrl}/api/files/download?name=big.bin`, {
      headers: session,
      signal: AbortSignal.timeout(10000),
    });
    assert.equal(fresh.status, 200);
    assert.equal((await fresh.arrayBuffer()).byteLength, 16 << 20);
    assert.ok(server.process.exitCode === null, server.stderr());
  });
});

describe("connections per peer", { skip }, () => {
  let server;
  const sockets = [];
  before(async () => {
    // Loopback is a trusted proxy by default, whose connections are not capped.
    server = await startServer({ config: { trusted_proxies: [] } });
  });
  after(async () => {
    for (const socket of sockets) socket.destroy();
    await server?.stop();
  });

  const version = "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n";
  const servedVersion = (seen) => /^HTTP\/1\.1 200 [^]*\{"build_time"/.test(seen);

  test(`a peer may hold ${perPeerCap} connections; one more is closed at once`, async () => {
    sockets.push(...(await openMany(perPeerCap, 64, () => openStalled(server.port, version, servedVersion))));
    const refused = await new Promise((resolve) => {
      const socket = net.connect({ host: "127.0.0.1", port: server.port });
      let seen = "";
      socket.on("data", (data) => (seen += data));
      socket.on("error", () => {});
      socket.once("connect", () => socket.write(version));
      socket.once("close", () => resolve({ closed: true, seen }));
      setTimeout(() => resolve({ closed: false, seen }), 3000);
    });
    assert.deepEqual(refused, { closed: true, seen: "" });

    // A connection that ends gives its place back.
    sockets.pop().destroy();
    let served = false;
    for (let attempt = 0; attempt < 50 && !served; attempt++) {
      served = await openStalled(server.port, version, servedVersion).then(
        (socket) => (sockets.push(socket), true),
        () => false,
      );
    }
    assert.ok(served, "no connection was accepted after one ended");
  });
});
