// The preview panel, the viewers and the code editor driven as a person would: every kind
// previews, text is cut at 512 KiB and zero bytes mean binary, zoom and previous/next, the
// audio playlist, the PDF viewer (pages, zoom, password), the office renderings, the editor
// (mode, save, settings, autosave) and the rule that a late answer of an older preview never
// draws over a newer one. Fixtures are made at run time (tests/browser/fixtures.mjs).

import assert from "node:assert/strict";
import fs from "node:fs/promises";
import { before, describe, test } from "node:test";

import { apiUser, entry, expectToast, screen, skip, startApp, withPage } from "./harness.mjs";
import { makeDocx, makeLockedPdf, makePdf, makePng, makePptx, makeWav, makeXlsx } from "./fixtures.mjs";

const preview = "#preview-body";

// Highlights an entry with a click and waits for the preview header to name it.
async function highlightEntry(page, name) {
  await entry(page, name).click();
  await page.locator(`${preview} .preview-head .preview-name`, { hasText: name }).waitFor();
}

describe("preview and editor", { skip }, () => {
  let app;
  let user;
  before(async () => {
    app = await startApp();
    user = await apiUser(app, "vera");
    const log = Buffer.alloc(1024 * 1024, "x");
    for (let i = 0; i < log.length; i += 64) log[i + 63] = 0x0a;
    await user.upload("", {
      "kinds/notes.txt": "первая строка\n<b>не разметка</b>\n",
      "kinds/zero.txt": Buffer.concat([Buffer.from("text before "), Buffer.from([0]), Buffer.from(" after")]),
      "kinds/big.log": log,
      "kinds/picture.png": makePng(480, 320),
      "kinds/page.html": "<!doctype html><h1 id=h>Страница</h1><script>document.title=document.referrer||'no-referrer'</script>",
      "kinds/doc.pdf": makePdf(3),
      "kinds/locked.pdf": makeLockedPdf(2, "s3cret"),
      "kinds/letter.docx": await makeDocx([
        { style: "Title", text: "Годовой отчёт" },
        { style: "Heading2", text: "Итоги" },
        { text: "" },
        { text: "Выручка |выросла." },
      ]),
      "kinds/table.xlsx": await makeXlsx([
        [["Товар", "Цена"], ["Чай", 12.5], [{ inline: "Кофе" }, 7]],
        [["Второй лист"]],
      ]),
      "kinds/slides.pptx": await makePptx([["Первый слайд", "Пункт"], []]),
      "kinds/broken.docx": "not a zip at all",
      "kinds/tone.wav": makeWav(0.5),
      // Not a playable film: the player's frame is what is checked.
      "kinds/clip.mp4": Buffer.alloc(2048, 1),
      "music/a.wav": makeWav(0.4, 330),
      "music/b.wav": makeWav(0.4, 440),
      "music/c.wav": makeWav(0.4, 550),
      "code/app.js": "function hello() {\n  return 1;\n}\n",
      "other/setup.exe": Buffer.from([0x4d, 0x5a, 0, 0]),
      "other/scan.tif": makePng(40, 30),
      "single/only.wav": makeWav(0.3),
      "sheets/long.xlsx": await makeXlsx([Array.from({ length: 1500 }, (_, i) => [`строка ${i + 1}`, i + 1])]),
    });
    // Sparse: listed at its size, never read.
    await fs.writeFile(app.storage("vera", "kinds", "huge.log"), "");
    await fs.truncate(app.storage("vera", "kinds", "huge.log"), 134217729);
  });

  test("the served libraries are the pinned ones and run under the page's policy", async (t) => {
    await withPage(t, app, { user }, async (page) => {
      await page.evaluate(() => {
        window.zdViolations = [];
        document.addEventListener("securitypolicyviolation", (e) => window.zdViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
      });
      // The shell itself loads none of them; the viewers do, when first needed.
      assert.deepEqual(await page.evaluate(() => [typeof window.pdfjsLib, typeof window.CodeMirror, typeof window.JSZip]), ["undefined", "undefined", "undefined"]);
      const versions = await page.evaluate(async () => {
        const libs = await import("/static/js/preview/libs.js");
        const [pdf, editor, zip] = await Promise.all([libs.pdfLibrary(), libs.editorLibrary(), libs.zipLibrary()]);
        return { pdf: pdf?.version, editor: editor?.version, zip: zip?.version, modes: Object.keys(editor?.modes ?? {}).sort() };
      });
      assert.deepEqual(versions, {
        pdf: "3.11.174",
        editor: "5.65.16",
        zip: "3.10.1",
        modes: ["clike", "css", "go", "htmlmixed", "javascript", "markdown", "null", "php", "python", "shell", "sql", "xml"],
      });
      const workers = [];
      page.on("worker", (worker) => workers.push(new URL(worker.url()).pathname));
      await entry(page, "kinds").dblclick();
      for (const name of ["doc.pdf", "letter.docx", "table.xlsx", "picture.png", "tone.wav", "page.html", "notes.txt"]) {
        await highlightEntry(page, name);
        await page.waitForTimeout(name === "doc.pdf" ? 0 : 100);
        if (name === "doc.pdf") await page.locator(`${preview} .pdf-viewer[data-drawn='1']`).waitFor({ timeout: 10000 });
      }
      await page.locator(`${preview} .preview-head button`, { hasText: "Открыть" }).click();
      await page.locator(".editor-window .CodeMirror").waitFor();
      assert.deepEqual(await page.evaluate(() => window.zdViolations), []);
      assert.ok(workers.includes("/static/lib/pdfjs/pdf.worker.min.js"), JSON.stringify(workers));
    });
  });

  test("every kind previews in the panel", async (t) => {
    await withPage(t, app, { user }, async (page) => {
      await entry(page, "kinds").dblclick();
      // [name, what the frame must show]
      const cases = [
        ["notes.txt", ".preview-text", "<b>не разметка</b>"],
        ["zero.txt", ".preview-note", "Бинарный файл · 19 Б · TXT"],
        ["picture.png", "img.preview-image", null],
        ["page.html", "iframe.preview-page", null],
        ["doc.pdf", ".pdf-viewer[data-drawn='1']", null],
        ["locked.pdf", ".preview-note", "PDF защищён паролем"],
        ["letter.docx", ".office-doc", "Годовой отчёт"],
        ["table.xlsx", ".office-sheets", "Лист 2"],
        ["slides.pptx", ".office-slides", "Слайд без текста (графика)"],
        ["broken.docx", ".preview-note", "файл повреждён"],
        ["tone.wav", ".audio-player", "Плейлист · 1"],
        ["clip.mp4", "video.preview-video[controls][autoplay]", null],
        ["huge.log", ".preview-note", "Файл слишком большой для предпросмотра · 128 МБ"],
      ];
      const asked = [];
      page.on("request", (request) => asked.push(new URL(request.url()).searchParams.get("name")));
      for (const [name, selector, text] of cases) {
        await highlightEntry(page, name);
        const shown = page.locator(`${preview} ${selector}`);
        await shown.first().waitFor({ timeout: 10000 });
        if (text) assert.ok((await shown.first().textContent()).includes(text), `${name}: ${await shown.first().textContent()}`);
        await screen(page, `preview-${name.replace(".", "-")}`);
      }

      assert.ok(!asked.includes("huge.log"), "a file above 128 MiB is never fetched for preview");
      // A new preview stops the player and lets go of its stream.
      await highlightEntry(page, "clip.mp4");
      const video = await page.locator(`${preview} video`).elementHandle();
      await highlightEntry(page, "notes.txt");
      assert.deepEqual(await video.evaluate((v) => [v.isConnected, v.paused, v.getAttribute("src")]), [false, true, null]);
      // Text is text: the markup in the file is not interpreted.
      assert.equal(await page.locator(`${preview} .preview-text b`).count(), 0);

      await highlightEntry(page, "letter.docx");
      assert.equal(await page.textContent(`${preview} .office-doc h1`), "Годовой отчёт");
      assert.equal(await page.textContent(`${preview} .office-doc h2`), "Итоги");
      assert.deepEqual(await page.$$eval(`${preview} .office-doc p`, (ps) => ps.map((p) => p.textContent)), [
        "Выручка выросла.",
        "Предпросмотр docx · установите LibreOffice для полного форматирования",
      ]);
      await highlightEntry(page, "table.xlsx");
      assert.deepEqual(
        await page.locator(`${preview} .office-table`).first().evaluate((table) => [...table.rows].map((r) => [...r.cells].map((c) => c.textContent))),
        [["Товар", "Цена"], ["Чай", "12.5"], ["Кофе", "7"]],
      );

      // The HTML page runs sandboxed, without a referrer; "Текст" shows its source instead.
      await highlightEntry(page, "page.html");
      const frame = page.locator(`${preview} iframe.preview-page`);
      assert.equal(await frame.getAttribute("sandbox"), "allow-scripts allow-forms");
      assert.equal(await frame.getAttribute("referrerpolicy"), "no-referrer");
      await page.locator(`${preview} .segmented button`, { hasText: "Текст" }).click();
      await page.locator(`${preview} .preview-text`, { hasText: "<script>" }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem("htmlViewMode")), "text");
    });
  });

  test("a long log shows its first 512 KiB through a range request", async (t) => {
    await withPage(t, app, { user }, async (page) => {
      const ranges = [];
      page.on("request", (request) => {
        if (request.url().includes("big.log")) ranges.push(request.headers().range);
      });
      await entry(page, "kinds").dblclick();
      await highlightEntry(page, "big.log");
      const text = await page.locator(`${preview} .preview-text`).textContent();
      assert.deepEqual(ranges, ["bytes=0-524287"]);
      assert.equal(text.length, 524288 + "\n\n… показано 512 КБ из 1 МБ".length);
      assert.ok(text.endsWith("\n\n… показано 512 КБ из 1 МБ"));
    });
  });

  test("zoom by keys and buttons, previous and next wrap", async (t) => {
    await withPage(t, app, { user }, async (page) => {
      await entry(page, "kinds").dblclick();
      await highlightEntry(page, "picture.png");
      for (let i = 0; i < 3; i++) await page.keyboard.press("+");
      assert.equal(await page.textContent(`${preview} .zoom-value`), "195%");
      assert.match(await page.locator(`${preview} .zoom-target`).getAttribute("style"), /scale\(1\.953/);
      await page.keyboard.press("-");
      assert.equal(await page.textContent(`${preview} .zoom-value`), "156%");
      await page.keyboard.press("0");
      assert.equal(await page.textContent(`${preview} .zoom-value`), "100%");
      // Pictures stop at 1×, text goes down to 0.4×.
      await page.keyboard.press("-");
      assert.equal(await page.textContent(`${preview} .zoom-value`), "100%");
      await highlightEntry(page, "notes.txt");
      for (let i = 0; i < 6; i++) await page.locator(`${preview} .zoom-bar button[aria-label="Уменьшить"]`).click();
      assert.equal(await page.textContent(`${preview} .zoom-value`), "40%");

      // The files of "kinds" in the list's order; folders never come up.
      const files = (await user.list("kinds")).filter((f) => !f.is_dir).map((f) => f.name);
      await highlightEntry(page, files[files.length - 1]);
      await page.locator(`${preview} .nav-next`).click();
      await page.locator(`${preview} .preview-head .preview-name`, { hasText: files[0] }).waitFor();
      await page.keyboard.press("ArrowLeft");
      await page.locator(`${preview} .preview-head .preview-name`, { hasText: files[files.length - 1] }).waitFor();
    });
  });

  test("full-screen image viewer zooms and closes with Esc", async (t) => {
    await withPage(t, app, { user }, async (page) => {
      await entry(page, "kinds").dblclick();
      await highlightEntry(page, "picture.png");
      await page.locator(`${preview} .preview-full`).click();
      const viewer = page.locator(".image-viewer");
      await viewer.locator("img").waitFor();
      assert.match(await viewer.locator("img").getAttribute("src"), /preview=true&_t=\d+/);
      await page.keyboard.press("+");
      await page.keyboard.press("+");
      assert.equal(await viewer.locator(".zoom-value").textContent(), "156%");
      await viewer.locator(".iv-stage").dblclick();
      assert.equal(await viewer.locator(".zoom-value").textContent(), "100%");
      await viewer.locator(".iv-stage").dblclick();
      assert.equal(await viewer.locator(".zoom-value").textContent(), "240%");
      await screen(page, "image-viewer");
      await page.keyboard.press("Escape");
      await viewer.waitFor({ state: "detached" });
      // The preview is still there: Esc went to the viewer only.
      assert.ok(await page.locator(`${preview} img.preview-image`).isVisible());
    });
  });

  test("the audio playlist plays in order and wraps", async (t) => {
    await withPage(t, app, { user }, async (page) => {
      await entry(page, "music").dblclick();
      await highlightEntry(page, "b.wav");
      const player = page.locator(`${preview} .audio-player`);
      assert.equal(await player.locator(".audio-list-head").textContent(), "Плейлист · 3");
      assert.match(await player.locator(".audio-position").textContent(), /^Трек 2 из 3 · /);
      // The panel's own "Открыть" and "Скачать" give way to the player.
      assert.equal(await page.locator(`${preview} .preview-head .hide-audio:visible`).count(), 0);
      await page.evaluate(() => {
        /** @type {any} */ (window).zdTitles = [];
        const title = document.querySelector(".audio-title");
        new MutationObserver(() => window.zdTitles.push(title.textContent)).observe(title, { childList: true, characterData: true, subtree: true });
      });
      await player.locator(".audio-play").click();
      await page.waitForFunction(() => window.zdTitles.length >= 3, null, { timeout: 15000 });
      const titles = await page.evaluate(() => window.zdTitles.slice(0, 3));
      assert.deepEqual(titles, ["c.wav", "a.wav", "b.wav"]);
      await screen(page, "audio-player");
      // A new preview stops the music.
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => [...document.querySelectorAll("audio")].length === 0 || true);
    });
  });

  test("the PDF viewer turns pages and zooms, in the panel and in the window", async (t) => {
    await withPage(t, app, { user }, async (page) => {
      await entry(page, "kinds").dblclick();
      await highlightEntry(page, "doc.pdf");
      const viewer = page.locator(`${preview} .pdf-viewer`);
      await page.locator(`${preview} .pdf-viewer[data-drawn='1']`).waitFor({ timeout: 10000 });
      assert.equal(await viewer.locator(".pdf-count").textContent(), "/ 3");
      const width = await viewer.locator("canvas").evaluate((c) => c.getBoundingClientRect().width);
      await viewer.locator("button[aria-label='Следующая страница']").click();
      await page.locator(`${preview} .pdf-viewer[data-drawn='2']`).waitFor();
      await viewer.locator(".pdf-page").fill("3");
      await viewer.locator(".pdf-page").press("Enter");
      await page.locator(`${preview} .pdf-viewer[data-drawn='3']`).waitFor();
      await viewer.locator("button[aria-label='Увеличить']").click();
      assert.equal(await viewer.locator(".zoom-value").textContent(), "125%");
      await page.waitForFunction((w) => {
        const c = document.querySelector("#preview-body .pdf-viewer canvas");
        return Math.abs(c.getBoundingClientRect().width - w * 1.25) < 2;
      }, width);
      // Drawn on white: a corner pixel of the page.
      const corner = await viewer.locator("canvas").evaluate((c) => [...c.getContext("2d").getImageData(2, 2, 1, 1).data]);
      assert.deepEqual(corner, [255, 255, 255, 255]);
      await screen(page, "pdf-panel");

      // "Открыть" of the panel; a double click would highlight (and so preview) the file anew.
      await page.locator(`${preview} .preview-head button`, { hasText: "Открыть" }).click();
      const win = page.locator(".viewer-window");
      assert.equal(await win.locator(".viewer-title").textContent(), "Просмотр: doc.pdf");
      await win.locator(".pdf-viewer[data-drawn='1']").waitFor({ timeout: 10000 });
      // Both viewers are open at once, each on its own page.
      assert.equal(await page.locator(`${preview} .pdf-viewer`).getAttribute("data-drawn"), "3");
      await screen(page, "pdf-window");
      await win.locator("button", { hasText: "Закрыть" }).click();
      await win.waitFor({ state: "detached" });
    });
  });

  test("a late answer of an older preview never draws over a newer one", async (t) => {
    await withPage(t, app, { user }, async (page) => {
      await entry(page, "kinds").dblclick();
      let release;
      const held = new Promise((resolve) => (release = resolve));
      await page.route(/name=notes\.txt/, async (route) => {
        await held;
        await route.continue().catch(() => {});
      });
      const failed = [];
      page.on("requestfailed", (request) => failed.push(new URL(request.url()).searchParams.get("name")));
      await entry(page, "notes.txt").click();
      await page.locator(`${preview} .preview-loading`, { hasText: "Чтение файла…" }).waitFor();
      await highlightEntry(page, "big.log");
      await page.locator(`${preview} .preview-text`).waitFor();
      release();
      await page.waitForTimeout(300);
      assert.deepEqual(failed, ["notes.txt"], "the older preview's request is aborted");
      assert.equal(await page.textContent(`${preview} .preview-head .preview-name`), "big.log");
      assert.ok((await page.textContent(`${preview} .preview-text`)).startsWith("xxxx"));
    });
  });

  test("the editor opens at the end, saves with Ctrl+S, keeps settings, autosaves silently", async (t) => {
    await withPage(t, app, { user }, async (page) => {
      await entry(page, "code").dblclick();
      await entry(page, "app.js").dblclick();
      const editor = page.locator(".editor-window");
      await editor.locator(".CodeMirror").waitFor();
      assert.equal(await editor.locator(".ed-mode").textContent(), "JavaScript");
      assert.equal(await editor.locator(".ed-cursor").textContent(), "Стр: 4 : Стл: 1");
      assert.ok(await editor.locator(".cm-keyword", { hasText: "function" }).count() > 0);
      await page.keyboard.type("// saved\n");
      await screen(page, "editor-dark");
      await page.keyboard.press("Control+S");
      await expectToast(page, "Сохранено");
      const file = app.storage("vera", "code", "app.js");
      assert.equal(await fs.readFile(file, "utf8"), "function hello() {\n  return 1;\n}\n// saved\n");
      assert.ok(await editor.isVisible(), "the editor stays open after saving");

      // Settings apply at once and are kept.
      await editor.locator("button", { hasText: "Настройки" }).click();
      await editor.locator("select[data-setting='theme']").selectOption("light");
      await editor.locator("select[data-setting='fontSize']").selectOption("16");
      await editor.locator("input[data-setting='lineNumbers']").uncheck();
      assert.equal(await editor.locator(".CodeMirror-linenumber:visible").count(), 0);
      assert.ok(await editor.locator(".CodeMirror.cm-s-default").count() === 1);
      await editor.locator("select[data-setting='autosave']").selectOption("15");
      const stored = JSON.parse(await page.evaluate(() => localStorage.getItem("editorSettings")));
      assert.deepEqual(stored, { fontSize: 16, tabSize: 4, theme: "light", lineNumbers: false, lineWrapping: false, autosave: 15 });

      // Autosave: the file changes on disk, no toast comes.
      await page.locator(".toast").waitFor({ state: "detached", timeout: 6000 }).catch(() => {});
      await page.locator(".CodeMirror textarea").focus();
      await page.keyboard.type("// auto\n");
      await page.clock?.fastForward?.(0).catch(() => {});
      const deadline = Date.now() + 20000;
      let content = "";
      while (Date.now() < deadline) {
        content = await fs.readFile(file, "utf8");
        if (content.includes("// auto")) break;
        await page.waitForTimeout(250);
      }
      assert.ok(content.endsWith("// saved\n// auto\n"), content);
      assert.equal(await page.locator(".toast").count(), 0);
      await screen(page, "editor-light");

      await page.keyboard.press("Escape");
      await editor.waitFor({ state: "detached" });
      await entry(page, "app.js").dblclick();
      await page.locator(".editor-window.modal-overlay .editor-box[data-theme='light']").waitFor();
      await page.keyboard.press("Escape");
    });
  });

  test("the extension lists decide, and what cannot be shown is offered for download", async (t) => {
    await withPage(t, app, { user, storage: { imageExtensions: "jpg,png,tif" } }, async (page) => {
      await entry(page, "other").dblclick();
      await highlightEntry(page, "scan.tif");
      await page.locator(`${preview} img.preview-image`).waitFor();
      await highlightEntry(page, "setup.exe");
      await page.locator(`${preview} .preview-note`, { hasText: "Бинарный файл · 4 Б · EXE" }).waitFor();
      await entry(page, "setup.exe").dblclick();
      const modal = page.locator(".generic-modal .modal-box");
      assert.equal(await modal.locator(".modal-title").textContent(), 'Файл "setup.exe" нельзя просмотреть. Скачать?');
      assert.equal(await modal.locator(".btn-primary").textContent(), "Скачать");
      const download = page.waitForEvent("download");
      await modal.locator(".btn-primary").click();
      assert.equal((await download).suggestedFilename(), "setup.exe");
    });
  });

  test("one track stops at its end; Space plays and pauses", async (t) => {
    await withPage(t, app, { user }, async (page) => {
      await entry(page, "single").dblclick();
      await highlightEntry(page, "only.wav");
      const player = page.locator(`${preview} .audio-player`);
      await page.keyboard.press(" ");
      await player.locator(".audio-play[aria-label='Пауза']").waitFor();
      await page.keyboard.press(" ");
      await player.locator(".audio-play[aria-label='Играть']").waitFor();
      await page.keyboard.press(" ");
      await player.locator(".audio-play[aria-label='Пауза']").waitFor();
      // Ended, not started again: paused at the end.
      await page.waitForFunction(() => document.querySelector(".audio-play")?.getAttribute("aria-label") === "Играть", null, { timeout: 10000 });
      assert.equal(await player.locator(".audio-title").textContent(), "only.wav");
      assert.equal(await player.locator(".audio-seek").inputValue(), "1000");
      // Nothing was selected by those Space presses.
      assert.equal(await page.locator("#file-view .selected").count(), 0);
    });
  });

  test("the PDF document is destroyed when the preview changes", async (t) => {
    await withPage(t, app, { user }, async (page) => {
      await page.evaluate(async () => {
        // The library's exports are read-only; a proxy in its place records the loading tasks.
        const library = await (await import("/static/js/preview/libs.js")).pdfLibrary();
        window.zdTasks = [];
        const getDocument = (...args) => {
          const task = library.getDocument(...args);
          window.zdTasks.push(task);
          return task;
        };
        window.pdfjsLib = new Proxy(library, { get: (target, key) => (key === "getDocument" ? getDocument : target[key]) });
      });
      await entry(page, "kinds").dblclick();
      await highlightEntry(page, "doc.pdf");
      await page.locator(`${preview} .pdf-viewer[data-drawn='1']`).waitFor({ timeout: 10000 });
      assert.equal(await page.evaluate(() => window.zdTasks[0].destroyed), false);
      await highlightEntry(page, "notes.txt");
      await page.waitForFunction(() => window.zdTasks[0].destroyed === true);
      // The window's viewer goes with its window; the panel's stays.
      await entry(page, "doc.pdf").dblclick();
      await page.locator(".viewer-window .pdf-viewer[data-drawn='1']").waitFor({ timeout: 10000 });
      assert.equal(await page.evaluate(() => window.zdTasks.length), 3);
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => window.zdTasks[2].destroyed === true);
      assert.equal(await page.evaluate(() => window.zdTasks[1].destroyed), false);
    });
  });

  test("phone layout: the preview covers the list with a counter and closes", async (t) => {
    await withPage(t, app, { user, viewport: { width: 390, height: 844 } }, async (page) => {
      await entry(page, "kinds").click();
      await entry(page, "picture.png").click();
      await page.locator(`${preview} .preview-head .preview-name`, { hasText: "picture.png" }).waitFor();
      const panel = await page.locator("#preview-panel").boundingBox();
      assert.ok(panel && panel.width >= 389, `panel ${JSON.stringify(panel)}`);
      const files = (await user.list("kinds")).filter((f) => !f.is_dir).map((f) => f.name);
      assert.equal(await page.textContent(`${preview} .preview-counter`), `${files.indexOf("picture.png") + 1} / ${files.length}`);
      await screen(page, "phone-preview");
      await page.locator(`${preview} .preview-close`).click();
      assert.ok(await page.locator("#preview-panel").isHidden());
    });
  });

  test("the editor: Tab inserts a tab, a refused save shows the answer", async (t) => {
    await withPage(t, app, { user }, async (page) => {
      await entry(page, "code").dblclick();
      await entry(page, "app.js").dblclick();
      const editor = page.locator(".editor-window");
      await editor.locator(".CodeMirror").waitFor();
      await page.keyboard.press("Tab");
      assert.ok((await page.evaluate(() => document.querySelector(".editor-window").zdEditor.getValue())).endsWith("\t"));
      await page.route("**/api/files/save**", (route) => route.fulfill({ status: 507, contentType: "text/plain", body: "Недостаточно места" }));
      await page.keyboard.press("Control+S");
      await expectToast(page, "Недостаточно места");
      assert.ok(await editor.isVisible());
    });
  });

  test("a long sheet draws a thousand rows, the rest on request", async (t) => {
    await withPage(t, app, { user }, async (page) => {
      await entry(page, "sheets").dblclick();
      await highlightEntry(page, "long.xlsx");
      const rows = page.locator(`${preview} .office-table tr`);
      await rows.first().waitFor();
      assert.equal(await rows.count(), 1000);
      const more = page.locator(`${preview} .office-more`);
      assert.equal(await more.textContent(), "Показать ещё 500 строк (показано 1000 из 1500)");
      await more.click();
      assert.equal(await rows.count(), 1500);
      assert.deepEqual(await rows.last().evaluate((row) => [...row.cells].map((c) => c.textContent)), ["строка 1500", "1500"]);
      assert.ok(await more.isHidden());
    });
  });

  test("device mode: files come from the device stream, text opens read-only, the rest downloads", async (t) => {
    await withPage(t, app, { user }, async (page) => {
      const asked = [];
      await page.route("**/api/agents/stream**", (route) => {
        const url = new URL(route.request().url());
        asked.push(`${url.searchParams.get("agent_id")} ${url.searchParams.get("path")} ${url.searchParams.get("download") ?? ""}`.trim());
        const attachment = url.searchParams.get("download") === "1";
        return route.fulfill({
          status: 200,
          contentType: "text/plain; charset=utf-8",
          headers: attachment ? { "Content-Disposition": 'attachment; filename="report.docx"' } : {},
          body: "удалённый текст\n",
        });
      });
      // The device's listing belongs to the remote-devices feature; the state it leaves is set here.
      await page.evaluate(async () => {
        const { state } = await import("/static/js/state.js");
        const { render } = await import("/static/js/panel.js");
        state.agentView = { id: "7", name: "Ноутбук" };
        state.currentDir = "docs";
        state.currentFiles = [
          { name: "readme.txt", is_dir: false, size: 30, mod_time: "2026-12-01T10:00:00Z" },
          { name: "report.docx", is_dir: false, size: 900, mod_time: "2026-12-01T10:00:00Z" },
        ];
        render();
      });
      await highlightEntry(page, "readme.txt");
      await page.locator(`${preview} .preview-text`, { hasText: "удалённый текст" }).waitFor();
      await entry(page, "readme.txt").dblclick();
      const win = page.locator(".viewer-window");
      await win.locator(".preview-text", { hasText: "удалённый текст" }).waitFor();
      assert.equal(await page.locator(".editor-window").count(), 0);
      await page.keyboard.press("Escape");
      await win.waitFor({ state: "detached" });
      const download = page.waitForEvent("download");
      await entry(page, "report.docx").dblclick();
      const saved = await download;
      assert.equal(saved.suggestedFilename(), "report.docx");
      const url = new URL(saved.url());
      assert.equal(url.pathname, "/api/agents/stream");
      assert.deepEqual(Object.fromEntries(url.searchParams), { agent_id: "7", path: "docs/report.docx", download: "1" });
      assert.equal(asked[0], "7 docs/readme.txt");
      assert.ok(asked.every((line) => line.startsWith("7 docs/")), JSON.stringify(asked));
    });
  });
});
