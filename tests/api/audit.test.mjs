// The administrator's view of the audit log: the newest hundred entries, newest first.

import assert from "node:assert/strict";
import path from "node:path";
import { before, describe, test } from "node:test";

import { cookieHeader, createSession, skip, sqlExec, startServer } from "../support/server.mjs";

const rfc3339 = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/;

describe("audit log listing", { skip }, () => {
  let server;
  let db;
  let adminToken;
  before(async () => {
    // A zone far from UTC: stored times are UTC and must come out unshifted.
    server = await startServer({ env: { TZ: "ZZZ-5" } });
    db = path.join(server.dir, "zandel.db");
    adminToken = await createSession(db, { username: "admin", role: "admin" });
  });

  async function listLogs(token, method = "GET") {
    const response = await fetch(`${server.baseUrl}/api/admin/logs`, {
      method,
      headers: token ? cookieHeader(token) : {},
    });
    return { status: response.status, headers: response.headers, body: await response.text() };
  }

  test("access needs an administrator", async () => {
    const userToken = await createSession(db, { username: "alice", role: "user" });
    const cases = [
      { token: null, status: 401, body: "Unauthorized\n" },
      { token: userToken, status: 403, body: "Forbidden\n" },
    ];
    for (const { token, status, body } of cases) {
      const answer = await listLogs(token);
      assert.equal(answer.status, status);
      assert.equal(answer.body, body);
      assert.equal(answer.headers.get("content-type"), "text/plain; charset=utf-8");
    }
  });

  // Runs before rows are inserted below: node:test keeps the order within a suite.
  test("an empty log lists as an empty array", async () => {
    const answer = await listLogs(adminToken);
    assert.equal(answer.status, 200);
    assert.equal(answer.body, "[]\n");
    assert.equal(answer.headers.get("content-type"), "application/json");
  });

  test("the hundred newest entries, highest id first, with their fields in order", async () => {
    const values = Array.from({ length: 105 }, (_, i) =>
      `('user${i % 7}', 'ACTION_${i}', 'details <${i}> & "quoted"')`);
    await sqlExec(db, `INSERT INTO audit_logs (username, action, details) VALUES ${values.join(", ")};
      INSERT INTO audit_logs (timestamp, username, action, details)
        VALUES ('2026-11-12 08:09:35', 'dated', 'LOGIN', 'Login success');`);

    for (const method of ["GET", "POST"]) {
      const answer = await listLogs(adminToken, method);
      assert.equal(answer.status, 200);
      assert.equal(answer.headers.get("content-type"), "application/json");
      assert.ok(answer.body.endsWith("]\n"));
      const entries = JSON.parse(answer.body);
      assert.equal(entries.length, 100);
      assert.deepEqual(entries.map((entry) => entry.id), Array.from({ length: 100 }, (_, i) => 106 - i));
      for (const entry of entries) {
        assert.deepEqual(Object.keys(entry), ["id", "timestamp", "username", "action", "details"]);
        assert.match(entry.timestamp, rfc3339);
      }
      assert.deepEqual(entries[0], {
        id: 106,
        timestamp: "2026-11-12T08:09:35Z",
        username: "dated",
        action: "LOGIN",
        details: "Login success",
      });
      assert.deepEqual(entries[1], {
        id: 105,
        timestamp: entries[1].timestamp,
        username: "user6",
        action: "ACTION_104",
        details: 'details <104> & "quoted"',
      });
      const age = Date.now() - Date.parse(entries[1].timestamp);
      assert.ok(age > -5000 && age < 120000, `${entries[1].timestamp} is not the insertion time`);
      // Markup characters are escaped in the JSON text itself.
      const escaped = '"details \\u003c104\\u003e \\u0026 \\"quoted\\""';
      assert.ok(answer.body.includes(escaped), answer.body.slice(0, 300));
    }
  });
});
