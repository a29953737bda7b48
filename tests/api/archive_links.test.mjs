// Archive routes and links planted in the storage (by an administrator's copy, a restored
// backup or another program): nothing is read or written through a link that leads out of the
// caller's folder, while a link that stays inside keeps working.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";

import { cookieHeader, createSession, skip, startServer } from "../support/server.mjs";
import { makeZip } from "../support/zip.mjs";

const run = promisify(execFile);

describe("archive routes and planted links", { skip }, () => {
  let server;
  let root;
  let victim;
  let token;

  async function api(route, { query = "", json } = {}) {
    const response = await fetch(`${server.baseUrl}/api/archive/${route}${query}`, {
      method: json === undefined ? "GET" : "POST",
      headers: { ...cookieHeader(token), ...(json ? { "Content-Type": "application/json" } : {}) },
      body: json === undefined ? undefined : JSON.stringify(json),
    });
    return { status: response.status, text: await response.text() };
  }
  const list = (name, sub = "") => api("list", { query: `?name=${encodeURIComponent(name)}&sub_dir=${encodeURIComponent(sub)}` });
  const victimFiles = async () => (await fs.readdir(victim)).sort();

  before(async () => {
    server = await startServer();
    const db = path.join(server.dir, "zandel.db");
    root = path.join(server.dir, "storage", "ada");
    victim = path.join(server.dir, "storage", "bob");
    token = await createSession(db, { username: "ada", role: "user" });
    await fs.mkdir(root, { recursive: true });
    await fs.mkdir(victim, { recursive: true });
    await fs.writeFile(path.join(victim, "secret.txt"), "bob's secret");
    await fs.writeFile(path.join(victim, "bob.zip"), makeZip([{ name: "inside.txt", data: "bob's" }]));
    await fs.writeFile(path.join(root, "mine.zip"), makeZip([{ name: "a.txt", data: "alpha" }]));
    // Links out of ada's folder, absolute and relative, and one that stays inside.
    await fs.symlink(victim, path.join(root, "to-bob"));
    await fs.symlink("../bob", path.join(root, "rel-bob"));
    await fs.symlink(path.join(victim, "bob.zip"), path.join(root, "bob-link.zip"));
    await fs.mkdir(path.join(root, "real"));
    await fs.symlink("real", path.join(root, "inside"));
    await fs.symlink("mine.zip", path.join(root, "alias.zip"));
  });
  after(() => server?.stop());

  test("listing reads no archive through a link that leads out", async () => {
    assert.equal((await list("bob-link.zip")).status, 404);
    assert.equal((await list("bob.zip", "to-bob")).status, 404);
    assert.equal((await list("bob.zip", "rel-bob")).status, 404);
    // Links that stay inside work as before.
    const alias = await list("alias.zip");
    assert.equal(alias.status, 200, alias.text);
    assert.match(alias.text, /"a\.txt"/);
  });

  test("extraction writes nothing through a link that leads out", async () => {
    for (const dest of ["to-bob", "rel-bob", "to-bob/new", "rel-bob/new"]) {
      const got = await api("extract", { json: { name: "mine.zip", sub_dir: "", dest, overwrite: true } });
      assert.notEqual(got.status, 200, `${dest}: ${got.text}`);
    }
    const from = await api("extract", { json: { name: "bob.zip", sub_dir: "to-bob", dest: "got" } });
    assert.equal(from.status, 404, from.text);
    assert.deepEqual(await victimFiles(), ["bob.zip", "secret.txt"]);
    // Into a folder reached through an inside link: allowed.
    const inside = await api("extract", { json: { name: "mine.zip", sub_dir: "", dest: "inside/x" } });
    assert.equal(inside.status, 200, inside.text);
    assert.equal(await fs.readFile(path.join(root, "real/x/a.txt"), "utf8"), "alpha");
  });

  test("creation packs and writes nothing through a link that leads out", async () => {
    const read = await api("create", { json: { name: "stolen", sub_dir: "to-bob", dest: "", targets: ["secret.txt"] } });
    assert.equal(read.status, 404, read.text);
    const written = await api("create", { json: { name: "planted", sub_dir: "", dest: "to-bob", targets: ["mine.zip"] } });
    assert.notEqual(written.status, 200, written.text);
    const removed = await api("create", { json: { name: "gone", sub_dir: "rel-bob", dest: "", targets: ["secret.txt"], delete_sources: true } });
    assert.equal(removed.status, 404, removed.text);
    assert.deepEqual(await victimFiles(), ["bob.zip", "secret.txt"]);
    assert.equal(await fs.readFile(path.join(victim, "secret.txt"), "utf8"), "bob's secret");

    // A selected folder holding links: the links are left out of the archive.
    await fs.mkdir(path.join(root, "sel"));
    await fs.writeFile(path.join(root, "sel/own.txt"), "own");
    await fs.symlink(victim, path.join(root, "sel/bob-dir"));
    await fs.symlink(path.join(victim, "secret.txt"), path.join(root, "sel/bob-file"));
    const packed = await api("create", { json: { name: "sel", sub_dir: "", targets: ["sel"] } });
    assert.equal(packed.status, 200, packed.text);
    const { stdout } = await run("unzip", ["-Z1", path.join(root, "sel.zip")]);
    assert.deepEqual(stdout.trim().split("\n").sort(), ["sel/", "sel/own.txt"]);
  });
});
