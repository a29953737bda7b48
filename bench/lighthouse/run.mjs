#!/usr/bin/env node
// Lighthouse on the logged-in main screen, driving Debian's Chromium on loopback: performance,
// accessibility and best-practices scores, as a phone (Lighthouse's default, with its simulated
// slow network and CPU) and as a desktop. Prints the median of ROUNDS runs with the spread, and
// the audits that failed in the last run of each form factor.
//
//   (cd bench/lighthouse && npm ci)
//   ZANDEL_BIN=build/release/zandel node bench/lighthouse/run.mjs [ROUNDS] [REPORT_DIR]

import fs from "node:fs/promises";
import path from "node:path";
import * as chromeLauncher from "chrome-launcher";
import lighthouse from "lighthouse";
import desktopConfig from "lighthouse/core/config/desktop-config.js";

import { createSession, startServer } from "../../tests/support/server.mjs";

const rounds = Number(process.argv[2] || 3);
const reportDir = process.argv[3] || "";
const categories = ["performance", "accessibility", "best-practices"];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const server = await startServer();
const token = await createSession(path.join(server.dir, "zandel.db"), { username: "demo", role: "admin" });
const root = path.join(server.dir, "storage", "demo");
for (const name of ["Документы", "Фото", "Музыка"]) await fs.mkdir(path.join(root, name), { recursive: true });
await fs.writeFile(path.join(root, "план.txt"), "Список дел\n");
await fs.writeFile(path.join(root, "отчёт.pdf"), "%PDF-1.4\n");

const chrome = await chromeLauncher.launch({
  chromePath: process.env.CHROME_PATH || "/usr/bin/chromium",
  chromeFlags: [
    "--headless",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-sandbox",
  ],
});

try {
  for (const [formFactor, config] of [["phone", undefined], ["desktop", desktopConfig]]) {
    /** @type {Record<string, number[]>} */
    const scores = Object.fromEntries(categories.map((c) => [c, []]));
    let last;
    for (let i = 0; i < rounds; i++) {
      const result = await lighthouse(
        `${server.baseUrl}/`,
        {
          port: chrome.port,
          output: "json",
          logLevel: "error",
          onlyCategories: categories,
          extraHeaders: { Cookie: `session_token=${token}` },
        },
        config,
      );
      last = result.lhr;
      for (const c of categories) scores[c].push(Math.round(last.categories[c].score * 100));
    }
    for (const c of categories) {
      console.log(`${formFactor} ${c}: median ${median(scores[c])} (${Math.min(...scores[c])}–${Math.max(...scores[c])}, n=${rounds})`);
    }
    const metrics = ["first-contentful-paint", "largest-contentful-paint", "total-blocking-time", "cumulative-layout-shift", "speed-index"];
    console.log(`${formFactor} last run: ${metrics.map((m) => `${m} ${last.audits[m].displayValue}`).join(", ")}`);
    for (const c of categories) {
      for (const ref of last.categories[c].auditRefs) {
        const audit = last.audits[ref.id];
        if (ref.weight > 0 && audit.score !== null && audit.score < 0.9) {
          console.log(`  ${c}: ${audit.id} (${audit.score}) ${audit.title}${audit.displayValue ? ` — ${audit.displayValue}` : ""}`);
        }
      }
    }
    if (reportDir) {
      await fs.mkdir(reportDir, { recursive: true });
      await fs.writeFile(path.join(reportDir, `${formFactor}.json`), JSON.stringify(last, null, 1));
    }
  }
} finally {
  await chrome.kill();
  await server.stop();
}
process.exit(0);
