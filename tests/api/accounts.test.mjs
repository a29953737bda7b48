// Registration, login, logout, the session status, the login limiter, password changes and
// the administrator's user management, through the API as a browser would use it.

import assert from "node:assert/strict";
import path from "node:path";
import { setTimeout as delay } from "node:timers/promises";
import { after, before, describe, test } from "node:test";

import { sha256Hex, skip, sqlQuery, startServer } from "../support/server.mjs";

// Each caller gets an address of its own through the trusted loopback proxy, so the limiter of
// one test does not throttle the next.
let addressCounter = 0;
function freshAddress() {
  addressCounter += 1;
  return `203.0.113.${addressCounter % 250}, 10.0.0.${Math.floor(addressCounter / 250)}`;
}

function client(baseUrl, { address = freshAddress() } = {}) {
  let cookie = "";
  async function call(route, { method = "POST", json, body, headers = {} } = {}) {
    const response = await fetch(baseUrl + route, {
      method,
      headers: {
        "X-Forwarded-For": address,
        ...(cookie ? { Cookie: cookie } : {}),
        ...(json !== undefined ? { "Content-Type": "application/json" } : {}),
        ...headers,
      },
      body: json !== undefined ? JSON.stringify(json) : body,
    });
    const setCookie = response.headers.get("set-cookie");
    if (setCookie) {
      const value = /^session_token=([^;]*)/.exec(setCookie)[1];
      cookie = value ? `session_token=${value}` : "";
    }
    return {
      status: response.status,
      headers: response.headers,
      setCookie,
      text: await response.text(),
    };
  }
  return {
    call,
    register: (user) =>
      call("/api/auth/register", {
        json: { email: `${user.username}@example.test`, password: "secret1", ...user },
      }),
    login: (username, password = "secret1") =>
      call("/api/auth/login", { json: { username, password } }),
    get token() {
      return cookie.replace("session_token=", "");
    },
    set token(value) {
      cookie = value ? `session_token=${value}` : "";
    },
  };
}

async function waitForAudit(db, action, username) {
  for (let i = 0; i < 100; i++) {
    const rows = await sqlQuery(
      db,
      `SELECT details FROM audit_logs WHERE action = '${action}' AND username = '${username}'`,
    );
    if (rows.length > 0) return rows;
    await delay(20);
  }
  return [];
}

describe("accounts", { skip }, () => {
  let server;
  let db;
  let admin;
  before(async () => {
    server = await startServer();
    db = path.join(server.dir, "zandel.db");
    admin = client(server.baseUrl);
    const first = await admin.register({ username: "boss", fullname: "Big Boss", bio: "b" });
    assert.equal(first.status, 201);
    assert.equal((await admin.login("boss")).status, 200);
  });
  after(() => server?.stop());

  test("the first account is the administrator, later ones are users, with the default quota", async () => {
    const bob = client(server.baseUrl);
    const created = await bob.register({ username: "bob" });
    assert.equal(created.status, 201);
    assert.equal(created.text, '{"message":"OK"}');
    const rows = await sqlQuery(db, "SELECT username, role, quota_bytes FROM users ORDER BY id");
    assert.deepEqual(rows.slice(0, 2), [
      { username: "boss", role: "admin", quota_bytes: 100 * 1048576 },
      { username: "bob", role: "user", quota_bytes: 100 * 1048576 },
    ]);
    assert.deepEqual(await waitForAudit(db, "REGISTER", "bob"), [{ details: "New account" }]);
  });

  test("registration refuses bad input with the documented answers", async () => {
    const cases = [
      [{ method: "GET" }, 405, "Method not allowed\n"],
      [{ body: "{not json" }, 400, "Bad JSON\n"],
      [{ json: { username: 42 } }, 400, "Bad JSON\n"],
      [{ body: "x".repeat(1024 * 1024 + 10) }, 400, "Bad JSON\n"],
      [{ json: { username: "ab", email: "e", password: "secret1" } }, 400, "Username: 3-32 chars, a-z 0-9 _ -\n"],
      [{ json: { username: "bad name", email: "e", password: "secret1" } }, 400, "Username: 3-32 chars, a-z 0-9 _ -\n"],
      [{ json: { username: "shorty", email: "e", password: "12345" } }, 400, "Password min 6 chars\n"],
      [{ json: { username: "noemail", password: "secret1" } }, 400, "Email required\n"],
      [{ json: { username: "toolong", email: "e", password: "p".repeat(73) } }, 500, "Internal error\n"],
    ];
    for (const [request, status, text] of cases) {
      const answer = await client(server.baseUrl).call("/api/auth/register", request);
      assert.equal(answer.status, status, JSON.stringify(request).slice(0, 80));
      assert.equal(answer.text, text);
    }
    const names = await sqlQuery(db, "SELECT username FROM users");
    for (const name of ["ab", "shorty", "noemail", "toolong"]) {
      assert.ok(!names.some((row) => row.username === name), `no partial account ${name}`);
    }
    const exactly = await client(server.baseUrl).register({ username: "six", password: "123456" });
    assert.equal(exactly.status, 201);
    const longest = await client(server.baseUrl).register({ username: "max72", password: "p".repeat(72) });
    assert.equal(longest.status, 201);
    assert.equal((await client(server.baseUrl).login("max72", "p".repeat(72))).status, 200);
    assert.equal((await client(server.baseUrl).login("max72", "p".repeat(73))).status, 401);
  });

  test("a taken name answers 409 with the JSON error", async () => {
    const again = await client(server.baseUrl).register({ username: "boss" });
    assert.equal(again.status, 409);
    assert.equal(again.headers.get("content-type"), "application/json");
    assert.equal(again.text, '{"error":"User exists"}');
  });

  test("login sets the session cookie and the status route knows the user", async () => {
    const anna = client(server.baseUrl);
    await anna.register({ username: "anna", fullname: "Anna A", bio: "hi" });
    const login = await anna.login("anna");
    assert.equal(login.status, 200);
    assert.equal(login.text, "");
    assert.match(
      login.setCookie,
      /^session_token=[0-9a-f]{64}; Path=\/; Max-Age=2592000; HttpOnly; SameSite=Lax$/,
    );
    const stored = await sqlQuery(db, "SELECT token FROM sessions WHERE username = 'anna'");
    assert.deepEqual(stored, [{ token: sha256Hex(anna.token) }], "only the digest is stored");

    const status = await anna.call("/api/auth/status", { method: "GET" });
    assert.equal(status.status, 200);
    assert.equal(status.headers.get("content-type"), "application/json");
    assert.equal(
      status.text,
      '{"username":"anna","email":"anna@example.test","fullname":"Anna A","bio":"hi",' +
        `"role":"user","quota_bytes":${100 * 1048576},"used_bytes":0}\n`,
    );
    assert.deepEqual(await waitForAudit(db, "LOGIN", "anna"), [{ details: "Login success" }]);
  });

  test("bad names, unknown users and wrong passwords look the same", async () => {
    for (const [username, password] of [["ab", "secret1"], ["nobody", "secret1"], ["boss", "wrong!!"]]) {
      const answer = await client(server.baseUrl).login(username, password);
      assert.equal(answer.status, 401);
      assert.equal(answer.headers.get("content-type"), "application/json");
      assert.equal(answer.text, '{"error":"Invalid credentials"}');
    }
    const wrongMethod = await client(server.baseUrl).call("/api/auth/login", { method: "GET" });
    assert.equal(wrongMethod.status, 405);
  });

  test("logout ends the session and erases the cookie, with or without one", async () => {
    const carl = client(server.baseUrl);
    await carl.register({ username: "carl" });
    await carl.login("carl");
    const token = carl.token;
    const out = await carl.call("/api/auth/logout", { method: "GET" });
    assert.equal(out.status, 200);
    assert.equal(out.setCookie, "session_token=; Path=/; Max-Age=0; HttpOnly");
    carl.token = token;
    assert.equal((await carl.call("/api/auth/status", { method: "GET" })).status, 401);
    assert.deepEqual(await waitForAudit(db, "LOGOUT", "carl"), [{ details: "Logout" }]);

    const anonymous = await client(server.baseUrl).call("/api/auth/logout");
    assert.equal(anonymous.status, 200);
    assert.equal(anonymous.setCookie, "session_token=; Path=/; Max-Age=0; HttpOnly");
  });

  test("the eleventh attempt from one address within a minute is refused", async () => {
    // Addresses are compared up to the first comma of X-Forwarded-For.
    const shared = `198.51.100.${addressCounter % 250}`;
    for (let i = 0; i < 10; i++) {
      const answer = await client(server.baseUrl, { address: `${shared}, hop${i}` }).login("nobody");
      assert.equal(answer.status, 401, `attempt ${i + 1}`);
    }
    const refused = await client(server.baseUrl, { address: `${shared}, other` }).login("boss");
    assert.equal(refused.status, 429);
    assert.equal(refused.text, "Too many attempts\n");
    const registerToo = await client(server.baseUrl, { address: shared }).register({ username: "late" });
    assert.equal(registerToo.status, 429, "registration shares the count");
  });

  test("passwords: a wrong current one changes nothing; a right one ends the other sessions", async () => {
    const dora = client(server.baseUrl);
    await dora.register({ username: "dora" });
    await dora.login("dora");
    const laptop = client(server.baseUrl);
    await laptop.login("dora");

    const wrong = await dora.call("/api/auth/change-password", {
      json: { current_password: "nope123", new_password: "newpass1" },
    });
    assert.equal(wrong.status, 403);
    assert.equal(wrong.text, "Invalid current password\n");
    assert.equal((await laptop.call("/api/auth/status", { method: "GET" })).status, 200);

    const short = await dora.call("/api/auth/change-password", {
      json: { current_password: "secret1", new_password: "12345" },
    });
    assert.equal(short.status, 400);

    const changed = await dora.call("/api/auth/change-password", {
      json: { current_password: "secret1", new_password: "newpass1" },
    });
    assert.equal(changed.status, 200);
    assert.equal((await dora.call("/api/auth/status", { method: "GET" })).status, 200);
    assert.equal((await laptop.call("/api/auth/status", { method: "GET" })).status, 401);
    assert.equal((await client(server.baseUrl).login("dora", "newpass1")).status, 200);
    assert.equal((await client(server.baseUrl).login("dora", "secret1")).status, 401);
  });

  test("administrators create, update and list users", async () => {
    const cases = [
      [{ username: "eve", email: "e@x", password: "secret1" }, 201, "user", 100 * 1048576],
      [{ username: "fay", email: "f@x", password: "secret1", quota_mb: 500, role: "admin" }, 201, "admin", 524288000],
    ];
    for (const [json, status, role, quota] of cases) {
      const answer = await admin.call("/api/admin/create-user", { json });
      assert.equal(answer.status, status);
      assert.equal(answer.text, '{"message":"OK"}');
      const [row] = await sqlQuery(db, `SELECT role, quota_bytes FROM users WHERE username = '${json.username}'`);
      assert.deepEqual(row, { role, quota_bytes: quota });
    }
    const refusals = [
      ["/api/admin/create-user", { username: "gil", email: "g", password: "secret1", role: "owner" }, 400, "Invalid role\n"],
      ["/api/admin/create-user", { username: "eve", email: "e", password: "secret1" }, 409, '{"error":"User exists"}'],
      ["/api/admin/create-user", { username: "gil", email: "g", password: "secret1", quota_mb: "5" }, 400, "Bad JSON\n"],
      ["/api/admin/update-user", { username: "eve", email: "", bio: "new" }, 400, "Email required\n"],
      ["/api/admin/update-user", { username: "ghost", email: "g" }, 404, "User not found\n"],
      ["/api/admin/update-user", { username: "a b", email: "g" }, 400, "Invalid username\n"],
      ["/api/admin/set-role", { username: "boss", role: "user" }, 400, "Cannot change own role\n"],
      ["/api/admin/set-role", { username: "ghost", role: "user" }, 404, "User not found\n"],
      ["/api/admin/set-role", { username: "eve", role: "owner" }, 400, "Invalid data\n"],
      ["/api/admin/set-password", { username: "ghost", password: "secret1" }, 404, "User not found\n"],
      ["/api/admin/set-password", { username: "eve", password: "123" }, 400, "Password min 6 chars\n"],
    ];
    for (const [route, json, status, text] of refusals) {
      const answer = await admin.call(route, { json });
      assert.equal(answer.status, status, `${route} ${JSON.stringify(json)}`);
      assert.equal(answer.text, text);
    }
    const updated = await admin.call("/api/admin/update-user", {
      json: { username: "eve", email: "eve@new", fullname: "Eve", bio: "" },
    });
    assert.equal(updated.status, 200);

    const listed = await admin.call("/api/admin/users", { method: "GET" });
    assert.equal(listed.status, 200);
    const users = JSON.parse(listed.text);
    const eve = users.find((u) => u.username === "eve");
    assert.deepEqual(Object.keys(eve), ["username", "email", "fullname", "bio", "role", "quota_bytes", "used_bytes"]);
    assert.equal(eve.email, "eve@new");
    assert.equal(users[0].username, "boss", "rows in stored order");
    assert.deepEqual(await waitForAudit(db, "CREATE_USER", "boss"), [
      { details: "Created user eve (user)" },
      { details: "Created user fay (admin)" },
    ]);
  });

  test("roles and password resets take effect on the next request", async () => {
    await admin.call("/api/admin/create-user", { json: { username: "hal", email: "h", password: "secret1" } });
    const hal = client(server.baseUrl);
    await hal.login("hal");
    assert.equal((await hal.call("/api/admin/users", { method: "GET" })).status, 403);
    assert.equal((await admin.call("/api/admin/set-role", { json: { username: "hal", role: "admin" } })).status, 200);
    assert.equal((await hal.call("/api/admin/users", { method: "GET" })).status, 200);

    const reset = await admin.call("/api/admin/set-password", { json: { username: "hal", password: "other12" } });
    assert.equal(reset.status, 200);
    assert.equal((await hal.call("/api/auth/status", { method: "GET" })).status, 401);
    assert.equal((await client(server.baseUrl).login("hal", "other12")).status, 200);

    // Resetting one's own password keeps the session that asked for it.
    const own = await admin.call("/api/admin/set-password", { json: { username: "boss", password: "secret1" } });
    assert.equal(own.status, 200);
    assert.equal((await admin.call("/api/auth/status", { method: "GET" })).status, 200);
  });
});

describe("first registrations racing on an empty database", { skip }, () => {
  let server;
  before(async () => {
    server = await startServer();
  });
  after(() => server?.stop());

  test("exactly one becomes the administrator", async () => {
    const answers = await Promise.all(
      Array.from({ length: 8 }, (_, i) => client(server.baseUrl).register({ username: `racer${i}` })),
    );
    assert.deepEqual(answers.map((a) => a.status), Array(8).fill(201));
    const db = path.join(server.dir, "zandel.db");
    const admins = await sqlQuery(db, "SELECT COUNT(*) AS n FROM users WHERE role = 'admin'");
    assert.deepEqual(admins, [{ n: 1 }]);
  });
});

describe("session cookie settings", { skip }, () => {
  let server;
  before(async () => {
    server = await startServer({
      config: { use_https: true, cookie_domain: "files.example.test", session_ttl_days: 2 },
    });
  });
  after(() => server?.stop());

  test("the cookie carries Domain, the configured Max-Age and Secure", async () => {
    const user = client(server.baseUrl);
    await user.register({ username: "ivy" });
    const login = await user.login("ivy");
    assert.match(
      login.setCookie,
      /^session_token=[0-9a-f]{64}; Path=\/; Domain=files\.example\.test; Max-Age=172800; HttpOnly; Secure; SameSite=Lax$/,
    );
    const out = await user.call("/api/auth/logout");
    assert.equal(out.setCookie, "session_token=; Path=/; Domain=files.example.test; Max-Age=0; HttpOnly");
  });
});

describe("forwarded addresses from peers that are not trusted proxies", { skip }, () => {
  let server;
  before(async () => {
    server = await startServer({ config: { trusted_proxies: [] } });
  });
  after(() => server?.stop());

  test("are ignored, so a new forwarded address per attempt does not escape the limiter", async () => {
    const statuses = [];
    for (let i = 0; i < 11; i++) {
      statuses.push((await client(server.baseUrl).login("nobody")).status);
    }
    assert.deepEqual(statuses, [...Array(10).fill(401), 429]);
  });
});

describe("start-up purge of old sessions", { skip }, () => {
  test("sessions older than the lifetime are deleted at start, younger ones kept", async () => {
    const first = await startServer();
    const db = path.join(first.dir, "zandel.db");
    await first.stop();
    const { createSession } = await import("../support/server.mjs");
    await createSession(db, { username: "old", role: "user", ageDays: 31 });
    await createSession(db, { username: "young", role: "user", ageDays: 29 });
    const second = await startServer({ dir: first.dir });
    try {
      const rows = await sqlQuery(db, "SELECT username FROM sessions ORDER BY username");
      assert.deepEqual(rows, [{ username: "young" }]);
    } finally {
      await second.stop();
    }
  });
});
