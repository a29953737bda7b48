// Viewing files: types from the extension table, the preview mode and its rights, ranges.

import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { cookieHeader, createSession, skip, sqlExec, startServer } from "../support/server.mjs";

describe("viewing files", { skip }, () => {
  let server;
  let owner;
  let guest;
  before(async () => {
    server = await startServer();
    const db = path.join(server.dir, "zandel.db");
    owner = await createSession(db, { username: "viv", role: "user" });
    guest = await createSession(db, { username: "gus", role: "user" });
    await sqlExec(db, "INSERT INTO grants (grantee, owner, path, can_download) VALUES ('gus', 'viv', 'pub', 0)");
    const root = path.join(server.dir, "storage", "viv");
    await fs.mkdir(path.join(root, "pub", "sub"), { recursive: true });
    const files = {
      "notes.MD": "# hi",
      "data.json": '{"a":1}',
      "page.html": "<script>x</script>",
      "logo.svg": "<svg/>",
      "movie.MKV": "0123456789",
      "setup.exe": "MZ",
      Makefile: "all:",
      "pub/doc.txt": "shared text",
      "pub/sub/deep.txt": "deep",
    };
    for (const [name, content] of Object.entries(files)) {
      await fs.writeFile(path.join(root, name), content);
    }
  });
  after(() => server?.stop());

  async function view(query, { token = owner, headers = {} } = {}) {
    const response = await fetch(`${server.baseUrl}/api/files/view?${query}`, {
      headers: { ...cookieHeader(token), ...headers },
    });
    return { status: response.status, headers: response.headers, text: await response.text() };
  }

  test("types, dispositions and caching by mode", async () => {
    const cases = [
      ["name=notes.MD", 200, "text/plain; charset=utf-8", null, "# hi"],
      ["name=data.json&preview=true", 200, "text/plain; charset=utf-8", "inline", '{"a":1}'],
      ["name=page.html&preview=true", 200, "text/html; charset=utf-8", "inline", "<script>x</script>"],
      ["name=page.html", 200, "text/plain; charset=utf-8", null, "<script>x</script>"],
      ["name=logo.svg&preview=true", 200, "text/plain; charset=utf-8", "inline", "<svg/>"],
      ["name=logo.svg", 200, "image/svg+xml", null, "<svg/>"],
      ["name=setup.exe", 200, "application/octet-stream", null, "MZ"],
      ["name=Makefile&preview=TRUE", 200, "application/octet-stream", null, "all:"],
      ["name=pub/sub/deep.txt", 200, "text/plain; charset=utf-8", null, "deep"],
    ];
    for (const [query, status, type, disposition, body] of cases) {
      const answer = await view(query);
      assert.equal(answer.status, status, query);
      assert.equal(answer.headers.get("content-type"), type, query);
      assert.equal(answer.headers.get("content-disposition"), disposition, query);
      assert.equal(answer.text, body, query);
    }
    const page = await view("name=page.html&preview=true");
    assert.equal(page.headers.get("cache-control"), "no-store, no-cache, must-revalidate, max-age=0");
    assert.match(page.headers.get("content-security-policy"), / sandbox allow-scripts allow-forms$/);
    assert.match((await view("name=logo.svg")).headers.get("content-security-policy"), / sandbox$/);
  });

  test("ranges, missing files and containment", async () => {
    const part = await view("name=movie.MKV", { headers: { Range: "bytes=2-4" } });
    assert.equal(part.status, 206);
    assert.equal(part.headers.get("content-type"), "video/x-matroska");
    assert.equal(part.text, "234");
    assert.equal((await view("name=missing.mkv")).status, 404);
    assert.equal((await view("name=missing.txt")).status, 500);
    assert.equal((await view("name=../gus/x.txt")).status, 403);
  });

  test("a grant without the download right allows the preview only", async () => {
    assert.equal((await view("user_dir=viv&sub_dir=pub&name=doc.txt&preview=true", { token: guest })).text, "shared text");
    assert.equal((await view("user_dir=viv&sub_dir=pub&name=doc.txt", { token: guest })).status, 403);
    assert.equal((await view("user_dir=viv&name=notes.MD&preview=true", { token: guest })).status, 403);
  });
});
