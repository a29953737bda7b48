// The route table, the session and role wrappers, the security headers, the index page, the
// public information routes and the answers of the switched-off office integration.

import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { before, describe, test } from "node:test";

import {
  cookieHeader, createSession, runOnce, sha256Hex, skip, sqlExec, sqlText, startServer,
} from "../support/server.mjs";

const version = (await fs.readFile(new URL("../../VERSION", import.meta.url), "utf8")).trim();
const indexPage = await fs.readFile(new URL("../../web/templates/index.html", import.meta.url));
const noStore = "no-store, no-cache, must-revalidate";

const securityHeaders = {
  "x-frame-options": "SAMEORIGIN",
  "x-content-type-options": "nosniff",
  "x-xss-protection": "1; mode=block",
  "content-security-policy":
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; " +
    "img-src 'self' data:; media-src 'self'; object-src 'self'; frame-src 'self'; frame-ancestors 'self';",
  "referrer-policy": "strict-origin-when-cross-origin",
};

// Every route of the table with its wrapper. "none" routes are reached by anyone.
const routes = {
  none: ["/api/auth/register", "/api/auth/login", "/api/auth/logout", "/api/auth/status", "/ws/agent"],
  optional: ["/help"],
  auth: [
    "/api/auth/change-password",
    "/api/notes", "/api/notes/create", "/api/notes/update", "/api/notes/delete", "/api/notes/move",
    "/api/notes/topics", "/api/notes/topics/create", "/api/notes/topics/rename",
    "/api/notes/topics/delete", "/api/notes/topics/encrypt",
    "/api/notes/vault/status", "/api/notes/vault/setup", "/api/notes/vault/unlock",
    "/api/notes/vault/change-password", "/api/notes/vault/lock", "/api/notes/image-proxy",
    "/api/files", "/api/files/usage", "/api/files/view", "/api/files/save", "/api/files/upload",
    "/api/files/upload-check", "/api/files/delete", "/api/files/download", "/api/files/mkdir",
    "/api/files/create-text", "/api/files/rename", "/api/files/paste",
    "/api/archive/list", "/api/archive/extract", "/api/archive/create",
    // The grant handlers decide themselves what a non-administrator may do.
    "/api/admin/grants", "/api/admin/revoke-grant",
    "/api/users/list", "/api/shared",
    "/api/agents", "/api/agents/fs", "/api/agents/stream", "/api/agents/upload", "/api/agents/bundle",
    "/api/office/dirs", "/api/office/docs",
  ],
  admin: [
    "/api/admin/users", "/api/admin/logs", "/api/admin/set-role", "/api/admin/delete-user",
    "/api/admin/create-user", "/api/admin/set-password", "/api/admin/update-user",
    "/api/admin/set-quota", "/api/admin/disks", "/api/admin/disk-quota",
  ],
};

async function get(server, urlPath, { token, method = "GET", headers = {} } = {}) {
  const response = await fetch(server.baseUrl + urlPath, {
    method,
    redirect: "manual",
    headers: { ...headers, ...(token ? cookieHeader(token) : {}) },
  });
  return { status: response.status, headers: response.headers, body: await response.text() };
}

function assertPlainError(answer, status, message) {
  assert.equal(answer.status, status, answer.body);
  assert.equal(answer.body, `${message}\n`);
  assert.equal(answer.headers.get("content-type"), "text/plain; charset=utf-8");
  assert.equal(answer.headers.get("x-content-type-options"), "nosniff");
}

// The request reached its handler: no refusal of a wrapper and no unknown-path answer.
function assertAdmitted(answer, what) {
  assert.notEqual(answer.status, 401, what);
  assert.notEqual(answer.body, "Forbidden\n", what);
  assert.notEqual(answer.body, "404 page not found\n", what);
}

describe("routing and wrappers", { skip }, () => {
  let server;
  let db;
  let adminToken;
  let userToken;
  before(async () => {
    server = await startServer();
    db = path.join(server.dir, "zandel.db");
    adminToken = await createSession(db, { username: "admin", role: "admin" });
    userToken = await createSession(db, { username: "alice", role: "user" });
    await fs.mkdir(path.join(server.dir, "storage", "alice"), { recursive: true });
    await fs.writeFile(path.join(server.dir, "storage", "alice", "present.txt"), "x");
  });

  test("security headers on every kind of answer", async () => {
    const cases = [
      { urlPath: "/api/version", status: 200 },
      { urlPath: "/", status: 200 },
      { urlPath: "/static/favicon.svg", status: 200 },
      { urlPath: "/static/lib", status: 301 },
      { urlPath: "/api/files", status: 401 },
      { urlPath: "/api/admin/logs", status: 403, token: "user" },
      { urlPath: "/nope", status: 404 },
      { urlPath: "/static/nope.js", status: 404 },
    ];
    for (const { urlPath, status, token } of cases) {
      const answer = await get(server, urlPath, { token: token && userToken });
      assert.equal(answer.status, status, urlPath);
      for (const [name, value] of Object.entries(securityHeaders)) {
        assert.equal(answer.headers.get(name), value, `${name} on ${urlPath}`);
      }
    }
  });

  test("session cookie decides admission", async () => {
    const goneToken = await createSession(db, { username: "gone", role: "admin" });
    await sqlExec(db, "DELETE FROM users WHERE username = 'gone'");
    const valid = `session_token=${userToken}`;
    const cases = [
      { name: "no cookie", cookie: null, admitted: false },
      { name: "other cookies only", cookie: `token=${userToken}; session=${userToken}`, admitted: false },
      { name: "empty token", cookie: "session_token=", admitted: false },
      { name: "unknown token", cookie: `session_token=${"0".repeat(64)}`, admitted: false },
      // The table holds the digest only: the digest itself is no valid cookie.
      { name: "digest as token", cookie: `session_token=${sha256Hex(userToken)}`, admitted: false },
      { name: "user deleted, session row kept", cookie: `session_token=${goneToken}`, admitted: false },
      { name: "valid token", cookie: `session_token=${userToken}`, admitted: true },
      { name: "among other cookies", cookie: `a=1; session_token=${userToken}; b=2`, admitted: true },
      { name: "first of two counts (valid first)", cookie: `${valid}; session_token=bad`, admitted: true },
      { name: "first of two counts (bad first)", cookie: `session_token=bad; ${valid}`, admitted: false },
    ];
    for (const { name, cookie, admitted } of cases) {
      const answer = await get(server, "/api/files", { headers: cookie ? { Cookie: cookie } : {} });
      if (admitted) assert.notEqual(answer.status, 401, name);
      else assertPlainError(answer, 401, "Unauthorized");
    }
  });

  test("every protected route refuses a request without session", async () => {
    for (const urlPath of [...routes.auth, ...routes.admin]) {
      for (const method of ["GET", "POST"]) {
        assertPlainError(await get(server, urlPath, { method }), 401, "Unauthorized");
      }
    }
  });

  test("admin routes refuse a non-administrator, others admit him", async () => {
    for (const urlPath of routes.admin) {
      assertPlainError(await get(server, urlPath, { token: userToken }), 403, "Forbidden");
      assertAdmitted(await get(server, urlPath, { token: adminToken }), `${urlPath} as admin`);
    }
    for (const urlPath of routes.auth) {
      // The viewer answers a missing file with the same plain 404 as an unknown route, so it is
      // asked for a file that exists.
      const target = urlPath === "/api/files/view" ? `${urlPath}?name=present.txt&preview=true` : urlPath;
      assertAdmitted(await get(server, target, { token: userToken }), urlPath);
    }
  });

  test("public routes are registered and need no session", async () => {
    // Some of these handlers refuse anonymous callers themselves; only the route must exist.
    for (const urlPath of routes.none) {
      const answer = await get(server, urlPath);
      assert.notEqual(answer.body, "404 page not found\n", urlPath);
    }
    for (const urlPath of routes.optional) {
      assertAdmitted(await get(server, urlPath), `${urlPath} without session`);
      assertAdmitted(await get(server, urlPath, { token: userToken }), `${urlPath} with session`);
    }
  });

  test("the role is read from the users table on every request", async () => {
    const token = await createSession(db, { username: "demoted", role: "admin" });
    assert.equal((await get(server, "/api/admin/logs", { token })).status, 200);
    const cases = [
      { role: "user", status: 403 },
      { role: "Admin", status: 403 },
      { role: "admin ", status: 403 },
      { role: "", status: 403 },
      { role: "admin", status: 200 },
    ];
    for (const { role, status } of cases) {
      await sqlExec(db, `UPDATE users SET role = ${sqlText(role)} WHERE username = 'demoted'`);
      const answer = await get(server, "/api/admin/logs", { token });
      assert.equal(answer.status, status, `role ${JSON.stringify(role)}`);
      if (status === 403) assert.equal(answer.body, "Forbidden\n");
    }
    await sqlExec(db, "UPDATE users SET role = 'user' WHERE username = 'demoted'");
    assertPlainError(await get(server, "/api/admin/users", { token }), 403, "Forbidden");

    // A session stored with role "user" whose user became admin since.
    const promoted = await createSession(db, { username: "promoted", role: "user" });
    await sqlExec(db, "UPDATE users SET role = 'admin' WHERE username = 'promoted'");
    assert.equal((await get(server, "/api/admin/logs", { token: promoted })).status, 200);
  });

  test("unknown paths answer 404", async () => {
    const paths = ["/index.html", "/favicon.ico", "/api/nope", "/api/files/", "/api", "/api/",
      "/API/version", "/api/version/", "/helpx", "/api/admin/logs/x"];
    for (const urlPath of paths) {
      for (const method of ["GET", "POST"]) {
        const answer = await get(server, urlPath, { method, token: adminToken });
        assert.equal(answer.status, 404, `${method} ${urlPath}`);
        assert.equal(answer.body, "404 page not found\n", `${method} ${urlPath}`);
        assert.equal(answer.headers.get("content-type"), "text/plain; charset=utf-8");
      }
    }
  });

  test("index page is served unchanged and never cached", async () => {
    for (const method of ["GET", "POST"]) {
      const response = await fetch(`${server.baseUrl}/`, { method });
      assert.equal(response.status, 200);
      assert.equal(response.headers.get("content-type"), "text/html; charset=utf-8");
      assert.equal(response.headers.get("cache-control"), noStore);
      assert.equal(response.headers.get("pragma"), "no-cache");
      assert.equal(response.headers.get("expires"), "0");
      assert.deepEqual(Buffer.from(await response.arrayBuffer()), indexPage);
    }
  });

  test("office integration switched off", async () => {
    const cases = [
      { method: "GET", urlPath: "/api/office/dirs", status: 200, body: '{"catalogs":[]}' },
      { method: "POST", urlPath: "/api/office/dirs", status: 403, body: "Office integration disabled\n" },
      { method: "DELETE", urlPath: "/api/office/dirs", status: 403, body: "Office integration disabled\n" },
      { method: "PUT", urlPath: "/api/office/dirs", status: 403, body: "Office integration disabled\n" },
      { method: "GET", urlPath: "/api/office/docs", status: 200, body: '{"docs":[],"catalogs":[]}' },
      { method: "POST", urlPath: "/api/office/docs", status: 200, body: '{"docs":[],"catalogs":[]}' },
      { method: "DELETE", urlPath: "/api/office/docs", status: 200, body: '{"docs":[],"catalogs":[]}' },
    ];
    for (const { method, urlPath, status, body } of cases) {
      const answer = await get(server, urlPath, { method, token: userToken });
      assert.equal(answer.status, status, `${method} ${urlPath}`);
      assert.equal(answer.body, body, `${method} ${urlPath}`);
      assert.equal(answer.headers.get("content-type"),
        status === 200 ? "application/json" : "text/plain; charset=utf-8", `${method} ${urlPath}`);
    }
    assert.equal(Buffer.byteLength('{"catalogs":[]}'), 15);
  });
});

describe("session lifetime", { skip }, () => {
  // Non-positive lifetimes fall back to 30 days.
  const cases = [
    { ttl: 2, ageDays: 1, admitted: true },
    { ttl: 2, ageDays: 3, admitted: false },
    { ttl: 0, ageDays: 29, admitted: true },
    { ttl: 0, ageDays: 31, admitted: false },
    { ttl: -5, ageDays: 29, admitted: true },
    { ttl: -5, ageDays: 31, admitted: false },
  ];
  const ttls = [...new Set(cases.map((c) => c.ttl))];
  for (const ttl of ttls) {
    test(`session_ttl_days ${ttl}`, async () => {
      const server = await startServer({ config: { session_ttl_days: ttl } });
      const db = path.join(server.dir, "zandel.db");
      for (const { ageDays, admitted } of cases.filter((c) => c.ttl === ttl)) {
        const token = await createSession(db, { username: "aged", role: "user", ageDays });
        const answer = await get(server, "/api/files", { token });
        if (admitted) assert.notEqual(answer.status, 401, `age ${ageDays} days`);
        else assertPlainError(answer, 401, "Unauthorized");
      }
      await server.stop();
    });
  }
});

describe("public information routes", { skip }, () => {
  let buildTime;
  before(async () => {
    const run = await runOnce({ args: ["--version"] });
    buildTime = /^Build: (.*)$/m.exec(run.stdout)[1];
  });

  const configs = [
    { config: {}, agents: false, office: false },
    { config: { agents_enabled: true }, agents: true, office: false },
    { config: { office_integration_enabled: true }, agents: false, office: true },
  ];
  for (const { config, agents, office } of configs) {
    test(`config and version with ${JSON.stringify(config)}`, async () => {
      const server = await startServer({ config });
      const expected = {
        "/api/config":
          `{"agents_enabled":${agents},"build_time":"${buildTime}",` +
          `"office_integration_enabled":${office},"version":"${version}"}\n`,
        "/api/version": `{"build_time":"${buildTime}","version":"${version}"}\n`,
      };
      for (const [urlPath, body] of Object.entries(expected)) {
        for (const method of ["GET", "POST"]) {
          const answer = await get(server, urlPath, { method });
          assert.equal(answer.status, 200, `${method} ${urlPath}`);
          assert.equal(answer.body, body, `${method} ${urlPath}`);
          assert.equal(answer.headers.get("content-type"), "application/json");
          assert.equal(answer.headers.get("cache-control"), noStore);
        }
      }
      if (office) {
        // The real catalog handlers are bound instead of the switched-off answers.
        const db = path.join(server.dir, "zandel.db");
        const token = await createSession(db, { username: "bob", role: "user" });
        const answer = await get(server, "/api/office/dirs", { method: "POST", token });
        assert.notEqual(answer.body, "Office integration disabled\n");
        assert.equal((await get(server, "/api/office/docs")).status, 401);
      }
      await server.stop();
    });
  }

});
