#!/usr/bin/env node
// Uploads from the web page in Chromium on loopback, against curl on the same server in the same
// round: the throughput of one 1 GiB file through the page's chooser as a share of
// `curl -F` to the same route, and the long tasks of the page (PerformanceObserver "longtask")
// while it uploads a folder of 2,000 small files. Prints medians of ROUNDS runs with spreads.
//
//   ZANDEL_BIN=build/release/zandel node bench/upload_page.mjs [ROUNDS] [MiB]

import { execFile } from "node:child_process";
import fs from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { chromium } from "playwright-core";

import { createSession, startServer } from "../tests/support/server.mjs";

const run = promisify(execFile);
const rounds = Number(process.argv[2] || 3);
const mib = Number(process.argv[3] || 1024);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const spread = (xs, digits = 1) => `${Math.min(...xs).toFixed(digits)}–${Math.max(...xs).toFixed(digits)}`;
const report = (label, xs, unit, digits = 1) =>
  console.log(`${label}: median ${median(xs).toFixed(digits)} ${unit} (${spread(xs, digits)}, n=${xs.length})`);

const server = await startServer();
const token = await createSession(path.join(server.dir, "zandel.db"), { username: "bench", role: "admin" });
const root = path.join(server.dir, "storage", "bench");
await fs.mkdir(root, { recursive: true });
const work = await fs.mkdtemp(path.join(os.tmpdir(), "zandel-upload-bench-"));
const big = path.join(work, "big.bin");
{
  const handle = await fs.open(big, "w");
  const chunk = Buffer.alloc(1 << 20);
  for (let i = 0; i < chunk.length; i += 4) chunk.writeUInt32LE((i * 2654435761) >>> 0, i);
  for (let i = 0; i < mib; i++) await handle.write(chunk);
  await handle.close();
}
const tree = path.join(work, "tree");
for (let d = 0; d < 20; d++) {
  await fs.mkdir(path.join(tree, `d${d}`), { recursive: true });
  await Promise.all(Array.from({ length: 100 }, (_, i) => fs.writeFile(path.join(tree, `d${d}`, `f${i}.txt`), `file ${d}/${i}\n`)));
}
const bytes = mib * 1024 * 1024;

const browser = await chromium.launch({
  executablePath: process.env.ZANDEL_CHROMIUM || "/usr/bin/chromium",
  args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});

async function openPage() {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.addCookies([{ name: "session_token", value: token, url: server.baseUrl }]);
  await context.addInitScript(() => {
    window.zdLongTasks = [];
    new PerformanceObserver((list) => {
      for (const task of list.getEntries()) window.zdLongTasks.push({ start: task.startTime, duration: task.duration });
    }).observe({ type: "longtask", buffered: true });
    // The moment the chosen files reach the page; a task that began before it is the browser
    // building the list of chosen files, not the page's code.
    document.addEventListener("change", () => (window.zdChosenAt = performance.now()), true);
  });
  const page = await context.newPage();
  await page.goto(server.baseUrl + "/");
  await page.waitForFunction(() => document.documentElement.classList.contains("ready"));
  await page.waitForSelector("#file-view .empty, #file-view [data-i]");
  return { context, page };
}

async function curlUpload() {
  const start = process.hrtime.bigint();
  await run("curl", [
    "-sS", "--fail", "-o", "/dev/null", "-H", `Cookie: session_token=${token}`,
    "-F", "paths_0=big.bin", "-F", `files=@${big}`, `${server.baseUrl}/api/files/upload?sub_dir=`,
  ]);
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  await fs.rm(path.join(root, "big.bin"));
  return bytes / seconds / 1048576;
}

async function pageUpload() {
  const { context, page } = await openPage();
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#btn-upload")]);
  const start = process.hrtime.bigint();
  await chooser.setFiles(big);
  await page.locator(".toast", { hasText: "Файл загружен" }).first().waitFor({ timeout: 600000 });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  await context.close();
  await fs.rm(path.join(root, "big.bin"));
  return bytes / seconds / 1048576;
}

async function folderUpload() {
  const { context, page } = await openPage();
  await page.evaluate(() => (window.zdLongTasks.length = 0));
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), page.click("#btn-upload-folder")]);
  const start = process.hrtime.bigint();
  await chooser.setFiles(tree);
  await page.locator(".toast", { hasText: "Загружено файлов: 2000" }).first().waitFor({ timeout: 600000 });
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const { tasks, chosenAt } = await page.evaluate(() => ({ tasks: window.zdLongTasks, chosenAt: window.zdChosenAt }));
  await context.close();
  await fs.rm(path.join(root, "tree"), { recursive: true });
  const upload = tasks.filter((t) => t.start >= chosenAt).map((t) => t.duration);
  const picking = tasks.filter((t) => t.start < chosenAt).map((t) => t.duration);
  return { seconds, longest: Math.max(0, ...upload), over200: upload.filter((t) => t > 200).length, picking: Math.max(0, ...picking) };
}

const results = { curl: [], page: [], ratio: [], seconds: [], longest: [], over200: [], picking: [] };
for (let i = 0; i < rounds; i++) {
  // Alternating the order keeps a warm page cache or a busy neighbour from favouring one side.
  const [curl, pageRate] = i % 2 === 0 ? [await curlUpload(), await pageUpload()] : (([p, c]) => [c, p])([await pageUpload(), await curlUpload()]);
  results.curl.push(curl);
  results.page.push(pageRate);
  results.ratio.push((pageRate / curl) * 100);
  const folder = await folderUpload();
  results.seconds.push(folder.seconds);
  results.longest.push(folder.longest);
  results.over200.push(folder.over200);
  results.picking.push(folder.picking);
  console.log(`round ${i + 1}: curl ${curl.toFixed(0)} MiB/s, page ${pageRate.toFixed(0)} MiB/s (${((pageRate / curl) * 100).toFixed(1)} %); 2,000 files in ${folder.seconds.toFixed(1)} s, longest task ${folder.longest.toFixed(0)} ms`);
}
console.log(`load average at the end: ${os.loadavg().map((x) => x.toFixed(1)).join(" ")}`);
report(`curl -F, ${mib} MiB`, results.curl, "MiB/s", 0);
report(`page, ${mib} MiB`, results.page, "MiB/s", 0);
report("page / curl", results.ratio, "%");
report("2,000-file folder from the page", results.seconds, "s");
report("longest task of the page from the chosen files to the end", results.longest, "ms", 0);
report("tasks over 200 ms in that time", results.over200, "", 0);
report("the browser's task building the list of 2,000 chosen files", results.picking, "ms", 0);

await browser.close();
await server.stop();
await fs.rm(work, { recursive: true, force: true });
