// The upload check and the streamed multipart upload: folders, names, limits, traversal,
// broken bodies, a full disk (root: a tiny tmpfs as the storage).

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import fs from "node:fs/promises";
import net from "node:net";
import path from "node:path";
import { promisify } from "node:util";
import { setTimeout as delay } from "node:timers/promises";
import { after, before, describe, test } from "node:test";

import { cookieHeader, createSession, skip, sqlExec, sqlQuery, startServer } from "../support/server.mjs";
import { boundary, multipart } from "../support/multipart.mjs";

const run = promisify(execFile);
const rootSkip = skip || (process.getuid?.() === 0 ? false : "mounting tmpfs needs root");
function uploader(server, token) {
  return async (query, body, { contentType = `multipart/form-data; boundary=${boundary}` } = {}) => {
    const response = await fetch(`${server.baseUrl}/api/files/upload${query}`, {
      method: "POST",
      headers: { ...cookieHeader(token), "Content-Type": contentType },
      body,
    });
    return { status: response.status, text: await response.text() };
  };
}

describe("upload", { skip }, () => {
  let server;
  let db;
  let root;
  let upload;
  let token;
  before(async () => {
    server = await startServer();
    db = path.join(server.dir, "zandel.db");
    token = await createSession(db, { username: "uma", role: "user" });
    await sqlExec(db, "UPDATE users SET quota_bytes = 1000000 WHERE username = 'uma'");
    root = path.join(server.dir, "storage", "uma");
    await fs.mkdir(root, { recursive: true });
    upload = uploader(server, token);
  });
  after(() => server?.stop());

  test("folder uploads, backslash names, empty paths and RFC 2231 names", async () => {
    const body = multipart([
      { name: "paths_0", value: "Photos/2024/a.jpg" },
      { name: "files", filename: "a.jpg", content: "jpeg" },
      { name: "files", filename: "dir\\sub\\x.txt", content: "x" },
      { name: "paths_1", value: "" },
      { name: "files", filename: "plain.txt", content: "plain" },
      { name: "other", value: "ignored" },
      { name: "files", filename: "fallback.txt", filenameStar: "файл.txt", content: "utf" },
    ]);
    const answer = await upload("?sub_dir=in", body);
    assert.equal(answer.status, 200, answer.text);
    assert.equal(await fs.readFile(path.join(root, "in/Photos/2024/a.jpg"), "utf8"), "jpeg");
    assert.equal(await fs.readFile(path.join(root, "in/dir/sub/x.txt"), "utf8"), "x");
    assert.equal(await fs.readFile(path.join(root, "in/plain.txt"), "utf8"), "plain");
    assert.equal(await fs.readFile(path.join(root, "in/файл.txt"), "utf8"), "utf");
    const leftovers = (await fs.readdir(path.join(root, "in"))).filter((n) => n.startsWith(".zandel"));
    assert.deepEqual(leftovers, []);
    for (let i = 0; i < 50; i++) {
      const rows = await sqlQuery(db, "SELECT details FROM audit_logs WHERE action = 'UPLOAD'");
      if (rows.length) {
        assert.equal(rows[0].details, "Uploaded 4 files to in");
        return;
      }
      await delay(20);
    }
    assert.fail("no UPLOAD audit entry");
  });

  test("traversal and bad names are skipped, the rest is written", async () => {
    const body = multipart([
      { name: "paths_0", value: "../../x.txt" },
      { name: "files", filename: "x.txt", content: "evil" },
      { name: "files", filename: "bad:name.txt", content: "no" },
      { name: "files", filename: "good.txt", content: "ok" },
    ]);
    const answer = await upload("", body);
    assert.equal(answer.status, 200);
    await assert.rejects(fs.access(path.join(server.dir, "x.txt")));
    await assert.rejects(fs.access(path.join(server.dir, "storage", "x.txt")));
    assert.equal(await fs.readFile(path.join(root, "good.txt"), "utf8"), "ok");
    assert.ok(server.stderr().includes("[UPLOAD] path traversal: "));
    assert.ok(server.stderr().includes("[UPLOAD] skip bad name: bad:name.txt"));
  });

  test("the per-file limit counts growth and earlier files of the request", async () => {
    const limited = await createSession(db, { username: "lim", role: "user" });
    const home = path.join(server.dir, "storage", "lim");
    await fs.mkdir(home, { recursive: true });
    await fs.writeFile(path.join(home, "base.bin"), Buffer.alloc(40));
    await fs.writeFile(path.join(home, "fifty.bin"), Buffer.alloc(50));
    await sqlExec(db, "UPDATE users SET quota_bytes = 100 WHERE username = 'lim'");
    const send = uploader(server, limited);
    assert.equal((await send("", multipart([{ name: "files", filename: "ten.bin", content: Buffer.alloc(10) }]))).status, 200);
    const over = await send("", multipart([{ name: "files", filename: "eleven.bin", content: Buffer.alloc(11) }]));
    assert.equal(over.status, 403);
    assert.equal(over.text, "Quota exceeded\n");
    await assert.rejects(fs.access(path.join(home, "eleven.bin")));
    // Usage is now 100 of 100: a replacement no larger than the old file always fits.
    assert.equal((await send("", multipart([{ name: "files", filename: "fifty.bin", content: Buffer.alloc(50, 1) }]))).status, 200);
    const refused = await send("", multipart([{ name: "files", filename: "fifty.bin", content: Buffer.alloc(60, 2) }]));
    assert.equal(refused.status, 403);
    const kept = await fs.readFile(path.join(home, "fifty.bin"));
    assert.equal(kept.length, 50, "a refused replacement leaves the earlier file");
    assert.equal(kept[0], 1);
  });

  test("files of several MiB come through intact, and the limit holds past the first MiB", async () => {
    const mega = await createSession(db, { username: "mega", role: "user" });
    const home = path.join(server.dir, "storage", "mega");
    await fs.mkdir(home, { recursive: true });
    const MiB = 1024 * 1024;
    await sqlExec(db, `UPDATE users SET quota_bytes = ${8 * MiB} WHERE username = 'mega'`);
    const send = uploader(server, mega);
    // Random bytes with delimiter look-alikes around the chunk edges of the writer.
    const large = Buffer.concat([
      randomBytes(MiB - 3), Buffer.from(`\r\n--${boundary}x`), randomBytes(2 * MiB), Buffer.from(`\r\n--${boundary}`),
      Buffer.from(" x"), randomBytes(17),
    ]);
    const exact = randomBytes(MiB);
    const both = await send("", multipart([
      { name: "files", filename: "large.bin", content: large },
      { name: "files", filename: "exact.bin", content: exact },
    ]));
    assert.equal(both.status, 200, both.text);
    assert.ok((await fs.readFile(path.join(home, "large.bin"))).equals(large));
    assert.ok((await fs.readFile(path.join(home, "exact.bin"))).equals(exact));
    const left = 8 * MiB - large.length - exact.length;
    const over = await send("", multipart([{ name: "files", filename: "over.bin", content: randomBytes(left + 1) }]));
    assert.equal(over.status, 403);
    assert.equal(over.text, "Quota exceeded\n");
    assert.deepEqual((await fs.readdir(home)).sort(), ["exact.bin", "large.bin"], "nothing left of the refused file");
    const fits = randomBytes(left);
    assert.equal((await send("", multipart([{ name: "files", filename: "fits.bin", content: fits }]))).status, 200);
    assert.ok((await fs.readFile(path.join(home, "fits.bin"))).equals(fits));
  });

  test("bodies that are not multipart or end mid-part", async () => {
    const notMultipart = await upload("", "hello", { contentType: "text/plain" });
    assert.equal(notMultipart.status, 400);
    const cut = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="files"; filename="cut.txt"\r\n\r\npartial data`);
    const answer = await upload("", cut);
    assert.equal(answer.status, 500);
    await assert.rejects(fs.access(path.join(root, "cut.txt")));
    const leftovers = (await fs.readdir(root)).filter((n) => n.startsWith(".zandel"));
    assert.deepEqual(leftovers, []);
  });

  test("a client that disconnects mid-upload leaves no file and the server goes on", async () => {
    const port = Number(new URL(server.baseUrl).port);
    const head = Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="files"; filename="gone.bin"\r\n\r\n`);
    await new Promise((resolve) => {
      const socket = net.connect({ host: "127.0.0.1", port }, () => {
        socket.write(
          `POST /api/files/upload HTTP/1.1\r\nHost: x\r\nCookie: session_token=${token}\r\n` +
            `Content-Type: multipart/form-data; boundary=${boundary}\r\nContent-Length: 100000000\r\n\r\n`,
        );
        socket.write(head);
        socket.write(Buffer.alloc(200000, 7));
        setTimeout(() => { socket.destroy(); resolve(); }, 200);
      });
    });
    await delay(300);
    await assert.rejects(fs.access(path.join(root, "gone.bin")));
    assert.deepEqual((await fs.readdir(root)).filter((n) => n.startsWith(".zandel")), []);
    const version = await fetch(`${server.baseUrl}/api/version`);
    assert.equal(version.status, 200);
  });

  test("every folder of an upload's path must be a valid name", async () => {
    const body = multipart([
      { name: "paths_0", value: "line\nbreak/x.txt" },
      { name: "files", filename: "x.txt", content: "no" },
      { name: "paths_1", value: "ok/a:b/y.txt" },
      { name: "files", filename: "y.txt", content: "no" },
      { name: "paths_2", value: "tab\tdir/deeper/z.txt" },
      { name: "files", filename: "z.txt", content: "no" },
      { name: "paths_3", value: "fine/sub/w.txt" },
      { name: "files", filename: "w.txt", content: "yes" },
    ]);
    const answer = await upload("?sub_dir=elements", body);
    assert.equal(answer.status, 200);
    // Only the valid path made folders: a folder named with a line end could be neither
    // renamed nor deleted afterwards.
    assert.deepEqual(await fs.readdir(path.join(root, "elements")), ["fine"]);
    assert.equal(await fs.readFile(path.join(root, "elements/fine/sub/w.txt"), "utf8"), "yes");
    assert.equal(server.stderr().split("[UPLOAD] skip bad name: ").length - 1 >= 3, true);
  });

  test("upload check lists existing paths and their folders", async () => {
    await fs.mkdir(path.join(root, "chk/dir"), { recursive: true });
    await fs.writeFile(path.join(root, "chk/a.txt"), "a");
    await fs.writeFile(path.join(root, "chk/dir/b.txt"), "b");
    await fs.writeFile(path.join(root, "chk/dir/c.txt"), "c");
    const response = await fetch(`${server.baseUrl}/api/files/upload-check?sub_dir=chk`, {
      method: "POST",
      headers: cookieHeader(token),
      body: JSON.stringify({ paths: ["a.txt", "new.txt", "dir/b.txt", "../../../etc/passwd", ""] }),
    });
    assert.equal(response.status, 200);
    assert.equal(
      await response.text(),
      '{"existing":["a.txt","dir/b.txt"],"dirs":{"":["a.txt","dir"],"dir":["b.txt","c.txt"]}}\n',
    );
    const bad = await fetch(`${server.baseUrl}/api/files/upload-check`, { method: "POST", headers: cookieHeader(token), body: "{" });
    assert.equal(bad.status, 400);
  });
});

// Whether strace can attach to a process here (it needs ptrace rights).
async function straceWorks() {
  try {
    await run("strace", ["-f", "-qq", "-o", "/dev/null", "true"]);
    return true;
  } catch {
    return false;
  }
}
const traceSkip = skip || ((await straceWorks()) ? false : "strace is missing or may not trace here");

describe("durable writes", { skip: traceSkip }, () => {
  // The fsync calls (with the paths of their descriptors) the server makes during `action`.
  async function syncsDuring(server, action) {
    const log = path.join(server.dir, `strace-${Math.random().toString(16).slice(2)}.log`);
    const pid = server.process.pid;
    const tracer = spawn("strace", ["-f", "-qq", "-y", "-e", "trace=fsync,fdatasync", "-p", String(pid), "-o", log]);
    const exited = new Promise((resolve) => tracer.once("exit", resolve));
    const traced = async () => /TracerPid:\s+[1-9]/.test(await fs.readFile(`/proc/${pid}/status`, "utf8"));
    for (let i = 0; i < 250 && !(await traced()); i++) await delay(20);
    assert.ok(await traced(), "strace attached");
    await action();
    tracer.kill("SIGINT");
    await exited;
    return (await fs.readFile(log, "utf8")).split("\n").filter((line) => line.includes("/storage/"));
  }

  for (const sync of [true, false]) {
    test(`uploads and saves ${sync ? "reach the disk before the answer" : "are not synced with sync_writes false"}`, async () => {
      const server = await startServer({ config: sync ? {} : { sync_writes: false } });
      try {
        const db = path.join(server.dir, "zandel.db");
        const token = await createSession(db, { username: "syd", role: "user" });
        await fs.mkdir(path.join(server.dir, "storage", "syd"), { recursive: true });
        const send = uploader(server, token);
        const uploads = await syncsDuring(server, async () => {
          const answer = await send("", multipart([{ name: "files", filename: "kept.bin", content: "data" }]));
          assert.equal(answer.status, 200);
        });
        const saves = await syncsDuring(server, async () => {
          const answer = await fetch(`${server.baseUrl}/api/files/save?name=kept.bin`, {
            method: "POST", headers: cookieHeader(token), body: "new data",
          });
          assert.equal(answer.status, 200);
        });
        for (const [lines, tag] of [[uploads, "upload"], [saves, "save"]]) {
          const file = lines.some((l) => new RegExp(`fsync\\(\\d+<.*/storage/syd/\\.zandel-${tag}:\\w{6}>\\) += 0`).test(l));
          const folder = lines.some((l) => /fsync\(\d+<.*\/storage\/syd>\) += 0/.test(l));
          assert.deepEqual({ tag, file, folder }, { tag, file: sync, folder: sync }, lines.join("\n"));
        }
      } finally {
        await server.stop();
      }
    });
  }
});

describe("an upload cut short by a crash", { skip }, () => {
  test("its temporary file is hidden, not counted, and removed when the server starts again", async () => {
    let server = await startServer();
    const db = path.join(server.dir, "zandel.db");
    const token = await createSession(db, { username: "cara", role: "user" });
    const root = path.join(server.dir, "storage", "cara");
    await fs.mkdir(root, { recursive: true });
    await fs.writeFile(path.join(root, "kept.txt"), "12345");
    const port = Number(new URL(server.baseUrl).port);
    const socket = net.connect({ host: "127.0.0.1", port });
    await new Promise((resolve) => socket.once("connect", resolve));
    socket.on("error", () => {});
    socket.write(
      `POST /api/files/upload HTTP/1.1\r\nHost: x\r\nCookie: session_token=${token}\r\n` +
        `Content-Type: multipart/form-data; boundary=${boundary}\r\nContent-Length: 100000000\r\n\r\n` +
        `--${boundary}\r\nContent-Disposition: form-data; name="files"; filename="big.bin"\r\n\r\n`,
    );
    socket.write(Buffer.alloc(3 * 1024 * 1024, 7));
    let temporary;
    for (let i = 0; i < 200 && !temporary; i++) {
      await delay(20);
      temporary = (await fs.readdir(root)).find((n) => n.startsWith(".zandel"));
    }
    assert.ok(temporary, "the upload is being written");
    await delay(100);
    await server.stop();
    socket.destroy();
    const left = path.join(root, temporary);
    const size = (await fs.stat(left)).size;
    assert.ok(size > 0);
    // Some time passes before the restart.
    const earlier = new Date(Date.now() - 60000);
    await fs.utimes(left, earlier, earlier);

    server = await startServer({ dir: server.dir });
    try {
      const listing = await fetch(`${server.baseUrl}/api/files`, { headers: cookieHeader(token) });
      assert.deepEqual((await listing.json()).map((e) => e.name), ["kept.txt"]);
      let gone = false;
      for (let i = 0; i < 100 && !gone; i++) {
        gone = !(await fs.readdir(root)).includes(temporary);
        if (!gone) await delay(20);
      }
      assert.ok(gone, "the start-up usage walk removes what the crash left");
      const usage = await fetch(`${server.baseUrl}/api/files/usage`, { headers: cookieHeader(token) });
      assert.equal((await usage.json()).used_bytes, 5);
    } finally {
      await server.stop();
    }
  });
});

describe("upload onto a full disk", { skip: rootSkip }, () => {
  let server;
  let storage;
  before(async () => {
    const base = await fs.mkdtemp(path.join((await import("node:os")).tmpdir(), "zandel-full-"));
    storage = path.join(base, "tiny");
    await fs.mkdir(storage);
    await run("mount", ["-t", "tmpfs", "-o", "size=256k", "tmpfs", storage]);
    server = await startServer({ config: { storage_directory: storage } });
  });
  after(async () => {
    await server?.stop();
    await run("umount", ["-l", storage]).catch(() => {});
  });

  test("a file larger than the free space is cut off, removed and answered 507", async () => {
    const db = path.join(server.dir, "zandel.db");
    const token = await createSession(db, { username: "dee", role: "user" });
    await sqlExec(db, "UPDATE users SET quota_bytes = 10000000 WHERE username = 'dee'");
    await fs.mkdir(path.join(storage, "dee"), { recursive: true });
    const send = uploader(server, token);
    const answer = await send("", multipart([{ name: "files", filename: "big.bin", content: Buffer.alloc(600 * 1024) }]));
    assert.equal(answer.status, 507);
    assert.equal(answer.text, "Not enough disk space\n");
    assert.deepEqual(await fs.readdir(path.join(storage, "dee")), []);
    assert.equal((await send("", multipart([{ name: "files", filename: "small.bin", content: "ok" }]))).status, 200);
  });

  test("a save with no room left answers 507 and keeps the old file", async () => {
    const db = path.join(server.dir, "zandel.db");
    const token = await createSession(db, { username: "sal", role: "user" });
    await sqlExec(db, "UPDATE users SET quota_bytes = 10000000 WHERE username = 'sal'");
    const home = path.join(storage, "sal");
    await fs.mkdir(home, { recursive: true });
    await fs.writeFile(path.join(home, "notes.txt"), "old");
    const { bavail, bsize } = await fs.statfs(storage);
    await fs.writeFile(path.join(home, "filler"), Buffer.alloc(bavail * bsize));
    assert.equal((await fs.statfs(storage)).bavail, 0);
    const response = await fetch(`${server.baseUrl}/api/files/save?name=notes.txt`, {
      method: "POST",
      headers: cookieHeader(token),
      body: "new and longer",
    });
    assert.equal(response.status, 507);
    assert.equal(await response.text(), "Not enough disk space\n");
    assert.equal(await fs.readFile(path.join(home, "notes.txt"), "utf8"), "old");
    await fs.rm(path.join(home, "filler"));
  });
});
