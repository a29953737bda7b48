// Office catalogs with the integration switched on: the connectable catalogs, connecting and
// disconnecting folders, and the document list walked from the built-in and the connected
// catalogs (office names, depth, hidden folders, the count limit, overlaps, links, access).

import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { cookieHeader, createSession, skip, sqlExec, sqlQuery, startServer } from "../support/server.mjs";

async function waitForAudit(db, action, count) {
  for (let i = 0; i < 100; i++) {
    const rows = await sqlQuery(db, `SELECT username, details FROM audit_logs WHERE action = '${action}' ORDER BY id`);
    if (rows.length >= count) return rows;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return [];
}

describe("office catalogs and documents", { skip }, () => {
  let server, db, storage, tokens;
  const put = async (rel, content = "x", mtime) => {
    const file = path.join(storage, rel);
    await fs.mkdir(path.dirname(file), { recursive: true });
    await fs.writeFile(file, content);
    if (mtime) await fs.utimes(file, mtime, mtime);
  };
  async function call(route, { as = "olga", method = "GET" } = {}) {
    const response = await fetch(server.baseUrl + route, { method, headers: cookieHeader(tokens[as]) });
    const text = await response.text();
    return { status: response.status, text, type: response.headers.get("content-type") };
  }
  const docs = async (as) => JSON.parse((await call("/api/office/docs", { as })).text);
  const catalogs = async (as) => JSON.parse((await call("/api/office/dirs", { as })).text).catalogs;
  const where = (doc) => `${doc.owner}:${doc.dir ? `${doc.dir}/` : ""}${doc.name}`;

  before(async () => {
    server = await startServer({ config: { office_integration_enabled: true } });
    db = path.join(server.dir, "zandel.db");
    storage = path.join(server.dir, "storage");
    tokens = {};
    for (const [username, role] of [["olga", "user"], ["greg", "user"], ["ivan", "user"], ["adam", "admin"], ["many", "user"]]) {
      tokens[username] = await createSession(db, { username, role });
    }
  });
  after(() => server?.stop());

  test("office names", async () => {
    const names = {
      "Report.DOCX": true, "plain.txt": true, "table.csv": true, "slides.ODP": true, "sheet.fods": true,
      ".draft.docx": true, "old.doc": true, "notes.md": false, "macro.xlsm": false, "scan.pdf": false,
      "archive.docx.zip": false, "docx": false, "noext": false, "trailing.docx.": false,
    };
    for (const name of Object.keys(names)) await put(`ivan/${name}`);
    const listed = (await docs("ivan")).docs.map((d) => d.name).sort();
    assert.deepEqual(listed, Object.keys(names).filter((n) => names[n]).sort());
  });

  test("walk depth, hidden folders, newest first and the answer's form", async () => {
    const t = (n) => new Date(Date.UTC(2026, 0, 1, 0, 0, n));
    await put("olga/top.docx", "1234", t(5));
    await put("olga/deep/a.docx", "x", t(4));
    await put("olga/deep/x/b.docx", "x", t(3));
    await put("olga/deep/x/y/c.docx", "x", t(2));
    await put("olga/deep/x/y/z/d.docx", "x", t(1));
    await put("olga/.git/e.docx");
    await put("olga/deep/_notes/f.docx");
    await put("olga/_notes/g.docx");
    const answer = await call("/api/office/docs");
    assert.equal(answer.type, "application/json");
    // Without connected folders the built-in catalog goes three levels deep from the root.
    assert.deepEqual(JSON.parse(answer.text).docs.map(where), ["olga:top.docx", "olga:deep/a.docx", "olga:deep/x/b.docx"]);
    const top = JSON.parse(answer.text).docs[0];
    assert.equal(top.size, 4);
    assert.match(top.mod_time, /^2026-01-01T\d\d:\d\d:05(Z|[+-]\d\d:\d\d)$/);
    assert.equal(new Date(top.mod_time).getTime(), t(5).getTime());

    assert.equal((await call("/api/office/dirs?path=deep", { method: "POST" })).status, 200);
    const connected = await docs("olga");
    // deep/x/y/c.docx is found from "deep", every file once; d.docx lies too deep for both.
    assert.deepEqual(connected.docs.map(where), ["olga:top.docx", "olga:deep/a.docx", "olga:deep/x/b.docx", "olga:deep/x/y/c.docx"]);
    assert.deepEqual(connected.catalogs, [
      { owner: "olga", path: "", label: "Мой каталог", source: "own", can_write: false, can_download: false, connected: false, builtin: true },
      { owner: "olga", path: "deep", label: "olga/deep", source: "shared", can_write: false, can_download: false, connected: true, builtin: false },
    ]);
  });

  test("the count limit ends every later walk", async () => {
    for (let i = 0; i < 250; i++) await put(`many/f${String(i).padStart(3, "0")}.txt`);
    await put("many/zz/extra.docx");
    await sqlExec(db, "INSERT INTO office_dirs (username, owner, path) VALUES ('many', 'many', 'zz')");
    const answer = await docs("many");
    assert.equal(answer.docs.length, 200);
    assert.ok(!answer.docs.some((d) => d.name === "extra.docx"));
    assert.deepEqual(answer.catalogs.map((c) => c.path), ["", "zz"]);
  });

  test("links are never followed", async () => {
    await put("greg/secret/s.docx");
    await put("olga/links/real.docx");
    await fs.symlink("../../greg/secret", path.join(storage, "olga/links/to-greg"));
    await fs.symlink(path.join(storage, "greg/secret/s.docx"), path.join(storage, "olga/links/abs.docx"));
    await fs.symlink("real.docx", path.join(storage, "olga/links/inside.docx"));
    await fs.symlink("../greg", path.join(storage, "olga/to-greg-root"));
    assert.equal((await call("/api/office/dirs?path=links", { method: "POST" })).status, 200);
    assert.equal((await call("/api/office/dirs?path=to-greg-root", { method: "POST" })).status, 200);
    const answer = await docs("olga");
    assert.ok(!answer.docs.some((d) => d.name === "s.docx" || d.name === "abs.docx" || d.name === "inside.docx"), JSON.stringify(answer.docs));
    assert.ok(answer.docs.some((d) => d.name === "real.docx"));
    // A connected folder that is a link out of the storage is no catalog of the answer.
    assert.ok(!answer.catalogs.some((c) => c.path === "to-greg-root"));
    for (const rel of ["links", "to-greg-root"]) await call(`/api/office/dirs?path=${rel}`, { method: "DELETE" });
  });

  test("connecting, disconnecting and the catalog list", async () => {
    await fs.mkdir(path.join(storage, "greg/work/inner"), { recursive: true });
    await put("greg/work/inner/w.docx");
    await fs.mkdir(path.join(storage, "greg/private"), { recursive: true });
    await fs.mkdir(path.join(storage, "olga/.hidden"), { recursive: true });
    const cases = [
      // [caller, method, query, status, body]
      ["olga", "POST", "owner=greg&path=work", 403, "Forbidden\n"],
      ["olga", "POST", "owner=gr&path=work", 403, "Forbidden\n"],
      ["olga", "POST", "", 200, ""],
      ["olga", "POST", "owner=olga&path=/", 200, ""],
      ["olga", "DELETE", "", 400, "Builtin catalog\n"],
      ["olga", "DELETE", "owner=olga&path=.", 400, "Builtin catalog\n"],
      ["olga", "DELETE", "owner=greg&path=never", 200, ""],
      ["olga", "PUT", "", 405, "Method not allowed\n"],
      // The administrator connects any folder, also one that does not exist (yet).
      ["adam", "POST", "owner=greg&path=private/later", 200, ""],
    ];
    for (const [as, method, query, status, body] of cases) {
      const answer = await call(`/api/office/dirs?${query}`, { as, method });
      assert.deepEqual([answer.status, answer.text], [status, body], `${as} ${method} ${query}`);
    }
    assert.deepEqual(await sqlQuery(db, "SELECT owner, path FROM office_dirs WHERE username IN ('olga', 'adam') ORDER BY id"),
      [{ owner: "olga", path: "deep" }, { owner: "greg", path: "private/later" }]);
    assert.ok((await waitForAudit(db, "OFFICE_DIR_DEL", 3)).some((r) => r.username === "olga" && r.details === "greg/never"));

    // Shared with olga personally and with everyone: one catalog, with the rights of whichever
    // row the database gave first.
    await sqlExec(db, `INSERT INTO grants (grantee, owner, path, can_read, can_download, can_write) VALUES
      ('olga', 'greg', 'work', 1, 0, 1), ('*', 'greg', 'work', 1, 1, 0), ('olga', 'greg', 'gone', 0, 1, 1)`);
    assert.equal((await call("/api/office/dirs?owner=greg&path=work/inner", { method: "POST" })).status, 200);
    assert.equal((await call("/api/office/dirs?owner=greg&path=work", { method: "POST" })).status, 200);
    assert.equal((await call("/api/office/dirs?owner=greg&path=work", { method: "POST" })).status, 200);
    assert.equal((await sqlQuery(db, "SELECT COUNT(*) AS n FROM office_dirs WHERE username = 'olga' AND owner = 'greg'"))[0].n, 2);
    const added = (await waitForAudit(db, "OFFICE_DIR_ADD", 7)).filter((r) => r.details.startsWith("greg/work"));
    assert.deepEqual(added.map((r) => r.details), ["greg/work/inner", "greg/work", "greg/work"]);

    const list = await catalogs("olga");
    assert.deepEqual(list.map((c) => [c.owner, c.path, c.label, c.source, c.connected, c.builtin]), [
      ["olga", "", "Мой каталог", "own", true, true],
      ["olga", "deep", "deep", "own", true, false],
      ["olga", "links", "links", "own", false, false],
      ["greg", "work", "greg/work", "shared", true, false],
    ]);
    assert.ok(list.slice(0, 3).every((c) => c.can_write && c.can_download));
    assert.ok([[true, false], [false, true]].some(([w, d]) => list[3].can_write === w && list[3].can_download === d));
    // The connected folder inside the shared one is walked, its documents once.
    const answer = await docs("olga");
    assert.deepEqual(answer.docs.filter((d) => d.owner === "greg").map(where), ["greg:work/inner/w.docx"]);
    assert.deepEqual(answer.catalogs.map((c) => `${c.owner}/${c.path}`), ["olga/", "greg/work", "greg/work/inner", "olga/deep"]);

    // A revoked grant: the stored rows stay, the catalogs are skipped until access is back.
    await sqlExec(db, "DELETE FROM grants WHERE owner = 'greg'");
    const revoked = await docs("olga");
    assert.ok(!revoked.docs.some((d) => d.owner === "greg"));
    assert.deepEqual(revoked.catalogs.map((c) => c.owner), ["olga", "olga"]);
    assert.equal((await sqlQuery(db, "SELECT COUNT(*) AS n FROM office_dirs WHERE owner = 'greg' AND username = 'olga'"))[0].n, 2);
    assert.equal((await call("/api/office/dirs?owner=greg&path=work", { method: "POST" })).status, 403);
    // The administrator's catalogs reach any storage.
    await sqlExec(db, "INSERT INTO office_dirs (username, owner, path) VALUES ('adam', 'greg', 'work')");
    assert.deepEqual((await docs("adam")).docs.map(where), ["greg:work/inner/w.docx"]);
  });
});
