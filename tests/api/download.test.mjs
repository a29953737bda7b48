// Downloads: single files as attachments (ranges, names), folders and selections as ZIP
// streams checked with unzip.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import fs from "node:fs/promises";
import path from "node:path";
import { promisify } from "node:util";
import { after, before, describe, test } from "node:test";

import { cookieHeader, createSession, skip, sqlExec, startServer } from "../support/server.mjs";
import { zipEntryNames } from "../support/zip.mjs";

const run = promisify(execFile);

describe("download", { skip }, () => {
  let server;
  let token;
  let guest;
  before(async () => {
    server = await startServer();
    const db = path.join(server.dir, "zandel.db");
    token = await createSession(db, { username: "dan", role: "user" });
    guest = await createSession(db, { username: "gwen", role: "user" });
    await sqlExec(db, "INSERT INTO grants (grantee, owner, path, can_download) VALUES ('gwen', 'dan', '', 0)");
    const root = path.join(server.dir, "storage", "dan");
    await fs.mkdir(path.join(root, "docs/sub"), { recursive: true });
    await fs.writeFile(path.join(root, "docs/a.txt"), "alpha");
    await fs.writeFile(path.join(root, "docs/sub/b.txt"), "beta".repeat(1000));
    await fs.writeFile(path.join(root, "c.txt"), "0123456789");
    await fs.writeFile(path.join(root, "отчёт 1.pdf"), "%PDF-1.4");
    await fs.writeFile(path.join(server.dir, "secret.txt"), "outside");
    await fs.symlink(path.join(server.dir, "secret.txt"), path.join(root, "docs/link"));
  });
  after(() => server?.stop());

  async function get(query, { as = token, headers = {} } = {}) {
    const response = await fetch(`${server.baseUrl}/api/files/download?${query}`, {
      headers: { ...cookieHeader(as), ...headers },
    });
    return { status: response.status, headers: response.headers, body: Buffer.from(await response.arrayBuffer()) };
  }

  // The entry list and contents of a ZIP body, read by unzip.
  async function unzip(body) {
    const file = path.join(server.dir, `dl-${Math.random().toString(16).slice(2)}.zip`);
    await fs.writeFile(file, body);
    await run("unzip", ["-tq", file]);
    const { stdout } = await run("unzip", ["-Z1", file]).catch((e) => ({ stdout: e.stdout ?? "" }));
    const names = stdout.split("\n").filter(Boolean);
    const contents = {};
    for (const name of names.filter((n) => !n.endsWith("/"))) {
      contents[name] = (await run("unzip", ["-p", file, name], { encoding: "buffer", maxBuffer: 1 << 24 })).stdout.toString();
    }
    return { names, contents };
  }

  test("a file is an attachment served with ranges", async () => {
    const whole = await get("name=c.txt");
    assert.equal(whole.status, 200);
    assert.equal(whole.headers.get("content-disposition"), "attachment; filename=c.txt");
    assert.equal(whole.body.toString(), "0123456789");
    const part = await get("name=c.txt", { headers: { Range: "bytes=-3" } });
    assert.equal(part.status, 206);
    assert.equal(part.body.toString(), "789");
    const russian = await get(`name=${encodeURIComponent("отчёт 1.pdf")}`);
    assert.equal(
      russian.headers.get("content-disposition"),
      "attachment; filename*=utf-8''%D0%BE%D1%82%D1%87%D1%91%D1%82%201.pdf",
    );
  });

  test("a folder and a selection as ZIP streams", async () => {
    const folder = await get("name=docs", { headers: { Range: "bytes=0-1" } });
    assert.equal(folder.status, 200, "ranges do not apply to archives");
    assert.equal(folder.headers.get("content-type"), "application/zip");
    assert.equal(folder.headers.get("content-disposition"), "attachment; filename=docs.zip");
    const docs = await unzip(folder.body);
    assert.deepEqual(docs.names, ["a.txt", "link", "sub/", "sub/b.txt"]);
    assert.equal(docs.contents["a.txt"], "alpha");
    assert.equal(docs.contents["sub/b.txt"], "beta".repeat(1000));
    assert.equal(docs.contents.link, "", "a link is not followed out of the storage");

    const selection = await get("names=c.txt,docs");
    assert.equal(selection.headers.get("content-disposition"), "attachment; filename=selected_files.zip");
    const picked = await unzip(selection.body);
    assert.deepEqual(picked.names, ["c.txt", "docs/", "docs/a.txt", "docs/link", "docs/sub/", "docs/sub/b.txt"]);

    const root = await get("name=.");
    assert.equal(root.headers.get("content-disposition"), "attachment; filename=dan.zip");
    const empty = await get("names=..,,a/b");
    assert.equal(empty.status, 200);
    // unzip refuses empty archives, so check the lone end record directly.
    assert.equal(empty.body.length, 22);
    assert.equal(empty.body.readUInt32LE(0), 0x06054b50);
  });

  test("large files arrive whole; already-compressed types are stored", async () => {
    const { randomBytes } = await import("node:crypto");
    const media = path.join(server.dir, "storage", "dan", "media");
    await fs.mkdir(media, { recursive: true });
    // Several compression blocks long, with text that repeats from block to block.
    const lines = Array.from({ length: 40000 }, (_, i) => `line ${i % 977} of the notes ${i}\n`);
    const notes = lines.join("");
    const photo = randomBytes(300000);
    await fs.writeFile(path.join(media, "notes.txt"), notes);
    await fs.writeFile(path.join(media, "photo.JPG"), photo);
    await fs.writeFile(path.join(media, "clip.mp4"), photo.subarray(0, 1000));
    const response = await get("name=media");
    const listing = await unzip(response.body);
    assert.deepEqual(listing.names, ["clip.mp4", "notes.txt", "photo.JPG"]);
    assert.equal(listing.contents["notes.txt"], notes);
    const file = path.join(server.dir, "media.zip");
    await fs.writeFile(file, response.body);
    const photoBack = (await run("unzip", ["-p", file, "photo.JPG"], { encoding: "buffer", maxBuffer: 1 << 24 })).stdout;
    assert.ok(photoBack.equals(photo));
    const { stdout } = await run("unzip", ["-Z", file]);
    const method = (name) => stdout.split("\n").find((line) => line.endsWith(` ${name}`))?.split(/\s+/)[5];
    assert.equal(method("clip.mp4"), "stor");
    assert.equal(method("photo.JPG"), "stor");
    assert.match(method("notes.txt"), /^def/);
    assert.ok(response.body.length < notes.length / 4 + photo.length + 2000);
  });

  test("a client that leaves mid-download stops the stream; the server goes on", async () => {
    const big = path.join(server.dir, "storage", "dan", "big");
    await fs.mkdir(big, { recursive: true });
    for (let i = 0; i < 40; i++) {
      const { randomBytes } = await import("node:crypto");
      await fs.writeFile(path.join(big, `f${i}.bin`), randomBytes(1 << 20));
    }
    const net = await import("node:net");
    const port = Number(new URL(server.baseUrl).port);
    const received = await new Promise((resolve) => {
      let bytes = 0;
      const socket = net.connect({ host: "127.0.0.1", port }, () => {
        socket.write(`GET /api/files/download?name=big HTTP/1.1\r\nHost: x\r\nCookie: session_token=${token}\r\n\r\n`);
      });
      socket.on("data", (chunk) => {
        bytes += chunk.length;
        if (bytes > 100000) {
          socket.destroy();
          resolve(bytes);
        }
      });
      socket.on("close", () => resolve(bytes));
    });
    assert.ok(received > 100000);
    const after = await get("name=c.txt");
    assert.equal(after.status, 200);
    assert.equal(after.body.toString(), "0123456789");
  });

  test("names that extractors could take for paths or terminal codes are written safely", async () => {
    const odd = path.join(server.dir, "storage", "dan", "odd");
    await fs.mkdir(path.join(odd, "sub\\dir"), { recursive: true });
    for (const name of ["back\\slash.txt", "tab\there.txt", "bell\x07.txt", "del\x7f.txt", "ok.txt", "sub\\dir/in.txt"]) {
      await fs.writeFile(path.join(odd, name), "x");
    }
    const folder = await get("name=odd");
    assert.deepEqual(zipEntryNames(folder.body), [
      "back_slash.txt", "bell_.txt", "del_.txt", "ok.txt", "sub_dir/", "sub_dir/in.txt", "tab_here.txt",
    ]);
    const selection = await get("names=odd");
    assert.deepEqual(zipEntryNames(selection.body).slice(0, 3), ["odd/", "odd/back_slash.txt", "odd/bell_.txt"]);
    await fs.rm(odd, { recursive: true });
  });

  test("refusals", async () => {
    const cases = [
      ["name=..", token, 400],
      ["name=missing.txt", token, 404],
      ["name=c.txt&sub_dir=../gwen", token, 403],
      ["user_dir=dan&name=c.txt", guest, 403],
      ["user_dir=dan&name=docs", guest, 403],
      ["user_dir=dan&names=c.txt", guest, 403],
    ];
    for (const [query, as, status] of cases) {
      assert.equal((await get(query, { as })).status, status, query);
    }
  });
});
