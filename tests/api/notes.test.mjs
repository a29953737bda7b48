// Notes, topics and the vault through the API: lists and paging, the text rules, the topic
// tree, encryption of whole subtrees, the vault's passwords, sessions and limiter, and the
// stored form of encrypted notes, checked by decrypting the database row independently.

import assert from "node:assert/strict";
import { createDecipheriv, pbkdf2Sync } from "node:crypto";
import path from "node:path";
import { setTimeout as delay } from "node:timers/promises";
import { after, before, describe, test } from "node:test";

import { cookieHeader, createSession, sha256Hex, skip, sqlExec, sqlQuery, sqlText, startServer } from "../support/server.mjs";

const locked = "Тема зашифрована — введите пароль\n";

describe("notes", { skip }, () => {
  let server;
  let db;
  let userCount = 0;

  before(async () => {
    server = await startServer();
    db = path.join(server.dir, "zandel.db");
  });
  after(() => server?.stop());

  async function request(token, route, { method = "POST", body, raw } = {}) {
    const response = await fetch(server.baseUrl + route, {
      method,
      headers: cookieHeader(token),
      body: raw ?? (body === undefined ? undefined : JSON.stringify(body)),
    });
    const text = await response.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      json = undefined;
    }
    return { status: response.status, text, json, headers: response.headers };
  }

  // A fresh user (each test has its own, so the vault limiter of one does not reach another)
  // with helpers bound to its session.
  async function newUser() {
    const username = `user${++userCount}`;
    const token = await createSession(db, { username, role: "user" });
    const call = (route, options) => request(token, route, options);
    return {
      username,
      token,
      call,
      get: (route) => call(route, { method: "GET" }),
      async note(title, content = "", topic_id) {
        const r = await call("/api/notes/create", { body: { title, content, topic_id } });
        assert.equal(r.status, 200, r.text);
        return r.json.id;
      },
      async topic(name, parent_id = 0) {
        const r = await call("/api/notes/topics/create", { body: { name, parent_id } });
        assert.equal(r.status, 200, r.text);
        return r.json;
      },
      async vault(password = "secret1") {
        const r = await call("/api/notes/vault/setup", { body: { password } });
        assert.equal(r.status, 200, r.text);
      },
      // Another login session of the same user.
      async otherSession() {
        const other = await createSession(db, { username, role: "user" });
        return (route, options) => request(other, route, options);
      },
    };
  }

  async function audit(username, action, count = 1) {
    let rows = [];
    for (let i = 0; i < 100; i++) {
      rows = await sqlQuery(
        db,
        `SELECT details FROM audit_logs WHERE username = ${sqlText(username)} AND action = ${sqlText(action)} ORDER BY id`,
      );
      if (rows.length >= count) break;
      await delay(20);
    }
    return rows.map((r) => r.details);
  }

  // Decrypts a stored text with Node's own PBKDF2 and AES-GCM from the vault row and the
  // password: the stored form is checked without the server's code.
  async function openStored(username, password, stored) {
    const [row] = await sqlQuery(
      db,
      `SELECT hex(salt) AS salt, iterations FROM note_vaults WHERE username = ${sqlText(username)}`,
    );
    const key = pbkdf2Sync(Buffer.from(password, "utf8"), Buffer.from(row.salt, "hex"), row.iterations, 32, "sha256");
    const raw = Buffer.from(stored, "base64");
    assert.equal(raw.toString("base64"), stored, "standard padded base64");
    const decipher = createDecipheriv("aes-256-gcm", key, raw.subarray(0, 12));
    decipher.setAuthTag(raw.subarray(raw.length - 16));
    return Buffer.concat([decipher.update(raw.subarray(12, raw.length - 16)), decipher.final()]).toString("utf8");
  }

  async function storedNote(id) {
    const [row] = await sqlQuery(db, `SELECT title, content, topic_id, vault, updated_at FROM notes WHERE id = ${Number(id)}`);
    return row;
  }

  describe("list, paging and search", () => {
    test("page size, page number and totals", async () => {
      const u = await newUser();
      assert.deepEqual((await u.get("/api/notes")).json, { notes: [], total: 0, page: 0, pages: 0 });
      for (let i = 0; i < 25; i++) await u.note(`n${i}`);
      const cases = [
        ["", 20, 0, 20, 2],
        ["?limit=0", 20, 0, 20, 2],
        ["?limit=101", 20, 0, 20, 2],
        ["?limit=-5", 20, 0, 20, 2],
        ["?limit=abc", 20, 0, 20, 2],
        ["?limit=100", 100, 0, 25, 1],
        ["?limit=10&page=2", 10, 2, 5, 3],
        ["?limit=10&page=-3", 10, 0, 10, 3],
        ["?limit=10&page=9", 10, 9, 0, 3],
      ];
      for (const [query, , page, count, pages] of cases) {
        const r = await u.get("/api/notes" + query);
        assert.equal(r.status, 200, query);
        assert.equal(r.json.notes.length, count, query);
        assert.equal(r.json.total, 25, query);
        assert.equal(r.json.page, page, query);
        assert.equal(r.json.pages, pages, query);
      }
      // Newest first; ties in updated_at by id, newest first.
      const all = (await u.get("/api/notes?limit=100")).json.notes.map((n) => n.title);
      assert.equal(all[0], "n24");
      assert.equal(all[24], "n0");
      const note = (await u.get("/api/notes?limit=1")).json.notes[0];
      assert.deepEqual(Object.keys(note), ["id", "title", "content", "topic_id", "vault", "created_at", "updated_at"]);
      assert.match(note.created_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    });

    test("search uses LIKE in plain lists, fetch by id, bad parameters", async () => {
      const u = await newUser();
      const a = await u.note("Apple pie", "sweet");
      await u.note("banana", "has 50% sugar");
      await u.note("cherry", "APPLE inside");
      const titles = async (query) => (await u.get("/api/notes" + query)).json.notes.map((n) => n.title).sort();
      assert.deepEqual(await titles("?search=apple"), ["Apple pie", "cherry"]);
      assert.deepEqual(await titles("?search=%25"), ["Apple pie", "banana", "cherry"], "% is a wildcard");
      assert.deepEqual(await titles("?search=%20%20pie%20"), ["Apple pie"], "trimmed");
      assert.deepEqual(await titles("?search=zzz"), []);
      const one = await u.get(`/api/notes?id=${a}`);
      assert.equal(one.json.total, 1);
      assert.equal(one.json.pages, 1);
      assert.equal(one.json.notes[0].title, "Apple pie");
      const refusals = [
        [`?id=${a}&topic=abc`, 400, "Bad topic\n"],
        [`?topic=-1`, 400, "Bad topic\n"],
        [`?topic=9999`, 400, "Тема не найдена\n"],
        [`?id=abc`, 404, "Not found\n"],
        [`?id=999999`, 404, "Not found\n"],
      ];
      for (const [query, status, text] of refusals) {
        const r = await u.get("/api/notes" + query);
        assert.equal(r.status, status, query);
        assert.equal(r.text, text, query);
      }
      // Another user's note behaves like a missing one.
      const other = await newUser();
      assert.equal((await other.get(`/api/notes?id=${a}`)).status, 404);
      assert.equal((await other.call("/api/notes/delete", { body: { id: a } })).status, 404);
      assert.equal((await other.call("/api/notes/update", { body: { id: a, title: "x" } })).status, 404);
      assert.equal((await other.call("/api/notes/move", { body: { id: a, topic_id: 0 } })).status, 404);
      assert.equal((await u.get(`/api/notes?id=${a}`)).json.notes[0].title, "Apple pie");
    });
  });

  describe("search", () => {
    test("searches find what LIKE finds after every kind of write", async () => {
      const u = await newUser();
      await u.vault("indexpass");
      const vaultTopic = await u.topic("v");
      await u.call("/api/notes/topics/encrypt", { body: { id: vaultTopic.id } });
      const plainTopic = await u.topic("p");
      const notes = new Map(); // id -> [title, content] of the plain notes
      const add = async (title, content, topic) => notes.set(await u.note(title, content, topic), [title, content]);
      await add("Hotel Zulu", "quote \" inside");
      await add("hotel", "Привет мир");
      await add("ab", "abc_def 50%");
      await add("moved", "travelling word", plainTopic.id);
      const gone = await u.note("deleted", "travelling word");
      await u.call("/api/notes/delete", { body: { id: gone } });
      const edited = [...notes.keys()][0];
      await u.call("/api/notes/update", { body: { id: edited, title: "Renamed", content: "fresh words" } });
      notes.set(edited, ["Renamed", "fresh words"]);
      const moved = [...notes.keys()][3];
      await u.call("/api/notes/move", { body: { id: moved, topic_id: vaultTopic.id } });
      notes.delete(moved);
      // LIKE: ASCII letters fold, nothing else does; "%" and "_" are wildcards.
      const fold = (t) => t.replace(/[A-Z]/g, (c) => c.toLowerCase());
      const like = (text, needle) => {
        const re = new RegExp(fold(needle).replace(/[.*+?^${}()|[\]\\]/g, "\\$&").replaceAll("%", ".*").replaceAll("_", "."), "s");
        return re.test(fold(text));
      };
      const expected = (needle) =>
        [...notes].filter(([, [t, c]]) => like(t, needle) || like(c, needle)).map(([id]) => id).sort();
      const found = async (needle) =>
        (await u.get(`/api/notes?limit=100&search=${encodeURIComponent(needle)}`)).json.notes.map((n) => n.id).sort();
      for (const needle of ["hotel", "HOTEL", "zulu", "fresh", "Renamed", "quote \" in", "привет", "ПРИВЕТ", "Привет", "ab", "abc_d", "c_d", "50%", "travelling", "word", "ote", "xyz"]) {
        assert.deepEqual(await found(needle), expected(needle), needle);
      }
      assert.deepEqual(await found("fresh"), [edited]);
      assert.deepEqual(await found("travelling"), [], "moved into the vault, deleted");
      // Back out of the vault: searchable again.
      await u.call("/api/notes/topics/encrypt", { body: { id: vaultTopic.id, enable: false } });
      assert.deepEqual(await found("travelling"), [moved]);
      // Many matches: the page comes in page order, newest first, among them and only them.
      const many = [];
      for (let i = 0; i < 230; i++) many.push(await u.note(`Common ${i}`, i % 2 ? "x" : "also common"));
      await u.note("other", "nothing to see");
      const page = (await u.get("/api/notes?search=common&limit=20&page=1")).json;
      assert.equal(page.total, 230);
      assert.equal(page.pages, 12);
      assert.deepEqual(page.notes.map((n) => n.id), many.slice().reverse().slice(20, 40));
    });

    test("the search index is built for notes written before it existed", async () => {
      const own = await startServer();
      const ownDb = path.join(own.dir, "zandel.db");
      const token = await createSession(ownDb, { username: "early", role: "user" });
      // Remove the index as an older release left the database, then start again on it.
      await own.stop();
      await sqlExec(ownDb, "DROP TABLE notes_search; DROP TRIGGER notes_search_insert; DROP TRIGGER notes_search_delete; DROP TRIGGER notes_search_update;");
      await sqlExec(ownDb, "INSERT INTO notes (username, title, content) VALUES ('early', 'old row', 'haystack needle')");
      const again = await startServer({ dir: own.dir });
      try {
        const r = await fetch(`${again.baseUrl}/api/notes?search=needle`, { headers: cookieHeader(token) });
        assert.equal((await r.json()).total, 1);
      } finally {
        await again.stop();
      }
    });
  });

  describe("create, update, delete, move", () => {
    test("title rule, content limit, topics and audit entries", async () => {
      const u = await newUser();
      const cases = [
        ["   ", "Без названия"],
        ["  Hi  ", "Hi"],
        ["я".repeat(250), "я".repeat(200)],
      ];
      for (const [title, stored] of cases) {
        const id = await u.note(title);
        assert.equal((await storedNote(id)).title, stored);
      }
      const exact = "x".repeat(1048576);
      assert.equal((await u.call("/api/notes/create", { body: { title: "big", content: exact } })).status, 200);
      const over = await u.call("/api/notes/create", { body: { title: "big", content: exact + "y" } });
      assert.equal(over.status, 400);
      assert.equal(over.text, "Note too big\n");
      const bad = [
        ["/api/notes/create", { raw: "{" }, 400, "Bad JSON\n"],
        ["/api/notes/create", { body: { title: 5 } }, 400, "Bad JSON\n"],
        ["/api/notes/create", { body: { title: "t", topic_id: 424242 } }, 400, "Тема не найдена\n"],
        ["/api/notes/create", { method: "GET" }, 405, "Method not allowed\n"],
        ["/api/notes/update", { body: { id: 0 } }, 400, "Bad note id\n"],
        ["/api/notes/update", { body: { id: 1, content: exact + "y" } }, 400, "Note too big\n"],
        ["/api/notes/update", { body: { id: 999999, title: "x" } }, 404, "Not found\n"],
        ["/api/notes/delete", { body: { id: -1 } }, 400, "Bad note id\n"],
        ["/api/notes/delete", { body: { id: 999999 } }, 404, "Not found\n"],
        ["/api/notes/move", { body: { id: 0 } }, 400, "Bad note id\n"],
        ["/api/notes/move", { method: "PUT" }, 405, "Method not allowed\n"],
        // Over the 1 MiB cap of delete: refused as undecodable.
        ["/api/notes/delete", { raw: JSON.stringify({ id: 1, pad: "p".repeat(1048576) }) }, 400, "Bad JSON\n"],
      ];
      for (const [route, options, status, text] of bad) {
        const r = await u.call(route, options);
        assert.equal(r.status, status, `${route} ${JSON.stringify(options).slice(0, 60)}`);
        assert.equal(r.text, text, route);
      }
      // A negative topic is stored as sent: the note shows in "all" only.
      const odd = await u.note("odd", "", -4);
      assert.equal((await storedNote(odd)).topic_id, -4);
      assert.ok((await u.get("/api/notes?limit=100")).json.notes.some((n) => n.id === odd));
      assert.ok(!(await u.get("/api/notes?topic=0&limit=100")).json.notes.some((n) => n.id === odd));

      const id = await u.note("first");
      assert.equal((await u.call("/api/notes/update", { body: { id, title: " second ", content: "c", topic_id: 77 } })).status, 200);
      const row = await storedNote(id);
      assert.equal(row.title, "second");
      assert.equal(row.topic_id, 0, "update ignores topic_id");
      assert.deepEqual(await audit(u.username, "UPDATE_NOTE"), ["Updated note: second"]);
      assert.ok((await audit(u.username, "CREATE_NOTE")).includes("Created note: Hi"));
      assert.equal((await u.call("/api/notes/delete", { body: { id } })).status, 200);
      assert.equal((await storedNote(id)), undefined);
      assert.deepEqual(await audit(u.username, "DELETE_NOTE"), [`Deleted note ${id}`]);
    });

    test("moving between plain and vault topics encrypts and decrypts", async () => {
      const u = await newUser();
      await u.vault("movepass");
      const plainTopic = await u.topic("plain");
      const vaultTopic = await u.topic("vault");
      assert.equal((await u.call("/api/notes/topics/encrypt", { body: { id: vaultTopic.id } })).status, 200);
      const id = await u.note("travel", "body", plainTopic.id);
      let r = await u.call("/api/notes/move", { body: { id, topic_id: vaultTopic.id } });
      assert.deepEqual(r.json, { ok: true, topic_id: vaultTopic.id, vault: true });
      let row = await storedNote(id);
      assert.equal(row.vault, 1);
      assert.equal(await openStored(u.username, "movepass", row.content), "body");
      assert.equal(await openStored(u.username, "movepass", row.title), "travel");
      // Without a target the note keeps its topic and is re-aligned with the topic's flag.
      await sqlExec(db, `UPDATE notes SET updated_at = '2001-01-01 00:00:00' WHERE id = ${id}`);
      r = await u.call("/api/notes/move", { body: { id } });
      assert.deepEqual(r.json, { ok: true, topic_id: vaultTopic.id, vault: true });
      assert.notEqual((await storedNote(id)).updated_at, "2001-01-01 00:00:00");
      r = await u.call("/api/notes/move", { body: { id, topic_id: 0 } });
      assert.deepEqual(r.json, { ok: true, topic_id: 0, vault: false });
      row = await storedNote(id);
      assert.deepEqual([row.title, row.content, row.vault], ["travel", "body", 0]);
      assert.ok((await audit(u.username, "MOVE_NOTE", 3)).includes(`Moved note ${id} to topic 0 (vault=false)`));
      assert.equal((await u.call("/api/notes/move", { body: { id, topic_id: 999999 } })).text, "Тема не найдена\n");
      // Locked: moving across the boundary is refused, deleting a vault note is not.
      await u.call("/api/notes/move", { body: { id, topic_id: vaultTopic.id } });
      await u.call("/api/notes/vault/lock");
      r = await u.call("/api/notes/move", { body: { id, topic_id: 0 } });
      assert.equal(r.status, 403);
      assert.equal(r.text, locked);
      assert.equal((await u.call("/api/notes/delete", { body: { id } })).status, 200);
    });
  });

  describe("topics", () => {
    test("names, ordering, counts and inheritance", async () => {
      const u = await newUser();
      const banana = await u.topic("Banana");
      await u.topic("apple");
      const long = await u.topic("t".repeat(100));
      assert.equal(long.name, "t".repeat(64));
      const twin = await u.topic("Banana");
      assert.notEqual(twin.id, banana.id, "siblings may share a name");
      const refusals = [
        [{ name: "   " }, 400, "Введите название темы\n"],
        [{ name: "x", parent_id: -1 }, 400, "Bad parent topic\n"],
        [{ name: "x", parent_id: 999999 }, 400, "Родительская тема не найдена\n"],
      ];
      for (const [body, status, text] of refusals) {
        const r = await u.call("/api/notes/topics/create", { body });
        assert.equal(r.status, status, JSON.stringify(body));
        assert.equal(r.text, text);
      }
      await u.note("loose");
      await u.note("filed", "", banana.id);
      await u.vault();
      const secret = await u.topic("Я секрет");
      await u.call("/api/notes/topics/encrypt", { body: { id: secret.id } });
      await u.note("hidden", "", secret.id);
      // A topic under a vault topic is a vault topic, and needs no unlocked key.
      await u.call("/api/notes/vault/lock");
      const child = await u.topic("child", secret.id);
      assert.equal(child.vault, true);
      const list = (await u.get("/api/notes/topics")).json;
      assert.deepEqual(list.topics.slice(0, 3).map((t) => t.name), ["apple", "Banana", "Banana"]);
      assert.equal(list.topics.at(-1).name, "Я секрет");
      assert.deepEqual(list.counts, { 0: 1, [banana.id]: 1, [secret.id]: 1 });
      assert.equal(list.untagged, 1);
      assert.equal(list.password_exists, true);
      assert.equal(list.unlocked, false);
      assert.ok(list.topics.every((t) => t.count === 0));
      // "counts" has the vault note; the "all" list leaves it out.
      assert.equal((await u.get("/api/notes")).json.total, 2);

      const renamed = await u.call("/api/notes/topics/rename", { body: { id: secret.id, name: " new " } });
      assert.equal(renamed.status, 200, "renaming a vault topic needs no key");
      for (const [body, status] of [[{ id: 0, name: "x" }, 400], [{ id: secret.id, name: "" }, 400], [{ id: 999999, name: "x" }, 404]]) {
        assert.equal((await u.call("/api/notes/topics/rename", { body })).status, status, JSON.stringify(body));
      }
      assert.deepEqual(await audit(u.username, "RENAME_NOTE_TOPIC"), [`Renamed topic ${secret.id} to new`]);
    });

    test("deleting lifts the children and unfiles the notes; a vault topic needs the key", async () => {
      const u = await newUser();
      await u.vault("delpass1");
      const top = await u.topic("top");
      const middle = await u.topic("middle", top.id);
      const leaf = await u.topic("leaf", middle.id);
      const inMiddle = await u.note("in middle", "", middle.id);
      const inLeaf = await u.note("in leaf", "", leaf.id);
      await sqlExec(db, `UPDATE notes SET updated_at = '2001-01-01 00:00:00'`);
      assert.equal((await u.call("/api/notes/topics/delete", { body: { id: middle.id } })).status, 200);
      const topics = (await u.get("/api/notes/topics")).json.topics;
      assert.equal(topics.find((t) => t.id === leaf.id).parent_id, top.id);
      assert.equal(topics.find((t) => t.id === middle.id), undefined);
      const moved = await storedNote(inMiddle);
      assert.equal(moved.topic_id, 0);
      assert.notEqual(moved.updated_at, "2001-01-01 00:00:00");
      assert.equal((await storedNote(inLeaf)).topic_id, leaf.id);

      // A vault topic: locked refuses and changes nothing; unlocked leaves its notes plain.
      await u.call("/api/notes/topics/encrypt", { body: { id: leaf.id } });
      await u.call("/api/notes/vault/lock");
      const refused = await u.call("/api/notes/topics/delete", { body: { id: leaf.id } });
      assert.equal(refused.status, 403);
      assert.equal(refused.text, locked);
      assert.equal((await storedNote(inLeaf)).vault, 1);
      assert.equal((await u.call("/api/notes/vault/unlock", { body: { password: "delpass1" } })).status, 200);
      assert.equal((await u.call("/api/notes/topics/delete", { body: { id: leaf.id } })).status, 200);
      const plain = await storedNote(inLeaf);
      assert.deepEqual([plain.title, plain.vault, plain.topic_id], ["in leaf", 0, 0]);
      for (const [body, status] of [[{ id: 0 }, 400], [{ id: 999999 }, 404]]) {
        assert.equal((await u.call("/api/notes/topics/delete", { body })).status, status);
      }
    });

    test("encrypting and decrypting subtrees", async () => {
      const u = await newUser();
      const root = await u.topic("root");
      const child = await u.topic("child", root.id);
      const a = await u.note("a", "alpha", root.id);
      const b = await u.note("b", "beta", child.id);
      let r = await u.call("/api/notes/topics/encrypt", { body: { id: root.id } });
      assert.equal(r.status, 403, "no vault yet");
      assert.equal(r.text, locked);
      await u.vault("treepass");
      r = await u.call("/api/notes/topics/encrypt", { body: { id: root.id } });
      assert.deepEqual(r.json, { ok: true, enable: true });
      assert.equal(await openStored(u.username, "treepass", (await storedNote(b)).content), "beta");
      // Again: flags rewritten, no note converted twice, the entry written anyway.
      r = await u.call("/api/notes/topics/encrypt", { body: { id: root.id, enable: null } });
      assert.deepEqual(r.json, { ok: true, enable: true });
      assert.equal(await openStored(u.username, "treepass", (await storedNote(a)).content), "alpha");
      assert.deepEqual(await audit(u.username, "ENCRYPT_NOTE_TOPIC", 2), [
        `Encrypted topic ${root.id} (2 topics)`,
        `Encrypted topic ${root.id} (2 topics)`,
      ]);
      // Decrypting the child alone leaves a plain topic under a vault topic.
      r = await u.call("/api/notes/topics/encrypt", { body: { id: child.id, enable: false } });
      assert.deepEqual(r.json, { ok: true, enable: false });
      const topics = (await u.get("/api/notes/topics")).json.topics;
      assert.equal(topics.find((t) => t.id === root.id).vault, true);
      assert.equal(topics.find((t) => t.id === child.id).vault, false);
      assert.deepEqual([(await storedNote(b)).content, (await storedNote(b)).vault], ["beta", 0]);
      const list = (await u.get(`/api/notes?topic=${root.id}`)).json;
      assert.deepEqual(list.notes.map((n) => [n.title, n.content, n.vault]), [["a", "alpha", true]]);
      for (const [body, status] of [[{ id: 0 }, 400], [{ id: 999999 }, 404], [{ id: "x" }, 400]]) {
        assert.equal((await u.call("/api/notes/topics/encrypt", { body })).status, status, JSON.stringify(body));
      }
    });
  });

  describe("vault", () => {
    test("setup rules, status and the stored form", async () => {
      const u = await newUser();
      assert.deepEqual((await u.get("/api/notes/vault/status")).json, { exists: false, password_exists: false, unlocked: false });
      const refusals = [
        [{ password: "12345" }, 400, "Пароль слишком короткий: минимум 6 символов\n"],
        [{ password: "я".repeat(257) }, 400, "Пароль слишком длинный\n"],
        [{ password: 7 }, 400, "Bad JSON\n"],
      ];
      for (const [body, status, text] of refusals) {
        const r = await u.call("/api/notes/vault/setup", { body });
        assert.equal(r.status, status);
        assert.equal(r.text, text);
      }
      const over = await u.call("/api/notes/vault/setup", { raw: JSON.stringify({ password: "abcdef", pad: "p".repeat(65536) }) });
      assert.equal(over.status, 400, "over 64 KiB");
      await u.vault("я".repeat(256));
      assert.deepEqual((await u.get("/api/notes/vault/status")).json, { exists: true, password_exists: true, unlocked: true });
      const again = await u.call("/api/notes/vault/setup", { body: { password: "abcdef" } });
      assert.equal(again.status, 409);
      assert.equal(again.text, "Категория уже настроена\n");
      const [row] = await sqlQuery(db, `SELECT length(salt) AS s, length(verifier) AS v, iterations FROM note_vaults WHERE username = ${sqlText(u.username)}`);
      assert.deepEqual(row, { s: 16, v: 32, iterations: 200000 });
      const topic = await u.topic("t");
      await u.call("/api/notes/topics/encrypt", { body: { id: topic.id } });
      const id = await u.note("Заголовок", "Секретный текст", topic.id);
      const stored = await storedNote(id);
      assert.equal(await openStored(u.username, "я".repeat(256), stored.content), "Секретный текст");
      assert.equal(await openStored(u.username, "я".repeat(256), stored.title), "Заголовок");
      // Equal texts encrypt differently.
      const twin = await u.note("Заголовок", "Секретный текст", topic.id);
      assert.notEqual((await storedNote(twin)).content, stored.content);
      assert.deepEqual(await audit(u.username, "CREATE_NOTE", 2), [
        `Created note in encrypted topic ${topic.id}`,
        `Created note in encrypted topic ${topic.id}`,
      ]);
      assert.deepEqual(await audit(u.username, "CREATE_NOTE_VAULT"), ["Created encrypted notes category"]);
      // Nothing of the password reaches the log or the database in the clear.
      const logs = await sqlQuery(db, `SELECT details FROM audit_logs WHERE username = ${sqlText(u.username)}`);
      assert.ok(!JSON.stringify(logs).includes("я".repeat(10)));
      assert.ok(!server.stderr().includes("я".repeat(10)));
    });

    test("sessions unlock separately; lock, wrong passwords and the limiter", async () => {
      const u = await newUser();
      await u.vault("rightpass");
      const topic = await u.topic("t");
      await u.call("/api/notes/topics/encrypt", { body: { id: topic.id } });
      const id = await u.note("inside", "text", topic.id);
      const other = await u.otherSession();
      let r = await other(`/api/notes?topic=${topic.id}`, { method: "GET" });
      assert.equal(r.status, 403);
      assert.equal(r.text, locked);
      assert.equal((await other(`/api/notes?id=${id}`, { method: "GET" })).status, 403);
      r = await other("/api/notes/vault/unlock", { body: { password: "wrongpass" } });
      assert.equal(r.status, 403);
      assert.equal(r.text, "Неверный пароль\n");
      assert.equal((await other("/api/notes/vault/unlock", { body: { password: "rightpass" } })).status, 200);
      assert.equal((await other(`/api/notes?topic=${topic.id}`, { method: "GET" })).json.notes[0].content, "text");
      // Locking one session leaves the other open.
      assert.deepEqual((await u.call("/api/notes/vault/lock")).json, { ok: true });
      assert.equal((await u.get(`/api/notes?topic=${topic.id}`)).status, 403);
      assert.equal((await other(`/api/notes?topic=${topic.id}`, { method: "GET" })).status, 200);
      assert.equal((await u.call("/api/notes/update", { body: { id, title: "x" } })).status, 403);
      assert.equal((await u.call("/api/notes/create", { body: { title: "x", topic_id: topic.id } })).status, 403);
      // Setup, unlock and change share ten attempts a minute; the eleventh is refused even
      // with the right password. Three were used above (setup, two unlocks).
      for (let i = 0; i < 7; i++) {
        assert.equal((await u.call("/api/notes/vault/unlock", { body: { password: "nope" } })).status, 403);
      }
      r = await u.call("/api/notes/vault/unlock", { body: { password: "rightpass" } });
      assert.equal(r.status, 429);
      assert.equal(r.text, "Слишком много попыток, подождите минуту\n");
      const noVault = await newUser();
      r = await noVault.call("/api/notes/vault/unlock", { body: { password: "anything" } });
      assert.equal(r.status, 404);
      assert.equal(r.text, "Категория ещё не создана\n");
      assert.deepEqual(await audit(u.username, "UNLOCK_NOTE_VAULT"), ["Unlocked encrypted notes category"]);
    });

    test("searching a vault topic decrypts the newest 500 and matches plain substrings", async () => {
      const u = await newUser();
      await u.vault("searchpw");
      const topic = await u.topic("t");
      await u.call("/api/notes/topics/encrypt", { body: { id: topic.id } });
      await u.note("Ёлка", "100% праздник", topic.id);
      await u.note("other", "nothing", topic.id);
      const search = async (text) =>
        (await u.get(`/api/notes?topic=${topic.id}&search=${encodeURIComponent(text)}`)).json;
      assert.deepEqual((await search("%")).notes.map((n) => n.title), ["Ёлка"], "% is a plain character here");
      assert.deepEqual((await search("ПРАЗДНИК")).notes.map((n) => n.title), ["Ёлка"], "Unicode case folding");
      assert.deepEqual((await search("ёлк")).notes.map((n) => n.title), ["Ёлка"]);
      const none = await search("zzz");
      assert.deepEqual(none, { notes: [], total: 0, page: 0, pages: 0 });
      // Only the 500 most recently updated notes are searched; listing still pages through all.
      const ancient = await u.note("ancient", "very old text", topic.id);
      await sqlExec(db, `UPDATE notes SET updated_at = '2001-01-01 00:00:00' WHERE id = ${ancient}`);
      assert.equal((await search("very old")).total, 1);
      const rows = [];
      for (let i = 0; i < 500; i++) rows.push(`(${sqlText(u.username)}, 'x', 'y', ${topic.id}, 1)`);
      await sqlExec(db, `INSERT INTO notes (username, title, content, topic_id, vault) VALUES ${rows.join(", ")}`);
      assert.equal((await search("very old")).total, 0, "the 501st newest is not searched");
      const last = (await u.get(`/api/notes?topic=${topic.id}&limit=100&page=5`)).json;
      assert.equal(last.total, 503);
      assert.deepEqual(last.notes.map((n) => n.title), ["other", "Ёлка", "ancient"], "undecryptable rows dropped, the rest listed");
      await sqlExec(db, `DELETE FROM notes WHERE username = ${sqlText(u.username)} AND title = 'x'`);
      // A damaged row is left out of lists and fails a fetch by id.
      const bad = await u.note("damaged", "x", topic.id);
      await sqlExec(db, `UPDATE notes SET content = 'QUJD' WHERE id = ${bad}`);
      const listed = (await u.get(`/api/notes?topic=${topic.id}`)).json;
      assert.equal(listed.notes.length, 3);
      assert.equal(listed.total, 4, "the count stays the database's");
      const r = await u.get(`/api/notes?id=${bad}`);
      assert.equal(r.status, 500);
      assert.equal(r.text, "Повреждённые данные зашифрованной заметки\n");
    });

    test("changing the password re-encrypts every note in one step", async () => {
      const u = await newUser();
      await u.vault("oldpass1");
      const topic = await u.topic("t");
      await u.call("/api/notes/topics/encrypt", { body: { id: topic.id } });
      const ids = [];
      for (let i = 0; i < 3; i++) ids.push(await u.note(`title ${i}`, `content ${i}`, topic.id));
      await sqlExec(db, `UPDATE notes SET updated_at = '2001-01-01 00:00:00' WHERE id = ${ids[0]}`);
      const other = await u.otherSession();
      assert.equal((await other("/api/notes/vault/unlock", { body: { password: "oldpass1" } })).status, 200);

      const refusals = [
        [{ old_password: "", new_password: "newpass1" }, 400, "Введите текущий пароль\n"],
        [{ old_password: "oldpass1", new_password: "short" }, 400, "Пароль слишком короткий: минимум 6 символов\n"],
        [{ old_password: "oldpass1", new_password: "oldpass1" }, 400, "Новый пароль совпадает с текущим\n"],
        [{ old_password: "wrongpass", new_password: "newpass1" }, 403, "Неверный текущий пароль\n"],
      ];
      for (const [body, status, text] of refusals) {
        const r = await u.call("/api/notes/vault/change-password", { body });
        assert.equal(r.status, status, JSON.stringify(body));
        assert.equal(r.text, text);
      }

      // A note that cannot be decrypted in the middle: the change is refused and nothing moves.
      const before = await sqlQuery(db, `SELECT id, title, content FROM notes WHERE username = ${sqlText(u.username)} ORDER BY id`);
      const [vaultBefore] = await sqlQuery(db, `SELECT hex(salt) AS salt, hex(verifier) AS verifier FROM note_vaults WHERE username = ${sqlText(u.username)}`);
      const original = (await storedNote(ids[1])).content;
      const flipped = Buffer.from(original, "base64");
      flipped[20] ^= 1;
      await sqlExec(db, `UPDATE notes SET content = ${sqlText(flipped.toString("base64"))} WHERE id = ${ids[1]}`);
      let r = await u.call("/api/notes/vault/change-password", { body: { old_password: "oldpass1", new_password: "newpass1" } });
      assert.equal(r.status, 500);
      assert.equal(r.text, `Не удалось расшифровать заметку #${ids[1]}: Не удалось расшифровать заметку\n`);
      const untouched = await sqlQuery(db, `SELECT id, title, content FROM notes WHERE username = ${sqlText(u.username)} ORDER BY id`);
      assert.deepEqual(untouched.filter((n) => n.id !== ids[1]), before.filter((n) => n.id !== ids[1]));
      const [vaultAfter] = await sqlQuery(db, `SELECT hex(salt) AS salt, hex(verifier) AS verifier FROM note_vaults WHERE username = ${sqlText(u.username)}`);
      assert.deepEqual(vaultAfter, vaultBefore);
      assert.equal((await other(`/api/notes?topic=${topic.id}`, { method: "GET" })).status, 200, "sessions untouched");

      await sqlExec(db, `UPDATE notes SET content = ${sqlText(original)} WHERE id = ${ids[1]}`);
      // A stored count below 10000 means 200000 (as the vault row was derived with).
      await sqlExec(db, `UPDATE note_vaults SET iterations = 5000 WHERE username = ${sqlText(u.username)}`);
      r = await u.call("/api/notes/vault/change-password", { body: { old_password: "oldpass1", new_password: "newpass1" } });
      assert.deepEqual(r.json, { ok: true, reencrypted: 3 });
      for (const [i, id] of ids.entries()) {
        const row = await storedNote(id);
        assert.equal(await openStored(u.username, "newpass1", row.content), `content ${i}`);
        assert.equal(await openStored(u.username, "newpass1", row.title), `title ${i}`);
      }
      assert.equal((await storedNote(ids[0])).updated_at, "2001-01-01 00:00:00", "updated_at kept");
      assert.equal((await u.get(`/api/notes?topic=${topic.id}`)).status, 200, "the changing session stays open");
      assert.equal((await other(`/api/notes?topic=${topic.id}`, { method: "GET" })).status, 403, "other sessions locked");
      assert.equal((await other("/api/notes/vault/unlock", { body: { password: "oldpass1" } })).status, 403);
      assert.deepEqual(await audit(u.username, "CHANGE_NOTE_VAULT_PASSWORD"), ["Changed encrypted notes password (3 notes re-encrypted)"]);
    });

    test("unlocked keys end with the session, a login password change and the user", async () => {
      // A session row put back with the same token after the event shows whether the key
      // outlived it.
      const u = await newUser();
      await u.vault("endpass1");
      const restore = async (token) =>
        sqlExec(
          db,
          `INSERT OR IGNORE INTO users (username, email, password, role) VALUES (${sqlText(u.username)}, 'x@example.test', 'x', 'user');
           INSERT OR REPLACE INTO sessions (token, username, role) VALUES (${sqlText(sha256Hex(token))}, ${sqlText(u.username)}, 'user');`,
        );
      const unlocked = async () => (await u.get("/api/notes/vault/status")).json.unlocked;
      assert.equal(await unlocked(), true);

      assert.equal((await u.call("/api/auth/logout")).status, 200);
      await restore(u.token);
      assert.equal(await unlocked(), false, "logout drops the session's key");

      await u.call("/api/notes/vault/unlock", { body: { password: "endpass1" } });
      assert.equal(await unlocked(), true);
      // A known login password, so that the change-password route can be driven.
      const admin = await createSession(db, { username: "notesadmin", role: "admin" });
      let r = await request(admin, "/api/admin/set-password", { body: { username: u.username, password: "loginpass1" } });
      assert.equal(r.status, 200, r.text);
      await restore(u.token);
      assert.equal(await unlocked(), false, "a password reset drops the user's keys");

      await u.call("/api/notes/vault/unlock", { body: { password: "endpass1" } });
      r = await u.call("/api/auth/change-password", { body: { current_password: "loginpass1", new_password: "loginpass2" } });
      assert.equal(r.status, 200, r.text);
      assert.equal(await unlocked(), false, "a password change drops the user's keys");

      await u.call("/api/notes/vault/unlock", { body: { password: "endpass1" } });
      assert.equal(await unlocked(), true);
      r = await request(admin, "/api/admin/delete-user", { body: { username: u.username } });
      assert.equal(r.status, 200, r.text);
      await restore(u.token);
      await sqlExec(db, `INSERT INTO note_vaults (username, salt, verifier) VALUES (${sqlText(u.username)}, x'00', x'00')`);
      assert.equal(await unlocked(), false, "deleting the user drops the user's keys");
    });
  });
});

