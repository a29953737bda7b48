// HTTP/1.1 on the wire: limits on the request head, malformed requests, pipelining, keep-alive
// and the time limit for reading a request head. Raw sockets, because a regular client would
// not send these bytes.

import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { before, describe, test } from "node:test";

import { cookieHeader, createSession, rawRequest, skip, startServer } from "../support/server.mjs";

const statusLines = (text) => text.match(/^HTTP\/1\.1 \d{3}/gm) ?? [];

// The tests share one server and run at the same time, so the slow one overlaps the others.
describe("HTTP protocol handling", { skip, concurrency: true }, () => {
  let server;
  before(async () => {
    server = await startServer();
  });

  async function assertStillServing() {
    const response = await fetch(`${server.baseUrl}/api/version`);
    assert.equal(response.status, 200);
    assert.match(await response.text(), /^\{"build_time":/);
  }

  test("a request head above 1 MiB is refused with 431", async () => {
    const head = `GET /api/version HTTP/1.1\r\nHost: a\r\nX-Big: ${"a".repeat(1.1 * 1024 * 1024)}\r\n\r\n`;
    const answer = await rawRequest(server.port, head, { timeoutMs: 10000 });
    assert.match(answer.text, /^HTTP\/1\.1 431 /);
    await assertStillServing();
  });

  test("a head just below the limit is accepted", async () => {
    // Its own server: when this fails, it must not take the others' server down with it.
    const own = await startServer();
    const head =
      `GET /api/version HTTP/1.1\r\nHost: a\r\nX-Big: ${"a".repeat(1000 * 1000)}\r\n` +
      "Connection: close\r\n\r\n";
    const answer = await rawRequest(own.port, head, { timeoutMs: 10000 });
    const alive = own.process.exitCode === null && own.process.signalCode === null;
    await own.stop();
    assert.match(answer.text, /^HTTP\/1\.1 200 /);
    assert.ok(alive, `the server exited: ${own.stderr()}`);
  });

  test("malformed requests are refused with 400", async () => {
    const requests = [
      "GARBAGE\r\n\r\n",
      "this is not http\r\n\r\n",
      "GET /api/version HTTP/1.1\r\nHost: a\r\nBad header line\r\n\r\n",
    ];
    for (const request of requests) {
      const answer = await rawRequest(server.port, request);
      assert.match(answer.text, /^HTTP\/1\.1 400 /, JSON.stringify(request));
    }
    await assertStillServing();
  });

  test("pipelined requests are answered in order", async () => {
    const answer = await rawRequest(
      server.port,
      "GET /api/version HTTP/1.1\r\nHost: a\r\n\r\n" +
        "GET /api/config HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
    );
    assert.ok(answer.closed, "the server did not close after Connection: close");
    assert.deepEqual(statusLines(answer.text), ["HTTP/1.1 200", "HTTP/1.1 200"]);
    const version = answer.text.indexOf('{"build_time"');
    const config = answer.text.indexOf('{"agents_enabled"');
    assert.ok(version > 0 && config > version, answer.text);
  });

  test("a kept-alive connection serves again after being idle", async () => {
    const answer = await rawRequest(
      server.port,
      [
        "GET /api/version HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET /api/version HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
      ],
      { delayMs: 2000, timeoutMs: 8000 },
    );
    assert.deepEqual(statusLines(answer.text), ["HTTP/1.1 200", "HTTP/1.1 200"]);
    assert.ok(answer.closed && answer.closedAfterMs >= 2000, `closed after ${answer.closedAfterMs} ms`);
  });

  test("a client sending its head one byte per second is cut off", { timeout: 30000 }, async () => {
    const prefix = "GET /api/version HTTP/1.1\r\nHost: a\r\nX-Slow: ";
    const slow = rawRequest(server.port, [prefix, ...Array(26).fill("a")], {
      delayMs: 1000,
      timeoutMs: 26000,
    });
    // Others are served while the slow client holds its connection.
    for (const wait of [3000, 6000]) {
      await new Promise((resolve) => setTimeout(resolve, wait));
      await assertStillServing();
    }
    const answer = await slow;
    assert.ok(answer.closed, "the server never closed the connection");
    assert.ok(answer.closedAfterMs >= 14000 && answer.closedAfterMs <= 18000,
      `closed after ${answer.closedAfterMs} ms`);
    assert.doesNotMatch(answer.text, /^HTTP\/1\.1 200/);
  });

  test("the server's own refusals carry the security headers", async () => {
    for (const request of ["GARBAGE\r\n\r\n", `GET / HTTP/1.1\r\nHost: a\r\nX: ${"a".repeat(1.1 * 1024 * 1024)}\r\n\r\n`]) {
      const answer = await rawRequest(server.port, request, { timeoutMs: 10000 });
      assert.match(answer.text, /^HTTP\/1\.1 4(00|31) /);
      for (const header of [
        "X-Frame-Options: SAMEORIGIN",
        "X-Content-Type-Options: nosniff",
        "X-XSS-Protection: 1; mode=block",
        "Content-Security-Policy: default-src 'self';",
        "Referrer-Policy: strict-origin-when-cross-origin",
      ]) {
        assert.ok(answer.text.includes(`\r\n${header}`), `${header} missing from ${answer.text.slice(0, 60)}`);
      }
    }
  });

  test("framing, Host and NUL bytes that the server refuses", async () => {
    const cases = [
      ["POST /api/auth/login HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked, identity\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400],
      ["POST /api/auth/login HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 501],
      ["POST /api/auth/login HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: x y\r\n\r\n", 400],
      ["GET /api/version HTTP/1.1\r\n\r\n", 400],
      ["GET /api/version HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400],
      ["GET /api/version%00 HTTP/1.1\r\nHost: a\r\n\r\n", 400],
      ["GET /api/files?sub_dir=a%00b HTTP/1.1\r\nHost: a\r\n\r\n", 400],
      ["GET /api/files?sub%00dir=a HTTP/1.1\r\nHost: a\r\n\r\n", 400],
      ["GET /api/version HTTP/1.0\r\n\r\n", 200],
    ];
    for (const [request, status] of cases) {
      const answer = await rawRequest(server.port, request);
      assert.match(answer.text, new RegExp(`^HTTP/1\\.1 ${status} `), JSON.stringify(request));
    }
    await assertStillServing();
  });

  test("the clean-path redirect never leads to another host", async () => {
    // Browsers read "/\\" like "//": a Location starting so would name another site.
    for (const target of ["/\\evil.example/.", "//\\evil.example/.", "/./\\/evil.example"]) {
      const answer = await rawRequest(server.port, `GET ${target} HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n`);
      assert.match(answer.text, /^HTTP\/1\.1 301 /, target);
      const location = /\r\nLocation: ([^\r]*)\r\n/.exec(answer.text)?.[1];
      assert.ok(location?.startsWith("/%5C"), `${target} -> ${location}`);
    }
  });

  test("state-changing requests a browser sends for another site are refused", async () => {
    const login = (headers) =>
      fetch(`${server.baseUrl}/api/auth/login`, { method: "POST", headers, body: "{" }).then(async (r) => [r.status, await r.text()]);
    assert.deepEqual(await login({ "Sec-Fetch-Site": "cross-site" }), [403, "Forbidden\n"]);
    assert.deepEqual(await login({ Origin: "https://evil.example" }), [403, "Forbidden\n"]);
    // The site itself, and clients that are not browsers, reach the handler.
    assert.deepEqual(await login({ "Sec-Fetch-Site": "same-origin" }), [400, "Bad JSON\n"]);
    assert.deepEqual(await login({ Origin: server.baseUrl }), [400, "Bad JSON\n"]);
    assert.deepEqual(await login({}), [400, "Bad JSON\n"]);
    const read = await fetch(`${server.baseUrl}/api/version`, { headers: { "Sec-Fetch-Site": "cross-site" } });
    assert.equal(read.status, 200);
  });

  test("a body above its cap is answered without waiting for the rest", async () => {
    // 10 MiB is the cap of a saved file; the body claims more and stops one byte past the cap.
    const token = await createSession(path.join(server.dir, "zandel.db"), { username: "cap", role: "user" });
    await fs.mkdir(path.join(server.dir, "storage", "cap"), { recursive: true });
    const cap = 10 * 1024 * 1024;
    const head =
      `POST /api/files/save?name=a.txt HTTP/1.1\r\nHost: a\r\nCookie: ${cookieHeader(token).Cookie}\r\n` +
      `Content-Length: ${2 * cap}\r\n\r\n`;
    const answer = await rawRequest(server.port, [head, Buffer.alloc(cap + 1, 97)], { timeoutMs: 20000 });
    assert.match(answer.text, /^HTTP\/1\.1 413 [^]*\r\n\r\nFile too large \(max 10 MB\)\n$/);
  });
});
