// Saving, creating, making folders, renaming and deleting single entries.

import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { setTimeout as delay } from "node:timers/promises";
import { after, before, describe, test } from "node:test";

import { cookieHeader, createSession, skip, sqlExec, sqlQuery, startServer } from "../support/server.mjs";

describe("editing entries", { skip }, () => {
  let server;
  let db;
  let root;
  let token;

  async function call(route, { method = "POST", body, as = token } = {}) {
    const response = await fetch(server.baseUrl + route, { method, headers: cookieHeader(as), body });
    return { status: response.status, text: await response.text() };
  }
  // The entries of `action`, once at least `count` of them have been written (they are written
  // in the background after the answer).
  async function audit(action, count = 1) {
    let rows = [];
    for (let i = 0; i < 100; i++) {
      rows = await sqlQuery(db, `SELECT details FROM audit_logs WHERE action = '${action}' ORDER BY id`);
      if (rows.length >= count) return rows.map((r) => r.details);
      await delay(20);
    }
    return rows.map((r) => r.details);
  }

  before(async () => {
    server = await startServer();
    db = path.join(server.dir, "zandel.db");
    root = path.join(server.dir, "storage", "ed");
    token = await createSession(db, { username: "ed", role: "user" });
    // Room for twice what the saves write: a background recount that lands between a save and
    // its correction of the cached figure counts that save twice until the next recount.
    await sqlExec(db, "UPDATE users SET quota_bytes = 40000000 WHERE username = 'ed'");
    await fs.mkdir(root, { recursive: true });
  });
  after(() => server?.stop());

  test("save writes the body, replaces whole files only, and refuses bad input", async () => {
    assert.equal((await call("/api/files/save?name=a.txt", { body: "hello" })).status, 200);
    assert.equal(await fs.readFile(path.join(root, "a.txt"), "utf8"), "hello");
    assert.equal((await call("/api/files/save?name=a.txt", { body: "hi" })).status, 200);
    assert.equal(await fs.readFile(path.join(root, "a.txt"), "utf8"), "hi");
    const stat = await fs.stat(path.join(root, "a.txt"));
    assert.equal(stat.mode & 0o777, 0o644);

    const exact = Buffer.alloc(10485760, 97);
    assert.equal((await call("/api/files/save?name=big.txt", { body: exact })).status, 200);
    const over = await call("/api/files/save?name=big.txt", { body: Buffer.alloc(10485761, 98) });
    assert.equal(over.status, 413);
    assert.equal(over.text, "File too large (max 10 MB)\n");
    assert.equal((await fs.stat(path.join(root, "big.txt"))).size, 10485760, "old content kept");

    const cases = [
      ["/api/files/save?name=x.txt", "GET", 405, "Method not allowed\n"],
      ["/api/files/save?name=a/b", "POST", 400, "Invalid filename\n"],
      ["/api/files/save?name=..", "POST", 400, "Invalid filename\n"],
      ["/api/files/save?name=x.txt&sub_dir=../other", "POST", 403, "Forbidden\n"],
      ["/api/files/save?name=x.txt&user_dir=someone", "POST", 403, "Forbidden\n"],
    ];
    for (const [route, method, status, text] of cases) {
      const answer = await call(route, { method, body: method === "POST" ? "x" : undefined });
      assert.equal(answer.status, status, route);
      assert.equal(answer.text, text);
    }
    const missing = await call("/api/files/save?name=x.txt&sub_dir=no/such", { body: "x" });
    assert.equal(missing.status, 500, "save creates no folders");
    const leftovers = (await fs.readdir(root)).filter((n) => n.startsWith(".zandel"));
    assert.deepEqual(leftovers, [], "no temporary file left behind");
    assert.deepEqual((await audit("EDIT_FILE", 2)).slice(0, 2), ["Saved: a.txt (5 bytes)", "Saved: a.txt (2 bytes)"]);
  });

  test("save over the quota is refused, also when it shrinks a file", async () => {
    const user = await createSession(db, { username: "full", role: "user" });
    const home = path.join(server.dir, "storage", "full");
    await fs.mkdir(home, { recursive: true });
    await fs.writeFile(path.join(home, "five.bin"), Buffer.alloc(5000));
    await fs.writeFile(path.join(home, "ten.bin"), Buffer.alloc(10000));
    await sqlExec(db, "UPDATE users SET quota_bytes = 3000 WHERE username = 'full'");
    const shrink = await call("/api/files/save?name=five.bin", { body: Buffer.alloc(1000), as: user });
    assert.equal(shrink.status, 403);
    assert.equal(shrink.text, "Quota exceeded\n");
    assert.equal((await fs.stat(path.join(home, "five.bin"))).size, 5000);
  });

  test("create-text and mkdir normalise names and never destroy what exists", async () => {
    assert.equal((await call("/api/files/create-text?name=notes%20.%20txt")).status, 201);
    await fs.access(path.join(root, "notes.txt"));
    await fs.writeFile(path.join(root, "keep.txt"), "precious");
    assert.equal((await call("/api/files/create-text?name=keep.txt")).status, 201);
    assert.equal(await fs.readFile(path.join(root, "keep.txt"), "utf8"), "precious");
    assert.equal((await call("/api/files/mkdir?name=%20%20Reports%20%20&sub_dir=new/deep")).status, 201);
    const made = await fs.stat(path.join(root, "new/deep/Reports"));
    assert.ok(made.isDirectory());
    assert.equal(made.mode & 0o777, 0o755);
    assert.equal((await call("/api/files/mkdir?name=Reports&sub_dir=new/deep")).status, 201);
    const refusals = [
      ["/api/files/mkdir?name=a%3Ab", 400, "Invalid folder name\n"],
      ["/api/files/mkdir?name=keep.txt", 500, null],
      ["/api/files/create-text?name=%20", 400, "Invalid filename\n"],
    ];
    for (const [route, status, text] of refusals) {
      const answer = await call(route);
      assert.equal(answer.status, status, route);
      if (text) assert.equal(answer.text, text);
    }
    assert.deepEqual(await audit("CREATE_FILE"), ["Created file: notes.txt"]);
  });

  test("rename and delete", async () => {
    await fs.writeFile(path.join(root, "r.txt"), "r");
    await fs.writeFile(path.join(root, "taken.txt"), "t");
    const cases = [
      ["/api/files/rename?name=r.txt&new_name=taken.txt", 409, "Already exists\n"],
      ["/api/files/rename?name=gone.txt&new_name=z.txt", 404, "Not found\n"],
      ["/api/files/rename?name=a%2Fb&new_name=z.txt", 400, "Invalid filename\n"],
      ["/api/files/rename?name=r.txt&new_name=b%20.TXT", 200, ""],
    ];
    for (const [route, status, text] of cases) {
      const answer = await call(route);
      assert.equal(answer.status, status, route);
      assert.equal(answer.text, text);
    }
    await fs.access(path.join(root, "b.TXT"));
    assert.equal(await fs.readFile(path.join(root, "taken.txt"), "utf8"), "t");

    await fs.mkdir(path.join(root, "tree/inner"), { recursive: true });
    await fs.writeFile(path.join(root, "tree/inner/x"), "x");
    const outside = path.join(server.dir, "outside.txt");
    await fs.writeFile(outside, "stays");
    await fs.symlink(server.dir, path.join(root, "tree/link"));
    assert.equal((await call("/api/files/delete?name=tree", { method: "DELETE" })).status, 200);
    await assert.rejects(fs.lstat(path.join(root, "tree")));
    assert.equal(await fs.readFile(outside, "utf8"), "stays");
    assert.equal((await call("/api/files/delete?name=nothing-here", { method: "DELETE" })).status, 200);
    assert.equal((await call("/api/files/delete?name=b.TXT")).status, 405);
    assert.deepEqual(await audit("DELETE", 2), ["Deleted: /tree", "Deleted: /nothing-here"]);
    assert.deepEqual(await audit("RENAME"), ["Renamed: r.txt -> b.TXT"]);
  });
});
