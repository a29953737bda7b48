#!/usr/bin/env node
// Measures the notes panel in Chromium on loopback: opening it over 10,000 notes to the drawn
// first page, a search as you type (answer and redraw per key), and the editor over a note of
// 200 KiB (opening it, and the work of every typed key including the layout it causes).
// Prints medians of ROUNDS runs with their spread.
//
//   ZANDEL_BIN=build/release/zandel node bench/notes_client.mjs [ROUNDS]

import path from "node:path";
import { chromium } from "playwright-core";

import { createSession, sqlExec, startServer } from "../tests/support/server.mjs";

const rounds = Number(process.argv[2] || 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const spread = (xs) => `${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)}`;
const report = (label, xs, unit) => console.log(`${label}: median ${median(xs).toFixed(1)} ${unit} (${spread(xs)}, n=${xs.length})`);

const server = await startServer();
const db = path.join(server.dir, "zandel.db");
const token = await createSession(db, { username: "bench", role: "user" });

// 10,000 notes of a few sentences each, written straight into the table.
await sqlExec(
  db,
  `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000)
   INSERT INTO notes (username, title, content, topic_id, vault)
   SELECT 'bench', 'Заметка ' || i, '<p>Текст заметки номер ' || i || ': список дел, встречи и ' ||
          CASE WHEN i % 7 = 0 THEN 'закупки' ELSE 'планы' END || ' на неделю.</p><ul><li>пункт один</li><li>пункт два</li></ul>', 0, 0
   FROM n;`,
);

// The large note: paragraphs of text up to 200 KiB of HTML.
const paragraph = "<p>Длинная заметка для проверки редактора: абзац с обычным текстом, <b>выделением</b> и <i>курсивом</i>, чтобы разметка была похожа на настоящую.</p>";
let big = "";
while (Buffer.byteLength(big) < 200 * 1024) big += paragraph;
const bigResponse = await fetch(`${server.baseUrl}/api/notes/create`, {
  method: "POST",
  headers: { Cookie: `session_token=${token}`, "Content-Type": "application/json" },
  body: JSON.stringify({ id: 0, title: "Большая", content: big }),
});
if (!bigResponse.ok) throw new Error(`creating the large note: ${bigResponse.status}`);

const browser = await chromium.launch({
  executablePath: process.env.ZANDEL_CHROMIUM || "/usr/bin/chromium",
  args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});

async function freshPage() {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.addCookies([{ name: "session_token", value: token, url: server.baseUrl }]);
  const page = await context.newPage();
  await page.goto(server.baseUrl + "/");
  await page.waitForFunction(() => document.documentElement.classList.contains("ready"));
  return { context, page };
}

const open = [];
const keys = [];
const editorOpen = [];
const typing = [];
const typingMax = [];
const longTasks = [];
const answers = [];
const searchAnswers = [];
for (let round = 0; round < rounds; round++) {
  const { context, page } = await freshPage();

  // Opening: the click on "Заметки" to the frame after the first page is drawn.
  open.push(
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          const start = performance.now();
          const check = () => {
            if (document.querySelectorAll("#notes-panel .note-item").length === 20) {
              requestAnimationFrame(() => resolve(performance.now() - start));
            } else requestAnimationFrame(check);
          };
          /** @type {HTMLElement} */ (document.querySelector(".top-actions [data-action='btn-notes']")).click();
          check();
        }),
    ),
  );

  // Search as you type: each prefix sent at once (Enter), timed to the redraw of the list.
  await page.getByRole("button", { name: "Поиск", exact: true }).click();
  for (const text of ["з", "за", "зак", "заку", "закуп"]) {
    keys.push(
      await page.evaluate(
        (value) =>
          new Promise((resolve) => {
            const input = /** @type {HTMLInputElement} */ (document.querySelector(".notes-search input"));
            const body = /** @type {HTMLElement} */ (document.querySelector(".notes-body"));
            const start = performance.now();
            const observer = new MutationObserver(() => {
              observer.disconnect();
              requestAnimationFrame(() => resolve(performance.now() - start));
            });
            observer.observe(body, { childList: true });
            input.value = value;
            input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
          }),
        text,
      ),
    );
  }
  await page.keyboard.press("Escape");

  // Peers: the same answers fetched alone, without drawing.
  answers.push(
    await page.evaluate(async () => {
      const start = performance.now();
      await (await fetch("/api/notes?search=&page=0&limit=20&topic=all")).json();
      return performance.now() - start;
    }),
  );
  for (const text of ["з", "за", "зак", "заку", "закуп"]) {
    searchAnswers.push(
      await page.evaluate(async (value) => {
        const start = performance.now();
        await (await fetch(`/api/notes?search=${encodeURIComponent(value)}&page=0&limit=20&topic=all`)).json();
        return performance.now() - start;
      }, text),
    );
  }

  // The editor over the large note: "Редактировать" to the frame after the body is filled.
  // The large note is the most recently changed one (its title changes with the first autosave).
  await page.locator(".note-item").first().click();
  await page.locator(".note-view-title").waitFor();
  editorOpen.push(
    await page.evaluate(
      () =>
        new Promise((resolve) => {
          const start = performance.now();
          /** @type {HTMLElement} */ ([...document.querySelectorAll("button")].find((b) => b.textContent === "Редактировать")).click();
          requestAnimationFrame(() => resolve(performance.now() - start));
        }),
    ),
  );
  await page.locator(".note-body p").nth(500).click();
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    w.keyTimes = [];
    const body = /** @type {HTMLElement} */ (document.querySelector(".note-body"));
    let start = 0;
    // From the edit the key makes (beforeinput), not from keydown: the driver sends the key's
    // down and its character as two messages, and the gap between them is the driver's.
    body.addEventListener("beforeinput", () => (start = performance.now()), true);
    w.longTasks = [];
    new PerformanceObserver((list) => w.longTasks.push(...list.getEntries().map((e) => e.duration))).observe({ type: "longtask" });
    // Runs after the editor's own input listener; reading the height forces the layout the key caused.
    body.addEventListener("input", () => {
      void body.offsetHeight;
      w.keyTimes.push(performance.now() - start);
    });
  });
  await page.keyboard.type("проверка скорости набора текста в большой заметке", { delay: 20 });
  // The pause lets the autosave of the large note run, so that its task is seen too.
  await page.waitForFunction(() => document.querySelector(".save-dot")?.getAttribute("data-state") === "saved", null, { timeout: 20000 });
  const { times, tasks } = await page.evaluate(() => ({ times: /** @type {any} */ (window).keyTimes, tasks: /** @type {any} */ (window).longTasks }));
  typing.push(median(times));
  typingMax.push(Math.max(...times));
  longTasks.push(tasks.length ? Math.max(...tasks) : 0);
  await context.close();
}

report("notes panel over 10,000 notes: click to the drawn first page", open, "ms");
report("  peer: the first page's answer alone (fetch and parse)", answers, "ms");
report("search as you type: a prefix sent to the redrawn list (5 prefixes a round)", keys, "ms");
report("  peer: a prefix's answer alone (fetch and parse)", searchAnswers, "ms");
report("editor over a 200 KiB note: click to the drawn editor", editorOpen, "ms");
report("typing in the 200 KiB note: work per key incl. layout (median of 49 keys a round)", typing, "ms");
report("typing in the 200 KiB note: slowest key of a round", typingMax, "ms");
report("typing in the 200 KiB note and its autosave: longest task over 50 ms (0 for none)", longTasks, "ms");
await browser.close();
await server.stop?.();
process.exit(0);
