// Sessions are answered from memory once seen; every change that ends a session or alters what
// it grants must still take effect on the very next request, on the routes answered on the I/O
// thread (status, the session check alone) as on those run on a worker.

import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { createSession, skip, sqlExec, startServer } from "../support/server.mjs";

describe("cached sessions end at once", { skip }, () => {
  let server;
  let db;
  let adminToken;

  before(async () => {
    server = await startServer();
    db = path.join(server.dir, "zandel.db");
    adminToken = await createSession(db, { username: "boss", role: "admin" });
  });
  after(() => server?.stop());

  async function call(token, route, json) {
    const response = await fetch(server.baseUrl + route, {
      method: json === undefined ? "GET" : "POST",
      headers: {
        ...(token ? { Cookie: `session_token=${token}` } : {}),
        ...(json !== undefined ? { "Content-Type": "application/json" } : {}),
      },
      body: json === undefined ? undefined : JSON.stringify(json),
    });
    return { status: response.status, text: await response.text() };
  }

  async function login(username, password = "secret1") {
    const response = await fetch(server.baseUrl + "/api/auth/login", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Forwarded-For": `198.51.100.${username.length}` },
      body: JSON.stringify({ username, password }),
    });
    assert.equal(response.status, 200, `login ${username}`);
    return /^session_token=([^;]*)/.exec(response.headers.get("set-cookie"))[1];
  }

  async function newUser(username) {
    const made = await call(adminToken, "/api/admin/create-user", {
      username,
      email: `${username}@example.test`,
      password: "secret1",
      role: "user",
    });
    assert.equal(made.status, 201, made.text);
    return login(username);
  }

  // Asks twice: the first request fills the cache, the second is answered from it.
  async function warm(token) {
    for (let i = 0; i < 2; i += 1) {
      assert.equal((await call(token, "/api/auth/status")).status, 200);
      assert.notEqual((await call(token, "/api/agents")).status, 401);
    }
  }

  const endings = [
    { name: "logout", act: (user, token) => call(token, "/api/auth/logout", {}) },
    {
      name: "own password change, from another session",
      act: async (user) => {
        const other = await login(user);
        const changed = await call(other, "/api/auth/change-password", {
          current_password: "secret1",
          new_password: "secret2",
        });
        assert.equal(changed.status, 200, changed.text);
      },
    },
    {
      name: "password set by the administrator",
      act: async (user) => {
        const set = await call(adminToken, "/api/admin/set-password", { username: user, password: "secret3" });
        assert.equal(set.status, 200, set.text);
      },
    },
    {
      name: "deletion by the administrator",
      act: async (user) => {
        const removed = await call(adminToken, "/api/admin/delete-user", { username: user });
        assert.equal(removed.status, 200, removed.text);
      },
    },
    {
      name: "session row deleted in the database",
      act: (user) => sqlExec(db, `DELETE FROM sessions WHERE username = '${user}'`),
    },
  ];
  for (const [index, { name, act }] of endings.entries()) {
    test(`${name}: the old session is refused on the next request`, async () => {
      const user = `ending${index}`;
      const token = await newUser(user);
      await warm(token);
      await act(user, token);
      assert.equal((await call(token, "/api/auth/status")).status, 401, "status");
      assert.equal((await call(token, "/api/agents")).status, 401, "session check alone");
      assert.equal((await call(token, "/api/files")).status, 401, "worker route");
    });
  }

  test("a role change by the administrator applies to the next request, both ways", async () => {
    const token = await newUser("climber");
    await warm(token);
    assert.equal((await call(token, "/api/admin/users")).status, 403);
    const cases = [
      { role: "admin", status: 200 },
      { role: "user", status: 403 },
    ];
    for (const { role, status } of cases) {
      const set = await call(adminToken, "/api/admin/set-role", { username: "climber", role });
      assert.equal(set.status, 200, set.text);
      assert.equal(JSON.parse((await call(token, "/api/auth/status")).text).role, role);
      assert.equal((await call(token, "/api/admin/users")).status, status, `as ${role}`);
    }
  });

  test("profile and quota changes show in the next status", async () => {
    const token = await newUser("profiled");
    await warm(token);
    const updated = await call(adminToken, "/api/admin/update-user", {
      username: "profiled",
      email: "new@example.test",
      fullname: "New Name",
      bio: "",
    });
    assert.equal(updated.status, 200, updated.text);
    let status = JSON.parse((await call(token, "/api/auth/status")).text);
    assert.equal(status.email, "new@example.test");
    assert.equal(status.fullname, "New Name");
    await sqlExec(db, "UPDATE users SET quota_bytes = 12345 WHERE username = 'profiled'");
    status = JSON.parse((await call(token, "/api/auth/status")).text);
    assert.equal(status.quota_bytes, 12345);
  });
});
