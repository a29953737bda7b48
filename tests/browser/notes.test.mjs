// The notes panel driven as a person would: writing with autosave, search and pages, the topic
// tree and its filter, moving notes, the vault prompts and encrypted subtrees, checklists,
// tables and pictures in the editor, and hostile note HTML that must neither run nor reach
// another site. One browser for the file, one context per test.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import path from "node:path";
import zlib from "node:zlib";
import { before, describe, test } from "node:test";

import { answerModal, apiUser, expectToast, screen, skip, startApp, withPage } from "./harness.mjs";
import { sqlQuery } from "../support/server.mjs";


// A PNG of one colour, big enough to see in a screenshot.
function solidPng(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(zlib.crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array.from({ length: width }, () => [r, g, b]).flat())]);
  const pixels = zlib.deflateSync(Buffer.concat(Array.from({ length: height }, () => row)));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header), chunk("IDAT", pixels), chunk("IEND", Buffer.alloc(0))]);
}

// A web host of its own inside a network namespace this test makes, reachable from the server
// over a veth pair on a documentation address (which the image proxy counts as public). Needs
// root; null otherwise, and the caller then checks only the link form.
async function namespaceHost(files) {
  if (process.getuid?.() !== 0) return null;
  const tag = `zdn${process.pid % 100000}`;
  const block = (process.pid % 60) * 4;
  const hostIp = `203.0.113.${block + 1}`;
  const nsIp = `203.0.113.${block + 2}`;
  const ip = (...args) => execFileSync("ip", args, { stdio: "pipe" });
  try {
    ip("netns", "add", tag);
    ip("link", "add", `${tag}h`, "type", "veth", "peer", "name", `${tag}n`, "netns", tag);
    ip("addr", "add", `${hostIp}/30`, "dev", `${tag}h`);
    ip("link", "set", `${tag}h`, "up");
    ip("netns", "exec", tag, "ip", "addr", "add", `${nsIp}/30`, "dev", `${tag}n`);
    ip("netns", "exec", tag, "ip", "link", "set", `${tag}n`, "up");
    ip("netns", "exec", tag, "ip", "link", "set", "lo", "up");
  } catch {
    try {
      ip("netns", "del", tag);
    } catch {}
    return null;
  }
  const script = `
    const files = ${JSON.stringify(Object.fromEntries(Object.entries(files).map(([k, v]) => [k, v.toString("base64")])))};
    require("http").createServer((req, res) => {
      process.stdout.write(JSON.stringify({ url: req.url, agent: req.headers["user-agent"] }) + "\\n");
      const body = files[req.url];
      if (!body) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { "Content-Type": "text/plain" });
      res.end(Buffer.from(body, "base64"));
    }).listen(8080, "${nsIp}", () => process.stdout.write("ready\\n"));`;
  const child = spawn("ip", ["netns", "exec", tag, process.execPath, "-e", script], { stdio: ["ignore", "pipe", "inherit"] });
  const seen = [];
  await new Promise((resolve, reject) => {
    child.on("error", reject);
    let buffer = "";
    child.stdout.on("data", (data) => {
      buffer += data;
      let line;
      while ((line = buffer.indexOf("\n")) >= 0) {
        const text = buffer.slice(0, line);
        buffer = buffer.slice(line + 1);
        if (text === "ready") resolve();
        else seen.push(JSON.parse(text));
      }
    });
  });
  return {
    base: `http://${nsIp}:8080`,
    seen,
    async close() {
      const exited = new Promise((resolve) => child.once("exit", resolve));
      child.kill();
      await exited;
      ip("netns", "del", tag);
    },
  };
}

// JSON calls of the notes routes with a user's cookie.
function notesApi(app, user) {
  return async (route, body, params) => {
    const query = params ? `?${new URLSearchParams(params)}` : "";
    const response = await fetch(`${app.baseUrl}${route}${query}`, {
      method: body === undefined ? "GET" : "POST",
      headers: { Cookie: `session_token=${user.token}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${route}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
}

async function openNotes(page) {
  await page.locator(".top-actions [data-action='btn-notes']").click();
  await page.locator("#notes-panel .notes-count").waitFor();
  await page.waitForFunction(() => document.querySelector("#notes-panel .notes-count")?.textContent !== "");
}

// Vault requests derive a key (200,000 rounds of PBKDF2), which takes seconds in the sanitizer
// build on a busy machine: waits for their effects are generous.
const slow = 20000;

async function expectSlowToast(page, text) {
  await page.locator(".toast", { hasText: text }).first().waitFor({ timeout: slow });
}

const countLine = (page) => page.locator("#notes-panel .notes-count").textContent();
const titles = (page) => page.$$eval("#notes-panel .note-title", (items) => items.map((i) => i.textContent));

async function waitCount(page, text) {
  await page.waitForFunction((want) => document.querySelector("#notes-panel .notes-count")?.textContent === want, text, { timeout: slow })
    .catch(async () => assert.fail(`count line ${JSON.stringify(await countLine(page))}, wanted ${JSON.stringify(text)}`));
}

async function waitSaved(page) {
  await page.waitForFunction(() => document.querySelector(".save-dot")?.getAttribute("data-state") === "saved", null, { timeout: slow });
}

async function pickChoice(page, label) {
  await page.locator(".generic-modal .choice", { hasText: label }).first().click();
}

async function topicMenuPick(page, name, label) {
  await page.locator(".topic-row", { has: page.locator(".topic-name", { hasText: new RegExp(`^(🔒 )?${name}$`) }) }).click({ button: "right" });
  await page.locator("#context-menu .menu-item", { hasText: label }).first().click();
}

describe("notes panel", { skip }, () => {
  let app;
  before(async () => {
    app = await startApp();
  });

  test("writing with autosave, the derived title, search as you type and 45 notes in pages", async (t) => {
    const user = await apiUser(app, "writer");
    const api = notesApi(app, user);
    await withPage(t, app, { user }, async (page) => {
      await openNotes(page);
      assert.equal(await countLine(page), "0 заметок");
      assert.ok(await page.getByText("Заметок пока нет").isVisible());

      // A new note, typed: autosave creates it once, then updates it.
      await page.getByRole("button", { name: "＋ Новая" }).click();
      const body = page.locator(".note-body");
      await body.waitFor();
      assert.equal(await page.locator(".editor-head .editor-bar").count(), 1, "one row by default");
      await body.click();
      const sentence = "Первая строка заметки о походе в горы вместе с друзьями летом";
      await page.keyboard.type(sentence);
      await waitSaved(page);
      await page.keyboard.type(" и ещё");
      await waitSaved(page);
      await screen(page, "notes-editor");
      let stored = (await api("/api/notes")).notes;
      assert.equal(stored.length, 1, "autosave made one note");
      assert.equal(stored[0].title, "Первая строка заметки о походе в горы вместе с…");
      assert.match(stored[0].content, /и ещё/);
      await page.getByRole("button", { name: "Готово" }).click();
      await page.locator(".note-view-title").waitFor();
      await page.keyboard.press("Escape");
      await waitCount(page, "1 заметка");

      // A new note closed empty creates nothing.
      await page.getByRole("button", { name: "＋ Новая" }).click();
      await body.waitFor();
      await page.getByRole("button", { name: "Готово" }).click();
      await waitCount(page, "1 заметка");

      for (let i = 1; i <= 44; i++) {
        await api("/api/notes/create", { id: 0, title: `Заметка ${String(i).padStart(2, "0")}`, content: `<p>текст ${i}${i % 11 === 0 ? " яблоко" : ""}</p>` });
      }
      await page.locator("#notes-panel .notes-head [aria-label=\"Закрыть\"]").click();
      await openNotes(page);
      await waitCount(page, "45 заметок");
      assert.equal(await page.locator(".notes-pager .pager-text").textContent(), "1 / 3");
      assert.equal((await titles(page)).length, 20);
      assert.equal((await titles(page))[0], "Заметка 44");
      await screen(page, "notes-panel");
      await page.getByRole("button", { name: "Вперёд" }).click();
      await page.waitForFunction(() => document.querySelector(".notes-pager .pager-text")?.textContent === "2 / 3");
      assert.equal((await titles(page))[0], "Заметка 24");
      await page.getByRole("button", { name: "Вперёд" }).click();
      await page.waitForFunction(() => document.querySelector(".notes-pager .pager-text")?.textContent === "3 / 3");
      assert.equal((await titles(page)).length, 5);
      assert.ok(await page.getByRole("button", { name: "Вперёд" }).isDisabled());

      // Search reloads from the first page after a pause in typing; Esc clears it.
      await page.getByRole("button", { name: "Поиск", exact: true }).click();
      await page.keyboard.type("яблоко");
      await waitCount(page, "4 заметки");
      assert.deepEqual(await titles(page), ["Заметка 44", "Заметка 33", "Заметка 22", "Заметка 11"]);
      assert.ok(await page.locator(".notes-pager").isHidden());
      await page.keyboard.type("zzz");
      await page.getByText("Ничего не найдено").waitFor();
      await page.keyboard.press("Escape");
      await waitCount(page, "45 заметок");
    });
  });

  test("topic tree: three levels, filters by topic and by no topic, moving a note, deleting a middle topic lifts its subtree", async (t) => {
    const user = await apiUser(app, "sorter");
    const api = notesApi(app, user);
    await api("/api/notes/create", { id: 0, title: "Без папки", content: "<p>свободная</p>" });
    await withPage(t, app, { user }, async (page) => {
      await openNotes(page);
      await page.getByRole("button", { name: "Темы", exact: true }).click();
      await page.getByRole("button", { name: "＋ Тема" }).click();
      await answerModal(page, "Работа");
      await expectToast(page, "Тема создана");
      await topicMenuPick(page, "Работа", "Добавить подтему…");
      assert.equal(await page.locator(".generic-modal .modal-title").textContent(), "Подтема в «Работа»");
      await answerModal(page, "Проекты");
      await page.locator(".topic-name", { hasText: "Проекты" }).waitFor();
      await topicMenuPick(page, "Проекты", "Добавить подтему…");
      await answerModal(page, "Альфа");
      await page.locator(".topic-name", { hasText: "Альфа" }).waitFor();
      // Waits until the tree shows these rows: indent, name and count.
      const expectTree = async (want) => {
        const rows = () =>
          page.$$eval(".topic-tree:not([hidden]) .topic-row", (items) =>
            items.map((r) => `${r.style.paddingLeft}|${r.querySelector(".topic-name").textContent}|${r.querySelector(".topic-count").textContent}`));
        for (let i = 0; i < 50 && JSON.stringify(await rows()) !== JSON.stringify(want); i++) await page.waitForTimeout(100);
        assert.deepEqual(await rows(), want);
      };
      const { topics } = await api("/api/notes/topics");
      const alpha = topics.find((x) => x.name === "Альфа");
      await api("/api/notes/create", { id: 0, title: "План альфы", content: "<p>этапы</p>", topic_id: alpha.id });
      await page.getByRole("button", { name: "Темы", exact: true }).click();
      await page.getByRole("button", { name: "Темы", exact: true }).click();
      await expectTree([
        "0.6rem|Все заметки|2", "0.6rem|Без темы|1", "0.6rem|Работа|1", "1.7rem|Проекты|1", "2.8rem|Альфа|1",
      ]);
      await screen(page, "notes-topic-tree");

      await page.locator(".topic-row", { hasText: "Альфа" }).click();
      await waitCount(page, "1 заметка · Альфа");
      assert.deepEqual(await titles(page), ["План альфы"]);
      await page.locator(".topic-row", { hasText: "Работа" }).click();
      await page.getByText("В теме «Работа» заметок нет").waitFor();
      await page.locator(".topic-row", { hasText: "Без темы" }).click();
      await waitCount(page, "1 заметка · Без темы");
      assert.deepEqual(await titles(page), ["Без папки"]);

      // Moving the untagged note into the middle topic.
      await page.locator(".note-item", { hasText: "Без папки" }).click({ button: "right" });
      await page.locator("#context-menu .menu-item", { hasText: "Переместить в тему…" }).click();
      await pickChoice(page, "Проекты");
      await expectToast(page, "Заметка перемещена в тему «Проекты»");
      await page.getByText("Заметок без темы нет").waitFor();
      await page.locator(".topic-row", { hasText: "Проекты" }).click();
      await waitCount(page, "1 заметка · Проекты");

      // Deleting the middle topic: its child moves up one level and its note loses its topic.
      await topicMenuPick(page, "Проекты", "Удалить");
      await answerModal(page);
      await waitCount(page, "2 заметки");
      await expectTree(["0.6rem|Все заметки|2", "0.6rem|Без темы|1", "0.6rem|Работа|1", "1.7rem|Альфа|1"]);
    });
  });

  test("vault: set up while encrypting a subtree, rows stored encrypted, lock, the unlock prompt, wrong then right password, password change", async (t) => {
    const user = await apiUser(app, "keeper");
    const api = notesApi(app, user);
    const top = await api("/api/notes/topics/create", { name: "Секреты", parent_id: 0 });
    const child = await api("/api/notes/topics/create", { name: "Пароли", parent_id: top.id });
    await api("/api/notes/create", { id: 0, title: "Код двери", content: "<p>дверь 4711</p>", topic_id: child.id });
    const db = path.join(app.server.dir, "zandel.db");
    await withPage(t, app, { user }, async (page) => {
      await openNotes(page);
      await page.getByRole("button", { name: "Темы", exact: true }).click();
      await topicMenuPick(page, "Секреты", "Зашифровать");
      assert.match(await page.locator(".generic-modal .modal-title").textContent(), /^Создайте пароль для зашифрованных тем/);
      await answerModal(page, "крат");
      await expectSlowToast(page, "Пароль слишком короткий: минимум 6 символов");
      await topicMenuPick(page, "Секреты", "Зашифровать");
      await answerModal(page, "первый-пароль");
      await answerModal(page, "первый-пароль");
      await expectSlowToast(page, "Пароль создан — темы можно шифровать");
      await expectSlowToast(page, "Тема «Секреты» зашифрована");
      await page.locator(".topic-row.vault", { hasText: "Пароли" }).waitFor();
      const rows = await sqlQuery(db, "SELECT vault, title, content FROM notes WHERE username = 'keeper'");
      assert.equal(rows.length, 1);
      assert.equal(rows[0].vault, 1);
      assert.ok(!rows[0].content.includes("4711") && !rows[0].title.includes("Код"), "the row holds ciphertext");

      await page.getByRole("button", { name: "🔒 Заблокировать" }).click();
      await expectSlowToast(page, "Зашифрованные темы заблокированы");
      await page.locator(".topic-row", { hasText: "Пароли" }).click();
      assert.equal(await page.locator(".generic-modal .modal-title").textContent(), "Введите пароль зашифрованных тем");
      await screen(page, "notes-vault-prompt");
      await answerModal(page, "не-тот-пароль");
      await expectSlowToast(page, "Неверный пароль");
      await page.locator(".topic-row", { hasText: "Пароли" }).click();
      await answerModal(page, "первый-пароль");
      await waitCount(page, "1 заметка · Пароли");
      assert.deepEqual(await titles(page), ["Код двери"]);

      // Locked behind the page's back: the list answers 403 and offers the password.
      await api("/api/notes/vault/lock", {});
      await page.getByRole("button", { name: "Поиск", exact: true }).click();
      await page.keyboard.type("дверь");
      await page.keyboard.press("Enter");
      await page.locator(".notes-locked h3", { hasText: "Тема зашифрована" }).waitFor();
      assert.equal(await countLine(page), "🔒 заблокировано");
      assert.equal(await page.getByRole("button", { name: "🔒 Заблокировать" }).count(), 0);
      await screen(page, "notes-locked");
      await page.getByRole("button", { name: "Войти по паролю" }).click();
      await answerModal(page, "первый-пароль");
      await waitCount(page, "1 заметка · Пароли");

      await page.getByRole("button", { name: "Пароль…" }).click();
      await answerModal(page, "первый-пароль");
      await answerModal(page, "второй-пароль");
      await answerModal(page, "второй-пароль");
      await expectSlowToast(page, "Пароль сменён — зашифрованные заметки перекодированы");
    });
    await api("/api/notes/vault/lock", {});
    await assert.rejects(api("/api/notes/vault/unlock", { password: "первый-пароль" }), /403/);
    await api("/api/notes/vault/unlock", { password: "второй-пароль" });
    const { notes } = await api("/api/notes", undefined, { topic: String(child.id) });
    assert.equal(notes[0].content, "<p>дверь 4711</p>");
  });

  test("editor: checklists and tables in the stored form, a pasted picture uploaded into _notes", async (t) => {
    const user = await apiUser(app, "maker");
    const api = notesApi(app, user);
    await withPage(t, app, { user, storage: { noteToolbarTwoRows: "1" } }, async (page) => {
      await openNotes(page);
      await page.getByRole("button", { name: "＋ Новая" }).click();
      // The setting puts the formatting bar on its own row under the head.
      await page.locator(".note-body").waitFor();
      assert.equal(await page.locator(".note-editor > .editor-bar").count(), 1);
      assert.equal(await page.locator(".editor-head .editor-bar").count(), 0);
      await page.locator(".note-body").click();
      await page.getByRole("button", { name: "Чек-лист" }).click();
      await page.keyboard.type("купить хлеб");
      await page.keyboard.press("Enter");
      await page.keyboard.type("молоко");
      await page.locator(".note-body .zd-todo-box").first().click();
      await page.keyboard.press("Control+End");
      await page.keyboard.press("Enter");
      await page.keyboard.press("Enter");
      await page.getByRole("button", { name: "Таблица" }).click();
      await page.locator(".table-grid .grid-cell[data-r='2'][data-c='3']").click();
      await page.locator(".note-body th").first().click();
      await page.keyboard.type("Имя");
      await page.keyboard.press("Tab");
      await page.keyboard.type("Срок");
      await page.keyboard.press("Control+End");
      await page.evaluate((bytes) => {
        const data = new DataTransfer();
        data.items.add(new File([new Uint8Array(bytes)], "clip.png", { type: "image/png" }));
        const body = document.querySelector(".note-body");
        body.focus();
        body.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      }, [...solidPng(120, 60, [34, 197, 94])]);
      await page.locator(".note-body img.zd-note-img").waitFor();
      await waitSaved(page);
      await screen(page, "notes-editor-rich");
      const [note] = (await api("/api/notes")).notes;
      const doc = note.content;
      assert.match(doc, /<ul class="zd-todo"><li class="done"><span class="zd-todo-box"><\/span>купить хлеб<\/li><li><span class="zd-todo-box"><\/span>молоко<\/li><\/ul>/);
      assert.match(doc, /<table class="zd-table"><thead><tr><th>Имя<\/th><th>Срок<\/th><th><br><\/th><\/tr><\/thead><tbody><tr><td><br><\/td><td><br><\/td><td><br><\/td><\/tr><\/tbody><\/table>/);
      const picture = /<a class="zd-note-imglink" href="\/api\/files\/view\?sub_dir=_notes&amp;name=(note-\d+-[a-z0-9]{6}\.png)&amp;preview=true" target="_blank" rel="noopener">🖼 [^<]*<\/a>/.exec(doc);
      assert.ok(picture, `picture link in ${doc}`);
      const listed = await user.list("_notes");
      assert.deepEqual(listed.map((f) => f.name), [picture[1]]);
      assert.ok(!doc.includes("contenteditable"));
    });
  });

  test("autosave: an edit during a slow save follows it, a failed save keeps the text, leaving saves first", async (t) => {
    const user = await apiUser(app, "typist");
    const api = notesApi(app, user);
    const { id } = await api("/api/notes/create", { id: 0, title: "Черновик", content: "<p>начало</p>" });
    await withPage(t, app, { user }, async (page) => {
      await openNotes(page);
      await page.locator(".note-item", { hasText: "Черновик" }).click();
      await page.getByRole("button", { name: "Редактировать" }).click();
      await page.locator(".note-body p").click();
      await page.keyboard.press("End");

      // The first update is held back; a second edit lands while it is in flight.
      let release;
      const held = new Promise((resolve) => (release = resolve));
      let updates = 0;
      await page.route("**/api/notes/update", async (route) => {
        updates++;
        if (updates === 1) await held;
        await route.continue();
      });
      await page.keyboard.type(" один");
      await page.waitForFunction(() => document.querySelector(".save-dot")?.dataset.state === "saving");
      await page.keyboard.type(" два");
      await page.waitForTimeout(1500);
      release();
      await waitSaved(page);
      assert.equal((await api("/api/notes", undefined, { id: String(id) })).notes[0].content, "<p>начало один два</p>");
      await page.unroute("**/api/notes/update");

      // A refused save: the text stays, the state says so, "Готово" does not leave.
      await page.route("**/api/notes/update", (route) => route.fulfill({ status: 500, contentType: "text/plain", body: "диск полон" }));
      await page.keyboard.type(" три");
      await page.waitForFunction(() => document.querySelector(".save-dot")?.dataset.state === "failed", null, { timeout: 5000 });
      assert.equal(await page.locator(".save-dot").getAttribute("title"), "Не сохранено: диск полон");
      await page.getByRole("button", { name: "Готово" }).click();
      await expectToast(page, "Не удалось сохранить");
      assert.equal(await page.locator(".note-body").textContent(), "начало один два три");
      await page.unroute("**/api/notes/update");

      // Esc right after typing saves before it leaves.
      await page.locator(".note-body").click();
      await page.keyboard.press("End");
      await page.keyboard.type(" четыре");
      await page.keyboard.press("Escape");
      await page.locator(".note-item").first().waitFor();
      assert.equal((await api("/api/notes", undefined, { id: String(id) })).notes[0].content, "<p>начало один два три четыре</p>");
    });
  });

  test("hostile note HTML: nothing runs, nothing is fetched from another origin, outside pictures go through the proxy", async (t) => {
    const user = await apiUser(app, "target");
    const api = notesApi(app, user);
    const hostile = [
      "<p>Привет</p>",
      `<img src=x onerror="window.pwned='img'">`,
      "<script>window.pwned='script'</script>",
      `<a id="js" href="javascript:window.pwned='link'">клик</a>`,
      `<a id="js2" href=" java\u0001script:window.pwned='link2'">клик2</a>`,
      `<p id="styled" style="background-image:url(http://evil.test/bg.png); color: red; width: expression(alert(1))">стиль</p>`,
      `<svg onload="window.pwned='svg'"><image href="http://evil.test/svg.png"/></svg>`,
      `<iframe src="http://evil.test/frame"></iframe>`,
      `<div onclick="window.pwned='click'" class="evil zd-box">нажми</div>`,
      `<img src="http://evil.test/pic.png" alt="Чужая">`,
    ].join("");
    await api("/api/notes/create", { id: 0, title: "Опасная", content: hostile });
    await withPage(t, app, { user }, async (page) => {
      const foreign = [];
      const proxyAsked = [];
      page.on("request", (request) => {
        if (request.url().includes("/api/notes/image-proxy")) proxyAsked.push(request.url());
        if (!request.url().startsWith(app.baseUrl) && !request.url().startsWith("data:")) foreign.push(request.url());
      });
      await openNotes(page);
      await page.locator(".note-item", { hasText: "Опасная" }).click();
      const content = page.locator(".note-content");
      await content.waitFor();
      const shown = await content.evaluate((box) => ({
        tags: [...box.querySelectorAll("*")].map((n) => n.tagName.toLowerCase()),
        attrs: [...box.querySelectorAll("*")].flatMap((n) => [...n.attributes].map((a) => `${a.name}=${a.value}`)),
      }));
      for (const tag of ["script", "svg", "iframe", "image"]) assert.ok(!shown.tags.includes(tag), `${tag} shown`);
      assert.ok(!shown.attrs.some((a) => /^on/.test(a) || /javascript/i.test(a) || /url\(/.test(a)), shown.attrs.join(" "));
      assert.equal(await page.locator(".note-content p", { hasText: "стиль" }).getAttribute("style"), "color: red");
      assert.equal(await page.locator(".note-content a", { hasText: "клик" }).first().getAttribute("href"), null);
      assert.equal(await page.locator(".note-content div", { hasText: "нажми" }).getAttribute("class"), "zd-box");
      // The outside picture is asked of the proxy; the proxy cannot reach it, so it turns back
      // into its link.
      await page.locator(".note-content a.zd-note-imglink", { hasText: "🖼 Чужая" }).waitFor();
      assert.ok(proxyAsked.includes(`${app.baseUrl}/api/notes/image-proxy?url=http%3A%2F%2Fevil.test%2Fpic.png`), proxyAsked.join(" "));
      await page.locator(".note-content a", { hasText: "клик" }).first().click();
      await page.locator(".note-content div", { hasText: "нажми" }).click();

      // The editor cleans the same way, and the stored form keeps the outside picture as a link.
      await page.getByRole("button", { name: "Редактировать" }).click();
      await page.locator(".note-body").click();
      await page.evaluate(() => {
        const data = new DataTransfer();
        data.setData("text/html", `<p onclick="window.pwned='paste'">вставка<script>window.pwned='paste-script'</script><img src="https://cdn.evil.test/photos/very-long-picture-name-of-holiday.jpg"></p>`);
        data.setData("text/plain", "вставка");
        document.querySelector(".note-body").dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      });
      await waitSaved(page);
      await page.waitForTimeout(300);
      assert.equal(await page.evaluate(() => window.pwned), undefined);
      assert.deepEqual(foreign, []);
      const stored = (await api("/api/notes")).notes[0].content;
      assert.ok(!/script|onclick|onerror|iframe|svg|javascript|url\(/i.test(stored), stored);
      assert.match(stored, /<a class="zd-note-imglink" href="http:\/\/evil\.test\/pic\.png" target="_blank" rel="noopener">🖼 Чужая<\/a>/);
      assert.match(stored, /<a class="zd-note-imglink" href="https:\/\/cdn\.evil\.test\/photos\/very-long-picture-name-of-holiday\.jpg" target="_blank" rel="noopener">🖼 cdn\.evil\.test\/very-long-picture-name-of-hol…<\/a>/);
    });
  });

  test("an outside picture is shown through the image proxy, never fetched by the page", async (t) => {
    const user = await apiUser(app, "viewer");
    const api = notesApi(app, user);
    const picture = solidPng(160, 90, [56, 189, 248]);
    const host = await namespaceHost({ "/photo.png": picture });
    const address = host ? `${host.base}/photo.png` : "http://203.0.113.250:8080/photo.png";
    t.after(async () => host?.close());
    await api("/api/notes/create", { id: 0, title: "Фото", content: `<p>снимок</p><img src="${address}" alt="Небо">` });
    const stored = (await api("/api/notes")).notes[0].content;
    assert.equal(stored, `<p>снимок</p><img src="${address}" alt="Небо">`, "the server keeps the text as sent");
    await withPage(t, app, { user }, async (page) => {
      const direct = [];
      page.on("request", (request) => {
        if (request.url().startsWith(address.slice(0, address.indexOf(":8080")))) direct.push(request.url());
      });
      await openNotes(page);
      if (host) {
        // The list's thumbnail is the first picture, through the proxy as well.
        await page.waitForFunction(() => document.querySelector(".note-item .note-thumb img")?.naturalWidth === 160);
        assert.equal(await page.locator(".note-item .note-thumb img").getAttribute("src"), `/api/notes/image-proxy?url=${encodeURIComponent(address)}`);
      }
      await page.locator(".note-item", { hasText: "Фото" }).click();
      const img = page.locator(".note-content img.zd-note-img");
      if (host) {
        await img.waitFor();
        await page.waitForFunction(() => document.querySelector(".note-content img.zd-note-img")?.naturalWidth === 160);
        assert.equal(await img.getAttribute("src"), `/api/notes/image-proxy?url=${encodeURIComponent(address)}`);
        assert.equal(await img.getAttribute("referrerpolicy"), "no-referrer");
        assert.ok(host.seen.every((r) => r.agent === "Mozilla/5.0 (compatible; ZandelImageProxy/1.0)"), JSON.stringify(host.seen));
        assert.ok(host.seen.length >= 1);
        await screen(page, "notes-view-picture");
      } else {
        t.diagnostic("not root: only the link form is checked");
        await page.locator(".note-content a.zd-note-imglink", { hasText: "🖼 Небо" }).waitFor();
      }
      assert.deepEqual(direct, []);
    });
  });

  test("phone layout: the drawer's notes switch covers the file list with the panel", async (t) => {
    const user = await apiUser(app, "walker");
    const api = notesApi(app, user);
    await api("/api/notes/create", { id: 0, title: "В дорогу", content: "<p>вода, карта</p>" });
    await withPage(t, app, { user, viewport: { width: 390, height: 844 } }, async (page) => {
      await page.locator("#btn-burger").click();
      await page.locator("#drawer [data-action='btn-notes']").click();
      await page.locator(".note-item", { hasText: "В дорогу" }).waitFor();
      assert.ok(await page.locator("#notes-panel").isVisible());
      assert.ok(await page.locator(".file-panel").isHidden());
      await screen(page, "notes-phone");
      await page.locator("#notes-panel .notes-head [aria-label=\"Закрыть\"]").click();
      await page.locator(".file-panel").waitFor();
    });
  });
});
