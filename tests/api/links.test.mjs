// Links planted in the storage (by an administrator's copy, a restored backup, another program)
// and NUL bytes in request values: no file route reads or writes through a link that leads out
// of the allowed base, links that stay inside still work for reading, and a NUL never makes a
// route act on another folder than the one it checked.

import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { cookieHeader, createSession, skip, sqlExec, startServer } from "../support/server.mjs";
import { boundary, multipart } from "../support/multipart.mjs";
import { makeZip, zipEntries } from "../support/zip.mjs";

// Every entry below `dir` as "rel" (folders end in "/", links show their target, files their
// content), sorted: two snapshots differ when anything was read into, written or removed.
async function snapshot(dir) {
  const lines = [];
  async function visit(rel) {
    const at = path.join(dir, rel);
    const info = await fs.lstat(at).catch(() => null);
    if (!info) return;
    if (info.isSymbolicLink()) lines.push(`${rel}@${await fs.readlink(at)}`);
    else if (info.isDirectory()) {
      if (rel) lines.push(`${rel}/`);
      for (const name of await fs.readdir(at)) await visit(rel ? `${rel}/${name}` : name);
    } else lines.push(`${rel}:${await fs.readFile(at, "utf8")}`);
  }
  await visit("");
  return lines.sort();
}

// A server whose storage holds alice (with the links), bob (the other user's folder that the
// links point into) and a file outside the storage.
async function plantedServer() {
  const server = await startServer();
  const db = path.join(server.dir, "zandel.db");
  const storage = path.join(server.dir, "storage");
  const alice = path.join(storage, "alice");
  const bob = path.join(storage, "bob");
  const tokens = {
    alice: await createSession(db, { username: "alice", role: "user" }),
    bob: await createSession(db, { username: "bob", role: "user" }),
    carol: await createSession(db, { username: "carol", role: "user" }),
  };
  await sqlExec(db, "UPDATE users SET quota_bytes = 100000000");
  await sqlExec(
    db,
    "INSERT INTO grants (grantee, owner, path, can_read, can_write, can_download) VALUES ('carol', 'alice', 'shared', 1, 1, 1)",
  );
  const files = {
    [path.join(alice, "docs/a.txt")]: "alpha",
    [path.join(alice, "shared/s.txt")]: "shared",
    [path.join(alice, "private/p.txt")]: "private",
    [path.join(bob, "secret.txt")]: "bob secret",
    [path.join(bob, "bobdir/x.txt")]: "bob x",
    [path.join(server.dir, "outside.txt")]: "outside",
    [path.join(alice, "arch.zip")]: makeZip([{ name: "z.txt", data: "zz" }]),
    [path.join(alice, "into.zip")]: makeZip([{ name: "to-bob/z.txt", data: "zz" }]),
    [path.join(bob, "b.zip")]: makeZip([{ name: "z.txt", data: "zz" }]),
  };
  for (const [file, content] of Object.entries(files)) {
    await fs.mkdir(path.dirname(file), { recursive: true });
    await fs.writeFile(file, content);
  }
  const links = {
    "to-bob": "../bob",
    "abs-bob": bob,
    "secret-link": path.join(server.dir, "outside.txt"),
    "bob-file": "../bob/secret.txt",
    "inside-file": "docs/a.txt",
    "inside-dir": "docs",
    "shared/escape": "../private",
    "shared/inside": "s.txt",
    _notes: "../bob/bobdir",
  };
  for (const [name, target] of Object.entries(links)) await fs.symlink(target, path.join(alice, name));
  return { server, storage, alice, bob, tokens };
}

describe("links planted in the storage", { skip }, () => {
  let server;
  let storage;
  let alice;
  let bob;
  let tokens;
  let protectedState;

  // What must never change: bob's folder, alice's private folder (outside carol's grant), the
  // file outside the storage, and the list of user folders.
  async function protectedSnapshot() {
    return {
      bob: await snapshot(bob),
      private: await snapshot(path.join(alice, "private")),
      outside: await fs.readFile(path.join(server.dir, "outside.txt"), "utf8"),
      users: (await fs.readdir(storage)).sort(),
    };
  }
  async function assertNoHarm(label) {
    assert.deepEqual(await protectedSnapshot(), protectedState, `${label}: nothing outside was touched`);
  }

  async function call(route, { method = "GET", as = "alice", body, headers = {} } = {}) {
    const response = await fetch(server.baseUrl + route, {
      method,
      headers: { ...cookieHeader(tokens[as]), ...headers },
      body,
    });
    const bytes = Buffer.from(await response.arrayBuffer());
    return { status: response.status, body: bytes, text: bytes.toString("latin1") };
  }
  const secrets = ["bob secret", "bob x", "outside", "private"];
  function assertNothingLeaked(answer, label) {
    for (const secret of secrets) assert.ok(!answer.text.includes(secret), `${label} leaked ${secret}`);
  }

  before(async () => {
    ({ server, storage, alice, bob, tokens } = await plantedServer());
    protectedState = await protectedSnapshot();
  });
  after(() => server?.stop());

  test("reads never go through a link that leads out", async () => {
    const refused = [
      "/api/files?sub_dir=to-bob",
      "/api/files?sub_dir=abs-bob",
      "/api/files?sub_dir=to-bob/bobdir",
      "/api/files/view?name=bob-file",
      "/api/files/view?name=secret-link",
      "/api/files/view?name=to-bob/secret.txt",
      "/api/files/view?sub_dir=abs-bob&name=secret.txt",
      "/api/files/view?name=bob-file&preview=true",
      "/api/files/view?name=secret-link&preview=true",
      "/api/files/view?sub_dir=to-bob&name=secret.txt&preview=true",
      "/api/files/download?name=bob-file",
      "/api/files/download?name=secret-link",
      "/api/files/download?name=to-bob",
      "/api/files/download?sub_dir=to-bob&name=secret.txt",
      "/api/files/download?sub_dir=abs-bob&name=.",
    ];
    for (const route of refused) {
      const answer = await call(route);
      assert.ok(answer.status >= 400, `${route}: ${answer.status}`);
      assertNothingLeaked(answer, route);
    }
    const listing = JSON.parse((await call("/api/files")).text);
    for (const name of ["to-bob", "abs-bob", "secret-link", "inside-dir"]) {
      const entry = listing.find((e) => e.name === name);
      assert.equal(entry?.is_dir, false, `${name} is listed as the link it is`);
    }
    await assertNoHarm("reads");
  });

  // Every route that can run into a link leading out answers as it answers a missing entry, and
  // no answer names where the storage lies or why the system refused the path.
  test("a link that leads out is answered as a missing entry, without a server path", async () => {
    const json = (body) => ({ method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    const upload = (query, parts) => ({
      route: `/api/files/upload${query}`,
      method: "POST",
      headers: { "Content-Type": `multipart/form-data; boundary=${boundary}` },
      body: multipart(parts),
    });
    const evil = { name: "files", filename: "evil.txt", content: "evil" };
    const made = await call("/api/app-passwords", json({ name: "links" }));
    assert.equal(made.status, 200, made.text);
    const dav = { Authorization: "Basic " + Buffer.from(`alice:${JSON.parse(made.text).password}`).toString("base64") };
    const cases = [
      // [route, request, status]
      ["/api/files?sub_dir=to-bob", {}, 500],
      ["/api/files?sub_dir=abs-bob/bobdir", {}, 500],
      ["/api/files/view?name=bob-file", {}, 404],
      ["/api/files/view?name=abs-bob/secret.txt", {}, 500],
      ["/api/files/view?sub_dir=to-bob&name=secret.txt", {}, 500],
      ["/api/files/view?name=bob-file&preview=true", {}, 404],
      ["/api/files/view?name=secret-link", {}, 404],
      ["/api/files/download?name=bob-file", {}, 404],
      ["/api/files/download?sub_dir=to-bob&name=bobdir", {}, 404],
      ["/api/files/download?sub_dir=abs-bob&name=.", {}, 404],
      ["/api/files/rename?sub_dir=to-bob&name=secret.txt&new_name=b.txt", { method: "POST" }, 404],
      ["/api/files/rename?name=docs&new_name=to-bob", { method: "POST" }, 409],
      ["/api/files/delete?sub_dir=to-bob&name=secret.txt", { method: "DELETE" }, 200],
      ["/api/files/delete?sub_dir=abs-bob/bobdir&name=x.txt", { method: "DELETE" }, 200],
      ["/api/files/mkdir?sub_dir=to-bob&name=d", { method: "POST" }, 500],
      ["/api/files/mkdir?sub_dir=abs-bob/deeper&name=d", { method: "POST" }, 500],
      ["/api/files/create-text?sub_dir=to-bob&name=c.txt", { method: "POST" }, 500],
      ["/api/files/save?sub_dir=to-bob&name=new.txt", { method: "POST", body: "x" }, 500],
      ["/api/files/save?sub_dir=abs-bob&name=secret.txt", { method: "POST", body: "x" }, 500],
      ["upload into it", upload("?sub_dir=to-bob", [evil]), 500],
      ["upload below it", upload("", [{ name: "paths_0", value: "abs-bob/sub/evil.txt" }, evil]), 500],
      ["a note's picture", upload("?sub_dir=_notes", [{ name: "files", filename: "pic.png", content: "png" }]), 500],
      ["/api/files/view?sub_dir=_notes&name=x.txt&preview=true", {}, 404],
      ["/api/files/paste", json({ action: "copy", source: "", dest: "to-bob", names: ["docs"] }), 500],
      ["/api/files/paste", json({ action: "move", source: "docs", dest: "abs-bob", names: ["a.txt"] }), 500],
      ["/api/files/paste", json({ action: "move", source: "to-bob", dest: "", names: ["secret.txt"] }), 200],
      ["/api/files/paste", json({ action: "copy", source: "abs-bob", dest: "", names: ["bobdir"] }), 200],
      ["/api/archive/list?sub_dir=to-bob&name=b.zip", {}, 404],
      ["/api/archive/extract", json({ name: "b.zip", sub_dir: "abs-bob", dest: "" }), 404],
      ["/api/archive/extract", json({ name: "arch.zip", sub_dir: "", dest: "to-bob" }), 500],
      ["/api/archive/extract", json({ name: "arch.zip", sub_dir: "", dest: "abs-bob/bobdir", subfolder: "x" }), 500],
      ["/api/archive/extract", json({ name: "into.zip", sub_dir: "", dest: "" }), 500],
      ["/api/archive/create", json({ name: "n.zip", sub_dir: "to-bob", targets: ["secret.txt"] }), 404],
      ["/api/archive/create", json({ name: "n.zip", sub_dir: "", dest: "to-bob", targets: ["docs"] }), 500],
      ["/api/admin/grants", json({ grantee: "carol", path: "to-bob", can_read: true }), 400],
      ["/dav/to-bob/", { method: "PROPFIND", headers: { ...dav, Depth: "1" } }, 404],
      ["/dav/bob-file", { method: "GET", headers: dav }, 404],
      ["/dav/to-bob/secret.txt", { method: "GET", headers: dav }, 404],
      ["/dav/to-bob/new.txt", { method: "PUT", headers: dav, body: "x" }, 409],
      ["/dav/abs-bob/new", { method: "MKCOL", headers: dav }, 409],
      ["/dav/to-bob/secret.txt", { method: "DELETE", headers: dav }, 404],
    ];
    const storagePaths = [storage, await fs.realpath(storage)];
    for (const [label, request, status] of cases) {
      const route = request.route ?? label;
      const answer = await call(route, { method: "GET", ...request });
      const what = `${request.method ?? "GET"} ${label} ${typeof request.body === "string" ? request.body : ""}`;
      assert.equal(answer.status, status, `${what}: ${answer.text}`);
      for (const where of storagePaths) assert.ok(!answer.text.includes(where), `${what} names the storage: ${answer.text}`);
      assert.ok(!/symbolic link/i.test(answer.text), `${what}: ${answer.text}`);
      assertNothingLeaked(answer, what);
    }
    // Named from the owner's folder, as the request names it, also for a grantee.
    for (const [route, text] of [
      ["/api/files?user_dir=alice&sub_dir=shared/escape", "open shared/escape"],
      ["/api/files/view?user_dir=alice&sub_dir=shared&name=escape/p.txt", "open shared/escape/p.txt"],
    ]) {
      const answer = await call(route, { as: "carol" });
      assert.equal(answer.status, 500, route);
      assert.equal(answer.text, `${text}: No such file or directory\n`, route);
    }
    await assertNoHarm("missing-entry answers");
  });

  test("links that stay inside still work for viewing and downloading", async () => {
    for (const route of [
      "/api/files/view?name=inside-file",
      "/api/files/view?name=inside-file&preview=true",
      "/api/files/view?name=inside-dir/a.txt",
      "/api/files/view?sub_dir=inside-dir&name=a.txt",
      "/api/files/download?name=inside-file",
      "/api/files/download?sub_dir=inside-dir&name=a.txt",
    ]) {
      const answer = await call(route);
      assert.equal(answer.status, 200, route);
      assert.equal(answer.text, "alpha", route);
    }
  });

  test("folder and selection ZIPs never hold what a link points at", async () => {
    for (const route of [
      "/api/files/download?name=.",
      "/api/files/download?names=to-bob,abs-bob,secret-link,bob-file,docs",
    ]) {
      const answer = await call(route);
      assert.equal(answer.status, 200, route);
      const entries = zipEntries(answer.body);
      assert.ok(entries.some((e) => e.name.endsWith("docs/a.txt")), route);
      for (const entry of entries) {
        const link = ["to-bob", "abs-bob", "secret-link", "bob-file"].find((l) => entry.name.startsWith(l));
        if (link) {
          assert.equal(entry.name, link, `${route}: nothing below ${link}`);
          assert.equal(entry.size, 0, `${route}: ${link} is an empty entry`);
        }
      }
    }
    await assertNoHarm("ZIPs");
  });

  test("writes never go through a link that leads out", async () => {
    const upload = (query, parts) =>
      call(`/api/files/upload${query}`, {
        method: "POST",
        headers: { "Content-Type": `multipart/form-data; boundary=${boundary}` },
        body: multipart(parts),
      });
    const paste = (json) =>
      call("/api/files/paste", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(json) });
    const attempts = [
      () => call("/api/files/save?sub_dir=to-bob&name=new.txt", { method: "POST", body: "x" }),
      () => call("/api/files/save?sub_dir=to-bob&name=secret.txt", { method: "POST", body: "x" }),
      () => call("/api/files/create-text?sub_dir=abs-bob&name=c.txt", { method: "POST" }),
      () => call("/api/files/mkdir?sub_dir=to-bob&name=d", { method: "POST" }),
      () => call("/api/files/mkdir?sub_dir=abs-bob/deeper&name=d", { method: "POST" }),
      () => call("/api/files/rename?sub_dir=to-bob&name=secret.txt&new_name=mine.txt", { method: "POST" }),
      () => call("/api/files/rename?name=docs&new_name=to-bob", { method: "POST" }),
      () => call("/api/files/delete?sub_dir=to-bob&name=secret.txt", { method: "DELETE" }),
      () => call("/api/files/delete?sub_dir=abs-bob&name=bobdir", { method: "DELETE" }),
      () => upload("?sub_dir=to-bob", [{ name: "files", filename: "evil.txt", content: "evil" }]),
      () => upload("", [{ name: "paths_0", value: "to-bob/evil.txt" }, { name: "files", filename: "evil.txt", content: "evil" }]),
      () => upload("", [{ name: "paths_0", value: "abs-bob/sub/evil.txt" }, { name: "files", filename: "evil.txt", content: "evil" }]),
      () => paste({ action: "copy", source: "", dest: "to-bob", names: ["docs"] }),
      () => paste({ action: "move", source: "docs", dest: "abs-bob", names: ["a.txt"] }),
      () => paste({ action: "move", source: "to-bob", dest: "", names: ["secret.txt"] }),
      () => paste({ action: "copy", source: "to-bob", dest: "", names: ["secret.txt", "bobdir"] }),
      () => paste({ action: "copy", source: "", dest: "docs", names: ["bob-file", "to-bob"] }),
    ];
    for (const attempt of attempts) {
      const answer = await attempt();
      assert.ok(answer.status !== 500 || !answer.text.includes("bob secret"));
      await assertNoHarm(attempt.toString());
    }
    for (const name of ["secret.txt", "bobdir", "evil.txt", "new.txt"]) {
      await assert.rejects(fs.lstat(path.join(alice, name)), `${name} was not copied in`);
    }
    for (const name of ["bob-file", "to-bob"]) {
      await assert.rejects(fs.lstat(path.join(alice, "docs", name)), `${name} was not copied`);
    }
    assert.equal(await fs.readFile(path.join(alice, "docs/a.txt"), "utf8"), "alpha");
  });

  test("a link as the entry itself is saved over, renamed and deleted as the link", async () => {
    const save = await call("/api/files/save?name=secret-link", { method: "POST", body: "mine" });
    assert.equal(save.status, 200);
    assert.equal(await fs.readFile(path.join(alice, "secret-link"), "utf8"), "mine");
    assert.ok(!(await fs.lstat(path.join(alice, "secret-link"))).isSymbolicLink());
    assert.equal((await call("/api/files/rename?name=bob-file&new_name=moved-link", { method: "POST" })).status, 200);
    assert.ok((await fs.lstat(path.join(alice, "moved-link"))).isSymbolicLink());
    assert.equal((await call("/api/files/delete?name=moved-link", { method: "DELETE" })).status, 200);
    assert.equal((await call("/api/files/delete?name=abs-bob", { method: "DELETE" })).status, 200);
    await assert.rejects(fs.lstat(path.join(alice, "abs-bob")));
    await assertNoHarm("entry operations");
  });

  test("the upload check does not look through links that lead out", async () => {
    const answer = await call("/api/files/upload-check", {
      method: "POST",
      body: JSON.stringify({ paths: ["to-bob/secret.txt", "to-bob/bobdir/x.txt", "inside-dir/a.txt"] }),
    });
    assert.equal(answer.status, 200);
    const { existing, dirs } = JSON.parse(answer.text);
    assert.deepEqual(existing, ["inside-dir/a.txt"]);
    assert.deepEqual(Object.keys(dirs), ["inside-dir"]);
  });

  test("a grantee cannot leave the shared folder through a link inside it", async () => {
    for (const route of [
      "/api/files?user_dir=alice&sub_dir=shared/escape",
      "/api/files/view?user_dir=alice&sub_dir=shared&name=escape/p.txt",
      "/api/files/download?user_dir=alice&sub_dir=shared/escape&name=p.txt",
      "/api/files/download?user_dir=alice&sub_dir=shared&names=escape",
    ]) {
      const answer = await call(route, { as: "carol" });
      assertNothingLeaked(answer, route);
    }
    for (const [route, method] of [
      ["/api/files/delete?user_dir=alice&sub_dir=shared/escape&name=p.txt", "DELETE"],
      ["/api/files/save?user_dir=alice&sub_dir=shared/escape&name=p.txt", "POST"],
      ["/api/files/mkdir?user_dir=alice&sub_dir=shared/escape&name=x", "POST"],
    ]) {
      await call(route, { as: "carol", method, body: method === "POST" ? "x" : undefined });
    }
    const inside = await call("/api/files/view?user_dir=alice&sub_dir=shared&name=inside", { as: "carol" });
    assert.equal(inside.status, 200);
    assert.equal(inside.text, "shared");
    await assertNoHarm("grantee");
  });
});

describe("NUL bytes in request values", { skip }, () => {
  let server;
  let storage;
  let tokens;
  let before_state;
  before(async () => {
    ({ server, storage, tokens } = await plantedServer());
    before_state = await snapshot(storage);
  });
  after(() => server?.stop());

  // Only "a 4xx and no harm": where the HTTP layer refuses NUL in decoding, the status may differ.
  test("never act on another folder than the one checked", async () => {
    const json = { "Content-Type": "application/json" };
    const cases = [
      ["/api/files/delete?sub_dir=..%00&name=bob", "DELETE"],
      ["/api/files/delete?sub_dir=..%00/..%00&name=storage", "DELETE"],
      ["/api/files/delete?name=bob%00", "DELETE"],
      ["/api/files?sub_dir=..%00", "GET"],
      ["/api/files/download?sub_dir=..%00&name=.", "GET"],
      ["/api/files/view?sub_dir=..%00&name=bob/secret.txt", "GET"],
      ["/api/files/view?name=..%00/bob/secret.txt", "GET"],
      ["/api/files/save?sub_dir=..%00&name=bob", "POST"],
      ["/api/files/mkdir?sub_dir=..%00&name=zz", "POST"],
      ["/api/files/create-text?sub_dir=..%00/bob&name=zz.txt", "POST"],
      ["/api/files/rename?sub_dir=..%00&name=bob&new_name=stolen", "POST"],
    ];
    for (const [route, method] of cases) {
      const response = await fetch(server.baseUrl + route, {
        method,
        headers: cookieHeader(tokens.alice),
        body: method === "POST" ? "x" : undefined,
      });
      const text = await response.text();
      assert.ok(response.status >= 400 && response.status < 500, `${route}: ${response.status} ${text}`);
      assert.ok(!text.includes("bob secret") && !text.includes('"bob"'), route);
    }
    // A selection skips pieces outside the base without an error: an empty archive at most.
    const selection = await fetch(`${server.baseUrl}/api/files/download?sub_dir=..%00&names=bob,alice`, {
      headers: cookieHeader(tokens.alice),
    });
    const archive = Buffer.from(await selection.arrayBuffer());
    assert.ok(selection.status >= 400 || (selection.status === 200 && zipEntries(archive).length === 0));
    const pastes = [
      { action: "move", source: "..\u0000", dest: "", names: ["bob"] },
      { action: "copy", source: "", dest: "..\u0000", names: ["docs"] },
      { action: "move", source: "", dest: "x", names: ["..\u0000"] },
    ];
    for (const body of pastes) {
      const response = await fetch(`${server.baseUrl}/api/files/paste`, {
        method: "POST",
        headers: { ...cookieHeader(tokens.alice), ...json },
        body: JSON.stringify(body),
      });
      assert.ok(response.status >= 400 && response.status < 500, `${JSON.stringify(body)}: ${response.status}`);
    }
    const check = await fetch(`${server.baseUrl}/api/files/upload-check`, {
      method: "POST",
      headers: cookieHeader(tokens.alice),
      body: JSON.stringify({ sub_dir: "..\u0000", paths: ["bob/secret.txt", "..\u0000/bob/secret.txt"] }),
    });
    if (check.status === 200) assert.deepEqual((await check.json()).existing, []);
    const upload = await fetch(`${server.baseUrl}/api/files/upload`, {
      method: "POST",
      headers: { ...cookieHeader(tokens.alice), "Content-Type": `multipart/form-data; boundary=${boundary}` },
      body: multipart([
        { name: "paths_0", value: "..\u0000/evil.txt" },
        { name: "files", filename: "evil.txt", content: "evil" },
      ]),
    });
    assert.ok(upload.status < 500);
    assert.deepEqual(await snapshot(storage), before_state, "no folder was touched");
  });
});
