// Usage figures, quotas, the disk list and user deletion, through the API; the mount cases
// mount small tmpfs file systems inside the storage folder and need root.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";

import { cookieHeader, createSession, skip, sqlExec, sqlQuery, startServer } from "../support/server.mjs";

const run = promisify(execFile);
const isRoot = process.getuid?.() === 0;
const rootSkip = skip || (isRoot ? false : "mounting tmpfs needs root; run the tests as root");

async function mountTmpfs(dir, size = "4m") {
  await fs.mkdir(dir, { recursive: true });
  await run("mount", ["-t", "tmpfs", "-o", `size=${size}`, "tmpfs", dir]);
}

async function unmount(dir) {
  await run("umount", ["-l", dir]).catch(() => {});
}

describe("storage administration", { skip }, () => {
  let server;
  let db;
  let storage;
  let admin;
  let bob;
  const mounted = [];

  async function call(token, route, { method = "GET", json } = {}) {
    const response = await fetch(server.baseUrl + route, {
      method,
      headers: { ...cookieHeader(token), ...(json ? { "Content-Type": "application/json" } : {}) },
      body: json ? JSON.stringify(json) : undefined,
    });
    return { status: response.status, text: await response.text(), headers: response.headers };
  }

  before(async () => {
    server = await startServer();
    db = path.join(server.dir, "zandel.db");
    storage = path.join(server.dir, "storage");
    admin = await createSession(db, { username: "root1", role: "admin" });
    bob = await createSession(db, { username: "bob", role: "user" });
    await sqlExec(db, "UPDATE users SET quota_bytes = 5000000 WHERE username = 'bob'");
  });
  after(async () => {
    for (const dir of mounted.reverse()) await unmount(dir);
    await server?.stop();
  });

  test("usage counts the user's files but not the agent kit", async () => {
    const root = path.join(storage, "carol");
    await fs.mkdir(path.join(root, "docs/deep"), { recursive: true });
    await fs.mkdir(path.join(root, "ZD Agent"), { recursive: true });
    await fs.writeFile(path.join(root, "a.bin"), Buffer.alloc(1000));
    await fs.writeFile(path.join(root, "docs/deep/b.bin"), Buffer.alloc(234));
    await fs.writeFile(path.join(root, "ZD Agent/zda"), Buffer.alloc(50000));
    const carol = await createSession(db, { username: "carol", role: "user" });
    await sqlExec(db, "UPDATE users SET quota_bytes = 9999 WHERE username = 'carol'");
    const own = await call(carol, "/api/files/usage");
    assert.equal(own.status, 200);
    assert.equal(own.headers.get("content-type"), "application/json");
    assert.equal(own.text, '{"used_bytes":1234,"quota_bytes":9999}\n');

    const cases = [
      [bob, "/api/files/usage?user_dir=x", 400, "Bad request\n"],
      [bob, "/api/files/usage?user_dir=carol", 403, "Forbidden\n"],
      [admin, "/api/files/usage?user_dir=carol", 200, '{"used_bytes":1234,"quota_bytes":9999}\n'],
    ];
    for (const [token, route, status, text] of cases) {
      const answer = await call(token, route);
      assert.equal(answer.status, status, route);
      assert.equal(answer.text, text);
    }
    // Any readable grant, even on a sub-folder, shows the owner's whole figure.
    await sqlExec(db, "INSERT INTO grants (grantee, owner, path) VALUES ('bob', 'carol', 'docs')");
    assert.equal((await call(bob, "/api/files/usage?user_dir=carol")).status, 200);
  });

  test("a user without a quota of their own gets the storage volume's size", async () => {
    const dora = await createSession(db, { username: "dora", role: "user" });
    const { stdout } = await run("df", ["-B1", "--output=size", storage]);
    const volume = Number(stdout.trim().split("\n").pop());
    const answer = JSON.parse((await call(dora, "/api/files/usage")).text);
    assert.equal(answer.quota_bytes, volume);
  });

  test("set-quota validates, stores and audits", async () => {
    const cases = [
      [{ username: "ab", quota_bytes: 5 }, 400, "Invalid username\n"],
      [{ username: "ghost", quota_bytes: 5 }, 404, "User not found\n"],
      [{ username: "bob", quota_bytes: "5" }, 400, "Bad JSON\n"],
      [{ username: "bob", quota_bytes: -5 }, 200, ""],
    ];
    for (const [json, status, text] of cases) {
      const answer = await call(admin, "/api/admin/set-quota", { method: "POST", json });
      assert.equal(answer.status, status, JSON.stringify(json));
      assert.equal(answer.text, text);
    }
    assert.deepEqual(await sqlQuery(db, "SELECT quota_bytes FROM users WHERE username = 'bob'"), [
      { quota_bytes: 0 },
    ]);
    assert.equal((await call(bob, "/api/admin/set-quota", { method: "POST", json: {} })).status, 403);
    assert.equal((await call(admin, "/api/admin/set-quota")).status, 405);
  });

  test("the disk list shows the main disk and takes a quota for it", async () => {
    const listed = await call(admin, "/api/admin/disks");
    assert.equal(listed.status, 200);
    const disks = JSON.parse(listed.text);
    assert.equal(disks[0].path, "");
    assert.deepEqual(Object.keys(disks[0]), [
      "path", "paths", "mount_point", "fs_type", "total_bytes", "used_bytes", "free_bytes", "quota_bytes",
    ]);
    assert.ok(disks[0].total_bytes > 0);
    for (const [json, status] of [[{ path: ".", quota_bytes: 12345 }, 200], [{ path: "nope", quota_bytes: 1 }, 404]]) {
      const answer = await call(admin, "/api/admin/disk-quota", { method: "POST", json });
      assert.equal(answer.status, status);
    }
    const again = JSON.parse((await call(admin, "/api/admin/disks")).text);
    assert.equal(again[0].quota_bytes, 12345);
    assert.equal((await call(admin, "/api/admin/disks", { method: "POST" })).status, 405);
    await call(admin, "/api/admin/disk-quota", { method: "POST", json: { path: " ", quota_bytes: 0 } });
    assert.equal(JSON.parse((await call(admin, "/api/admin/disks")).text)[0].quota_bytes, 0);
  });

  test("a second disk mounted inside the storage is listed and has its own quota", { skip: rootSkip }, async () => {
    const second = path.join(storage, "bob", "media");
    await mountTmpfs(second);
    mounted.push(second);
    const disks = JSON.parse((await call(admin, "/api/admin/disks")).text);
    const media = disks.find((d) => d.path === "bob/media");
    assert.ok(media, JSON.stringify(disks));
    assert.equal(media.fs_type, "tmpfs");
    assert.deepEqual(media.paths, ["bob/media"]);
    assert.equal(media.total_bytes, 4 * 1024 * 1024);
    const set = await call(admin, "/api/admin/disk-quota", {
      method: "POST",
      json: { path: "bob/media/", quota_bytes: 777 },
    });
    assert.equal(set.status, 200);
    const after = JSON.parse((await call(admin, "/api/admin/disks")).text);
    assert.equal(after.find((d) => d.path === "bob/media").quota_bytes, 777);
    assert.equal(after[0].quota_bytes, 0, "the main disk keeps its own quota");
  });

  describe("user deletion", () => {
    async function remove(json) {
      return call(admin, "/api/admin/delete-user", { method: "POST", json });
    }

    test("refusals", async () => {
      const cases = [
        [{ username: "root1" }, 400, "Cannot delete self\n"],
        [{ username: "x" }, 400, "Invalid username\n"],
        [{ username: "ghost" }, 404, "User not found\n"],
      ];
      for (const [json, status, text] of cases) {
        const answer = await remove(json);
        assert.equal(answer.status, status);
        assert.equal(answer.text, text);
      }
      assert.equal((await call(admin, "/api/admin/delete-user")).status, 405);
      assert.equal((await call(bob, "/api/admin/delete-user", { method: "POST", json: { username: "bob" } })).status, 403);
    });

    test("a user's rows and files go; links are removed as links; audit rows stay", async () => {
      const eve = await createSession(db, { username: "eve", role: "user" });
      const root = path.join(storage, "eve");
      await fs.mkdir(path.join(root, "a/b"), { recursive: true });
      await fs.writeFile(path.join(root, "a/b/file.txt"), "x");
      const outside = path.join(server.dir, "outside.txt");
      await fs.writeFile(outside, "keep me");
      await fs.symlink(outside, path.join(root, "link-to-outside"));
      await fs.symlink(server.dir, path.join(root, "a/link-to-dir"));
      await sqlExec(
        db,
        `INSERT INTO grants (grantee, owner, path) VALUES ('eve', 'bob', ''), ('bob', 'eve', 'a');
         INSERT INTO notes (username, title) VALUES ('eve', 't');
         INSERT INTO note_topics (username, name) VALUES ('eve', 'n');
         INSERT INTO note_vaults (username, salt, verifier) VALUES ('eve', x'00', x'00');
         INSERT INTO agents (username, token, name) VALUES ('eve', 'tok-eve', 'pc');
         INSERT INTO office_dirs (username, owner, path) VALUES ('eve', 'eve', 'a');
         INSERT INTO audit_logs (username, action, details) VALUES ('eve', 'X', 'y');`,
      );
      const answer = await remove({ username: "eve" });
      assert.equal(answer.status, 200);
      assert.equal(answer.headers.get("content-type"), "application/json");
      assert.equal(answer.text, '{"message":"OK","preserved_mounts":null}\n');
      await assert.rejects(fs.lstat(root));
      assert.equal(await fs.readFile(outside, "utf8"), "keep me");
      await fs.access(path.join(server.dir, "zandel.db"));
      for (const table of ["users", "sessions", "notes", "note_topics", "note_vaults", "agents", "office_dirs"]) {
        assert.deepEqual(await sqlQuery(db, `SELECT * FROM ${table} WHERE username = 'eve'`), [], table);
      }
      assert.deepEqual(await sqlQuery(db, "SELECT * FROM grants WHERE grantee = 'eve' OR owner = 'eve'"), []);
      assert.equal((await sqlQuery(db, "SELECT * FROM audit_logs WHERE username = 'eve'")).length, 1);
      assert.equal((await call(eve, "/api/auth/status")).status, 401);
      assert.equal((await remove({ username: "eve" })).status, 404);
    });

    test("a user without a folder is deleted too", async () => {
      await createSession(db, { username: "fred", role: "user" });
      const answer = await remove({ username: "fred" });
      assert.equal(answer.status, 200);
      assert.equal(answer.text, '{"message":"OK","preserved_mounts":null}\n');
    });

    test("a file system mounted two levels down is left in place and reported", { skip: rootSkip }, async () => {
      await createSession(db, { username: "gina", role: "user" });
      const root = path.join(storage, "gina");
      const mountPoint = path.join(root, "x", "disk");
      await mountTmpfs(mountPoint);
      mounted.push(mountPoint);
      await fs.writeFile(path.join(mountPoint, "inside.txt"), "stays");
      await fs.writeFile(path.join(root, "x", "sibling.txt"), "goes");
      await fs.writeFile(path.join(root, "top.txt"), "goes");
      const answer = await remove({ username: "gina" });
      assert.equal(answer.status, 200);
      assert.deepEqual(JSON.parse(answer.text), { message: "OK", preserved_mounts: [mountPoint] });
      assert.equal(await fs.readFile(path.join(mountPoint, "inside.txt"), "utf8"), "stays");
      await assert.rejects(fs.lstat(path.join(root, "top.txt")));
      await assert.rejects(fs.lstat(path.join(root, "x", "sibling.txt")));
      for (let i = 0; i < 50; i++) {
        const rows = await sqlQuery(db, "SELECT details FROM audit_logs WHERE action = 'DELETE_USER' AND details LIKE '%gina%'");
        if (rows.length) {
          assert.equal(rows[0].details, "Deleted user gina with all files (1 mount(s) preserved)");
          return;
        }
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      assert.fail("no DELETE_USER audit entry");
    });

    test("a user folder that is itself a mount point is not deleted", { skip: rootSkip }, async () => {
      await createSession(db, { username: "hank", role: "user" });
      const root = path.join(storage, "hank");
      await mountTmpfs(root);
      mounted.push(root);
      await fs.writeFile(path.join(root, "keep.txt"), "x");
      const answer = await remove({ username: "hank" });
      assert.equal(answer.status, 409);
      assert.equal(answer.text, "Каталог пользователя является точкой монтирования; удаление отменено\n");
      await fs.access(path.join(root, "keep.txt"));
      assert.equal((await sqlQuery(db, "SELECT * FROM users WHERE username = 'hank'")).length, 1);
    });
  });
});

describe("directory listing", { skip }, () => {
  let server;
  let db;
  let storage;
  before(async () => {
    server = await startServer({ env: { TZ: "ZZZ-3" } });
    db = path.join(server.dir, "zandel.db");
    storage = path.join(server.dir, "storage");
  });
  after(() => server?.stop());

  async function list(token, query = "") {
    const response = await fetch(`${server.baseUrl}/api/files${query}`, { headers: cookieHeader(token) });
    return { status: response.status, text: await response.text(), type: response.headers.get("content-type") };
  }

  test("entries with sizes and local times, sorted as asked, _notes hidden only at the root", async () => {
    const owner = await createSession(db, { username: "lister", role: "user" });
    const root = path.join(storage, "lister");
    await fs.mkdir(path.join(root, "_notes"), { recursive: true });
    await fs.mkdir(path.join(root, "Zdir"), { recursive: true });
    await fs.mkdir(path.join(root, "adir"), { recursive: true });
    await fs.writeFile(path.join(root, "B.txt"), "12345");
    await fs.writeFile(path.join(root, "a.txt"), "1");
    await fs.writeFile(path.join(root, "big.bin"), Buffer.alloc(9000));
    await fs.mkdir(path.join(root, "adir", "_notes"));
    await fs.utimes(path.join(root, "a.txt"), 1700000000, 1700000000);
    await fs.utimes(path.join(root, "B.txt"), 1600000000, 1600000000);
    await fs.utimes(path.join(root, "big.bin"), 1650000000, 1650000000);

    const plain = await list(owner);
    assert.equal(plain.status, 200);
    assert.equal(plain.type, "application/json");
    const entries = JSON.parse(plain.text);
    assert.deepEqual(entries.map((e) => e.name), ["B.txt", "Zdir", "a.txt", "adir", "big.bin"]);
    const a = entries.find((e) => e.name === "a.txt");
    assert.deepEqual(Object.keys(a), ["name", "is_dir", "size", "mod_time"]);
    assert.deepEqual(a, { name: "a.txt", is_dir: false, size: 1, mod_time: "2023-11-15T01:13:20+03:00" });

    const cases = [
      ["?sort_by=name&sort_order=desc", ["big.bin", "adir", "a.txt", "Zdir", "B.txt"]],
      ["?sort_by=size&folders_first=true", null],
      ["?sort_by=date", null],
      ["?sort_by=unknown", ["B.txt", "Zdir", "a.txt", "adir", "big.bin"]],
      ["?sub_dir=.", ["B.txt", "Zdir", "_notes", "a.txt", "adir", "big.bin"]],
      ["?sub_dir=adir", ["_notes"]],
    ];
    for (const [query, names] of cases) {
      const answer = JSON.parse((await list(owner, query)).text);
      if (names) assert.deepEqual(answer.map((e) => e.name), names, query);
    }
    const bySize = JSON.parse((await list(owner, "?sort_by=size&folders_first=true")).text);
    assert.deepEqual(bySize.map((e) => e.is_dir), [true, true, false, false, false]);
    assert.deepEqual(bySize.slice(2).map((e) => e.name), ["a.txt", "B.txt", "big.bin"]);
    const files = JSON.parse((await list(owner, "?sort_by=date&sort_order=desc")).text).filter((e) => !e.is_dir);
    assert.deepEqual(files.map((e) => e.name), ["a.txt", "big.bin", "B.txt"]);
  });

  test("a large folder lists every entry once, in order", async () => {
    const owner = await createSession(db, { username: "many", role: "user" });
    const folder = path.join(storage, "many", "lots");
    await fs.mkdir(folder, { recursive: true });
    const names = Array.from({ length: 5000 }, (_, i) => `f${String(i).padStart(5, "0")}.txt`);
    await Promise.all(names.map((name, i) => fs.writeFile(path.join(folder, name), "x".repeat(i % 7))));
    const entries = JSON.parse((await list(owner, "?sub_dir=lots")).text);
    assert.deepEqual(entries.map((e) => e.name), names);
    assert.deepEqual(entries.map((e) => e.size), names.map((_, i) => i % 7));
  });

  test("refusals and failures", async () => {
    const owner = await createSession(db, { username: "nosy", role: "user" });
    await fs.mkdir(path.join(storage, "nosy"), { recursive: true });
    await fs.writeFile(path.join(storage, "nosy", "file.txt"), "x");
    await createSession(db, { username: "other", role: "user" });
    await fs.mkdir(path.join(storage, "other", "docs"), { recursive: true });
    await sqlExec(db, "INSERT INTO grants (grantee, owner, path) VALUES ('nosy', 'other', 'docs')");
    const cases = [
      ["?sub_dir=../other", 403],
      ["?user_dir=other", 403],
      ["?user_dir=other&sub_dir=docs", 200],
      ["?user_dir=x", 403],
      ["?sub_dir=file.txt", 500],
      ["?sub_dir=missing", 500],
      ["?sub_dir=a/../", 200],
    ];
    for (const [query, status] of cases) {
      assert.equal((await list(owner, query)).status, status, query);
    }
    assert.equal((await list(owner, "?sub_dir=empty-none")).status, 500);
    await fs.mkdir(path.join(storage, "nosy", "empty"));
    assert.equal((await list(owner, "?sub_dir=empty")).text, "[]\n");
  });
});
