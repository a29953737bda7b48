#!/usr/bin/env node
// Measures the preview panel and the editor in Chromium on loopback: the time from highlighting
// an entry to its drawn preview for a text file, a picture, the first page of a 100-page PDF and
// a 5 MB XLSX, each against a bare fetch of the same file in the same page (the transfer's share
// of it); the editor opening a 2 MiB file against the same fetch; and the page's JavaScript heap
// and DOM nodes after 200 previews in a row against the figure after the first 20.
//
//   ZANDEL_BIN=build/release/zandel node bench/preview.mjs [ROUNDS]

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
const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
await context.addCookies([{ name: "session_token", value: token, url: server.baseUrl }]);
const page = await context.newPage();
await page.goto(server.baseUrl + "/");
await page.waitForSelector("#file-view .row");

// Highlights an entry and waits until `selector` is in the panel (checked every frame).
const timeHighlight = (name, selector) =>
  page.evaluate(async ({ name, selector }) => {
    const { state } = await import("/static/js/state.js");
    window.zdShell.highlight(-1);
    document.querySelector("#preview-body").replaceChildren();
    const index = state.currentFiles.findIndex((f) => f.name === name);
    const start = performance.now();
    window.zdShell.highlight(index);
    await new Promise((resolve) => {
      const check = () => (document.querySelector(selector) ? resolve() : requestAnimationFrame(check));
      check();
    });
    return performance.now() - start;
  }, { name, selector });

// A bare fetch of the whole file, read to the end, in the same page.
const timeFetch = (name, range) =>
  page.evaluate(async ({ name, range }) => {
    const start = performance.now();
    const response = await fetch(`/api/files/view?sub_dir=&name=${encodeURIComponent(name)}&preview=true&_t=${Math.random()}`, range ? { headers: { Range: range } } : {});
    await response.arrayBuffer();
    return performance.now() - start;
  }, { name, range });

const cases = [
  ["text (256 KiB)", "notes.txt", "#preview-body .preview-text", "bytes=0-524287"],
  ["picture (1600×1200 PNG)", "picture.png", "#preview-body img.preview-image[src]:not([data-x])", null],
  ["first page of a 100-page PDF", "book.pdf", "#preview-body .pdf-viewer[data-drawn='1']", null],
  ["5 MB XLSX", "table.xlsx", "#preview-body .office-table", null],
];
for (const [label, name, selector, range] of cases) {
  const times = [];
  const ratios = [];
  for (let i = 0; i < rounds; i++) {
    let elapsed = await timeHighlight(name, selector);
    if (name.endsWith(".png")) {
      // The picture counts as drawn once it is decoded.
      elapsed += await page.evaluate(async () => {
        const start = performance.now();
        await document.querySelector("#preview-body img.preview-image").decode();
        return performance.now() - start;
      });
    }
    const fetched = await timeFetch(name, range);
    times.push(elapsed);
    ratios.push(elapsed / fetched);
  }
  report(`highlight → drawn, ${label}`, times, "ms");
  report(`  against a bare fetch of the file`, ratios, "×");
}

// The editor: from the double click's call to a drawn CodeMirror with the cursor at the end.
{
  const times = [];
  const ratios = [];
  for (let i = 0; i < rounds; i++) {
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
    times.push(elapsed);
    ratios.push(elapsed / (await timeFetch("big.js", null)));
  }
  report("editor opening a 2 MiB file", times, "ms");
  report("  against a bare fetch of the file", ratios, "×");
}

// Memory: 200 previews in a row (text, pictures, PDFs, office files, audio) in one page.
{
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
}

await browser.close();
await server.stop();
process.exit(0);
