// Start-up of the executable: the version request, configuration errors, the lines it prints,
// where it puts the database and the storage folder, and the migration of older databases.

import assert from "node:assert/strict";
import fs from "node:fs/promises";
import net from "node:net";
import path from "node:path";
import { describe, test } from "node:test";

import { makeTempDir, runOnce, skip, sqlExec, sqlQuery, startServer } from "../support/server.mjs";

const version = (await fs.readFile(new URL("../../VERSION", import.meta.url), "utf8")).trim();
const buildTimePattern = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/;
const logPrefix = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /;

function assertLogLines(stderr) {
  const lines = stderr.split("\n").filter((line) => line !== "");
  assert.ok(lines.length > 0, "expected at least one log line");
  for (const line of lines) assert.match(line, logPrefix);
}

// Matches a fatal log line "<prefix><text>" with text starting as given.
function fatalLine(start) {
  const escaped = start.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return new RegExp(`^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ${escaped}\\S`, "m");
}

describe("version request", { skip }, () => {
  const cases = [
    { args: ["version"], config: null },
    { args: ["-version"], config: null },
    { args: ["--version"], config: null },
    // The configuration is not even read: a broken one does not matter.
    { args: ["--version"], config: "{ broken" },
    // Only the first argument counts.
    { args: ["version", "--nonsense", "more"], config: null },
  ];
  for (const { args, config } of cases) {
    test(`${args.join(" ")} with config ${JSON.stringify(config)}`, async () => {
      const run = await runOnce({ args, config });
      assert.equal(run.code, 0, run.stderr);
      const match = /^Zandel (.*)\nBuild: (.*)\n$/.exec(run.stdout);
      assert.ok(match, `unexpected banner ${JSON.stringify(run.stdout)}`);
      assert.equal(match[1], version);
      assert.match(match[2], buildTimePattern);
    });
  }
});

describe("fatal start-up errors", { skip }, () => {
  const cases = [
    { name: "missing config.json", config: null, line: "config.json: " },
    { name: "config.json not JSON", config: "{ not json", line: "config.json decode: " },
    { name: "config.json an array", config: "[]", line: "config.json decode: " },
    { name: "listen_port a number", config: { listen_port: 8080 }, line: "config.json decode: " },
    { name: "use_https a string", config: { use_https: "yes" }, line: "config.json decode: " },
    { name: "session_ttl_days a fraction", config: { session_ttl_days: 1.5 }, line: "config.json decode: " },
  ];
  for (const { name, config, line } of cases) {
    test(name, async () => {
      const run = await runOnce({ config });
      assert.equal(run.code, 1, run.stderr);
      assert.match(run.stderr, fatalLine(line));
      assertLogLines(run.stderr);
      assert.doesNotMatch(run.stdout, /Zandel: http/);
    });
  }

  const databaseCases = [
    { name: "database path is a folder", config: { database_path: "dbdir" }, files: { "dbdir/": "" } },
    // Without a path the working directory itself would be the database file.
    { name: "database path absent", config: { database_path: undefined }, files: {} },
  ];
  for (const { name, config, files } of databaseCases) {
    test(name, async () => {
      const run = await runOnce({ config, files });
      assert.equal(run.code, 1, run.stderr);
      assert.match(run.stderr, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d (sqlite|db ping|init db): \S/m);
      assertLogLines(run.stderr);
      assert.doesNotMatch(run.stdout, /Zandel: http/);
    });
  }

  test("listen port already in use", async () => {
    const blocker = net.createServer();
    await new Promise((resolve) => blocker.listen(0, "127.0.0.1", resolve));
    try {
      const port = String(blocker.address().port);
      const run = await runOnce({ config: { listen_port: port } });
      assert.equal(run.code, 1, run.stderr);
      assert.match(run.stdout, new RegExp(`^Zandel: http://127\\.0\\.0\\.1:${port}$`, "m"));
      assertLogLines(run.stderr);
    } finally {
      blocker.close();
    }
  });
});

describe("start-up output and files", { skip }, () => {
  test("first start migrates, second start prints no migration line", async () => {
    const server = await startServer();
    const dir = await fs.realpath(server.dir);
    const url = `http://127.0.0.1:${server.port}`;
    assert.equal(
      server.stdout(),
      `DB: ${dir}/zandel.db\n` +
        "[MIGRATION] added users.quota_bytes\n" +
        "[MIGRATION] added note_topics.vault\n" +
        `Zandel: ${url}\n`,
    );
    const db = path.join(dir, "zandel.db");
    const objects = await sqlQuery(
      db,
      "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name",
    );
    const indexes = ["idx_agents_user", "idx_app_passwords_user", "idx_grants_grantee", "idx_grants_owner",
      "idx_note_topics_user", "idx_notes_user", "idx_notes_user_topic",
      "idx_notes_user_topic_updated", "idx_notes_user_vault_updated", "idx_office_dirs_user"];
    // notes_search is the full-text index of plain notes, with the tables it keeps its data in.
    const tables = ["agents", "app_passwords", "audit_logs", "dav_properties", "disk_quotas", "grants",
      "note_topics", "note_vaults", "notes", "notes_search", "notes_search_config", "notes_search_data",
      "notes_search_docsize", "notes_search_idx", "office_dirs", "sessions", "users"];
    const triggers = ["notes_search_delete", "notes_search_insert", "notes_search_update"];
    assert.deepEqual(objects, [
      ...indexes.map((name) => ({ type: "index", name })),
      ...tables.map((name) => ({ type: "table", name })),
      ...triggers.map((name) => ({ type: "trigger", name })),
    ]);
    const columns = async (table) =>
      (await sqlQuery(db, `SELECT name FROM pragma_table_info('${table}') ORDER BY cid`)).map(
        (row) => row.name,
      );
    assert.deepEqual(await columns("users"),
      ["id", "username", "email", "password", "fullname", "bio", "role", "quota_bytes"]);
    assert.deepEqual(await columns("note_topics"),
      ["id", "username", "parent_id", "name", "created_at", "vault"]);
    assert.deepEqual(await sqlQuery(db, "PRAGMA journal_mode"), [{ journal_mode: "wal" }]);
    await server.stop();

    const again = await startServer({ dir: server.dir });
    assert.equal(again.stdout(), `DB: ${dir}/zandel.db\nZandel: http://127.0.0.1:${again.port}\n`);
    await again.stop();
  });

  test("unknown keys are ignored", async () => {
    const server = await startServer({ config: { no_such_key: { nested: [1] }, another: 5 } });
    const response = await fetch(`${server.baseUrl}/api/version`);
    assert.equal(response.status, 200);
    await server.stop();
  });

  test("relative database path inside a sub-folder joins the working directory", async () => {
    const server = await startServer({
      config: { database_path: "data/sub/z.db" },
      files: { "data/sub/": "" },
    });
    const dir = await fs.realpath(server.dir);
    assert.match(server.stdout(), new RegExp(`^DB: ${dir}/data/sub/z\\.db$`, "m"));
    await fs.access(path.join(dir, "data/sub/z.db"));
    await server.stop();
  });

  test("absolute database path is used unchanged", async () => {
    const elsewhere = await fs.realpath(await makeTempDir());
    const dbPath = path.join(elsewhere, "abs.db");
    const server = await startServer({ config: { database_path: dbPath } });
    assert.match(server.stdout(), new RegExp(`^DB: ${dbPath.replaceAll(".", "\\.")}$`, "m"));
    const tables = await sqlQuery(dbPath, "SELECT name FROM sqlite_master WHERE name = 'users'");
    assert.equal(tables.length, 1);
    await fs.access(path.join(server.dir, "zandel.db")).then(
      () => assert.fail("a database was created in the working directory"),
      () => {},
    );
    await server.stop();
  });

  test("missing storage directory is created with its parents before serving", async () => {
    const server = await startServer({ config: { storage_directory: "a/b/c" } });
    const stat = await fs.stat(path.join(server.dir, "a/b/c"));
    assert.ok(stat.isDirectory());
    await server.stop();
  });
});

describe("migration of an older database", { skip }, () => {
  test("missing columns are added with their defaults", async () => {
    const dir = await makeTempDir();
    const db = path.join(dir, "zandel.db");
    await sqlExec(
      db,
      `CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT UNIQUE NOT NULL,
         email TEXT NOT NULL, password TEXT NOT NULL, fullname TEXT, bio TEXT, role TEXT DEFAULT 'user');
       INSERT INTO users (username, email, password) VALUES ('olduser', 'o@example.test', 'x');
       CREATE TABLE grants (id INTEGER PRIMARY KEY AUTOINCREMENT, grantee TEXT NOT NULL,
         owner TEXT NOT NULL, path TEXT NOT NULL DEFAULT '', can_read INTEGER NOT NULL DEFAULT 1,
         can_write INTEGER NOT NULL DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
         UNIQUE(grantee, owner, path));
       INSERT INTO grants (grantee, owner, path, can_write) VALUES ('bob', 'olduser', 'docs', 1);
       CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT NULL,
         title TEXT NOT NULL, content TEXT NOT NULL DEFAULT '',
         created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
       INSERT INTO notes (username, title, content) VALUES ('olduser', 'old note', 'text');`,
    );

    const server = await startServer({ dir });
    const migrations = server.stdout().split("\n").filter((line) => line.startsWith("[MIGRATION]"));
    assert.deepEqual(migrations, [
      "[MIGRATION] added users.quota_bytes",
      "[MIGRATION] added grants.can_download",
      "[MIGRATION] added notes.topic_id",
      "[MIGRATION] added notes.vault",
      "[MIGRATION] added note_topics.vault",
    ]);
    assert.deepEqual(await sqlQuery(db, "SELECT username, quota_bytes FROM users"),
      [{ username: "olduser", quota_bytes: 0 }]);
    assert.deepEqual(await sqlQuery(db, "SELECT grantee, can_read, can_download, can_write FROM grants"),
      [{ grantee: "bob", can_read: 1, can_download: 1, can_write: 1 }]);
    assert.deepEqual(await sqlQuery(db, "SELECT title, topic_id, vault FROM notes"),
      [{ title: "old note", topic_id: 0, vault: 0 }]);
    // The index on the migrated column can only be made after the migration.
    const index = await sqlQuery(db, "SELECT name FROM sqlite_master WHERE name = 'idx_notes_user_topic'");
    assert.equal(index.length, 1);
    await server.stop();
  });
});

describe("log lines", { skip }, () => {
  // The prefix is local time: run the process in a zone far from UTC and compare.
  test("carry the local date and time", async () => {
    // A POSIX zone string (UTC+5) needs no zone database.
    const zone = "ZZZ-5";
    const before = Date.now();
    const run = await runOnce({ config: null, env: { TZ: zone } });
    const after = Date.now();
    const match = /^(\d{4})\/(\d\d)\/(\d\d) (\d\d):(\d\d):(\d\d) /.exec(run.stderr);
    assert.ok(match, run.stderr);
    const [, y, mo, d, h, mi, s] = match.map(Number);
    // Interpret the printed wall-clock time in the zone (UTC+5) to get the instant.
    const printed = Date.UTC(y, mo - 1, d, h - 5, mi, s);
    assert.ok(printed >= Math.floor(before / 1000) * 1000 - 1000 && printed <= after + 1000,
      `log time ${match[0]} is not the local time of zone ${zone}`);
  });
});
