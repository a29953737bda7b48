#!/usr/bin/env node
// Measures the preview panel and the editor in Chromium on loopback: the time from highlighting
// an entry to its drawn preview for a text file, a picture, the first page of a 100-page PDF and
// a 5 MB XLSX, and the editor opening a 2 MiB file, each the first time in a new page and again
// in that page, against a budget and beside a bare fetch of the same bytes; and the page's
// JavaScript heap, DOM nodes and live workers after 200 previews in a row, against the figures
// after the first 20.
//
//   ZANDEL_BIN=build/release/zandel [ONLY=PDF] node bench/preview.mjs [ROUNDS]

import fs from "node:fs/promises";
import path from "node:path";
import { chromium } from "playwright-core";

import { createSession, startServer } from "../tests/support/server.mjs";
import { makePdf, makePng, makeXlsx } from "../tests/browser/fixtures.mjs";

const rounds = Number(process.argv[2] || 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const spread = (xs) => `${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)}`;
const report = (label, xs, unit) => console.log(`${label}: median ${median(xs).toFixed(2)} ${unit} (${spread(xs)}, n=${xs.length})`);

const server = await startServer();
const token = await createSession(path.join(server.dir, "zandel.db"), { username: "bench", role: "user" });
const root = path.join(server.dir, "storage", "bench");
await fs.mkdir(path.join(root, "many"), { recursive: true });
const line = "const value = compute(alpha, beta) + 42; // a line of source text\n";
await fs.writeFile(path.join(root, "notes.txt"), line.repeat(4000));
await fs.writeFile(path.join(root, "picture.png"), makePng(1600, 1200));
await fs.writeFile(path.join(root, "book.pdf"), makePdf(100));
// About 5 MB: 100,000 rows of 8 cells, a quarter of them shared strings.
const rows = [["Номер", "Товар", "Склад", "Цена", "Количество", "Сумма", "Код", "Доля"]];
for (let i = 1; i < 100000; i++) {
  const price = (i * 7919) % 100003 / 100;
  rows.push([i, `Товар ${i % 997}`, `Склад ${i % 13}`, price, i % 70, price * (i % 70), (i * 2654435761) % 4294967296, Math.sin(i)]);
}
await fs.writeFile(path.join(root, "table.xlsx"), await makeXlsx([rows]));
await fs.writeFile(path.join(root, "big.js"), line.repeat(Math.ceil((2 * 1024 * 1024) / line.length)).slice(0, 2 * 1024 * 1024));
const kinds = ["txt", "png", "pdf", "docx", "xlsx", "pptx", "wav", "log", "json", "mp4"];
for (let i = 0; i < 200; i++) {
  const ext = kinds[i % kinds.length];
  const content = ext === "png" ? makePng(64, 64) : ext === "pdf" ? makePdf(2) : `file ${i}\n`.repeat(50);
  await fs.writeFile(path.join(root, "many", `f${String(i).padStart(3, "0")}.${ext}`), content);
}
for (const name of ["table.xlsx", "book.pdf", "big.js"]) {
  const { size } = await fs.stat(path.join(root, name));
  console.log(`${name}: ${(size / 1048576).toFixed(2)} MiB`);
}

const browser = await chromium.launch({
  executablePath: process.env.ZANDEL_CHROMIUM || "/usr/bin/chromium",
  args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--js-flags=--expose-gc"],
});
// Each figure against a budget of ours (a drawn preview should feel immediate; a large office
// file may take a second or two) and, for scale, against a bare fetch of the same file.
const budgets = { text: 100, picture: 100, pdf: 1000, xlsx: 3000, editor: 1000, heapGrowth: 4 };

async function newPage() {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.addCookies([{ name: "session_token", value: token, url: server.baseUrl }]);
  const page = await context.newPage();
  await page.goto(server.baseUrl + "/");
  await page.waitForSelector("#file-view .row");
  return { context, page };
}

// Highlights an entry and waits until `selector` is in the panel (checked every frame); a
// picture counts as drawn once it is decoded.
const timeHighlight = (page, name, selector) =>
  page.evaluate(async ({ name, selector }) => {
    const { state } = await import("/static/js/state.js");
    const { showPreview } = await import("/static/js/preview/preview.js");
    showPreview(undefined);
    const index = state.currentFiles.findIndex((f) => f.name === name);
    const start = performance.now();
    window.zdShell.highlight(index);
    await new Promise((resolve) => {
      const check = () => (document.querySelector(selector) ? resolve() : requestAnimationFrame(check));
      check();
    });
    const image = document.querySelector("#preview-body img.preview-image");
    if (image) await image.decode();
    return performance.now() - start;
  }, { name, selector });

// The editor: from the double click's call to a drawn CodeMirror with the cursor at the end.
const timeEditor = async (page) => {
  const elapsed = await page.evaluate(async () => {
    const { state } = await import("/static/js/state.js");
    const { openFile } = await import("/static/js/preview/preview.js");
    const entry = state.currentFiles.find((f) => f.name === "big.js");
    const start = performance.now();
    openFile(entry);
    await new Promise((resolve) => {
      const check = () => (document.querySelector(".editor-window .CodeMirror-code") ? resolve() : requestAnimationFrame(check));
      check();
    });
    await new Promise((resolve) => requestAnimationFrame(resolve));
    return performance.now() - start;
  });
  await page.keyboard.press("Escape");
  await page.waitForSelector(".editor-window", { state: "detached" });
  return elapsed;
};

// A bare fetch of the whole file (or its range), read to the end, in the same page.
const timeFetch = (page, name, range) =>
  page.evaluate(async ({ name, range }) => {
    const start = performance.now();
    const response = await fetch(`/api/files/view?sub_dir=&name=${encodeURIComponent(name)}&preview=true&_t=${Math.random()}`, range ? { headers: { Range: range } } : {});
    await response.arrayBuffer();
    return performance.now() - start;
  }, { name, range });

const cases = [
  ["text (256 KiB)", "notes.txt", "#preview-body .preview-text", "bytes=0-524287", budgets.text],
  ["picture (1600×1200 PNG)", "picture.png", "#preview-body img.preview-image", null, budgets.picture],
  ["first page of a 100-page PDF", "book.pdf", "#preview-body .pdf-viewer[data-drawn='1']", null, budgets.pdf],
  ["5.8 MiB XLSX (100,000 rows)", "table.xlsx", "#preview-body .office-table", null, budgets.xlsx],
  ["editor opening a 2 MiB file", "big.js", null, null, budgets.editor],
];
// ONLY=<word> keeps the cases whose label holds it (and skips the memory walk).
const only = process.env.ONLY ?? "";
const chosen = cases.filter(([label]) => label.includes(only));
cases.splice(0, cases.length, ...chosen);
// Cold: a new page each round, so the library (pdf.js, JSZip, CodeMirror) loads first and
// nothing is cached. Warm: the same preview again in that page.
const results = new Map(cases.map(([label]) => [label, { cold: [], warm: [], fetch: [] }]));
for (let round = 0; round < rounds; round++) {
  for (const [label, name, selector, range] of cases) {
    const { context, page } = await newPage();
    const result = results.get(label);
    const time = () => (selector ? timeHighlight(page, name, selector) : timeEditor(page));
    result.cold.push(await time());
    result.warm.push(await time());
    result.fetch.push(await timeFetch(page, name, range));
    await context.close();
  }
}
for (const [label, , , , budget] of cases) {
  const { cold, warm, fetch } = results.get(label);
  report(`${label}: first time (library loaded, nothing cached)`, cold, "ms");
  report(`  against the budget of ${budget} ms`, cold.map((x) => x / budget), "×");
  report(`${label}: again in the same page`, warm, "ms");
  report(`  against the budget of ${budget} ms`, warm.map((x) => x / budget), "×");
  report(`  bare fetch of the same bytes`, fetch, "ms");
}

const { context, page } = await newPage();
// Memory: 200 previews in a row (text, pictures, PDFs, office files, audio) in one page.
if (!only) {
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  const metrics = async () => {
    await page.evaluate(() => window.gc?.());
    await page.waitForTimeout(200);
    await page.evaluate(() => window.gc?.());
    const { metrics: list } = await cdp.send("Performance.getMetrics");
    const get = (name) => list.find((m) => m.name === name)?.value ?? 0;
    return { heap: get("JSHeapUsedSize") / 1048576, nodes: get("Nodes") };
  };
  await page.evaluate(async () => {
    const { openDir } = await import("/static/js/panel.js");
    await openDir("many");
  });
  await page.waitForSelector("#file-view .row");
  const walk = (from, to) =>
    page.evaluate(async ({ from, to }) => {
      for (let i = from; i < to; i++) {
        window.zdShell.highlight(i);
        // Long enough for each kind to draw (or be cut off while loading, as a fast user does).
        await new Promise((resolve) => setTimeout(resolve, 60));
      }
    }, { from, to });
  const heaps = [];
  const growth = [];
  for (let i = 0; i < Math.min(rounds, 3); i++) {
    await walk(0, 20);
    const before = await metrics();
    await walk(0, 200);
    const after = await metrics();
    heaps.push(after.heap);
    growth.push(after.heap - before.heap);
    console.log(`  round ${i + 1}: heap ${before.heap.toFixed(2)} → ${after.heap.toFixed(2)} MiB, DOM nodes ${before.nodes} → ${after.nodes}`);
  }
  report("JS heap after 200 previews", heaps, "MiB");
  report("  growth over the 200 (against the heap after 20)", growth, "MiB");
  report(`  growth against the budget of ${budgets.heapGrowth} MiB`, growth.map((x) => x / budgets.heapGrowth), "×");
  console.log(`  workers alive after the walk: ${page.workers().length}`);
}

await browser.close();
await server.stop();
process.exit(0);
