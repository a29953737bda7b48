// Archive listing, extraction and creation through the API, with archives from the sample
// folder, made by 7zz/zip at test time, or written by hand (tests/support/zip.mjs).

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import fs from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { setTimeout as delay } from "node:timers/promises";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import { cookieHeader, createSession, skip, sqlExec, sqlQuery, startServer } from "../support/server.mjs";
import { makeZip } from "../support/zip.mjs";

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const fixtures = path.resolve(here, "../../../shared/fixtures/archives");
const fixtureSkip = existsSync(fixtures) ? false : `sample archives not found at ${fixtures}`;
const rootSkip = skip || (process.getuid?.() === 0 ? false : "mounting tmpfs needs root");

async function waitFor(check, what) {
  for (let i = 0; i < 250; i++) {
    if (await check()) return;
    await delay(20);
  }
  assert.fail(`timed out waiting for ${what}`);
}

// Every file below `dir`, relative, sorted ("sub/" for folders).
async function tree(dir) {
  const out = [];
  async function walk(rel) {
    for (const entry of await fs.readdir(path.join(dir, rel), { withFileTypes: true })) {
      const child = rel ? `${rel}/${entry.name}` : entry.name;
      if (entry.isDirectory()) {
        out.push(`${child}/`);
        await walk(child);
      } else out.push(child);
    }
  }
  await walk("");
  return out.sort();
}

describe("archives", { skip }, () => {
  let server;
  let db;
  let root;
  let token;

  async function api(route, { method = "GET", query = "", json, headers = {}, as = token } = {}) {
    const response = await fetch(`${server.baseUrl}/api/archive/${route}${query}`, {
      method,
      headers: { ...cookieHeader(as), ...(json ? { "Content-Type": "application/json" } : {}), ...headers },
      body: json === undefined ? undefined : typeof json === "string" ? json : JSON.stringify(json),
    });
    const text = await response.text();
    let body = null;
    try {
      body = JSON.parse(text);
    } catch {}
    return { status: response.status, text, body, password: response.headers.get("x-archive-password") };
  }
  const list = (name, { sub = "", password, as } = {}) =>
    api("list", {
      query: `?name=${encodeURIComponent(name)}&sub_dir=${encodeURIComponent(sub)}`,
      headers: password === undefined ? {} : { "X-Archive-Password": password },
      as,
    });
  const extract = (json, opts = {}) => api("extract", { method: "POST", json, ...opts });
  const create = (json, opts = {}) => api("create", { method: "POST", json, ...opts });
  const put = async (rel, data) => {
    await fs.mkdir(path.dirname(path.join(root, rel)), { recursive: true });
    await fs.writeFile(path.join(root, rel), data);
  };
  const copyFixture = (name, rel = `in/${name}`) => fs.mkdir(path.join(root, "in"), { recursive: true }).then(() => fs.copyFile(path.join(fixtures, name), path.join(root, rel)));
  async function auditDetails(action) {
    return (await sqlQuery(db, `SELECT details FROM audit_logs WHERE action = '${action}' ORDER BY id`)).map((r) => r.details);
  }

  before(async () => {
    server = await startServer();
    db = path.join(server.dir, "zandel.db");
    root = path.join(server.dir, "storage", "ada");
    token = await createSession(db, { username: "ada", role: "user" });
    await fs.mkdir(root, { recursive: true });
  });
  after(() => server?.stop());

  describe("listing", () => {
    test("a ZIP lists names as stored, sizes, folders and UTC times", async () => {
      await put("lst/photo.ZIP", makeZip([
        { name: "docs/", dir: true },
        { name: "docs/a.txt", data: "alpha" },
        { name: "plain-dir/" },
        { name: "notime.txt", data: "x", dosTime: 0, dosDate: 0 },
      ]));
      const { status, body, password } = await list("photo.ZIP", { sub: "lst" });
      assert.equal(status, 200);
      assert.equal(password, null);
      assert.deepEqual(body, {
        format: "zip",
        entries: [
          { name: "docs/", size: 0, packed: 0, is_dir: true, mod_time: "2024-01-01T12:00:00Z" },
          { name: "docs/a.txt", size: 5, packed: 5, is_dir: false, mod_time: "2024-01-01T12:00:00Z" },
          { name: "plain-dir/", size: 0, packed: 0, is_dir: true, mod_time: "2024-01-01T12:00:00Z" },
          { name: "notime.txt", size: 1, packed: 1, is_dir: false },
        ],
        truncated: false,
        encrypted: false,
        need_password: false,
        wrong_password: false,
      });
    });

    test("refusals", async () => {
      await put("lst/backup.tar.gz", "x");
      await put("lst/README", "x");
      await fs.mkdir(path.join(root, "lst/folder.zip"), { recursive: true });
      await put("lst/broken.zip", "not a zip at all");
      const cases = [
        [{ name: "backup.tar.gz", sub: "lst" }, 400, "Not an archive\n"],
        [{ name: "README", sub: "lst" }, 400, "Not an archive\n"],
        [{ name: "a/b.zip", sub: "lst" }, 400, "Invalid filename\n"],
        [{ name: "x.zip", sub: "../.." }, 403, "Forbidden\n"],
        [{ name: "ghost.zip", sub: "lst" }, 404, "Not found\n"],
        [{ name: "folder.zip", sub: "lst" }, 404, "Not found\n"],
      ];
      for (const [args, status, text] of cases) {
        const got = await list(args.name, { sub: args.sub });
        assert.deepEqual([got.status, got.text], [status, text], JSON.stringify(args));
      }
      const broken = await list("broken.zip", { sub: "lst" });
      assert.equal(broken.status, 400);
      assert.match(broken.text, /^Не удалось прочитать архив: .+\n$/);
      assert.equal((await api("list", { method: "POST", query: "?name=photo.ZIP&sub_dir=lst" })).status, 405);
    });

    test("20,000 entries are listed whole, a 20,001st truncates", async () => {
      const entries = (n) => Array.from({ length: n }, (_, i) => ({ name: `f${i}.txt` }));
      await put("lst/20000.zip", makeZip(entries(20000)));
      await put("lst/20001.zip", makeZip(entries(20001)));
      const whole = await list("20000.zip", { sub: "lst" });
      assert.equal(whole.body.entries.length, 20000);
      assert.equal(whole.body.truncated, false);
      const cut = await list("20001.zip", { sub: "lst" });
      assert.equal(cut.body.entries.length, 20000);
      assert.equal(cut.body.truncated, true);
      assert.equal(cut.body.entries.at(-1).name, "f19999.txt");
    });

    test("password states of ZIP, 7z and RAR samples", { skip: fixtureSkip }, async () => {
      const names = [
        "zip-zipcrypto.zip", "zip-aes256.zip", "7z-aes.7z", "7z-aes-headers.7z", "7z-lzma.7z",
        "rar4-basic.rar", "rar4-encrypted-headers.rar", "rar5-encrypted-headers.rar",
        "rar4-encrypted-data.rar", "rar5-encrypted-data.rar", "rar5-solid.rar", "rar4-unicode.rar",
        "rar4-solid-encrypted-data.rar", "rar4-solid-encrypted-headers.rar", "rar5-solid-encrypted-data.rar",
        "rar5-solid-encrypted-headers.rar", "rar5-symlink.rar", "rar5-win32-dirs.rar", "rar5-unicode.rar",
        "rar5-stored.rar",
      ];
      for (const name of names) await copyFixture(name);
      await put("in/fake.7z", "this is text, not 7z");
      const cases = [
        // [name, password, status, header, flags {encrypted, need, wrong}, entry count]
        ["zip-zipcrypto.zip", undefined, 200, "need", [true, true, false], null],
        ["zip-zipcrypto.zip", "anything", 200, null, [true, false, false], 2],
        ["zip-aes256.zip", "wrong", 200, "wrong", [true, false, true], null],
        ["zip-aes256.zip", "password", 200, null, [true, false, false], 1],
        ["7z-aes.7z", undefined, 200, null, [false, false, false], 1],
        ["7z-aes-headers.7z", undefined, 200, "need", [true, true, false], null],
        ["7z-aes-headers.7z", "wrong", 200, "wrong", [true, false, true], null],
        ["7z-aes-headers.7z", "12345678", 200, null, [false, false, false], 1],
        ["7z-lzma.7z", undefined, 200, null, [false, false, false], 1],
        ["fake.7z", "x", 200, "wrong", [true, false, true], null],
        ["rar4-basic.rar", undefined, 200, null, [false, false, false], 5],
        ["rar5-solid.rar", undefined, 200, null, [false, false, false], 7],
        ["rar4-encrypted-headers.rar", undefined, 200, "need", [true, true, false], null],
        ["rar4-encrypted-headers.rar", "password", 200, null, [true, false, false], 4],
        ["rar5-encrypted-headers.rar", undefined, 200, "need", [true, true, false], null],
        ["rar5-encrypted-headers.rar", "nope", 200, "wrong", [true, false, true], null],
        ["rar5-encrypted-headers.rar", "password", 200, null, [true, false, false], 4],
        ["rar4-encrypted-data.rar", undefined, 200, null, [true, false, false], 4],
        ["rar5-encrypted-data.rar", undefined, 200, null, [true, false, false], 4],
        ["rar4-unicode.rar", undefined, 200, null, [false, false, false], 6],
        ["rar4-solid-encrypted-data.rar", undefined, 200, null, [true, false, false], 4],
        ["rar4-solid-encrypted-headers.rar", undefined, 200, "need", [true, true, false], null],
        ["rar4-solid-encrypted-headers.rar", "password", 200, null, [true, false, false], 4],
        ["rar5-solid-encrypted-data.rar", undefined, 200, null, [true, false, false], 4],
        ["rar5-solid-encrypted-headers.rar", undefined, 200, "need", [true, true, false], null],
        ["rar5-solid-encrypted-headers.rar", "password", 200, null, [true, false, false], 4],
        ["rar5-symlink.rar", undefined, 200, null, [false, false, false], 4],
        ["rar5-win32-dirs.rar", undefined, 200, null, [false, false, false], 8],
        ["rar5-unicode.rar", undefined, 200, null, [false, false, false], 3],
        ["rar5-stored.rar", undefined, 200, null, [false, false, false], 1],
      ];
      for (const [name, pw, status, header, [encrypted, need, wrong], count] of cases) {
        const got = await list(name, { sub: "in", password: pw });
        const label = `${name} with ${pw ?? "no password"}`;
        assert.equal(got.status, status, label);
        assert.equal(got.password, header, label);
        assert.deepEqual([got.body.encrypted, got.body.need_password, got.body.wrong_password], [encrypted, need, wrong], label);
        assert.equal(got.body.entries?.length ?? null, count, label);
      }
      const fake = await list("fake.7z", { sub: "in" });
      assert.equal(fake.status, 400);
      assert.match(fake.text, /^Не удалось прочитать архив: /);
      const rar = await list("rar4-basic.rar", { sub: "in" });
      assert.deepEqual(rar.body.entries.find((e) => e.name === "testdir"), { name: "testdir", size: 0, packed: 0, is_dir: true, mod_time: rar.body.entries.find((e) => e.name === "testdir").mod_time });
    });
  });

  describe("extraction", () => {
    test("into a new subfolder: files, folders, reply, usage and audit", async () => {
      await put("ex/pack.zip", makeZip([
        { name: "top/", dir: true },
        { name: "top/one.txt", data: "one" },
        { name: "/etc/x", data: "abs" },
        { name: "C:\\x\\y", data: "drive" },
        { name: "\\a\\b", data: "back" },
        { name: "./", dir: true },
        { name: "." },
      ]));
      const got = await extract({ name: "pack.zip", sub_dir: "ex", dest: "ex/out", subfolder: "pack", overwrite: false }, { query: "?sub_dir=ex" });
      assert.equal(got.status, 200, got.text);
      assert.equal(got.text, '{"ok":true,"extracted":15,"files":4,"skipped":0}\n');
      assert.deepEqual(await tree(path.join(root, "ex/out/pack")), ["a/", "a/b", "etc/", "etc/x", "top/", "top/one.txt", "x/", "x/y"]);
      assert.equal(await fs.readFile(path.join(root, "ex/out/pack/x/y"), "utf8"), "drive");
      await waitFor(async () => (await auditDetails("EXTRACT")).length === 1, "audit entry");
      assert.deepEqual(await auditDetails("EXTRACT"), ["Extracted pack.zip to ex/out (15 bytes, 4 files, 0 skipped)"]);

      // Again without overwrite: existing files are counted as skipped and left alone.
      await fs.writeFile(path.join(root, "ex/out/pack/top/one.txt"), "mine");
      const again = await extract({ name: "pack.zip", sub_dir: "ex", dest: "ex/out", subfolder: "pack" });
      assert.equal(again.text, '{"ok":true,"extracted":0,"files":0,"skipped":4}\n');
      assert.equal(await fs.readFile(path.join(root, "ex/out/pack/top/one.txt"), "utf8"), "mine");
      const replaced = await extract({ name: "pack.zip", sub_dir: "ex", dest: "ex/out", subfolder: "pack", overwrite: true });
      assert.equal(replaced.body.files, 4);
      assert.equal(await fs.readFile(path.join(root, "ex/out/pack/top/one.txt"), "utf8"), "one");
    });

    test("unsafe names refuse the whole archive and nothing is left", async () => {
      for (const bad of ["../evil.txt", "a/../../b", "ok/..\\..\\c"]) {
        await put("ex/slip.zip", makeZip([{ name: "fine.txt", data: "fine" }, { name: bad, data: "evil" }]));
        const got = await extract({ name: "slip.zip", sub_dir: "ex", dest: "ex/slipped" });
        assert.equal(got.status, 500);
        assert.equal(got.text, `Ошибка распаковки: небезопасный путь в архиве: ${bad}\n`);
        assert.equal(existsSync(path.join(root, "ex/slipped")), false, "the created destination is removed");
      }
      assert.equal(existsSync(path.join(root, "evil.txt")), false);
      assert.equal(existsSync(path.join(server.dir, "storage/evil.txt")), false);
    });

    test("limits: declared sizes over the quota, and sizes that lie", async () => {
      // A user of its own, so that the quota counts from a known usage.
      const quTok = await createSession(db, { username: "qu", role: "user" });
      await sqlExec(db, "UPDATE users SET quota_bytes = 1000000 WHERE username = 'qu'");
      const quRoot = path.join(server.dir, "storage", "qu");
      await fs.mkdir(quRoot, { recursive: true });
      await fs.writeFile(path.join(quRoot, "big.zip"), makeZip([{ name: "small.txt", data: "s" }, { name: "huge.bin", data: "h", declaredSize: 2000000 }]));
      const declared = await extract({ name: "big.zip", sub_dir: "", dest: "big" }, { as: quTok });
      assert.deepEqual([declared.status, declared.text], [403, "Недостаточно места для распаковки (квота или свободное место на диске)\n"]);
      assert.equal(existsSync(path.join(quRoot, "big")), false);
      // A bomb (2 GiB of zeros in 2 MB) is refused the same way, before anything is written.
      const zeros = Buffer.alloc(16 << 20);
      await fs.writeFile(path.join(quRoot, "bomb.zip"), makeZip(Array.from({ length: 128 }, (_, i) => ({ name: `z${i}`, data: zeros, deflate: true }))));
      const bomb = await extract({ name: "bomb.zip", sub_dir: "", dest: "bomb" }, { as: quTok });
      assert.equal(bomb.status, 403);
      assert.equal(existsSync(path.join(quRoot, "bomb")), false);
      // A declared size smaller than the data: reading stops at the lie and the file goes.
      await fs.writeFile(path.join(quRoot, "liar.zip"), makeZip([{ name: "liar.bin", data: "x".repeat(5000), declaredSize: 10 }]));
      await fs.mkdir(path.join(quRoot, "liar"));
      const lying = await extract({ name: "liar.zip", sub_dir: "", dest: "liar" }, { as: quTok });
      assert.equal(lying.status, 500);
      assert.match(lying.text, /^Ошибка распаковки: /);
      assert.deepEqual(await tree(path.join(quRoot, "liar")), []);
    });

    test("refusals", async () => {
      await put("ex/r.rar", "Rar!");
      await put("ex/ok.zip", makeZip([{ name: "a.txt", data: "a" }]));
      const cases = [
        [{ name: "r.rar", sub_dir: "ex", dest: "x" }, 400, "Распаковка поддерживается только для ZIP и 7z\n"],
        [{ name: "ghost.zip", sub_dir: "ex", dest: "x" }, 404, "Not found\n"],
        [{ name: "../ok.zip", sub_dir: "ex", dest: "x" }, 400, "Invalid filename\n"],
        [{ name: "ok.zip", sub_dir: "ex", dest: "x", subfolder: "a/b" }, 400, "Invalid subfolder\n"],
        [{ name: "ok.zip", sub_dir: "../../other", dest: "x" }, 403, "Forbidden\n"],
        ['{"name": 5}', 400, "Bad JSON\n"],
        [JSON.stringify({ name: "ok.zip", sub_dir: "ex", dest: "x", password: "p".repeat(1 << 20) }), 400, "Bad JSON\n"],
      ];
      for (const [json, status, text] of cases) {
        const got = await extract(json);
        assert.deepEqual([got.status, got.text], [status, text], JSON.stringify(json));
      }
      // dest climbing out is cleaned into the owner's root, never above it.
      const climbed = await extract({ name: "ok.zip", sub_dir: "ex", dest: "../../../outside" });
      assert.equal(climbed.status, 200);
      assert.equal(existsSync(path.join(root, "outside/a.txt")), true);
      assert.equal((await api("extract", { method: "GET" })).status, 405);
    });

    test("passwords: ZipCrypto, AES and 7z samples", { skip: fixtureSkip }, async () => {
      for (const name of ["zip-zipcrypto.zip", "zip-aes256.zip", "7z-aes.7z", "7z-aes-headers.7z", "7z-aes-secret1.7z"]) {
        await copyFixture(name);
      }
      const cases = [
        ["zip-zipcrypto.zip", "", 400, "need"],
        ["zip-zipcrypto.zip", "wrong-one", 400, "wrong"],
        ["zip-aes256.zip", "bad", 400, "wrong"],
        ["7z-aes.7z", "", 400, "need"],
        ["7z-aes-headers.7z", "", 400, "need"],
        ["7z-aes-headers.7z", "bad", 400, "wrong"],
        ["7z-aes-secret1.7z", "bad", 400, "wrong"],
      ];
      for (const [name, password, status, header] of cases) {
        const got = await extract({ name, sub_dir: "in", dest: "pw", subfolder: "made", password });
        assert.deepEqual([got.status, got.text, got.password], [status, "Архив защищён паролем\n", header], `${name} ${password}`);
        assert.equal(existsSync(path.join(root, "pw")), false, `${name}: the created destination is removed`);
      }
      const good = [
        ["zip-zipcrypto.zip", "12345678", ["bar.txt", "foo.txt"]],
        ["zip-aes256.zip", "password", ["README"]],
        ["7z-aes-secret1.7z", "secret1", ["hello.txt", "lorem.txt", "sub/", "sub/nested.txt"]],
      ];
      for (const [name, password, files] of good) {
        const got = await extract({ name, sub_dir: "in", dest: `pw-${name}`, password });
        assert.equal(got.status, 200, `${name}: ${got.text}`);
        assert.deepEqual(await tree(path.join(root, `pw-${name}`)), files);
      }
      assert.equal(await fs.readFile(path.join(root, "pw-7z-aes-secret1.7z/sub/nested.txt"), "utf8"), "nested file\n");
    });

    test("damage: a bad CRC, a .7z that is text", { skip: fixtureSkip }, async () => {
      await copyFixture("zip-descriptor-badcrc.zip");
      await fs.mkdir(path.join(root, "damaged"), { recursive: true });
      const crc = await extract({ name: "zip-descriptor-badcrc.zip", sub_dir: "in", dest: "damaged" });
      assert.equal(crc.status, 500);
      assert.match(crc.text, /^Ошибка распаковки: .+\n$/);
      // Entries completed before the damaged one stay in a folder that existed; the damaged
      // one leaves nothing.
      assert.deepEqual(await tree(path.join(root, "damaged")), ["dir/", "file1"]);
      const fresh = await extract({ name: "zip-descriptor-badcrc.zip", sub_dir: "in", dest: "damaged-new" });
      assert.equal(fresh.status, 500);
      assert.equal(existsSync(path.join(root, "damaged-new")), false);
      await put("in/text.7z", "this is text, not 7z");
      const fake = await extract({ name: "text.7z", sub_dir: "in", dest: "fake" });
      assert.equal(fake.status, 500);
      assert.match(fake.text, /^Ошибка распаковки: .+\n$/);
      assert.equal(existsSync(path.join(root, "fake")), false);
    });

    test("a solid 7z made by 7zz unpacks byte for byte", async (t) => {
      const src = path.join(server.dir, "src7");
      await fs.mkdir(path.join(src, "d"), { recursive: true });
      const files = {};
      for (let i = 0; i < 40; i++) files[`d/f${i}.txt`] = `file ${i} `.repeat(i * 50 + 1);
      for (const [rel, data] of Object.entries(files)) await fs.writeFile(path.join(src, rel), data);
      try {
        await run("7zz", ["a", "-t7z", "-ms=on", path.join(root, "solid.7z"), "."], { cwd: src });
      } catch {
        return t.skip("7zz not installed (Debian package 7zip)");
      }
      const got = await extract({ name: "solid.7z", sub_dir: "", dest: "solid" });
      assert.equal(got.status, 200, got.text);
      assert.equal(got.body.files, 40);
      for (const [rel, data] of Object.entries(files)) {
        assert.equal(await fs.readFile(path.join(root, "solid", rel), "utf8"), data, rel);
      }
    });

    test("a client that leaves stops the extraction and leaves nothing", async () => {
      // 2 GiB of zeros in a small archive: seconds of writing if it were not stopped.
      const zeros = Buffer.alloc(16 << 20);
      const entries = Array.from({ length: 128 }, (_, i) => ({ name: `z${i}.bin`, data: zeros, deflate: true }));
      await put("zeros.zip", makeZip(entries));
      const controller = new AbortController();
      const pending = fetch(`${server.baseUrl}/api/archive/extract`, {
        method: "POST",
        headers: { ...cookieHeader(token), "Content-Type": "application/json" },
        body: JSON.stringify({ name: "zeros.zip", sub_dir: "", dest: "gone/deep" }),
        signal: controller.signal,
      }).catch((error) => error);
      await waitFor(() => existsSync(path.join(root, "gone/deep")), "the extraction to start");
      controller.abort();
      await pending;
      await waitFor(() => !existsSync(path.join(root, "gone")), "the created destination to go");
      // The slot is free again: a small extraction goes through.
      await put("ok2.zip", makeZip([{ name: "a.txt", data: "a" }]));
      await waitFor(async () => (await extract({ name: "ok2.zip", sub_dir: "", dest: "after" })).status === 200, "a free slot");
    });
  });

  describe("creation", () => {
    before(async () => {
      await put("cr/docs/a.txt", "alpha ".repeat(100));
      await put("cr/docs/sub/b.txt", "beta");
      await fs.mkdir(path.join(root, "cr/empty"), { recursive: true });
      await put("cr/c.txt", "gamma");
      await fs.mkdir(path.join(root, "cr/out"), { recursive: true });
      await fs.mkdir(path.join(root, "cr/enc"), { recursive: true });
      await fs.symlink("/etc/passwd", path.join(root, "cr/docs/link"));
    });

    async function zipNames(rel) {
      const { stdout } = await run("unzip", ["-Z1", path.join(root, rel)]);
      return stdout.trim().split("\n").sort();
    }

    test("names, folders, links left out, reply and audit", async () => {
      const got = await create({ name: " Backup ", sub_dir: "cr", targets: ["docs", "c.txt", "docs", ".", "..", "", "empty"] });
      assert.equal(got.status, 200, got.text);
      assert.deepEqual({ ...got.body, size: 0 }, { ok: true, name: "Backup.zip", size: 0, files: 3, deleted: false, preserved: null });
      const stat = await fs.stat(path.join(root, "cr/Backup.zip"));
      assert.equal(got.body.size, stat.size);
      assert.deepEqual(await zipNames("cr/Backup.zip"), ["c.txt", "docs/", "docs/a.txt", "docs/sub/", "docs/sub/b.txt", "empty/"]);
      await run("unzip", ["-tq", path.join(root, "cr/Backup.zip")]);
      await waitFor(async () => (await auditDetails("ARCHIVE")).length === 1, "audit entry");
      assert.deepEqual(await auditDetails("ARCHIVE"), [`Created Backup.zip in cr (${stat.size} bytes, 3 files, delete_sources=false)`]);

      const names = [["x.ZIP", "x.ZIP"], ["y.zip ", "y.zip"], ["z.tar", "z.tar.zip"], [".zip", ".zip"], ["zip", "zip.zip"]];
      for (const [name, final] of names) {
        const made = await create({ name, sub_dir: "cr", dest: "cr/out", targets: ["c.txt"] });
        assert.equal(made.body?.name, final, `${name}: ${made.text}`);
      }
    });

    test("refusals", async () => {
      await fs.mkdir(path.join(root, "cr/out"), { recursive: true });
      await put("cr/out/taken.zip", "old");
      const cases = [
        [{ name: "  ", sub_dir: "cr", targets: ["c.txt"] }, 400, "Укажите имя архива\n"],
        [{ name: "a/b", sub_dir: "cr", targets: ["c.txt"] }, 400, "Invalid filename\n"],
        [{ name: "t", sub_dir: "cr", targets: [] }, 400, "Не выбрано ни одного файла\n"],
        [{ name: "t", sub_dir: "cr", targets: [".", "..", " ", "t.zip"] }, 400, "Не выбрано ни одного файла\n"],
        [{ name: "t", sub_dir: "cr", targets: ["docs/a.txt"] }, 400, "Invalid filename\n"],
        [{ name: "t", sub_dir: "cr", targets: ["ghost"] }, 404, "Не найдено: ghost\n"],
        [{ name: "taken", sub_dir: "cr", dest: "cr/out", targets: ["c.txt"] }, 409, "Файл уже существует\n"],
        [{ name: "t", sub_dir: "cr", dest: "cr/missing", targets: ["c.txt"] }, 500, null],
        ['{"targets": "c.txt"}', 400, "Bad JSON\n"],
      ];
      for (const [json, status, text] of cases) {
        const got = await create(json);
        assert.equal(got.status, status, JSON.stringify(json));
        if (text !== null) assert.equal(got.text, text, JSON.stringify(json));
      }
      assert.equal(await fs.readFile(path.join(root, "cr/out/taken.zip"), "utf8"), "old");
      const replaced = await create({ name: "taken", sub_dir: "cr", dest: "cr/out", targets: ["c.txt"], overwrite: true });
      assert.equal(replaced.status, 200);
      assert.deepEqual(await zipNames("cr/out/taken.zip"), ["c.txt"]);
      assert.equal((await api("create", { method: "GET" })).status, 405);
    });

    test("encryption methods as 7zz reports them", async (t) => {
      const cases = [["zipcrypto", "ZipCrypto"], ["aes128", "AES-128"], ["aes256", "AES-256"], ["", "AES-256"], ["other", "AES-256"]];
      for (const [method, shown] of cases) {
        const got = await create({ name: `enc-${method || "none"}`, sub_dir: "cr", dest: "cr/enc", targets: ["docs"], password: "pw1", method });
        assert.equal(got.status, 200, got.text);
        let listing;
        try {
          listing = (await run("7zz", ["l", "-slt", "-ppw1", path.join(root, `cr/enc/enc-${method || "none"}.zip`)])).stdout;
        } catch {
          return t.skip("7zz not installed (Debian package 7zip)");
        }
        const methods = [...listing.matchAll(/^Method = (.*)$/gm)].map((m) => m[1]);
        const encrypted = [...listing.matchAll(/^Encrypted = (.*)$/gm)].map((m) => m[1]);
        assert.ok(methods.some((m) => m.includes(shown)), `${method}: ${methods}`);
        assert.deepEqual(encrypted.sort(), ["+", "+", "-", "-"], `${method}: folders stay plain`);
        await run("7zz", ["t", "-ppw1", path.join(root, `cr/enc/enc-${method || "none"}.zip`)]);
      }
      const plain = await create({ name: "plain", sub_dir: "cr", dest: "cr/enc", targets: ["c.txt"], method: "zipcrypto" });
      assert.equal(plain.status, 200);
      assert.equal((await list("plain.zip", { sub: "cr/enc" })).body.encrypted, false);
    });

    test("files before 1980 get 1980-01-01", async () => {
      await put("old/ancient.txt", "old");
      await fs.utimes(path.join(root, "old/ancient.txt"), new Date("1975-06-01T12:00:00Z"), new Date("1975-06-01T12:00:00Z"));
      assert.equal((await create({ name: "ancient", sub_dir: "old", targets: ["ancient.txt"] })).status, 200);
      const listed = await list("ancient.zip", { sub: "old" });
      assert.match(listed.body.entries[0].mod_time, /^1980-01-01T/);
    });

    test("delete_sources keeps a folder holding the archive", async () => {
      await put("del/keep/x.txt", "x");
      await put("del/gone.txt", "g");
      await put("del/keep/in-keep.zip", "an older archive of that name");
      const got = await create({ name: "in-keep", sub_dir: "del", dest: "del/keep", targets: ["keep", "gone.txt"], delete_sources: true, overwrite: true });
      assert.equal(got.status, 200, got.text);
      assert.deepEqual([got.body.deleted, got.body.preserved], [true, ["keep"]]);
      assert.equal(existsSync(path.join(root, "del/gone.txt")), false);
      assert.equal(existsSync(path.join(root, "del/keep/x.txt")), true);
      assert.deepEqual(await zipNames("del/keep/in-keep.zip"), ["gone.txt", "keep/", "keep/x.txt"]);
    });

    test("delete_sources spares mount points", { skip: rootSkip }, async () => {
      const mounted = path.join(root, "mnt/disk");
      const nested = path.join(root, "mnt/tree/inner");
      await fs.mkdir(mounted, { recursive: true });
      await fs.mkdir(nested, { recursive: true });
      await run("mount", ["-t", "tmpfs", "-o", "size=4m", "tmpfs", mounted]);
      await run("mount", ["-t", "tmpfs", "-o", "size=4m", "tmpfs", nested]);
      try {
        await fs.writeFile(path.join(mounted, "m.txt"), "m");
        await fs.writeFile(path.join(nested, "n.txt"), "n");
        await fs.writeFile(path.join(root, "mnt/tree/t.txt"), "t");
        const got = await create({ name: "m", sub_dir: "mnt", targets: ["disk", "tree"], delete_sources: true });
        assert.equal(got.status, 200, got.text);
        assert.deepEqual(got.body.preserved, ["disk", nested]);
        assert.equal(existsSync(path.join(mounted, "m.txt")), true);
        assert.equal(existsSync(path.join(nested, "n.txt")), true);
        assert.equal(existsSync(path.join(root, "mnt/tree/t.txt")), false);
      } finally {
        await run("umount", ["-l", nested]).catch(() => {});
        await run("umount", ["-l", mounted]).catch(() => {});
      }
    });

    test("a quota too small for the archive leaves no file", async () => {
      const qaTok = await createSession(db, { username: "qa", role: "user" });
      const qaRoot = path.join(server.dir, "storage", "qa");
      await fs.mkdir(qaRoot, { recursive: true });
      await fs.writeFile(path.join(qaRoot, "random.bin"), (await import("node:crypto")).randomBytes(300000));
      await sqlExec(db, "UPDATE users SET quota_bytes = 400000 WHERE username = 'qa'");
      const got = await create({ name: "q", sub_dir: "", targets: ["random.bin"] }, { as: qaTok });
      assert.deepEqual([got.status, got.text], [403, "Недостаточно места для создания архива (квота или свободное место на диске)\n"]);
      assert.deepEqual(await tree(qaRoot), ["random.bin"]);
      await sqlExec(db, "UPDATE users SET quota_bytes = 300000 WHERE username = 'qa'");
      const none = await create({ name: "q", sub_dir: "", targets: ["random.bin"] }, { as: qaTok });
      assert.deepEqual([none.status, none.text], [403, "Недостаточно свободного места для создания архива\n"]);
    });

    test("four jobs at once: the fourth is refused, a leaving client leaves no archive", async () => {
      // Archives of a large incompressible source take seconds to pack: three of them hold the
      // slots while the fourth request comes. Then their clients leave at once.
      await put("slow/big.bin", (await import("node:crypto")).randomBytes(64 << 20));
      for (let i = 0; i < 3; i++) await fs.copyFile(path.join(root, "slow/big.bin"), path.join(root, `slow/big${i}.bin`));
      const sources = ["big.bin", "big0.bin", "big1.bin", "big2.bin"];
      const running = [];
      for (let i = 0; i < 3; i++) {
        const controller = new AbortController();
        const pending = fetch(`${server.baseUrl}/api/archive/create`, {
          method: "POST",
          headers: { ...cookieHeader(token), "Content-Type": "application/json" },
          body: JSON.stringify({ name: `slow${i}`, sub_dir: "slow", targets: sources, password: "p" }),
          signal: controller.signal,
        }).catch((error) => error);
        running.push({ controller, pending });
      }
      const started = async () => (await fs.readdir(path.join(root, "slow"))).filter((n) => n.startsWith(".zandel-")).length;
      await waitFor(async () => (await started()) === 3, "the slots to fill");
      const refused = await create({ name: "n", sub_dir: "cr", targets: ["c.txt"] });
      assert.deepEqual([refused.status, refused.text], [429, "Слишком много одновременных архиваций, попробуйте позже\n"]);
      assert.equal((await extract({ name: "x.zip", dest: "x" })).status, 429);
      for (const { controller } of running) controller.abort();
      await Promise.all(running.map(({ pending }) => pending));
      await waitFor(async () => (await fs.readdir(path.join(root, "slow"))).length === 4, "the partial archives to go");
      assert.deepEqual((await fs.readdir(path.join(root, "slow"))).sort(), sources);
      await waitFor(async () => (await create({ name: "free", sub_dir: "cr", dest: "cr/out", targets: ["c.txt"] })).status === 200, "slots given back");
    });
  });
});
