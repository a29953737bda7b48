// The notes panel driven as a person would: writing with autosave, search and pages, the topic
// tree and its filter, moving notes, the vault prompts and encrypted subtrees, checklists,
// tables and pictures in the editor, and hostile note HTML that must neither run nor reach
// another site. One browser for the file, one context per test.

import assert from "node:assert/strict";
import path from "node:path";
import { before, describe, test } from "node:test";

import { answerModal, apiUser, expectToast, screen, skip, startApp, withPage } from "./harness.mjs";
import { sqlQuery } from "../support/server.mjs";

const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64",
);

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

const countLine = (page) => page.locator("#notes-panel .notes-count").textContent();
const titles = (page) => page.$$eval("#notes-panel .note-title", (items) => items.map((i) => i.textContent));

async function waitCount(page, text) {
  await page.waitForFunction((want) => document.querySelector("#notes-panel .notes-count")?.textContent === want, text, { timeout: 5000 })
    .catch(async () => assert.fail(`count line ${JSON.stringify(await countLine(page))}, wanted ${JSON.stringify(text)}`));
}

async function waitSaved(page) {
  await page.waitForFunction(() => document.querySelector(".save-dot")?.getAttribute("data-state") === "saved", null, { timeout: 8000 });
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
});
