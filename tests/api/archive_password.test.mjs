// Archive passwords outside ASCII. Browsers refuse such header values, so the client sends them
// as "=?utf-8?" followed by the percent-encoded UTF-8 bytes; listing, extraction and creation
// take that form, and every other password travels as it stands. The archives are made by 7zz
// at test time (7zz refuses to write a ZIP under a non-ASCII password, so the ZIP is written by
// bsdtar and read back by 7zz), so they are encrypted the way desktop archivers do it.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";

import { cookieHeader, createSession, skip, startServer } from "../support/server.mjs";

const execFileAsync = promisify(execFile);
// 7zz reads non-ASCII arguments through the locale, so it gets a UTF-8 one whatever the caller has.
const run = (command, args, options = {}) =>
  execFileAsync(command, args, { ...options, env: { ...process.env, LC_ALL: "C.UTF-8" } });
const cyrillic = "Пароль-ёж 2";
const marked = (password) =>
  "=?utf-8?" + [...Buffer.from(password, "utf8")].map((b) => `%${b.toString(16).toUpperCase().padStart(2, "0")}`).join("");

async function have7zz() {
  try {
    await run("7zz", ["i"]);
    await run("bsdtar", ["--version"]);
    return true;
  } catch {
    return false;
  }
}

describe("archive passwords outside ASCII", { skip }, () => {
  let server;
  let root;
  let token;
  let tool = false;

  const api = async (route, { method = "GET", query = "", json, headers = {} } = {}) => {
    const response = await fetch(`${server.baseUrl}/api/archive/${route}${query}`, {
      method,
      headers: { ...cookieHeader(token), ...headers, ...(json ? { "Content-Type": "application/json" } : {}) },
      body: json === undefined ? undefined : JSON.stringify(json),
    });
    const text = await response.text();
    let body = null;
    try {
      body = JSON.parse(text);
    } catch {}
    return { status: response.status, text, body, flag: response.headers.get("x-archive-password") };
  };
  const list = (name, password) =>
    api("list", {
      query: `?name=${encodeURIComponent(name)}&sub_dir=in`,
      headers: password === undefined ? {} : { "X-Archive-Password": password },
    });

  // 7z with encrypted headers, so that even the listing needs the password; ZIP with AES-256,
  // whose listing checks the password on the first entry.
  const archives = [
    { name: "secret.zip", make: (file) => ["bsdtar", ["--format", "zip", "--options", "zip:encryption=aes256", "--passphrase", cyrillic, "-cf", file, "plain.txt", "папка"]] },
    { name: "secret.7z", make: (file) => ["7zz", ["a", "-t7z", "-mhe=on", `-p${cyrillic}`, file, "."]] },
  ];

  before(async () => {
    server = await startServer();
    root = path.join(server.dir, "storage", "ada");
    token = await createSession(path.join(server.dir, "zandel.db"), { username: "ada", role: "user" });
    tool = await have7zz();
    if (!tool) return;
    const src = path.join(server.dir, "src");
    await fs.mkdir(path.join(src, "папка"), { recursive: true });
    await fs.writeFile(path.join(src, "папка", "заметка.txt"), "секретный текст\n");
    await fs.writeFile(path.join(src, "plain.txt"), "plain text\n");
    await fs.mkdir(path.join(root, "in"), { recursive: true });
    for (const archive of archives) {
      const [command, args] = archive.make(path.join(root, "in", archive.name));
      await run(command, args, { cwd: src });
    }
    // The ZIP really is AES under that password, as a desktop archiver reads it.
    const { stdout } = await run("7zz", ["l", "-slt", `-p${cyrillic}`, path.join(root, "in", "secret.zip")]);
    assert.match(stdout, /Method = AES-256/);
    // An ASCII password that begins with the marker itself: the client marks it too.
    await run("7zz", ["a", "-tzip", "-mem=AES256", "-p=?utf-8?x", path.join(root, "in", "tricky.zip"), "plain.txt"], { cwd: src });
  });
  after(() => server?.stop());

  test("listing: the marked form opens, the raw bytes and near misses are wrong", async (t) => {
    if (!tool) return t.skip("7zz or bsdtar not installed (Debian packages 7zip, libarchive-tools)");
    for (const { name } of archives) {
      const cases = [
        { sent: undefined, need: true, wrong: false },
        { sent: marked(cyrillic), need: false, wrong: false },
        { sent: marked(cyrillic.toLowerCase()), need: false, wrong: true },
        // The marked form without the marker is just an ASCII password, and a wrong one.
        { sent: marked(cyrillic).slice("=?utf-8?".length), need: false, wrong: true },
        // A broken escape is a wrong password, never a failure of the server.
        { sent: "=?utf-8?%D0%zz", need: false, wrong: true },
      ];
      for (const c of cases) {
        const got = await list(name, c.sent);
        assert.equal(got.status, 200, `${name} ${c.sent}: ${got.text}`);
        assert.equal(got.body.need_password, c.need, `${name} ${c.sent}`);
        assert.equal(got.body.wrong_password, c.wrong, `${name} ${c.sent}`);
        assert.equal(got.flag, c.need ? "need" : c.wrong ? "wrong" : null, `${name} ${c.sent}`);
        if (!c.need && !c.wrong) {
          const names = got.body.entries.map((e) => e.name).sort();
          assert.deepEqual(names.filter((n) => n.endsWith(".txt")), ["plain.txt", "папка/заметка.txt"], name);
        }
      }
    }
    const tricky = await list("tricky.zip", marked("=?utf-8?x"));
    assert.equal(tricky.body.wrong_password, false, tricky.text);
    assert.equal((await list("tricky.zip", "=?utf-8?x")).body.wrong_password, true);
  });

  test("extraction: marked and plain UTF-8 in the body unpack, a wrong one asks again", async (t) => {
    if (!tool) return t.skip("7zz or bsdtar not installed (Debian packages 7zip, libarchive-tools)");
    for (const { name } of archives) {
      for (const [label, password] of [["marked", marked(cyrillic)], ["utf8", cyrillic]]) {
        const dest = `out-${label}`;
        const got = await api("extract", {
          method: "POST",
          json: { name, sub_dir: "in", dest, subfolder: name.replace(".", "-"), overwrite: false, password },
        });
        assert.equal(got.status, 200, `${name} ${label}: ${got.text}`);
        assert.equal(got.body.files, 2, `${name} ${label}`);
        const text = await fs.readFile(path.join(root, dest, name.replace(".", "-"), "папка", "заметка.txt"), "utf8");
        assert.equal(text, "секретный текст\n");
      }
      const wrong = await api("extract", {
        method: "POST",
        json: { name, sub_dir: "in", dest: "out-wrong", subfolder: "", overwrite: false, password: marked("пароль") },
      });
      assert.deepEqual([wrong.status, wrong.flag], [400, "wrong"], wrong.text);
    }
  });

  test("creation: a marked password encrypts with the decoded one", async (t) => {
    if (!tool) return t.skip("7zz or bsdtar not installed (Debian packages 7zip, libarchive-tools)");
    await fs.mkdir(path.join(root, "pack"), { recursive: true });
    await fs.writeFile(path.join(root, "pack", "a.txt"), "alpha");
    const got = await api("create", {
      method: "POST",
      json: { name: "packed", sub_dir: "pack", dest: "pack", targets: ["a.txt"], password: marked(cyrillic), method: "aes256" },
    });
    assert.equal(got.status, 200, got.text);
    const file = path.join(root, "pack", "packed.zip");
    const { stdout } = await run("7zz", ["x", "-so", `-p${cyrillic}`, file, "a.txt"], { encoding: "utf8" });
    assert.equal(stdout, "alpha");
    await assert.rejects(run("7zz", ["t", `-p${marked(cyrillic)}`, file]));
  });
});
