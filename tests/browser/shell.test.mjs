// The web client driven as a person would: login and registration, browsing, sorting, the
// views, selection, the simple operations through the context menu, the remembered folder,
// settings, help and the phone layout. One browser for the file, one context per test.

import assert from "node:assert/strict";
import fs from "node:fs/promises";
import { before, describe, test } from "node:test";

import {
  answerModal, apiUser, entry, expectNames, expectToast, menuPick, screen, shownNames, skip,
  startApp, withPage,
} from "./harness.mjs";

// A 1×1 PNG, enough for the browser to draw a picture.
const png = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64",
);

describe("web client", { skip }, () => {
  let app;
  let admin;
  before(async () => {
    app = await startApp();
    admin = await apiUser(app, "admin", { role: "admin" });
  });

  test("login: missing fields, wrong password, network failure, success", async (t) => {
    const user = { username: "lena" };
    const register = await fetch(`${app.baseUrl}/api/auth/register`, {
      method: "POST",
      body: JSON.stringify({ username: "lena", email: "lena@example.test", password: "right-pass" }),
    });
    assert.equal(register.status, 201);
    await withPage(t, app, {}, async (page) => {
      await page.locator("#login-window").waitFor();
      await screen(page, "login");
      await page.click("#login-submit");
      await expectToast(page, "Введите логин и пароль");

      await page.fill("#login-username", user.username);
      await page.fill("#login-password", "wrong-pass");
      await page.click("#login-submit");
      await page.locator(".toast-error").first().waitFor();
      assert.ok(await page.locator("#login-window").isVisible());

      await page.route("**/api/auth/login", (route) => route.abort("connectionrefused"));
      await page.fill("#login-password", "right-pass");
      await page.press("#login-password", "Enter");
      await expectToast(page, "Ошибка соединения с сервером");
      await page.unroute("**/api/auth/login");

      await page.press("#login-password", "Enter");
      await page.locator("#main-screen").waitFor();
      assert.equal(await page.textContent("#greeting"), "Привет, lena [USER]");
      assert.ok(await page.locator("#login-window").isHidden());
    });
  });

  test("registration through the window, then login", async (t) => {
    await withPage(t, app, {}, async (page) => {
      await page.click("#login-register");
      await page.click("#reg-submit");
      await expectToast(page, "Заполните обязательные поля");
      await page.fill("#reg-username", "newbie");
      await page.fill("#reg-email", "newbie@example.test");
      await page.fill("#reg-password", "secret1");
      await page.fill("#reg-fullname", "Новый Пользователь");
      await page.click("#reg-submit");
      await expectToast(page, "Регистрация успешна! Теперь войдите.");
      assert.ok(await page.locator("#register-window").isHidden());

      await page.click("#login-register");
      await page.fill("#reg-username", "newbie");
      await page.fill("#reg-email", "again@example.test");
      await page.fill("#reg-password", "secret1");
      await page.click("#reg-submit");
      await page.locator(".toast-error").first().waitFor();
      await page.click("#reg-cancel");

      await page.fill("#login-username", "newbie");
      await page.fill("#login-password", "secret1");
      await page.click("#login-submit");
      await page.locator("#main-screen").waitFor();
      assert.equal(await page.textContent("#greeting"), "Привет, newbie [USER]");
      await expectNames(page, []);
      assert.equal(await page.textContent("#file-view .empty"), "Папка пуста.");
    });
  });

  test("browse into folders and back with Backspace, Alt+Left and the breadcrumbs", async (t) => {
    const user = await apiUser(app, "walker");
    await user.mkdir("", "alpha");
    await user.mkdir("alpha", "beta");
    await user.upload("alpha/beta", { "deep.txt": "deep" });
    await withPage(t, app, { user }, async (page) => {
      await expectNames(page, ["alpha"]);
      await entry(page, "alpha").dblclick();
      await expectNames(page, ["beta"]);
      await entry(page, "beta").dblclick();
      await expectNames(page, ["deep.txt"]);
      assert.equal(await page.textContent("#header-path"), "[walker]/alpha/beta");

      await page.keyboard.press("Backspace");
      await expectNames(page, ["beta"]);
      await page.keyboard.press("Alt+ArrowLeft");
      await expectNames(page, ["alpha"]);

      await entry(page, "alpha").dblclick();
      await entry(page, "beta").dblclick();
      await expectNames(page, ["deep.txt"]);
      await page.locator("#status-path .crumb", { hasText: "alpha" }).click();
      await expectNames(page, ["beta"]);
      await page.locator("#status-path .crumb", { hasText: "[walker]" }).click();
      await expectNames(page, ["alpha"]);
      assert.equal(await page.locator("#status-path button.crumb").count(), 0, "the current crumb is not a link");
    });
  });

  test("sorting by each column, both orders, folders first", async (t) => {
    const user = await apiUser(app, "sorter");
    await user.upload("", { "b-mid.txt": "x".repeat(500), "a-big.txt": "x".repeat(2000), "C-small.txt": "x" });
    await user.mkdir("", "zfolder");
    const day = 86400;
    const now = Date.now() / 1000;
    await fs.utimes(app.storage("sorter", "a-big.txt"), now - 3 * day, now - 3 * day);
    await fs.utimes(app.storage("sorter", "b-mid.txt"), now - 1 * day, now - 1 * day);
    await fs.utimes(app.storage("sorter", "C-small.txt"), now - 2 * day, now - 2 * day);
    await withPage(t, app, { user }, async (page) => {
      await expectNames(page, ["zfolder", "C-small.txt", "a-big.txt", "b-mid.txt"]);
      const cases = [
        { click: "name", want: ["zfolder", "b-mid.txt", "a-big.txt", "C-small.txt"] },
        { click: "size", want: ["zfolder", "C-small.txt", "b-mid.txt", "a-big.txt"] },
        { click: "size", want: ["zfolder", "a-big.txt", "b-mid.txt", "C-small.txt"] },
        { click: "date", want: ["zfolder", "a-big.txt", "C-small.txt", "b-mid.txt"] },
        { click: "date", want: ["zfolder", "b-mid.txt", "C-small.txt", "a-big.txt"] },
        { click: "name", want: ["zfolder", "C-small.txt", "a-big.txt", "b-mid.txt"] },
      ];
      for (const { click, want } of cases) {
        await page.click(`#list-head [data-sort="${click}"]`);
        await expectNames(page, want);
      }
      await page.click("#folders-first");
      await expectNames(page, ["C-small.txt", "a-big.txt", "b-mid.txt", "zfolder"]);
    });
  });

  test("a media folder shows cards, a text file among them makes it a list", async (t) => {
    const user = await apiUser(app, "viewer");
    await user.mkdir("", "Фото");
    await user.mkdir("Фото", "older");
    await user.upload("Фото", { "one.png": png, "two.png": png, "three.png": png });
    await withPage(t, app, { user }, async (page) => {
      await entry(page, "Фото").dblclick();
      await expectNames(page, ["older", "one.png", "three.png", "two.png"]);
      assert.equal(await page.getAttribute("#file-view", "data-view"), "cards");
      await page.locator("#file-view .card img").first().waitFor();
      assert.match(await page.textContent(".card:nth-child(2) .card-meta"), new RegExp(`^Изображение · ${png.length} Б · \\d\\d\\.\\d\\d\\.\\d{4}`));
      await screen(page, "cards");

      await user.upload("Фото", { "readme.txt": "hello" });
      await page.click("#btn-refresh");
      await expectNames(page, ["older", "one.png", "readme.txt", "three.png", "two.png"]);
      assert.equal(await page.getAttribute("#file-view", "data-view"), "list");

      await page.click("#btn-view");
      await page.waitForSelector('#file-view[data-view="cards"]');
      await page.click("#btn-view");
      await page.waitForSelector('#file-view[data-view="list"]');
      assert.equal(await page.evaluate(() => localStorage.getItem("zdAutoView")), "0");
    });
  });

  test("a long media folder draws only the cards in view, in rows that follow the width", async (t) => {
    const user = await apiUser(app, "gallery");
    const dir = app.storage("gallery", "Альбом");
    await fs.mkdir(dir);
    await Promise.all(Array.from({ length: 600 }, (_, i) => fs.writeFile(`${dir}/p${String(i).padStart(3, "0")}.png`, png)));
    await withPage(t, app, { user }, async (page) => {
      await entry(page, "Альбом").dblclick();
      await page.waitForSelector('#file-view[data-view="cards"] .card');
      const drawn = await page.locator("#file-view .card").count();
      assert.ok(drawn > 4 && drawn < 200, `${drawn} cards drawn`);
      await entry(page, "p001.png").click({ modifiers: ["Control"] });

      // The last card lies where the scroll range ends, and the cards form full rows.
      await page.$eval("#file-view", (view) => (view.scrollTop = view.scrollHeight));
      const last = entry(page, "p599.png");
      await last.waitFor();
      const [card, view] = await Promise.all([last.boundingBox(), page.locator("#file-view").boundingBox()]);
      assert.ok(card.y + card.height <= view.y + view.height + 1 && card.y + card.height > view.y + view.height - 40, "the last card ends the scroll range");
      const firstDrawn = await page.$eval("#file-view .card", (item) => Number(item.dataset.i));
      const columns = await page.$eval(".win-slice", (slice) => getComputedStyle(slice).gridTemplateColumns.split(" ").length);
      assert.equal(firstDrawn % columns, 0);

      // A narrower view has fewer columns, and the selection is drawn again where it comes back.
      await page.setViewportSize({ width: 1000, height: 900 });
      await page.waitForFunction(
        (before) => getComputedStyle(document.querySelector(".win-slice")).gridTemplateColumns.split(" ").length < before,
        columns,
      );
      await page.$eval("#file-view", (view) => (view.scrollTop = view.scrollHeight));
      await last.waitFor();
      await page.$eval("#file-view", (view) => (view.scrollTop = 0));
      await page.waitForFunction(() => document.querySelector("#file-view .card.selected .card-name")?.textContent === "p001.png");
      assert.equal(await page.textContent("#status-selection"), "1 выделено");
    });
  });

  test("selection with the keyboard, Ctrl-click and select all", async (t) => {
    const user = await apiUser(app, "picker");
    await user.upload("", { "a.txt": "a", "b.txt": "b", "c.txt": "c", "d.txt": "d" });
    await withPage(t, app, { user }, async (page) => {
      await expectNames(page, ["a.txt", "b.txt", "c.txt", "d.txt"]);
      await page.locator("#file-view").focus();
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("ArrowDown");
      assert.equal(await page.locator(".row.highlight .name").textContent(), "b.txt");
      await page.keyboard.press("Space");
      await entry(page, "d.txt").click({ modifiers: ["Control"] });
      assert.equal(await page.textContent("#status-selection"), "2 выделено");
      assert.deepEqual(
        await page.$$eval(".row.selected .name", (rows) => rows.map((r) => r.textContent)),
        ["b.txt", "d.txt"],
      );
      await entry(page, "d.txt").click({ modifiers: ["Control"] });
      assert.equal(await page.textContent("#status-selection"), "1 выделено");
      await page.keyboard.press("ArrowUp");
      assert.equal(await page.locator(".row.highlight .name").textContent(), "a.txt");
      await page.check("#select-all-box");
      assert.equal(await page.textContent("#status-selection"), "4 выделено");
      assert.match(await page.textContent("#status-counts"), /^4 элементов · файлов: 4 · папок: 0$/);
      await screen(page, "list");
    });
  });

  test("simple operations through the context menu", async (t) => {
    const user = await apiUser(app, "worker");
    await user.upload("", { "old.txt": "old", "x1.txt": "1", "x2.txt": "2" });
    await withPage(t, app, { user }, async (page) => {
      await expectNames(page, ["old.txt", "x1.txt", "x2.txt"]);

      await menuPick(page, null, "Создать текстовый файл");
      await answerModal(page, "  my notes . txt ");
      await expectNames(page, ["my notes.txt", "old.txt", "x1.txt", "x2.txt"]);

      await menuPick(page, null, "Создать папку");
      await answerModal(page, "Папка 1");
      await expectNames(page, ["Папка 1", "my notes.txt", "old.txt", "x1.txt", "x2.txt"]);

      await entry(page, "old.txt").click({ button: "right" });
      await screen(page, "menu");
      await page.locator("#context-menu .menu-item", { hasText: "Переименовать" }).click();
      assert.equal(await page.inputValue(".generic-modal input"), "old.txt");
      await answerModal(page, "new.txt");
      await expectToast(page, "Переименовано");
      await expectNames(page, ["Папка 1", "my notes.txt", "new.txt", "x1.txt", "x2.txt"]);

      await menuPick(page, "new.txt", "Переименовать");
      await answerModal(page, "x1.txt");
      await page.locator(".toast-error").first().waitFor();

      await menuPick(page, "my notes.txt", "Удалить");
      assert.equal(await page.textContent(".generic-modal .modal-title"), 'Удалить "my notes.txt"?');
      await answerModal(page);
      await expectNames(page, ["Папка 1", "new.txt", "x1.txt", "x2.txt"]);

      await entry(page, "x1.txt").click({ modifiers: ["Control"] });
      await entry(page, "x2.txt").click({ modifiers: ["Control"] });
      await entry(page, "x2.txt").click({ button: "right" });
      assert.ok(await page.locator("#context-menu .menu-item", { hasText: "Скачать выбранные (2)" }).isVisible());
      await page.locator("#context-menu .menu-item", { hasText: "Удалить выбранные (2)" }).click();
      assert.equal(await page.textContent(".generic-modal .modal-title"), "Удалить 2 файл(ов)?");
      await answerModal(page);
      await expectNames(page, ["Папка 1", "new.txt"]);

      const names = (await user.list("")).map((f) => f.name).sort();
      assert.deepEqual(names, ["new.txt", "Папка 1"].sort());

      const [chooser] = await Promise.all([page.waitForEvent("filechooser"), menuPick(page, null, "Загрузить файлы")]);
      assert.ok(chooser.isMultiple());
    });
  });

  test("the remembered folder: reopened, dropped when gone, '..' ignored", async (t) => {
    const user = await apiUser(app, "rememberer");
    await user.mkdir("", "a");
    await user.mkdir("a", "b");
    await withPage(t, app, { user }, async (page) => {
      await entry(page, "a").dblclick();
      await entry(page, "b").dblclick();
      await expectNames(page, []);
      assert.equal(await page.evaluate(() => localStorage.getItem("zdLastDir:rememberer")), "a/b");
      await page.reload();
      await page.waitForFunction(() => document.documentElement.classList.contains("ready"));
      assert.equal(await page.textContent("#header-path"), "[rememberer]/a/b");

      await fs.rm(app.storage("rememberer", "a", "b"), { recursive: true });
      await page.reload();
      await page.waitForFunction(() => document.documentElement.classList.contains("ready"));
      await expectNames(page, ["a"]);
      assert.equal(await page.evaluate(() => localStorage.getItem("zdLastDir:rememberer")), "");

      await page.evaluate(() => localStorage.setItem("zdLastDir:rememberer", "a/../a"));
      await page.reload();
      await page.waitForFunction(() => document.documentElement.classList.contains("ready"));
      await expectNames(page, ["a"]);
      assert.equal(await page.textContent("#header-path"), "[rememberer]");
    });
  });

  test("settings are applied and kept after a reload", async (t) => {
    const user = await apiUser(app, "tuner");
    await withPage(t, app, { user }, async (page) => {
      await page.click('.top-actions [data-action="btn-settings"]');
      await page.locator("#settings-window").waitFor();
      await screen(page, "settings");
      await page.selectOption("#set-toolbar", "bottom");
      await page.selectOption("#set-width", "25");
      await page.locator("#set-card-size").fill("200");
      await page.uncheck("#set-remember");
      await page.fill("#set-office", "https://office.example.test///");
      await page.fill("#set-images", "png, JPG");
      await page.click("#settings-apply");
      await expectToast(page, "Настройки сохранены");
      assert.equal(await page.getAttribute("#main-screen", "data-toolbar"), "bottom");

      await page.reload();
      await page.waitForFunction(() => document.documentElement.classList.contains("ready"));
      assert.equal(await page.getAttribute("#main-screen", "data-toolbar"), "bottom");
      const stored = await page.evaluate(() => ({
        toolbar: localStorage.getItem("toolbarPosition"),
        width: localStorage.getItem("previewWidth"),
        cards: localStorage.getItem("cardSize"),
        remember: localStorage.getItem("zdRememberDir"),
        office: localStorage.getItem("zdOfficeBase"),
        images: localStorage.getItem("imageExtensions"),
        last: localStorage.getItem("zdLastDir:tuner"),
      }));
      assert.deepEqual(stored, {
        toolbar: "bottom", width: "25", cards: "200", remember: "0",
        office: "https://office.example.test", images: "png, JPG", last: null,
      });
      const side = await page.evaluate(() => getComputedStyle(document.getElementById("main-screen")).getPropertyValue("--side-width"));
      assert.equal(side.trim(), "25%");
      await page.click('.top-actions [data-action="btn-settings"]');
      assert.equal(await page.inputValue("#set-card-size"), "200");
      assert.equal(await page.isChecked("#set-remember"), false);
    });
  });

  test("F1 opens help in a frame, Esc closes it", async (t) => {
    await withPage(t, app, { user: admin }, async (page) => {
      await page.locator("#main-screen").waitFor();
      await page.keyboard.press("F1");
      await page.locator("#help-window").waitFor();
      assert.match(await page.getAttribute("#help-frame", "src"), /^\/help\?embed=1&t=\d+$/);
      const frame = page.frameLocator("#help-frame");
      await frame.locator("#tab-admin").waitFor();
      assert.match(await frame.locator("body").getAttribute("class"), /\bembed\b/);
      await frame.locator("#tab-admin").click();
      await frame.locator("#pane-admin").waitFor();
      await page.keyboard.press("Escape");
      await page.locator("#help-window").waitFor({ state: "hidden" });
      assert.equal(await page.getAttribute("#help-frame", "src"), "about:blank");
    });
  });

  test("a list request that answers 401 returns to the login window", async (t) => {
    const user = await apiUser(app, "expiring");
    await withPage(t, app, { user }, async (page) => {
      await page.locator("#main-screen").waitFor();
      await user.logout();
      await page.click("#btn-refresh");
      await page.locator("#login-window").waitFor();
      assert.ok(await page.locator("#main-screen").isHidden());
    });
  });

  test("phone layout: compact menu, overlay, short status texts", async (t) => {
    const user = await apiUser(app, "mobile");
    await user.mkdir("", "Документы");
    await user.upload("", { "заметка.txt": "x" });
    await withPage(t, app, { user, viewport: { width: 390, height: 844 } }, async (page) => {
      await expectNames(page, ["Документы", "заметка.txt"]);
      const classes = await page.getAttribute("html", "class");
      assert.match(classes, /\bzd-mobile\b/);
      assert.match(classes, /\bzd-overlay\b/, "the narrow side is under 500 px");
      assert.equal(await page.textContent("#status-counts"), "2 эл.");
      assert.ok(await page.locator(".top-actions").isHidden());
      await screen(page, "phone");
      await page.click("#btn-burger");
      await page.locator("#drawer").waitFor();
      assert.equal(await page.textContent("#drawer-avatar"), "M");
      assert.equal(await page.textContent("#drawer-role"), "Пользователь");
      await screen(page, "phone-menu");
      await page.keyboard.press("Escape");
      await page.locator("#drawer-scrim").waitFor({ state: "hidden" });
      // One tap opens a folder in the overlay layout.
      await entry(page, "Документы").click();
      await expectNames(page, []);
    });
  });

  test("10,000 entries: only the rows in view are drawn, and sorting, highlight and selection hold while scrolling", async (t) => {
    const user = await apiUser(app, "hoarder");
    const dir = app.storage("hoarder", "many");
    await fs.mkdir(dir);
    await Promise.all(Array.from({ length: 10000 }, (_, i) => fs.writeFile(`${dir}/f${String(i).padStart(5, "0")}.txt`, "")));
    await withPage(t, app, { user }, async (page) => {
      await entry(page, "many").dblclick();
      await page.waitForSelector('#file-grid[aria-rowcount="10000"] .row');
      const drawn = await page.locator("#file-view .row").count();
      assert.ok(drawn > 10 && drawn < 200, `${drawn} rows drawn`);
      assert.match(await page.textContent("#status-counts"), /^10000 элементов/);

      // The entry at the top of the view is the one the scroll position points at.
      const topName = () =>
        page.$eval("#file-view", (view) => {
          const box = view.getBoundingClientRect();
          const hit = document.elementFromPoint(box.left + box.width / 2, box.top + 2)?.closest("[data-i]");
          return hit?.querySelector(".name")?.textContent;
        });
      const rowHeight = await page.$eval("#file-view .row", (row) => row.getBoundingClientRect().height);
      await page.$eval("#file-view", (view, y) => (view.scrollTop = y), rowHeight * 5000);
      await page.waitForFunction(() => document.querySelector('#file-view [data-i="5000"]'));
      assert.equal(await topName(), "f05000.txt");

      // Selection and highlight are drawn again when their rows come back into view.
      await page.$eval("#file-view", (view) => (view.scrollTop = 0));
      await entry(page, "f00001.txt").click({ modifiers: ["Control"] });
      await page.$eval("#file-view", (view) => (view.scrollTop = view.scrollHeight));
      await entry(page, "f09999.txt").waitFor();
      assert.equal(await page.locator("#file-view .row.selected").count(), 0);
      assert.equal(await page.textContent("#status-selection"), "1 выделено");
      await page.locator("#file-view").focus();
      for (let i = 0; i < 40; i++) await page.keyboard.press("ArrowDown");
      const cursor = page.locator("#file-view .row.highlight");
      assert.equal(await cursor.locator(".name").textContent(), "f00039.txt");
      const [row, view] = await Promise.all([cursor.boundingBox(), page.locator("#file-view").boundingBox()]);
      assert.ok(row.y >= view.y - 1 && row.y + row.height <= view.y + view.height + 1, "the cursor row is in view");

      await page.$eval("#file-view", (view) => (view.scrollTop = 0));
      assert.ok(await entry(page, "f00001.txt").evaluate((item) => item.classList.contains("selected")));
      await page.click('#list-head [data-sort="name"]');
      assert.equal((await shownNames(page))[0], "f09999.txt");
      await page.check("#select-all-box");
      assert.equal(await page.textContent("#status-selection"), "10000 выделено");
    });
  });
});
