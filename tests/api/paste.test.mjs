// Copying and moving selections between folders, across volumes too (root: tmpfs mounts).

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { setTimeout as delay } from "node:timers/promises";
import { after, before, describe, test } from "node:test";

import { cookieHeader, createSession, skip, sqlExec, sqlQuery, startServer } from "../support/server.mjs";

const run = promisify(execFile);
const rootSkip = skip || (process.getuid?.() === 0 ? false : "mounting tmpfs needs root");

describe("copy and move", { skip }, () => {
  let server;
  let db;
  let root;
  let token;
  const mounts = [];

  async function paste(json, { query = "", as = token } = {}) {
    const response = await fetch(`${server.baseUrl}/api/files/paste${query}`, {
      method: "POST",
      headers: { ...cookieHeader(as), "Content-Type": "application/json" },
      body: typeof json === "string" ? json : JSON.stringify(json),
    });
    return { status: response.status, text: await response.text() };
  }
  const read = (rel) => fs.readFile(path.join(root, rel), "utf8");

  before(async () => {
    server = await startServer();
    db = path.join(server.dir, "zandel.db");
    root = path.join(server.dir, "storage", "pia");
    token = await createSession(db, { username: "pia", role: "user" });
    await fs.mkdir(path.join(root, "archive"), { recursive: true });
    await fs.mkdir(path.join(root, "docs/sub"), { recursive: true });
    await fs.mkdir(path.join(root, "backup/docs"), { recursive: true });
    await fs.writeFile(path.join(root, "a.txt"), "new a");
    await fs.writeFile(path.join(root, "archive/a.txt"), "old a");
    await fs.writeFile(path.join(root, "docs/one.txt"), "one");
    await fs.writeFile(path.join(root, "docs/sub/two.txt"), "two");
    await fs.writeFile(path.join(root, "backup/docs/one.txt"), "stale");
    await fs.writeFile(path.join(root, "backup/docs/extra.txt"), "extra");
  });
  after(async () => {
    for (const dir of mounts.reverse()) await run("umount", ["-l", dir]).catch(() => {});
    await server?.stop();
  });

  test("move replaces, copy merges, missing names are skipped", async () => {
    assert.equal((await paste({ action: "move", source: "", dest: "archive", names: ["a.txt", "ghost"] })).status, 200);
    assert.equal(await read("archive/a.txt"), "new a");
    await assert.rejects(fs.access(path.join(root, "a.txt")));
    assert.equal((await paste({ action: "copy", source: "", dest: "backup", names: ["docs"] })).status, 200);
    assert.equal(await read("backup/docs/one.txt"), "one");
    assert.equal(await read("backup/docs/sub/two.txt"), "two");
    assert.equal(await read("backup/docs/extra.txt"), "extra");
    assert.equal(await read("docs/one.txt"), "one", "the source stays");
    for (let i = 0; i < 50; i++) {
      const rows = await sqlQuery(db, "SELECT action, details FROM audit_logs WHERE action IN ('COPY','MOVE') ORDER BY id");
      if (rows.length === 2) {
        assert.deepEqual(rows, [
          { action: "MOVE", details: "move: [a.txt ghost] from  to archive" },
          { action: "COPY", details: "copy: [docs] from  to backup" },
        ]);
        return;
      }
      await delay(20);
    }
    assert.fail("audit entries missing");
  });

  test("refusals", async () => {
    const cases = [
      [{ action: "move", source: "", dest: "docs/sub", names: ["docs"] }, 400, "Cannot move/copy folder into itself\n"],
      [{ action: "Copy", source: "", dest: "x", names: ["docs"] }, 400, "Invalid action\n"],
      ['{"action": "copy", "names": "docs"}', 400, "Bad JSON\n"],
      [{ action: "copy", source: "../other", dest: "", names: ["x"] }, 403, "Forbidden path\n"],
      [{ action: "copy", source: "", dest: "../../etc", names: ["docs"] }, 403, "Forbidden path\n"],
      [{ action: "move", source: "", dest: "x", names: [".."] }, 400, "Invalid filename\n"],
      [{ action: "move", source: "docs/sub", dest: "", names: ["docs"] }, 200, ""],
    ];
    for (const [json, status, text] of cases) {
      const answer = await paste(json);
      assert.equal(answer.status, status, JSON.stringify(json));
      assert.equal(answer.text, text);
    }
    await fs.mkdir(path.join(root, "x/y/x"), { recursive: true });
    const encloses = await paste({ action: "move", source: "x/y", dest: "", names: ["x"] });
    assert.equal(encloses.status, 400);
    await fs.access(path.join(root, "x/y/x"));
  });

  test("a grantee with a grant on one folder only and no sub_dir is refused", async () => {
    const guest = await createSession(db, { username: "gil", role: "user" });
    await sqlExec(db, "INSERT INTO grants (grantee, owner, path, can_write) VALUES ('gil', 'pia', 'docs', 1)");
    const answer = await paste({ action: "copy", source: "docs", dest: "docs/sub", names: ["one.txt"] }, { query: "?user_dir=pia", as: guest });
    assert.equal(answer.status, 403);
    const admitted = await paste({ action: "copy", source: "docs", dest: "docs/sub", names: ["one.txt"] }, { query: "?user_dir=pia&sub_dir=docs", as: guest });
    assert.equal(admitted.status, 200);
    await fs.access(path.join(root, "docs/sub/one.txt"));
  });

  test("copies are held to the user quota", async () => {
    const tight = await createSession(db, { username: "tia", role: "user" });
    const home = path.join(server.dir, "storage", "tia");
    await fs.mkdir(home, { recursive: true });
    await fs.writeFile(path.join(home, "big.bin"), Buffer.alloc(6000));
    await sqlExec(db, "UPDATE users SET quota_bytes = 10000 WHERE username = 'tia'");
    await fs.mkdir(path.join(home, "to"));
    const answer = await paste({ action: "copy", source: "", dest: "to", names: ["big.bin"] }, { as: tight });
    assert.equal(answer.status, 403);
    assert.equal(answer.text, "Quota exceeded\n");
  });

  test("a copy onto a full disk is refused and leaves the replaced file whole", { skip: rootSkip }, async () => {
    const disk = path.join(root, "full-disk");
    await fs.mkdir(disk, { recursive: true });
    await run("mount", ["-t", "tmpfs", "-o", "size=1m", "tmpfs", disk]);
    mounts.push(disk);
    // Leaves `bytes` free on the disk (a multiple of its page size).
    async function leaveFree(bytes) {
      const { bavail, bsize } = await fs.statfs(disk);
      await fs.writeFile(path.join(disk, "filler"), Buffer.alloc(bavail * bsize - bytes));
      assert.equal((await fs.statfs(disk)).bavail * bsize, bytes);
    }
    const KiB = 1024;
    const cases = [
      // Nothing free at all: the free-space check refuses before anything is written.
      { name: "grow.bin", old: 100 * KiB, size: 500 * KiB, free: 0 },
      // The check passes (it counts only the growth), but the copy is written beside the old
      // file and needs room for all of it: the write fails, the old file stays.
      { name: "same.bin", old: 452 * KiB, size: 460 * KiB, free: 20 * KiB },
    ];
    for (const c of cases) {
      await fs.rm(path.join(disk, "filler"), { force: true });
      await fs.writeFile(path.join(root, c.name), Buffer.alloc(c.size, 0x6e));
      await fs.writeFile(path.join(disk, c.name), Buffer.alloc(c.old, 0x6f));
      await leaveFree(c.free);
      const answer = await paste({ action: "copy", source: "", dest: "full-disk", names: [c.name] });
      assert.equal(answer.status, 507, c.name);
      assert.equal(answer.text, "Not enough disk space\n");
      const kept = await fs.readFile(path.join(disk, c.name));
      assert.ok(kept.equals(Buffer.alloc(c.old, 0x6f)), `${c.name}: the old content is whole`);
      assert.deepEqual((await fs.readdir(disk)).filter((n) => n.startsWith(".zandel")), []);
      await fs.rm(path.join(disk, c.name));
    }
  });

  test("a move across volumes copies and removes the source", { skip: rootSkip }, async () => {
    const other = path.join(root, "other-disk");
    await fs.mkdir(other, { recursive: true });
    await run("mount", ["-t", "tmpfs", "-o", "size=1m", "tmpfs", other]);
    mounts.push(other);
    await fs.mkdir(path.join(root, "tree/in"), { recursive: true });
    await fs.writeFile(path.join(root, "tree/in/f.txt"), "data");
    assert.equal((await paste({ action: "move", source: "", dest: "other-disk", names: ["tree"] })).status, 200);
    assert.equal(await read("other-disk/tree/in/f.txt"), "data");
    await assert.rejects(fs.access(path.join(root, "tree")));

    await fs.writeFile(path.join(root, "huge.bin"), Buffer.alloc(3 * 1024 * 1024));
    const full = await paste({ action: "move", source: "", dest: "other-disk", names: ["huge.bin"] });
    assert.equal(full.status, 500);
    assert.equal(full.text, "Move error: not enough disk space\n");
    await fs.access(path.join(root, "huge.bin"));
  });
});
