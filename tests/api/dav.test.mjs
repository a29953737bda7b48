// The file-access protocol at /dav/: app passwords, the rights of shares, the paths that must
// stay beneath the storage, the XML reader's limits, audit entries and quotas; and independent
// clients as oracles (litmus, cadaver; rclone and davfs2 are in dav_sync.test.mjs).

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { existsSync } from "node:fs";
import fs from "node:fs/promises";
import path from "node:path";
import { setTimeout as delay } from "node:timers/promises";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";

import { makeTempDir, sha256Hex, skip, sqlExec, sqlQuery, startServer } from "../support/server.mjs";

const run = promisify(execFile);
const required = Boolean(process.env.CI);
// A client program the tests drive; without it (and outside CI) its test is skipped.
function toolSkip(program) {
  if (skip) return skip;
  const found = ["/usr/bin", "/usr/sbin", "/bin", "/sbin"].some((dir) => existsSync(path.join(dir, program)));
  return found || required ? false : `${program} is not installed (scripts/install-deps installs it)`;
}

// Every caller gets its own address through the trusted loopback proxy, so failed attempts of
// one test do not throttle another.
let addressCounter = 0;
function freshAddress() {
  addressCounter += 1;
  return `198.51.100.${addressCounter}`;
}

function basic(user, password) {
  return "Basic " + Buffer.from(`${user}:${password}`).toString("base64");
}

describe("file access at /dav/", { skip }, () => {
  let server;
  let db;
  let storage;
  const users = {};

  // A JSON API call with the user's session.
  async function api(user, route, { method = "POST", json } = {}) {
    const response = await fetch(server.baseUrl + route, {
      method,
      headers: { Cookie: `session_token=${users[user].session}`, "Content-Type": "application/json" },
      body: json === undefined ? undefined : JSON.stringify(json),
    });
    return { status: response.status, text: await response.text() };
  }

  // A protocol request as `user` (with that user's app password unless `auth` says otherwise).
  async function dav(user, method, route, { headers = {}, body, auth, address = "127.0.0.1" } = {}) {
    const response = await fetch(server.baseUrl + route, {
      method,
      headers: {
        ...(user ? { Authorization: auth ?? basic(user, users[user].app) } : {}),
        "X-Forwarded-For": address,
        ...headers,
      },
      body,
    });
    return { status: response.status, headers: response.headers, text: await response.text() };
  }

  async function auditDetails(action, count) {
    for (let i = 0; i < 100; i++) {
      const rows = await sqlQuery(db, `SELECT details FROM audit_logs WHERE action = '${action}' ORDER BY id`);
      if (rows.length >= count) return rows.map((row) => row.details);
      await delay(20);
    }
    return [];
  }

  before(async () => {
    server = await startServer({ config: { sync_writes: false } });
    db = path.join(server.dir, "zandel.db");
    storage = path.join(server.dir, "storage");
    for (const name of ["alice", "bobby", "carol"]) {
      const registered = await fetch(server.baseUrl + "/api/auth/register", {
        method: "POST",
        headers: { "X-Forwarded-For": freshAddress() },
        body: JSON.stringify({ username: name, password: "login-secret", email: `${name}@example.test` }),
      });
      assert.equal(registered.status, 201, await registered.text());
      const login = await fetch(server.baseUrl + "/api/auth/login", {
        method: "POST",
        headers: { "X-Forwarded-For": freshAddress() },
        body: JSON.stringify({ username: name, password: "login-secret" }),
      });
      const session = /session_token=([^;]*)/.exec(login.headers.get("set-cookie"))[1];
      users[name] = { session };
      const made = await api(name, "/api/app-passwords", { json: { name: "test" } });
      assert.equal(made.status, 200, made.text);
      users[name].app = JSON.parse(made.text).password;
      await fs.mkdir(path.join(storage, name), { recursive: true });
    }
  });
  after(() => server?.stop());

  test("app passwords are shown once, stored as digests, listed with their last use and revoked", async () => {
    const made = await api("carol", "/api/app-passwords", { json: { name: "Ноутбук" } });
    assert.equal(made.status, 200);
    const { id, name, password } = JSON.parse(made.text);
    assert.equal(name, "Ноутбук");
    assert.match(password, /^[0-9a-f]{64}$/);
    const rows = await sqlQuery(db, `SELECT * FROM app_passwords WHERE id = ${id}`);
    assert.equal(rows[0].digest, sha256Hex(password));
    assert.ok(!JSON.stringify(rows).includes(password), "the token itself is not stored");

    const listed = async () => JSON.parse((await api("carol", "/api/app-passwords", { method: "GET" })).text);
    const before = (await listed()).find((entry) => entry.id === id);
    assert.deepEqual(Object.keys(before), ["id", "name", "created_at", "last_used_at"]);
    assert.equal(before.last_used_at, "");
    assert.ok(!JSON.stringify(await listed()).includes(password), "listing never shows a token");
    assert.equal((await dav("carol", "PROPFIND", "/dav/", { auth: basic("carol", password), headers: { Depth: "0" } })).status, 207);
    assert.match((await listed()).find((entry) => entry.id === id).last_used_at, /^\d{4}-\d\d-\d\dT/);

    // Another user's password cannot be revoked, nor a missing one; names are bounded.
    assert.equal((await api("alice", "/api/app-passwords/revoke", { json: { id } })).status, 404);
    assert.equal((await api("carol", "/api/app-passwords/revoke", { json: { id: 999999 } })).status, 404);
    assert.equal((await api("carol", "/api/app-passwords", { json: { name: "a\nb" } })).status, 400);
    assert.equal((await api("carol", "/api/app-passwords", { method: "PUT" })).status, 405);
    assert.equal((await api("carol", "/api/app-passwords/revoke", { json: { id } })).status, 200);
    const refused = await dav("carol", "PROPFIND", "/dav/", { auth: basic("carol", password), headers: { Depth: "0" } });
    assert.equal(refused.status, 401, "a revoked password is refused at the next request");
    assert.deepEqual(await auditDetails("CREATE_APP_PASSWORD", 4).then((d) => d.includes("Ноутбук")), true);
    assert.deepEqual(await auditDetails("REVOKE_APP_PASSWORD", 1), ["Ноутбук"]);
  });

  test("only app passwords of the named user are accepted", async () => {
    const cases = [
      { why: "no credentials", user: null, status: 401 },
      { why: "the login password", auth: basic("alice", "login-secret"), status: 401 },
      { why: "a wrong token", auth: basic("alice", "0".repeat(64)), status: 401 },
      { why: "another user's token", auth: basic("alice", "") /* filled below */, other: "bobby", status: 401 },
      { why: "not base64", auth: "Basic !!!", status: 401 },
      { why: "not Basic", auth: "Bearer x", status: 401 },
      { why: "no colon", auth: "Basic " + Buffer.from("alice").toString("base64"), status: 401 },
      { why: "the app password", status: 207 },
    ];
    for (const c of cases) {
      const auth = c.other ? basic("alice", users[c.other].app) : c.auth;
      const answer = await dav(c.user === null ? null : "alice", "PROPFIND", "/dav/", {
        auth, headers: { Depth: "0" }, address: freshAddress(),
      });
      assert.equal(answer.status, c.status, c.why);
      if (c.status === 401) {
        assert.equal(answer.headers.get("www-authenticate"), 'Basic realm="Zandel", charset="UTF-8"', c.why);
      }
    }
    // What the server speaks is no secret: OPTIONS answers without credentials.
    const options = await dav(null, "OPTIONS", "/dav/");
    assert.equal(options.status, 200);
    assert.equal(options.headers.get("dav"), "1, 2");
  });

  test("failed attempts go through the login limiter, which then refuses even a right password", async () => {
    const address = freshAddress();
    for (let i = 0; i < 10; i++) {
      const wrong = await dav("alice", "PROPFIND", "/dav/", { auth: basic("alice", `guess${i}`), headers: { Depth: "0" }, address });
      assert.equal(wrong.status, 401);
    }
    const right = await dav("alice", "PROPFIND", "/dav/", { headers: { Depth: "0" }, address });
    assert.equal(right.status, 429);
    // Successful requests do not count: a sync client sends thousands.
    const busy = freshAddress();
    for (let i = 0; i < 15; i++) {
      assert.equal((await dav("alice", "PROPFIND", "/dav/", { headers: { Depth: "0" }, address: busy })).status, 207);
    }
  });

  test("shares appear under one folder with exactly the rights of their grant", async () => {
    const bob = path.join(storage, "bobby");
    for (const folder of ["docs", "pub", "drop", "secret", "deep/er/share"]) {
      await fs.mkdir(path.join(bob, folder), { recursive: true });
      await fs.writeFile(path.join(bob, folder, "a.txt"), `in ${folder}`);
    }
    await sqlExec(db, `INSERT INTO grants (grantee, owner, path, can_read, can_download, can_write) VALUES
      ('alice', 'bobby', 'docs', 1, 0, 0), ('alice', 'bobby', 'pub', 1, 1, 0),
      ('alice', 'bobby', 'drop', 1, 0, 1), ('*', 'bobby', 'deep/er/share', 1, 1, 0),
      ('alice', 'bobby', 'secret', 0, 1, 1)`);
    const shared = encodeURI("/dav/Общие");
    const cases = [
      ["PROPFIND", "/", 207, { Depth: "1" }, (t) => t.includes(`<D:href>${shared}/</D:href>`)],
      ["PROPFIND", "/Общие/", 207, { Depth: "1" }, (t) => t.includes(`${shared}/bobby/</D:href>`) && !t.includes("carol")],
      ["PROPFIND", "/Общие/bobby/", 207, { Depth: "1" }, (t) => ["docs", "pub", "drop", "deep"].every((n) => t.includes(`bobby/${n}/</D:href>`)) && !t.includes("secret")],
      ["PROPFIND", "/Общие/bobby/deep/er/", 207, { Depth: "1" }, (t) => t.includes("deep/er/share/</D:href>")],
      ["PROPFIND", "/Общие/bobby/docs/a.txt", 207, { Depth: "0" }, (t) => t.includes("<D:getcontentlength>7<")],
      ["GET", "/Общие/bobby/docs/a.txt", 403],
      ["PUT", "/Общие/bobby/docs/new.txt", 403],
      ["DELETE", "/Общие/bobby/docs/a.txt", 403],
      ["MKCOL", "/Общие/bobby/docs/sub/", 403],
      ["PROPPATCH", "/Общие/bobby/docs/a.txt", 403],
      ["LOCK", "/Общие/bobby/docs/a.txt", 403],
      ["GET", "/Общие/bobby/pub/a.txt", 200, {}, (t) => t === "in pub"],
      ["GET", "/Общие/bobby/deep/er/share/a.txt", 200, {}, (t) => t === "in deep/er/share"],
      ["PUT", "/Общие/bobby/pub/new.txt", 403],
      ["PUT", "/Общие/bobby/drop/new.txt", 201],
      ["GET", "/Общие/bobby/drop/a.txt", 403],
      ["PROPFIND", "/Общие/bobby/secret/", 404, { Depth: "0" }],
      ["PROPFIND", "/Общие/bobby/", 207, { Depth: "0" }],
      ["PUT", "/Общие/bobby/x.txt", 404],
      ["PROPFIND", "/Общие/carol/", 404, { Depth: "0" }],
      ["PROPFIND", "/Общие/alice/", 404, { Depth: "0" }],
      ["PUT", "/Общие/new.txt", 404],
      ["PUT", "/Общие", 403],
      ["MKCOL", "/Общие/", 405],
    ];
    for (const [method, route, status, headers = {}, check] of cases) {
      const body = method === "PUT" ? "written" : method === "LOCK"
        ? '<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>'
        : method === "PROPPATCH"
          ? '<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><x xmlns="urn:t">1</x></D:prop></D:set></D:propertyupdate>'
          : undefined;
      const answer = await dav("alice", method, encodeURI("/dav" + route), { headers, body });
      assert.equal(answer.status, status, `${method} ${route}: ${answer.text}`);
      if (check) assert.ok(check(answer.text), `${method} ${route}: ${answer.text}`);
    }
    assert.equal(await fs.readFile(path.join(bob, "drop", "new.txt"), "utf8"), "written");
    await assert.rejects(fs.stat(path.join(bob, "pub", "new.txt")));
    // A move out of a writable share into the own storage is refused, not half done.
    const moved = await dav("alice", "MOVE", encodeURI("/dav/Общие/bobby/drop/new.txt"), {
      headers: { Destination: `${server.baseUrl}/dav/stolen.txt` },
    });
    assert.equal(moved.status, 502);
    assert.ok(existsSync(path.join(bob, "drop", "new.txt")));
  });

  test("paths stay beneath the storage: links out, NUL, traversal and temporary names", async () => {
    const root = path.join(storage, "alice");
    await fs.mkdir(path.join(root, "in"), { recursive: true });
    await fs.writeFile(path.join(root, "in", "real.txt"), "real");
    await fs.symlink("/etc", path.join(root, "out"));
    await fs.symlink("in/real.txt", path.join(root, "alias.txt"));
    await fs.writeFile(path.join(root, ".zandel-upload:abc123"), "partial");
    const listing = (await dav("alice", "PROPFIND", "/dav/", { headers: { Depth: "1" } })).text;
    assert.ok(listing.includes("/dav/alias.txt</D:href>"), "a link that stays inside is listed");
    assert.ok(!listing.includes("/dav/out"), "a link out of the storage is not listed");
    assert.ok(!listing.includes("zandel-upload"), "temporary files are not listed");
    const cases = [
      ["GET", "/dav/alias.txt", 200],
      ["GET", "/dav/out/passwd", 404],
      ["PROPFIND", "/dav/out/", 404],
      ["PUT", "/dav/out/x", 409],
      ["GET", "/dav/.zandel-upload:abc123", 400],
      ["GET", "/dav/in%00/real.txt", 400],
      ["GET", "/dav/..%2f..%2fetc/passwd", 404],
      ["GET", "/dav/in/..%5c..%5cetc", 400],
    ];
    for (const [method, route, status] of cases) {
      const answer = await dav("alice", method, route, { headers: { Depth: "0" }, body: method === "PUT" ? "x" : undefined });
      assert.equal(answer.status, status, `${method} ${route}`);
      assert.ok(!answer.text.includes("root:"), `${method} ${route} shows nothing of /etc`);
    }
    // A Destination outside the protocol's prefix or climbing out of it goes nowhere.
    for (const destination of ["/etc/x", `${server.baseUrl}/api/files`, "/dav/../x"]) {
      const answer = await dav("alice", "COPY", "/dav/in/real.txt", { headers: { Destination: destination } });
      assert.ok([400, 404, 502].includes(answer.status), `${destination}: ${answer.status}`);
    }
    assert.ok(!existsSync(path.join(storage, "x")));
  });

  test("XML bodies: no document type, bounded depth, finite PROPFIND depth", async () => {
    const external =
      '<?xml version="1.0"?><!DOCTYPE p [<!ENTITY x SYSTEM "file:///etc/passwd">]><D:propfind xmlns:D="DAV:"><D:prop><D:x>&x;</D:x></D:prop></D:propfind>';
    const laughs =
      '<?xml version="1.0"?><!DOCTYPE p [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">]><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>';
    const deep = '<D:propfind xmlns:D="DAV:"><D:prop>' + "<x>".repeat(100) + "</x>".repeat(100) + "</D:prop></D:propfind>";
    const cases = [
      ["PROPFIND", external, "0", 400],
      ["PROPFIND", laughs, "0", 400],
      ["PROPFIND", deep, "0", 400],
      ["PROPFIND", "<D:propfind xmlns:D='DAV:'>", "0", 400],
      ["PROPFIND", "<propfind/>", "0", 400],
      ["PROPPATCH", external.replace("propfind", "propertyupdate").replace("/D:propfind", "/D:propertyupdate"), "0", 400],
      ["PROPFIND", "", "infinity", 403],
      ["PROPFIND", "", "", 403],
      ["PROPFIND", "", "0", 207],
    ];
    for (const [method, body, depth, status] of cases) {
      const headers = depth ? { Depth: depth } : {};
      const answer = await dav("alice", method, "/dav/", { headers, body: body || undefined });
      assert.equal(answer.status, status, `${method} depth=${depth} ${body.slice(0, 60)}`);
      assert.ok(!answer.text.includes("root:"));
      if (status === 403) assert.match(answer.text, /<D:propfind-finite-depth\/>/);
    }
  });

  test("writes are audited like their API counterparts and keep the quota", async () => {
    const put = (route, body) => dav("alice", "PUT", encodeURI(route), { body });
    assert.equal((await dav("alice", "MKCOL", "/dav/audit/")).status, 201);
    assert.equal((await dav("alice", "MKCOL", "/dav/audit/")).status, 405);
    assert.equal((await dav("alice", "MKCOL", "/dav/nope/sub/")).status, 409);
    assert.equal((await put("/dav/audit/one.txt", "first")).status, 201);
    assert.equal((await put("/dav/audit/one.txt", "second")).status, 204);
    assert.equal((await put("/dav/nope/x.txt", "x")).status, 409);
    assert.equal((await dav("alice", "COPY", "/dav/audit/one.txt", { headers: { Destination: "/dav/audit/two.txt" } })).status, 201);
    assert.equal((await dav("alice", "COPY", "/dav/audit/one.txt", { headers: { Destination: "/dav/audit/two.txt", Overwrite: "F" } })).status, 412);
    assert.equal((await dav("alice", "MOVE", "/dav/audit/two.txt", { headers: { Destination: "/dav/audit/three.txt" } })).status, 201);
    assert.equal((await dav("alice", "MKCOL", "/dav/elsewhere/")).status, 201);
    assert.equal((await dav("alice", "MOVE", "/dav/audit/three.txt", { headers: { Destination: "/dav/elsewhere/three.txt" } })).status, 201);
    assert.equal((await dav("alice", "DELETE", "/dav/elsewhere/three.txt")).status, 204);
    assert.equal((await dav("alice", "DELETE", "/dav/elsewhere/three.txt")).status, 404);
    assert.deepEqual(await auditDetails("MKDIR", 2), ["Created folder: audit", "Created folder: elsewhere"]);
    assert.deepEqual((await auditDetails("UPLOAD", 2)).filter((d) => d.endsWith(" audit")),
      ["Uploaded 1 files to audit", "Uploaded 1 files to audit"]);
    assert.deepEqual(await auditDetails("COPY", 1), ["copy: [one.txt] from audit to audit"]);
    assert.deepEqual(await auditDetails("RENAME", 1), ["Renamed: two.txt -> three.txt"]);
    assert.deepEqual(await auditDetails("MOVE", 1), ["move: [three.txt] from audit to elsewhere"]);
    assert.deepEqual(await auditDetails("DELETE", 1), ["Deleted: elsewhere/three.txt"]);

    // The quota holds for streamed bodies as for uploads, and a refused write keeps the old file.
    await sqlExec(db, "UPDATE users SET quota_bytes = 200000 WHERE username = 'alice'");
    const over = await put("/dav/audit/one.txt", randomBytes(300000));
    assert.equal(over.status, 403);
    assert.equal(over.text, "Quota exceeded\n");
    assert.equal(await fs.readFile(path.join(storage, "alice", "audit", "one.txt"), "utf8"), "second");
    const copyOver = await dav("alice", "PUT", "/dav/audit/big.bin", { body: randomBytes(150000) });
    assert.equal(copyOver.status, 201);
    const copied = await dav("alice", "COPY", "/dav/audit/big.bin", { headers: { Destination: "/dav/audit/big2.bin" } });
    assert.equal(copied.status, 403, "a copy counts against the quota like a paste");
    await sqlExec(db, "UPDATE users SET quota_bytes = 0 WHERE username = 'alice'");
    const entries = await fs.readdir(path.join(storage, "alice", "audit"));
    assert.ok(entries.every((name) => !name.includes(":")), `no temporary file left: ${entries}`);
  });

  test("GET and HEAD serve ranges and validators that match PROPFIND", async () => {
    assert.equal((await dav("alice", "PUT", "/dav/range.txt", { body: "0123456789" })).status, 201);
    const found = await dav("alice", "PROPFIND", "/dav/range.txt", {
      headers: { Depth: "0" },
      body: '<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:getetag/><D:nope/></D:prop></D:propfind>',
    });
    const etag = /<D:getetag>([^<]*)</.exec(found.text)[1].replaceAll("&quot;", '"');
    assert.match(found.text, /<D:prop><D:nope\/><\/D:prop><D:status>HTTP\/1.1 404 Not Found/);
    const cases = [
      ["GET", { Range: "bytes=2-4" }, 206, "234"],
      ["GET", { "If-None-Match": etag }, 304, ""],
      ["GET", { "If-Match": '"other"' }, 412, null],
      ["HEAD", {}, 200, ""],
      ["GET", {}, 200, "0123456789"],
    ];
    for (const [method, headers, status, text] of cases) {
      const answer = await dav("alice", method, "/dav/range.txt", { headers });
      assert.equal(answer.status, status, JSON.stringify(headers));
      if (text !== null) assert.equal(answer.text, text);
      if (status === 200) assert.equal(answer.headers.get("etag"), etag);
    }
    assert.equal((await dav("alice", "PUT", "/dav/range.txt", { body: "x", headers: { "If-Match": '"stale"' } })).status, 412);
    assert.equal((await dav("alice", "PUT", "/dav/range.txt", { body: "x", headers: { "If-None-Match": "*" } })).status, 412);
    assert.equal((await dav("alice", "GET", "/dav/")).status, 405);
  });

  // Large folders are described in batches on several threads: every member once, in order.
  test("PROPFIND of a folder of 2,600 entries lists each once, in name order, with its size", async () => {
    const folder = path.join(storage, "alice", "many");
    await fs.mkdir(folder, { recursive: true });
    const names = [];
    for (let i = 0; i < 2600; i++) {
      const name = `n${String(i).padStart(4, "0")}${i % 2 ? ".txt" : ""}`;
      names.push(name);
      if (i % 500 === 0) await fs.mkdir(path.join(folder, name));
      else await fs.writeFile(path.join(folder, name), "x".repeat(i % 7));
    }
    for (const body of [undefined, '<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:getcontentlength/><D:resourcetype/></D:prop></D:propfind>']) {
      const answer = await dav("alice", "PROPFIND", "/dav/many/", { headers: { Depth: "1" }, body });
      assert.equal(answer.status, 207);
      const responses = answer.text.split("<D:response>").slice(1);
      const hrefs = responses.map((r) => /<D:href>([^<]*)</.exec(r)[1]);
      assert.deepEqual(hrefs, ["/dav/many/", ...names.map((n, i) => `/dav/many/${n}${i % 500 === 0 ? "/" : ""}`)]);
      responses.slice(1).forEach((r, i) => {
        if (i % 500 === 0) assert.match(r, /<D:collection\/>/, names[i]);
        else assert.match(r, new RegExp(`<D:getcontentlength>${i % 7}<`), names[i]);
      });
    }
  });

  test("deleting a user ends their app passwords; a new account of that name does not inherit them", async () => {
    const register = (name) => fetch(server.baseUrl + "/api/auth/register", {
      method: "POST",
      headers: { "X-Forwarded-For": freshAddress() },
      body: JSON.stringify({ username: name, password: "login-secret", email: `${name}@example.test` }),
    });
    assert.equal((await register("dave1")).status, 201);
    await sqlExec(db, "INSERT INTO app_passwords (username, name, digest) VALUES ('dave1', 'old', " +
      `'${sha256Hex("f".repeat(64))}')`);
    const old = () => dav("dave1", "PROPFIND", "/dav/", { auth: basic("dave1", "f".repeat(64)), headers: { Depth: "0" }, address: freshAddress() });
    assert.equal((await old()).status, 207);
    const removed = await api("alice", "/api/admin/delete-user", { json: { username: "dave1" } });
    assert.equal(removed.status, 200, removed.text);
    assert.equal((await register("dave1")).status, 201);
    assert.equal((await old()).status, 401);
    assert.deepEqual(await sqlQuery(db, "SELECT id FROM app_passwords WHERE username = 'dave1'"), []);
  });

  // The suites of an independent implementation of the protocol's tests: each must pass whole.
  test("litmus passes every suite", { skip: toolSkip("litmus"), timeout: 300000 }, async () => {
    const work = await makeTempDir();
    const { stdout } = await run("litmus", [`${server.baseUrl}/dav/`, "alice", users.alice.app], {
      cwd: work, maxBuffer: 1 << 24,
    }).catch((error) => assert.fail(`litmus failed:\n${error.stdout}`));
    const summaries = stdout.match(/summary for `\w+': of \d+ tests run: \d+ passed, \d+ failed/g);
    assert.deepEqual(summaries.map((line) => /`(\w+)'/.exec(line)[1]), ["basic", "copymove", "props", "locks", "http"]);
    for (const line of summaries) assert.match(line, / 0 failed$/, line);
  });

  test("a scripted cadaver session sees what the API sees", { skip: toolSkip("cadaver"), timeout: 60000 }, async () => {
    const home = await makeTempDir();
    await fs.writeFile(path.join(home, ".netrc"), `machine 127.0.0.1 login carol password ${users.carol.app}\n`, { mode: 0o600 });
    await fs.writeFile(path.join(home, "local.txt"), "from cadaver");
    const script = ["mkcol made", "cd made", "put local.txt", "copy local.txt copy.txt", "move local.txt moved.txt", "ls", "get copy.txt got.txt", "quit"].join("\n") + "\n";
    const child = spawn("cadaver", ["-t", `${server.baseUrl}/dav/`], { cwd: home, env: { ...process.env, HOME: home } });
    let output = "";
    child.stdout.on("data", (data) => (output += data));
    child.stdin.end(script);
    await new Promise((resolve) => child.on("close", resolve));
    assert.match(output, /moved\.txt/);
    assert.equal(await fs.readFile(path.join(home, "got.txt"), "utf8"), "from cadaver");
    const listed = await api("carol", "/api/files?sub_dir=made", { method: "GET" });
    assert.deepEqual(JSON.parse(listed.text).map((entry) => entry.name).sort(), ["copy.txt", "moved.txt"]);
  });
});
