#!/usr/bin/env node
// Measures the web client in Chromium on loopback: bytes and times of a cold load of "/",
// drawing a folder of 10,000 entries, long tasks while scrolling it, sorting it again, and the
// server's time for "/help". Prints medians of ROUNDS runs with their spread.
//
//   ZANDEL_BIN=build/release/zandel node bench/client.mjs [ROUNDS]

import fs from "node:fs/promises";
import path from "node:path";
import { chromium } from "playwright-core";

import { createSession, startServer } from "../tests/support/server.mjs";

const rounds = Number(process.argv[2] || 5);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const spread = (xs) => `${Math.min(...xs).toFixed(1)}–${Math.max(...xs).toFixed(1)}`;
const report = (label, xs, unit) => console.log(`${label}: median ${median(xs).toFixed(1)} ${unit} (${spread(xs)}, n=${xs.length})`);

const server = await startServer();
const db = path.join(server.dir, "zandel.db");
const token = await createSession(db, { username: "bench", role: "admin" });
const root = path.join(server.dir, "storage", "bench");
await fs.mkdir(path.join(root, "many"), { recursive: true });
for (const name of ["Документы", "Фото", "Музыка"]) await fs.mkdir(path.join(root, name));
await Promise.all(Array.from({ length: 10000 }, (_, i) => fs.writeFile(path.join(root, "many", `file-${String(i).padStart(5, "0")}.txt`), "x".repeat(i % 500))));

const browser = await chromium.launch({
  executablePath: process.env.ZANDEL_CHROMIUM || "/usr/bin/chromium",
  args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});

async function coldLoad({ compressed, loggedIn }) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  if (loggedIn) await context.addCookies([{ name: "session_token", value: token, url: server.baseUrl }]);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
  if (!compressed) await cdp.send("Network.setExtraHTTPHeaders", { headers: { "Accept-Encoding": "identity" } });
  let bytes = 0;
  cdp.on("Network.loadingFinished", (event) => (bytes += event.encodedDataLength));
  const start = Date.now();
  await page.goto(server.baseUrl + "/");
  if (loggedIn) await page.waitForSelector("#file-view .row");
  else await page.waitForSelector("#login-window:not([hidden])");
  const elapsed = Date.now() - start;
  await page.waitForLoadState("networkidle");
  await context.close();
  return { bytes, elapsed };
}

const results = { gzipBytes: [], plainBytes: [], login: [], list: [] };
for (let i = 0; i < rounds; i++) {
  const gz = await coldLoad({ compressed: true, loggedIn: false });
  const plain = await coldLoad({ compressed: false, loggedIn: false });
  const logged = await coldLoad({ compressed: true, loggedIn: true });
  results.gzipBytes.push(gz.bytes / 1024);
  results.plainBytes.push(plain.bytes / 1024);
  results.login.push(gz.elapsed);
  results.list.push(logged.elapsed);
}
report("cold load of / (login window), transferred with gzip", results.gzipBytes, "KiB");
report("cold load of / (login window), transferred without compression", results.plainBytes, "KiB");
report("time to the login window", results.login, "ms");
report("logged in: time to the drawn root list", results.list, "ms");

// A folder of 10,000 entries.
const draw = [];
const sort = [];
const longest = [];
for (let i = 0; i < rounds; i++) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await context.addCookies([{ name: "session_token", value: token, url: server.baseUrl }]);
  await context.addInitScript(() => localStorage.setItem("zdRememberDir", "0"));
  const page = await context.newPage();
  await page.goto(server.baseUrl + "/");
  await page.waitForSelector("#file-view .row");
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    w.benchLong = [];
    new PerformanceObserver((list) => list.getEntries().forEach((e) => w.benchLong.push(e.duration))).observe({ type: "longtask" });
    const original = window.fetch;
    window.fetch = async (...args) => {
      const response = await original(...args);
      if (String(args[0]).startsWith("/api/files?")) {
        const json = response.json.bind(response);
        response.json = async () => {
          const value = await json();
          w.benchAnswered = performance.now();
          return value;
        };
      }
      return response;
    };
  });
  await page.locator("#file-view .row", { hasText: "many" }).dblclick();
  const drawn = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const check = () => {
          if (document.querySelector('#file-grid[aria-rowcount="10000"] .row')) {
            requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - /** @type {any} */ (window).benchAnswered), 0));
          } else requestAnimationFrame(check);
        };
        check();
      }),
  );
  draw.push(drawn);
  const scrolled = await page.evaluate(async () => {
    const w = /** @type {any} */ (window);
    w.benchLong = [];
    const view = document.getElementById("file-view");
    for (let y = 0; y < view.scrollHeight; y += 1500) {
      view.scrollTop = y;
      await new Promise((r) => requestAnimationFrame(r));
    }
    return Math.max(0, ...w.benchLong);
  });
  longest.push(scrolled);
  const sorted = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const start = performance.now();
        /** @type {HTMLElement} */ (document.querySelector('#list-head [data-sort="size"]')).click();
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start), 0));
      }),
  );
  sort.push(sorted);
  await context.close();
}
report("10,000 entries: listing answer to drawn list", draw, "ms");
report("10,000 entries: longest task while scrolling through", longest, "ms");
report("10,000 entries: sort again (by size) to drawn", sort, "ms");

await browser.close();

// "/help" as an administrator: the server's whole answer on loopback, an upper bound of rendering.
const help = [];
for (let i = 0; i < 200; i++) {
  const start = process.hrtime.bigint();
  const response = await fetch(`${server.baseUrl}/help`, { headers: { Cookie: `session_token=${token}` } });
  await response.text();
  help.push(Number(process.hrtime.bigint() - start) / 1e6);
}
report("/help (administrator), request to last byte", help.slice(20), "ms");
await server.stop();
process.exit(0);
