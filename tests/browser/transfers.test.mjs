// The web client moving bytes, driven as a person would: the clipboard, the second panel with
// F5/F6 and drag and drop in both directions, uploads through the file chooser and from the
// desktop with the name-conflict question, a cancelled upload, downloads, archive listings with
// password prompts, unpacking and packing, and the rules of read-only and no-download shares.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync } from "node:fs";
import fs from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { before, describe, test } from "node:test";

import {
  answerModal, apiUser, entry, expectNames, expectToast, menuPick, screen, skip, startApp, withPage,
} from "./harness.mjs";

const execFileAsync = promisify(execFile);
const run = (command, args, options = {}) =>
  execFileAsync(command, args, { ...options, env: { ...process.env, LC_ALL: "C.UTF-8" } });

// The names listed in the second panel.
function frameNames(page) {
  return page.frameLocator("#panel2-frame").locator("#file-view [data-i] .name").allTextContents();
}

async function expectFrameNames(page, want) {
  const frame = page.frameLocator("#panel2-frame");
  for (let i = 0; i < 100; i++) {
    const got = (await frame.locator("#file-view [data-i] .name").allTextContents()).map((s) => s.trim());
    if (JSON.stringify(got) === JSON.stringify(want)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.deepEqual(await frameNames(page), want, "second panel");
}

// Opens the second panel with Ctrl+F2 and waits until it has listed its folder.
async function openSecondPanel(page) {
  await page.locator("#file-view").click({ position: { x: 5, y: 5 } }).catch(() => {});
  await page.keyboard.press("Control+F2");
  await page.locator("#panel2-frame").waitFor();
  await page.waitForFunction(() => {
    const frame = /** @type {HTMLIFrameElement} */ (document.getElementById("panel2-frame"));
    return Boolean(frame?.contentWindow?.zdPanelBridge?.ready?.());
  });
  return page.frameLocator("#panel2-frame");
}

// The files of a ZIP as 7zz lists them.
async function zipNames(file, password) {
  const args = ["l", "-slt", ...(password ? [`-p${password}`] : []), file];
  const { stdout } = await run("7zz", args);
  return [...stdout.matchAll(/^Path = (.*)$/gm)].map((m) => m[1]).slice(1).sort();
}

describe("web client transfers", { skip }, () => {
  let app;
  let work;
  before(async () => {
    app = await startApp();
    work = await fs.mkdtemp(path.join(os.tmpdir(), "zandel-transfers-"));
  });

  test("clipboard: copy and cut with paste; paste is disabled and refused while empty", async (t) => {
    const user = await apiUser(app, "clip");
    await user.mkdir("", "dest");
    await user.upload("", { "a.txt": "alpha", "b.txt": "beta" });
    await withPage(t, app, { user }, async (page) => {
      await expectNames(page, ["dest", "a.txt", "b.txt"]);
      await page.locator("#file-view").click({ position: { x: 300, y: 300 }, button: "right" });
      assert.ok(await page.locator("#context-menu .menu-item", { hasText: "Вставить" }).isDisabled());
      await page.keyboard.press("Escape");
      await page.click("#btn-paste");
      await expectToast(page, "Буфер пуст");
      await page.click("#btn-copy");
      await expectToast(page, "Ничего не выделено");

      await menuPick(page, "a.txt", "Копировать");
      await expectToast(page, "Скопировано: 1");
      await entry(page, "dest").dblclick();
      await expectNames(page, []);
      await menuPick(page, null, "Вставить");
      await expectToast(page, "Вставлено");
      await expectNames(page, ["a.txt"]);
      await page.keyboard.press("Backspace");
      await expectNames(page, ["dest", "a.txt", "b.txt"]);

      await menuPick(page, "b.txt", "Вырезать");
      await expectToast(page, "Вырезано: 1");
      await entry(page, "dest").dblclick();
      await page.click("#btn-paste");
      await expectNames(page, ["a.txt", "b.txt"]);
      await page.keyboard.press("Backspace");
      await expectNames(page, ["dest", "a.txt"]);
      assert.equal(await fs.readFile(app.storage("clip", "dest", "b.txt"), "utf8"), "beta");
      // A successful paste empties the clipboard.
      await page.click("#btn-paste");
      await expectToast(page, "Буфер пуст");
    });
  });

  test("second panel: Ctrl+F2, F5 and F6 both ways, drag both ways, same folder refused", async (t) => {
    const user = await apiUser(app, "duo");
    await user.mkdir("", "left");
    await user.mkdir("", "right");
    await user.upload("left", { "l1.txt": "one", "l2.txt": "two", "sub/deep.txt": "deep" });
    await user.upload("right", { "r1.txt": "r-one", "r2.txt": "r-two" });
    await withPage(t, app, { user }, async (page) => {
      await expectNames(page, ["left", "right"]);
      const frame = await openSecondPanel(page);
      await expectFrameNames(page, ["left", "right"]);
      // Both panels show the root: a transfer is refused.
      await entry(page, "left").click();
      await page.keyboard.press("F5");
      await expectToast(page, "Панели открыты в одном каталоге");

      await entry(page, "left").dblclick();
      await expectNames(page, ["sub", "l1.txt", "l2.txt"]);
      await frame.locator("#file-view [data-i]", { hasText: "right" }).dblclick();
      await expectFrameNames(page, ["r1.txt", "r2.txt"]);
      await screen(page, "second-panel");

      // F5 from the left: the selection (two files) is copied to the right.
      await entry(page, "l1.txt").locator("input[type=checkbox]").check();
      await entry(page, "sub").locator("input[type=checkbox]").check();
      await page.keyboard.press("F5");
      await expectToast(page, "Копирование завершено: 2");
      await expectFrameNames(page, ["sub", "l1.txt", "r1.txt", "r2.txt"]);
      assert.equal(await fs.readFile(app.storage("duo", "right", "sub", "deep.txt"), "utf8"), "deep");

      // F6 inside the frame moves its highlighted entry to the left.
      await frame.locator("#file-view [data-i]", { hasText: "r2.txt" }).click();
      await frame.locator("#file-view").press("F6");
      await expectToast(page, "Перемещение завершено: 1");
      await expectNames(page, ["sub", "l1.txt", "l2.txt", "r2.txt"]);
      await expectFrameNames(page, ["sub", "l1.txt", "r1.txt"]);

      // The second panel is the active one now: the main toolbar and status bar follow it.
      assert.equal(await page.locator("#status-counts").textContent(), "3 элементов · файлов: 2 · папок: 1");
      await page.click("#btn-view");
      assert.equal(await frame.locator("#file-view").getAttribute("data-view"), "cards");
      assert.equal(await page.locator("#file-view").getAttribute("data-view"), "list");
      await page.click("#btn-view");
      await entry(page, "l1.txt").click();
      assert.equal(await page.locator("#status-counts").textContent(), "4 элементов · файлов: 3 · папок: 1");

      // Drag from the right to the left copies; with Shift from the left to the right it moves.
      await dragBetween(page, { from: "right", name: "r1.txt", shift: false });
      await expectToast(page, "Копирование завершено: 1");
      await expectNames(page, ["sub", "l1.txt", "l2.txt", "r1.txt", "r2.txt"]);
      await dragBetween(page, { from: "left", name: "l2.txt", shift: true });
      await expectToast(page, "Перемещение завершено: 1");
      await expectFrameNames(page, ["sub", "l1.txt", "l2.txt", "r1.txt"]);
      await expectNames(page, ["sub", "l1.txt", "r1.txt", "r2.txt"]);

      // The toolbar button closes the panel again, and the choice is remembered.
      await page.click("#btn-panel2");
      assert.ok(await page.locator("#panel2").isHidden());
      assert.equal(await page.evaluate(() => localStorage.getItem("zdPanel2")), "0");
    });
  });

  test("uploads through the chooser: files, a folder tree, and a conflict answered each way", async (t) => {
    const user = await apiUser(app, "upl");
    await user.upload("", { "same.txt": "old", "same (1).txt": "old one" });
    const src = path.join(work, "upl");
    await fs.mkdir(path.join(src, "tree", "inner"), { recursive: true });
    await fs.writeFile(path.join(src, "same.txt"), "new");
    await fs.writeFile(path.join(src, "fresh.txt"), "fresh");
    await fs.writeFile(path.join(src, "tree", "top.txt"), "top");
    await fs.writeFile(path.join(src, "tree", "inner", "leaf.txt"), "leaf");
    await withPage(t, app, { user }, async (page) => {
      await expectNames(page, ["same (1).txt", "same.txt"]);
      const uploads = [];
      page.on("request", (r) => {
        if (r.url().includes("/api/files/upload?")) uploads.push(r.url());
      });
      const pick = async (button, files) => {
        const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click(button)]);
        await chooser.setFiles(files);
      };
      const files = [path.join(src, "same.txt"), path.join(src, "fresh.txt")];

      const cases = [
        { choice: "Отмена", names: ["same (1).txt", "same.txt"], same: "old", requests: 0 },
        { choice: "Пропустить", names: ["fresh.txt", "same (1).txt", "same.txt"], same: "old", requests: 1 },
        // Both names are taken now; "same (1).txt" too, so the copy of same.txt is numbered 2.
        { choice: "Переименовать", names: ["fresh (1).txt", "fresh.txt", "same (1).txt", "same (2).txt", "same.txt"], same: "old", requests: 2 },
        { choice: "Перезаписать", names: ["fresh (1).txt", "fresh.txt", "same (1).txt", "same (2).txt", "same.txt"], same: "new", requests: 2 },
      ];
      for (const c of cases) {
        uploads.length = 0;
        await pick("#btn-upload", files);
        const dialog = page.locator(".generic-modal .modal-box");
        await dialog.waitFor();
        assert.match(await dialog.locator(".modal-text").textContent(), /^Файлов уже существует: \d+\n/);
        if (c.choice === "Отмена") await screen(page, "upload-conflict");
        await dialog.locator(".choice", { hasText: c.choice }).click();
        if (c.requests) await page.locator("#status-transfer").waitFor({ state: "hidden" });
        await expectNames(page, c.names);
        assert.equal(uploads.length, c.requests, c.choice);
        assert.equal(await fs.readFile(app.storage("upl", "same.txt"), "utf8"), c.same, c.choice);
      }
      assert.equal(await fs.readFile(app.storage("upl", "same (2).txt"), "utf8"), "new");
      // Skipping when every chosen file exists leaves nothing to send.
      uploads.length = 0;
      await pick("#btn-upload", [path.join(src, "same.txt")]);
      await page.locator(".generic-modal .choice", { hasText: "Пропустить" }).click();
      await expectToast(page, "Все выбранные файлы уже существуют — загружать нечего");
      assert.equal(uploads.length, 0);

      // A folder tree: one request per file, each path starting with the folder's name. The
      // browser does not show multipart bodies with files, so the path fields are noted as the
      // page builds them.
      await page.evaluate(() => {
        const append = FormData.prototype.append;
        window.zdSentPaths = [];
        FormData.prototype.append = function (name, value, ...rest) {
          if (name.startsWith("paths_")) window.zdSentPaths.push(`${name}=${value}`);
          return append.call(this, name, value, ...rest);
        };
      });
      uploads.length = 0;
      await pick("#btn-upload-folder", path.join(src, "tree"));
      await entry(page, "tree").waitFor();
      assert.equal(uploads.length, 2);
      assert.deepEqual((await page.evaluate(() => window.zdSentPaths)).sort(), ["paths_0=tree/inner/leaf.txt", "paths_0=tree/top.txt"]);
      assert.equal(await fs.readFile(app.storage("upl", "tree", "inner", "leaf.txt"), "utf8"), "leaf");
      assert.equal(await fs.readFile(app.storage("upl", "tree", "top.txt"), "utf8"), "top");
    });
  });

  test("renaming on conflict: stems, extensions, dot files, numbers taken in the folder and the batch", async (t) => {
    const user = await apiUser(app, "names");
    await withPage(t, app, { user }, async (page) => {
      const got = await page.evaluate(async () => {
        const { renameConflicts } = await import("/static/js/transfers.js");
        const file = new File(["x"], "x");
        const cases = [
          // [targets, existing, dirs, expected]
          [["a.txt"], ["a.txt"], { "": ["a.txt"] }, ["a (1).txt"]],
          [["a.txt"], ["a.txt"], { "": ["a.txt", "a (1).txt", "a (2).txt"] }, ["a (3).txt"]],
          [["archive.tar.gz"], ["archive.tar.gz"], { "": ["archive.tar.gz"] }, ["archive.tar (1).gz"]],
          [[".bashrc"], [".bashrc"], { "": [".bashrc"] }, [".bashrc (1)"]],
          [["README"], ["README"], { "": ["README"] }, ["README (1)"]],
          // A new file of the batch already takes the first number.
          [["a.txt", "a (1).txt"], ["a.txt"], { "": ["a.txt"] }, ["a (2).txt", "a (1).txt"]],
          // Numbers are per folder.
          [["d/a.txt", "a.txt"], ["d/a.txt", "a.txt"], { d: ["a.txt", "a (1).txt"], "": ["a.txt"] }, ["d/a (2).txt", "a (1).txt"]],
        ];
        return cases.map(([targets, existing, dirs, want]) => {
          const planned = targets.map((target) => ({ item: { file, path: target }, target }));
          const out = renameConflicts(planned, new Set(existing), dirs).map((p) => p.target);
          return { targets, out, want };
        });
      });
      for (const c of got) assert.deepEqual(c.out, c.want, c.targets.join(", "));
    });
  });

  test("a drop of files and a folder from the desktop uploads them", async (t) => {
    const user = await apiUser(app, "drop");
    await withPage(t, app, { user }, async (page) => {
      await expectNames(page, []);
      await page.evaluate(() => {
        const data = new DataTransfer();
        data.items.add(new File(["dropped one"], "one.txt", { type: "text/plain" }));
        data.items.add(new File(["dropped two"], "two.txt", { type: "text/plain" }));
        const target = document.getElementById("file-view");
        target.dispatchEvent(new DragEvent("dragenter", { dataTransfer: data, bubbles: true, cancelable: true }));
        document.body.dataset.sawOverlay = String(document.body.classList.contains("zd-dropping"));
        const over = new DragEvent("dragover", { dataTransfer: data, bubbles: true, cancelable: true });
        target.dispatchEvent(over);
        document.body.dataset.overPrevented = String(over.defaultPrevented);
        const drop = new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true });
        target.dispatchEvent(drop);
        document.body.dataset.dropPrevented = String(drop.defaultPrevented);
      });
      await expectNames(page, ["one.txt", "two.txt"]);
      const marks = await page.evaluate(() => ({ ...document.body.dataset }));
      assert.deepEqual(marks, { sawOverlay: "true", overPrevented: "true", dropPrevented: "true" });
      assert.equal(await page.evaluate(() => document.body.classList.contains("zd-dropping")), false);
      assert.equal(await fs.readFile(app.storage("drop", "two.txt"), "utf8"), "dropped two");
    });
  });

  test("a folder dropped from the desktop is walked and uploaded with its paths, into either panel", async (t) => {
    const user = await apiUser(app, "dropdir");
    const src = path.join(work, "dropdir", "Отпуск");
    await fs.mkdir(path.join(src, "день 1"), { recursive: true });
    await fs.writeFile(path.join(src, "план.txt"), "plan");
    await fs.writeFile(path.join(src, "день 1", "море.txt"), "sea");
    await withPage(t, app, { user }, async (page) => {
      await expectNames(page, []);
      // The browser's own drag of files from the desktop, through the DevTools protocol.
      const cdp = await page.context().newCDPSession(page);
      const data = { items: [], files: [src], dragOperationsMask: 1 };
      for (const type of ["dragEnter", "dragOver", "drop"]) {
        await cdp.send("Input.dispatchDragEvent", { type, x: 400, y: 400, data });
      }
      await entry(page, "Отпуск").waitFor();
      await page.locator("#progress").waitFor({ state: "hidden" });
      assert.equal(await fs.readFile(app.storage("dropdir", "Отпуск", "день 1", "море.txt"), "utf8"), "sea");
      assert.equal(await fs.readFile(app.storage("dropdir", "Отпуск", "план.txt"), "utf8"), "plan");

      // Onto the second panel: the files go to the folder that panel shows.
      await entry(page, "Отпуск").dblclick();
      await expectNames(page, ["день 1", "план.txt"]);
      await openSecondPanel(page);
      const box = await page.locator("#panel2-frame").boundingBox();
      const single = { items: [], files: [path.join(src, "план.txt")], dragOperationsMask: 1 };
      for (const type of ["dragEnter", "dragOver", "drop"]) {
        await cdp.send("Input.dispatchDragEvent", { type, x: box.x + box.width / 2, y: box.y + 300, data: single });
      }
      await expectFrameNames(page, ["Отпуск", "план.txt"]);
      await expectNames(page, ["день 1", "план.txt"]);
    });
  });

  test("a cancelled large upload leaves no file behind", async (t) => {
    const user = await apiUser(app, "cancel");
    const big = path.join(work, "big.bin");
    await fs.writeFile(big, Buffer.alloc(192 * 1024 * 1024, 7));
    await withPage(t, app, { user }, async (page) => {
      // Slow the link so that the cancel button is pressed while the body is on its way.
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Network.enable");
      await cdp.send("Network.emulateNetworkConditions", {
        offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 8 * 1024 * 1024,
      });
      const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#btn-upload")]);
      await chooser.setFiles(big);
      await page.locator("#status-transfer").waitFor();
      await page.waitForFunction(() => /из/.test(document.getElementById("transfer-text")?.textContent ?? ""));
      await screen(page, "upload-progress");
      await page.click("#transfer-cancel");
      await expectToast(page, "Загрузка отменена");
      await page.locator("#status-transfer").waitFor({ state: "hidden" });
      await expectNames(page, []);
      for (let i = 0; i < 50 && existsSync(app.storage("cancel", "big.bin")); i++) await new Promise((r) => setTimeout(r, 100));
      assert.equal(existsSync(app.storage("cancel", "big.bin")), false);
    });
    await fs.rm(big);
  });

  test("downloads: the folder and a selection arrive as ZIP, one selected file as itself", async (t) => {
    const user = await apiUser(app, "dl");
    await user.upload("", { "docs/a.txt": "alpha", "docs/b.txt": "beta", "docs/c.txt": "gamma" });
    await withPage(t, app, { user }, async (page) => {
      await entry(page, "docs").dblclick();
      await expectNames(page, ["a.txt", "b.txt", "c.txt"]);

      // The folder opens in a new window, which the server streams the ZIP into; the address
      // that window gets is fetched here with the page's session.
      await page.evaluate(() => {
        window.open = (url) => {
          document.body.dataset.opened = String(url);
          return null;
        };
      });
      await menuPick(page, null, "Скачать текущую папку");
      const opened = await page.evaluate(() => document.body.dataset.opened);
      assert.match(opened, /^\/api\/files\/download\?name=\.&sub_dir=docs$/);
      const streamed = await fetch(app.baseUrl + opened, { headers: { Cookie: `session_token=${user.token}` } });
      assert.equal(streamed.status, 200);
      const folderZip = path.join(work, "folder.zip");
      await fs.writeFile(folderZip, Buffer.from(await streamed.arrayBuffer()));
      assert.deepEqual(await zipNames(folderZip), ["a.txt", "b.txt", "c.txt"]);

      await entry(page, "a.txt").locator("input[type=checkbox]").check();
      await entry(page, "c.txt").locator("input[type=checkbox]").check();
      const [several] = await Promise.all([page.waitForEvent("download"), page.click("#btn-download")]);
      assert.equal(several.suggestedFilename(), "files.zip");
      const selectionZip = path.join(work, "selection.zip");
      await several.saveAs(selectionZip);
      assert.deepEqual(await zipNames(selectionZip), ["a.txt", "c.txt"]);

      await entry(page, "c.txt").locator("input[type=checkbox]").uncheck();
      const [single] = await Promise.all([page.waitForEvent("download"), page.click("#btn-download")]);
      assert.equal(single.suggestedFilename(), "a.txt");
      assert.equal(await fs.readFile(await single.path(), "utf8"), "alpha");
    });
  });

  test("archives: an encrypted ZIP and 7z ask for the password, wrong then right (Cyrillic)", async (t) => {
    const user = await apiUser(app, "arc");
    const password = "ключ-Ёж";
    const src = path.join(work, "arc-src");
    await fs.mkdir(path.join(src, "папка"), { recursive: true });
    await fs.writeFile(path.join(src, "папка", "тайна.txt"), "секрет");
    await fs.writeFile(path.join(src, "readme.txt"), "hello");
    await fs.mkdir(app.storage("arc"), { recursive: true });
    await run("bsdtar", ["--format", "zip", "--options", "zip:encryption=aes256", "--passphrase", password, "-cf", app.storage("arc", "secret.zip"), "readme.txt", "папка"], { cwd: src });
    await run("7zz", ["a", "-t7z", "-mhe=on", `-p${password}`, app.storage("arc", "secret.7z"), "."], { cwd: src });
    await withPage(t, app, { user }, async (page) => {
      await expectNames(page, ["secret.7z", "secret.zip"]);
      for (const [name, format] of [["secret.zip", "ZIP"], ["secret.7z", "7Z"]]) {
        await entry(page, name).dblclick();
        const prompt = page.locator(".generic-modal .modal-box");
        await prompt.waitFor();
        assert.equal(await prompt.locator(".modal-text").textContent(), `Архив «${name}» защищён паролем. Введите пароль:`);
        await answerModal(page, "не тот");
        await prompt.waitFor();
        assert.equal(await prompt.locator(".modal-text").textContent(), `Неверный пароль. Архив «${name}» защищён паролем. Введите пароль:`);
        await answerModal(page, password);
        const view = page.locator(".archive-window");
        await view.locator(".archive-row").first().waitFor();
        assert.equal(await view.locator(".archive-format").textContent(), format);
        // The server calls a 7z encrypted only while its directory cannot be read.
        if (format === "ZIP") assert.equal(await view.locator(".archive-lock").textContent(), "🔒 зашифрован");
        assert.match(await view.locator(".archive-counts").textContent(), /^2 файл\(ов\) · 1 папок · 17 Б$/);
        const rows = (await view.locator(".archive-name").allTextContents());
        assert.deepEqual(rows, ["папка/", "папка/тайна.txt", "readme.txt"].sort((a, b) => (a.endsWith("/") ? -1 : b.endsWith("/") ? 1 : a.localeCompare(b, "ru"))));
        if (format === "ZIP") await screen(page, "archive-listing");
        await page.keyboard.press("Escape");
        await view.waitFor({ state: "hidden" });
        // The password is remembered for the life of the page: no second question.
        await entry(page, name).dblclick();
        await view.locator(".archive-row").first().waitFor();
        assert.equal(await page.locator(".generic-modal").count(), 0);
        await page.keyboard.press("Escape");
      }
      // A cancelled question ends with the text that a password is needed.
      await page.reload();
      await page.waitForFunction(() => document.documentElement.classList.contains("ready"));
      await entry(page, "secret.7z").dblclick();
      await page.locator(".generic-modal .modal-box").waitFor();
      await page.keyboard.press("Escape");
      await page.locator(".archive-error", { hasText: "Для просмотра архива нужен пароль" }).waitFor();
    });
  });

  test("unpack into a new subfolder; pack a selection with AES-256, checked by 7zz", async (t) => {
    const user = await apiUser(app, "pack");
    await user.upload("", { "one.txt": "first", "two.txt": "second", "keep/x.txt": "x" });
    await withPage(t, app, { user }, async (page) => {
      await expectNames(page, ["keep", "one.txt", "two.txt"]);
      await entry(page, "one.txt").locator("input[type=checkbox]").check();
      await entry(page, "two.txt").locator("input[type=checkbox]").check();
      await page.click("#btn-archive");
      const dialog = page.locator(".pack-box");
      await dialog.waitFor();
      assert.match(await dialog.locator("input[aria-label='Имя архива']").inputValue(), /^archive_\d{8}_\d{4}\.zip$/);
      await dialog.locator("input[aria-label='Имя архива']").fill("");
      await dialog.locator(".btn-primary").click();
      await expectToast(page, "Укажите имя архива");
      await dialog.locator("input[aria-label='Имя архива']").fill("bundle.zip");
      await dialog.locator("label.check", { hasText: "Зашифровать паролем" }).locator("input").check();
      await dialog.locator(".btn-primary").click();
      await expectToast(page, "Введите пароль или отключите шифрование");
      assert.equal(await dialog.locator("select").inputValue(), "aes256");
      await dialog.locator("input[aria-label='Пароль архива']").fill("пароль-7");
      await screen(page, "pack-dialog");
      await dialog.locator(".btn-primary").click();
      await expectToast(page, "Архив создан: 2 файл(ов)");
      await expectNames(page, ["keep", "bundle.zip", "one.txt", "two.txt"]);
      const bundle = app.storage("pack", "bundle.zip");
      assert.deepEqual(await zipNames(bundle, "пароль-7"), ["one.txt", "two.txt"]);
      const { stdout } = await run("7zz", ["l", "-slt", "-pпароль-7", bundle]);
      assert.ok([...stdout.matchAll(/^Method = (.*)$/gm)].every((m) => m[1].includes("AES-256")), stdout);

      // The same name again asks before overwriting; declining keeps the archive.
      const before = await fs.stat(bundle);
      await menuPick(page, "one.txt", "Архивировать в ZIP…");
      await dialog.locator("input[aria-label='Имя архива']").fill("bundle");
      await dialog.locator(".btn-primary").click();
      const ask = page.locator(".generic-modal .modal-box");
      await ask.waitFor();
      assert.equal(await ask.locator(".modal-title").textContent(), "Файл с таким именем уже существует. Перезаписать?");
      await ask.locator(".btn", { hasText: "Отмена" }).click();
      assert.equal((await fs.stat(bundle)).size, before.size);

      // Unpack the encrypted archive into a new subfolder: the server asks for the password.
      await menuPick(page, "bundle.zip", "Распаковать…");
      const unpack = page.locator(".unpack-box");
      await unpack.waitFor();
      assert.equal(await unpack.locator("input[aria-label='Папка назначения']").inputValue(), "/bundle");
      assert.equal((await unpack.locator("label.check").first().textContent()).trim(), "Создать подпапку «bundle»");
      await unpack.locator(".btn", { hasText: "Обзор…" }).click();
      const picker = page.locator(".picker-box");
      await picker.locator(".picker-item", { hasText: "keep" }).click();
      await picker.locator(".picker-path", { hasText: "/keep" }).waitFor();
      assert.ok(await picker.locator(".btn", { hasText: "↑ Вверх" }).isEnabled());
      await picker.locator(".btn-primary").click();
      await unpack.waitFor();
      assert.equal(await unpack.locator("input[aria-label='Папка назначения']").inputValue(), "/keep/bundle");
      await screen(page, "unpack-dialog");
      await unpack.locator(".btn-primary").click();
      await page.locator(".generic-modal .modal-box").waitFor();
      await answerModal(page, "пароль-7");
      await expectToast(page, "Распаковано: 2 файл(ов)");
      assert.equal(await fs.readFile(app.storage("pack", "keep", "bundle", "two.txt"), "utf8"), "second");

      // A wrong password is asked again at most twice more, then the unpacking gives up.
      const extracts = [];
      page.on("request", (r) => {
        if (r.url().includes("/api/archive/extract")) extracts.push(r.url());
      });
      await menuPick(page, "bundle.zip", "Распаковать…");
      await unpack.locator("input[aria-label='Пароль']").fill("wrong-1");
      await unpack.locator(".btn-primary").click();
      for (const attempt of ["wrong-2", "wrong-3"]) {
        const ask = page.locator(".generic-modal .modal-box");
        await ask.waitFor();
        assert.match(await ask.locator(".modal-text").textContent(), /^Неверный пароль\. /);
        await answerModal(page, attempt);
      }
      await expectToast(page, "Неверный пароль");
      assert.equal(extracts.length, 3);
    });
  });

  test("server refusals reach the person: upload, paste, the busy archive slots; no second panel on a phone", async (t) => {
    const user = await apiUser(app, "refuse");
    await user.upload("", { "a.txt": "alpha", "pack.zip": "not really" });
    const small = path.join(work, "refused.txt");
    await fs.writeFile(small, "x");
    await withPage(t, app, { user }, async (page) => {
      await expectNames(page, ["a.txt", "pack.zip"]);
      const cases = [
        { route: "**/api/files/upload?*", status: 403, body: "Quota exceeded", act: async () => {
          const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#btn-upload")]);
          await chooser.setFiles(small);
        }, toast: "Quota exceeded" },
        { route: "**/api/files/paste?*", status: 400, body: "Invalid filename", act: async () => {
          await menuPick(page, "a.txt", "Копировать");
          await page.click("#btn-paste");
        }, toast: "Invalid filename" },
        { route: "**/api/archive/extract?*", status: 429, body: "Слишком много одновременных распаковок, попробуйте позже", act: async () => {
          await menuPick(page, "pack.zip", "Распаковать…");
          await page.locator(".unpack-box .btn-primary").click();
        }, toast: "Слишком много одновременных распаковок, попробуйте позже. Одновременно выполняются не более трёх операций с архивами — повторите чуть позже." },
      ];
      for (const c of cases) {
        await page.route(c.route, (route) => route.fulfill({ status: c.status, contentType: "text/plain; charset=utf-8", body: `${c.body}\n` }));
        await c.act();
        await expectToast(page, c.toast);
        await page.unroute(c.route);
      }
    });
    await withPage(t, app, { user, viewport: { width: 400, height: 760 } }, async (page) => {
      await page.keyboard.press("Control+F2");
      await expectToast(page, "Вторая панель недоступна на узком экране");
      assert.equal(await page.locator("#panel2-frame").count(), 0);
    });
  });

  test("a read-only share refuses paste and upload without a request; no download hides its items", async (t) => {
    const user = await apiUser(app, "ro");
    await user.upload("", { "a.txt": "alpha" });
    await withPage(t, app, { user }, async (page) => {
      await expectNames(page, ["a.txt"]);
      await menuPick(page, "a.txt", "Копировать");
      const sent = [];
      page.on("request", (r) => {
        if (/\/api\/files\/(paste|upload)/.test(r.url())) sent.push(r.url());
      });
      await page.evaluate(() => {
        const shell = /** @type {any} */ (window).zdShell;
        Object.assign(shell.state, { shareRootDir: "", shareCanWrite: false, shareCanDownload: false });
        shell.render();
      });
      for (const button of ["#btn-paste", "#btn-upload", "#btn-upload-folder"]) {
        await page.click(button);
        await expectToast(page, "Каталог доступен только для чтения");
      }
      await page.locator("#file-view").click({ position: { x: 300, y: 300 }, button: "right" });
      await page.locator("#context-menu .menu-item", { hasText: "Вставить" }).click();
      assert.equal(sent.length, 0);
      assert.equal(await entry(page, "a.txt").locator("[data-act=download]").isHidden(), true);
      await entry(page, "a.txt").click({ button: "right" });
      assert.ok(await page.locator("#context-menu .menu-item", { hasText: "Скачать" }).isDisabled());
      await page.keyboard.press("Escape");
      await page.click("#btn-download");
      await expectToast(page, "Скачивание запрещено для этого каталога");
    });
  });
});

// Drags an entry from one panel onto the other with the events a browser sends; the payload
// travels in the window variable, as it does when a browser hides custom drag types.
async function dragBetween(page, { from, name, shift }) {
  const frame = page.frames().find((f) => f.url().includes("embed=1"));
  const source = from === "left" ? page.mainFrame() : frame;
  const target = from === "left" ? frame : page.mainFrame();
  await source.evaluate((wanted) => {
    const row = [...document.querySelectorAll("#file-view [data-i]")].find((r) => r.querySelector(".name")?.textContent === wanted);
    row.dispatchEvent(new DragEvent("dragstart", { dataTransfer: new DataTransfer(), bubbles: true, cancelable: true }));
  }, name);
  await target.evaluate((withShift) => {
    const panel = document.querySelector(".file-panel");
    const data = new DataTransfer();
    const over = new DragEvent("dragover", { dataTransfer: data, bubbles: true, cancelable: true, shiftKey: withShift });
    panel.dispatchEvent(over);
    if (!over.defaultPrevented) throw new Error("the panel refused the drag");
    const label = panel.dataset.dropLabel;
    if (label !== (withShift ? "переместить" : "скопировать")) throw new Error(`label ${label}`);
    panel.dispatchEvent(new DragEvent("drop", { dataTransfer: data, bubbles: true, cancelable: true, shiftKey: withShift }));
  }, shift);
}
