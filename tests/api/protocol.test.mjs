// HTTP/1.1 on the wire: limits on the request head, malformed requests, pipelining, keep-alive
// and the time limit for reading a request head. Raw sockets, because a regular client would
// not send these bytes.

import assert from "node:assert/strict";
import { before, describe, test } from "node:test";

import { rawRequest, skip, startServer } from "../support/server.mjs";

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

  test.skip("a request body above its cap is refused (no route with a body cap yet)");
});
