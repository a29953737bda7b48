// Grants end to end: the routes that make, list and revoke them, the user-name and shared-folder
// lists, and what a grant lets a grantee do on every file and archive route: which right admits
// which route, grants to everyone, nested grants, revocation, the owner's and the
// administrator's views, and that a grantee never reaches outside the shared folder.

import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";

import { cookieHeader, createSession, skip, sqlExec, sqlQuery, startServer } from "../support/server.mjs";
import { boundary, multipart } from "../support/multipart.mjs";
import { makeZip, zipEntryNames } from "../support/zip.mjs";

// Audit entries are written in the background: wait until `count` rows of `action` are there.
async function auditRows(db, action, count) {
  for (let i = 0; i < 100; i++) {
    const rows = await sqlQuery(db, `SELECT username, details FROM audit_logs WHERE action = '${action}' ORDER BY id`);
    if (rows.length >= count) return rows;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return sqlQuery(db, `SELECT username, details FROM audit_logs WHERE action = '${action}' ORDER BY id`);
}

async function startSharing() {
  const server = await startServer();
  const db = path.join(server.dir, "zandel.db");
  const storage = path.join(server.dir, "storage");
  const tokens = {};
  for (const [username, role] of [["olga", "user"], ["greg", "user"], ["ivan", "user"], ["adam", "admin"]]) {
    tokens[username] = await createSession(db, { username, role });
  }
  await sqlExec(db, "UPDATE users SET quota_bytes = 100000000");
  async function call(route, { as = "greg", method = "GET", json, body, headers = {} } = {}) {
    const response = await fetch(server.baseUrl + route, {
      method,
      headers: { ...cookieHeader(tokens[as]), ...(json !== undefined ? { "Content-Type": "application/json" } : {}), ...headers },
      body: json !== undefined ? (typeof json === "string" ? json : JSON.stringify(json)) : body,
    });
    const bytes = Buffer.from(await response.arrayBuffer());
    return { status: response.status, headers: response.headers, body: bytes, text: bytes.toString("utf8") };
  }
  return { server, db, storage, tokens, call };
}

describe("grant routes", { skip }, () => {
  let server, db, storage, call;
  before(async () => {
    ({ server, db, storage, call } = await startSharing());
    for (const dir of ["olga/docs/2024", "olga/pics", "greg/mine"]) await fs.mkdir(path.join(storage, dir), { recursive: true });
    await fs.writeFile(path.join(storage, "olga/file.txt"), "f");
  });
  after(() => server?.stop());

  test("bad input is refused with its answer and writes nothing", async () => {
    const cases = [
      // [caller, body, status, message]
      ["olga", "{", 400, "Bad JSON"],
      ["olga", { grantee: 5 }, 400, "Bad JSON"],
      ["olga", { grantee: "*", path: "docs", can_read: true }, 403, "Forbidden"],
      ["olga", { grantee: "g", path: "docs", can_read: true }, 400, "Invalid username"],
      ["olga", { grantee: "greg/..", path: "docs", can_read: true }, 400, "Invalid username"],
      ["adam", { grantee: "greg", owner: "ol ga", path: "docs", can_read: true }, 400, "Invalid username"],
      ["adam", { grantee: "greg", owner: "", path: "docs", can_read: true }, 400, "Invalid username"],
      ["olga", { grantee: "olga", path: "docs", can_read: true }, 400, "Нельзя выдать доступ к своему же каталогу"],
      // A plain user's owner is always the caller: naming the grantee as owner shares with oneself.
      ["greg", { grantee: "greg", owner: "olga", path: "docs", can_read: true }, 400, "Нельзя выдать доступ к своему же каталогу"],
      ["olga", { grantee: "nobody", path: "docs", can_read: true }, 400, "Пользователь-получатель не найден"],
      ["adam", { grantee: "greg", owner: "ghost", path: "docs", can_read: true }, 400, "Пользователь-владелец не найден"],
      ["adam", { grantee: "*", owner: "ghost", path: "", can_read: true }, 400, "Пользователь-владелец не найден"],
      ["olga", { grantee: "greg", path: "file.txt", can_read: true }, 400, "Каталог не существует"],
      ["olga", { grantee: "greg", path: "missing", can_read: true }, 400, "Каталог не существует"],
      // Parent steps and absolute paths are cleaned into the owner's storage, never out of it.
      ["olga", { grantee: "greg", path: "../greg/mine", can_read: true }, 400, "Каталог не существует"],
      ["olga", { grantee: "greg", path: "/greg", can_read: true }, 400, "Каталог не существует"],
      ["olga", { grantee: "greg", path: "docs" }, 400, "Нужно выбрать хотя бы одно право"],
      ["olga", { grantee: "greg", path: "docs", can_read: false, can_download: false, can_write: false }, 400, "Нужно выбрать хотя бы одно право"],
    ];
    for (const [as, json, status, message] of cases) {
      const answer = await call("/api/admin/grants", { as, method: "POST", json });
      assert.deepEqual([answer.status, answer.text], [status, `${message}\n`], JSON.stringify(json));
    }
    await call("/api/admin/revoke-grant", { as: "olga", method: "GET" });
    for (const [as, json, status, message] of [
      ["olga", "[1", 400, "Bad JSON"],
      ["olga", { grantee: "a b", owner: "olga" }, 400, "Invalid username"],
      ["olga", { grantee: "greg", owner: "" }, 400, "Invalid username"],
      ["greg", { grantee: "greg", owner: "olga", path: "docs" }, 403, "Forbidden"],
    ]) {
      const answer = await call("/api/admin/revoke-grant", { as, method: "POST", json });
      assert.deepEqual([answer.status, answer.text], [status, `${message}\n`], JSON.stringify(json));
    }
    assert.deepEqual(await sqlQuery(db, "SELECT * FROM grants"), []);
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.deepEqual(await sqlQuery(db, "SELECT * FROM audit_logs WHERE action IN ('GRANT_ACCESS', 'REVOKE_ACCESS')"), []);
  });

  test("methods", async () => {
    for (const [route, method] of [
      ["/api/admin/grants", "PUT"], ["/api/admin/grants", "DELETE"],
      ["/api/admin/revoke-grant", "GET"], ["/api/admin/revoke-grant", "DELETE"],
    ]) {
      const answer = await call(route, { as: "olga", method });
      assert.deepEqual([answer.status, answer.text], [405, "Method not allowed\n"], `${method} ${route}`);
    }
  });

  test("create, replace, list, share lists and revoke", async () => {
    const created = await call("/api/admin/grants", { as: "olga", method: "POST", json: { grantee: "greg", path: "\\docs\\2024\\", can_download: true } });
    assert.equal(created.status, 200);
    assert.equal(created.text, '{"message":"OK"}');
    assert.equal(created.body.length, 16);
    let rows = await sqlQuery(db, "SELECT id, grantee, owner, path, can_read, can_download, can_write FROM grants");
    assert.deepEqual(rows.map(({ id, ...rest }) => rest), [{ grantee: "greg", owner: "olga", path: "docs/2024", can_read: 1, can_download: 1, can_write: 0 }]);
    const id = rows[0].id;
    const audit = await auditRows(db, "GRANT_ACCESS", 1);
    assert.deepEqual(audit, [{ username: "olga", details: "greg -> olga:docs/2024 (read=false download=true write=false)" }]);

    // The same key again replaces the rights and keeps the row.
    assert.equal((await call("/api/admin/grants", { as: "olga", method: "POST", json: { grantee: "greg", path: "docs/2024", can_write: true } })).status, 200);
    rows = await sqlQuery(db, "SELECT id, can_read, can_download, can_write FROM grants");
    assert.deepEqual(rows, [{ id, can_read: 1, can_download: 0, can_write: 1 }]);

    // A plain user naming another owner shares their own folder of that path; "." is the whole storage.
    await fs.mkdir(path.join(storage, "greg/docs/2024"), { recursive: true });
    assert.equal((await call("/api/admin/grants", { as: "greg", method: "POST", json: { grantee: "ivan", owner: "olga", path: "docs/2024", can_read: true } })).status, 200);
    assert.equal((await call("/api/admin/grants", { as: "adam", method: "POST", json: { grantee: "*", owner: "olga", path: ".", can_read: true } })).status, 200);
    assert.equal((await call("/api/admin/grants", { as: "adam", method: "POST", json: { grantee: "*", owner: "greg", path: "/", can_read: true } })).status, 200);

    const list = async (as, query = "") => JSON.parse((await call(`/api/admin/grants${query}`, { as })).text);
    const strip = (grants) => grants.map(({ id, ...rest }) => rest);
    const olgaGrants = [
      { grantee: "*", owner: "olga", path: "", can_read: true, can_download: false, can_write: false },
      { grantee: "greg", owner: "olga", path: "docs/2024", can_read: true, can_download: false, can_write: true },
    ];
    assert.deepEqual(strip(await list("olga")), olgaGrants);
    assert.deepEqual(strip(await list("olga", "?mine=0")), olgaGrants);
    assert.deepEqual(strip(await list("adam", "?mine=1")), []);
    assert.deepEqual((await list("adam")).map((g) => `${g.owner}:${g.path}:${g.grantee}`),
      ["greg::*", "greg:docs/2024:ivan", "olga::*", "olga:docs/2024:greg"]);
    assert.equal((await list("olga"))[1].id, id);

    const users = await call("/api/users/list", { as: "greg", method: "POST" });
    assert.equal(users.headers.get("content-type"), "application/json");
    assert.equal(users.text, '["adam","ivan","olga"]\n');

    // Greg's own folders never show, though the everyone grant on his storage names him too.
    const shared = JSON.parse((await call("/api/shared", { as: "greg" })).text);
    assert.deepEqual(shared, [
      { id: 0, grantee: "*", owner: "olga", path: "", can_read: true, can_download: false, can_write: false },
      { id: 0, grantee: "greg", owner: "olga", path: "docs/2024", can_read: true, can_download: false, can_write: true },
    ]);
    assert.equal((await call("/api/shared", { as: "adam" })).text.split("grantee").length - 1, 2);
    // Rows without the read flag are no grants for the lists.
    await sqlExec(db, "INSERT INTO grants (grantee, owner, path, can_read, can_write) VALUES ('ivan', 'olga', 'pics', 0, 1)");
    assert.ok(!(await call("/api/shared", { as: "ivan" })).text.includes("pics"));

    // Revoking: only the owner (or the administrator); a missing row still succeeds and is logged.
    assert.equal((await call("/api/admin/revoke-grant", { as: "greg", method: "POST", json: { grantee: "greg", owner: "olga", path: "docs/2024" } })).status, 403);
    const revoked = await call("/api/admin/revoke-grant", { as: "olga", method: "POST", json: { grantee: "greg", owner: "olga", path: "/docs/2024/" } });
    assert.deepEqual([revoked.status, revoked.text], [200, ""]);
    assert.equal((await call("/api/admin/revoke-grant", { as: "olga", method: "POST", json: { grantee: "*", owner: "olga", path: "" } })).status, 200);
    assert.equal((await call("/api/admin/revoke-grant", { as: "adam", method: "POST", json: { grantee: "ivan", owner: "greg", path: "nothing" } })).status, 200);
    assert.deepEqual((await auditRows(db, "REVOKE_ACCESS", 3)).map((r) => `${r.username}: ${r.details}`),
      ["olga: greg <- olga:docs/2024", "olga: * <- olga:", "adam: ivan <- greg:nothing"]);
    // The owner's list shows every row, readable or not.
    assert.deepEqual(strip(await list("olga")), [
      { grantee: "ivan", owner: "olga", path: "pics", can_read: false, can_download: true, can_write: true },
    ]);
    assert.deepEqual(JSON.parse((await call("/api/shared", { as: "greg" })).text), []);
  });

  test("paths are stored clean, and a grant stays on its path when the folder moves", async () => {
    await sqlExec(db, "DELETE FROM grants");
    await fs.mkdir(path.join(storage, "olga/a/b"), { recursive: true });
    const cases = [["", ""], ["/", ""], [".", ""], ["\\", ""], ["a\\b/", "a/b"], ["../a", "a"], ["a//b/./", "a/b"]];
    for (const [sent, stored] of cases) {
      await sqlExec(db, "DELETE FROM grants");
      const answer = await call("/api/admin/grants", { as: "olga", method: "POST", json: { grantee: "ivan", path: sent, can_read: true } });
      assert.equal(answer.status, 200, JSON.stringify(sent));
      assert.deepEqual(await sqlQuery(db, "SELECT path FROM grants"), [{ path: stored }], JSON.stringify(sent));
    }
    // ivan holds a/b. Renamed away, the grant keeps its path and admits whatever bears it later.
    await fs.writeFile(path.join(storage, "olga/a/b/first.txt"), "1");
    const list = async () => (await call("/api/files?user_dir=olga&sub_dir=a/b", { as: "ivan" }));
    assert.equal((await list()).status, 200);
    const renamed = await call("/api/files/rename?sub_dir=a&name=b&new_name=c", { as: "olga", method: "POST" });
    assert.equal(renamed.status, 200, renamed.text);
    assert.deepEqual(await sqlQuery(db, "SELECT path FROM grants"), [{ path: "a/b" }]);
    assert.equal((await call("/api/files?user_dir=olga&sub_dir=a/c", { as: "ivan" })).status, 403);
    assert.deepEqual(JSON.parse((await call("/api/shared", { as: "ivan" })).text).map((g) => g.path), ["a/b"]);
    await fs.mkdir(path.join(storage, "olga/a/b"));
    await fs.writeFile(path.join(storage, "olga/a/b/second.txt"), "2");
    assert.deepEqual(JSON.parse((await list()).text).map((e) => e.name), ["second.txt"]);
    await sqlExec(db, "DELETE FROM grants");
  });
});

// The shared folder every case of the table works in, rebuilt before each case.
async function plantOlga(storage) {
  const olga = path.join(storage, "olga");
  await fs.rm(olga, { recursive: true, force: true });
  const files = {
    "shared/doc.txt": "doc",
    "shared/sub/inner.txt": "inner",
    "shared/old.txt": "old",
    "shared2/sibling.txt": "sibling secret",
    "private/p.txt": "private secret",
  };
  for (const [rel, content] of Object.entries(files)) {
    await fs.mkdir(path.dirname(path.join(olga, rel)), { recursive: true });
    await fs.writeFile(path.join(olga, rel), content);
  }
  await fs.writeFile(path.join(olga, "shared/arch.zip"), makeZip([{ name: "z.txt", data: "zipped" }]));
  await fs.symlink("../private", path.join(olga, "shared/escape"));
  await fs.symlink(path.join(olga, "private/p.txt"), path.join(olga, "shared/abs-link.txt"));
}

// Every file and archive route, as the grantee greg calls it on olga's folder "shared"; `needs`
// is the right beyond read that the route asks for.
const at = "user_dir=olga&sub_dir=shared";
const routeCases = [
  { route: "listing", needs: "read", run: (call) => call(`/api/files?${at}`) },
  { route: "view (preview)", needs: "read", run: (call) => call(`/api/files/view?${at}&name=doc.txt&preview=true`) },
  { route: "view", needs: "download", run: (call) => call(`/api/files/view?${at}&name=doc.txt`) },
  { route: "download", needs: "download", run: (call) => call(`/api/files/download?${at}&name=doc.txt`) },
  { route: "folder ZIP", needs: "download", run: (call) => call(`/api/files/download?${at}&name=sub`) },
  { route: "selection ZIP", needs: "download", run: (call) => call(`/api/files/download?${at}&names=doc.txt,sub`) },
  { route: "save", needs: "write", run: (call) => call(`/api/files/save?${at}&name=doc.txt`, { method: "POST", body: "new" }) },
  { route: "create text", needs: "write", run: (call) => call(`/api/files/create-text?${at}&name=n.txt`, { method: "POST" }) },
  { route: "mkdir", needs: "write", run: (call) => call(`/api/files/mkdir?${at}&name=made`, { method: "POST" }) },
  {
    route: "upload", needs: "write",
    run: (call) => call(`/api/files/upload?${at}`, {
      method: "POST",
      headers: { "Content-Type": `multipart/form-data; boundary=${boundary}` },
      body: multipart([{ name: "files", filename: "up.txt", content: "up" }]),
    }),
  },
  { route: "upload check", needs: "write", run: (call) => call(`/api/files/upload-check?${at}`, { method: "POST", json: { paths: ["doc.txt"] } }) },
  { route: "rename", needs: "write", run: (call) => call(`/api/files/rename?${at}&name=old.txt&new_name=renamed.txt`, { method: "POST" }) },
  { route: "delete", needs: "write", run: (call) => call(`/api/files/delete?${at}&name=old.txt`, { method: "DELETE" }) },
  { route: "copy", needs: "write", run: (call) => call(`/api/files/paste?${at}`, { method: "POST", json: { action: "copy", source: "shared", dest: "shared/sub", names: ["doc.txt"] } }) },
  { route: "move", needs: "write", run: (call) => call(`/api/files/paste?${at}`, { method: "POST", json: { action: "move", source: "shared/sub", dest: "shared", names: ["inner.txt"] } }) },
  { route: "archive listing", needs: "read", run: (call) => call(`/api/archive/list?${at}&name=arch.zip`) },
  { route: "extraction", needs: "write", run: (call) => call(`/api/archive/extract?${at}`, { method: "POST", json: { name: "arch.zip", sub_dir: "shared", dest: "shared/out" } }) },
  { route: "archive creation", needs: "write", run: (call) => call(`/api/archive/create?${at}`, { method: "POST", json: { name: "new.zip", sub_dir: "shared", targets: ["doc.txt", "sub"] } }) },
];

// What each route leaves behind when it was admitted (checked on disk, so a 2xx that did
// nothing fails too).
const effects = {
  "save": async (olga) => assert.equal(await fs.readFile(path.join(olga, "shared/doc.txt"), "utf8"), "new"),
  "create text": (olga) => fs.access(path.join(olga, "shared/n.txt")),
  "mkdir": (olga) => fs.access(path.join(olga, "shared/made")),
  "upload": async (olga) => assert.equal(await fs.readFile(path.join(olga, "shared/up.txt"), "utf8"), "up"),
  "rename": (olga) => fs.access(path.join(olga, "shared/renamed.txt")),
  "delete": async (olga) => assert.rejects(fs.access(path.join(olga, "shared/old.txt"))),
  "copy": (olga) => fs.access(path.join(olga, "shared/sub/doc.txt")),
  "move": (olga) => fs.access(path.join(olga, "shared/inner.txt")),
  "extraction": async (olga) => assert.equal(await fs.readFile(path.join(olga, "shared/out/z.txt"), "utf8"), "zipped"),
  "archive creation": async (olga) =>
    assert.deepEqual(zipEntryNames(await fs.readFile(path.join(olga, "shared/new.zip"))).sort(), ["doc.txt", "sub/", "sub/inner.txt"]),
};

function admits(right, needs) {
  return needs === "read" || needs === right;
}

describe("what a grant admits on the file and archive routes", { skip }, () => {
  let server, db, storage, tokens, call;
  const olga = () => path.join(storage, "olga");
  before(async () => {
    ({ server, db, storage, tokens, call } = await startSharing());
  });
  after(() => server?.stop());
  beforeEach(async () => {
    await plantOlga(storage);
    await sqlExec(db, "DELETE FROM grants");
  });

  async function grant(as, body) {
    const answer = await call("/api/admin/grants", { as, method: "POST", json: body });
    assert.equal(answer.status, 200, `${JSON.stringify(body)}: ${answer.text}`);
  }

  // Runs the whole table with the folder planted afresh for every case.
  async function runTable(label, { caller = "greg", allowed }) {
    for (const c of routeCases) {
      await plantOlga(storage);
      const answer = await c.run((route, options = {}) => call(route, { as: caller, ...options }));
      const expected = allowed(c.needs);
      if (expected) {
        assert.ok(answer.status === 200 || answer.status === 201, `${label}, ${c.route}: ${answer.status} ${answer.text}`);
        await effects[c.route]?.(olga());
      } else {
        assert.deepEqual([answer.status, answer.text], [403, "Forbidden\n"], `${label}, ${c.route}`);
      }
    }
  }

  for (const right of ["read", "download", "write"]) {
    test(`a grant to one user with the ${right} right`, async () => {
      await grant("olga", { grantee: "greg", path: "shared", [`can_${right}`]: true });
      await runTable(`greg/${right}`, { allowed: (needs) => admits(right, needs) });
      // Another user holds nothing.
      await runTable(`ivan/${right}`, { caller: "ivan", allowed: () => false });
    });
  }

  test("a grant to everyone admits every user, also one who registers later", async () => {
    await grant("adam", { grantee: "*", owner: "olga", path: "shared", can_write: true });
    await runTable("greg/*", { allowed: (needs) => admits("write", needs) });
    await runTable("ivan/*", { caller: "ivan", allowed: (needs) => admits("write", needs) });
    tokens.later = await createSession(db, { username: "later", role: "user" });
    assert.equal((await call("/api/files?user_dir=olga&sub_dir=shared", { as: "later" })).status, 200);
    assert.equal((await call("/api/files?user_dir=olga&sub_dir=shared2", { as: "later" })).status, 403);
  });

  test("nested grants: the longest path that has the right wins", async () => {
    // Write on "shared", read-only on "shared/sub": a write into sub goes through "shared".
    await grant("olga", { grantee: "greg", path: "shared", can_write: true });
    await grant("olga", { grantee: "greg", path: "shared/sub", can_read: true });
    const mkdirSub = await call("/api/files/mkdir?user_dir=olga&sub_dir=shared/sub&name=deep", { method: "POST" });
    assert.equal(mkdirSub.status, 201, mkdirSub.text);
    // Where both admit, the deeper one is the allowed base: from there "shared" is outside.
    await grant("olga", { grantee: "greg", path: "shared/sub", can_write: true });
    const copyUp = await call("/api/files/paste?user_dir=olga&sub_dir=shared/sub", {
      method: "POST", json: { action: "copy", source: "shared", dest: "shared/sub", names: ["doc.txt"] },
    });
    assert.deepEqual([copyUp.status, copyUp.text], [403, "Forbidden path\n"]);
    const copyDown = await call("/api/files/paste?user_dir=olga&sub_dir=shared", {
      method: "POST", json: { action: "copy", source: "shared", dest: "shared/sub", names: ["doc.txt"] },
    });
    assert.equal(copyDown.status, 200, copyDown.text);
    // A grant to the user and one to everyone of equal length: the user's counts first, but a
    // row without the needed right is passed over for the other.
    await sqlExec(db, "DELETE FROM grants");
    await grant("olga", { grantee: "greg", path: "shared", can_read: true });
    await grant("adam", { grantee: "*", owner: "olga", path: "shared", can_download: true });
    assert.equal((await call(`/api/files/download?${at}&name=doc.txt`)).status, 200);
    assert.equal((await call(`/api/files/save?${at}&name=doc.txt`, { method: "POST", body: "x" })).status, 403);
  });

  test("a revoked grant is refused on the next request", async () => {
    await grant("olga", { grantee: "greg", path: "shared", can_write: true });
    assert.equal((await call(`/api/files?${at}`)).status, 200);
    assert.equal((await call(`/api/files/save?${at}&name=doc.txt`, { method: "POST", body: "1" })).status, 200);
    const revoked = await call("/api/admin/revoke-grant", { as: "olga", method: "POST", json: { grantee: "greg", owner: "olga", path: "shared" } });
    assert.equal(revoked.status, 200);
    await runTable("revoked", { allowed: () => false });
  });

  test("the owner and the administrator are not limited by grants", async () => {
    await runTable("olga", { caller: "olga", allowed: () => true });
    await runTable("adam", { caller: "adam", allowed: () => true });
  });

  test("a grantee never reaches outside the shared folder", async () => {
    await grant("olga", { grantee: "greg", path: "shared", can_write: true, can_download: true });
    const before = JSON.stringify(await Promise.all(["private/p.txt", "shared2/sibling.txt"].map((f) => fs.readFile(path.join(olga(), f), "utf8"))));
    // [route, request options, whether it must be refused]; the rest may answer, with links
    // taken as themselves (an empty ZIP entry, a copied link) but nothing read through them.
    const attempts = [
      ["/api/files?user_dir=olga", {}, true],
      ["/api/files?user_dir=olga&sub_dir=shared2", {}, true],
      ["/api/files?user_dir=olga&sub_dir=shared/../private", {}, true],
      ["/api/files?user_dir=olga&sub_dir=shared/escape", {}, true],
      ["/api/files/view?user_dir=olga&sub_dir=shared&name=../private/p.txt", {}, true],
      ["/api/files/view?user_dir=olga&sub_dir=shared&name=escape/p.txt", {}, true],
      ["/api/files/view?user_dir=olga&sub_dir=shared&name=abs-link.txt", {}, true],
      ["/api/files/download?user_dir=olga&sub_dir=shared&name=escape", {}, true],
      ["/api/files/download?user_dir=olga&sub_dir=shared2&name=sibling.txt", {}, true],
      ["/api/files/download?user_dir=olga&sub_dir=shared&names=..,escape,abs-link.txt", {}, false],
      ["/api/archive/list?user_dir=olga&sub_dir=shared2&name=x.zip", {}, true],
      ["/api/files/save?user_dir=olga&sub_dir=shared/../private&name=p.txt", { method: "POST", body: "overwritten" }, true],
      ["/api/files/save?user_dir=olga&sub_dir=shared/escape&name=p.txt", { method: "POST", body: "overwritten" }, true],
      ["/api/files/delete?user_dir=olga&sub_dir=shared2&name=sibling.txt", { method: "DELETE" }, true],
      ["/api/files/rename?user_dir=olga&sub_dir=shared&name=../shared2&new_name=x", { method: "POST" }, true],
      ["/api/files/paste?user_dir=olga&sub_dir=shared", { method: "POST", json: { action: "copy", source: "private", dest: "shared", names: ["p.txt"] } }, true],
      ["/api/files/paste?user_dir=olga&sub_dir=shared", { method: "POST", json: { action: "move", source: "shared", dest: "shared2", names: ["doc.txt"] } }, true],
      ["/api/files/paste?user_dir=olga&sub_dir=shared", { method: "POST", json: { action: "copy", source: "shared", dest: "shared/sub", names: ["escape", "abs-link.txt"] } }, false],
      ["/api/archive/extract?user_dir=olga&sub_dir=shared", { method: "POST", json: { name: "arch.zip", sub_dir: "shared", dest: "private" } }, true],
      ["/api/archive/create?user_dir=olga&sub_dir=shared", { method: "POST", json: { name: "steal.zip", sub_dir: "private", dest: "shared", targets: ["p.txt"] } }, true],
      ["/api/archive/create?user_dir=olga&sub_dir=shared", { method: "POST", json: { name: "steal.zip", sub_dir: "shared", targets: ["escape", "abs-link.txt"] } }, false],
    ];
    for (const [route, options, mustRefuse] of attempts) {
      const answer = await call(route, options);
      const label = `${route} ${JSON.stringify(options.json ?? "")}`;
      assert.ok(!answer.text.includes("secret"), `${label} leaked`);
      if (mustRefuse) assert.ok(answer.status >= 400, `${label}: ${answer.status}`);
    }
    const after = JSON.stringify(await Promise.all(["private/p.txt", "shared2/sibling.txt"].map((f) => fs.readFile(path.join(olga(), f), "utf8"))));
    assert.equal(after, before);
    for (const leftover of ["shared/p.txt", "shared/steal.zip", "shared/sub/escape/p.txt", "shared/sub/abs-link.txt", "shared2/doc.txt", "private/z.txt"]) {
      const content = await fs.readFile(path.join(olga(), leftover)).catch(() => null);
      assert.ok(content === null || !content.includes("secret"), `${leftover} holds a secret`);
    }
    // The grant's folder is opened beneath the owner's storage: a grant on a link that leads
    // out of it admits nothing there.
    await fs.symlink("../../greg", path.join(olga(), "to-greg"));
    await fs.mkdir(path.join(storage, "greg/inbox"), { recursive: true });
    await fs.writeFile(path.join(storage, "greg/inbox/g.txt"), "greg secret");
    const onLink = await call("/api/admin/grants", { as: "olga", method: "POST", json: { grantee: "ivan", path: "to-greg", can_read: true } });
    assert.deepEqual([onLink.status, onLink.text], [400, "Каталог не существует\n"]);
  });
});
